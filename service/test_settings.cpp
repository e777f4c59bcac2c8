#include "service/test_settings.h"

#include <cstdlib>
#include <cstring>

namespace {

uint32_t read_wait_cap()
{
    const char* text = std::getenv("QUILL_SCAN_TEST_WAIT_MS");
    if (text == nullptr || text[0] == '\0')
        return 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value == 0 || value > 0xFFFFFFFEul)
        return 0;
    return static_cast<uint32_t>(value);
}

}  // namespace

uint32_t long_wait_ms(uint32_t product_ms)
{
    static const uint32_t cap = read_wait_cap();
    return cap != 0 && cap < product_ms ? cap : product_ms;
}

bool test_twain_never_starts()
{
    const char* text = std::getenv("QUILL_SCAN_TEST_TWAIN_HOLD");
    return text != nullptr && std::strcmp(text, "1") == 0;
}
