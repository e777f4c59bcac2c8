/*
 * Sets up, resets and tears down the parse context that the lexer and grammars work in.
 * prepare_pdfparse_context zeroes the whole context, allocates its text buffer and installs the
 * object token map. reset_parse_context readies it for a new parse and keeps the buffer, token map
 * and reader. destroy_parse_context frees what the context owns. Which token codes carry an owned
 * payload is read from the token map, so freeing a token depends on the map in force when the
 * token was made.
 */
#include "folmera/pdf_context.h"

#include <cstdio>
#include <cstring>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_value.h"

namespace {

constexpr int8_t k_object_map[TOKMAP_COUNT] = {13, 14, 12, 15, 16, 6, 7, 8, 9, 10, 11, 11, -2};
constexpr int8_t k_content_map[TOKMAP_COUNT] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11, 12};

void free_queued_tokens(pdfCtx* context) {
  for (int32_t i = 0; i < context->queue_count; ++i)
    free_token_payload(context, &context->queue[context->queue_first + i]);
  context->queue_count = 0;
  context->queue_first = 0;
}

}  // namespace

// Names and literal strings own a text copy; stream data tokens own a stream info, but only under
// the object map. The codes are looked up in the context's current map, so a token must be freed
// before set_token_map switches grammars.
void free_token_payload(const pdfCtx* context, pdfToken* token) {
  if (!token) return;
  const int8_t* map = context->token_map;
  // Only the object map (where operators are errors) has stream data tokens.
  const bool k_object_map = map[TOKMAP_OPERATOR] == TOKEN_ERR;
  if (token->type == map[TOKMAP_NAME] || token->type == map[TOKMAP_LITERAL_STRING]) {
    pdf_free(token->value.text);
    token->value.text = nullptr;
  } else if (k_object_map && token->type == PDFTOKEN_STREAM_DATA) {
    pdf_free(token->value.stream);
    token->value.stream = nullptr;
  }
}

int32_t prepare_pdfparse_context(pdfCtx* context, int32_t capacity) {
  if (!context)
    return pdf_set_error(PDFERR_PARAMETER, "prepare_pdfparse_context", "context is null");
  // Zeroes everything first, so it must not be given a context that still owns a buffer, a result
  // or queued tokens.
  memset(context, 0, sizeof *context);
  // Example: a capacity of 0 becomes 8192, and a capacity of 10 becomes 16.
  if (capacity <= 0) capacity = PDF_TEXT_CAPACITY;
  if (capacity < 16) capacity = 16;
  context->text = static_cast<char*>(pdf_malloc(static_cast<size_t>(capacity)));
  if (!context->text)
    return pdf_set_error(PDFERR_MEMORY, "prepare_pdfparse_context",
                         "error allocating buffer of size %d", capacity);
  context->text_capacity = capacity;
  context->text_cursor = context->text;
  // text_end stops two bytes short of the buffer's end; with capacity 16 it points at text + 14.
  context->text_end = context->text + capacity - 2;
  set_token_map(context, PDF_TOKEN_MAP_OBJECT);
  reset_parse_context(context);
  return 0;
}

// Leaves the text buffer, token map, reader, document and held_operation in place; only the cursor
// and length of the buffer are rewound.
void reset_parse_context(pdfCtx* context) {
  if (!context) return;
  // A result or operation nobody took would otherwise be lost.
  free_pdf_value(context->result);
  context->result = nullptr;
  free_pdf_operation(context->last_operation);
  context->last_operation = nullptr;
  free_queued_tokens(context);
  context->last_type = 0;
  context->previous_type = 0;
  context->syntax_error = 0;
  context->stack_overflow = 0;
  context->error = 0;
  context->mode = PDFMODE_UNKNOWN;
  context->object_number = 0;
  context->generation = 0;
  context->xref_state = XREFPUMP_START;
  context->entries_left = 0;
  context->result_kind = PDFRESULT_NONE;
  context->token_count = 0;
  context->start_offset = 0;
  context->dict_depth = 0;
  context->dict_nesting = 0;
  memset(context->dict_stack, 0, sizeof context->dict_stack);
  context->dict_stack_size = PDF_DICT_STACK_SIZE;
  context->range = nullptr;
  context->next_object = 0;
  context->suspended = 0;
  context->end_pending = 0;
  context->consumed = 0;
  context->consumed_noted = 0;
  context->text_length = 0;
  context->text_cursor = context->text;
}

// Unlike a reset, also frees held_operation and the text buffer, then zeroes the context.
void destroy_parse_context(pdfCtx* context) {
  if (!context) return;
  free_queued_tokens(context);
  free_pdf_value(context->result);
  free_pdf_operation(context->last_operation);
  free_pdf_operation(context->held_operation);
  pdf_free(context->text);
  memset(context, 0, sizeof *context);
}

// Any kind other than PDF_TOKEN_MAP_CONTENT gets the object map. TOKMAP_COUNT bytes cover the
// whole map, since its entries are int8_t.
void set_token_map(pdfCtx* context, int kind) {
  memcpy(context->token_map, kind == PDF_TOKEN_MAP_CONTENT ? k_content_map : k_object_map,
         TOKMAP_COUNT);
}

void free_parse_result(pdfCtx* context) {
  if (!context) return;
  free_pdf_value(context->result);
  context->result = nullptr;
}

// snprintf cuts the text to size bytes; with no current token the offset shown is 0.
void format_parse_context(const pdfCtx* context, char* text, int size) {
  if (!text || size <= 0) return;
  snprintf(text, static_cast<size_t>(size), "Expected Type %d Num_Tokens %d Last Token Offset %d",
           context->mode, context->token_count,
           context->current ? static_cast<int>(context->current->offset) : 0);
}
