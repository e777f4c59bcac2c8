// The VisImage kit glue through the real stand-in kit of the build's bin folder, and through the
// fixture kits built from the kit's sources: loading and binding, the wrappers' texts, the PNG
// buffer, the fills and the black-pixel count; and the kit's own calling contract.
#include "documents/vistransform_glue.h"
#include "platform/library.h"
#include "service/error_text.h"
#include "tests/documents/image_fixtures.h"
#include "tests/platform/temp_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace image_fixtures;

namespace {

// Reads QUILL_TEST_BIN and falls back to an empty string when it is unset. Paths built from it,
// such as bin_folder() + "/libvisimage.so", then start at the root.
std::string bin_folder() {
  const char* bin = std::getenv("QUILL_TEST_BIN");
  return bin != nullptr ? bin : "";
}

// The lines a command printed on its standard output.
std::vector<std::string> command_lines(const std::string& command) {
  // An empty list is what a failed popen gives back. Callers then compare an empty set and fail
  // the expectation without crashing.
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  // A line longer than the buffer comes back from fgets in pieces, and each piece becomes its own
  // entry.
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // Both '\n' and '\r' are stripped so that names compare equal whatever line ending the command
    // printed.
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    lines.push_back(text);
  }
  // The pipe is closed only after every line has been read. The command's exit status is not
  // checked.
  pclose(pipe);
  return lines;
}

// Reads nm's dynamic, defined-only listing and keeps the text after the last space of each line.
// For example, "0000000000001234 T vk_free" gives "vk_free". Lines with no space are skipped, and
// the set drops repeats.
std::set<std::string> exported_names(const std::string& library) {
  std::set<std::string> names;
  for (const std::string& line : command_lines("nm -D --defined-only " + library)) {
    size_t blank = line.rfind(' ');
    if (blank != std::string::npos) names.insert(line.substr(blank + 1));
  }
  return names;
}

// Lists the kit's 33 export names. The first test checks that the set built from this list still
// has 33 entries, so a name repeated here would show up as a smaller set.
const char* const k_exports[] = {
    "vk_free",           "vk_deskew",       "vk_skew_angle",  "vk_count_pixels",
    "vk_despeckle",      "vk_remove_lines", "vk_save_file",   "vk_save_memory",
    "vk_load_memory",    "vk_rotate",       "vk_info",        "vk_read_row",
    "vk_write_row",      "vk_row_bytes",    "vk_to_256",      "vk_to_16",
    "vk_to_bw",          "vk_to_8bit",      "vk_copy",        "vk_to_24bit",
    "vk_to_gray",        "vk_resize",       "vk_resize_gray", "vk_runs_to_raster",
    "vk_raster_to_runs", "vk_is_run_coded", "vk_brightness",  "vk_contrast",
    "vk_dilate",         "vk_erode",        "vk_smooth",      "vk_sharpen",
    "vk_remove_border",
};

// The out buffer of one wrapper call at a time: out() frees what an earlier call left.
struct png_buffer {
  // Null until a wrapper hands back a buffer. The destructor and out() release it with std::free.
  uint8_t* data = nullptr;
  // Passed by address to the wrappers as their out-size.
  uint32_t size = 0;
  ~png_buffer() { std::free(data); }
  // Frees any earlier result and nulls the pointer before giving its address out. After a refused
  // call, data is therefore null unless the wrapper wrote something, and the tests check exactly
  // that.
  uint8_t** out() {
    std::free(data);
    data = nullptr;
    return &data;
  }
  // Decodes the current bytes through the fixtures' decode. The result is empty when the bytes are
  // not an image.
  pix_ptr decoded() const { return decode(data, size); }
};

// A 1-bit page of the size, white, with the rectangles painted black.
pix_ptr page_with_boxes(int w, int h, std::initializer_list<BOX> boxes) {
  // In a Leptonica 1-bit image a set bit is black, so PIX_SET paints the boxes black on a white
  // page.
  pix_ptr page(pixCreate(w, h, 1));
  // Gives every page 300 dpi, so tests can check that the wrappers carry the resolution through.
  pixSetResolution(page.get(), 300, 300);
  for (BOX b : boxes) pixRasterop(page.get(), b.x, b.y, b.w, b.h, PIX_SET, nullptr, 0, 0);
  return page;
}

BOX box(int x, int y, int w, int h) {
  // Value-initialising zeroes every BOX field, including those beyond the four coordinates set
  // below.
  BOX b{};
  b.x = x;
  b.y = y;
  b.w = w;
  b.h = h;
  return b;
}

// Each test starts the glue on the bin folder. Separately, it loads its own handle on the same
// library and binds the kit's functions into kit, so the contract tests can call the kit directly.
// TearDown undoes both.
class VisTransformGlue : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared first so that any text after a failed assertion comes from this setup.
    error[0] = '\0';
    int available = -1;
    ASSERT_EQ(VisTransformInitInstance(bin_folder().c_str(), &available, error), 0) << error;
    ASSERT_EQ(available, 1);
    ASSERT_TRUE(vistransform_available());
    // Binding from a null library must be refused with 1 before a real library is bound.
    ASSERT_EQ(bind_vistransform_functions(nullptr, &kit), 1);
    library = load_visimage_library(bin_folder().c_str(), nullptr);
    ASSERT_NE(library, nullptr);
    // Only this second binding, from the fixture's own handle, fills kit for the contract tests.
    ASSERT_EQ(bind_vistransform_functions(library, &kit), 0);
  }
  void TearDown() override {
    // Unloads the glue's own copy before the fixture's handle is freed. The handle is freed only
    // if the load succeeded.
    vistransform_unload();
    if (library != nullptr) plat_free_library(library);
  }

  // The kit's own image of a file, for the contract tests.
  vk_image* kit_load(const std::string& bytes, int32_t* kit_error = nullptr) {
    // Receives the kit's error code when the caller passes no pointer of its own.
    int32_t ignored = 0;
    // Passes 0 as the second argument. The load test shows that the kit refuses 1 there with
    // VK_LOAD_ARGUMENT.
    return kit.load_memory(bytes.data(), 0, static_cast<uint32_t>(bytes.size()),
                           kit_error != nullptr ? kit_error : &ignored);
  }

  // Error text filled by the glue calls; sized by ERROR_TEXT_SIZE.
  char error[ERROR_TEXT_SIZE];
  plat_module library = nullptr;
  // Function table of the kit, bound in SetUp from the fixture's own handle.
  vistransform_functions kit{};
};

}  // namespace

