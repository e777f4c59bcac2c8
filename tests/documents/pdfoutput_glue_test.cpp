// The PDF writer glue over the real libtarvelo.so. Every test runs in a process of its own, so a
// test that never loads the writer sees the glue as start-up left it without one.
#include "documents/pdfoutput_glue.h"
#include "service/error_text.h"
#include "tests/platform/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The folder that holds libtarvelo.so comes from QUILL_TEST_BIN; when that variable is unset the
// current directory is searched, so a run started from the bin folder still finds the writer.
std::string bin_folder() {
  const char* bin = std::getenv("QUILL_TEST_BIN");
  return bin != nullptr ? bin : ".";
}

// A file that cannot be opened gives an empty vector, because the stream iterator starts at its
// end.
bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bytes jpeg_page() { return read_bytes(std::string(TARVELO_FIXTURES) + "/page.jpg"); }

// The writer is never loaded here, so each page operation answers 1 and names itself in the text.
// Ending a file answers 0, since there is nothing open to end. A null error buffer answers 3
// rather than 1.
TEST(PdfOutputGlue, EveryOperationNeedsTheWriter) {
  char error[ERROR_TEXT_SIZE];
  bytes page = jpeg_page();
  EXPECT_FALSE(pdfoutput_loaded());
  EXPECT_EQ(pdfoutput_new_file("/tmp/x.pdf", error), 1);
  EXPECT_STREQ(error, "pdfoutput_new_file : pdfoutput not initialised");
  EXPECT_EQ(pdfoutput_add_jpeg_buffer(page.data(), page.size(), error), 1);
  EXPECT_STREQ(error, "pdfoutput_add_jpeg_buffer : pdfoutput not initialised");
  EXPECT_EQ(pdfoutput_add_tiff_buffer(page.data(), page.size(), 1, 1, error), 1);
  EXPECT_STREQ(error, "pdfoutput_add_tiff_buffer : pdfoutput not initialised");
  EXPECT_EQ(pdfoutput_create(error), 1);
  EXPECT_STREQ(error, "pdfoutput_create : pdfoutput not initialised");
  EXPECT_EQ(pdfoutput_end_file(error), 0);
  EXPECT_EQ(pdfoutput_new_file("/tmp/x.pdf", nullptr), 3);
}

// A folder without the writer is not a start-up failure: init answers 0, clears the error text and
// only sets available to 0.
TEST(PdfOutputGlue, AWriterThatIsNotThereOnlyTurnsTheFeatureOff) {
  temp_folder empty;
  char error[ERROR_TEXT_SIZE];
  int available = 1;
  EXPECT_EQ(pdfoutput_init(empty.path().c_str(), &available, error), 0);
  EXPECT_EQ(available, 0);
  EXPECT_STREQ(error, "");
  EXPECT_FALSE(pdfoutput_loaded());
}

// A one-byte file under the writer's name cannot be loaded, and init answers 1. The loader's own
// words follow the fixed prefix, so only the prefix is checked. TARVELO_PARTIAL_DIR holds a
// library that loads but lacks an export.
TEST(PdfOutputGlue, AWriterThatCannotBeLoadedOrLacksAnExportFailsStartUp) {
  temp_folder broken;
  std::ofstream(broken / "libtarvelo.so").put('\0');
  char error[ERROR_TEXT_SIZE];
  int available = 1;
  EXPECT_EQ(pdfoutput_init(broken.path().c_str(), &available, error), 1);
  EXPECT_EQ(available, 0);
  // rfind from position 0 that finds a match at 0 is a starts-with test.
  EXPECT_EQ(std::string(error).rfind("pdfoutput_init error loading dll ", 0), 0u) << error;

  EXPECT_EQ(pdfoutput_init(TARVELO_PARTIAL_DIR, &available, error), 1);
  EXPECT_STREQ(error, "pdfoutput_init error getting function addresses");
  EXPECT_FALSE(pdfoutput_loaded());
}

// Each test with this fixture starts with the writer loaded from the bin folder and reported
// available. TearDown ends any PDF a test left open.
class PdfOutputGlueLoaded : public ::testing::Test {
 protected:
  void SetUp() override {
    int available = 0;
    ASSERT_EQ(pdfoutput_init(bin_folder().c_str(), &available, error), 0) << error;
    ASSERT_EQ(available, 1);
    ASSERT_FALSE(folder.path().empty());
  }
  void TearDown() override { pdfoutput_end_file(error); }
  char error[ERROR_TEXT_SIZE] = {};
  temp_folder folder;
};

