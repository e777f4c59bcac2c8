#include "tests/documents/peak_within_price.h"

// Under the sanitizer, freed memory goes back at once rather than into its quarantine, so that the
// figures a sanitized run prints are what is held at once and its large pages do not stay resident
// after their road (the program gives up finding late uses of freed memory for it).
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}
#endif