TEST(VisImageKit, ExportsExactlyTheThirtyThreeFunctions) {
  // A duplicate in k_exports would make this set smaller than 33.
  std::set<std::string> expected(std::begin(k_exports), std::end(k_exports));
  EXPECT_EQ(expected.size(), 33u);
  EXPECT_EQ(exported_names(bin_folder() + "/libvisimage.so"), expected);
  expected.erase("vk_remove_border");
  // The fixture kit built without vk_remove_border must export the other 32 names and nothing
  // else.
  EXPECT_EQ(exported_names(QUILL_KIT_FIXTURES "/no_remove_border/libvisimage.so"), expected);
}

TEST(VisTransformInit, AbsentKitTurnsTheFeatureOffAndEveryWrapperSaysSo) {
  temp_folder empty;
  char error[ERROR_TEXT_SIZE] = "";
  int available = -1;
  // Finding no kit is not a start-up failure: the call returns 0, reports 0 in available, and
  // leaves the error text empty.
  EXPECT_EQ(VisTransformInitInstance(empty.path().c_str(), &available, error), 0);
  EXPECT_EQ(available, 0);
  EXPECT_STREQ(error, "");
  EXPECT_FALSE(vistransform_available());

  pix_ptr page = page_with_boxes(16, 16, {box(2, 2, 4, 4)});
  std::string png = encode_png(page.get());
  const void* b = png.data();
  auto n = static_cast<uint32_t>(png.size());
  // Out starts non-null and out_size non-zero so that the final checks prove the wrappers clear
  // them when the engine is off.
  uint8_t* out = reinterpret_cast<uint8_t*>(&available);  // must be cleared
  uint32_t out_size = 7;
  double angle = 0;
  int64_t count = 0;
  vistransform_rect r{1, 1, 2, 2};
  // Pairs each wrapper's name with a call of it, so one loop can check both the return code and
  // the text naming the wrapper.
  struct row {
    const char* name;
    std::function<int()> call;
  } rows[] = {
      {"vistransform_deskew", [&] { return vistransform_deskew(b, n, &out, &out_size, error); }},
      {"vistranform_skewdetect", [&] { return vistranform_skewdetect(b, n, &angle, error); }},
      {"vistransform_despeckle",
       [&] { return vistransform_despeckle(b, n, &out, &out_size, 10, 1, error); }},
      {"vistransform_lineremoval",
       [&] { return vistransform_lineremoval(b, n, &out, &out_size, 50, 10, 1, 0, error); }},
      {"vistransform_dilate", [&] { return vistransform_dilate(b, n, &out, &out_size, error); }},
      {"vistransform_erode", [&] { return vistransform_erode(b, n, &out, &out_size, error); }},
      {"vistransform_smooth",
       [&] { return vistransform_smooth(b, n, &out, &out_size, 10, error); }},
      {"vistransform_fill_colour",
       [&] { return vistransform_fill_colour(b, n, &out, &out_size, &r, 1, 0, error); }},
      {"vistransform_fill_colour_outside",
       [&] { return vistransform_fill_colour_outside(b, n, &out, &out_size, &r, 0, error); }},
      {"vistransform_countBlackPixels",
       [&] { return vistransform_countBlackPixels(b, n, &count, error); }},
  };
  // Every wrapper must refuse with 1 and an error text of its own name followed by " : engine not
  // initialised".
  for (const row& w : rows) {
    // Cleared before each call so each text comes only from that call.
    error[0] = '\0';
    EXPECT_EQ(w.call(), 1) << w.name;
    EXPECT_EQ(std::string(error), std::string(w.name) + " : engine not initialised");
  }
  // Checked once after all calls: whichever wrapper ran last, none may leave a buffer or size
  // behind.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(out_size, 0u);
}

TEST(VisTransformInit, KitWithoutAnExportStopsStartUp) {
  char error[ERROR_TEXT_SIZE] = "";
  int available = -1;
  // The fixture kit lacks vk_remove_border, so binding fails and start-up returns 1.
  EXPECT_EQ(VisTransformInitInstance(QUILL_KIT_FIXTURES "/no_remove_border", &available, error), 1);
  EXPECT_STREQ(error, "VisTransformInitInstance error getting function addresses");
  // Loaded until the unload, but nothing may call into it.
  EXPECT_FALSE(vistransform_available());
  int64_t count = 0;
  // Even with the library loaded, a wrapper refuses before it ever looks at the one-byte input.
  EXPECT_EQ(vistransform_countBlackPixels("x", 1, &count, error), 1);
  EXPECT_STREQ(error, "vistransform_countBlackPixels : engine not initialised");
  // Unloaded here because this test has no fixture TearDown to do it.
  vistransform_unload();
}

TEST(VisTransformInit, KitThatIsNoLibraryStopsStartUpWith193) {
  temp_folder folder;
  // The temporary stream creates a zero-byte file with the kit's name. The file is found but
  // cannot be loaded.
  std::ofstream(folder / "libvisimage.so").flush();
  char error[ERROR_TEXT_SIZE] = "";
  int available = -1;
  EXPECT_EQ(VisTransformInitInstance(folder.path().c_str(), &available, error), 1);
  // The expected text is the start-up prefix followed by 193 and its message.
  EXPECT_STREQ(error,
               "VisTransformInitInstance error loading dll 193 The module is not a valid "
               "application.");
  EXPECT_FALSE(vistransform_available());
}

