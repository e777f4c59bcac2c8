// The decoder of stored TIFF pages against Leptonica's pixReadMemTiff, which it must match: the
// depth, samples, pixels (every word of them), colour table, resolution, input format and text,
// over a table of layouts, from bytes in memory and from a page read a piece at a time; the same
// refusals; libtiff's complaints counted and never handed to the process's handlers; and what a
// large page of each road holds while it decodes, measured, within what the header reader prices.
#include "documents/tiff_page_decode.h"
#include "documents/library_messages.h"

#include "documents/image_header.h"
#include "tests/documents/peak_within_price.h"
#include "tests/documents/resident_peak.h"
#include "tests/documents/tiff_fixtures.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

struct pix_release {
  void operator()(Pix* pix) const {
    Pix* doomed = pix;
    pixDestroy(&doomed);
  }
};
using pix_ptr = std::unique_ptr<Pix, pix_release>;

enum class palette { none, gray, colour, black_and_white };

// One page as libtiff writes it. Samples follow a pattern of x, y and the sample.
struct layout {
  const char* name;
  uint32_t width = 37;
  uint32_t height = 29;
  uint16_t samples = 1;
  uint16_t bits = 8;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint32_t rows_per_strip = 0;  // 0: one strip
  uint16_t planar = PLANARCONFIG_CONTIG;
  palette table = palette::none;
  uint16_t orientation = 0;  // 0: no tag
  uint16_t unit = RESUNIT_INCH;
  float resolution = 300;  // 0: no tag
  const char* description = nullptr;
  uint16_t format = SAMPLEFORMAT_UINT;
  bool tiled = false;
  bool alpha = false;  // the last sample is an unassociated alpha
};

uint16_t sample_value(const layout& l, uint32_t x, uint32_t y, uint32_t s) {
  uint32_t value = (x * 7 + y * 13 + s * 71 + (x * y) % 11) * 2654435761u >> 7;
  if (l.compression == COMPRESSION_JPEG) value = (x * 5 + y * 3 + s * 60) % 256;  // smooth
  uint32_t top = l.bits >= 16 ? 65535u : (1u << l.bits) - 1;
  return static_cast<uint16_t>(value % (top + 1));
}

// A row of the page (one plane of it when planes are stored apart) packed as libtiff takes it.
std::vector<uint8_t> packed_row(const layout& l, uint32_t y, int plane, size_t size) {
  std::vector<uint8_t> row(size, 0);
  const uint32_t per_pixel = l.planar == PLANARCONFIG_SEPARATE ? 1 : l.samples;
  uint64_t bit = 0;
  for (uint32_t x = 0; x < l.width; ++x)
    for (uint32_t s = 0; s < per_pixel; ++s) {
      uint16_t value = sample_value(l, x, y, plane >= 0 ? static_cast<uint32_t>(plane) : s);
      if (l.bits == 16) {
        std::memcpy(row.data() + bit / 8, &value, 2);
        bit += 16;
      } else if (l.bits == 8) {
        // A byte at once: bit by bit, the large pages take the sanitized build minutes to make.
        if (bit / 8 < row.size()) row[bit / 8] = static_cast<uint8_t>(value);
        bit += 8;
      } else {
        for (int b = l.bits - 1; b >= 0; --b, ++bit)
          if ((value >> b & 1) != 0 && bit / 8 < row.size())
            row[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
      }
    }
  return row;
}

std::string file_bytes(const std::string& path) {
  const fixtures::bytes data = fixtures::read_file(path);
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

std::string write_tiff(const layout& l) {
  char path[] = "/tmp/quill_decode_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  TIFF* tif = TIFFOpen(path, "w");
  if (tif == nullptr) return {};
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.planar);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, l.format);
  if (l.resolution > 0) {
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, l.resolution);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, l.resolution * 2);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, l.unit);
  }
  if (l.description != nullptr) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, l.description);
  if (l.orientation != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, l.orientation);
  if (l.alpha) {
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (l.compression == COMPRESSION_JPEG) {
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
    if (l.photometric == PHOTOMETRIC_YCBCR) {
      TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
      TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
  }
  if (l.table != palette::none) {
    std::vector<uint16_t> red(size_t{1} << l.bits), green(red.size()), blue(red.size());
    for (size_t i = 0; i < red.size(); ++i) {
      uint16_t level = static_cast<uint16_t>(i * 65535 / (red.size() - 1));
      red[i] = green[i] = blue[i] = l.table == palette::black_and_white ? 65535 - level : level;
      if (l.table == palette::colour) {
        green[i] = static_cast<uint16_t>(i * 40503);
        blue[i] = static_cast<uint16_t>(65535 - i * 9000);
      }
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  }
  bool written = true;
  if (l.tiled) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tif)), 0x5A);
    for (uint32_t t = 0; t < TIFFNumberOfTiles(tif) && written; ++t)
      written = TIFFWriteEncodedTile(tif, t, tile.data(), static_cast<tmsize_t>(tile.size())) >= 0;
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.rows_per_strip != 0 ? l.rows_per_strip : l.height);
    const size_t size = static_cast<size_t>(TIFFScanlineSize(tif));
    const int planes = l.planar == PLANARCONFIG_SEPARATE ? l.samples : 1;
    for (int plane = 0; plane < planes && written; ++plane)
      for (uint32_t y = 0; y < l.height && written; ++y) {
        std::vector<uint8_t> row = packed_row(l, y, planes > 1 ? plane : -1, size);
        written = TIFFWriteScanline(tif, row.data(), y, static_cast<uint16_t>(plane)) == 1;
      }
  }
  TIFFClose(tif);
  std::string bytes = file_bytes(path);
  std::remove(path);
  return written ? bytes : std::string();
}

