// The PDF reader glue through the real libfolmera.so of the build's bin folder, on files made by
// img2pdf, Ghostscript and the fixture writer: loading and binding, the document it keeps open,
// the texts of every refusal, and a close from another thread.
#include "documents/folmera_glue.h"
#include "folmera_test_support.h"
#include "platform/library.h"
#include "service/error_text.h"
#include "tests/documents/pdf_fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

using namespace pdf_fixtures;

namespace {

// Gives back the folder named by QUILL_TEST_BIN, or an empty string when that variable is unset,
// so folmera_init and the symlink below are handed "" rather than a null pointer.
std::string bin_folder() {
  const char* bin = std::getenv("QUILL_TEST_BIN");
  return bin != nullptr ? bin : "";
}

// Each test loads the library fresh in SetUp and unloads it in TearDown, so no document, counted
// page or image buffer is carried from one test into the next. All calls share the one error
// buffer.
class FolmeraGlue : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starting at -1 shows whether folmera_init wrote the flag at all. A 1 means the library was
    // found and bound; the FolmeraGlueMissing test shows 0 when it is absent.
    int available = -1;
    ASSERT_EQ(folmera_init(bin_folder().c_str(), &available, error), 0) << error;
    ASSERT_EQ(available, 1);
  }
  // Unloading here means the next SetUp binds again from scratch, which also covers the init path
  // once per test.
  void TearDown() override { folmera_unload(); }

  // A page of one image per size, from the fixture writer.
  std::string images_file(const std::string& name, const std::vector<std::pair<int, int>>& sizes) {
    std::string path = folder.file(name);
    write_file(path, images_pdf(sizes));
    return path;
  }

  // img2pdf pages: a G4 page (300 dpi) and a colour JPEG page.
  std::string scanned_file(const std::string& name, int g4_pages) {
    // Builds g4_pages bitonal pages plus one colour photo, so the PDF has g4_pages + 1 pages: one
    // G4 page gives 2, two give 3. Page i uses seed i, so a test can regenerate page 0 and compare
    // it bit for bit.
    std::vector<std::string> images;
    for (int i = 0; i < g4_pages; ++i) {
      pix_ptr page = bitonal_page(850, 1100, i);
      images.push_back(folder.file("g4_" + std::to_string(i) + ".tif"));
      // EXPECT rather than ASSERT, because a fatal assertion cannot return from a helper that
      // returns a string. A failed write is recorded and img2pdf then reports its own failure.
      EXPECT_TRUE(write_g4_tiff(page.get(), images.back(), 100));
    }
    pix_ptr photo = gradient_page(320, 240, true);
    images.push_back(folder.file("photo.jpg"));
    EXPECT_TRUE(write_jpeg(photo.get(), images.back(), 72));
    std::string path = folder.file(name);
    std::string failure;
    EXPECT_TRUE(pdf_fixtures::img2pdf(images, path, &failure)) << failure;
    return path;
  }

  int count(const std::string& path) {
    int pages = -1;
    // Seeded with password so that the check below proves the glue overwrote the refusal with none
    // on success, rather than leaving it untouched.
    folmera_refusal refusal = folmera_refusal::password;
    int rc = folmera_get_page_count(path.c_str(), nullptr, &pages, &refusal, error);
    EXPECT_EQ(refusal, folmera_refusal::none);
    // On failure the negated return code comes back, e.g. rc 1 gives -1, which can never equal the
    // positive page count a test expects.
    return rc == 0 ? pages : -rc;
  }

  // The image as Leptonica reads the TIFF the glue handed out.
  pix_ptr image(int page, int number) {
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    // A failure returns null so the caller's ASSERT_NE prints the error text. The glue's buffer is
    // only decoded into a pix here and is not freed, so the pix stays valid after later fetches.
    if (folmera_get_image(page, number, &buffer, &size, error) != 0) return nullptr;
    return pix_ptr(pixReadMemTiff(buffer, size, 0));
  }

  folmera_test::temp_folder folder;
  // Zeroed so that EXPECT_STREQ on it is defined even before any call has written a text.
  char error[ERROR_TEXT_SIZE] = {};
};

