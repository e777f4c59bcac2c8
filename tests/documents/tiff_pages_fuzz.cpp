// Bytes from outside taken as a TIFF file, through a read-only stream: split into pages (each
// page then extracted as old-style JPEG and decoded through libtiff), copied, listed, and the
// whole input extracted and decoded as it is.
#include <cstdint>
#include <cstdlib>

#include <tiffio.h>

#include "documents/jpeg_markers.h"
#include "documents/tiff_io.h"
#include "documents/tiff_pages.h"

namespace {

constexpr uint64_t k_decoded_page_limit = uint64_t{64} << 20;

void decode_pages(const uint8_t* data, uint32_t size, int pages) {
  tiff_stream* s = create_tiff_stream_read(data, size);
  if (s == nullptr) return;
  if (TIFF* tif = open_tiff_stream("fuzz", s)) {
    for (int page = 1; page <= pages; ++page) {
      // A few bytes can claim a page of up to the 1 GiB limit (a unit test covers the refusal
      // above it). Natively such a buffer costs nothing until written; under the sanitizers each
      // one costs seconds to allocate and release, which starves the search, so only pages of a
      // size worth decoding are decoded here.
      if (!TIFFSetDirectory(tif, static_cast<tdir_t>(page - 1))) break;
      uint32_t length = 0;
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length);
      tmsize_t scanline = TIFFScanlineSize(tif);
      if (scanline > 0 && static_cast<uint64_t>(scanline) * length > k_decoded_page_limit) continue;
      tiff_raw_page raw{};
      read_tiff_page_raw(tif, page, &raw);
      std::free(raw.buffer);
    }
    close_tiff_stream(tif);
  }
  free_tiff_stream(s);
}

void extract_jpeg(const uint8_t* data, size_t size, int page) {
  uint8_t* jpeg = nullptr;
  size_t length = 0;
  if (ojpeg_tiff_to_jpeg(data, size, page, &jpeg, &length) == 0 && length > 0) {
    volatile uint8_t last = jpeg[length - 1];
    (void)last;
  }
  std::free(jpeg);
}

void take_page(tiff_stream* out) {
  if (out->size > 0) {
    extract_jpeg(out->data, out->size, 1);
    decode_pages(out->data, out->size, 1);
  }
  reset_tiff_stream(out);
}

int next_page(const char*, int, char*, size_t, void* data) {
  take_page(static_cast<tiff_stream*>(data));
  return 0;
}

// Touches every value byte, so that a value handed out short shows under the sanitizers.
int touch_tag(void* data, const tiff_tag_entry* entry, const void* value, int) {
  if (value != nullptr) {
    static const uint8_t sizes[13] = {1, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    uint64_t n = uint64_t{entry->type < 13 ? sizes[entry->type] : 1u} * entry->count;
    const auto* bytes = static_cast<const uint8_t*>(value);
    for (uint64_t i = 0; i < n; ++i) *static_cast<uint32_t*>(data) += bytes[i];
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)quiet;
  if (size == 0 || size > 1u << 20) return 0;
  const uint32_t length = static_cast<uint32_t>(size);

  // Each operation closes its source, so each gets a stream of its own.
  tiff_io_ops source, destination;
  init_stream_ops(&source, 1);
  init_stream_ops(&destination, 0);
  tiff_stream* out = create_tiff_stream_write(0);
  destination.state = out;

  tiff_stream* in = create_tiff_stream_read(data, length);
  source.state = in;
  int pages = 0;
  split_tiff_pages(&source, "fuzz", 1, 0, next_page, out, &destination, &pages);
  take_page(out);
  free_tiff_stream(in);

  in = create_tiff_stream_read(data, length);
  source.state = in;
  copy_tiff_pages(&source, "fuzz", 1, 3, &destination, "copy");
  reset_tiff_stream(out);
  free_tiff_stream(in);

  in = create_tiff_stream_read(data, length);
  source.state = in;
  uint32_t sum = 0;
  enumerate_tiff_tags(&source, "fuzz", 1, 0, nullptr, 0, touch_tag, &sum);
  free_tiff_stream(in);
  free_tiff_stream(out);

  extract_jpeg(data, size, 1);
  extract_jpeg(data, size, 2);
  decode_pages(data, length, 3);
  return 0;
}