TEST(VisTransformInit, NoFolderSearchesTheKitFolderAlone) {
  temp_folder empty;
  // With a null folder the glue searches the folder named by QUILL_SCAN_KIT_DIR, set here to an
  // empty folder first.
  setenv("QUILL_SCAN_KIT_DIR", empty.path().c_str(), 1);
  char error[ERROR_TEXT_SIZE] = "";
  int available = -1;
  EXPECT_EQ(VisTransformInitInstance(nullptr, &available, error), 0);
  EXPECT_EQ(available, 0);
  // Pointing the variable at the bin folder on the next call makes the kit available.
  setenv("QUILL_SCAN_KIT_DIR", bin_folder().c_str(), 1);
  EXPECT_EQ(VisTransformInitInstance(nullptr, &available, error), 0) << error;
  EXPECT_EQ(available, 1);
  EXPECT_TRUE(vistransform_available());
  vistransform_unload();
  // After unloading, the feature reads as off again.
  EXPECT_FALSE(vistransform_available());
  // Removed so that later tests do not search this folder. The checks above are EXPECTs, so this
  // line runs even when one of them fails.
  unsetenv("QUILL_SCAN_KIT_DIR");
}

TEST(VisTransformHelpers, LineRemovalDirection) {
  // The first flag gives bit 1 and the second gives bit 2. Both flags give 3, and neither gives 0.
  EXPECT_EQ(line_removal_direction(1, 0), 1);
  EXPECT_EQ(line_removal_direction(0, 1), 2);
  EXPECT_EQ(line_removal_direction(1, 1), 3);
  EXPECT_EQ(line_removal_direction(0, 0), 0);
}

// Each row fills the pixels from x0 to x1, both included, across three bytes of 24 pixels, most
// significant bit first. Colour 1 sets bits and colour 0 clears them. For example, 3 to 12 sets
// bits 3 to 7 of byte 0 (0x1F) and bits 0 to 4 of byte 1 (0xF8), which is 10 pixels. Setting 8 to
// 8 to colour 0 clears only the top bit of byte 1 (0x7F).
TEST(VisTransformHelpers, FillRasterRowsTouchesOnlyTheRange) {
  struct row {
    int32_t x0, x1;
    int colour;
    uint8_t start;
    std::vector<uint8_t> expected;
  } rows[] = {
      {3, 12, 1, 0x00, {0x1F, 0xF8, 0x00}}, {6, 9, 1, 0x00, {0x03, 0xC0, 0x00}},
      {3, 12, 0, 0xFF, {0xE0, 0x07, 0xFF}}, {6, 9, 0, 0xFF, {0xFC, 0x3F, 0xFF}},
      {2, 5, 1, 0x00, {0x3C, 0x00, 0x00}},  {0, 23, 1, 0x00, {0xFF, 0xFF, 0xFF}},
      {7, 16, 1, 0x00, {0x01, 0xFF, 0x80}}, {8, 8, 0, 0xFF, {0xFF, 0x7F, 0xFF}},
  };
  for (const row& r : rows) {
    // Each row starts from all-white or all-black bytes so the expected values show that bits
    // outside the range are untouched.
    std::vector<uint8_t> bytes(3, r.start);
    fill_raster_rows(bytes.data(), r.x0, r.x1, r.colour);
    EXPECT_EQ(bytes, r.expected) << r.x0 << " to " << r.x1 << " colour " << r.colour;
  }
}

TEST_F(VisTransformGlue, KitLoadsPngJpegAndOnePageTiffOnly) {
  // A 40 by 30 page. The gray copy is given 200 by 150 dpi, unequal on the two axes.
  pix_ptr page = page_with_boxes(40, 30, {box(5, 5, 10, 10)});
  pix_ptr gray(pixConvertTo8(page.get(), 0));
  pixSetResolution(gray.get(), 200, 150);
  struct row {
    const char* what;
    std::string bytes;
    int32_t error;
  } rows[] = {
      {"1-bit PNG", encode_png(page.get()), 0},
      {"gray JPEG", encode_jpeg(gray.get()), 0},
      {"G4 TIFF", encode_tiff(page.get()), 0},
      {"two-page TIFF", encode_tiff_pages(page.get(), page.get()), VK_LOAD_UNREADABLE},
      {"BMP", encode_bmp(page.get()), VK_LOAD_UNREADABLE},
      {"text", std::string(200, 'x'), VK_LOAD_UNREADABLE},
      {"cut PNG", encode_png(page.get()).substr(0, 60), VK_LOAD_UNREADABLE},
      {"tiny", std::string("\x89PNG"), VK_LOAD_UNREADABLE},
  };
  for (const row& r : rows) {
    // Preset to -7 so the check shows the kit wrote a code on success as well as on failure.
    int32_t kit_error = -7;
    vk_image* image = kit_load(r.bytes, &kit_error);
    EXPECT_EQ(kit_error, r.error) << r.what;
    // An image comes back exactly when the code is 0.
    EXPECT_EQ(image != nullptr, r.error == 0) << r.what;
    if (image != nullptr) {
      uint16_t w = 0, h = 0, bpp = 0;
      EXPECT_EQ(kit.info(image, &w, &h, &bpp), 0);
      EXPECT_EQ(w, 40);
      EXPECT_EQ(h, 30);
      // Every loaded format reports 40 by 30. Only the gray JPEG is 8 bits a pixel.
      EXPECT_EQ(bpp, std::string(r.what) == "gray JPEG" ? 8 : 1);
      // Row bytes are the width times bytes a pixel at 8 bits (40), and the width in bits rounded
      // up to bytes at 1 bit (5).
      EXPECT_EQ(kit.row_bytes(image), std::string(r.what) == "gray JPEG" ? 40 : 5);
    }
    // Also called for the rows that loaded nothing, so the kit's free is reached with a null
    // image.
    kit.free(image);
  }
  int32_t kit_error = 0;
  std::string png = encode_png(page.get());
  // A second argument of 1 and a null data pointer are both refused as argument errors rather than
  // as unreadable data.
  EXPECT_EQ(kit.load_memory(png.data(), 1, static_cast<uint32_t>(png.size()), &kit_error), nullptr);
  EXPECT_EQ(kit_error, VK_LOAD_ARGUMENT);
  EXPECT_EQ(kit.load_memory(nullptr, 0, 10, &kit_error), nullptr);
  EXPECT_EQ(kit_error, VK_LOAD_ARGUMENT);

  // The wrappers pass the kit's code on.
  std::string bmp = encode_bmp(page.get());
  png_buffer out;
  // The BMP the kit rejects makes the wrapper return 1, with the kit's code at the end of its
  // text.
  EXPECT_EQ(vistransform_dilate(bmp.data(), bmp.size(), out.out(), &out.size, error), 1);
  EXPECT_STREQ(error, "vistransform_dilate : error loading image 1");
}

