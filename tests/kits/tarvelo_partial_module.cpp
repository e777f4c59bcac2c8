// A library found under the PDF writer's name that lacks one of its exports (tvw_end_file).
#include <cstdint>

#define PARTIAL_EXPORT extern "C" __attribute__((visibility("default")))

PARTIAL_EXPORT void* tvw_new_file(int32_t, const char*, int32_t*) { return nullptr; }
PARTIAL_EXPORT int32_t tvw_add_tiff_pages(void*, const void*, int32_t, int32_t, int32_t) {
  return 1;
}
PARTIAL_EXPORT int32_t tvw_add_jpeg(void*, const void*, int32_t) { return 1; }
PARTIAL_EXPORT int32_t tvw_make_file(void*) { return 1; }
