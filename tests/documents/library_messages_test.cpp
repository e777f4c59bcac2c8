// The tally of what the libraries say: libpng's and libjpeg's messages reach it whoever calls the
// libraries (Leptonica's readers, our own decoders), libtiff's JPEG codec keeps speaking through
// libtiff, a few messages of a scope pass and one line counts the rest by the libraries that
// spoke; and every program exports the calls that set libjpeg's and libpng's handlers, so that
// the libraries and kits it loads bind to them.
#include "documents/library_messages.h"
#include "documents/image_header.h"
#include "documents/image_thumbnail.h"
#include "tests/documents/image_bombs.h"
#include "tests/documents/tiff_fixtures.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using fixtures::bytes;

// The damaged chunks of the PNG, each a warning at every read.
constexpr int k_damaged_chunks = 100;
constexpr size_t k_extra_jpeg_bytes = 64;

std::vector<std::string> handed_on;
void keep_message(const char* library, const char* text) {
  handed_on.push_back(std::string(library) + ": " + text);
}

bool starts_with(const std::string& text, const std::string& start) {
  return text.rfind(start, 0) == 0;
}

size_t lines_starting(const std::string& start) {
  size_t count = 0;
  for (const std::string& line : handed_on) count += starts_with(line, start);
  return count;
}

bytes damaged_png() { return bombs::png_of(bombs::png_kind::gray, 16, 16, true, k_damaged_chunks); }

bytes corrupt_jpeg() {
  return fixtures::with_bytes_before_end(fixtures::make_jpeg(32, 16), k_extra_jpeg_bytes);
}

// The corrupt JPEG as the one strip of a JPEG-in-TIFF page, which libtiff's JPEG codec decodes.
bytes corrupt_jpeg_tiff() {
  fixtures::page page;
  page.tags = {{256, 4, {32}}, {257, 4, {16}}, {258, 3, {8, 8, 8}}, {259, 3, {7}},
               {262, 3, {6}},  {277, 3, {3}},  {278, 4, {16}},      {530, 3, {2, 2}}};
  page.strips = {corrupt_jpeg()};
  return fixtures::build_tiff(false, {page}).data;
}

void destroy(Pix* image) { pixDestroy(&image); }

class LibraryMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    handed_on.clear();
    library_messages_install(keep_message);
  }
  void TearDown() override {
    library_messages_end_scope();
    handed_on.clear();
  }
};

}  // namespace

// Each decoder of damaged bytes, alone in its scope: what it says comes through the tally under
// the library that said it, libtiff's JPEG codec still through libtiff's handlers.
TEST_F(LibraryMessages, EachDecoderSpeaksThroughTheTally) {
  const bytes png = damaged_png();
  const bytes jpeg = corrupt_jpeg();
  const bytes tiff = corrupt_jpeg_tiff();
  struct decoder {
    const char* name;
    std::function<void()> decode;
    const char* first_line;
  };
  const decoder decoders[] = {
      {"Leptonica's PNG reader", [&] { destroy(pixReadMemPng(png.data(), png.size())); },
       "libpng: warning: tEXt: CRC error"},
      {"the page header reader, PNG",
       [&] {
         image_header header{};
         EXPECT_EQ(read_image_header_mem(png.data(), png.size(), &header), 0);
       },
       "libpng: warning: tEXt: CRC error"},
      {"Leptonica's JPEG reader",
       [&] { destroy(pixReadMemJpeg(jpeg.data(), jpeg.size(), 0, 1, nullptr, 0)); },
       "libjpeg: Corrupt JPEG data: "},
      {"the thumbnail's JPEG decoder",
       [&] { destroy(thumbnail_read_jpeg(jpeg.data(), jpeg.size(), 2)); },
       "libjpeg: Corrupt JPEG data: "},
      {"libtiff's JPEG codec", [&] { destroy(pixReadMemTiff(tiff.data(), tiff.size(), 0)); },
       "libtiff: JPEGLib: Warning, Corrupt JPEG data: "},
  };
  for (const decoder& row : decoders) {
    SCOPED_TRACE(row.name);
    handed_on.clear();
    row.decode();
    library_messages_end_scope();
    ASSERT_FALSE(handed_on.empty());
    EXPECT_TRUE(starts_with(handed_on.front(), row.first_line)) << handed_on.front();
    // libtiff's codec hands libjpeg's message to libtiff, and only there.
    EXPECT_EQ(lines_starting("libjpeg: ") + lines_starting("libtiff: JPEGLib: "),
              starts_with(row.first_line, "libpng") ? 0u : 1u)
        << ::testing::PrintToString(handed_on);
  }
}

