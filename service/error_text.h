// Failure texts go into a caller's 512-character buffer, always truncated to fit.
#pragma once

#include <cstddef>

constexpr size_t ERROR_TEXT_SIZE = 512;

// Formats into error (ERROR_TEXT_SIZE bytes); does nothing for a NULL buffer.
void error_text_set(char* error, const char* format, ...) __attribute__((format(printf, 2, 3)));
