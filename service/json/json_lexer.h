// Cuts a terminated JSON text into the grammar's tokens. Lenient mode (the service's) also
// takes comments, bare-word keys, extra escapes, joined string literals, a leading '+' or '.',
// and octal and hexadecimal integers; it refuses the escape \/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "service/json/json_allocator.h"

// Token kinds, numbered as the grammar's terminals. 0: the text cannot be lexed any further.
enum json_token : int {
  JTOK_NONE = 0,
  JTOK_END = 1,
  JTOK_LBRACE,
  JTOK_RBRACE,
  JTOK_COMMA,
  JTOK_COLON,
  JTOK_LBRACKET,
  JTOK_RBRACKET,
  JTOK_NULL,
  JTOK_TRUE,
  JTOK_FALSE,
  JTOK_INTEGER,
  JTOK_REAL,
  JTOK_STRING,
  JTOK_IDENTIFIER,
};

// Where a token began: byte offset, row from 0, the 1-based column of the byte read before it.
struct json_position {
  size_t token_start;
  int row;
  int column;
  size_t length;
};

struct json_lexer_mark {
  size_t read;
  int row;
  int column;
  int column_counter;
};

struct json_lexer {
  json_allocator* allocator;
  const char* text;
  size_t read;  // next unread byte
  size_t token_length;
  int previous_kind;
  int kind;
  int row;
  int column;
  int column_counter;
  json_lexer_mark saved[3];
  int saved_count;
  double number_value;
  bool number_real;
  char* buffer;  // token text, always terminated
  size_t buffer_capacity;
  size_t buffer_length;  // without the terminator
  double* number_out;
  json_position* position;
  json_position own_position;  // used while no parser is bound
  bool lenient;
  bool finished;       // END or no token was returned
  bool out_of_memory;  // the token buffer could not grow
};

json_lexer* json_lexer_create(json_allocator* allocator);
void json_lexer_free(json_lexer* lexer);
// Where the lexer leaves each number's value and each token's position (either may be NULL).
void json_lexer_bind(json_lexer* lexer, double* number_out, json_position* position);
// Starts over on a new text.
void json_lexer_set_text(json_lexer* lexer, const char* text, bool lenient);
// The next token kind, or 0.
int json_lexer_next(json_lexer* lexer);
