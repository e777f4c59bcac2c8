// A small module for the loader tests: the TWAIN manager's entry point by name, and one more.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) uint16_t DSM_Entry(void*, void*, uint32_t,
                                                                     uint16_t, uint16_t, void*) {
  return 42;
}

extern "C" __attribute__((visibility("default"))) int test_module_answer() { return 7; }
