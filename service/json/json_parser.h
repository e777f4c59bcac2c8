// Parse entry: a lenient JSON text to a json_value tree, with the row and column of a failure.
#pragma once

#include <cstdint>

#include "service/json/json_lexer.h"
#include "service/json/json_value.h"

struct json_parser_context {
  json_allocator* allocator;
  json_position position;  // filled by the lexer at each token
  json_lexer* lexer;
  int status;  // 0 running, 1 syntax error, 12 out of memory
  json_value* result;
  double number;  // value of the last number
  void* parser;   // the generated shift-reduce parser
  bool accepted;
};

// The tree, or NULL. row and column are set to 0 first and, on a failure, to the position of
// the token at which the parse failed. NULL allocator or text: NULL, outputs untouched.
json_value* json_parse(json_allocator* allocator, const char* text, int* row, int* column);

json_parser_context* json_parser_create(json_allocator* allocator);
int json_parser_run(json_parser_context* context, const char* text, bool lenient);
void json_parser_free(json_parser_context* context);

// An integer token's value: truncated toward zero, past the 64-bit range its nearest end (0 for
// NaN).
int64_t json_double_to_integer(double value);

// Steps of the grammar's reductions. Each takes ownership of its arguments; on a failure it
// frees them, sets the context's status and returns NULL. A NULL argument means an earlier
// step failed.
json_value* json_parser_object_with(json_parser_context* context, json_value* object,
                                    json_member* member);
json_value* json_parser_array_with(json_parser_context* context, json_value* array,
                                   json_value* value);
json_member* json_parser_member(json_parser_context* context, char* key, json_value* value);
json_value* json_parser_string_value(json_parser_context* context, char* text);
json_value* json_parser_scalar(json_parser_context* context, json_kind kind, int64_t payload);
json_value* json_parser_double(json_parser_context* context, double value);
json_value* json_parser_new_container(json_parser_context* context, json_kind kind);
char* json_parser_token_text(json_parser_context* context);
void json_parser_free_member(json_parser_context* context, json_member* member);
void json_parser_free_text(json_parser_context* context, char* text);