TEST_F(VisTransformGlue, KitRowsCountFromOneWithBlackAsZeroBits) {
  // Column 0 and column 9 of row 0 black, row 2 all black; 10 columns: two bytes a row.
  pix_ptr page = page_with_boxes(10, 3, {box(0, 0, 1, 1), box(9, 0, 1, 1), box(0, 2, 10, 1)});
  vk_image* image = kit_load(encode_png(page.get()));
  ASSERT_NE(image, nullptr);
  uint8_t row[2] = {0, 0};
  // Row 1 is page row 0. Its byte 0 is 0x7F because column 0, the top bit, is black (0).
  ASSERT_EQ(kit.read_row(image, 1, row, 2), 0);
  EXPECT_EQ(row[0], 0x7F);
  EXPECT_EQ(row[1], 0xBF);  // column 9 black; the six spare bits read white
  // Row 3 is page row 2, which is all black. Columns 8 and 9 clear the top two bits of byte 1,
  // leaving 0x3F.
  ASSERT_EQ(kit.read_row(image, 3, row, 2), 0);
  EXPECT_EQ(row[0], 0x00);
  EXPECT_EQ(row[1], 0x3F);
  // Rows 0 and 4 are outside the 1-to-3 range, and a one-byte buffer is shorter than the row's two
  // bytes. All three are argument errors.
  EXPECT_EQ(kit.read_row(image, 0, row, 2), VK_ERROR_ARGUMENT);
  EXPECT_EQ(kit.read_row(image, 4, row, 2), VK_ERROR_ARGUMENT);
  EXPECT_EQ(kit.read_row(image, 1, row, 1), VK_ERROR_ARGUMENT);

  // Counts number rows from 0.
  EXPECT_EQ(kit.count_pixels(image, 0, 0, 9, 0), 2);
  EXPECT_EQ(kit.count_pixels(image, 0, 0, 9, 1), 8);
  EXPECT_EQ(kit.count_pixels(image, 0, 1, 8, 0), 0);
  EXPECT_EQ(kit.count_pixels(image, 2, 0, 9, 0), 10);
  // Row 3 is past the last row (2), and column 10 is past the last column (9). Both give a
  // negative count.
  EXPECT_LT(kit.count_pixels(image, 3, 0, 9, 0), 0);
  EXPECT_LT(kit.count_pixels(image, 0, 0, 10, 0), 0);

  // A written row reads back; the spare bits never reach the picture.
  uint8_t written[2] = {0x0F, 0x00};
  ASSERT_EQ(kit.write_row(image, 2, written, 2), 0);
  ASSERT_EQ(kit.read_row(image, 2, row, 2), 0);
  EXPECT_EQ(row[0], 0x0F);
  // The spare bits read back white (0x3F) even though they were written as 0.
  EXPECT_EQ(row[1], 0x3F);
  // Counting from 0, the written row is row 1, with 4 + 2 = 6 black pixels.
  EXPECT_EQ(kit.count_pixels(image, 1, 0, 9, 0), 6);
  kit.free(image);

  pix_ptr gray(pixConvertTo8(page.get(), 0));
  image = kit_load(encode_png(gray.get()));
  ASSERT_NE(image, nullptr);
  uint8_t wide[10];
  // At 8 bits a pixel, reading rows and counting pixels are both refused.
  EXPECT_EQ(kit.read_row(image, 1, wide, 10), VK_ERROR_DEPTH);
  EXPECT_LT(kit.count_pixels(image, 0, 0, 9, 0), 0);
  kit.free(image);
}

TEST_F(VisTransformGlue, BoundOnlyExportsAnswerMinusOne) {
  // An all-white 8 by 8 page; its contents do not matter here.
  vk_image* image = kit_load(encode_png(page_with_boxes(8, 8, {}).get()));
  ASSERT_NE(image, nullptr);
  vk_image* copy = nullptr;
  // Each of these exports binds, yet every call answers -1 and does nothing the test can see.
  EXPECT_EQ(kit.save_file("/nonexistent/x.png", image, VK_SAVE_PNG), -1);
  EXPECT_EQ(kit.rotate(image, 90.0), -1);
  EXPECT_EQ(kit.to_256(image), -1);
  EXPECT_EQ(kit.to_16(image), -1);
  EXPECT_EQ(kit.to_bw(image, 128), -1);
  EXPECT_EQ(kit.to_8bit(image), -1);
  EXPECT_EQ(kit.copy(image, &copy), -1);
  // The copy pointer is left null.
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(kit.to_24bit(image), -1);
  EXPECT_EQ(kit.to_gray(image), -1);
  EXPECT_EQ(kit.resize(image, 4, 4), -1);
  EXPECT_EQ(kit.resize_gray(image, 4, 4), -1);
  EXPECT_EQ(kit.runs_to_raster(image), -1);
  EXPECT_EQ(kit.raster_to_runs(image), -1);
  EXPECT_EQ(kit.is_run_coded(image), -1);
  EXPECT_EQ(kit.brightness(image, 10), -1);
  EXPECT_EQ(kit.contrast(image, 10), -1);
  EXPECT_EQ(kit.sharpen(image, 10), -1);
  EXPECT_EQ(kit.remove_border(image, 1), -1);
  kit.free(image);
}

TEST_F(VisTransformGlue, SidesAbove65535CannotBeDescribed) {
  // Width 70000 cannot fit the kit's 16-bit width.
  pix_ptr wide(pixCreate(70000, 2, 1));
  std::string png = encode_png(wide.get());
  vk_image* image = kit_load(png);
  ASSERT_NE(image, nullptr);
  uint16_t w = 1;
  // Info fails with -1 and leaves the caller's width at its preset 1. Null height and depth
  // pointers are passed.
  EXPECT_EQ(kit.info(image, &w, nullptr, nullptr), -1);
  EXPECT_EQ(w, 1);
  kit.free(image);
  png_buffer out;
  EXPECT_EQ(vistransform_dilate(png.data(), png.size(), out.out(), &out.size, error), 1);
  // The wrapper reports the info failure and hands back no buffer.
  EXPECT_STREQ(error, "vistransform_dilate : error getting bitmapInfo");
  EXPECT_EQ(out.data, nullptr);
}

