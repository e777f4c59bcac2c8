/*
 * Looks up a section's key in ini text and reads it from a file as an integer or as a string. Both
 * readers go through find_in_file, which reads the file's first k_max_file bytes and passes them
 * to plat_ini_find, which scans them line by line.
 */
#include "platform/ini_file.h"

#include <cstdio>
#include <cstring>

namespace {

// Bytes past this are never read, so an entry after the first MiB is not found.
constexpr size_t k_max_file = 1 << 20;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Only ASCII letters are folded.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// The file's text, or false when it cannot be read.
bool read_text(const char* path, std::string* text) {
  if (path == nullptr) return false;
  // "e" is the glibc flag for close-on-exec.
  FILE* file = std::fopen(path, "rbe");
  if (file == nullptr) return false;
  text->resize(k_max_file);
  // A single fread: whatever it returns, even after a short read, is the text.
  size_t n = std::fread(text->data(), 1, k_max_file, file);
  std::fclose(file);
  text->resize(n);
  return true;
}

bool find_in_file(const char* section, const char* key, const char* path, std::string* value) {
  if (section == nullptr || key == nullptr) return false;
  std::string text;
  return read_text(path, &text) && plat_ini_find(text, section, key, value);
}

}  // namespace

bool plat_ini_find(std::string_view text, std::string_view section, std::string_view key,
                   std::string* value) {
  // A leading UTF-8 byte order mark is skipped.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  section = trim(section);
  key = trim(key);
  bool in_section = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // The last line counts even without a closing newline.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      // Reaching another header after the matching section ends the search.
      if (in_section) return false;  // only the first section of the name counts
      line.remove_prefix(1);
      // rfind takes the last ']', so "[a]b]" names "a]b". With no ']', close is npos and the whole
      // rest is the name.
      size_t close = line.rfind(']');
      in_section = same_name(trim(line.substr(0, close)), section);
      continue;
    }
    if (!in_section) continue;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos || !same_name(trim(line.substr(0, equals)), key)) continue;
    std::string_view found = trim(line.substr(equals + 1));
    // "\"x\"" gives x, but "'x\"" stays as it is.
    if (found.size() >= 2 && (found.front() == '"' || found.front() == '\'') &&
        found.back() == found.front()) {
      found.remove_prefix(1);
      found.remove_suffix(1);
    }
    if (value != nullptr) value->assign(found);
    return true;
  }
  return false;
}

int32_t plat_ini_read_int(const char* section, const char* key, int32_t default_value,
                          const char* path) {
  std::string value;
  if (!find_in_file(section, key, path, &value) || value.empty()) return default_value;
  size_t i = 0;
  bool negative = false;
  // The sign is consumed only when it comes first. A later sign stops the digit loop, giving 0.
  if (value[i] == '+' || value[i] == '-') negative = value[i++] == '-';
  uint32_t number = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; i++)
    number = number * 10u + static_cast<uint32_t>(value[i] - '0');
  // Unsigned arithmetic wraps without undefined behaviour: "-12" gives 0u - 12, which casts back
  // to -12.
  if (negative) number = 0u - number;
  return static_cast<int32_t>(number);
}

uint32_t plat_ini_read_string(const char* section, const char* key, const char* default_value,
                              char* buffer, uint32_t size, const char* path) {
  if (buffer == nullptr || size == 0) return 0;
  std::string value;
  if (!find_in_file(section, key, path, &value)) {
    // Trailing spaces are trimmed only from the default, not from a found value.
    std::string_view fallback = default_value != nullptr ? default_value : "";
    while (!fallback.empty() && fallback.back() == ' ') fallback.remove_suffix(1);
    value.assign(fallback);
  }
  // With size 4 and value "hello", n = 3, so the buffer holds "hel" and 3 is returned.
  size_t n = value.size() < size - 1 ? value.size() : size - 1;
  std::memcpy(buffer, value.data(), n);
  buffer[n] = '\0';
  return static_cast<uint32_t>(n);
}
