// Bytes from outside taken as an image in memory: every header reader and the cost of the page
// it describes, as each road asks for it (an image Leptonica decodes from memory, a page of the
// TIFF road, the JPEG of an old-style JPEG page). Nothing is decoded.
#include <cstddef>
#include <cstdint>

#include "documents/image_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  image_header header{};
  if (read_image_header_mem(data, size, &header) == 0) {
    char error[512] = {};
    image_too_large(header, error);
  }
  read_split_page_header(data, size, &header);
  read_ojpeg_header(data, size, size, &header);
  return 0;
}
