/*
 * Drives the document's grammar parsers and reads the file's frame. parser pulls one token at a
 * time from a context's reader, picks the context's mode from the first token, and queues an end
 * marker when the mode's closing token arrives. parse_loop feeds each token to the object or
 * content grammar until it gets an end marker, an error, a result or a pending stream Length.
 * run_parser and resume_parser guard the two object contexts with in_use, which stays set while a
 * parse is suspended so the stream data can be pushed later. parse_object_stream borrows a free
 * object context, swapping its reader and restoring it afterwards.
 */
#include "folmera/pdf_parser.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_grammar.h"
#include "folmera/pdf_lexer.h"
#include "folmera/pdf_security.h"
#include "folmera/pdf_stream.h"
#include "folmera/pdf_value.h"
#include "folmera/pdf_xref.h"

namespace {

// Size of the buffer that format_parse_context fills when an error message needs the text around
// the failing token.
constexpr int k_context_text_size = 256;

struct parser_slot {
  pdfGrammarParser* parser;
  pdfCtx* context;
};

// Only indexes 0 and 1 name an object parser; any other index yields two nulls, which the callers
// report as an error.
parser_slot object_slot(pdfFile* document, int index) {
  if (index == 0) return {document->parser0, &document->context0};
  if (index == 1) return {document->parser1, &document->context1};
  return {nullptr, nullptr};
}

// The grammar's kind picks the object or content rule set. stack_overflow is set to 2 after the
// payload is freed, so a later token can tell that the overflow was already handled.
void feed(pdfGrammarParser* grammar, pdfCtx* ctx, int32_t type, pdfToken& token) {
  token.type = type;
  if (grammar->kind == PDFGRAMMAR_OBJECT)
    parse_object_token(grammar, type, token, ctx);
  else
    parse_content_token(grammar, type, token, ctx);
  // A token the overflowing stack could not take is still the driver's to free.
  if (ctx->stack_overflow == 1) {
    free_token_payload(ctx, &token);
    ctx->stack_overflow = 2;
  }
}

// Steps 3.1 to 3.8 of a parse: feeds tokens until the end marker, an error or a result.
void parse_loop(pdfGrammarParser* grammar, pdfCtx* ctx, const char* fn, const char* error_text,
                bool decrypt = false) {
  // The token lives on this frame and ctx->current points at it while the loop runs, so parser can
  // fill it in place.
  pdfToken token{};
  ctx->current = &token;
  char text[k_context_text_size];
  for (;;) {
    int32_t type = parser(ctx);
    // A stream whose Length is still unknown stops the loop with the context suspended;
    // resume_parser continues it.
    if (type == TOKEN_LENGTH_PENDING) {
      ctx->suspended = 1;
      break;
    }
    // End of input before any token means there was nothing to parse. After some tokens, it
    // becomes an empty end marker so the grammar can close what it holds.
    if (type == TOKEN_EOF) {
      if (ctx->token_count == 0) break;
      type = TOKEN_END_MARKER;
      memset(&token, 0, sizeof token);
    }
    // An error recorded earlier is kept; only a first error gets the "Got Error Token" message,
    // with the caller's text or the parse context.
    if (type == TOKEN_ERR) {
      if (pdf_get_error(nullptr) == 0) {
        if (error_text) {
          pdf_set_error(PDFERR_GENERAL, fn, "Got Error Token. Context is %s", error_text);
        } else {
          format_parse_context(ctx, text, sizeof text);
          pdf_set_error(PDFERR_GENERAL, fn, "Got Error Token. Context is %s", text);
        }
      }
      ctx->error = 1;
      break;
    }
    // Strings of the file's own objects are encrypted one by one; an object stream's members
    // were decrypted with their stream.
    if (decrypt && type == PDFTOKEN_STRING && ctx->mode == PDFMODE_OBJECT && ctx->document &&
        ctx->document->encrypted && token.value.text)
      decrypt_string(ctx->document, ctx->object_number, ctx->generation,
                     reinterpret_cast<uint8_t*>(token.value.text), &token.length);
    feed(grammar, ctx, type, token);
    ctx->last_type = type;
    // A grammar syntax error becomes a context error once, with the surrounding text as the
    // message.
    if (ctx->syntax_error && !ctx->error) {
      format_parse_context(ctx, text, sizeof text);
      pdf_set_error(PDFERR_GENERAL, fn, "%s", text);
      ctx->error = 1;
    }
    // A parse stops at its end marker, on any error, or as soon as the grammar has produced a
    // result.
    if (type == TOKEN_END_MARKER || ctx->error || ctx->result_kind != PDFRESULT_NONE) break;
  }
  // Every failure leaves a recorded error, even when the grammar set the error flag without a
  // message.
  if (ctx->error && pdf_get_error(nullptr) == 0) {
    format_parse_context(ctx, text, sizeof text);
    pdf_set_error(PDFERR_GENERAL, fn, "Error not set Context is %s", text);
  }
  // Cleared because the token it pointed at goes out of scope on return.
  ctx->current = nullptr;
}

// The recorded code of a reader's failure, recording one when the failure left none.
int32_t reader_failure(const pdfInputStream* reader, const char* fn) {
  // An error the reader already recorded wins; otherwise the reader's own error number goes into a
  // new I/O error.
  int32_t code = pdf_get_error(nullptr);
  if (code) return code;
  return pdf_set_error(PDFERR_IO, fn, "error %d reading file", reader->error);
}

// The six PDF white-space bytes, NUL included.
bool is_white(uint8_t c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Matches "PDF-M.m" at p (n bytes left); returns the bytes matched, 0 on failure.
size_t match_pdf_version(const uint8_t* p, size_t n, int32_t* major, int32_t* minor) {
  if (n < 8 || memcmp(p, "PDF-", 4) != 0 || !is_digit(p[4]) || p[5] != '.' || !is_digit(p[6]))
    return 0;
  *major = p[4] - '0';
  *minor = p[6] - '0';
  // Example: "PDF-1.4" gives major 1, minor 4 and a match of 7 bytes.
  return 7;
}

}  // namespace

int32_t parser(pdfCtx* ctx) {
  int32_t type;
  if (ctx->mode == PDFMODE_XREF) {
    type = pump_xref_tokens(ctx);
  } else {
    // After the keyword stream, the stream's data tokens come first; a non-zero status, such as a
    // pending Length, is returned as the signal.
    if (ctx->previous_type == PDFTOKEN_STREAM) {
      int32_t status = push_stream_tokens(ctx);
      if (status) return ctx->previous_type = status;
    }
    type = pump_object_tokens(ctx);
    if (type == ctx->token_map[TOKMAP_START_DICTIONARY]) {
      // Nesting is counted as "<<" tokens are handed out, and reaching the stack size is an error.
      if (++ctx->dict_nesting >= PDF_DICT_STACK_SIZE) {
        ctx->error = 1;
        pdf_set_error(PDFERR_GENERAL, "parser", "max dictionary depth reached");
      }
    }
  }
  // An object-stream member has no endobj of its own. At its end of input, one object end is
  // queued once and the next token is taken from that queue.
  if (type == TOKEN_EOF && ctx->mode == PDFMODE_OBJSTM_MEMBER && !ctx->end_pending) {
    queue_object_end(ctx);
    ctx->end_pending = 1;
    type = pump_object_tokens(ctx);
  }
  // Signals (end of input, errors, a pending Length) are no tokens of the thing parsed.
  if (type >= 0) {
    pdfToken* token = ctx->current;
    // The first token fixes the mode: an object number opens an object, "<<" a bare dictionary,
    // and xref a cross-reference section. Any other first token leaves the mode unknown.
    if (ctx->mode == PDFMODE_UNKNOWN && ctx->token_count == 0) {
      ctx->start_offset = token->offset;
      if (type == PDFTOKEN_OBJNUM)
        ctx->mode = PDFMODE_OBJECT;
      else if (type == PDFTOKEN_START_DICTIONARY)
        ctx->mode = PDFMODE_DICTIONARY;
      else if (type == PDFTOKEN_XREF)
        ctx->mode = PDFMODE_XREF;
    } else {
      // With tokens queued, the one that ends a construct is the last one queued, not the token
      // just returned.
      const pdfToken* last =
          ctx->queue_count ? &ctx->queue[ctx->queue_first + ctx->queue_count - 1] : token;
      bool end = false;
      switch (ctx->mode) {
        case PDFMODE_XREF:
          end = last->type == PDFTOKEN_TRAILER;
          break;
        case PDFMODE_DICTIONARY:
          // The closing ">>" of the outermost dictionary; nesting counts only tokens handed out.
          end = last->type == ctx->token_map[TOKMAP_END_DICTIONARY] && ctx->dict_nesting == 1;
          break;
        case PDFMODE_OBJECT:
          end = last->type == PDFTOKEN_ENDOBJ;
          break;
        case PDFMODE_CONTENT:
          end = last->type == ctx->token_map[TOKMAP_OPERATOR];
          break;
        default:
          break;
      }
      // end_pending keeps a second end marker from being queued after one is already on its way.
      if (end && !ctx->end_pending) queue_end_marker(ctx);
    }
    ++ctx->token_count;
    if (ctx->mode == PDFMODE_OBJECT) {
      // In object mode, the first two tokens are the object and generation numbers; the generation
      // keeps only its low 16 bits.
      if (ctx->token_count == 1) ctx->object_number = token->value.integer;
      if (ctx->token_count == 2) ctx->generation = static_cast<uint16_t>(token->value.integer);
    }
    // Decremented after the end check above, so the outermost ">>" is still seen at nesting 1.
    if (ctx->mode != PDFMODE_XREF && type == ctx->token_map[TOKMAP_END_DICTIONARY] &&
        ctx->dict_nesting > 0)
      --ctx->dict_nesting;
  }
  return ctx->previous_type = type;
}

// member names an object-stream member whose header is queued before parsing. Without one, the
// object comes from the file itself.
int32_t run_parser(pdfFile* document, const int32_t* member, int index) {
  const char* fn = "pdfparser run_parser";
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "file is null"), 1;
  parser_slot slot = object_slot(document, index);
  if (!slot.parser) return pdf_set_error(PDFERR_GENERAL, fn, "parser is null"), 1;
  if (!slot.context) return pdf_set_error(PDFERR_GENERAL, fn, "pdfCtx is null"), 1;
  pdfCtx* ctx = slot.context;
  // A context stays in use while its parse is suspended, so a new parse cannot overwrite it before
  // resume_parser runs.
  if (ctx->in_use)
    return pdf_set_error(PDFERR_GENERAL, fn, "parser at index %d is in use", index), 1;
  ctx->in_use = 1;
  clear_grammar_parser(slot.parser);
  reset_parse_context(ctx);
  if (member) queue_object_header(ctx, *member);
  // Strings are decrypted only for objects read directly from the file (no member).
  parse_loop(slot.parser, ctx, fn, nullptr, member == nullptr);
  // A suspended context keeps in_use set, which resume_parser requires.
  if (!ctx->suspended) ctx->in_use = 0;
  return ctx->error ? 1 : 0;
}

