// Reading the bitmaps of native transfers: the same pixels as Leptonica's own BMP reader, the
// 16-bit channels at full scale, and every refusal of a bitmap that does not hold what its header
// says.
#include "twain/dib_to_pix.h"

#include "kits/twain_dib.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// pixDestroy takes the pointer's address and clears it; unique_ptr calls this only for a non-null
// pointer.
struct pix_deleter {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using pix_ptr = std::unique_ptr<PIX, pix_deleter>;

// put16 and put32 write little-endian, as the DIB fields are laid out, whatever the host order.
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  // Reads four bytes in host order, with no alignment requirement.
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

// Where the rows of a DIB begin.
size_t pixels_at(const std::vector<uint8_t>& dib) {
  // BITMAPINFOHEADER offsets: header size at 0, bit count at 14, compression at 16 and colours
  // used at 32.
  uint32_t header = u32(dib, 0);
  uint16_t bits = static_cast<uint16_t>(dib[14] | (dib[15] << 8));
  uint32_t compression = u32(dib, 16);
  uint32_t colours = u32(dib, 32);
  size_t at = header;
  // Compression 3 behind a 40-byte header is followed by three 4-byte masks; a longer header holds
  // the masks itself.
  if (compression == 3 && header == 40) at += 12;
  // Uncompressed bitmaps of 8 bits or fewer carry a table of 4-byte entries, colours of them or
  // 2^bits when colours is 0. An 8-bit bitmap with 0 colours therefore has its rows at 40 + 1024 =
  // 1064.
  if (compression == 0 && bits <= 8) at += 4 * (colours != 0 ? colours : (1u << bits));
  return at;
}

// The DIB behind the 14-byte file header of a BMP file.
std::vector<uint8_t> bmp_file(const std::vector<uint8_t>& dib) {
  // Signature at 0, file size at 2, and the offset of the rows from the start of the file at 10;
  // the reserved bytes stay zero.
  std::vector<uint8_t> file(14 + dib.size(), 0);
  file[0] = 'B';
  file[1] = 'M';
  put32(file, 2, static_cast<uint32_t>(14 + dib.size()));
  put32(file, 10, static_cast<uint32_t>(14 + pixels_at(dib)));
  std::copy(dib.begin(), dib.end(), file.begin() + 14);
  return file;
}

pix_ptr read_dib(const std::vector<uint8_t>& dib, std::string* error = nullptr) {
  // The text starts empty and is copied out whether or not a Pix came back.
  char text[512] = "";
  PIX* pix = dib_to_pix(dib.data(), dib.size(), text);
  if (error != nullptr) *error = text;
  return pix_ptr(pix);
}

pix_ptr leptonica_read(const std::vector<uint8_t>& dib) {
  std::vector<uint8_t> file = bmp_file(dib);
  return pix_ptr(pixReadMemBmp(file.data(), file.size()));
}

bool same_pixels(PIX* a, PIX* b) {
  // Both images are converted to 32 bits, so a colormapped image and a direct one of the same
  // colours compare equal. pixEqual returns 0 when it ran and sets same when the pixels match.
  pix_ptr a32(pixConvertTo32(a));
  pix_ptr b32(pixConvertTo32(b));
  if (a32 == nullptr || b32 == nullptr) return false;
  l_int32 same = 0;
  return pixEqual(a32.get(), b32.get(), &same) == 0 && same != 0;
}

TEST(DibToPix, ReadsWhatLeptonicasOwnReaderReads) {
  const sim_dib_format formats[] = {sim_dib_format::bw,       sim_dib_format::bw_inverted,
                                    sim_dib_format::gray4,    sim_dib_format::gray8,
                                    sim_dib_format::palette8, sim_dib_format::rgb24,
                                    sim_dib_format::rgb32};
  int compared_with_leptonica = 0;
  for (sim_dib_format format : formats) {
    // Leptonica reads the plain bottom-up form; every other form shows the same picture. Its
    // reader of this release takes the channels of 32-bit bitmaps in the wrong order, so those
    // are held against the 24-bit bitmap of the same picture.
    const bool channels_swapped = format == sim_dib_format::rgb32;
    // Width 37 leaves padding at the end of each row for every depth but 32 bits; for example, 111
    // bytes of 24-bit pixels are stored in 112. The reference is always a plain bottom-up bitmap
    // with a 40-byte header.
    sim_dib_spec plain{channels_swapped ? sim_dib_format::rgb24 : format, 37, 21, 40, false};
    pix_ptr reference = leptonica_read(sim_dib_build(plain, 2));
    ASSERT_NE(reference, nullptr) << sim_dib_format_name(format);
    for (uint32_t header : {40u, 124u}) {
      for (bool top_down : {false, true}) {
        sim_dib_spec spec{format, 37, 21, header, top_down};
        std::vector<uint8_t> dib = sim_dib_build(spec, 2);
        std::string error;
        pix_ptr pix = read_dib(dib, &error);
        ASSERT_NE(pix, nullptr) << sim_dib_format_name(format) << " " << error;
        EXPECT_EQ(pixGetWidth(pix.get()), 37);
        EXPECT_EQ(pixGetHeight(pix.get()), 21);
        EXPECT_TRUE(same_pixels(pix.get(), reference.get()))
            << sim_dib_format_name(format) << " header " << header << " top_down " << top_down;
        // Leptonica's reader may give null for a long header or a top-down bitmap, so only what it
        // reads is compared. At least six comparisons must happen, so the loop cannot pass by
        // comparing nothing.
        if (pix_ptr own = channels_swapped ? nullptr : leptonica_read(dib)) {
          EXPECT_TRUE(same_pixels(pix.get(), own.get()))
              << sim_dib_format_name(format) << " header " << header << " top_down " << top_down;
          ++compared_with_leptonica;
        }
      }
    }
  }
  EXPECT_GE(compared_with_leptonica, 6);
}

TEST(DibToPix, ReadsBackWhatLeptonicaWrites) {
  sim_dib_spec spec{sim_dib_format::rgb24, 29, 13, 40, false};
  pix_ptr colour = leptonica_read(sim_dib_build(spec, 3));
  ASSERT_NE(colour, nullptr);
  pix_ptr gray(pixConvertRGBToLuminance(colour.get()));
  struct row {
    const char* name;
    pix_ptr image;
    int depth;
  };
  // These are the four depths dib_to_pix must read back; the 4-bit and 8-bit images carry a
  // colormap.
  const row images[] = {
      {"1 bit", pix_ptr(pixThresholdToBinary(gray.get(), 128)), 1},
      {"4 bits mapped", pix_ptr(pixThresholdTo4bpp(gray.get(), 16, 1)), 4},
      {"8 bits mapped", pix_ptr(pixConvertGrayToColormap8(gray.get(), 2)), 8},
      {"32 bits", pix_ptr(pixClone(colour.get())), 32},
  };
  for (const auto& [name, image, depth] : images) {
    ASSERT_NE(image, nullptr) << name;
    EXPECT_EQ(pixGetDepth(image.get()), depth) << name;
    l_uint8* bytes = nullptr;
    size_t size = 0;
    ASSERT_EQ(pixWriteMemBmp(&bytes, &size, image.get()), 0) << name;
    // Leptonica writes a whole BMP file; skipping its 14-byte file header leaves the DIB that a
    // transfer would hand over.
    std::vector<uint8_t> dib(bytes + 14, bytes + size);
    lept_free(bytes);
    std::string error;
    pix_ptr back = read_dib(dib, &error);
    ASSERT_NE(back, nullptr) << name << " " << error;
    EXPECT_TRUE(same_pixels(back.get(), image.get())) << name;
  }
}

// A 2 x 1 bitmap of 16-bit pixels, with its masks after a short header or in a long one.
std::vector<uint8_t> dib16(uint32_t header, uint32_t compression, std::vector<uint32_t> masks,
                           uint16_t first, uint16_t second) {
  // Masks after a 40-byte header take 12 bytes, while a 124-byte header keeps them in its own
  // fields at offset 40, where the same loop writes them. The single row is 2 pixels of 2 bytes,
  // already a multiple of 4.
  size_t after = compression == 3 && header == 40 ? 12 : 0;
  std::vector<uint8_t> dib(header + after + 4, 0);
  put32(dib, 0, header);
  put32(dib, 4, 2);
  put32(dib, 8, 1);
  put16(dib, 12, 1);
  put16(dib, 14, 16);
  put32(dib, 16, compression);
  for (size_t i = 0; i < masks.size(); ++i) put32(dib, 40 + 4 * i, masks[i]);
  put16(dib, header + after, first);
  put16(dib, header + after + 2, second);
  return dib;
}

TEST(DibToPix, SixteenBitChannelsReachFullScale) {
  struct row {
    const char* what;
    std::vector<uint8_t> dib;
    uint32_t first;  // 0xRRGGBB
    uint32_t second;
  };
  const std::vector<uint32_t> rgb555 = {0x7C00, 0x3E0, 0x1F};
  const std::vector<uint32_t> rgb565 = {0xF800, 0x7E0, 0x1F};
  // A 5-bit channel reaches 0xFF at 31: 16 reads as 0x84 and 30 as 0xF7. Read without masks,
  // 0xF800 gives 5-bit red 30, hence 0xF70000, and 0x07E0 gives red 1 (0x08) and green 31 (0xFF).
  const row rows[] = {
      {"5-5-5 plain", dib16(40, 0, {}, 0x7FFF, 0x4210), 0xFFFFFF, 0x848484},
      {"5-5-5 masks", dib16(40, 3, rgb555, 0x7FFF, 0x0000), 0xFFFFFF, 0x000000},
      {"5-6-5 masks", dib16(40, 3, rgb565, 0xFFFF, 0x07E0), 0xFFFFFF, 0x00FF00},
      // Without masks 16 bits are 5-5-5, whatever the pixels meant.
      {"5-6-5 read plain", dib16(40, 0, {}, 0xF800, 0x07E0), 0xF70000, 0x08FF00},
      // A long header carries its own masks; what follows it are the pixels.
      {"124-byte header", dib16(124, 3, rgb565, 0x07E0, 0xF81F), 0x00FF00, 0xFF00FF},
  };
  for (const row& r : rows) {
    std::string error;
    pix_ptr pix = read_dib(r.dib, &error);
    // ASSERT stops at a row whose bitmap is refused, since there are no pixels to check.
    ASSERT_NE(pix, nullptr) << r.what << " " << error;
    ASSERT_EQ(pixGetDepth(pix.get()), 32);
    const uint32_t expected[] = {r.first, r.second};
    for (int x = 0; x < 2; ++x) {
      l_int32 red = 0, green = 0, blue = 0;
      ASSERT_EQ(pixGetRGBPixel(pix.get(), x, 0, &red, &green, &blue), 0);
      EXPECT_EQ(static_cast<uint32_t>((red << 16) | (green << 8) | blue), expected[x])
          << r.what << " pixel " << x;
    }
  }
}

TEST(DibToPix, RefusesWhatItCannotReadWithItsReason) {
  // 20 x 30 pixels of 24 bits need rows of 60 bytes, so 40 + 1800 = 1840 bytes in all. A gray8
  // bitmap adds a 1024-byte table to 600 bytes of rows, 1664 in all.
  auto build = [](sim_dib_format format) {
    return sim_dib_build(sim_dib_spec{format, 20, 30, 40, false}, 1);
  };
  std::vector<uint8_t> short_block = build(sim_dib_format::rgb24);
  short_block.resize(short_block.size() - 1);
  std::vector<uint8_t> many_colours = build(sim_dib_format::gray8);
  // 0xFFFFFFFF colours at 4 bytes each need 40 + 17179869180 + 600 = 17179869820 bytes, a sum that
  // takes 64 bits to hold.
  put32(many_colours, 32, 0xFFFFFFFFu);
  std::vector<uint8_t> long_header = build(sim_dib_format::rgb24);
  // The reported need is the header size alone, 4294967280.
  put32(long_header, 0, 0xFFFFFFF0u);
  std::vector<uint8_t> header_only = build(sim_dib_format::rgb24);
  header_only.resize(40);
  std::vector<uint8_t> tall = header_only;
  // A negative height marks a top-down bitmap, and INT32_MIN has no positive counterpart in 32
  // bits.
  put32(tall, 8, static_cast<uint32_t>(INT32_MIN));
  std::vector<uint8_t> bitfields24 = build(sim_dib_format::rgb24);
  put32(bitfields24, 16, 3);
  struct row {
    const char* what;
    std::vector<uint8_t> dib;
    std::string text;
  };
  const row rows[] = {
      {"core header", build(sim_dib_format::header12), "biSize is not 40 but 12"},
      {"2 bits", build(sim_dib_format::bits2), "biBitCount 2 not valid"},
      {"no columns", build(sim_dib_format::width0), "width 0 height 30 not valid"},
      {"run lengths", build(sim_dib_format::rle8), "Compression 1 not supported"},
      {"last byte missing", short_block,
       "dib of 1839 bytes is shorter than the 1840 bytes it needs"},
      {"last row missing", build(sim_dib_format::short_rows),
       "dib of 1780 bytes is shorter than the 1840 bytes it needs"},
      {"colour count past the block", many_colours,
       "dib of 1664 bytes is shorter than the 17179869820 bytes it needs"},
      {"header past the block", long_header,
       "dib of 1840 bytes is shorter than the 4294967280 bytes it needs"},
      {"header alone", header_only, "dib of 40 bytes is shorter than the 1840 bytes it needs"},
      {"too large", build(sim_dib_format::huge),
       "dib of width 70000 height 70000 bits 24 is too large"},
      {"tallest height", tall, "dib of width 20 height -2147483648 bits 24 is too large"},
      {"odd masks", dib16(40, 3, {0xF00, 0xF0, 0xF}, 0, 0),
       "bi_bitfields bitcount 16 unsupported red f00 green f0 blue f masks"},
      {"masks of 24 bits", bitfields24, "bi_bitfields supported only for 16/32 bits; not 24"},
      {"three bytes", std::vector<uint8_t>(3, 0),
       "dib of 3 bytes is shorter than the 40 bytes it needs"},
  };
  for (const row& r : rows) {
    std::string error;
    // Each refusal returns null and leaves its reason in the error text.
    EXPECT_EQ(read_dib(r.dib, &error), nullptr) << r.what;
    EXPECT_EQ(error, r.text) << r.what;
  }
  char error[512] = "";
  // A null block is refused too; its error text is not checked.
  EXPECT_EQ(dib_to_pix(nullptr, 100, error), nullptr);
}

TEST(DibToPix, ColourTablesNeverReachPastWhatThePixelsAddress) {
  // 16 entries for 1-bit pixels: the pixels follow the whole table, the picture is black and white.
  pix_ptr bw =
      read_dib(sim_dib_build(sim_dib_spec{sim_dib_format::bw_clrused16, 33, 9, 40, false}, 1));
  // With 16 table entries for 1-bit pixels, the rows start at 40 + 64. The picture must still
  // match the plain two-entry bitmap.
  pix_ptr plain = read_dib(sim_dib_build(sim_dib_spec{sim_dib_format::bw, 33, 9, 40, false}, 1));
  ASSERT_NE(bw, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(pixGetDepth(bw.get()), 1);
  EXPECT_TRUE(same_pixels(bw.get(), plain.get()));
  // 2 entries for 8-bit pixels up to 255: the indexes past the table read black.
  std::vector<uint8_t> dib =
      sim_dib_build(sim_dib_spec{sim_dib_format::gray8_2entries, 128, 8, 40, true}, 1);
  pix_ptr mapped = read_dib(dib);
  ASSERT_NE(mapped, nullptr);
  PIXCMAP* cmap = pixGetColormap(mapped.get());
  ASSERT_NE(cmap, nullptr);
  EXPECT_EQ(pixcmapGetCount(cmap), 256);
  bool saw_200 = false;
  // The bitmap is top-down, so the block's first row is row 0 of the image. 40 header bytes and 2
  // table entries of 4 bytes put its first pixel at 48.
  const size_t rows_at = 40 + 2 * 4;
  for (int x = 0; x < 128; ++x) {
    l_uint32 index = 0;
    ASSERT_EQ(pixGetPixel(mapped.get(), x, 0, &index), 0);
    EXPECT_EQ(index, dib[rows_at + static_cast<size_t>(x)]);
    l_int32 red = 0, green = 0, blue = 0;
    pixcmapGetColor(cmap, static_cast<l_int32>(index), &red, &green, &blue);
    // Entry 0 is black and entry 1 white, and every entry past the table is filled black. An index
    // of 200 must occur so that this case is actually reached.
    l_int32 expected = index == 1 ? 255 : 0;
    EXPECT_EQ(red, expected);
    EXPECT_EQ(green, expected);
    EXPECT_EQ(blue, expected);
    if (index == 200) saw_200 = true;
  }
  EXPECT_TRUE(saw_200);
  // A longer header's alpha mask leaves the table opaque, so that a grey page stays grey.
  pix_ptr grey = read_dib(sim_dib_build(sim_dib_spec{sim_dib_format::gray8, 9, 5, 124, false}, 1));
  ASSERT_NE(grey, nullptr);
  l_int32 opaque = 0;
  ASSERT_EQ(pixcmapIsOpaque(pixGetColormap(grey.get()), &opaque), 0);
  EXPECT_TRUE(opaque);
}

}  // namespace