// A flood of libpng's warnings and libjpeg's, read after read in one scope: a few lines pass, and
// the count line names the libraries whose messages it counts.
TEST_F(LibraryMessages, AFloodLeavesAFewLinesAndACountNamingItsLibraries) {
  const bytes png = damaged_png();
  const bytes jpeg = corrupt_jpeg();
  destroy(pixReadMemPng(png.data(), png.size()));
  constexpr int k_jpeg_reads = 3;
  for (int i = 0; i < k_jpeg_reads; ++i)
    destroy(pixReadMemJpeg(jpeg.data(), jpeg.size(), 0, 1, nullptr, 0));
  library_messages_end_scope();
  ASSERT_EQ(handed_on.size(), LIBRARY_MESSAGES_PER_SCOPE + 1)
      << ::testing::PrintToString(handed_on);
  EXPECT_EQ(lines_starting("libpng: warning: tEXt: CRC error"), LIBRARY_MESSAGES_PER_SCOPE);
  EXPECT_EQ(
      handed_on.back(),
      "libraries: " + std::to_string(k_damaged_chunks + k_jpeg_reads - LIBRARY_MESSAGES_PER_SCOPE) +
          " more messages of libpng and libjpeg left out");
  // The next scope starts afresh: its count names its own libraries only.
  handed_on.clear();
  for (int i = 0; i <= static_cast<int>(LIBRARY_MESSAGES_PER_SCOPE); ++i)
    destroy(pixReadMemJpeg(jpeg.data(), jpeg.size(), 0, 1, nullptr, 0));
  library_messages_end_scope();
  ASSERT_FALSE(handed_on.empty());
  EXPECT_EQ(handed_on.back(), "libraries: 1 more messages of libjpeg left out");
}

// An error of libpng still ends the decode where the caller set its jump: Leptonica's reader
// refuses a PNG cut inside its header, and the error is one line of the tally.
TEST_F(LibraryMessages, ALibpngErrorEndsTheDecodeThroughTheTally) {
  bytes png = damaged_png();
  png.resize(40);
  Pix* image = pixReadMemPng(png.data(), png.size());
  EXPECT_EQ(image, nullptr);
  destroy(image);
  library_messages_end_scope();
  EXPECT_GE(lines_starting("libpng: error: "), 1u) << ::testing::PrintToString(handed_on);
}

// The first words of libpng, libjpeg or Leptonica since they were last taken are kept, passed or
// counted, to say why an encoder gave no page; taking them forgets them.
TEST_F(LibraryMessages, TheFirstWordsOfTheCodecsAreKeptUntilTaken) {
  char text[512];
  library_take_codec_message(nullptr, 0);
  EXPECT_FALSE(library_take_codec_message(text, sizeof text));
  EXPECT_STREQ(text, "");
  auto write_fails = [](Pix* image, bool png) {
    l_uint8* bytes = nullptr;
    size_t size = 0;
    l_ok written = png ? pixWriteMemPng(&bytes, &size, image, 0.0f)
                       : pixWriteMemJpeg(&bytes, &size, image, 100, 0);
    lept_free(bytes);
    pixDestroy(&image);
    return written != 0;
  };
  EXPECT_TRUE(write_fails(pixCreate(1, 70000, 8), false));
  EXPECT_TRUE(library_take_codec_message(text, sizeof text));
  EXPECT_STREQ(text, "libjpeg: Maximum supported image dimension is 65500 pixels");
  EXPECT_FALSE(library_take_codec_message(text, sizeof text));
  // Past the few lines of the scope that pass, the first words are still kept.
  const bytes jpeg = corrupt_jpeg();
  for (int i = 0; i <= static_cast<int>(LIBRARY_MESSAGES_PER_SCOPE); ++i)
    destroy(pixReadMemJpeg(jpeg.data(), jpeg.size(), 0, 1, nullptr, 0));
  library_take_codec_message(nullptr, 0);
  const size_t passed = handed_on.size();
  EXPECT_TRUE(write_fails(pixCreate(1, 1000001, 8), true));
  EXPECT_EQ(handed_on.size(), passed);
  EXPECT_TRUE(library_take_codec_message(text, sizeof text));
  EXPECT_STREQ(text, "libpng: warning: Image height exceeds user limit in IHDR");
}

// The programs, and this test, export the three calls, so that Leptonica and the kits they load
// bind to them rather than to the libraries' own.
TEST(LibraryMessagesExports, EveryProgramExportsTheCallsThatSetTheHandlers) {
  const char* bin = std::getenv("QUILL_TEST_BIN");
  ASSERT_NE(bin, nullptr);
  std::error_code ignored;
  for (const std::string& program :
       {std::string(bin) + "/quill_scan", std::string(bin) + "/quill_scan_reader",
        std::filesystem::read_symlink("/proc/self/exe", ignored).string()}) {
    SCOPED_TRACE(program);
    std::set<std::string> names;
    FILE* pipe = popen(("nm -D --defined-only '" + program + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      size_t blank = text.rfind(' ');
      if (blank != std::string::npos) names.insert(text.substr(blank + 1));
    }
    EXPECT_EQ(pclose(pipe), 0);
    for (const char* name : {"jpeg_std_error", "png_create_read_struct", "png_create_write_struct"})
      EXPECT_EQ(names.count(name), 1u) << name;
  }
}
