// Process-wide last-error record of the PDF reader library and its status codes.
#pragma once

#include <cstdint>

// Failure classes, carried in the top byte of a status.
inline constexpr int32_t PDFERR_GENERAL = static_cast<int32_t>(0x80000000u);
inline constexpr int32_t PDFERR_IO = static_cast<int32_t>(0x82000000u);
inline constexpr int32_t PDFERR_MEMORY = static_cast<int32_t>(0x84000000u);
inline constexpr int32_t PDFERR_PARAMETER = static_cast<int32_t>(0x88000000u);

inline constexpr int PDF_ERROR_NAME_SIZE = 260;
inline constexpr int PDF_ERROR_MESSAGE_SIZE = 1024;
// A formatted message is cut to this many characters.
inline constexpr int PDF_ERROR_MESSAGE_MAX = 1022;

struct pdf_error_record {
  char function[PDF_ERROR_NAME_SIZE];
  char message[PDF_ERROR_MESSAGE_SIZE];
  int32_t code;
};

// Records code, function name and formatted message, replacing what was recorded; returns code.
int32_t pdf_set_error(int32_t code, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Returns the recorded code (0 when none) and copies the record when one is given.
int32_t pdf_get_error(pdf_error_record* record);
void pdf_clear_error();
