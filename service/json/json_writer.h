// JSON text written call by call: the stream writer hands each piece to an output record's
// callbacks; the two-pass buffer writer measures a text and then writes it into a buffer of
// exactly that size. Output is compact, pure-ASCII JSON.
#pragma once

#include <cstddef>
#include <cstdint>

#include "service/json/json_allocator.h"

// Entries of the format table.
enum c_to_json_entry : int {
  CJ_DOCUMENT_PREFIX = 0,  // buffer writer only
  CJ_OBJECT_OPEN,
  CJ_ARRAY_OPEN,
  CJ_BEFORE_FIRST_MEMBER,
  CJ_BETWEEN_MEMBERS,
  CJ_KEY_VALUE,
  CJ_BEFORE_FIRST_ELEMENT,
  CJ_BETWEEN_ELEMENTS,
  CJ_INT_FORMAT,
  CJ_LONG_FORMAT,
  CJ_INT64_FORMAT,
  CJ_DOUBLE_FORMAT,
  CJ_BEFORE_OBJECT_CLOSE,
  CJ_BEFORE_EMPTY_OBJECT_CLOSE,
  CJ_OBJECT_CLOSE,
  CJ_EMPTY_OBJECT_CLOSE,
  CJ_BEFORE_ARRAY_CLOSE,
  CJ_BEFORE_EMPTY_ARRAY_CLOSE,
  CJ_ARRAY_CLOSE,
  CJ_EMPTY_ARRAY_CLOSE,
  CJ_DOCUMENT_SUFFIX,  // buffer writer only
  CJ_INDENT,           // written once per level of depth
  CJ_ENTRY_COUNT,
};

struct c_to_json_format {
  const char* entries[CJ_ENTRY_COUNT];  // NULL: absent
};

// Sticky error codes of the nesting context.
enum : int {
  CJ_OK = 0,
  CJ_WRITE_FAILED = 1,  // a quoted string or an indentation could not be written
  CJ_OUTPUT_FAILED = 5,
  CJ_NO_MEMORY = 12,
  CJ_INVALID = 22,
};

struct c_to_json_context {
  int32_t top;  // 0 is the document level
  int32_t* counts;
  int32_t capacity;
  int error;
  json_allocator* allocator;
};

using c_to_json_text_writer = int (*)(const char* text, void* user);  // negative on failure
using c_to_json_char_writer = int (*)(int byte, void* user);          // negative on failure

struct c_to_json_output {
  void* user;
  c_to_json_text_writer write_text;
  c_to_json_char_writer write_char;
  const c_to_json_format* format;
  char* scratch;  // escape scratch
  size_t scratch_size;
  json_allocator* allocator;
  int bare_keys;
  bool scratch_owned;  // the writer allocated the scratch and frees it
};

struct c_to_json_buffer {
  const c_to_json_format* format;
  size_t lengths[CJ_ENTRY_COUNT];
  size_t total;
  char* output;  // NULL during the measuring pass
  char* position;
  int bare_keys;
};

// The default table: compact JSON.
const c_to_json_format* c_to_json_default_format_table();
void c_to_json_default_format(c_to_json_format* format);

// Nesting context: the allocator must be set before c_to_json_init.
int c_to_json_init(c_to_json_context* context, int capacity);
void c_to_json_free(c_to_json_context* context);

// Stream writer: nothing is written while the context's error is set.
int c_to_json_begin_object(c_to_json_context* context, c_to_json_output* output);
int c_to_json_begin_array(c_to_json_context* context, c_to_json_output* output);
int c_to_json_member(c_to_json_context* context, c_to_json_output* output, const char* key);
int c_to_json_element(c_to_json_context* context, c_to_json_output* output);
int c_to_json_bool(c_to_json_context* context, c_to_json_output* output, bool flag);
int c_to_json_int(c_to_json_context* context, c_to_json_output* output, int value);
int c_to_json_long(c_to_json_context* context, c_to_json_output* output, long value);
int c_to_json_double(c_to_json_context* context, c_to_json_output* output, double value);
int c_to_json_string(c_to_json_context* context, c_to_json_output* output, const char* text);
int c_to_json_raw(c_to_json_context* context, c_to_json_output* output, const char* text);
int c_to_json_end_object(c_to_json_context* context, c_to_json_output* output);
int c_to_json_end_array(c_to_json_context* context, c_to_json_output* output);
// Frees an escape scratch the writer allocated itself.
void c_to_json_output_release(c_to_json_output* output);

// Buffer writer: the same calls run twice, first without an output buffer (measuring: total
// becomes the size to allocate, terminator included), then with one.
void c_to_json_format_lengths(c_to_json_buffer* buffer);
int c_to_json_buf_begin(c_to_json_context* context, c_to_json_buffer* buffer);
int c_to_json_buf_begin_object(c_to_json_context* context, c_to_json_buffer* buffer);
int c_to_json_buf_member(c_to_json_context* context, c_to_json_buffer* buffer, const char* key);
int c_to_json_buf_int(c_to_json_context* context, c_to_json_buffer* buffer, int value);
int c_to_json_buf_long(c_to_json_context* context, c_to_json_buffer* buffer, long value);
int c_to_json_buf_string(c_to_json_context* context, c_to_json_buffer* buffer, const char* text);
int c_to_json_buf_end_object(c_to_json_context* context, c_to_json_buffer* buffer);
int c_to_json_buf_end(c_to_json_context* context, c_to_json_buffer* buffer);

// Escaping: json_escaped_length is exactly what json_escape writes (without its terminator);
// needs_escaping is set when any byte is written differently. A text is read as UTF-8: every
// character beyond ASCII becomes \u escapes (a surrogate pair above U+FFFF), and bytes that are
// not well-formed UTF-8 become \uFFFD, one for each maximal subpart (utf8_read_sequence).
size_t json_escaped_length(const char* text, int* needs_escaping);
size_t json_escape(char* destination, const char* text);
// Writes the text quoted and escaped through the output: 0, 5 or 12.
int c_to_json_quoted(c_to_json_output* output, const char* text);
