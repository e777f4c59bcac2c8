/*
 * Wraps two generated push parsers, one for PDF objects and one for content streams, behind a
 * handle that remembers which kind it holds, and supplies the helpers their grammar reductions
 * call. Tokens go in one at a time with a pdfCtx that every helper shares: its error flag, the
 * stack of open dictionaries and its depth, the protected value, the last operation, and the
 * cross-reference section, range and next object number. The value helpers take over token text
 * and the values handed to them, freeing them when a build fails and raising the error flag. The
 * xref helpers expect a subsection header before its entries.
 */
#include "folmera/pdf_grammar.h"

#include <climits>

#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_grammar_support.h"
#include "pdf_content_grammar.h"
#include "pdf_object_grammar.h"

// The generated parsers must number their terminals as the lexer does.
static_assert(PDFOBJ_GRAMMAR_OBJNUM == PDFTOKEN_OBJNUM && PDFOBJ_GRAMMAR_INUSE == PDFTOKEN_INUSE &&
              PDFOBJ_GRAMMAR_NAME == PDFTOKEN_NAME &&
              PDFOBJ_GRAMMAR_STREAM_DATA == PDFTOKEN_STREAM_DATA &&
              PDFOBJ_GRAMMAR_EOL == PDFTOKEN_EOL && PDFOBJ_GRAMMAR_TRAILER == PDFTOKEN_TRAILER);
// Same check for the content grammar, whose operator terminal must share the lexer's number.
static_assert(PDFCS_GRAMMAR_START_DICTIONARY == CSTOKEN_START_DICTIONARY &&
              PDFCS_GRAMMAR_STRING == CSTOKEN_STRING &&
              PDFCS_GRAMMAR_OPERATOR == PDFTOKEN_OPERATOR && PDFCS_GRAMMAR_NULL == CSTOKEN_NULL);

// Zero-filled allocation; when the engine cannot be made the handle is freed again, so a non-null
// return always has an engine.
pdfGrammarParser* new_grammar_parser(pdfGrammarKind kind) {
  auto* parser = static_cast<pdfGrammarParser*>(pdf_calloc(1, sizeof(pdfGrammarParser)));
  if (!parser) return nullptr;
  parser->kind = kind;
  parser->engine = kind == PDFGRAMMAR_OBJECT ? pdf_object_grammar_new() : pdf_content_grammar_new();
  if (!parser->engine) {
    pdf_free(parser);
    return nullptr;
  }
  return parser;
}

// Dispatches on kind, so the engine is cleared by the grammar that created it; a null handle does
// nothing.
void clear_grammar_parser(pdfGrammarParser* parser) {
  if (!parser) return;
  if (parser->kind == PDFGRAMMAR_OBJECT)
    pdf_object_grammar_clear(parser->engine);
  else
    pdf_content_grammar_clear(parser->engine);
}

// The engine is deleted by its own grammar before the handle itself is freed.
void free_grammar_parser(pdfGrammarParser* parser) {
  if (!parser) return;
  if (parser->kind == PDFGRAMMAR_OBJECT)
    pdf_object_grammar_delete(parser->engine);
  else
    pdf_content_grammar_delete(parser->engine);
  pdf_free(parser);
}

// type must be numbered as the lexer numbers it, which the static_asserts hold for the shared
// terminals.
void parse_object_token(pdfGrammarParser* parser, int32_t type, const pdfToken& token,
                        pdfCtx* context) {
  pdf_object_grammar_feed(parser->engine, type, token, context);
}

void parse_content_token(pdfGrammarParser* parser, int32_t type, const pdfToken& token,
                         pdfCtx* context) {
  pdf_content_grammar_feed(parser->engine, type, token, context);
}

void* grammar_malloc(size_t size) { return pdf_malloc(size); }

// Sets both the overflow flag and the general error flag, and records the failure under "parser".
void grammar_stack_overflow(pdfCtx* ctx) {
  ctx->stack_overflow = 1;
  ctx->error = 1;
  pdf_set_error(PDFERR_GENERAL, "parser", "parser stack overflow");
}

// A value matching protected_value is spared once: the protection is cleared instead of freeing
// it, so a later release of the same pointer does free it.
void release_value(pdfCtx* ctx, pdfValue* value) {
  if (value && value == ctx->protected_value) {
    ctx->protected_value = nullptr;
    return;
  }
  free_pdf_value(value);
}

pdfValue* checked(pdfCtx* ctx, pdfValue* value) {
  if (!value) ctx->error = 1;
  return value;
}

// The token's text is freed and its pointer nulled whether or not the string was made, so the
// token holds nothing afterwards.
pdfValue* string_value(pdfCtx* ctx, pdfToken* token) {
  pdfValue* value = checked(ctx, new_pdf_string(0, 0, token->value.text, token->length));
  pdf_free(token->value.text);
  token->value.text = nullptr;
  return value;
}

// Same hand-over as string_value, for a name.
pdfValue* name_value(pdfCtx* ctx, pdfToken* token) {
  pdfValue* value = checked(ctx, new_pdf_name(0, 0, token->value.text));
  pdf_free(token->value.text);
  token->value.text = nullptr;
  return value;
}