int32_t resume_parser(pdfFile* document, int index, const pdfValue* length) {
  const char* fn = "pdfparser resume_parser";
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "file is null"), 1;
  parser_slot slot = object_slot(document, index);
  if (!slot.context)
    return pdf_set_error(PDFERR_PARAMETER, fn, "pdfCtx at index %d is null", index), 1;
  if (!slot.parser)
    return pdf_set_error(PDFERR_PARAMETER, fn, "parser at index %d is null", index), 1;
  pdfCtx* ctx = slot.context;
  // Only a context left in use, normally by a suspended parse, can be resumed.
  if (!ctx->in_use)
    return pdf_set_error(PDFERR_PARAMETER, fn, "parser at index %d is not in use", index), 1;
  ctx->suspended = 0;
  // On failure the context is released and the parse abandoned, with an error recorded if none
  // exists.
  if (push_stream_length_tokens(ctx, length)) {
    ctx->error = 1;
    ctx->in_use = 0;
    if (pdf_get_error(nullptr) == 0)
      pdf_set_error(PDFERR_GENERAL, fn, "error queueing stream data");
    return 1;
  }
  // The previous token is no longer the keyword stream: the data is queued already.
  ctx->previous_type = TOKEN_LENGTH_PENDING;
  char text[64];
  snprintf(text, sizeof text, "%ld : length may be incorrect",
           static_cast<long>(length->u.integer));
  // The Length value is the error context here, since a wrong Length is the likely cause of an
  // error after the data.
  parse_loop(slot.parser, ctx, fn, text);
  if (!ctx->suspended) ctx->in_use = 0;
  return ctx->error ? 1 : 0;
}

