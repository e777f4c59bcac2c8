// The ini lookup over any text: the first line names the section, the second the key, the rest
// is the file.
#include "platform/ini_file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t first = input.find('\n');
  if (first == std::string_view::npos) return 0;
  size_t second = input.find('\n', first + 1);
  if (second == std::string_view::npos) return 0;
  std::string value;
  if (plat_ini_find(input.substr(second + 1), input.substr(0, first),
                    input.substr(first + 1, second - first - 1), &value) &&
      value.size() > size)
    __builtin_trap();
  return 0;
}
