// New random UUIDs as lower-case text ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx").
#pragma once

#include <cstddef>

inline constexpr size_t PLAT_UUID_TEXT_SIZE = 37;  // 36 characters and the terminator

// Random (version 4), since these texts serve as tokens that must not be guessed. false with
// PLAT_ERR_INSUFFICIENT_BUFFER when size is below PLAT_UUID_TEXT_SIZE.
bool plat_uuid_text(char* text, size_t size);