int32_t run_csparser(pdfFile* document) {
  const char* fn = "pdfparser run_csparser";
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "file is null");
  if (!document->content_parser) return pdf_set_error(PDFERR_GENERAL, fn, "parser is null");
  pdfCtx* ctx = &document->content_context;
  if (ctx->in_use) return pdf_set_error(PDFERR_GENERAL, fn, "parser is in use");
  ctx->reader = &document->memory_reader;
  ctx->in_use = 1;
  clear_grammar_parser(document->content_parser);
  reset_parse_context(ctx);
  // The mode is set before parsing, so the first token does not decide it and each operator ends
  // one operation.
  ctx->mode = PDFMODE_CONTENT;
  parse_loop(document->content_parser, ctx, fn, nullptr);
  ctx->reader = nullptr;
  ctx->in_use = 0;
  // Unlike run_parser, a failure returns the recorded error code rather than 1.
  return ctx->error ? pdf_get_error(nullptr) : 0;
}

int32_t parse_pdf_header(pdfInputStream* reader, int32_t* major, int32_t* minor) {
  const char* fn = "parse_pdf_header";
  if (!reader || !major || !minor)
    return pdf_set_error(PDFERR_PARAMETER, fn, "reader or version is null");
  // Example of a buffer that is too small: "%!PS-Adobe-3.0 PDF-1.4" is 22 bytes, and the scan
  // needs room for such a line plus what follows it.
  if (reader->capacity < 1024)
    return pdf_set_error(PDFERR_PARAMETER, fn, "stream buffer below 1024");
  reset_input_stream(reader);
  fill_input_stream(reader, PDF_SEEK_BEGIN, 0);
  if (reader->error || reader->end) return reader_failure(reader, fn);
  const uint8_t* buffer = reader->buffer;
  const size_t filled = reader->filled;
  size_t line_end = 0;
  bool found = false;
  // Scans for "%" followed by either "PDF-M.m" or "!PS-Adobe-N.N PDF-M.m"; the first match found
  // wins.
  for (size_t i = 0; !found && i + 7 < filled;) {
    if (buffer[i] != '%') {
      ++i;
      continue;
    }
    size_t p = i + 1;
    size_t left = filled - p;
    size_t matched = 0;
    if (buffer[p] == '!') {
      if (left >= 21 && memcmp(buffer + p + 1, "PS-Adobe-", 9) == 0 && is_digit(buffer[p + 10]) &&
          buffer[p + 11] == '.' && is_digit(buffer[p + 12]) && buffer[p + 13] == ' ')
        matched = match_pdf_version(buffer + p + 14, left - 14, major, minor);
      // Example: "!PS-Adobe-3.0 PDF-1.4" matches 14 bytes of prefix plus 7 of version, which gives
      // 21.
      if (matched) matched += 14;
    } else if (buffer[p] == 'P') {
      matched = match_pdf_version(buffer + p, left, major, minor);
    }
    if (!matched) {
      // The search resumes just after this "%", so a match can still start there.
      i = p;
      continue;
    }
    // The header line runs to its end of line.
    size_t q = p + matched;
    while (q < filled && buffer[q] != '\n' && buffer[q] != '\r') ++q;
    // CR, LF and CRLF each end the line once.
    if (q < filled && buffer[q] == '\r') ++q;
    if (q < filled && buffer[q] == '\n') ++q;
    line_end = q;
    found = true;
  }
  if (!found) return pdf_set_error(PDFERR_GENERAL, fn, "unabled to parse pdf header");
  size_t q = line_end;
  // The binary comment line: a comment is left to the lexer; a line of high bytes is skipped.
  while (q < filled && is_white(buffer[q])) ++q;
  // After white space, a line that starts without "%" and holds a byte of 128 or more is skipped.
  // A "%" line is left for the lexer as a comment.
  if (q < filled && buffer[q] != '%') {
    size_t e = q;
    bool high = false;
    while (e < filled && buffer[e] != '\n' && buffer[e] != '\r') high |= buffer[e++] >= 128;
    if (high) {
      if (e < filled && buffer[e] == '\r') ++e;
      if (e < filled && buffer[e] == '\n') ++e;
      q = e;
    }
  }
  // The reader is positioned just past the header so the lexer starts there; an empty remainder is
  // an error.
  reader->cursor = reader->buffer + q;
  reader->available = static_cast<uint32_t>(filled - q);
  if (reader->available == 0)
    return pdf_set_error(PDFERR_GENERAL, fn, "error skipping binary after header");
  return 0;
}

