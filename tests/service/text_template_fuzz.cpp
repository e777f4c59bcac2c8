// Expands arbitrary templates with a few variables and system values: the first pass's length
// must hold the second pass's text, both passes must agree, and the template must be restored.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "service/text_template.h"

namespace {

int option_from_name(const char* name)
{
    if (std::strcmp(name, "host") == 0)
        return 4;
    if (std::strcmp(name, "ipv4") == 0)
        return 1;
    return -1;
}

int system_value(int option, char* buffer, int* size, char* error)
{
    if (option == 1) {
        std::snprintf(error, 512, "sysinfo_value : no %s info available", "IPV4");
        return 1;
    }
    const char* value = "desk-scanner";
    int needed = static_cast<int>(std::strlen(value)) + 1;
    if (buffer == nullptr) {
        *size = needed;
        return 0;
    }
    if (*size < needed) {
        std::snprintf(error, 512, "sysinfo_value : buffer size %d too small, need %d", *size, needed);
        return 1;
    }
    std::memcpy(buffer, value, static_cast<size_t>(needed));
    return 0;
}

char* text(const char* literal)
{
    return const_cast<char*>(literal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string source(reinterpret_cast<const char*>(data), size);
    source = source.c_str();  // templates are terminated texts
    std::vector<char> templ(source.begin(), source.end());
    templ.push_back('\0');
    key_value_pair pairs[] = {{text("PAGE"), text("12")}, {text("SRCPAGE"), nullptr}, {nullptr, text("x")},
                              {text("A"), text("a much longer value than its name")}};
    const template_system_values system{option_from_name, system_value};
    char error[512];
    size_t length = 0;
    int scratch_size = 0;
    int measured = template_expanded_length(templ.data(), pairs, 4, &length, &scratch_size, error, &system);
    if (source != templ.data())
        std::abort();
    if (measured != 0)
        return 0;
    std::vector<char> output(length);
    std::vector<char> scratch(static_cast<size_t>(scratch_size) + 1);
    int written = expand_template(templ.data(), pairs, 4, output.data(), output.size(), scratch.data(),
                                  scratch_size, error, &system);
    if (written != 0 || source != templ.data() || std::strlen(output.data()) + 1 > length)
        std::abort();
    return 0;
}