// A page in memory read as the store's pages are read: a piece at a time through a reader.
struct pieces_of {
  const std::string& bytes;
  uint64_t reads = 0;
  byte_source source() {
    byte_source in;
    in.reader = [](void* state, uint64_t offset, void* out, uint64_t count) {
      auto* self = static_cast<pieces_of*>(state);
      std::memcpy(out, self->bytes.data() + offset, count);
      self->reads += 1;
      return true;
    };
    in.reader_state = this;
    in.size = bytes.size();
    return in;
  }
};

pix_ptr leptonica_reads(const std::string& bytes) {
  return pix_ptr(pixReadMemTiff(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size(), 0));
}

void expect_same_image(Pix* ours, Pix* theirs) {
  ASSERT_NE(ours, nullptr);
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(pixGetWidth(ours), pixGetWidth(theirs));
  EXPECT_EQ(pixGetHeight(ours), pixGetHeight(theirs));
  ASSERT_EQ(pixGetDepth(ours), pixGetDepth(theirs));
  EXPECT_EQ(pixGetSpp(ours), pixGetSpp(theirs));
  EXPECT_EQ(pixGetXRes(ours), pixGetXRes(theirs));
  EXPECT_EQ(pixGetYRes(ours), pixGetYRes(theirs));
  EXPECT_EQ(pixGetInputFormat(ours), pixGetInputFormat(theirs));
  const char* our_text = pixGetText(ours);
  const char* their_text = pixGetText(theirs);
  EXPECT_EQ(our_text != nullptr ? std::string(our_text) : "<none>",
            their_text != nullptr ? std::string(their_text) : "<none>");
  PIXCMAP* our_table = pixGetColormap(ours);
  PIXCMAP* their_table = pixGetColormap(theirs);
  ASSERT_EQ(our_table != nullptr, their_table != nullptr);
  if (our_table != nullptr) {
    ASSERT_EQ(pixcmapGetCount(our_table), pixcmapGetCount(their_table));
    for (int i = 0; i < pixcmapGetCount(our_table); ++i) {
      l_int32 r1, g1, b1, a1, r2, g2, b2, a2;
      pixcmapGetRGBA(our_table, i, &r1, &g1, &b1, &a1);
      pixcmapGetRGBA(their_table, i, &r2, &g2, &b2, &a2);
      EXPECT_TRUE(r1 == r2 && g1 == g2 && b1 == b2 && a1 == a2) << "colour " << i;
    }
  }
  ASSERT_EQ(pixGetWpl(ours), pixGetWpl(theirs));
  const size_t words = static_cast<size_t>(pixGetWpl(ours)) * pixGetHeight(ours);
  EXPECT_EQ(std::memcmp(pixGetData(ours), pixGetData(theirs), words * 4), 0) << "pixels differ";
}

