// Growable output buffer of a response. With a spill file it keeps at most its initial size in
// memory and writes everything beyond that to the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "service/json/json_allocator.h"

// The response buffers allocate through the same callback record as the JSON toolkit.
using buffer_allocator = json_allocator;

enum : uint32_t {
  RESPONSE_BUFFER_FAILED = 1,  // every later write fails
  RESPONSE_BUFFER_SPILLING = 2,
};

struct response_buffer {
  buffer_allocator* allocator;
  uint8_t* buffer;
  uint8_t* position;
  uint32_t capacity;
  uint32_t free_bytes;
  uint32_t total;    // all bytes written since creation, in memory and to the file
  char* spill_name;  // stored after the record; NULL without a spill file
  int spill_file;    // -1 until opened
  uint32_t flags;
  int last_byte;  // -1 before the first write
};

response_buffer* response_buffer_init(buffer_allocator* allocator, uint32_t initial_size,
                                      const char* spill_name);
int response_buffer_write(response_buffer* buffer, size_t count, const void* bytes);
int response_buffer_write_string(const char* text, void* buffer);
int response_buffer_write_char(int byte, void* buffer);
using response_buffer_text_writer = int (*)(const char* text, void* buffer);
using response_buffer_byte_writer = int (*)(int byte, void* buffer);
response_buffer_text_writer response_buffer_string_writer();
response_buffer_byte_writer response_buffer_char_writer();
uint32_t response_buffer_total(const response_buffer* buffer);
const uint8_t* response_buffer_data(const response_buffer* buffer);
// 0; 22 for NULL or a failed buffer; 5 when the zero byte cannot be written.
int response_buffer_terminate(response_buffer* buffer, bool skip_when_spilled);
void response_buffer_free(response_buffer* buffer);
