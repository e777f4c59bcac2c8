// Image headers read before anything decodes, and what a page costs by them: the depth Leptonica
// holds an image at, the bytes it takes (without wrapping), each decoder's working memory, the
// store's conversions, the cap, the header of every format the import reads, the files that
// declare more than they hold, and the walk of a TIFF's directories.
#include "documents/image_header.h"

#include "service/error_text.h"
#include "tests/documents/image_bombs.h"
#include "tests/documents/tiff_fixtures.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using fixtures::bytes;

// What libtiff holds of the strips of a TIFF's first page when it does not map them, as counted
// for a page read a piece at a time: a copy of each, growing.
uint64_t strip_copies(const void* data, size_t size) {
  image_header pieces{};
  EXPECT_EQ(read_tiff_page_header(byte_source::in_pieces(static_cast<const uint8_t*>(data), size),
                                  &pieces),
            0);
  return pieces.cost.input;
}

TEST(ImageHeader, DepthIsLeptonicasAndBytesNeverWrap) {
  struct row {
    int bits, samples, depth;
  } rows[] = {{1, 1, 1},  {2, 1, 2},   {3, 1, 4},   {4, 1, 4},   {5, 1, 8},
              {8, 1, 8},  {12, 1, 16}, {16, 1, 16}, {24, 1, 32}, {8, 2, 32},
              {8, 3, 32}, {16, 3, 32}, {8, 4, 32},  {32, 1, 32}};
  for (const row& r : rows)
    EXPECT_EQ(stored_depth(r.bits, r.samples), r.depth) << r.bits << " x " << r.samples;

  // Rows are padded to 32 bits.
  EXPECT_EQ(image_bytes(1, 1, 1), 4u);
  EXPECT_EQ(image_bytes(33, 2, 1), 16u);
  EXPECT_EQ(image_bytes(40000, 40000, 32), 6400000000u);
  EXPECT_EQ(image_bytes(0, 40000, 32), 0u);
  EXPECT_EQ(image_bytes(UINT32_MAX, UINT32_MAX, 32), UINT64_MAX);
  EXPECT_EQ(image_bytes(UINT64_MAX, 1, 64), UINT64_MAX);
  EXPECT_EQ(page_cost_peak({UINT64_MAX - 1, 2, 0, 0}), UINT64_MAX);
  EXPECT_EQ(page_cost_peak({0, 0, UINT64_MAX - 1, 2}), UINT64_MAX);
  // What is held at once: the input, the decoder and the image while it decodes, or the image
  // and the way to the store while it is stored, whichever is more; never the sum of all four.
  EXPECT_EQ(page_cost_peak({1, 2, 3, 4}), 7u);
  EXPECT_EQ(page_cost_peak({5, 2, 3, 4}), 10u);
}

// The way to the store: a JPEG of 8-bit gray or 24-bit colour, counted at a byte a sample, after
// the conversion of what is neither; a 1-bit page through the store's PNG encoder.
TEST(ImageHeader, TheStoreCountsItsConversionsAndTheEncodedPage) {
  struct row {
    const char* name;
    int depth;
    bool colormap, colour;
    uint64_t bytes;
  } rows[] = {
      {"colour", 32, false, false, 3000000},
      {"gray", 8, false, false, 1000000},
      {"colour table", 8, true, true, 4000000 + 3000000},
      {"gray table", 8, true, false, 1000000 + 1000000},
      {"4-bit colour table", 4, true, true, 4000000 + 3000000},
      {"16-bit gray", 16, false, false, 1000000 + 1000000},
      {"2-bit gray", 2, false, false, 1000000 + 1000000},
      {"1-bit", 1, false, false, 2 * 1000 * (125 + 1)},
      {"1-bit with a table", 1, true, true, 2 * 1000 * (125 + 1)},
  };
  for (const row& r : rows)
    EXPECT_EQ(store_bytes(1000, 1000, r.depth, r.colormap, r.colour), r.bytes) << r.name;
  // A page too long for a JPEG is kept as a PNG of the same form: a filter byte a row more.
  struct long_row {
    const char* name;
    uint32_t width, height;
    int depth;
    uint64_t bytes;
  } long_rows[] = {
      {"gray as long as a JPEG may be", 1, 65500, 8, 65500},
      {"gray", 1, 70000, 8, 70000 + 70000},
      {"colour", 70000, 2, 32, 3 * 140000 + 2},
      {"2-bit gray", 1, 70000, 2, 4 * 70000 + 70000 + 70000},
      {"1-bit", 1, 70000, 1, 2 * 70000 * (1 + 1)},
  };
  for (const long_row& r : long_rows)
    EXPECT_EQ(store_bytes(r.width, r.height, r.depth, false, false), r.bytes) << r.name;
}

TEST(ImageHeader, TheCapTakesExactlyOneGibibyte) {
  char error[ERROR_TEXT_SIZE] = {};
  EXPECT_EQ(PAGE_DECODED_MAX_BYTES, uint64_t{1} << 30);
  image_header header{};
  header.width = 16384;
  header.height = 16385;
  header.depth = 32;
  header.cost_bytes = PAGE_DECODED_MAX_BYTES;
  EXPECT_EQ(image_too_large(header, error), 0);
  EXPECT_STREQ(error, "");
  header.cost_bytes = PAGE_DECODED_MAX_BYTES + 1;
  EXPECT_EQ(image_too_large(header, error), 1);
  EXPECT_STREQ(error,
               "image too large to decode: 16384 x 16385 pixels at depth 32 take 1073741825 "
               "bytes, more than the 1073741824 allowed");
}

class ImageFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const bytes& data) {
    fixtures::write_file(tmp_.file(name), data);
    return tmp_.file(name).string();
  }
  fixtures::temp_dir tmp_;
};

// Every format the import decodes gives its size without being decoded.
TEST_F(ImageFiles, EveryFormatGivesItsHeader) {
  PIX* colour = pixCreate(48, 32, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x) {
      l_uint32 value = 0;
      composeRGBPixel(x * 5, y * 8, 128, &value);
      pixSetPixel(colour, x, y, value);
    }
  PIX* bitonal = pixCreate(50, 20, 1);
  PIX* palette = pixConvertRGBToColormap(colour, 1);
  struct row {
    const char* name;
    std::function<bool(const std::string&)> write;
    int format;
    int depth;
  };
  auto as = [](PIX* pix, int format) {
    return
        [pix, format](const std::string& path) { return pixWrite(path.c_str(), pix, format) == 0; };
  };
  const std::vector<row> rows = {
      {"c.png", as(colour, IFF_PNG), IFF_PNG, 32},
      {"b.png", as(bitonal, IFF_PNG), IFF_PNG, 1},
      {"c.jpg", as(colour, IFF_JFIF_JPEG), IFF_JFIF_JPEG, 32},
      {"b.tif", as(bitonal, IFF_TIFF_G4), IFF_TIFF_G4, 1},
      {"c.tif", as(colour, IFF_TIFF_LZW), IFF_TIFF_LZW, 32},
      {"c.bmp", as(colour, IFF_BMP), IFF_BMP, 32},
      {"b.bmp", as(bitonal, IFF_BMP), IFF_BMP, 1},
      {"p.gif", as(palette, IFF_GIF), IFF_GIF, 8},
      {"b.gif", as(bitonal, IFF_GIF), IFF_GIF, 1},
      {"c.ppm", as(colour, IFF_PNM), IFF_PNM, 32},
      {"c.webp", as(colour, IFF_WEBP), IFF_WEBP, 32},
      {"c.jp2", as(colour, IFF_JP2), IFF_JP2, 32},
      {"c.spix", as(colour, IFF_SPIX), IFF_SPIX, 32},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string path = tmp_.file(r.name).string();
    ASSERT_TRUE(r.write(path));
    PIX* source = r.depth == 1 ? bitonal : colour;
    image_header header{};
    ASSERT_EQ(read_image_header(path.c_str(), &header), 0);
    EXPECT_EQ(header.format, r.format);
    EXPECT_EQ(header.width, static_cast<uint32_t>(pixGetWidth(source)));
    EXPECT_EQ(header.height, static_cast<uint32_t>(pixGetHeight(source)));
    EXPECT_EQ(header.depth, r.depth);
    EXPECT_EQ(header.cost.image,
              image_bytes(header.width, header.height, static_cast<uint64_t>(r.depth)));
    EXPECT_EQ(header.cost.store, store_bytes(header.width, header.height, header.depth,
                                             header.colormap, header.colour));
    EXPECT_EQ(header.cost_bytes, page_cost_peak(header.cost));
    EXPECT_LT(header.cost_bytes, 2000000u);  // OpenJPEG reads through a buffer of 1 MiB
  }
  pixDestroy(&palette);
  pixDestroy(&bitonal);
  pixDestroy(&colour);

  image_header header{};
  EXPECT_EQ(read_image_header(write("notes.txt", bytes(40, 'x')).c_str(), &header), 1);
  EXPECT_EQ(read_image_header(tmp_.file("missing.png").c_str(), &header), 1);
}

