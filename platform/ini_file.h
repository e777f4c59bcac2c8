// Ini files read with the system's profile-function rules.
//
// Lines are "[section]" headers, "key=value" entries and ";" comment lines; section and key names
// ignore letter case and surrounding blanks; a value loses its surrounding blanks and one pair of
// matching quotes around it. Only the first section of a name is searched, and the first entry of
// a key in it wins. A missing file, section or key gives the default. Only the first MiB of a file
// is read: an ini file is a few lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The value as an integer: the leading decimal number with its sign after the blanks ("12abc"
// gives 12, "abc" gives 0; digits beyond 32 bits wrap around as the system's do); the default for
// a missing or empty value.
int32_t plat_ini_read_int(const char* section, const char* key, int32_t default_value,
                          const char* path);

// Copies the value, or the default (NULL: empty; its trailing blanks dropped), into buffer as a
// terminated text cut to size - 1 characters; returns the number of characters copied, 0 when
// size is 0.
uint32_t plat_ini_read_string(const char* section, const char* key, const char* default_value,
                              char* buffer, uint32_t size, const char* path);

// The lookup over an ini file's text: false when the section or the key is missing.
bool plat_ini_find(std::string_view text, std::string_view section, std::string_view key,
                   std::string* value);