const layout k_layouts[] = {
    {.name = "1-bit min-is-white, G4",
     .bits = 1,
     .compression = COMPRESSION_CCITTFAX4,
     .photometric = PHOTOMETRIC_MINISWHITE},
    {.name = "1-bit min-is-black, PackBits, many strips",
     .bits = 1,
     .compression = COMPRESSION_PACKBITS,
     .rows_per_strip = 4},
    {.name = "2-bit gray", .bits = 2, .compression = COMPRESSION_LZW},
    {.name = "4-bit gray", .bits = 4, .rows_per_strip = 5},
    {.name = "8-bit gray, one strip", .compression = COMPRESSION_ADOBE_DEFLATE},
    {.name = "8-bit gray, many strips", .compression = COMPRESSION_LZW, .rows_per_strip = 3},
    {.name = "8-bit min-is-white", .photometric = PHOTOMETRIC_MINISWHITE},
    {.name = "16-bit gray", .bits = 16, .compression = COMPRESSION_ADOBE_DEFLATE},
    {.name = "8-bit gray palette", .photometric = PHOTOMETRIC_PALETTE, .table = palette::gray},
    {.name = "4-bit colour palette",
     .bits = 4,
     .compression = COMPRESSION_LZW,
     .photometric = PHOTOMETRIC_PALETTE,
     .table = palette::colour},
    {.name = "1-bit colour palette",
     .bits = 1,
     .compression = COMPRESSION_PACKBITS,
     .photometric = PHOTOMETRIC_PALETTE,
     .table = palette::colour},
    {.name = "1-bit black and white palette",
     .bits = 1,
     .photometric = PHOTOMETRIC_PALETTE,
     .table = palette::black_and_white},
    {.name = "gray with alpha", .samples = 2, .compression = COMPRESSION_LZW, .alpha = true},
    {.name = "gray with alpha, planes apart",
     .samples = 2,
     .planar = PLANARCONFIG_SEPARATE,
     .alpha = true},
    {.name = "RGB uncompressed, one strip", .samples = 3, .photometric = PHOTOMETRIC_RGB},
    {.name = "RGB LZW, many strips",
     .samples = 3,
     .compression = COMPRESSION_LZW,
     .photometric = PHOTOMETRIC_RGB,
     .rows_per_strip = 7},
    {.name = "RGB Deflate",
     .samples = 3,
     .compression = COMPRESSION_ADOBE_DEFLATE,
     .photometric = PHOTOMETRIC_RGB,
     .rows_per_strip = 16},
    {.name = "RGB PackBits",
     .samples = 3,
     .compression = COMPRESSION_PACKBITS,
     .photometric = PHOTOMETRIC_RGB},
    {.name = "JPEG RGB",
     .width = 40,
     .height = 35,
     .samples = 3,
     .compression = COMPRESSION_JPEG,
     .photometric = PHOTOMETRIC_RGB,
     .rows_per_strip = 16},
    {.name = "JPEG YCbCr subsampled",
     .width = 40,
     .height = 35,
     .samples = 3,
     .compression = COMPRESSION_JPEG,
     .photometric = PHOTOMETRIC_YCBCR,
     .rows_per_strip = 16},
    {.name = "JPEG YCbCr subsampled, one strip",
     .width = 45,
     .height = 37,
     .samples = 3,
     .compression = COMPRESSION_JPEG,
     .photometric = PHOTOMETRIC_YCBCR},
    {.name = "JPEG gray",
     .width = 40,
     .height = 35,
     .compression = COMPRESSION_JPEG,
     .rows_per_strip = 8},
    {.name = "RGBA",
     .samples = 4,
     .compression = COMPRESSION_LZW,
     .photometric = PHOTOMETRIC_RGB,
     .alpha = true},
    {.name = "16-bit RGB", .samples = 3, .bits = 16, .photometric = PHOTOMETRIC_RGB},
    {.name = "CMYK", .samples = 4, .photometric = PHOTOMETRIC_SEPARATED},
    // Leptonica takes planes stored apart only where a plane's row passes for a pixel row
    // (8 pixels wide at the most).
    {.name = "RGB planes apart, 8 pixels wide",
     .width = 8,
     .samples = 3,
     .photometric = PHOTOMETRIC_RGB,
     .planar = PLANARCONFIG_SEPARATE},
    {.name = "resolution in centimetres", .unit = RESUNIT_CENTIMETER, .resolution = 118.11f},
    {.name = "no resolution", .resolution = 0},
    {.name = "a description", .description = "scanned by the front desk"},
    {.name = "RGB with a description in centimetres",
     .samples = 3,
     .photometric = PHOTOMETRIC_RGB,
     .unit = RESUNIT_CENTIMETER,
     .resolution = 40,
     .description = "colour"},
};

}  // namespace

