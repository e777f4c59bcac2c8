// Token records and token codes shared by the lexer, the driver and the grammars.
#pragma once

#include <cstdint>

struct pdfInputStream;

// Terminal codes of the object grammar; also the fixed codes of the keywords.
enum pdfTokenType : int32_t {
  PDFTOKEN_OBJNUM = 1,
  PDFTOKEN_GENNUM = 2,
  PDFTOKEN_OBJ = 3,
  PDFTOKEN_ENDOBJ = 4,
  PDFTOKEN_TOKEN_R = 5,
  PDFTOKEN_REAL = 6,
  PDFTOKEN_INTEGER = 7,
  PDFTOKEN_NULL = 8,
  PDFTOKEN_TRUE = 9,
  PDFTOKEN_FALSE = 10,
  PDFTOKEN_STRING = 11,
  PDFTOKEN_NAME = 12,
  PDFTOKEN_START_DICTIONARY = 13,
  PDFTOKEN_END_DICTIONARY = 14,
  PDFTOKEN_START_ARRAY = 15,
  PDFTOKEN_END_ARRAY = 16,
  PDFTOKEN_STREAM = 17,
  PDFTOKEN_STREAM_DATA = 18,
  PDFTOKEN_ENDSTREAM = 19,
  PDFTOKEN_XREF = 20,
  PDFTOKEN_TRAILER = 21,
  PDFTOKEN_EOL = 22,
  PDFTOKEN_EMPTY_SUBSECTION = 23,
  PDFTOKEN_FREE = 24,
  PDFTOKEN_INUSE = 25,
};

// Terminal codes of the content grammar.
enum pdfContentTokenType : int32_t {
  CSTOKEN_START_DICTIONARY = 1,
  CSTOKEN_END_DICTIONARY = 2,
  CSTOKEN_NAME = 3,
  CSTOKEN_START_ARRAY = 4,
  CSTOKEN_END_ARRAY = 5,
  CSTOKEN_REAL = 6,
  CSTOKEN_INTEGER = 7,
  CSTOKEN_NULL = 8,
  CSTOKEN_TRUE = 9,
  CSTOKEN_FALSE = 10,
  CSTOKEN_STRING = 11,
  PDFTOKEN_OPERATOR = 12,
};

// Signals that travel as token types.
inline constexpr int32_t TOKEN_END_MARKER = 0;
inline constexpr int32_t TOKEN_EOF = -1;
inline constexpr int32_t TOKEN_ERR = -2;
// The stream's data waits for a Length held in another object.
inline constexpr int32_t TOKEN_LENGTH_PENDING = -4;

// Where a stream's data lies.
struct pdfStreamInfo {
  pdfInputStream* reader;
  int32_t reserved;
  uint32_t data_offset;
  int32_t length;
};

struct pdfToken {
  int32_t type;
  uint32_t offset;  // file position of the token's first character
  int32_t length;   // byte count of a string's value
  union {
    int32_t integer;
    float real;
    char* text;  // strings and names: a zero-terminated copy owned by the token
    pdfStreamInfo* stream;
  } value;
};
