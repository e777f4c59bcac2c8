// Decoding of a request's query string into key/value pairs.
#pragma once

#include <cstddef>

// pairs: a heap text (free it with free) of key, NUL, value, NUL for each pair in order; none
// and count 0 when there are no pairs. 0; 12 (no memory); 22 (a character outside "!" to "~", or
// an escape of the zero byte, which would shift the pairs that follow).
int parse_http_query_string(const char* text, int length, char** pairs, int* count);
// The byte of "%XY" at position (pointing at the "%"): 3 consumed, or 1 when it is no escape.
int url_decode_hex(const char* position, const char* end, unsigned char* byte);
