// Wide texts (UTF-16) and their conversion to and from the program's texts (UTF-8), with the
// sizing rules of the system's conversion functions, for the pieces that work with wide texts
// (the file dialogs and message boxes).
#pragma once

#include <cstddef>

// Converts length units of text (-1: up to and including its terminator) into out. With an
// out_size of 0 nothing is written and the units needed are returned. Otherwise the units
// written; 0 on failure, with the last error PLAT_ERR_NO_UNICODE_TRANSLATION (the text is not
// valid), PLAT_ERR_INSUFFICIENT_BUFFER (out is too small; what fitted may have been written) or
// PLAT_ERR_INVALID_PARAMETER. Lone surrogates and malformed or overlong UTF-8 are never passed
// on.
int plat_utf8_to_wide(const char* text, int length, char16_t* out, int out_size);
int plat_wide_to_utf8(const char16_t* text, int length, char* out, int out_size);

// Units before the terminator.
size_t plat_wide_length(const char16_t* text);
