// Parse contexts: what one parse of the lexer, driver and a grammar works in.
#pragma once

#include <cstdint>

#include "folmera/pdf_token.h"

struct pdfValue;
struct pdfOperation;
struct pdfFile;
struct pdfXrefSection;
struct pdfXrefRange;

inline constexpr int PDF_TOKEN_QUEUE_SIZE = 7;
inline constexpr int PDF_DICT_STACK_SIZE = 32;
inline constexpr int32_t PDF_TEXT_CAPACITY = 8192;

// Entries of the token map: the codes of the tokens whose code differs between the grammars.
enum pdfTokenMapEntry {
  TOKMAP_START_DICTIONARY,
  TOKMAP_END_DICTIONARY,
  TOKMAP_NAME,
  TOKMAP_START_ARRAY,
  TOKMAP_END_ARRAY,
  TOKMAP_REAL,
  TOKMAP_INTEGER,
  TOKMAP_NULL,
  TOKMAP_TRUE,
  TOKMAP_FALSE,
  TOKMAP_LITERAL_STRING,
  TOKMAP_HEX_STRING,
  TOKMAP_OPERATOR,
  TOKMAP_COUNT
};

enum pdfTokenMapKind { PDF_TOKEN_MAP_OBJECT = 0, PDF_TOKEN_MAP_CONTENT = 1 };

// What a parse reads.
enum pdfParseMode : int32_t {
  PDFMODE_UNKNOWN = 0,
  PDFMODE_XREF = 1,
  PDFMODE_DICTIONARY = 2,
  PDFMODE_OBJECT = 3,
  PDFMODE_OBJSTM_MEMBER = 4,
  PDFMODE_CONTENT = 5,
};

// What a parse produced (set by the grammar's start rules).
enum pdfResultKind : int32_t {
  PDFRESULT_NONE = 0,
  PDFRESULT_XREF = 1,
  PDFRESULT_DICTIONARY = 2,
  PDFRESULT_OBJECT = 3,
};

// States of the cross-reference pump.
enum pdfXrefPumpState : int32_t {
  XREFPUMP_START = 0,
  XREFPUMP_TABLE = 1,
  XREFPUMP_TRAILER_SEEN = 2,
  XREFPUMP_END = 3,
  XREFPUMP_DONE = 4,
  XREFPUMP_FAILED = 5,
};

// A caller takes the result or the last operation by clearing the field; a reset frees
// whatever was left there.
struct pdfCtx {
  pdfValue* result;
  pdfToken* current;
  pdfToken queue[PDF_TOKEN_QUEUE_SIZE];
  int32_t queue_count;
  int32_t queue_first;
  char* text;
  char* text_cursor;
  char* text_end;
  int32_t text_capacity;
  int32_t text_length;
  int32_t last_type;
  int32_t syntax_error;
  int32_t stack_overflow;  // set by the grammar when its stack overflowed on a token
  int32_t error;
  int32_t scan_only;
  int32_t mode;
  int32_t object_number;
  uint16_t generation;
  pdfInputStream* reader;
  int32_t xref_state;
  int32_t entries_left;
  int32_t result_kind;
  int32_t token_count;
  uint32_t start_offset;
  // Dictionaries the grammar has begun and not yet completed; the stack keeps the innermost
  // one, and after its completion the one just completed, at index dict_depth.
  int32_t dict_depth;
  pdfValue* dict_stack[PDF_DICT_STACK_SIZE];
  int32_t dict_stack_size;
  // Dictionaries the driver has seen opened and not yet closed: the depth limit and the end of
  // a bare dictionary are judged on it, whenever the grammar gets round to its reductions.
  int32_t dict_nesting;
  int32_t previous_type;
  pdfFile* document;
  pdfXrefSection* section;
  pdfXrefRange* range;
  int32_t next_object;
  int32_t suspended;
  int32_t end_pending;
  int32_t in_use;
  int32_t consumed_noted;
  uint32_t consumed;
  uint32_t data_offset;
  pdfValue* protected_value;
  pdfOperation* last_operation;
  pdfOperation* held_operation;
  int8_t token_map[TOKMAP_COUNT];
};

int32_t prepare_pdfparse_context(pdfCtx* context, int32_t capacity);
void reset_parse_context(pdfCtx* context);
void destroy_parse_context(pdfCtx* context);
void set_token_map(pdfCtx* context, int kind);
void free_parse_result(pdfCtx* context);
// Frees what a token owns (a text copy or a stream info) and clears it.
void free_token_payload(const pdfCtx* context, pdfToken* token);
// "Expected Type %d Num_Tokens %d Last Token Offset %d" into text (size bytes).
void format_parse_context(const pdfCtx* context, char* text, int size);