// Depth rises even when the dictionary is null or the depth lies outside the stack; only depths 0
// to PDF_DICT_STACK_SIZE-1 get a slot, so deeper nesting is counted but not recorded.
pdfValue* begin_dictionary(pdfCtx* ctx) {
  pdfValue* dictionary = checked(ctx, new_pdf_dictionary(0, 0));
  if (ctx->dict_depth >= 0 && ctx->dict_depth < PDF_DICT_STACK_SIZE)
    ctx->dict_stack[ctx->dict_depth] = dictionary;
  ++ctx->dict_depth;
  return dictionary;
}

// Depth never falls below zero, so an unmatched close leaves it at 0.
pdfValue* complete_dictionary(pdfCtx* ctx, pdfValue* dictionary) {
  // The completed dictionary stays in the stack at the lowered depth.
  if (ctx->dict_depth > 0) --ctx->dict_depth;
  return dictionary;
}

// A failed add raises the error flag, but the dictionary is still returned so the parse can go on.
pdfValue* add_dictionary_entry(pdfCtx* ctx, pdfValue* dictionary, pdfDictEntry* entry) {
  if (dictionary && entry) {
    if (pdf_dictionary_addentry(dictionary, entry)) ctx->error = 1;
  }
  // The entry is emptied by the add, or holds a replaced value, or is dropped on failure.
  free_pdf_dictentry(entry);
  return dictionary;
}

// With no value no entry is made and only the name is released; if the entry cannot be made the
// value is freed as well. Either way the name text is freed and nulled.
pdfDictEntry* dictionary_entry(pdfCtx* ctx, pdfToken* name, pdfValue* value) {
  pdfDictEntry* entry = nullptr;
  if (value) {
    entry = new_pdf_dictentry(name->value.text, value);
    if (!entry) {
      free_pdf_value(value);
      ctx->error = 1;
    }
  }
  pdf_free(name->value.text);
  name->value.text = nullptr;
  return entry;
}

// The array takes the value; when the array or value is missing, or the add fails, the value is
// freed here, and only the failed add flags an error.
pdfValue* add_array_item(pdfCtx* ctx, pdfValue* array, pdfValue* value) {
  if (!array || !value) {
    free_pdf_value(value);
    return array;
  }
  if (pdf_array_addelement(array, value)) {
    free_pdf_value(value);
    ctx->error = 1;
  }
  return array;
}

// Reader, data offset and length are copied from the lexer's stream info only when both stream and
// dictionary exist; the info record is freed and the token's pointer cleared either way.
pdfValue* stream_value(pdfCtx* ctx, pdfValue* dictionary, pdfToken* data) {
  pdfValue* stream = checked(ctx, new_pdf_stream(0, 0));
  pdfStreamInfo* info = data->value.stream;
  if (stream && dictionary) {
    pdf_stream_set_dictionary(stream, dictionary);
    if (info) {
      stream->u.stream->source = info->reader;
      stream->u.stream->data_offset = static_cast<int32_t>(info->data_offset);
      stream->u.stream->length = info->length;
    }
  }
  // The dictionary record is empty now (or whole, when the stream could not be made); the
  // stack of dictionaries must not keep pointing at it.
  for (pdfValue*& slot : ctx->dict_stack) {
    if (slot == dictionary) slot = nullptr;
  }
  free_pdf_value(dictionary);
  pdf_free(info);
  data->value.stream = nullptr;
  return stream;
}

// On failure the operands are freed, so the caller owns nothing afterwards either way.
pdfOperation* operation_value(pdfCtx* ctx, int32_t code, pdfValue* operands) {
  pdfOperation* operation = new_pdf_operation(code, operands);
  if (!operation) {
    free_pdf_value(operands);
    ctx->error = 1;
  }
  return operation;
}

// Frees the previous operation; the context owns the new one until it is replaced.
void set_last_operation(pdfCtx* ctx, pdfOperation* operation) {
  free_pdf_operation(ctx->last_operation);
  ctx->last_operation = operation;
}

// A stored table gets one section, made at its first header; in a scan with no section the
// function returns with range untouched and entries store nothing. Example: header "5 3" sets
// next_object to 5, and its entries become objects 5, 6 and 7.
void xref_subsection_header(pdfCtx* ctx, int32_t first, int32_t count) {
  if (!ctx->scan_only && !ctx->section) {
    if (xref_add_section(ctx->document, 0, 0, &ctx->section)) {
      ctx->error = 1;
      return;
    }
  }
  if (!ctx->section) return;
  ctx->next_object = first;
  // Cleared before the add so a failed add leaves no stale range for the entries that follow.
  ctx->range = nullptr;
  if (xref_add_range(ctx->document, ctx->section, first, count, &ctx->range)) {
    ctx->range = nullptr;
    ctx->error = 1;
  }
}

void xref_free_entry(pdfCtx* ctx) {
  // Only a table being stored marks objects; a scan stores nothing.
  if (ctx->range) mark_object_free(ctx->document, ctx->next_object);
  // The counter advances even in a scan, keeping numbers in step, and stops at INT32_MAX instead
  // of wrapping.
  if (ctx->next_object < INT32_MAX) ++ctx->next_object;
}

// The generation is stored as 16 bits; as with free entries, the object number advances whether or
// not a range is stored.
void xref_inuse_entry(pdfCtx* ctx, int32_t generation, int32_t offset) {
  if (ctx->range) {
    if (xref_set_value(ctx->document, ctx->range, ctx->next_object,
                       static_cast<uint16_t>(generation), offset))
      ctx->error = 1;
  }
  if (ctx->next_object < INT32_MAX) ++ctx->next_object;
}
