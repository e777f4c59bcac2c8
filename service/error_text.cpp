/*
 * vsnprintf writes at most ERROR_TEXT_SIZE bytes including the terminator, cutting longer
 * messages.
 */
#include "service/error_text.h"

#include <cstdarg>
#include <cstdio>

void error_text_set(char* error, const char* format, ...) {
  if (error == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(error, ERROR_TEXT_SIZE, format, args);
  va_end(args);
}