// Once the writer is loaded, calls made with no PDF open answer 1, while faulty arguments answer 3
// whether or not a PDF is open.
TEST_F(PdfOutputGlueLoaded, BadArgumentsAndNoOpenPdfAreRefused) {
  bytes page = jpeg_page();
  EXPECT_EQ(pdfoutput_add_jpeg_buffer(page.data(), page.size(), error), 1);
  EXPECT_STREQ(error, "pdfoutput_add_jpeg_buffer : no output file created");
  EXPECT_EQ(pdfoutput_add_tiff_buffer(page.data(), page.size(), 1, 1, error), 1);
  EXPECT_STREQ(error, "pdfoutput_add_tiff_buffer : no output file created");
  EXPECT_EQ(pdfoutput_create(error), 1);
  EXPECT_STREQ(error, "pdfoutput_create : no output file created");

  EXPECT_EQ(pdfoutput_new_file("", error), 3);
  // The text is compared whole, so the glue's message ends exactly at the quote character.
  EXPECT_STREQ(error, "pdfoutput_new_file : filename == NULL || filename[0] == '");
  EXPECT_EQ(pdfoutput_new_file(nullptr, error), 3);

  // From here a PDF is open, so the argument checks are reached instead of the "no output file"
  // refusal.
  ASSERT_EQ(pdfoutput_new_file((folder / "a.pdf").c_str(), error), 0) << error;
  EXPECT_EQ(pdfoutput_add_jpeg_buffer(page.data(), 0, error), 3);
  EXPECT_STREQ(error, "pdfoutput_add_jpeg_buffer : buffer == NULL || buffer_size == 0");
  EXPECT_EQ(pdfoutput_add_jpeg_buffer(nullptr, page.size(), error), 3);
  EXPECT_EQ(pdfoutput_add_tiff_buffer(page.data(), 0, 1, 1, error), 3);
  EXPECT_STREQ(error,
               "pdfoutput_add_tiff_buffer : buffer == NULL || buffer_size == 0 || start_page < 0");
  EXPECT_EQ(pdfoutput_add_tiff_buffer(page.data(), page.size(), -1, 1, error), 3);
  // The writer's own refusal: a JPEG is no TIFF.
  EXPECT_EQ(pdfoutput_add_tiff_buffer(page.data(), page.size(), 1, 1, error), 3);
  // The writer's own error code is carried in the text, and the glue still answers 3.
  EXPECT_STREQ(error, "pdfoutput_add_tiff_buffer : error 5 adding pages");
  // No page yet.
  EXPECT_EQ(pdfoutput_create(error), 1);
  // Creating a file with no page added answers 1, with the writer's code 11.
  EXPECT_STREQ(error, "pdfoutput_create : error 11 creating file");
}

// A second new_file drops the first PDF without writing it. Create writes the open one and then
// closes it, so a second create finds nothing open.
TEST_F(PdfOutputGlueLoaded, CreateWritesThePdfAndEndsIt) {
  bytes page = jpeg_page();
  std::string first = folder / "first.pdf";
  std::string second = folder / "second.pdf";
  ASSERT_EQ(pdfoutput_new_file(first.c_str(), error), 0) << error;
  ASSERT_EQ(pdfoutput_add_jpeg_buffer(page.data(), page.size(), error), 0) << error;
  // A new file ends the open one unwritten.
  ASSERT_EQ(pdfoutput_new_file(second.c_str(), error), 0) << error;
  ASSERT_EQ(pdfoutput_add_jpeg_buffer(page.data(), page.size(), error), 0) << error;
  ASSERT_EQ(pdfoutput_create(error), 0) << error;
  EXPECT_FALSE(std::filesystem::exists(first));
  bytes pdf = read_bytes(second);
  // The file must hold more than the 8 bytes of a header line, and its first five bytes must be
  // the PDF signature.
  ASSERT_GT(pdf.size(), 8u);
  EXPECT_EQ(std::string(pdf.begin(), pdf.begin() + 5), "%PDF-");
  EXPECT_EQ(pdfoutput_create(error), 1);
  EXPECT_STREQ(error, "pdfoutput_create : no output file created");
}

// Create will not overwrite an existing file: it answers 1 with the writer's code 12, and the six
// bytes already there stay as they were.
TEST_F(PdfOutputGlueLoaded, ATakenNameFailsCreateAndIsLeftAsItWas) {
  bytes page = jpeg_page();
  std::string path = folder / "taken.pdf";
  std::ofstream(path) << "theirs";
  ASSERT_EQ(pdfoutput_new_file(path.c_str(), error), 0) << error;
  ASSERT_EQ(pdfoutput_add_jpeg_buffer(page.data(), page.size(), error), 0) << error;
  EXPECT_EQ(pdfoutput_create(error), 1);
  EXPECT_STREQ(error, "pdfoutput_create : error 12 creating file");
  EXPECT_EQ(read_bytes(path), (bytes{'t', 'h', 'e', 'i', 'r', 's'}));
}

}  // namespace