// Files that hold a few kilobytes and declare gigabytes, each with what it would cost by part: the
// bytes held while decoding, the decoder's own, the image, the way to the store.
TEST_F(ImageFiles, SmallFilesDeclareTheirHugeImages) {
  struct row {
    const char* name;
    bytes data;
    uint32_t width, height;
    int depth;
    page_cost cost;  // input 0 stands for the file's size where the decoder reads it whole
  } rows[] = {
      // libpng keeps every row (and two of its own), Leptonica makes 32-bit colour.
      {"cut.png",
       bombs::png(40000, 40000, true, false),
       40000,
       40000,
       32,
       {0, 40000ull * (120000 + 24) + 2 * 120001, 6400000000, 4800000000}},
      {"gray.png",
       bombs::png(60000, 60000, false, false),
       60000,
       60000,
       8,
       {0, 60000ull * (60000 + 24) + 2 * 60001, 3600000000, 3600000000}},
      // Baseline: a few MCU rows (luma 2 x 2) and Leptonica's row.
      {"big.jpg",
       bombs::jpeg(65000, 65000),
       65000,
       65000,
       32,
       {0, 3ull * 8 * 2 * 65008 * 3 + 65000 * 3, 16900000000, 12675000000}},
      // Colour through an RGBA raster of its own; the single uncompressed strip is read in
      // pieces; the strip itself comes into memory. libtiff takes a strip too short for its rows
      // as long as they need, which the file holds as far as its end: 136 bytes from 8. Too long
      // for a JPEG, it is stored as PNG, a filter byte a row.
      {"big.tif",
       fixtures::build_tiff(false, {bombs::tiff_page(100000, 100000)}).data,
       100000,
       100000,
       32,
       {136, 40000000000 + 300000, 40000000000, 30000000000 + 100000}},
      {"big.bmp", bombs::bmp(40000, -40000), 40000, 40000, 32, {0, 0, 6400000000, 4800000000}},
      {"big.ppm", bombs::ppm(40000, 40000), 40000, 40000, 32, {1, 0, 6400000000, 4800000000}},
      // The decoder holds every frame, a byte a pixel, beside the image of the first.
      {"one.gif",
       bombs::gif(40000, 40000, 1),
       40000,
       40000,
       1,
       {0, 1600000000, 200000000, 2 * 40000ull * 5001}},
      {"two.gif",
       bombs::gif(30000, 30000, 2),
       30000,
       30000,
       1,
       {0, 1800000000, 112560000, 2 * 30000ull * 3751}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_LT(r.data.size(), 8192u);
    image_header header{};
    ASSERT_EQ(read_image_header(write(r.name, r.data).c_str(), &header), 0);
    EXPECT_EQ(header.width, r.width);
    EXPECT_EQ(header.height, r.height);
    EXPECT_EQ(header.depth, r.depth);
    uint64_t input = r.cost.input == 0 ? r.data.size() : r.cost.input == 1 ? 0 : r.cost.input;
    if (std::string(r.name).find(".png") != std::string::npos ||
        std::string(r.name).find(".jpg") != std::string::npos)
      input = 0;  // streamed
    EXPECT_EQ(header.cost.input, input);
    EXPECT_EQ(header.cost.decoder, r.cost.decoder);
    EXPECT_EQ(header.cost.image, r.cost.image);
    EXPECT_EQ(header.cost.store, r.cost.store);
    EXPECT_EQ(header.cost_bytes, page_cost_peak(header.cost));
    char error[ERROR_TEXT_SIZE] = {};
    EXPECT_EQ(image_too_large(header, error), 1);
  }
  // One frame of a GIF within the cap, two beyond it.
  image_header header{};
  ASSERT_EQ(read_image_header(write("frame.gif", bombs::gif(25000, 25000, 1)).c_str(), &header), 0);
  EXPECT_LE(header.cost_bytes, PAGE_DECODED_MAX_BYTES);
  ASSERT_EQ(read_image_header(write("frames.gif", bombs::gif(25000, 25000, 2)).c_str(), &header),
            0);
  EXPECT_GT(header.cost_bytes, PAGE_DECODED_MAX_BYTES);
}

// Each decoder's working memory and Leptonica's own conversions, on files made small enough to
// decode (1000 x 1000 unless said): what is counted beside the image and the store's part.
TEST_F(ImageFiles, EachDecoderIsCountedWithLeptonicasConversions) {
  struct row {
    const char* name;
    bytes data;
    int depth;
    bool colormap;
    uint64_t input;  // 0 for the file's size, where it is read whole; 1 for none
    uint64_t decoder;
  } rows[] = {
      // Every row, a byte a sample after 16 bits are cut to 8, and two of libpng's own.
      {"rgb.png", bombs::png_of(bombs::png_kind::rgb, 1000, 1000, true), 32, false, 1,
       1000 * (3000 + 24) + 2 * 3001},
      {"rgba.png", bombs::png_of(bombs::png_kind::rgba, 1000, 1000, true), 32, false, 1,
       1000 * (4000 + 24) + 2 * 4001},
      // Gray with alpha becomes 32-bit colour.
      {"gray_alpha.png", bombs::png_of(bombs::png_kind::gray_alpha, 1000, 1000, true), 32, false, 1,
       1000 * (2000 + 24) + 2 * 2001},
      // A palette stays a colour table.
      {"palette.png", bombs::png_of(bombs::png_kind::palette, 1000, 1000, true), 8, true, 1,
       1000 * (1000 + 24) + 2 * 1001},
      // 1-bit gray with a transparent colour: made at 1 bit, then again at 32.
      {"transparent.png", bombs::png_of(bombs::png_kind::bitonal_transparent, 1000, 1000, true), 32,
       false, 1, 1000 * (125 + 24) + 2 * 126 + 128000},
      // Every frame, a byte a pixel.
      {"whole.gif", bombs::gif_whole(1000, 1000), 8, true, 0, 1000000},
      // Progressive: 2 bytes a sample of coefficients beside the MCU rows.
      {"progressive.jpg", bombs::progressive_jpeg(1000, 1000), 8, false, 1,
       3 * 8 * 1000 + 1000 + 125 * 125 * 128},
      // Colour, luma 2 x 2: 8 x 6 luma blocks and 4 x 3 of each chroma.
      {"baseline.jpg", fixtures::make_jpeg(64, 48), 32, false, 1, 3 * 8 * 2 * 64 * 3 + 64 * 3},
      {"colour_progressive.jpg", fixtures::make_jpeg(64, 48, true), 32, false, 1,
       3 * 8 * 2 * 64 * 3 + 64 * 3 + (48 + 12 + 12) * 128},
      // Lossless WebP: an ARGB copy of its own and its cache rows.
      {"lossless.webp", bombs::webp_lossless(1000, 1000), 32, false, 0, 4000000 + 1000 * 68},
      // OpenJPEG: an int32 a sample, and the file beside its read buffer.
      {"empty.j2k", bombs::j2k_gray(1000, 1000), 8, false, 0, 4000000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string path = write(r.name, r.data);
    image_header header{};
    ASSERT_EQ(read_image_header(path.c_str(), &header), 0);
    PIX* decoded = pixRead(path.c_str());
    ASSERT_NE(decoded, nullptr);
    // The header says what Leptonica makes of the file.
    EXPECT_EQ(header.width, static_cast<uint32_t>(pixGetWidth(decoded)));
    EXPECT_EQ(header.height, static_cast<uint32_t>(pixGetHeight(decoded)));
    EXPECT_EQ(header.depth, pixGetDepth(decoded));
    EXPECT_EQ(header.colormap, pixGetColormap(decoded) != nullptr);
    EXPECT_EQ(header.depth, r.depth);
    EXPECT_EQ(header.colormap, r.colormap);
    pixDestroy(&decoded);
    uint64_t input = r.input == 0 ? r.data.size() : r.input == 1 ? 0 : r.input;
    if (std::string(r.name) == "empty.j2k") input = r.data.size() + (1 << 20);
    EXPECT_EQ(header.cost.input, input);
    EXPECT_EQ(header.cost.decoder, r.decoder);
    EXPECT_EQ(header.cost.image,
              image_bytes(header.width, header.height, static_cast<uint64_t>(header.depth)));
    EXPECT_EQ(header.cost.store, store_bytes(header.width, header.height, header.depth,
                                             header.colormap, header.colour));
  }
}

// TIFF pages as each road decodes them: Leptonica through a raster of its own for colour, a row
// at a time for gray; the TIFF road by libtiff whole to prove it; an old-style JPEG page's JPEG
// only to describe it; the PDF reader's TIFF with its buffer held and its strips copied.
TEST_F(ImageFiles, TiffPagesAreCountedByTheRoadThatDecodesThem) {
  using fixtures::codec;
  bytes colour = fixtures::libtiff_file(
      false,
      {{.width = 64, .height = 48, .compression = codec::lzw, .rows_per_strip = 16, .samples = 3}});
  bytes gray = fixtures::libtiff_file(false, {{.width = 64, .height = 48, .samples = 1}});
  bytes plain = fixtures::libtiff_file(false, {{.width = 64, .height = 48, .samples = 3}});
  image_header header{};

  ASSERT_EQ(read_image_header(write("colour.tif", colour).c_str(), &header), 0);
  EXPECT_EQ(header.depth, 32);
  EXPECT_EQ(header.cost.decoder, 64u * 48 * 4 + 64 * 3 * 16);  // the raster and one strip
  EXPECT_GT(header.cost.input, 0u);
  EXPECT_LT(header.cost.input, colour.size());
  EXPECT_EQ(header.cost.store, 64u * 48 * 3);
  // A single uncompressed strip is read in pieces, as libtiff cuts it: 42 rows of 192 bytes.
  ASSERT_EQ(read_image_header(write("plain.tif", plain).c_str(), &header), 0);
  EXPECT_EQ(header.cost.decoder, 64u * 48 * 4 + 42 * 192);
  ASSERT_EQ(read_image_header(write("gray.tif", gray).c_str(), &header), 0);
  EXPECT_EQ(header.depth, 8);
  EXPECT_EQ(header.cost.decoder, 64u);  // a row

  // The TIFF road: the page, decoded as it will be served to prove that it decodes, a row at a
  // time into the image (Leptonica's row of 4 bytes a pixel and the codec's state beside it, the
  // strips read where they lie); nothing more, as it is stored as it is.
  ASSERT_EQ(read_split_page_header(colour.data(), colour.size(), &header), 0);
  EXPECT_FALSE(header.stored_anew);
  EXPECT_EQ(header.depth, 32);
  EXPECT_EQ(header.cost.input, colour.size());
  EXPECT_EQ(header.cost.decoder, 64u * 4 + CODEC_BYTES);
  EXPECT_EQ(header.cost.image, 64u * 48 * 4);
  EXPECT_EQ(header.cost.store, 0u);
  EXPECT_EQ(header.cost_bytes, page_cost_peak(header.cost));
  image_header huge{};
  bytes bomb = fixtures::build_tiff(false, {bombs::tiff_page(100000, 100000)}).data;
  ASSERT_EQ(read_split_page_header(bomb.data(), bomb.size(), &huge), 0);
  EXPECT_EQ(huge.cost_bytes, bomb.size() + 100000ull * 4 + CODEC_BYTES + 40000000000);
  // A stored page read a piece at a time: libtiff copies each strip it decodes, whole, into a
  // buffer it grows (at the most twice the strip), and the page is not held.
  image_header pieces{};
  ASSERT_EQ(read_tiff_page_header(byte_source::in_pieces(colour.data(), colour.size()), &pieces),
            0);
  EXPECT_GT(pieces.cost.input, 0u);
  EXPECT_LT(pieces.cost.input, colour.size());
  EXPECT_EQ(pieces.cost.decoder, 64u * 4 + CODEC_BYTES);
  // Leptonica's reader in memory: the buffer is held whole, and libtiff copies each strip out of
  // it as from a page read a piece at a time (Leptonica's stream over memory maps nothing).
  ASSERT_EQ(read_image_header_mem(colour.data(), colour.size(), &header), 0);
  EXPECT_EQ(header.cost.input, colour.size() + strip_copies(colour.data(), colour.size()));
  EXPECT_EQ(header.cost.decoder, 64u * 48 * 4 + 64 * 3 * 16);
  // Its strips sharing bytes of the file, a page is stored anew: decoded whole into one buffer,
  // then made into the image, and stored as decoded pages are, the page still held.
  bytes shared =
      fixtures::build_tiff(false,
                           {fixtures::gray_strips_at(64, 48, 16, 1, 8, 64 * 16, bytes(64 * 16, 7))})
          .data;
  ASSERT_EQ(read_split_page_header(shared.data(), shared.size(), &header), 0);
  EXPECT_TRUE(header.stored_anew);
  EXPECT_EQ(header.depth, 8);
  EXPECT_EQ(header.cost.input, shared.size());
  EXPECT_EQ(header.cost.decoder, 64u + CODEC_BYTES + 64 * 48 + 3 * 48);
  EXPECT_EQ(header.cost.image, 64u * 48);
  EXPECT_EQ(header.cost.store, 64u * 48 + shared.size());

  // An old-style JPEG page's JPEG: decoded to describe it, stored as it is, beside its page.
  bytes jpeg = bombs::progressive_jpeg(1000, 1000);
  ASSERT_EQ(read_ojpeg_header(jpeg.data(), jpeg.size(), 5000, &header), 0);
  EXPECT_EQ(header.cost.input, jpeg.size() + 5000);
  EXPECT_EQ(header.cost.decoder, 3u * 8 * 1000 + 1000 + 125 * 125 * 128);
  EXPECT_EQ(header.cost.store, 0u);
  EXPECT_EQ(header.cost_bytes, page_cost_peak(header.cost));
}

// The directories of a TIFF, one after the other as pixReadFromMultipageTiff walks them.
TEST_F(ImageFiles, TiffDirectoriesAreWalkedWithoutDecoding) {
  std::string file =
      write("three.tif", fixtures::build_tiff(false, {fixtures::plain_page(16, 2, bytes(4, 1)),
                                                      bombs::tiff_page(100000, 100000),
                                                      fixtures::plain_page(24, 3, bytes(9, 3))})
                             .data);
  image_header first{};
  ASSERT_EQ(read_image_header(file.c_str(), &first), 0);
  EXPECT_EQ(first.width, 16u);
  EXPECT_EQ(first.depth, 1);
  ASSERT_NE(first.next_directory, 0u);
  image_header second{};
  ASSERT_EQ(read_tiff_directory_header(file.c_str(), first.next_directory, &second), 0);
  EXPECT_EQ(second.width, 100000u);
  EXPECT_EQ(second.depth, 32);
  EXPECT_EQ(second.cost.image, 40000000000u);
  EXPECT_GT(second.cost_bytes, PAGE_DECODED_MAX_BYTES);
  image_header third{};
  ASSERT_EQ(read_tiff_directory_header(file.c_str(), second.next_directory, &third), 0);
  EXPECT_EQ(third.width, 24u);
  EXPECT_EQ(third.next_directory, 0u);
  // The offsets are Leptonica's own.
  size_t offset = 0;
  PIX* page = pixReadFromMultipageTiff(file.c_str(), &offset);
  EXPECT_EQ(offset, first.next_directory);
  pixDestroy(&page);
  offset = second.next_directory;
  page = pixReadFromMultipageTiff(file.c_str(), &offset);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(pixGetWidth(page), 24);
  EXPECT_EQ(offset, 0u);
  pixDestroy(&page);
  EXPECT_EQ(read_tiff_directory_header(file.c_str(), size_t{1} << 30, &third), 1);
}

// The walk's steps as the file holds them, also where the chain comes back: the caller, which
// remembers the offsets it has seen, ends there. libtiff's own answer would not end it: after a
// directory whose next one it refuses, it reports the current directory again.
TEST_F(ImageFiles, TiffDirectoriesTellWhereTheChainGoes) {
  struct row {
    const char* name;
    bytes data;
    uint64_t first, second, after_second;
  };
  fixtures::built classic = fixtures::build_tiff(
      false, {fixtures::plain_page(16, 2, bytes(4, 1)), fixtures::plain_page(16, 3, bytes(6, 2))});
  fixtures::put32(classic.data, classic.next_pointer_at[1], classic.ifd_offsets[0], false);
  fixtures::built big_endian = fixtures::build_tiff(
      true, {fixtures::plain_page(16, 2, bytes(4, 1)), fixtures::plain_page(16, 3, bytes(6, 2))});
  fixtures::put32(big_endian.data, big_endian.next_pointer_at[1], big_endian.ifd_offsets[1], true);
  const row rows[] = {
      {"self.tif", bombs::bigtiff_loop(false), 16, 212, 212},
      {"first.tif", bombs::bigtiff_loop(true), 16, 212, 16},
      {"classic.tif", classic.data, classic.ifd_offsets[0], classic.ifd_offsets[1],
       classic.ifd_offsets[0]},
      {"motorola.tif", big_endian.data, big_endian.ifd_offsets[0], big_endian.ifd_offsets[1],
       big_endian.ifd_offsets[1]},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string file = write(r.name, r.data);
    image_header first{};
    ASSERT_EQ(read_image_header(file.c_str(), &first), 0);
    EXPECT_EQ(first.directory, r.first);
    EXPECT_EQ(first.next_directory, r.second);
    image_header second{};
    ASSERT_EQ(read_tiff_directory_header(file.c_str(), first.next_directory, &second), 0);
    EXPECT_EQ(second.directory, r.second);
    EXPECT_EQ(second.next_directory, r.after_second);
  }
  // What libtiff answers for the self loop: the same directory, forever.
  std::string self = tmp_.file("self.tif").string();
  size_t offset = 212;
  PIX* page = pixReadFromMultipageTiff(self.c_str(), &offset);
  pixDestroy(&page);
  EXPECT_EQ(offset, 212u);
}

// In memory the headers are read by hand as from a file (Leptonica's header readers of GIF and
// BMP would decode the image), and the buffer counts as held while it decodes, with libtiff's
// copies of a TIFF's strips.
TEST_F(ImageFiles, ImagesInMemoryGiveTheirHeader) {
  bytes jpeg = bombs::jpeg(65000, 65000);
  image_header header{};
  ASSERT_EQ(read_image_header_mem(jpeg.data(), jpeg.size(), &header), 0);
  EXPECT_EQ(header.width, 65000u);
  EXPECT_EQ(header.cost.image, 16900000000u);
  EXPECT_EQ(header.cost.input, jpeg.size());
  bytes tiff = fixtures::build_tiff(false, {bombs::tiff_page(100000, 3)}).data;
  ASSERT_EQ(read_image_header_mem(tiff.data(), tiff.size(), &header), 0);
  EXPECT_EQ(header.height, 3u);
  EXPECT_EQ(header.cost.input, tiff.size() + strip_copies(tiff.data(), tiff.size()));
  bytes gif = bombs::gif(10, 10, 1);
  ASSERT_EQ(read_image_header_mem(gif.data(), gif.size(), &header), 0);
  EXPECT_EQ(header.width, 10u);
  EXPECT_EQ(header.cost.input, gif.size());
  bytes bmp = bombs::bmp(10, 10);
  ASSERT_EQ(read_image_header_mem(bmp.data(), bmp.size(), &header), 0);
  EXPECT_EQ(header.depth, 32);
  EXPECT_EQ(read_image_header_mem(jpeg.data(), 4, &header), 1);
  EXPECT_EQ(read_image_header_mem(jpeg.data(), 40, &header), 1);  // cut before its frame
  // Bytes between segments, which libjpeg skips with a warning, do not hide the frame (Leptonica
  // then decides whether it takes data libjpeg warns of).
  bytes padded = fixtures::make_jpeg(64, 48);
  size_t frame = fixtures::find_marker(padded, 0xC0);
  ASSERT_NE(frame, std::string::npos);
  padded.insert(padded.begin() + static_cast<std::ptrdiff_t>(frame), {0x00, 0x17, 0x2A});
  ASSERT_EQ(read_image_header_mem(padded.data(), padded.size(), &header), 0);
  EXPECT_EQ(header.width, 64u);
  EXPECT_EQ(header.height, 48u);
}

// A BigTIFF page of width x height colour, Deflate, whose strip is a few bytes, with its samples
// per pixel stored as `samples` says: the fields of a directory are taken as libtiff, which
// decodes the page, takes them, whatever their type and however often they are given.
bytes colour_page(std::vector<bombs::big_entry> fields) {
  std::vector<bombs::big_entry> entries = {
      {258, 3, 3, 0x000800080008}, {259, 3, 1, 8}, {262, 3, 1, 2}, {273, 16, 1, 16},
      {278, 4, 1, 22000},          {279, 16, 1, 8}};
  entries.insert(entries.end(), fields.begin(), fields.end());
  return bombs::bigtiff(bytes(8, 0), {entries});
}

TEST_F(ImageFiles, TiffFieldsAreTakenAsLibtiffTakesThem) {
  const bombs::big_entry width{256, 4, 1, 22000}, height{257, 4, 1, 22000};
  struct row {
    const char* name;
    bytes data;
  } rows[] = {
      {"short.tif", colour_page({width, height, {277, 3, 1, 3}})},
      // Signed types.
      {"sshort.tif", colour_page({width, height, {277, 8, 1, 3}})},
      {"slong.tif", colour_page({{256, 9, 1, 22000}, {257, 9, 1, 22000}, {277, 3, 1, 3}})},
      {"long8.tif", colour_page({{256, 16, 1, 22000}, height, {277, 3, 1, 3}})},
      // A field given twice: the first counts.
      {"twice.tif", colour_page({width, height, {277, 3, 1, 3}, {277, 3, 1, 1}})},
  };
  image_header honest{};
  ASSERT_EQ(read_image_header(write("honest.tif", rows[0].data).c_str(), &honest), 0);
  EXPECT_EQ(honest.depth, 32);
  EXPECT_GT(honest.cost_bytes, PAGE_DECODED_MAX_BYTES);
  std::printf("22000 x 22000 colour, Deflate: %llu bytes at once\n",
              static_cast<unsigned long long>(honest.cost_bytes));
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string file = write(r.name, r.data);
    image_header header{};
    ASSERT_EQ(read_image_header(file.c_str(), &header), 0);
    EXPECT_EQ(header.width, 22000u);
    EXPECT_EQ(header.height, 22000u);
    EXPECT_EQ(header.depth, 32);
    EXPECT_EQ(header.cost_bytes, honest.cost_bytes);
    ASSERT_EQ(read_image_header_mem(r.data.data(), r.data.size(), &header), 0);
    EXPECT_EQ(header.depth, 32);
    ASSERT_EQ(read_tiff_directory_header(file.c_str(), 0, &header), 0);
    EXPECT_EQ(header.depth, 32);
  }
}

// An honest large page passes: a 9000 x 9000 colour scan (30 inches square at 300 dpi), its one
// uncompressed strip as a file (a sparse one, 243 MB that take no disk) and as the buffer the PDF
// reader hands out. Decoding holds the strips, the RGBA raster (a strip of rows beside it) and
// the image; storing holds the image and the JPEG's samples; never all of them at once.
TEST_F(ImageFiles, AnHonestLargePageCostsWhatItHoldsAtOnce) {
  constexpr uint64_t k_strip = 9000ull * 9000 * 3;
  constexpr uint64_t k_at = 16 + 8 + 9 * 20 + 8;  // after the header and the one directory
  bytes head = bombs::bigtiff({}, {{{256, 4, 1, 9000},
                                    {257, 4, 1, 9000},
                                    {258, 3, 3, 0x000800080008},
                                    {259, 3, 1, 1},
                                    {262, 3, 1, 2},
                                    {273, 16, 1, k_at},
                                    {277, 3, 1, 3},
                                    {278, 4, 1, 9000},
                                    {279, 16, 1, k_strip}}});
  ASSERT_EQ(head.size(), k_at);
  const uint64_t image = 9000ull * 9000 * 4, raster = image, rows = 27000, store = k_strip;

  std::string file = write("scan.tif", head);
  std::filesystem::resize_file(file, k_at + k_strip);
  image_header header{};
  ASSERT_EQ(read_image_header(file.c_str(), &header), 0);
  EXPECT_EQ(header.cost.input, k_strip);
  EXPECT_EQ(header.cost.decoder, raster + rows);
  EXPECT_EQ(header.cost.image, image);
  EXPECT_EQ(header.cost.store, store);
  EXPECT_EQ(header.cost_bytes, k_strip + raster + rows + image);
  char error[ERROR_TEXT_SIZE] = {};
  EXPECT_EQ(image_too_large(header, error), 0) << error;
  std::printf("9000 x 9000 colour, uncompressed file: %llu bytes at once (parts added: %llu)\n",
              static_cast<unsigned long long>(header.cost_bytes),
              static_cast<unsigned long long>(header.cost.input + header.cost.decoder +
                                              header.cost.image + header.cost.store));

  // In memory: pages that are never touched cost nothing. libtiff cuts the one strip into rows,
  // and copies each.
  const size_t size = k_at + k_strip;
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  std::memcpy(mapped, head.data(), head.size());
  ASSERT_EQ(read_image_header_mem(static_cast<const uint8_t*>(mapped), size, &header), 0);
  const uint64_t copies = strip_copies(mapped, size);
  munmap(mapped, size);
  EXPECT_EQ(copies, TIFF_STRIP_COPIES * rows);
  EXPECT_EQ(header.cost.input, size + copies);
  EXPECT_EQ(header.cost_bytes, size + copies + raster + rows + image);
  EXPECT_EQ(image_too_large(header, error), 0) << error;
}

// A directory that names one large array as its StripByteCounts thousands of times: libtiff reads
// the first and ignores the others, or refuses a directory of more entries than it takes at all;
// either way the header reader reads no more of the file than libtiff does.
TEST_F(ImageFiles, ARepeatedTableIsReadOnceOrNotAtAll) {
  struct row {
    const char* name;
    int repeats;
    int read;  // the second directory: 0 read, 1 refused
  } rows[] = {{"four_thousand.tif", 4000, 0}, {"five_thousand.tif", 5000, 1}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bytes data = bombs::bigtiff_repeated_counts(r.repeats, 16384);
    std::string file = write(r.name, data);
    uint64_t before = fixtures::process_bytes_read();
    image_header first{}, second{};
    ASSERT_EQ(read_image_header(file.c_str(), &first), 0);
    ASSERT_NE(first.next_directory, 0u);
    EXPECT_EQ(read_tiff_directory_header(file.c_str(), first.next_directory, &second), r.read);
    uint64_t read = fixtures::process_bytes_read() - before;
    std::printf("%s (%zu bytes): %llu bytes read\n", r.name, data.size(),
                static_cast<unsigned long long>(read));
    EXPECT_LT(read, 2 * data.size());
  }
}

// JPEG and PNG headers are read by libjpeg and libpng, which decode them: a file they refuse is
// refused from its header as Leptonica's decoding of it fails, never sized by another reading.
TEST_F(ImageFiles, JpegAndPngHeadersAreReadAsTheirDecodersReadThem) {
  bytes twelve_bit = fixtures::make_jpeg(64, 48);
  size_t frame = fixtures::find_marker(twelve_bit, 0xC0);
  ASSERT_NE(frame, std::string::npos);
  twelve_bit[frame + 4] = 12;  // the precision
  bytes two_frames = fixtures::make_jpeg(64, 48);
  frame = fixtures::find_marker(two_frames, 0xC0);
  size_t frame_length = size_t{two_frames[frame + 2]} << 8 | two_frames[frame + 3];
  two_frames.insert(two_frames.begin() + static_cast<std::ptrdiff_t>(frame),
                    two_frames.begin() + static_cast<std::ptrdiff_t>(frame),
                    two_frames.begin() + static_cast<std::ptrdiff_t>(frame + 2 + frame_length));
  bytes bad_crc = bombs::png_of(bombs::png_kind::rgb, 64, 48, true);
  bad_crc[29] ^= 0xFF;  // the header chunk's checksum
  struct row {
    const char* name;
    bytes data;
  } rows[] = {{"twelve.jpg", twelve_bit}, {"two.jpg", two_frames}, {"crc.png", bad_crc}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string file = write(r.name, r.data);
    image_header header{};
    EXPECT_EQ(read_image_header(file.c_str(), &header), 1);
    EXPECT_EQ(read_image_header_mem(r.data.data(), r.data.size(), &header), 1);
    PIX* decoded = pixRead(file.c_str());
    EXPECT_EQ(decoded, nullptr);
    pixDestroy(&decoded);
  }
}

// A walk of many pages reads each directory once, and the pages from the same file: what it reads
// grows with the file, not with the square of its pages.
TEST_F(ImageFiles, TheWalkOfATiffReadsEachDirectoryOnce) {
  constexpr int k_pages = 3000;
  bytes data = bombs::bigtiff_pages(k_pages);
  std::string file = write("pages.tif", data);
  image_header header{};
  ASSERT_EQ(read_image_header(file.c_str(), &header), 0);
  uint64_t before = fixtures::process_bytes_read();
  tiff_walk* walk = open_tiff_walk(file.c_str(), header);
  ASSERT_NE(walk, nullptr);
  int pages = 1;
  while (tiff_walk_more(walk)) {
    ASSERT_EQ(next_tiff_page(walk, &header), 0) << "page " << pages + 1;
    EXPECT_EQ(header.width, 1u);
    PIX* page = decode_tiff_page(walk);
    ASSERT_NE(page, nullptr) << "page " << pages + 1;
    l_uint32 value = 0;
    pixGetPixel(page, 0, 0, &value);
    EXPECT_EQ(value, static_cast<uint8_t>(pages * 37));
    pixDestroy(&page);
    ++pages;
  }
  uint64_t walked = tiff_walk_bytes_read(walk);
  close_tiff_walk(walk);
  uint64_t read = fixtures::process_bytes_read() - before;
  EXPECT_EQ(pages, k_pages);
  std::printf("%d pages (%zu bytes): the walk read %llu bytes, the process %llu\n", pages,
              data.size(), static_cast<unsigned long long>(walked),
              static_cast<unsigned long long>(read));
  EXPECT_LE(walked, 2 * data.size());
  EXPECT_LE(read, 2 * data.size());
}

// The walk ends where the chain comes back, as the reader of one directory tells it: after the
// pages before the loop, the next page cannot be read.
TEST_F(ImageFiles, TheWalkEndsWhereTheChainComesBack) {
  fixtures::built classic = fixtures::build_tiff(
      false, {fixtures::plain_page(16, 2, bytes(4, 1)), fixtures::plain_page(16, 3, bytes(6, 2))});
  fixtures::put32(classic.data, classic.next_pointer_at[1], classic.ifd_offsets[0], false);
  struct row {
    const char* name;
    bytes data;
  } rows[] = {{"self.tif", bombs::bigtiff_loop(false)},
              {"first.tif", bombs::bigtiff_loop(true)},
              {"classic.tif", classic.data}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string file = write(r.name, r.data);
    image_header header{};
    ASSERT_EQ(read_image_header(file.c_str(), &header), 0);
    std::unique_ptr<tiff_walk, void (*)(tiff_walk*)> walk(open_tiff_walk(file.c_str(), header),
                                                          close_tiff_walk);
    ASSERT_TRUE(tiff_walk_more(walk.get()));
    ASSERT_EQ(next_tiff_page(walk.get(), &header), 0);
    EXPECT_NE(header.width, 0u);
    ASSERT_TRUE(tiff_walk_more(walk.get()));
    EXPECT_EQ(next_tiff_page(walk.get(), &header), 1);
    EXPECT_FALSE(tiff_walk_more(walk.get()));
  }
  // A file gone since its first page was read: the next page cannot be read.
  image_header first{};
  ASSERT_EQ(read_image_header(tmp_.file("classic.tif").c_str(), &first), 0);
  std::filesystem::remove(tmp_.file("classic.tif"));
  tiff_walk* walk = open_tiff_walk(tmp_.file("classic.tif").c_str(), first);
  ASSERT_NE(walk, nullptr);
  EXPECT_TRUE(tiff_walk_more(walk));
  EXPECT_EQ(next_tiff_page(walk, &first), 1);
  EXPECT_EQ(decode_tiff_page(walk), nullptr);
  close_tiff_walk(walk);
}

}  // namespace
