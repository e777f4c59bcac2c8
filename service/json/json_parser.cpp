/*
 * Drives the generated shift-reduce parser with tokens from the lexer and supplies the reduction
 * steps that build a json_value tree. A context owns the grammar's state, the lexer and the
 * result. At creation the lexer's number and position outputs are bound to fields of the context,
 * so each token's value and place land there before the grammar sees the token. Run resets all of
 * this, feeds tokens until END, a nonzero status or a 0 from the lexer, then sends end of input.
 * The reduction steps record the first failure in the context's status and free what they were
 * given, so a NULL passed up the grammar's stack marks a branch that already failed.
 */
#include "service/json/json_parser.h"

#include <cmath>
#include <cstring>

// The generated parser (json_grammar.y).
size_t json_grammar_size();
void json_grammarInit(void* parser);
void json_grammarFinalize(void* parser);
void json_grammar(void* parser, int kind, int minor, json_parser_context* ctx);

// Examples: 3.9 gives 3, -3.9 gives -3, 1e19 gives INT64_MAX and -1e19 gives INT64_MIN.
int64_t json_double_to_integer(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double; the conversion is defined only below it.
  if (value >= 9223372036854775808.0) return INT64_MAX;
  // -2^63 itself is INT64_MIN, so the inclusive test returns the same value the cast would.
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);
}

namespace {

// Keeps the first failure: a syntax error (1) followed by an out-of-memory step (12) still reports
// 1, and run stops at the first nonzero status.
void fail(json_parser_context* ctx, int status) {
  if (ctx->status == 0) ctx->status = status;
}

}  // namespace

void json_parser_free_text(json_parser_context* ctx, char* text) {
  if (text != nullptr) ctx->allocator->free(ctx->allocator, text);
}

void json_parser_free_member(json_parser_context* ctx, json_member* member) {
  if (member == nullptr) return;
  json_free_string_record(ctx->allocator, member->key);
  json_value_free(ctx->allocator, member->value);
  ctx->allocator->free(ctx->allocator, member);
}

// Copies the lexer's token buffer, which the next token overwrites, so the grammar can keep the
// text. A failed copy sets status 12 and returns NULL for the later steps to pass along.
char* json_parser_token_text(json_parser_context* ctx) {
  char* text = ctx->allocator->duplicate(ctx->allocator, ctx->lexer->buffer);
  if (text == nullptr) fail(ctx, 12);
  return text;
}

json_value* json_parser_new_container(json_parser_context* ctx, json_kind kind) {
  json_value* value = kind == json_kind::object ? json_new_object(ctx->allocator, 0)
                                                : json_new_array(ctx->allocator, 0);
  if (value == nullptr) fail(ctx, 12);
  return value;
}

json_value* json_parser_scalar(json_parser_context* ctx, json_kind kind, int64_t payload) {
  json_value* value = json_new_scalar(ctx->allocator, kind, payload);
  if (value == nullptr) fail(ctx, 12);
  return value;
}

json_value* json_parser_double(json_parser_context* ctx, double number) {
  json_value* value = json_new_double(ctx->allocator, number);
  if (value == nullptr) fail(ctx, 12);
  return value;
}

// The value takes over the text rather than copying it again.
json_value* json_parser_string_value(json_parser_context* ctx, char* text) {
  // A NULL text marks an earlier failure, whose status is already set.
  if (text == nullptr) return nullptr;
  // The value is created with no text, and its record then adopts the given copy. On failure the
  // text is freed here, so the caller never frees it again.
  json_value* value = json_new_string(ctx->allocator, nullptr, 0);
  if (value == nullptr) {
    json_parser_free_text(ctx, text);
    fail(ctx, 12);
    return nullptr;
  }
  value->u.string->text = text;
  return value;
}

json_member* json_parser_member(json_parser_context* ctx, char* key, json_value* value) {
  json_member* member = nullptr;
  json_string* record = nullptr;
  // Allocation is tried only when both parts exist; otherwise control falls to the failure path,
  // which frees whichever part did arrive.
  if (key != nullptr && value != nullptr) {
    member = json_new_member(ctx->allocator);
    record = json_new_string_record(ctx->allocator, nullptr, 0);
  }
  if (member == nullptr || record == nullptr) {
    if (member != nullptr) ctx->allocator->free(ctx->allocator, member);
    if (record != nullptr) ctx->allocator->free(ctx->allocator, record);
    json_parser_free_text(ctx, key);
    json_value_free(ctx->allocator, value);
    fail(ctx, 12);
    return nullptr;
  }
  record->text = key;
  member->key = record;
  member->value = value;
  return member;
}

