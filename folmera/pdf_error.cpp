/*
 * Keeps one process-wide record of the last failure: its status code, function name and formatted
 * message. pdf_set_error replaces the record, pdf_get_error reads it and copies it out, and
 * pdf_clear_error empties it.
 */
#include "folmera/pdf_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// One record for the whole process: the library is single-threaded by contract.
struct pdf_error_state {
  int32_t code;
  char function[PDF_ERROR_NAME_SIZE];
  char message[PDF_ERROR_MESSAGE_SIZE];
};

pdf_error_state error_state;

}  // namespace

int32_t pdf_set_error(int32_t code, const char* function, const char* format, ...) {
  error_state.code = code;
  // A null function name is stored as an empty string.
  snprintf(error_state.function, sizeof error_state.function, "%s", function ? function : "");
  va_list args;
  va_start(args, format);
  // The size passed is PDF_ERROR_MESSAGE_MAX + 1, which is no larger than the buffer, so a longer
  // message is cut to PDF_ERROR_MESSAGE_MAX characters plus its terminator.
  vsnprintf(error_state.message, PDF_ERROR_MESSAGE_MAX + 1, format, args);
  va_end(args);
  return code;
}

int32_t pdf_get_error(pdf_error_record* record) {
  if (record) {
    memcpy(record->function, error_state.function, sizeof record->function);
    memcpy(record->message, error_state.message, sizeof record->message);
    record->code = error_state.code;
  }
  return error_state.code;
}

void pdf_clear_error() {
  error_state.code = 0;
  error_state.function[0] = '\0';
  error_state.message[0] = '\0';
}
