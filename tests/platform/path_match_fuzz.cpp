// Patterns come from requests: any name against any patterns (the text before the first newline
// is the name).
#include "platform/path_match.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\n');
  if (split == std::string_view::npos) return 0;
  std::string_view name = input.substr(0, split);
  std::string_view patterns = input.substr(split + 1);
  // Every name matches itself when it holds no wildcard or separator.
  if (name.find_first_of("*?;") == std::string_view::npos && !name.empty() && name.front() != ' ' &&
      !plat_path_matches(name, name))
    __builtin_trap();
  plat_path_matches(name, patterns);
  return 0;
}