int32_t read_file_tail(pdfInputStream* reader, int32_t* offset) {
  if (!reader || !reader->stream || !offset) return -1;
  uint32_t size = reader->stream->size;
  // Only the last capacity bytes are read, or the whole file when it is smaller.
  uint32_t start = size > reader->capacity ? size - reader->capacity : 0;
  reset_input_stream(reader);
  fill_input_stream(reader, PDF_SEEK_BEGIN, start);
  if (reader->error) return -1;
  const uint8_t* buffer = reader->buffer;
  const size_t filled = reader->filled;
  static constexpr char eof_marker[] = "%%EOF";
  static constexpr char keyword[] = "startxref";
  const size_t eof_length = sizeof eof_marker - 1;
  const size_t keyword_length = sizeof keyword - 1;
  // Searches backwards, so the last "%%EOF" is tried first; one not preceded by startxref makes
  // the search go on to earlier ones.
  for (size_t end = filled; end >= eof_length; --end) {
    size_t at = end - eof_length;
    if (memcmp(buffer + at, eof_marker, eof_length) != 0) continue;
    size_t p = at;
    while (p > 0 && (is_digit(buffer[p - 1]) || is_white(buffer[p - 1]))) --p;
    if (p < keyword_length || memcmp(buffer + p - keyword_length, keyword, keyword_length) != 0)
      continue;
    size_t q = p;
    while (q < at && is_white(buffer[q])) ++q;
    uint64_t value = 0;
    while (q < at && is_digit(buffer[q])) {
      // Accumulation stops once the value passes 32 bits, so the 64-bit sum cannot overflow; the
      // result is then clamped to INT32_MAX.
      if (value <= UINT32_MAX) value = value * 10 + (buffer[q] - '0');
      ++q;
    }
    // An offset beyond 32 bits leads past any file we open.
    *offset = value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
    return 1;
  }
  return 0;
}

