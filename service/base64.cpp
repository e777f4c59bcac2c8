/*
 * Encodes bytes to standard base64 in chunks of whole 3-byte groups, measures and checks base64
 * text, and decodes it. decode_base64 first validates through is_valid_base64 and then sizes
 * through decode_base64_size, so all three apply the same length and padding rules.
 */
#include "service/base64.h"

#include <cstring>

#include "service/error_text.h"

namespace {

// Indexed by a 6-bit value; sextet below is its inverse.
const char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a base64 character, or -1.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool in_alphabet(char c) { return sextet(c) >= 0; }

}  // namespace

int base64_encode_init(base64_encoder* encoder) {
  if (encoder == nullptr || encoder->input_length == 0) return 1;
  // Above 3 bytes, the chunk length drops to whole groups so that only the final chunk is padded.
  // For example, 10 bytes become 9, which need 12 characters; 1 to 3 bytes need one padded group
  // of 4.
  if (encoder->input_length > 3) {
    encoder->input_length -= encoder->input_length % 3;
    encoder->output_size = encoder->input_length / 3 * 4;
  } else {
    encoder->output_size = 4;
  }
  encoder->output = nullptr;
  encoder->output_length = 0;
  encoder->total_in = 0;
  encoder->total_out = 0;
  return 0;
}

int base64_encode(base64_encoder* encoder) {
  if (encoder == nullptr || encoder->input_length == 0 || encoder->input == nullptr) return 1;
  // Four characters per started group: 7 bytes need (7+2)/3*4 = 12. The sum is done in 64 bits so
  // that a length near 4 GiB cannot wrap.
  uint64_t needed = (uint64_t{encoder->input_length} + 2) / 3 * 4;
  if (encoder->output == nullptr || encoder->output_size < needed) return 1;
  const uint8_t* in = encoder->input;
  char* out = encoder->output;
  uint32_t whole = encoder->input_length / 3 * 3;
  for (uint32_t i = 0; i < whole; i += 3) {
    uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *out++ = k_alphabet[(group >> 18) & 0x3F];
    *out++ = k_alphabet[(group >> 12) & 0x3F];
    *out++ = k_alphabet[(group >> 6) & 0x3F];
    *out++ = k_alphabet[group & 0x3F];
  }
  // One leftover byte gives two characters and "==", two leftover bytes give three characters and
  // "=".
  uint32_t rest = encoder->input_length - whole;
  if (rest > 0) {
    uint32_t group = uint32_t{in[whole]} << 16;
    if (rest == 2) group |= uint32_t{in[whole + 1]} << 8;
    *out++ = k_alphabet[(group >> 18) & 0x3F];
    *out++ = k_alphabet[(group >> 12) & 0x3F];
    *out++ = rest == 2 ? k_alphabet[(group >> 6) & 0x3F] : '=';
    *out++ = '=';
  }
  encoder->output_length = static_cast<uint32_t>(out - encoder->output);
  encoder->total_in += encoder->input_length;
  encoder->total_out += encoder->output_length;
  return 0;
}

int decode_base64_size(const char* text, long* size, long* length, int* padding, char* error) {
  if (error == nullptr) return 1;
  if (text == nullptr || size == nullptr) {
    error_text_set(error, "decode_base64_size base64 == NULL || size == NULL");
    return 1;
  }
  *size = 0;
  long len = static_cast<long>(std::strlen(text));
  if (len < 4) {
    error_text_set(error, "decode_base64_size len < 4");
    return 1;
  }
  if (len % 4 != 0) {
    error_text_set(error, "decode_base64_size len %ld is not a multiple of 4", len);
    return 1;
  }
  int pad = 0;
  // Only the last two characters count as padding: "QUI=" has length 4 and padding 1, so its size
  // is 4/4*3-1 = 2.
  if (text[len - 1] == '=') {
    pad = 1;
    if (text[len - 2] == '=') pad = 2;
  }
  *size = len / 4 * 3 - pad;
  if (padding != nullptr) *padding = pad;
  if (length != nullptr) *length = len;
  return 0;
}

int is_valid_base64(const char* text) {
  char error[ERROR_TEXT_SIZE];
  long size = 0;
  long length = 0;
  int padding = 0;
  if (decode_base64_size(text, &size, &length, &padding, error) != 0) return 0;
  // The padding itself is skipped; an '=' anywhere earlier is outside the alphabet and fails.
  for (long i = 0; i < length - padding; ++i) {
    if (!in_alphabet(text[i])) return 0;
  }
  return 1;
}

int decode_base64(const char* text, uint8_t* output, long* length) {
  if (output == nullptr || length == nullptr || !is_valid_base64(text)) return 1;
  long size = 0;
  long text_length = 0;
  int padding = 0;
  char error[ERROR_TEXT_SIZE];
  if (decode_base64_size(text, &size, &text_length, &padding, error) != 0) return 1;
  uint8_t* out = output;
  for (long i = 0; i < text_length; i += 4) {
    uint32_t group = 0;
    for (long j = 0; j < 4; ++j) {
      int value = sextet(text[i + j]);
      // A padding '=' counts as zero bits; bytes of the final group beyond size are not written.
      group = (group << 6) | static_cast<uint32_t>(value < 0 ? 0 : value);
    }
    // Bytes still owed: 3 or more for whole groups, 1 or 2 in a padded last group, so the output
    // never exceeds size.
    long left = size - (out - output);
    *out++ = static_cast<uint8_t>(group >> 16);
    if (left > 1) *out++ = static_cast<uint8_t>(group >> 8);
    if (left > 2) *out++ = static_cast<uint8_t>(group);
  }
  *length = size;
  return 0;
}