TEST_F(VisTransformGlue, PngBufferHoldsSmallAndNoisyPages) {
  // Raw raster of 8 bytes, PNG of about 70: the raster alone does not bound a PNG.
  pix_ptr tiny = page_with_boxes(8, 8, {box(3, 3, 2, 2)});
  std::string png = encode_png(tiny.get());
  png_buffer dilated;
  ASSERT_EQ(vistransform_dilate(png.data(), png.size(), dilated.out(), &dilated.size, error), 0)
      << error;
  pix_ptr grown = dilated.decoded();
  ASSERT_TRUE(grown);
  // The 2 by 2 block dilated by one pixel on every side is 4 by 4, which is 16 pixels.
  EXPECT_EQ(black_pixels(grown.get()), 16);  // 2 x 2 grown by one pixel all round
  // The 8 by 8 1-bit raster is 8 bytes, and the PNG must still fit in the buffer even though it is
  // larger.
  EXPECT_GT(dilated.size, 8u);

  png_buffer eroded;
  // Eroding the dilated result gives back the original 2 by 2 block exactly.
  ASSERT_EQ(vistransform_erode(dilated.data, dilated.size, eroded.out(), &eroded.size, error), 0)
      << error;
  EXPECT_TRUE(same_pixels(eroded.decoded().get(), tiny.get()));

  // Noise does not compress: the PNG is larger than the raster.
  pix_ptr noise = noise_page(2480, 3508, 7);
  std::string noisy = encode_png(noise.get());
  png_buffer noisy_dilated;
  // Passes the fresh buffer's address directly. The buffer is still null, so out() is not needed.
  ASSERT_EQ(vistransform_dilate(noisy.data(), noisy.size(), &noisy_dilated.data,
                                &noisy_dilated.size, error),
            0)
      << error;
  png_buffer noisy_eroded;
  ASSERT_EQ(
      vistransform_erode(noisy.data(), noisy.size(), noisy_eroded.out(), &noisy_eroded.size, error),
      0)
      << error;
  pix_ptr back = noisy_eroded.decoded();
  ASSERT_TRUE(back);
  // The result must keep the page's 2480 by 3508 size and 300 dpi.
  EXPECT_EQ(pixGetWidth(back.get()), 2480);
  EXPECT_EQ(pixGetHeight(back.get()), 3508);
  EXPECT_EQ(pixGetXRes(back.get()), 300);
}

TEST_F(VisTransformGlue, DilateAndErodeGrowAndShrinkBlackAtEveryDepth) {
  pix_ptr page = page_with_boxes(20, 20, {box(9, 9, 2, 2)});
  pix_ptr gray(pixConvertTo8(page.get(), 0));
  pix_ptr colour(pixConvertTo32(page.get()));
  pix_ptr four(pixConvertTo8(page.get(), 0));
  // Both the 8-bit and the 32-bit copy of the page go through dilate and erode, and the output
  // depth must match the input depth.
  for (PIX* p : {gray.get(), colour.get()}) {
    std::string png = encode_png(p);
    png_buffer dilated, eroded;
    ASSERT_EQ(vistransform_dilate(png.data(), png.size(), dilated.out(), &dilated.size, error), 0);
    ASSERT_EQ(vistransform_erode(png.data(), png.size(), eroded.out(), &eroded.size, error), 0);
    pix_ptr d = dilated.decoded();
    pix_ptr e = eroded.decoded();
    ASSERT_TRUE(d && e);
    EXPECT_EQ(pixGetDepth(d.get()), pixGetDepth(p));
    l_uint32 v = 0;
    pixGetPixel(d.get(), 8, 8, &v);
    // At 32 bits the low byte is shifted off before comparing with 0, while an 8-bit value is
    // compared as it is. Pixel (8,8) touches the block at (9,9) only by a corner, so it turns
    // black only if dilation reaches diagonals.
    EXPECT_EQ(v & 0xFFFFFF00u ? v >> 8 : v, 0u) << "grown at depth " << pixGetDepth(p);
    pixGetPixel(e.get(), 9, 9, &v);
    // Erosion must not clear the 2 by 2 block.
    EXPECT_NE(v, 0u) << "a 2 x 2 block vanishes at depth " << pixGetDepth(p);
  }
  // Smoothing gray averages the block into its neighbours.
  std::string png = encode_png(gray.get());
  png_buffer smoothed;
  ASSERT_EQ(vistransform_smooth(png.data(), png.size(), smoothed.out(), &smoothed.size, 0, error),
            0);
  pix_ptr s = smoothed.decoded();
  l_uint32 v = 0;
  pixGetPixel(s.get(), 8, 8, &v);
  // Strictly between black and white, so the average mixes the block with white.
  EXPECT_GT(v, 0u);
  EXPECT_LT(v, 255u);
}

TEST_F(VisTransformGlue, SmoothClosesPinholesAndRemovesSpursOfBitonalPages) {
  // A black block with a one-pixel hole and a one-pixel spur.
  pix_ptr page = page_with_boxes(40, 40, {box(10, 10, 20, 20), box(30, 20, 1, 1)});
  // Clearing (20,20) makes the pinhole, and the box at (30,20) is the spur joined to the block's
  // right edge.
  pixClearPixel(page.get(), 20, 20);
  std::string png = encode_png(page.get());
  png_buffer out;
  ASSERT_EQ(vistransform_smooth(png.data(), png.size(), out.out(), &out.size, 10, error), 0);
  pix_ptr s = out.decoded();
  l_uint32 v = 0;
  pixGetPixel(s.get(), 20, 20, &v);
  EXPECT_EQ(v, 1u);
  pixGetPixel(s.get(), 30, 20, &v);
  EXPECT_EQ(v, 0u);
  // What remains must be the 20 by 20 block alone: 400 pixels.
  EXPECT_EQ(black_pixels(s.get()), 400);
  png_buffer refused;
  // A smoothing value of 101 is refused with 1.
  EXPECT_EQ(vistransform_smooth(png.data(), png.size(), refused.out(), &refused.size, 101, error),
            1);
}