TEST_F(FolmeraGlue, CountsAnalysesAndHandsOutThePagesImages) {
  std::string scanned = scanned_file("scanned.pdf", 1);
  ASSERT_EQ(count(scanned), 2) << error;
  int has_images = -1, has_lines = -1, has_data = -1, images = -1;
  // Page 1 is the single G4 scan: images are reported, while lines and data are not.
  ASSERT_EQ(folmera_analyse_page(1, &has_images, &has_lines, &has_data, error), 0) << error;
  EXPECT_EQ((std::vector<int>{has_images, has_lines, has_data}), (std::vector<int>{1, 0, 0}));
  ASSERT_EQ(folmera_image_count(1, &images, error), 0) << error;
  EXPECT_EQ(images, 1);
  pix_ptr g4 = image(1, 1);
  ASSERT_NE(g4, nullptr) << error;
  // Regenerating page 0 with the same seed and size and requiring pixEqual proves the G4 samples
  // come back bit for bit through the PDF and the TIFF the glue writes.
  pix_ptr source = bitonal_page(850, 1100, 0);
  l_int32 same = 0;
  pixEqual(g4.get(), source.get(), &same);
  EXPECT_EQ(same, 1);

  // get_image only serves the page last passed to folmera_image_count (see the next test), so page
  // 2 is counted before its image is fetched.
  ASSERT_EQ(folmera_image_count(2, &images, error), 0) << error;
  pix_ptr photo = image(2, 1);
  ASSERT_NE(photo, nullptr) << error;
  // The photo is lossy JPEG, so only its size and its 32-bit colour depth are checked, not its
  // samples.
  EXPECT_EQ(pixGetWidth(photo.get()), 320u);
  EXPECT_EQ(pixGetHeight(photo.get()), 240u);
  EXPECT_EQ(pixGetDepth(photo.get()), 32u);
}