json_value* json_parser_object_with(json_parser_context* ctx, json_value* object,
                                    json_member* member) {
  bool fresh = object == nullptr;
  // A new object is made only for the first member of a healthy parse; once status is set, no
  // further allocation is attempted.
  if (fresh && member != nullptr && ctx->status == 0)
    object = json_parser_new_container(ctx, json_kind::object);
  // A missing part or a failed add frees both the member and the whole object built so far, so a
  // failure also discards the object's earlier members.
  if (object == nullptr || member == nullptr ||
      json_object_add(ctx->allocator, object, member->key, member->value) == nullptr) {
    json_parser_free_member(ctx, member);
    json_value_free(ctx->allocator, object);
    fail(ctx, 12);
    return nullptr;
  }
  // The add copied the key and value pointers into the object's own slot, so only the member shell
  // is freed here.
  ctx->allocator->free(ctx->allocator, member);
  return object;
}

// Same pattern as object_with: the first element creates the array, and a failure frees the
// element and every element collected so far.
json_value* json_parser_array_with(json_parser_context* ctx, json_value* array, json_value* value) {
  if (array == nullptr && value != nullptr && ctx->status == 0)
    array = json_parser_new_container(ctx, json_kind::array);
  if (array == nullptr || value == nullptr ||
      json_array_append(ctx->allocator, array, value) == nullptr) {
    json_value_free(ctx->allocator, value);
    json_value_free(ctx->allocator, array);
    fail(ctx, 12);
    return nullptr;
  }
  return array;
}

json_parser_context* json_parser_create(json_allocator* allocator) {
  auto* ctx = static_cast<json_parser_context*>(
      allocator->allocate(allocator, sizeof(json_parser_context)));
  if (ctx == nullptr) return nullptr;
  // Zeroing leaves result NULL, status 0 and position empty.
  std::memset(ctx, 0, sizeof(json_parser_context));
  ctx->allocator = allocator;
  ctx->parser = allocator->allocate(allocator, json_grammar_size());
  ctx->lexer = json_lexer_create(allocator);
  // Both the grammar's state and the lexer are needed; if either is missing, the other and the
  // context are released and NULL is returned.
  if (ctx->parser == nullptr || ctx->lexer == nullptr) {
    if (ctx->parser != nullptr) allocator->free(allocator, ctx->parser);
    json_lexer_free(ctx->lexer);
    allocator->free(allocator, ctx);
    return nullptr;
  }
  json_grammarInit(ctx->parser);
  // The lexer writes through pointers into this context, so the context must stay at this address
  // for as long as the lexer is used.
  json_lexer_bind(ctx->lexer, &ctx->number, &ctx->position);
  return ctx;
}

int json_parser_run(json_parser_context* ctx, const char* text, bool lenient) {
  json_lexer_set_text(ctx->lexer, text, lenient);
  // Finalize then init clears any stack left by a previous run, and the previous result is freed,
  // so one context can parse one text after another.
  json_grammarFinalize(ctx->parser);
  json_grammarInit(ctx->parser);
  json_value_free(ctx->allocator, ctx->result);
  ctx->result = nullptr;
  ctx->status = 0;
  ctx->accepted = false;
  ctx->position = json_position{};
  for (;;) {
    int kind = json_lexer_next(ctx->lexer);
    // A 0 from the lexer ends the input. Only a lexer that ran out of buffer memory turns it into
    // status 12; otherwise the end-of-input step below decides the outcome.
    if (kind == JTOK_NONE) {
      if (ctx->lexer->out_of_memory) fail(ctx, 12);
      break;
    }
    json_grammar(ctx->parser, kind, 0, ctx);
    if (ctx->status != 0 || kind == JTOK_END) break;
  }
  if (ctx->status == 0) json_grammar(ctx->parser, 0, 0, ctx);  // end of input
  // A grammar that never set accepted means the input ended without a complete value, which counts
  // as a syntax error.
  if (ctx->status == 0 && !ctx->accepted) ctx->status = 1;
  return ctx->status;
}

void json_parser_free(json_parser_context* ctx) {
  if (ctx == nullptr) return;
  json_allocator* allocator = ctx->allocator;
  json_grammarFinalize(ctx->parser);  // releases whatever the stack still holds
  allocator->free(allocator, ctx->parser);
  json_lexer_free(ctx->lexer);
  // result is non-NULL here only when no caller took it; json_parse clears the field after taking
  // the tree.
  json_value_free(allocator, ctx->result);
  allocator->free(allocator, ctx);
}

json_value* json_parse(json_allocator* allocator, const char* text, int* row, int* column) {
  if (allocator == nullptr || text == nullptr) return nullptr;
  if (row != nullptr) *row = 0;
  if (column != nullptr) *column = 0;
  json_parser_context* ctx = json_parser_create(allocator);
  if (ctx == nullptr) return nullptr;
  json_value* result = nullptr;
  // The service always parses leniently. On success the tree is moved out of the context, so
  // freeing the context leaves it alone. On failure, row and column come from the last token the
  // lexer reported.
  if (json_parser_run(ctx, text, true) == 0) {
    result = ctx->result;
    ctx->result = nullptr;
  } else {
    if (row != nullptr) *row = ctx->position.row;
    if (column != nullptr) *column = ctx->position.column;
  }
  json_parser_free(ctx);
  return result;
}