TEST_F(VisTransformGlue, DeskewStraightensATextPage) {
  pix_ptr page = text_page(1275, 1650, 150);
  pix_ptr skewed = rotated(page.get(), 3.0);
  std::string png = encode_png(skewed.get());
  double angle = 0;
  ASSERT_EQ(vistranform_skewdetect(png.data(), png.size(), &angle, error), 0);
  // The detected angle must match the 3-degree rotation in size, and match the fixtures' own
  // measurement in sign as well.
  EXPECT_NEAR(std::fabs(angle), 3.0, 0.2);
  EXPECT_NEAR(angle, measured_skew(skewed.get()), 0.2);

  png_buffer out;
  ASSERT_EQ(vistransform_deskew(png.data(), png.size(), out.out(), &out.size, error), 0) << error;
  pix_ptr straight = out.decoded();
  ASSERT_TRUE(straight);
  EXPECT_EQ(pixGetDepth(straight.get()), 1);
  EXPECT_EQ(pixGetWidth(straight.get()), 1275);
  EXPECT_EQ(pixGetHeight(straight.get()), 1650);
  EXPECT_EQ(pixGetXRes(straight.get()), 150);
  // The deskewed page keeps 1 bit a pixel, its size and its 150 dpi, and less than 0.2 degrees of
  // skew remains.
  EXPECT_LT(std::fabs(measured_skew(straight.get())), 0.2);

  // Nothing to find on a blank page; a gray page is not the kit's to deskew.
  std::string blank = encode_png(page_with_boxes(300, 300, {}).get());
  // Preset to 9 so the check shows a blank page writes 0 rather than leaving the angle alone.
  angle = 9;
  ASSERT_EQ(vistranform_skewdetect(blank.data(), blank.size(), &angle, error), 0);
  EXPECT_EQ(angle, 0.0);
  pix_ptr gray(pixConvertTo8(page.get(), 0));
  std::string jpeg = encode_jpeg(gray.get());
  EXPECT_EQ(vistransform_deskew(jpeg.data(), jpeg.size(), out.out(), &out.size, error), 1);
  // The gray JPEG is refused, with the kit's code at the end of the wrapper's text.
  EXPECT_STREQ(error, "vistransform_deskew : error deskewing image 2");
}

TEST_F(VisTransformGlue, DespeckleRemovesSpecksAndKeepsText) {
  pix_ptr page = text_page(1275, 600, 150);
  // The text page's black count before specks are added, used for the 99-percent check.
  int64_t text = black_pixels(page.get());
  pix_ptr speckled(pixCopy(nullptr, page.get()));
  // Isolated 2 x 2 specks in the margins.
  for (int i = 0; i < 20; ++i)
    pixRasterop(speckled.get(), 10 + 5 * i, 20, 2, 2, PIX_SET, nullptr, 0, 0);
  std::string png = encode_png(speckled.get());
  png_buffer out;
  ASSERT_EQ(vistransform_despeckle(png.data(), png.size(), out.out(), &out.size, 10, 1, error), 0)
      << error;
  pix_ptr clean = out.decoded();
  EXPECT_EQ(black_pixels(clean.get(), 0, 0, 120, 40), 0);
  // Removing the specks may cost at most one percent of the text's black pixels.
  EXPECT_GE(black_pixels(clean.get()), text * 99 / 100);

  // Mode 2 also fills white specks inside black.
  pix_ptr holes = page_with_boxes(60, 60, {box(10, 10, 40, 40)});
  // A 2 by 2 white hole inside the 40 by 40 black block, which is 1600 pixels.
  pixRasterop(holes.get(), 20, 20, 2, 2, PIX_CLR, nullptr, 0, 0);
  std::string holed = encode_png(holes.get());
  png_buffer one, two;
  ASSERT_EQ(vistransform_despeckle(holed.data(), holed.size(), one.out(), &one.size, 10, 1, error),
            0);
  ASSERT_EQ(vistransform_despeckle(holed.data(), holed.size(), two.out(), &two.size, 10, 2, error),
            0);
  // Mode 1 leaves the hole open (1600 - 4 = 1596), and mode 2 fills it.
  EXPECT_EQ(black_pixels(one.decoded().get()), 1600 - 4);
  EXPECT_EQ(black_pixels(two.decoded().get()), 1600);

  // Mode 3 is refused.
  EXPECT_EQ(vistransform_despeckle(png.data(), png.size(), out.out(), &out.size, 10, 3, error), 1);
  EXPECT_STREQ(error, "vistransform_despeckle : error despeckling image 1");
}

// The kit clears specks without holding an image of every component: what it keeps is what
// Leptonica's selection of the components larger than a speck keeps (black through corners; in
// mode 2 white specks through edges, filled), on pages of scattered pixels of several densities.
TEST_F(VisTransformGlue, DespeckleKeepsWhatASelectionOfComponentsBySizeKeeps) {
  // Scattered pixels, an eighth, a half and three quarters of them black.
  pix_ptr a = noise_page(301, 207, 7), b = noise_page(301, 207, 8), c = noise_page(301, 207, 9);
  pix_ptr ab(pixAnd(nullptr, a.get(), b.get()));
  pix_ptr pages[] = {pix_ptr(pixAnd(nullptr, ab.get(), c.get())),
                     pix_ptr(pixCopy(nullptr, a.get())), pix_ptr(pixOr(nullptr, a.get(), b.get()))};
  for (const pix_ptr& page : pages) {
    std::string png = encode_png(page.get());
    for (int quality : {0, 10, 35}) {
      // The speck size follows quality: 0 gives 1, 10 gives 2, and 35 gives 4.
      const l_int32 speck = 1 + quality / 10;
      // Keeps the black 8-connected components wider or taller than a speck, which is mode 1's
      // expected result.
      pix_ptr kept(pixSelectBySize(page.get(), speck, speck, 8, L_SELECT_IF_EITHER, L_SELECT_IF_GT,
                                   nullptr));
      pix_ptr negative(pixInvert(nullptr, kept.get()));
      // Inverting the kept page and keeping the white 4-connected components larger than a speck,
      // then inverting back, makes small white holes black. That is mode 2's expected result.
      pix_ptr holes(pixSelectBySize(negative.get(), speck, speck, 4, L_SELECT_IF_EITHER,
                                    L_SELECT_IF_GT, nullptr));
      pix_ptr filled(pixInvert(nullptr, holes.get()));
      for (int mode : {1, 2}) {
        // The pointer difference gives the page's index, 0 to 2, in pages.
        SCOPED_TRACE("density " + std::to_string(&page - pages) + ", quality " +
                     std::to_string(quality) + ", mode " + std::to_string(mode));
        png_buffer out;
        ASSERT_EQ(vistransform_despeckle(png.data(), png.size(), out.out(), &out.size, quality,
                                         mode, error),
                  0)
            << error;
        EXPECT_TRUE(same_pixels(out.decoded().get(), mode == 1 ? kept.get() : filled.get()));
      }
    }
  }
}

