// Bitmaps of native transfers: whatever the bytes, dib_to_pix gives an image or a reason without
// reading past the block.
#include "twain/dib_to_pix.h"

#include <leptonica/allheaders.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    setMsgSeverity(L_SEVERITY_NONE);
    return true;
  }();
  (void)quiet;
  // A block of exactly the input's size, so that a read past it is seen.
  auto* block = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (block == nullptr) return 0;
  if (size > 0) std::memcpy(block, data, size);
  char error[512];
  if (Pix* pix = dib_to_pix(block, size, error)) pixDestroy(&pix);
  std::free(block);
  return 0;
}