// Returns the context's previous reader so the caller can put it back.
pdfInputStream* swap_parser_input(pdfFile* document, pdfInputStream* reader, int index) {
  if (!document) return nullptr;
  pdfCtx* ctx = object_slot(document, index).context;
  if (!ctx) return nullptr;
  pdfInputStream* previous = ctx->reader;
  ctx->reader = reader;
  return previous;
}

int32_t prepare_document_parsers(pdfFile* document) {
  const char* fn = "init_pdffile";
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "null parameters");
  if (!(document->parser0 = new_grammar_parser(PDFGRAMMAR_OBJECT)))
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating parser");
  if (!(document->parser1 = new_grammar_parser(PDFGRAMMAR_OBJECT)))
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating parser2");
  if (!(document->content_parser = new_grammar_parser(PDFGRAMMAR_CONTENT)))
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating csparser");
  if (!(document->cmap_parser = new_grammar_parser(PDFGRAMMAR_OBJECT)))
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating cmap parser");
  // Both object contexts start on reader A, the content context on the memory reader, and the CMap
  // context with no reader.
  struct {
    pdfCtx* context;
    int map;
    pdfInputStream* reader;
  } contexts[] = {{&document->context0, PDF_TOKEN_MAP_OBJECT, &document->reader_a},
                  {&document->context1, PDF_TOKEN_MAP_OBJECT, &document->reader_a},
                  {&document->content_context, PDF_TOKEN_MAP_CONTENT, &document->memory_reader},
                  {&document->cmap_context, PDF_TOKEN_MAP_OBJECT, nullptr}};
  for (auto& c : contexts) {
    int32_t status = prepare_pdfparse_context(c.context, PDF_TEXT_CAPACITY);
    if (status) return status;
    set_token_map(c.context, c.map);
    c.context->reader = c.reader;
    c.context->document = document;
  }
  return 0;
}