TEST_F(VisTransformGlue, RemoveLinesTakesRulesAndKeepsStrokesThatCrossThem) {
  // A rule 1 pixel thick, 300 long; a vertical stroke crosses it; a solid block is not a line.
  pix_ptr page = page_with_boxes(
      400, 200, {box(50, 100, 300, 1), box(120, 80, 3, 40), box(200, 150, 100, 30)});
  std::string png = encode_png(page.get());
  png_buffer plain, reattached;
  ASSERT_EQ(vistransform_lineremoval(png.data(), png.size(), plain.out(), &plain.size, 50, 10, 1, 0,
                                     error),
            0)
      << error;
  ASSERT_EQ(vistransform_lineremoval(png.data(), png.size(), reattached.out(), &reattached.size, 50,
                                     10, 1, 1, error),
            0)
      << error;
  pix_ptr a = plain.decoded();
  pix_ptr b = reattached.decoded();
  // Horizontal removal with minimum length 50 and maximum thickness 10 takes the rule. The block
  // is thicker than 10 and stays.
  EXPECT_EQ(black_pixels(a.get(), 50, 100, 300, 1), 0);  // the stroke is cut
  // Without reattaching, the stroke loses its row 100 and keeps 3 * 39 pixels.
  EXPECT_EQ(black_pixels(a.get()), 3 * 39 + 100 * 30);
  // With reattaching, the stroke's 3 pixels on the rule's row come back, giving 3 * 40.
  EXPECT_EQ(black_pixels(b.get(), 50, 100, 300, 1), 3);  // the stroke is whole again
  EXPECT_EQ(black_pixels(b.get()), 3 * 40 + 100 * 30);

  // Vertical only leaves the horizontal rule; both directions also take the stroke (40 long).
  png_buffer vertical, both;
  ASSERT_EQ(vistransform_lineremoval(png.data(), png.size(), vertical.out(), &vertical.size, 30, 10,
                                     2, 0, error),
            0);
  // Vertical removal at length 30 takes the 40-long stroke, including its 3 pixels on the rule's
  // row, leaving 297 of the rule.
  EXPECT_EQ(black_pixels(vertical.decoded().get(), 50, 100, 300, 1), 297);
  ASSERT_EQ(
      vistransform_lineremoval(png.data(), png.size(), both.out(), &both.size, 30, 10, 3, 0, error),
      0);
  EXPECT_EQ(black_pixels(both.decoded().get()), 100 * 30);

  // A direction of 0 is refused.
  EXPECT_EQ(vistransform_lineremoval(png.data(), png.size(), plain.out(), &plain.size, 50, 10, 0, 0,
                                     error),
            1);
  EXPECT_STREQ(error, "vistransform_lineremoval : error removing lines 1");
  // A minimum longer than the page finds nothing, whatever its size.
  png_buffer none;
  // Lengths and thicknesses near the int32 maximum are accepted and remove nothing.
  ASSERT_EQ(vistransform_lineremoval(png.data(), png.size(), none.out(), &none.size, 2000000000,
                                     2000000000, 3, 1, error),
            0);
  EXPECT_TRUE(same_pixels(none.decoded().get(), page.get()));
}

// The guide's "any" length and thickness: a length below 1 is 1 (every run is long enough), a
// thickness below 1 removes nothing; neither is a kit failure.
TEST_F(VisTransformGlue, RemoveLinesTakesAnyLengthAndThickness) {
  pix_ptr page = page_with_boxes(
      400, 200,
      {box(50, 100, 300, 1), box(120, 80, 3, 40), box(10, 10, 2, 1), box(200, 150, 100, 30)});
  std::string png = encode_png(page.get());
  png_buffer shortest;
  ASSERT_EQ(vistransform_lineremoval(png.data(), png.size(), shortest.out(), &shortest.size, 1, 10,
                                     3, 1, error),
            0)
      << error;
  pix_ptr every_run = shortest.decoded();
  ASSERT_TRUE(every_run);
  // Length 1 takes the run of two pixels as it takes the rule (but for the stroke's pixels put
  // back); the block, thicker than 10 both ways, stays.
  EXPECT_EQ(black_pixels(every_run.get(), 10, 10, 2, 1), 0);
  EXPECT_EQ(black_pixels(every_run.get(), 50, 100, 300, 1), 3);
  EXPECT_EQ(black_pixels(every_run.get(), 200, 150, 100, 30), 100 * 30);
  struct row {
    int min_length;
    int max_thickness;
    bool removes;  // as length 1 and thickness 10 do, else nothing
  } rows[] = {
      {0, 10, true},   {-5, 10, true},  {INT32_MIN, 10, true},         {50, 0, false},
      {50, -1, false}, {-1, -1, false}, {INT32_MIN, INT32_MIN, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.min_length) + " " + std::to_string(r.max_thickness));
    png_buffer out;
    ASSERT_EQ(vistransform_lineremoval(png.data(), png.size(), out.out(), &out.size, r.min_length,
                                       r.max_thickness, 3, 1, error),
              0)
        << error;
    pix_ptr result = out.decoded();
    ASSERT_TRUE(result);
    EXPECT_TRUE(same_pixels(result.get(), r.removes ? every_run.get() : page.get()));
  }
}