// Every layout decodes as Leptonica decodes it, from memory and a piece at a time.
TEST(TiffPageDecode, LayoutsDecodeAsLeptonicaDecodesThem) {
  for (const layout& l : k_layouts) {
    SCOPED_TRACE(l.name);
    const std::string bytes = write_tiff(l);
    ASSERT_FALSE(bytes.empty());
    pix_ptr theirs = leptonica_reads(bytes);
    ASSERT_NE(theirs, nullptr);
    pix_ptr from_memory(
        decode_tiff_page_mem(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    expect_same_image(from_memory.get(), theirs.get());
    pieces_of pieces{bytes};
    tiff_page_decoding by_pieces = decode_tiff_source(pieces.source());
    pix_ptr read(by_pieces.image);
    EXPECT_EQ(by_pieces.result, 0);
    expect_same_image(read.get(), theirs.get());
    EXPECT_GT(pieces.reads, 0u);
  }
}

// Each orientation turns the page as Leptonica turns it: the rows of one or two samples as they
// are stored, RGB as libtiff's RGBA reader gives it and Leptonica then turns it.
TEST(TiffPageDecode, EveryOrientationTurnsThePageAsLeptonicaTurnsIt) {
  const layout bases[] = {
      {.name = "gray", .width = 23, .height = 17, .compression = COMPRESSION_LZW},
      {.name = "RGB",
       .width = 23,
       .height = 17,
       .samples = 3,
       .compression = COMPRESSION_ADOBE_DEFLATE,
       .photometric = PHOTOMETRIC_RGB},
      {.name = "JPEG YCbCr",
       .width = 40,
       .height = 32,
       .samples = 3,
       .compression = COMPRESSION_JPEG,
       .photometric = PHOTOMETRIC_YCBCR,
       .rows_per_strip = 16},
      {.name = "1-bit", .width = 23, .height = 17, .bits = 1},
  };
  for (const layout& base : bases) {
    for (uint16_t orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(std::string(base.name) + ", orientation " + std::to_string(orientation));
      layout l = base;
      l.orientation = orientation;
      const std::string bytes = write_tiff(l);
      ASSERT_FALSE(bytes.empty());
      pix_ptr theirs = leptonica_reads(bytes);
      pix_ptr ours(
          decode_tiff_page_mem(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      expect_same_image(ours.get(), theirs.get());
    }
  }
}

// What Leptonica refuses, the decoder refuses, and says why.
TEST(TiffPageDecode, WhatLeptonicaRefusesIsRefused) {
  const layout refused[] = {
      {.name = "tiled", .width = 32, .height = 32, .tiled = true},
      {.name = "signed samples", .format = SAMPLEFORMAT_INT},
      {.name = "floating point samples", .bits = 32, .format = SAMPLEFORMAT_IEEEFP},
      {.name = "12-bit samples", .bits = 12},
      {.name = "two 16-bit samples", .samples = 2, .bits = 16, .alpha = true},
      {.name = "five samples", .samples = 5, .photometric = PHOTOMETRIC_SEPARATED},
      {.name = "RGB planes apart",
       .samples = 3,
       .photometric = PHOTOMETRIC_RGB,
       .planar = PLANARCONFIG_SEPARATE},
  };
  for (const layout& l : refused) {
    SCOPED_TRACE(l.name);
    const std::string bytes = write_tiff(l);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(leptonica_reads(bytes), nullptr);
    tiff_page_decoding decoded = decode_tiff_source(
        byte_source::of_memory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    pix_ptr image(decoded.image);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(decoded.result, TIFF_RAW_LAYOUT);
  }
  // Old-style JPEG and WebP by their compression alone, whatever their strips hold.
  for (uint16_t compression : {COMPRESSION_OJPEG, COMPRESSION_WEBP}) {
    SCOPED_TRACE(compression);
    std::string bytes = write_tiff({.name = "plain"});
    ASSERT_FALSE(bytes.empty());
    // The directory's Compression entry, its value replaced.
    uint32_t ifd = 0;
    std::memcpy(&ifd, bytes.data() + 4, 4);
    uint16_t entries = 0;
    std::memcpy(&entries, bytes.data() + ifd, 2);
    bool patched = false;
    for (uint16_t e = 0; e < entries; ++e) {
      char* entry = bytes.data() + ifd + 2 + 12 * e;
      uint16_t tag = 0;
      std::memcpy(&tag, entry, 2);
      if (tag != TIFFTAG_COMPRESSION) continue;
      std::memcpy(entry + 8, &compression, 2);
      patched = true;
    }
    ASSERT_TRUE(patched);
    EXPECT_EQ(leptonica_reads(bytes), nullptr);
    tiff_page_decoding decoded = decode_tiff_source(
        byte_source::of_memory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    pix_ptr image(decoded.image);
    EXPECT_EQ(image, nullptr);
    EXPECT_NE(decoded.result, 0);
  }
  // Bytes that are no TIFF.
  const std::string text = "not a TIFF at all, only text";
  tiff_page_decoding none = decode_tiff_source(
      byte_source::of_memory(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(none.image, nullptr);
  EXPECT_EQ(none.result, TIFF_ERR_OPEN);
}

namespace {

std::vector<std::string> handed_on;
void keep_message(const char* library, const char* text) {
  handed_on.push_back(std::string(library) + ": " + text);
}

}  // namespace

// libtiff's complaints about a page (a field it does not know, a strip cut short) are counted by
// the decoder and handed on to the program's handlers, which pass a few of a scope and count the
// rest: a page decoded again and again in one request gives a few lines and their count.
TEST(TiffPageDecode, LibtiffComplaintsAreCountedAndAFewPass) {
  handed_on.clear();
  library_messages_install(keep_message);
  std::string bytes = write_tiff({.name = "LZW",
                                  .width = 64,
                                  .height = 64,
                                  .compression = COMPRESSION_LZW,
                                  .rows_per_strip = 64});
  ASSERT_FALSE(bytes.empty());
  // An entry of a private tag libtiff does not know, in place of the resolution unit; and the
  // strip's bytes garbled.
  uint32_t ifd = 0;
  std::memcpy(&ifd, bytes.data() + 4, 4);
  uint16_t entries = 0;
  std::memcpy(&entries, bytes.data() + ifd, 2);
  uint32_t strip = 0;
  for (uint16_t e = 0; e < entries; ++e) {
    char* entry = bytes.data() + ifd + 2 + 12 * e;
    uint16_t tag = 0;
    std::memcpy(&tag, entry, 2);
    if (tag == TIFFTAG_RESOLUTIONUNIT) {
      const uint16_t unknown = 65000;
      std::memcpy(entry, &unknown, 2);
    }
    if (tag == TIFFTAG_STRIPOFFSETS) std::memcpy(&strip, entry + 8, 4);
  }
  ASSERT_GT(strip, 0u);
  for (uint32_t i = strip + 2; i < strip + 40; ++i) bytes[i] = static_cast<char>(0xFF);
  uint64_t complaints = 0;
  for (int serve = 0; serve < 8; ++serve) {
    tiff_page_decoding decoded = decode_tiff_source(
        byte_source::of_memory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    pix_ptr image(decoded.image);
    EXPECT_GT(decoded.complaints, 1u);
    complaints += decoded.complaints;
  }
  library_messages_end_scope();
  TIFFSetErrorHandlerExt(nullptr);
  TIFFSetWarningHandlerExt(nullptr);
  ASSERT_EQ(handed_on.size(), LIBRARY_MESSAGES_PER_SCOPE + 1)
      << ::testing::PrintToString(handed_on);
  for (size_t i = 0; i < LIBRARY_MESSAGES_PER_SCOPE; ++i)
    EXPECT_EQ(handed_on[i].rfind("libtiff: ", 0), 0u) << handed_on[i];
  EXPECT_EQ(handed_on.back(),
            "libraries: " + std::to_string(complaints - LIBRARY_MESSAGES_PER_SCOPE) +
                " more messages of libtiff left out");
}

namespace {

// What the header reader prices the decode of a page at, beyond what the reader already holds: a
// buffer's bytes are held before the decode, a stored page's pieces are not.
uint64_t priced_decode(const byte_source& page) {
  image_header header{};
  if (read_tiff_page_header(page, &header) != 0) return 0;
  uint64_t input = header.cost.input;
  if (page.data != nullptr) input -= page.size;
  return input + header.cost.decoder + header.cost.image +
         (page.data != nullptr ? 0 : BYTE_SOURCE_HELD_BYTES);
}

}  // namespace

// A large page of each road decoded from memory and a piece at a time: the process's resident
// peak rises by no more than the header reader prices the decode at, and by the image at the
// least (the decode happened), each with the slack of peak_within_price.h, in the Release build
// (tests/documents/resident_peak.h). One strip each, as a scan comes, so that libtiff's copy of it
// counts: a gray LZW page and an RGB Deflate page a row at a time, a JPEG YCbCr page a row at a
// time beside libjpeg's decoder, and an RGBA page through Leptonica's RGBA raster.
TEST(TiffPageDecode, WhatADecodeHoldsIsWithinItsPrice) {
  const layout large[] = {
      {.name = "gray LZW", .width = 10000, .height = 10000, .compression = COMPRESSION_LZW},
      {.name = "RGB Deflate",
       .width = 5000,
       .height = 5000,
       .samples = 3,
       .compression = COMPRESSION_ADOBE_DEFLATE,
       .photometric = PHOTOMETRIC_RGB},
      {.name = "JPEG YCbCr",
       .width = 5008,
       .height = 5008,
       .samples = 3,
       .compression = COMPRESSION_JPEG,
       .photometric = PHOTOMETRIC_YCBCR},
      {.name = "RGBA LZW",
       .width = 4000,
       .height = 4000,
       .samples = 4,
       .compression = COMPRESSION_LZW,
       .photometric = PHOTOMETRIC_RGB,
       .rows_per_strip = 16,
       .alpha = true},
  };
  measure_resident_as_held();
  for (const layout& l : large) {
    const std::string bytes = write_tiff(l);
    ASSERT_FALSE(bytes.empty()) << l.name;
    for (bool in_memory : {true, false}) {
      SCOPED_TRACE(std::string(l.name) + (in_memory ? ", from memory" : ", a piece at a time"));
      pieces_of pieces{bytes};
      const byte_source source =
          in_memory
              ? byte_source::of_memory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())
              : pieces.source();
      const uint64_t price = priced_decode(source);
      ASSERT_GT(price, 0u);
      resident_peak peak;
      tiff_page_decoding decoded = decode_tiff_source(source);
      const long long rise = peak.rise();
      pix_ptr image(decoded.image);
      ASSERT_NE(image, nullptr);
      const long long image_bytes = 4LL * pixGetWpl(image.get()) * pixGetHeight(image.get());
      std::printf("%s, %s: %zu bytes, the decode rose by %lld, priced at %llu\n", l.name,
                  in_memory ? "from memory" : "a piece at a time", bytes.size(), rise,
                  static_cast<unsigned long long>(price));
      EXPECT_RESIDENT_GE(rise + PEAK_PROCESS_SLACK, image_bytes);
      EXPECT_RESIDENT_LE(rise, peak_bound(price));
    }
  }
}
