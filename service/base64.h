// Base64 (standard alphabet, '=' padding, no line breaks): a chunked encoder, a size and
// validity check of base64 text, and the decoder.
#pragma once

#include <cstdint>

struct base64_encoder {
  const uint8_t* input;
  uint32_t input_length;
  char* output;  // supplied by the caller; no terminator is written
  uint32_t output_size;
  uint32_t output_length;  // characters written by the last encode
  uint64_t total_in;
  uint64_t total_out;
};

// Cuts the input length to whole 3-byte groups (when above 3) and sets the output size a chunk
// needs. 0, or 1 for a NULL encoder or an empty input.
int base64_encode_init(base64_encoder* encoder);
// Encodes the input; the last chunk may be shorter and is padded. 0, or 1 (NULL encoder, empty
// input, or an output too small for 4 characters per started group).
int base64_encode(base64_encoder* encoder);

// 0 with the decoded size, or 1 with a message. length and padding are optional outputs.
int decode_base64_size(const char* text, long* size, long* length, int* padding, char* error);
int is_valid_base64(const char* text);

// Decodes base64 text whose length is a multiple of 4, with '=' only as its last one or two
// characters: 0 with the bytes in output (room for decode_base64_size's size) and their count
// in *length; 1, output untouched, when the text is not such base64.
int decode_base64(const char* text, uint8_t* output, long* length);