TEST_F(VisTransformGlue, FillColourPaintsRectanglesWithBothEndsIncluded) {
  pix_ptr page = page_with_boxes(40, 30, {});
  std::string png = encode_png(page.get());
  // Rectangles are left, top, right, bottom, with both ends included. The first is 10 columns by 3
  // rows, 30 pixels. The second is columns 20 to 39 of the last row, 20 pixels.
  vistransform_rect rects[] = {{3, 2, 12, 4}, {20, 29, 39, 29}};
  png_buffer out;
  ASSERT_EQ(
      vistransform_fill_colour(png.data(), png.size(), out.out(), &out.size, rects, 2, 0, error), 0)
      << error;
  pix_ptr filled = out.decoded();
  // Colour 0 paints black, so 30 + 20 = 50 pixels are black.
  EXPECT_EQ(black_pixels(filled.get()), 10 * 3 + 20);
  EXPECT_EQ(black_pixels(filled.get(), 3, 2, 10, 3), 30);
  EXPECT_EQ(black_pixels(filled.get(), 20, 29, 20, 1), 20);

  // Colour 1 paints white over black.
  std::string black = encode_png(page_with_boxes(16, 4, {box(0, 0, 16, 4)}).get());
  vistransform_rect middle{6, 1, 9, 1};
  png_buffer white;
  ASSERT_EQ(vistransform_fill_colour(black.data(), black.size(), white.out(), &white.size, &middle,
                                     1, 1, error),
            0);
  // Columns 6 to 9 of row 1 turn white: 64 - 4 = 60 black remain.
  EXPECT_EQ(black_pixels(white.decoded().get()), 64 - 4);

  struct refusal {
    vistransform_rect r;
    const char* text;
  } refusals[] = {
      {{0, 0, 40, 5}, "vistransform_fill_colour : error invalid left, right coordinates"},
      {{-1, 0, 5, 5}, "vistransform_fill_colour : error invalid left, right coordinates"},
      {{6, 0, 5, 5}, "vistransform_fill_colour : error invalid left, right coordinates"},
      {{0, 0, 5, 30}, "vistransform_fill_colour : error invalid top, bottom coordinates"},
      {{0, 6, 5, 5}, "vistransform_fill_colour : error invalid top, bottom coordinates"},
  };
  for (const refusal& r : refusals) {
    png_buffer none;
    EXPECT_EQ(
        vistransform_fill_colour(png.data(), png.size(), none.out(), &none.size, &r.r, 1, 0, error),
        1);
    EXPECT_STREQ(error, r.text);
    // A refusal hands back no buffer.
    EXPECT_EQ(none.data, nullptr);
  }
}

TEST_F(VisTransformGlue, FillOutsideFillsRowsAboveWholeAndOnlyTheSidesBeside) {
  pix_ptr page = page_with_boxes(40, 30, {});
  std::string png = encode_png(page.get());
  // Columns 5 to 30 (26) and rows 10 to 20 (11) stay untouched, and everything else turns black.
  vistransform_rect r{5, 10, 30, 20};
  png_buffer out;
  ASSERT_EQ(
      vistransform_fill_colour_outside(png.data(), png.size(), out.out(), &out.size, &r, 0, error),
      0)
      << error;
  pix_ptr filled = out.decoded();
  EXPECT_EQ(black_pixels(filled.get(), 0, 0, 40, 10), 400);  // rows 0 to 9 whole
  EXPECT_EQ(black_pixels(filled.get(), 5, 10, 26, 11), 0);   // the rectangle untouched
  // Columns 0 to 4 over the rectangle's 11 rows give 55 pixels. Columns 31 to 39 give 9 * 11 = 99.
  EXPECT_EQ(black_pixels(filled.get(), 0, 10, 5, 11), 55);   // left of it
  EXPECT_EQ(black_pixels(filled.get(), 31, 10, 9, 11), 99);  // right of it
  EXPECT_EQ(black_pixels(filled.get(), 0, 21, 40, 9), 360);  // rows below whole
  // The page's 1200 pixels minus the rectangle's 286.
  EXPECT_EQ(black_pixels(filled.get()), 1200 - 26 * 11);

  // A rectangle covering the whole page leaves nothing outside it to fill.
  vistransform_rect all{0, 0, 39, 29};
  png_buffer same;
  ASSERT_EQ(vistransform_fill_colour_outside(png.data(), png.size(), same.out(), &same.size, &all,
                                             0, error),
            0);
  EXPECT_EQ(black_pixels(same.decoded().get()), 0);

  vistransform_rect wide{0, 0, 40, 29};
  // Right 40 is past the last column, so the call is refused.
  EXPECT_EQ(vistransform_fill_colour_outside(png.data(), png.size(), same.out(), &same.size, &wide,
                                             0, error),
            1);
  EXPECT_STREQ(error, "vistransform_fill_colour_outside : error invalid left, right coordinates");
  std::string gray = encode_png(pix_ptr(pixConvertTo8(page.get(), 0)).get());
  // Only 1-bit pages are accepted.
  EXPECT_EQ(vistransform_fill_colour_outside(gray.data(), gray.size(), same.out(), &same.size, &r,
                                             0, error),
            1);
  EXPECT_STREQ(error, "vistransform_fill_colour_outside : error bpp != 1");
}

TEST_F(VisTransformGlue, CountsBlackPixelsOfWholePages) {
  pix_ptr page = page_with_boxes(100, 100, {box(30, 40, 10, 20)});
  int64_t count = -1;
  // The same 10 by 20 block must count 200 from both a PNG and a G4 TIFF.
  for (const std::string& bytes : {encode_png(page.get()), encode_tiff(page.get())}) {
    ASSERT_EQ(vistransform_countBlackPixels(bytes.data(), bytes.size(), &count, error), 0) << error;
    EXPECT_EQ(count, 200);
  }
  pix_ptr noise = noise_page(2480, 3508, 3);
  std::string noisy = encode_png(noise.get());
  ASSERT_EQ(vistransform_countBlackPixels(noisy.data(), noisy.size(), &count, error), 0);
  // On noise, the kit's count must match the fixtures' own count of the same page.
  EXPECT_EQ(count, black_pixels(noise.get()));

  std::string jpeg = encode_jpeg(pix_ptr(pixConvertTo8(page.get(), 0)).get());
  // An 8-bit JPEG is refused.
  EXPECT_EQ(vistransform_countBlackPixels(jpeg.data(), jpeg.size(), &count, error), 1);
  EXPECT_STREQ(error, "vistransform_countBlackPixels : error not 1 BPP");
}