TEST_F(FolmeraGlue, ImagesComeOnlyFromTheCountedPage) {
  std::string three = scanned_file("three.pdf", 2);
  ASSERT_EQ(count(three), 3) << error;
  int images = 0;
  ASSERT_EQ(folmera_image_count(2, &images, error), 0) << error;
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  // The trailing number in the text is the page last counted, 2 here, not a count of pages. Asking
  // for another page is refused even though page 3 exists.
  EXPECT_EQ(folmera_get_image(3, 1, &buffer, &size, error), 1);
  EXPECT_STREQ(error, "folmera_get_image : page 3 not available, number available is 2");
  // Page 2 holds one image, so number 0 (below 1) and number 2 (past the end) get the same text as
  // a wrong page.
  for (int number : {0, 2}) {
    EXPECT_EQ(folmera_get_image(2, number, &buffer, &size, error), 1);
    EXPECT_STREQ(error, "folmera_get_image : page 2 not available, number available is 2");
  }
  // A null out-pointer is refused. buffer is still null afterwards, which also shows that none of
  // the failed calls above wrote into it.
  EXPECT_EQ(folmera_get_image(2, 1, nullptr, &size, error), 1);
  EXPECT_STREQ(error, "folmera_get_image : buffer == NULL || buffer_size == NULL");
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(FolmeraGlue, EachImageOfAPageInTurn) {
  // One page with three images of distinct widths (60, 30, 50), so each fetch can be matched to
  // its position on the page.
  std::string page = images_file("three_images.pdf", {{60, 40}, {30, 20}, {50, 50}});
  ASSERT_EQ(count(page), 1) << error;
  int has_images = 0, has_lines = -1, has_data = -1, images = 0;
  ASSERT_EQ(folmera_analyse_page(1, &has_images, &has_lines, &has_data, error), 0) << error;
  EXPECT_EQ((std::vector<int>{has_images, has_lines, has_data}), (std::vector<int>{1, 0, 0}));
  ASSERT_EQ(folmera_image_count(1, &images, error), 0) << error;
  ASSERT_EQ(images, 3);
  // The first buffer is given back when the second is fetched (the leak check would see it).
  uint8_t* first = nullptr;
  uint32_t first_size = 0;
  ASSERT_EQ(folmera_get_image(1, 1, &first, &first_size, error), 0) << error;
  // Decoded before the second fetch, since that fetch gives this buffer back and the pointer in
  // first is no longer to be read after it.
  pix_ptr one(pixReadMemTiff(first, first_size, 0));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(pixGetWidth(one.get()), 60u);
  pix_ptr expected = fixture_rgb_image(60, 40, 1);
  l_int32 same = 0;
  pixEqual(one.get(), expected.get(), &same);
  EXPECT_EQ(same, 1);
  pix_ptr two = image(1, 2);
  ASSERT_NE(two, nullptr) << error;
  EXPECT_EQ(pixGetWidth(two.get()), 30u);
  pix_ptr three = image(1, 3);
  ASSERT_NE(three, nullptr) << error;
  EXPECT_EQ(pixGetWidth(three.get()), 50u);
  // Freeing twice, after the buffers have already been handed back by later fetches, must be
  // harmless: the second call has nothing to free.
  folmera_free_image_buffer();
  folmera_free_image_buffer();
}

TEST_F(FolmeraGlue, TextBesideAnImageIsData) {
  std::string path = folder.file("text_image.pdf");
  write_file(path, text_and_image_pdf(40, 30));
  ASSERT_EQ(count(path), 1) << error;
  // has_images and has_data start at 0 and has_lines at -1, so each expected value must have been
  // written by the call, not left as seeded.
  int has_images = 0, has_lines = -1, has_data = 0;
  ASSERT_EQ(folmera_analyse_page(1, &has_images, &has_lines, &has_data, error), 0) << error;
  // The text sets has_data alongside has_images, while has_lines stays 0.
  EXPECT_EQ((std::vector<int>{has_images, has_lines, has_data}), (std::vector<int>{1, 0, 1}));
}

TEST_F(FolmeraGlue, CountingASecondFileClosesTheFirst) {
  std::string scanned = scanned_file("scanned.pdf", 2);
  std::string single = images_file("single.pdf", {{20, 20}});
  ASSERT_EQ(count(scanned), 3) << error;
  int images = 0;
  // Page 3 of the first document is counted and its image fetched, so there is state to be
  // discarded when the next file is counted.
  ASSERT_EQ(folmera_image_count(3, &images, error), 0) << error;
  ASSERT_NE(image(3, 1), nullptr) << error;
  ASSERT_EQ(count(single), 1) << error;
  int has_images = 0, has_lines = 0, has_data = 0;
  // The valid range now comes from the single-page file, 1-1, so page 3 is out of range.
  EXPECT_EQ(folmera_analyse_page(3, &has_images, &has_lines, &has_data, error), 1);
  EXPECT_STREQ(error, "folmera_analyse_page : invalid page 3, valid range 1-1");
  // The counted page went with the first document.
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(folmera_get_image(3, 1, &buffer, &size, error), 1);
  // After the switch the counted page reads 0, so no page's images can be fetched until one is
  // counted again.
  EXPECT_STREQ(error, "folmera_get_image : page 3 not available, number available is 0");
}

TEST_F(FolmeraGlue, PagesOutsideTheDocumentAreRefused) {
  std::string two = scanned_file("two.pdf", 1);
  ASSERT_EQ(count(two), 2) << error;
  int has_images = 0, has_lines = 0, has_data = 0, images = 0;
  // Both 0 and one past the last page are refused, by analyse and by image_count alike, with the
  // range of the open document in the text.
  for (int page : {0, 3}) {
    EXPECT_EQ(folmera_analyse_page(page, &has_images, &has_lines, &has_data, error), 1);
    EXPECT_EQ(std::string(error),
              "folmera_analyse_page : invalid page " + std::to_string(page) + ", valid range 1-2");
    EXPECT_EQ(folmera_image_count(page, &images, error), 1);
    EXPECT_EQ(std::string(error),
              "folmera_image_count : invalid page " + std::to_string(page) + ", valid range 1-2");
  }
  // A null for any one of the three out-pointers is refused with code 1, the same code as a bad
  // page.
  EXPECT_EQ(folmera_analyse_page(1, nullptr, &has_lines, &has_data, error), 1);
  EXPECT_STREQ(
      error, "folmera_analyse_page : has_images == NULL || has_lines == NULL || has_data == NULL");
  EXPECT_EQ(folmera_image_count(1, nullptr, error), 1);
  EXPECT_STREQ(error, "folmera_image_count : num_images == NULL");
}

TEST_F(FolmeraGlue, AFileItCannotOpenIsReportedWithTheLibrarysReason) {
  std::string scanned = scanned_file("scanned.pdf", 1);
  ASSERT_EQ(count(scanned), 2) << error;
  std::string text = folder.file("text.pdf");
  write_file(text, "not a pdf at all\n");
  int pages = 5;
  folmera_refusal refusal = folmera_refusal::none;
  // An unreadable file returns 1 and sets the refusal to unreadable. The library's own reason
  // follows the open_pdf context in the text.
  EXPECT_EQ(folmera_get_page_count(text.c_str(), nullptr, &pages, &refusal, error), 1);
  EXPECT_STREQ(error,
               "folmera_get_page_count:open_pdf : parse_pdf_header : unabled to parse pdf header");
  EXPECT_EQ(refusal, folmera_refusal::unreadable);
  // pages was seeded with 5, so this shows the count is reset to 0 on failure.
  EXPECT_EQ(pages, 0);
  // The earlier document was closed first.
  int has_images = 0, has_lines = 0, has_data = 0;
  EXPECT_EQ(folmera_analyse_page(1, &has_images, &has_lines, &has_data, error), 1);
  EXPECT_STREQ(error, "folmera_analyse_page : no pdf file available");

  // A null num_pages returns 3 rather than 1; the refusal pointer is null here as well and is not
  // what the text names.
  EXPECT_EQ(folmera_get_page_count(text.c_str(), nullptr, nullptr, nullptr, error), 3);
  EXPECT_STREQ(error, "folmera_get_page_count : num_pages is null");
  EXPECT_EQ(folmera_get_page_count("", nullptr, &pages, nullptr, error), 3);
  EXPECT_STREQ(error, "folmera_get_page_count : filename is null or blank");
  // With a null error buffer the call still returns 3 for otherwise valid arguments, so a missing
  // error buffer is itself treated as a bad argument.
  EXPECT_EQ(folmera_get_page_count(text.c_str(), nullptr, &pages, nullptr, nullptr), 3);
}

// Why an encrypted document did not open: no password it was given opens it, or an encryption that
// the library does not decrypt, named from its Encrypt dictionary.
TEST_F(FolmeraGlue, AnEncryptedFileItCannotOpenSaysWhy) {
  std::string open = folder.file("open.pdf");
  write_file(open, images_pdf({{40, 40}}));
  std::string locked = folder.file("locked.pdf");
  std::string aes256 = folder.file("aes256.pdf");
  std::string failure;
  ASSERT_TRUE(lock_pdf(open, locked, &failure)) << failure;
  ASSERT_TRUE(aes256_pdf(open, aes256, &failure)) << failure;
  struct row {
    const std::string* path;
    const char* password;
    folmera_refusal refusal;
    const char* text;
  };
  // A wrong or absent password is refused as password, while the AES-256 file is refused as
  // encryption whatever password it is given, with the Encrypt V and R values in the text.
  const row rows[] = {
      {&locked, nullptr, folmera_refusal::password,
       "folmera_get_page_count:open_pdf : init_pdffile : Invalid password"},
      {&locked, "x", folmera_refusal::password,
       "folmera_get_page_count:open_pdf : init_pdffile : Invalid password"},
      {&aes256, nullptr, folmera_refusal::encryption,
       "folmera_get_page_count:open_pdf : init_pdffile : Encrypt V 5 R 6 (AES-256) is not "
       "supported"},
      {&aes256, "o", folmera_refusal::encryption,
       "folmera_get_page_count:open_pdf : init_pdffile : Encrypt V 5 R 6 (AES-256) is not "
       "supported"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(*r.path + " " + (r.password != nullptr ? r.password : "(none)"));
    int pages = 5;
    folmera_refusal refusal = folmera_refusal::none;
    EXPECT_EQ(folmera_get_page_count(r.path->c_str(), r.password, &pages, &refusal, error), 1);
    EXPECT_EQ(refusal, r.refusal);
    EXPECT_STREQ(error, r.text);
    // No refusal leaves a document open behind it.
    EXPECT_FALSE(folmera_document_available());
  }
  // The user's password opens the locked one, and nothing is refused.
  int pages = 0;
  folmera_refusal refusal = folmera_refusal::password;
  // The locked file needs its user password; the earlier rows show that no password and "x" are
  // both refused.
  ASSERT_EQ(folmera_get_page_count(locked.c_str(), "u", &pages, &refusal, error), 0) << error;
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(refusal, folmera_refusal::none);
}

TEST_F(FolmeraGlue, TheLibrarysOwnTextFollowsTheContext) {
  std::string bytes = images_pdf({{40, 40}});
  // The image's compressed samples are spoilt: the library fails to decode them.
  size_t image = bytes.find("/Subtype /Image");
  ASSERT_NE(image, std::string::npos);
  // Adding 7 skips the keyword "stream" and its newline, so the 12 bytes overwritten are the first
  // compressed samples of the image.
  size_t data = bytes.find("stream\n", image) + 7;
  for (size_t i = data; i < data + 12; ++i) bytes[i] = 'x';
  std::string path = folder.file("spoilt.pdf");
  write_file(path, bytes);
  // Counting and image_count still succeed, since neither decodes the samples; only get_image
  // does.
  ASSERT_EQ(count(path), 1) << error;
  int images = 0;
  ASSERT_EQ(folmera_image_count(1, &images, error), 0) << error;
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(folmera_get_image(1, 1, &buffer, &size, error), 1);
  std::string text(error);
  // Only the context prefix and that some text follows are checked, leaving the library's own
  // wording free to change.
  EXPECT_EQ(text.rfind("folmera_get_image : ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("folmera_get_image : ").size()) << text;
  EXPECT_EQ(buffer, nullptr);
}

TEST(FolmeraGlueMissing, EveryOperationSaysTheLibraryIsNotThere) {
  folmera_test::temp_folder empty;
  // Points the kit lookup at an empty folder so that folmera_init, given no folder of its own,
  // finds no library.
  setenv("QUILL_SCAN_KIT_DIR", empty.path().c_str(), 1);
  char error[ERROR_TEXT_SIZE] = {};
  int available = -1;
  // A missing library is not an init failure: the call returns 0 and reports it through available
  // = 0.
  ASSERT_EQ(folmera_init(nullptr, &available, error), 0) << error;
  EXPECT_EQ(available, 0);
  int pages = 0, a = 0, b = 0, c = 0;
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(folmera_get_page_count("a.pdf", nullptr, &pages, nullptr, error), 1);
  EXPECT_STREQ(error, "folmera_get_page_count : folmera not initialised");
  EXPECT_EQ(folmera_analyse_page(1, &a, &b, &c, error), 1);
  EXPECT_STREQ(error, "folmera_analyse_page : folmera not initialised");
  EXPECT_EQ(folmera_image_count(1, &a, error), 1);
  EXPECT_STREQ(error, "folmera_image_count : folmera not initialised");
  EXPECT_EQ(folmera_get_image(1, 1, &buffer, &size, error), 1);
  EXPECT_STREQ(error, "folmera_get_image : folmera not initialised");
  // Free and close must be callable when nothing was ever loaded, without returning or reporting
  // anything.
  folmera_free_image_buffer();
  folmera_close_document();
  // A null error buffer makes init return 3, as it does for get_page_count.
  EXPECT_EQ(folmera_init(nullptr, &available, nullptr), 3);
  unsetenv("QUILL_SCAN_KIT_DIR");
}

TEST(FolmeraGlueLoading, AnUnusableLibraryOrAMissingExportFailsWithItsText) {
  folmera_test::temp_folder kits;
  // An empty file under the expected name fails at load time with code 1 and the loader's text.
  write_file(kits.file("libfolmera.so"), "");
  char error[ERROR_TEXT_SIZE] = {};
  int available = -1;
  EXPECT_EQ(folmera_init(kits.path().c_str(), &available, error), 1);
  EXPECT_STREQ(error, "folmera_init error loading dll 193 The module is not a valid application.");

  // A real library, but not the reader: none of its exports.
  folmera_test::temp_folder other;
  // A real shared library under the reader's name loads but lacks the exports, so binding fails
  // and the glue is left uninitialised, as the count below shows.
  std::filesystem::create_symlink(bin_folder() + "/librasterel.so", other.file("libfolmera.so"));
  EXPECT_EQ(folmera_init(other.path().c_str(), &available, error), 1);
  EXPECT_STREQ(error, "folmera_init error getting function addresses");
  int pages = 0;
  EXPECT_EQ(folmera_get_page_count("a.pdf", nullptr, &pages, nullptr, error), 1);
  EXPECT_STREQ(error, "folmera_get_page_count : folmera not initialised");

  folmera_functions table{};
  // Loads and binds directly, outside folmera_init, into a zero-initialised table, so non-null
  // entries prove bind_folmera_functions filled them. The module is released with
  // plat_free_library, since the glue never took it.
  plat_module library = load_folmera_library(bin_folder().c_str(), nullptr);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(bind_folmera_functions(library, &table), 0);
  EXPECT_NE(table.page_analyse_contents, nullptr);
  EXPECT_NE(table.open_failure, nullptr);
  plat_free_library(library);
}

// The end of a reservation closes the document on another thread between two operations of an
// import: the import is told, and nothing is read from a closed document.
TEST_F(FolmeraGlue, AClosedDocumentBetweenTwoCallsIsNoLongerAvailable) {
  std::string page = images_file("images.pdf", {{30, 30}, {20, 20}});
  ASSERT_EQ(count(page), 1) << error;
  int images = 0;
  ASSERT_EQ(folmera_image_count(1, &images, error), 0) << error;
  std::thread closer([] { folmera_close_document(); });
  // Joined before the fetch, so the close has fully finished and the fetch meets a closed document
  // rather than racing with the close.
  closer.join();
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(folmera_get_image(1, 1, &buffer, &size, error), 1);
  EXPECT_STREQ(error, "folmera_get_image : no pdf file available");
  // A refused fetch leaves the caller's buffer pointer as it was.
  EXPECT_EQ(buffer, nullptr);
}

// While a holder reads the image buffer, a close from another thread waits for it.
TEST_F(FolmeraGlue, AHoldKeepsTheBufferUntilItEnds) {
  std::string page = images_file("images.pdf", {{300, 200}});
  ASSERT_EQ(count(page), 1) << error;
  int images = 0;
  ASSERT_EQ(folmera_image_count(1, &images, error), 0) << error;
  std::atomic<bool> started{false};
  std::atomic<bool> closed{false};
  std::thread closer;
  {
    // The hold lives to the end of this block; a close started while it lives must not finish
    // until the hold is gone.
    folmera_document_hold hold;
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(folmera_get_image(1, 1, &buffer, &size, error), 0) << error;
    closer = std::thread([&] {
      started = true;
      folmera_close_document();
      closed = true;
    });
    // Waits up to about 500 ms for the closer to start, then 30 ms more, so that a close which
    // ignored the hold would very likely have completed before the check.
    for (int i = 0; i < 500 && !started; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Give the close every chance to run while the buffer is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(closed);
    // The buffer is read while the closer waits, so a close that freed it early could make this
    // decode fail.
    pix_ptr decoded(pixReadMemTiff(buffer, size, 0));
    EXPECT_NE(decoded, nullptr);
    EXPECT_EQ(decoded != nullptr ? pixGetWidth(decoded.get()) : 0u, 300u);
  }
  // The hold ended with the block, so the close can complete and this join returns with closed
  // set, leaving no document to analyse.
  closer.join();
  EXPECT_TRUE(closed);
  int has_images = 0, has_lines = 0, has_data = 0;
  EXPECT_EQ(folmera_analyse_page(1, &has_images, &has_lines, &has_data, error), 1);
  EXPECT_STREQ(error, "folmera_analyse_page : no pdf file available");
}

}  // namespace
