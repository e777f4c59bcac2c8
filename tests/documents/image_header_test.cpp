// Image headers read before anything decodes: the depth Leptonica stores an image at, the bytes it
// decodes to (without wrapping), the cap, the header of every format the import reads, the files
// that declare more than they hold, and the walk of a TIFF's directories.
#include "documents/image_header.h"

#include "service/error_text.h"
#include "tests/documents/image_bombs.h"
#include "tests/documents/tiff_fixtures.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using fixtures::bytes;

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

  // 16-bit colour: its samples as packed outweigh the 32-bit image Leptonica makes of them.
  image_header wide = describe_image(IFF_PNG, 1000, 1000, 16, 3);
  EXPECT_EQ(wide.depth, 32);
  EXPECT_EQ(wide.decoded_bytes, 6000000u);
  EXPECT_EQ(describe_image(IFF_PNG, 1000, 1000, 8, 3).decoded_bytes, 4000000u);
}

TEST(ImageHeader, TheCapTakesExactlyOneGibibyte) {
  char error[ERROR_TEXT_SIZE] = {};
  EXPECT_EQ(PAGE_DECODED_MAX_BYTES, uint64_t{1} << 30);
  EXPECT_EQ(image_too_large(describe_image(IFF_PNG, 16384, 16384, 8, 3), error), 0);
  EXPECT_STREQ(error, "");
  EXPECT_EQ(image_too_large(describe_image(IFF_PNG, 16384, 16385, 8, 3), error), 1);
  EXPECT_STREQ(error,
               "image too large to decode: 16384 x 16385 pixels at depth 32 take 1073807360 "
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
    EXPECT_EQ(header.decoded_bytes,
              image_bytes(header.width, header.height, static_cast<uint64_t>(r.depth)) +
                  (r.format == IFF_GIF ? uint64_t{header.width} * header.height : 0));
  }
  pixDestroy(&palette);
  pixDestroy(&bitonal);
  pixDestroy(&colour);

  image_header header{};
  EXPECT_EQ(read_image_header(write("notes.txt", bytes(40, 'x')).c_str(), &header), 1);
  EXPECT_EQ(read_image_header(tmp_.file("missing.png").c_str(), &header), 1);
}

// Files that hold a few kilobytes and declare gigabytes.
TEST_F(ImageFiles, SmallFilesDeclareTheirHugeImages) {
  struct row {
    const char* name;
    bytes data;
    uint32_t width, height;
    int depth;
    uint64_t decoded;
  } rows[] = {
      {"cut.png", bombs::png(40000, 40000, true, false), 40000, 40000, 32, 6400000000},
      {"gray.png", bombs::png(60000, 60000, false, false), 60000, 60000, 8, 3600000000},
      {"big.jpg", bombs::jpeg(65000, 65000), 65000, 65000, 32, 16900000000},
      {"big.tif", fixtures::build_tiff(false, {bombs::tiff_page(100000, 100000)}).data, 100000,
       100000, 32, 40000000000},
      {"big.bmp", bombs::bmp(40000, -40000), 40000, 40000, 32, 6400000000},
      {"big.ppm", bombs::ppm(40000, 40000), 40000, 40000, 32, 6400000000},
      // The decoder holds every frame, a byte a pixel, beside the image of the first.
      {"one.gif", bombs::gif(40000, 40000, 1), 40000, 40000, 1, 1600000000 + 200000000},
      {"two.gif", bombs::gif(30000, 30000, 2), 30000, 30000, 1, 1800000000 + 112560000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_LT(r.data.size(), 8192u);
    image_header header{};
    ASSERT_EQ(read_image_header(write(r.name, r.data).c_str(), &header), 0);
    EXPECT_EQ(header.width, r.width);
    EXPECT_EQ(header.height, r.height);
    EXPECT_EQ(header.depth, r.depth);
    EXPECT_EQ(header.decoded_bytes, r.decoded);
    char error[ERROR_TEXT_SIZE] = {};
    EXPECT_EQ(image_too_large(header, error), 1);
  }
  // One frame of a GIF within the cap, two beyond it.
  image_header header{};
  ASSERT_EQ(read_image_header(write("frame.gif", bombs::gif(25000, 25000, 1)).c_str(), &header), 0);
  EXPECT_LE(header.decoded_bytes, PAGE_DECODED_MAX_BYTES);
  ASSERT_EQ(read_image_header(write("frames.gif", bombs::gif(25000, 25000, 2)).c_str(), &header),
            0);
  EXPECT_GT(header.decoded_bytes, PAGE_DECODED_MAX_BYTES);
}

// The whole PNG bomb: every row is there, about a thousandth of its size, and it decodes.
TEST_F(ImageFiles, TheWholePngBombDecodesToItsZeros) {
  bytes whole = bombs::png(40000, 40000, true, true);
  EXPECT_LT(whole.size(), 5000000u);
  image_header header{};
  ASSERT_EQ(read_image_header(write("whole.png", whole).c_str(), &header), 0);
  EXPECT_EQ(header.decoded_bytes, 6400000000u);
  // A small one of the same making decodes to its zeros.
  PIX* small = pixRead(write("small.png", bombs::png(300, 200, true, true)).c_str());
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(pixGetWidth(small), 300);
  EXPECT_EQ(pixGetHeight(small), 200);
  int lit = 0;
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x) {
      l_int32 red = 0, green = 0, blue = 0;
      pixGetRGBPixel(small, x, y, &red, &green, &blue);
      lit += red + green + blue != 0 ? 1 : 0;
    }
  EXPECT_EQ(lit, 0);
  pixDestroy(&small);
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
  EXPECT_EQ(second.decoded_bytes, 40000000000u);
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

TEST_F(ImageFiles, ImagesInMemoryGiveTheirHeader) {
  bytes jpeg = bombs::jpeg(65000, 65000);
  image_header header{};
  ASSERT_EQ(read_image_header_mem(jpeg.data(), jpeg.size(), &header), 0);
  EXPECT_EQ(header.width, 65000u);
  EXPECT_EQ(header.decoded_bytes, 16900000000u);
  bytes tiff = fixtures::build_tiff(false, {bombs::tiff_page(100000, 3)}).data;
  ASSERT_EQ(read_image_header_mem(tiff.data(), tiff.size(), &header), 0);
  EXPECT_EQ(header.height, 3u);
  // Leptonica would decode these to read them: refused.
  bytes gif = bombs::gif(10, 10, 1);
  EXPECT_EQ(read_image_header_mem(gif.data(), gif.size(), &header), 1);
  bytes bmp = bombs::bmp(10, 10);
  EXPECT_EQ(read_image_header_mem(bmp.data(), bmp.size(), &header), 1);
  EXPECT_EQ(read_image_header_mem(jpeg.data(), 4, &header), 1);
}

}  // namespace
