// Expands arbitrary templates with a few variables and system values: the first pass's length
// must hold the second pass's text, both passes must agree, and the template must be restored.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "service/text_template.h"
#include "tests/service/fake_system_values.h"

namespace {

char* text(const char* literal) { return const_cast<char*>(literal); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string source(reinterpret_cast<const char*>(data), size);
  source = source.c_str();  // templates are terminated texts
  std::vector<char> templ(source.begin(), source.end());
  templ.push_back('\0');
  key_value_pair pairs[] = {{text("PAGE"), text("12")},
                            {text("SRCPAGE"), nullptr},
                            {nullptr, text("x")},
                            {text("A"), text("a much longer value than its name")}};
  const template_system_values& system = FAKE_SYSTEM_VALUES;
  char error[512];
  size_t length = 0;
  int scratch_size = 0;
  int measured =
      template_expanded_length(templ.data(), pairs, 4, &length, &scratch_size, error, &system);
  if (source != templ.data()) std::abort();
  if (measured != 0) return 0;
  std::vector<char> output(length);
  std::vector<char> scratch(static_cast<size_t>(scratch_size) + 1);
  int written = expand_template(templ.data(), pairs, 4, output.data(), output.size(),
                                scratch.data(), scratch_size, error, &system);
  if (written != 0 || source != templ.data() || std::strlen(output.data()) + 1 > length)
    std::abort();
  return 0;
}