// Each grammar is cleared before it is freed and its pointer nulled, then each of the four
// contexts is destroyed.
void free_document_parsers(pdfFile* document) {
  if (!document) return;
  for (pdfGrammarParser** grammar : {&document->parser0, &document->parser1,
                                     &document->content_parser, &document->cmap_parser}) {
    clear_grammar_parser(*grammar);
    free_grammar_parser(*grammar);
    *grammar = nullptr;
  }
  for (pdfCtx* ctx : {&document->context0, &document->context1, &document->content_context,
                      &document->cmap_context})
    destroy_parse_context(ctx);
}

int32_t parse_object_stream(pdfFile* document, int32_t number, int* index) {
  const char* fn = "parse_object_stream";
  // An object stream already decoded returns 0 at once, and *index is not written then.
  if (document && find_object_stream(document, number)) return 0;
  int chosen = -1;
  // Context 0 is preferred; context 1 is used only when context 0 is busy.
  if (document && !document->context0.in_use)
    chosen = 0;
  else if (document && !document->context1.in_use)
    chosen = 1;
  if (chosen < 0) return pdf_set_error(PDFERR_GENERAL, fn, "no free parser available");
  if (index) *index = chosen;
  if (int32_t status = prepare_compressed_streams(document)) return status;
  // The object must be in use and stored uncompressed, since an object stream cannot sit inside
  // another.
  if (!(get_object_attribute(document, number) & PDFATTR_INUSE) ||
      (get_object_attribute(document, number) & PDFATTR_COMPRESSED))
    return pdf_set_error(PDFERR_GENERAL, fn, "%d : stream object not available", number);
  int32_t offset = 0;
  if (xref_get_object_offset(document, number, &offset) != 0 || offset <= 0)
    return pdf_set_error(PDFERR_GENERAL, fn, "%d : stream object offset not available", number);
  pdfCtx* ctx = chosen == 0 ? &document->context0 : &document->context1;
  pdfInputStream* reader = &document->reader_a;
  // The chosen context reads from reader A for this parse; each exit path puts the previous reader
  // back.
  pdfInputStream* previous = swap_parser_input(document, reader, chosen);
  reset_input_stream(reader);
  fill_input_stream(reader, PDF_SEEK_BEGIN, offset);
  if (reader->error) {
    swap_parser_input(document, previous, chosen);
    return reader_failure(reader, fn);
  }
  int32_t status = 0;
  // No member is passed, so the stream dictionary's strings are decrypted as a file object's.
  if (run_parser(document, nullptr, chosen) != 0) {
    status = pdf_get_error(nullptr);
    if (!status)
      status = pdf_set_error(PDFERR_GENERAL, fn, "%d : error parsing object stream", number);
  } else if (!ctx->suspended) {
    // The result is detached from the context before decoding, and this function frees it after.
    pdfValue* parsed = ctx->result;
    ctx->result = nullptr;
    status = decode_object_stream(document, parsed);
    free_pdf_value(parsed);
  }
  swap_parser_input(document, previous, chosen);
  return status;
}

int32_t decode_object_stream(pdfFile* document, const pdfValue* parsed) {
  const char* fn = "parse_object_stream";
  if (!parsed || parsed->kind != PDFTYPE_STREAM)
    return pdf_set_error(PDFERR_GENERAL, fn, "%d : object stream is not a stream",
                         parsed ? parsed->object_number : 0);
  pdfValue* objects = nullptr;
  // The stream is decoded through reader A into the scratch writer.
  if (int32_t status = read_object_stream(document, &document->reader_a, &document->scratch_writer,
                                          parsed, &objects))
    return status;
  // If registration fails, the objects read are freed here.
  if (int32_t status = have_object_stream(document, objects)) {
    free_pdf_value(objects);
    return status;
  }
  // The scratch stream's size is set from the writer's end position, so later reads see the new
  // data.
  int64_t end = document->scratch_stream.seek(&document->scratch_writer, PDF_SEEK_END, 0);
  if (end > 0) document->scratch_stream.size = static_cast<uint32_t>(end);
  return 0;
}
