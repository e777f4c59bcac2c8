// The thirteen exports driven through libfolmera.so loaded by name: the handle and argument
// checks in their order, the texts of the last error and why an open failed, page analysis, the
// page image list and the image buffers of documents written for each case.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "folmera/pdf_error.h"
#include "folmera_test_document.h"
#include "folmera_test_library.h"

using namespace folmera_test;

namespace {

// One page for write_pdf: its content stream text, the source of its Resources value, and text put
// into the page dictionary right after that value.
struct page_fixture {
  std::string content;  // no Contents entry when empty
  std::string resources = "<< >>";
  // Appended straight after the Resources value with no space in between; no test in this file
  // sets it.
  std::string extra = "";
};

// Pages are objects 3, 5, 7... with their content streams at 4, 6, 8...; the caller's objects
// keep their own numbers (from 100).
std::string write_pdf(const temp_folder& folder, const std::string& name,
                      const std::vector<page_fixture>& pages,
                      const std::vector<std::pair<int, std::string>>& objects = {}) {
  // Objects 1 and 2 are always the catalog and the page tree; the pages and their content streams
  // follow from 3.
  pdf_fixture_writer writer;
  std::string kids;
  // Builds the Kids array in page order; two pages give "3 0 R 5 0 R ".
  for (size_t i = 0; i < pages.size(); ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  writer.object(1, 0, "<< /Type /Catalog /Pages 2 0 R >>");
  writer.object(
      2, 0, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  for (size_t i = 0; i < pages.size(); ++i) {
    // Page i is object 3 + 2i and its content is the next number, so page index 48 would put its
    // content at 100 and meet the caller's first object; up to 48 pages stay clear.
    int number = static_cast<int>(3 + 2 * i);
    std::string contents =
        pages[i].content.empty() ? "" : " /Contents " + std::to_string(number + 1) + " 0 R";
    writer.object(number, 0,
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]" + contents +
                      " /Resources " + pages[i].resources + pages[i].extra + " >>");
    // The content object is written only when there is content, so the number after an empty
    // page's own stays unused.
    if (!pages[i].content.empty())
      writer.object(number + 1, 0, stream_object("", pages[i].content));
  }
  // Caller objects go in after the pages, in the order given; their numbers are not checked
  // against the page numbers.
  for (const auto& [number, body] : objects) writer.object(number, 0, body);
  // The trailer names object 1 as Root, so the catalog written above is where the library starts.
  writer.end_revision("/Root 1 0 R");
  std::string path = folder.file(name);
  // The file lands in the test's temporary folder; its path is what each test opens.
  write_file(path, writer.bytes());
  return path;
}

// Reads two bytes little-endian; each byte goes through uint8_t first so a byte of 0x80 or more is
// not sign-extended. Bytes 0x2a 0x00 give 42.
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
// Joins two 16-bit halves, low half first; at + 3 must lie inside b, as nothing here checks the
// size.
uint32_t le32(const std::string& b, size_t at) {
  return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

// The value of a tag in the TIFF's only directory.
uint32_t tiff_tag(const std::string& tiff, uint16_t tag) {
  // Takes the directory to start at offset 8, where the TIFFs in these tests put it, and reads its
  // entry count there.
  uint16_t count = le16(tiff, 8);
  for (uint16_t i = 0; i < count; ++i) {
    // Entries are 12 bytes each from offset 10: tag, type, count, then a four-byte value or
    // offset.
    size_t at = 10 + 12u * i;
    if (le16(tiff, at) != tag) continue;
    // A single SHORT (type 3, count 1) sits in the low two bytes of the value field; anything else
    // returns the whole four bytes, which for a multi-value entry is its offset, e.g. tag 258 with
    // count 3 gives 222.
    return le16(tiff, at + 2) == 3 && le32(tiff, at + 4) == 1 ? le16(tiff, at + 8)
                                                              : le32(tiff, at + 8);
  }
  // A tag not in the directory gives 0xffffffff, which no expected value here equals.
  return 0xffffffff;
}

// Each test gets its own loaded library and temporary folder; the folder holds every PDF and TIFF
// the test writes.
class exports_test : public ::testing::Test {
 protected:
  // A library that failed to load stops the test before its body runs, printing the path that was
  // tried.
  void SetUp() override { ASSERT_TRUE(lib.loaded()) << folmera_library::path(); }
  folmera_library lib;
  temp_folder folder;
};

TEST_F(exports_test, OnlyTheThirteenExportsAreVisible) {
  std::string output;
  // Lists only the symbols the shared object defines in its dynamic table, i.e. what a loader can
  // find by name.
  ASSERT_EQ(run_program({"nm", "-D", "--defined-only", folmera_library::path()}, &output), 0);
  std::set<std::string> names;
  std::istringstream lines(output);
  // Each defined symbol line carries address, type and name, so reading in threes keeps the name
  // in the third slot.
  std::string address, type, name;
  while (lines >> address >> type >> name) names.insert(name);
  std::set<std::string> expected = {"folmera_open_pdf",
                                    "folmera_close_pdf",
                                    "folmera_page_count",
                                    "folmera_page_size",
                                    "folmera_page_analyse_contents",
                                    "folmera_page_image_count",
                                    "folmera_page_image_info",
                                    "folmera_page_image_buffer",
                                    "folmera_page_image_metadata",
                                    "folmera_page_image_dict",
                                    "folmera_free_pdf_memory",
                                    "folmera_last_error",
                                    "folmera_open_failure"};
  // Comparing whole sets fails on an extra export as well as on a missing one; the nm output is
  // printed on failure.
  EXPECT_EQ(names, expected) << output;
}

TEST_F(exports_test, InvalidHandles) {
  // Exports that return a status answer a null handle with PDFERR_PARAMETER; those that return a
  // pointer answer with null.
  EXPECT_EQ(lib.close_pdf(nullptr), PDFERR_PARAMETER);
  EXPECT_EQ(lib.last_error(nullptr), nullptr);
  int32_t count = 5;
  EXPECT_EQ(lib.page_count(nullptr, &count), PDFERR_PARAMETER);
  int32_t len = 0;
  EXPECT_EQ(lib.image_buffer(nullptr, 1, 1, 0, &len), nullptr);
  // Freeing through no handle does nothing (and cannot crash).
  char stray[4];
  lib.free_memory(nullptr, stray);
  // Null, blank and missing file names all give no handle; the next test checks the reason each
  // leaves behind.
  EXPECT_EQ(lib.open_pdf(nullptr, nullptr), nullptr);
  EXPECT_EQ(lib.open_pdf("", nullptr), nullptr);
  EXPECT_EQ(lib.open_pdf(folder.file("missing.pdf").c_str(), nullptr), nullptr);
}

// A failed open leaves no handle to ask for its text: the library keeps it, with why the open
// failed, until the next open.
TEST_F(exports_test, AFailedOpenSaysWhyWithoutAHandle) {
  // A one-page file that is the source for both encrypted copies below.
  std::string plain = write_pdf(folder, "plain.pdf", {{"BT ET"}});
  std::string locked = folder.file("locked.pdf");
  std::string aes256 = folder.file("aes256.pdf");
  // User password "u", owner password "o", 128-bit AES: opening needs one of the two passwords.
  ASSERT_EQ(run_program({"qpdf", "--encrypt", "u", "o", "128", "--use-aes=y", "--", plain, locked}),
            0);
  // An empty user password with 256-bit keys, so no password is needed to read it; the rows expect
  // this scheme refused, with or without the owner password.
  ASSERT_EQ(run_program({"qpdf", "--encrypt", "", "o", "256", "--", plain, aes256}), 0);
  struct row {
    std::string path;
    const char* password;
    int32_t reason;
    std::string text;
  };
  // Each row: the path, the password passed, the reason code expected and the exact text; the
  // missing-file text carries the full path.
  const row rows[] = {
      {"", nullptr, PDFOPEN_UNREADABLE, "folmera_open_pdf : filename is null or blank"},
      {folder.file("missing.pdf"), nullptr, PDFOPEN_UNREADABLE,
       "prepare_pdfstream_read : 2 : error opening file " + folder.file("missing.pdf")},
      {locked, nullptr, PDFOPEN_PASSWORD, "init_pdffile : Invalid password"},
      {locked, "x", PDFOPEN_PASSWORD, "init_pdffile : Invalid password"},
      {aes256, nullptr, PDFOPEN_ENCRYPTION,
       "init_pdffile : Encrypt V 5 R 6 (AES-256) is not supported"},
      {aes256, "o", PDFOPEN_ENCRYPTION,
       "init_pdffile : Encrypt V 5 R 6 (AES-256) is not supported"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(lib.open_pdf(r.path.c_str(), r.password), nullptr);
    // Kept through other exports, as no last-error text is.
    EXPECT_EQ(lib.close_pdf(nullptr), PDFERR_PARAMETER);
    char text[1024];
    // Copies the text into the buffer and returns the reason code.
    EXPECT_EQ(lib.open_failure(text, sizeof text), r.reason);
    EXPECT_EQ(text, r.text);
    // Cut to fit, or not written at all.
    char cut[8];
    // An 8-byte buffer holds the first 7 characters and a terminator: "folmera_open_pdf ..." gives
    // "folmera".
    EXPECT_EQ(lib.open_failure(cut, sizeof cut), r.reason);
    EXPECT_EQ(std::string(cut), r.text.substr(0, 7));
    // Marks the buffer so a write through a zero size would show; a zero size and a null buffer
    // both still return the reason.
    cut[0] = 'x';
    EXPECT_EQ(lib.open_failure(cut, 0), r.reason);
    EXPECT_EQ(lib.open_failure(nullptr, 8), r.reason);
    EXPECT_EQ(cut[0], 'x');
  }
  // An open that succeeds leaves nothing to say.
  folmera_pdf* pdf = lib.open_pdf(locked.c_str(), "u");
  ASSERT_NE(pdf, nullptr);
  char text[64] = "unchanged";
  // After a successful open the reason is PDFOPEN_OPENED and the buffer is overwritten with an
  // empty string.
  EXPECT_EQ(lib.open_failure(text, sizeof text), PDFOPEN_OPENED);
  EXPECT_STREQ(text, "");
  lib.close_pdf(pdf);
}

TEST_F(exports_test, MessagesAndTheOrderOfChecks) {
  // Page 1 draws a 2 x 2 gray image whose Flate data inflates to "abcd"; page 2 draws nothing.
  std::string path = write_pdf(
      folder, "two.pdf",
      {{"q 10 0 0 10 0 0 cm /Im1 Do Q", "<< /XObject << /Im1 100 0 R >> >>"}, {"BT ET", "<< >>"}},
      {{100, stream_object("/Type /XObject /Subtype /Image /Width 2 /Height 2 /BitsPerComponent 8 "
                           "/ColorSpace /DeviceGray /Filter /FlateDecode",
                           deflate("abcd"))}});
  library_pdf doc(lib, path);
  folmera_pdf* pdf = doc.get();
  ASSERT_NE(pdf, nullptr);
  int32_t count = -1, len = 0, a = 0, b = 0, c = 0;
  folmera_page_area area{};
  folmera_image_info info{};
  // Each row makes one call that must fail as named and then checks the handle's text. Pairs of
  // rows show which check runs first: page_size and analyse test their out pointers before the
  // page (page 9 passes), image_buffer tests the kind before the page and the page before len, and
  // image_info tests the page before info. Some texts end in a newline and some do not; they are
  // compared exactly.
  struct row {
    const char* what;
    std::function<bool()> call;
    const char* text;
  } rows[] = {
      {"image count of page 3", [&] { return lib.image_count(pdf, 3, &count) == PDFERR_PARAMETER; },
       "folmera_page_image_count : File has 2 pages. Invalid page 3\n"},
      {"image count without out",
       [&] { return lib.image_count(pdf, 1, nullptr) == PDFERR_PARAMETER; },
       "folmera_page_image_count : count is null"},
      {"page count without out", [&] { return lib.page_count(pdf, nullptr) == PDFERR_PARAMETER; },
       "folmera_page_count : count is null"},
      {"size of page 0", [&] { return lib.page_size(pdf, 0, &area) == PDFERR_PARAMETER; },
       "folmera_page_size : 0 : invalid page number. file has 2 pages"},
      {"size without out", [&] { return lib.page_size(pdf, 9, nullptr) == PDFERR_PARAMETER; },
       "folmera_page_size : area parameter is NULL"},
      {"analyse without outs",
       [&] { return lib.analyse(pdf, 9, &a, nullptr, &c) == PDFERR_PARAMETER; },
       "folmera_page_analyse_contents : has_text == NULL || has_paths == NULL || has_xobjects == "
       "NULL"},
      {"analyse page 3", [&] { return lib.analyse(pdf, 3, &a, &b, &c) == PDFERR_PARAMETER; },
       "folmera_page_analyse_contents : File has 2 pages. Invalid page 3\n"},
      {"kind 3 before the page", [&] { return lib.image_buffer(pdf, 9, 1, 3, &len) == nullptr; },
       "folmera_page_image_buffer : Kind 3 is not valid"},
      {"kind -1", [&] { return lib.image_buffer(pdf, 1, 1, -1, &len) == nullptr; },
       "folmera_page_image_buffer : Kind -1 is not valid"},
      {"buffer page before len", [&] { return lib.image_buffer(pdf, 3, 1, 0, nullptr) == nullptr; },
       "folmera_page_image_buffer : File has 2 pages. Invalid page 3\n"},
      {"buffer without len", [&] { return lib.image_buffer(pdf, 1, 1, 0, nullptr) == nullptr; },
       "folmera_page_image_buffer : len is null"},
      {"info page before info",
       [&] { return lib.image_info(pdf, 0, 1, nullptr) == PDFERR_PARAMETER; },
       "folmera_page_image_info : File has 2 pages. Invalid page 0\n"},
      {"info without out", [&] { return lib.image_info(pdf, 1, 1, nullptr) == PDFERR_PARAMETER; },
       "folmera_page_image_info : info is null"},
      {"image 2 of 1", [&] { return lib.image_info(pdf, 1, 2, &info) == PDFERR_PARAMETER; },
       "folmera_page_image_info : Page has 1 images. Invalid image 2\n"},
      {"page without images", [&] { return lib.image_dict(pdf, 2, 1, &len) == nullptr; },
       "folmera_page_image_dict : Page has 0 images. Invalid image 1\n"},
      {"no metadata", [&] { return lib.image_metadata(pdf, 1, 1, &len) == nullptr; },
       "folmera_page_image_ctm : Image 1 on Page 1 does not have Meta data"},
      {"gray is a one-sample TIFF",
       [&] {
         // Kind 2 is a TIFF; with one gray sample per pixel the bits-per-sample value fits in its
         // entry, so the pixels start at 222 (six bytes sooner than the RGB layout) and 222 + 4 =
         // 226 bytes.
         bool ok = false;
         std::string tiff = lib.buffer(pdf, 1, 1, 2, &ok);
         return ok && tiff.size() == 226 && tiff.substr(222) == "abcd";
       },
       ""},
  };
  // The last row succeeds and expects empty text, so a success right after a failure clears it.
  for (const row& r : rows) {
    EXPECT_TRUE(r.call()) << r.what;
    EXPECT_EQ(lib.error_text(pdf), r.text) << r.what;
  }
  // A success leaves no text; a failure's text is gone after any other export, also a free.
  ASSERT_EQ(lib.page_count(pdf, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(lib.last_error(pdf), nullptr);
  // Sets a failure text, then a free of a null pointer through the handle must clear it.
  EXPECT_EQ(lib.image_count(pdf, 3, &count), PDFERR_PARAMETER);
  lib.free_memory(pdf, nullptr);
  EXPECT_EQ(lib.last_error(pdf), nullptr);
  // Page 2's MediaBox of 612 x 792 points comes back in inches: 612 / 72 = 8.5 and 792 / 72 = 11.
  EXPECT_EQ(lib.page_size(pdf, 2, &area), 0);
  EXPECT_FLOAT_EQ(area.x1, 8.5f);
  EXPECT_FLOAT_EQ(area.y1, 11.0f);
  // The 2 x 2 gray image's info, checked after all the failed calls above.
  ASSERT_EQ(lib.image_info(pdf, 1, 1, &info), 0);
  EXPECT_EQ(info.width, 2);
  EXPECT_EQ(info.kind, PDFIMAGE_KIND_GRAY);
}

TEST_F(exports_test, AnalysisOfTextPathsFormsAndClips) {
  // The form has an empty stream; the image is one uncompressed RGB pixel "abc".
  std::string form = stream_object("/Type /XObject /Subtype /Form /BBox [0 0 1 1]", "");
  std::string image = stream_object(
      "/Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace "
      "/DeviceRGB",
      "abc");
  // Pages 1, 4 and 5 share this Resources value naming both XObjects.
  std::string xobjects = "<< /XObject << /Fm1 100 0 R /Im1 101 0 R >> >>";
  std::string path = write_pdf(folder, "analyse.pdf",
                               {{"/Fm1 Do", xobjects},
                                {"0 0 10 10 re W n", "<< >>"},
                                {"BT /F1 12 Tf (x) Tj ET 0 0 m 5 5 l S", "<< >>"},
                                {"q 1 0 0 1 0 0 cm /Im1 Do Q", xobjects},
                                {"", xobjects},
                                {"1 2 3", "<< >>"}},
                               {{100, form}, {101, image}});
  library_pdf doc(lib, path);
  ASSERT_NE(doc.get(), nullptr);
  // Each row: the page, analyse's status, its three flags, and the image count, where -1 means
  // image_count must fail.
  struct row {
    int page;
    int32_t status, text, paths, xobjects, images;
  } rows[] = {
      {1, 0, 1, 0, 1, 0},  // a form is taken for text, and holds no page image
      {2, 0, 0, 1, 0, 0},  // a clip path ends with a path-painting operator
      {3, 0, 1, 1, 0, 0},
      {4, 0, 0, 0, 1, 1},
      {5, 0, 0, 0, 0, -1},  // no Contents: nothing drawn, and no list of images
      {6, PDFERR_GENERAL, 0, 0, 0,
       0},  // damaged content; without images it is never parsed for a list
  };
  for (const row& r : rows) {
    // The outs start at 9 so any flag left unwritten shows; page 6 expects zeros even though
    // analyse fails there.
    int32_t text = 9, paths = 9, xobjects = 9;
    EXPECT_EQ(lib.analyse(doc.get(), r.page, &text, &paths, &xobjects), r.status) << r.page;
    EXPECT_EQ(text, r.text) << r.page;
    EXPECT_EQ(paths, r.paths) << r.page;
    EXPECT_EQ(xobjects, r.xobjects) << r.page;
    int32_t count = -1;
    int32_t status = lib.image_count(doc.get(), r.page, &count);
    // A count is checked only where image_count is expected to succeed; page 5 is only checked for
    // a nonzero status.
    if (r.images >= 0) {
      EXPECT_EQ(status, 0) << r.page << lib.error_text(doc.get());
      EXPECT_EQ(count, r.images) << r.page;
    } else {
      EXPECT_NE(status, 0) << r.page;
    }
  }
  // Page 5 again for its exact status and text: the library reports an empty content stream rather
  // than a missing one.
  int32_t count = -1;
  EXPECT_EQ(lib.image_count(doc.get(), 5, &count), PDFERR_GENERAL);
  EXPECT_EQ(lib.error_text(doc.get()), "folmeradll:build_page_images : content stream has 0 size");
}

// Images of 400 x 300 pixels drawn at 200 x 300 points: 144 and 72 pixels per inch, rounded.
TEST_F(exports_test, ImageListTakesTheMatrixOfTheFirstDrawing) {
  // 400 x 300 RGB pixels, 360000 bytes of 0x7f.
  std::string pixels(400 * 300 * 3, '\x7f');
  std::string image = stream_object(
      "/Type /XObject /Subtype /Image /Width 400 /Height 300 /BitsPerComponent 8 "
      "/ColorSpace /DeviceRGB /Filter /FlateDecode",
      deflate(pixels));
  // Object 100 is drawn three times: as Im1 under a 200 x 300 matrix, as Im1 again under the
  // identity, and as Im2.
  std::string path = write_pdf(folder, "ctm.pdf",
                               {{"q 200 0 0 300 0 0 cm /Im1 Do Q /Im1 Do /Im2 Do",
                                 "<< /XObject << /Im1 100 0 R /Im2 100 0 R >> >>"}},
                               {{100, image}});
  library_pdf doc(lib, path);
  ASSERT_NE(doc.get(), nullptr);
  int32_t count = 0;
  ASSERT_EQ(lib.image_count(doc.get(), 1, &count), 0);
  // Im1 once; Im2 is its own name, drawn under the identity.
  ASSERT_EQ(count, 2);
  bool ok = false;
  std::string tiff = lib.buffer(doc.get(), 1, 1, 2, &ok);
  ASSERT_TRUE(ok) << lib.error_text(doc.get());
  // Offsets 206 and 214 hold the numerators of X and Y resolution. X works out as 400 / (200 / 72)
  // = 144 and comes back as 150; Y is 300 / (300 / 72) = 72.
  EXPECT_EQ(le32(tiff, 206), 150u);
  EXPECT_EQ(le32(tiff, 214), 72u);
  // The RGB pixels follow a 228-byte head uncompressed, exactly as inflated from the file.
  EXPECT_EQ(tiff.size(), 228u + pixels.size());
  EXPECT_EQ(tiff.substr(228), pixels);
  // The identity: 400 x 72 pixels per inch = 28800, kept as it is.
  tiff = lib.buffer(doc.get(), 1, 2, 2, &ok);
  ASSERT_TRUE(ok) << lib.error_text(doc.get());
  EXPECT_EQ(le32(tiff, 206), 28800u);
}

TEST_F(exports_test, TheExactTiffOfATwoByTwoRgbImage) {
  std::string pixels = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c";
  std::string path = write_pdf(
      folder, "rgb.pdf", {{"q 2 0 0 2 0 0 cm /Im0 Do Q", "<< /XObject << /Im0 100 0 R >> >>"}},
      {{100, stream_object("/Type /XObject /Subtype /Image /Width 2 /Height 2 /BitsPerComponent 8 "
                           "/ColorSpace /DeviceRGB /Filter /FlateDecode",
                           deflate(pixels))}});
  library_pdf doc(lib, path);
  ASSERT_NE(doc.get(), nullptr);
  bool ok = false;
  std::string tiff = lib.buffer(doc.get(), 1, 1, 2, &ok);
  ASSERT_TRUE(ok) << lib.error_text(doc.get());
  // "II" marks little-endian, then the magic number 42, the first directory at offset 8 and 16
  // entries.
  std::string expected("II\x2a\x00\x08\x00\x00\x00\x10\x00", 10);
  // Each entry is written as tag and type in one little-endian word (tag low), then count, then
  // value, four bytes each.
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    for (uint32_t v : {uint32_t{tag} | uint32_t{type} << 16, count, value})
      for (int i = 0; i < 4; ++i) expected += static_cast<char>(v >> (8 * i));
  };
  // The 16 entries in tag order: new subfile type, width and height 2, three bits-per-sample
  // shorts at 222, no compression, RGB, fill order, strip at 228, orientation, 3 samples per
  // pixel, 2 rows per strip, 12 strip bytes, X and Y resolution rationals at 206 and 214, chunky
  // planar layout, unit inch. Offsets follow from 10 + 16 x 12 = 202 plus a four-byte
  // next-directory word = 206.
  entry(254, 4, 1, 0);
  entry(256, 4, 1, 2);
  entry(257, 4, 1, 2);
  entry(258, 3, 3, 222);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 2);
  entry(266, 3, 1, 1);
  entry(273, 4, 1, 228);
  entry(274, 3, 1, 1);
  entry(277, 3, 1, 3);
  entry(278, 4, 1, 2);
  entry(279, 4, 1, 12);
  entry(282, 5, 1, 206);
  entry(283, 5, 1, 214);
  entry(284, 3, 1, 1);
  entry(296, 3, 1, 2);
  // A next-directory offset of zero ends the chain after this one directory.
  expected += std::string(4, '\0');
  // 2 pixels over 2 points: 72 pixels per inch.
  expected += std::string("\x48\0\0\0\x01\0\0\0\x48\0\0\0\x01\0\0\0", 16);
  // The three BitsPerSample shorts, 8 each, at offset 222.
  expected += std::string("\x08\0\x08\0\x08\0", 6);
  expected += pixels;
  // 228 bytes of head plus the 12 pixel bytes.
  ASSERT_EQ(tiff.size(), 240u);
  EXPECT_EQ(tiff, expected);
  std::string tiff_path = folder.file("rgb.tif");
  write_file(tiff_path, tiff);
  // tiffinfo must read the written file back and exit with status 0.
  EXPECT_EQ(run_program({"tiffinfo", "-D", tiff_path}), 0);
  // Kind 0 is the stored Flate data, kind 1 the pixels.
  EXPECT_EQ(lib.buffer(doc.get(), 1, 1, 0), deflate(pixels));
  EXPECT_EQ(lib.buffer(doc.get(), 1, 1, 1), pixels);
  int32_t len = 0;
  // The dictionary's len is its strlen, so no terminator is counted, unlike the metadata text
  // below, whose len includes one.
  char* dict = lib.image_dict(doc.get(), 1, 1, &len);
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(len, static_cast<int32_t>(strlen(dict)));
  // The text starts with the image's dictionary and carries its /Length as the compressed size,
  // but never the word stream, so no data comes with it.
  EXPECT_EQ(std::string(dict).rfind("<< /Type /XObject /Subtype /Image /Width 2", 0), 0u) << dict;
  EXPECT_NE(std::string(dict).find("/Length " + std::to_string(deflate(pixels).size()) + " >>"),
            std::string::npos)
      << dict;
  EXPECT_EQ(std::string(dict).find("stream"), std::string::npos) << dict;
  // Memory handed out by the library goes back through the same handle.
  lib.free_memory(doc.get(), dict);
}

TEST_F(exports_test, CcittTagsAndRefusals) {
  // The data is never decoded: it goes into the TIFF byte for byte, so any bytes serve.
  std::string data = "not really fax data";
  auto fax = [&](const std::string& extra) {
    return stream_object(
        "/Type /XObject /Subtype /Image /Width 1728 /Height 2200 /BitsPerComponent 1 " + extra,
        data);
  };
  std::string resources =
      "<< /XObject << /I1 100 0 R /I2 101 0 R /I3 102 0 R /I4 103 0 R /I5 104 0 R >> >>";
  // I1 is Group 4 (K -1) with BlackIs1; I2 has no DecodeParms; I3 chains ASCII85 and DCT; I4 puts
  // Flate before CCITT; I5 is K 1 with Rows 10 and Decode [1 0].
  std::string path = write_pdf(
      folder, "fax.pdf", {{"/I1 Do /I2 Do /I3 Do /I4 Do /I5 Do", resources}},
      {{100, fax("/Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 1728 /Rows 2200 /BlackIs1 "
                 "true >>")},
       {101, fax("/Filter /CCITTFaxDecode")},
       {102, fax("/Filter [/ASCII85Decode /DCTDecode]")},
       {103, fax("/Filter [/FlateDecode /CCITTFaxDecode] /DecodeParms [null << /K 0 >>]")},
       {104, fax("/Filter /CCITTFaxDecode /DecodeParms << /K 1 /Rows 10 >> /Decode [1 0]")}});
  library_pdf doc(lib, path);
  ASSERT_NE(doc.get(), nullptr);
  bool ok = false;
  std::string tiff = lib.buffer(doc.get(), 1, 1, 2, &ok);
  ASSERT_TRUE(ok) << lib.error_text(doc.get());
  // K -1 gives compression 4 and photometric 1; the strip byte count is the raw data size and,
  // with a single bits-per-sample value, the data starts at 222.
  EXPECT_EQ(tiff_tag(tiff, 259), 4u);
  EXPECT_EQ(tiff_tag(tiff, 256), 1728u);
  EXPECT_EQ(tiff_tag(tiff, 257), 2200u);
  EXPECT_EQ(tiff_tag(tiff, 262), 1u);
  EXPECT_EQ(tiff_tag(tiff, 279), data.size());
  EXPECT_EQ(tiff.substr(222), data);
  folmera_image_info info{};
  ASSERT_EQ(lib.image_info(doc.get(), 1, 1, &info), 0);
  // A CCITT image reports its own kind and 1 bit per component.
  EXPECT_EQ(info.kind, PDFIMAGE_KIND_CCITT);
  EXPECT_EQ(info.bits_per_component, 1);
  struct row {
    int image;
    const char* text;
  } rows[] = {
      {2, "set_bw_tiff_tags : DecodeParams is NULL"},
      {3, "classify_pdf_image : image stream Filter ARRAY[2] element 0 is neither Flate/LZW"},
      {4, "folmera_page_image_buffer : CCITT with prefixed filter not supported"},
  };
  for (const row& r : rows) {
    // A null len also gives no buffer; only the text after the second call is checked.
    EXPECT_FALSE(lib.image_buffer(doc.get(), 1, r.image, 2, nullptr));
    int32_t len = 0;
    EXPECT_EQ(lib.image_buffer(doc.get(), 1, r.image, 2, &len), nullptr) << r.image;
    EXPECT_EQ(lib.error_text(doc.get()), r.text) << r.image;
  }
  // Group 3 with Decode [1 0] and no BlackIs1: white is one.
  tiff = lib.buffer(doc.get(), 1, 5, 2, &ok);
  ASSERT_TRUE(ok) << lib.error_text(doc.get());
  // K 1 gives compression 3, and Rows 10 stands in for the dictionary's Height 2200 both as height
  // and as rows per strip.
  EXPECT_EQ(tiff_tag(tiff, 259), 3u);
  EXPECT_EQ(tiff_tag(tiff, 262), 1u);
  EXPECT_EQ(tiff_tag(tiff, 257), 10u);
  EXPECT_EQ(tiff_tag(tiff, 278), 10u);
}

// Sizes come from the file: none may lead to a buffer smaller than what is written into it. A
// size too large for a pixel buffer is still described as the file gives it.
TEST_F(exports_test, ImageSizesAreChecked) {
  // Every image carries the same six bytes of data whatever size it claims.
  auto rgb = [](const std::string& size) {
    return stream_object("/Type /XObject /Subtype /Image " + size +
                             " /BitsPerComponent 8 /ColorSpace /DeviceRGB /Filter /FlateDecode",
                         deflate("abcdef"));
  };
  std::string resources =
      "<< /XObject << /A 100 0 R /B 101 0 R /C 102 0 R /D 103 0 R /E 104 0 R >> >>";
  // A has zero width, B 65536 squared pixels, C a negative width, D the largest 32-bit width, and
  // E is a plain 2 x 1 image.
  std::string path = write_pdf(folder, "sizes.pdf", {{"/A Do /B Do /C Do /D Do /E Do", resources}},
                               {{100, rgb("/Width 0 /Height 5")},
                                {101, rgb("/Width 65536 /Height 65536")},
                                {102, rgb("/Width -3 /Height 2")},
                                {103, rgb("/Width 2147483647 /Height 2")},
                                {104, rgb("/Width 2 /Height 1")}});
  library_pdf doc(lib, path);
  ASSERT_NE(doc.get(), nullptr);
  // All four bad sizes refuse a TIFF; image_info refuses only the zero and negative ones and
  // reports the other two as the file gives them.
  for (int image = 1; image <= 4; ++image) {
    int32_t len = 0;
    EXPECT_EQ(lib.image_buffer(doc.get(), 1, image, 2, &len), nullptr) << image;
    EXPECT_NE(lib.error_text(doc.get()).find("is not valid"), std::string::npos) << image;
    folmera_image_info info{};
    if (image == 1 || image == 3) {
      EXPECT_EQ(lib.image_info(doc.get(), 1, image, &info), PDFERR_GENERAL) << image;
      EXPECT_NE(lib.error_text(doc.get()).find("is not valid"), std::string::npos) << image;
    } else {
      EXPECT_EQ(lib.image_info(doc.get(), 1, image, &info), 0) << lib.error_text(doc.get());
      EXPECT_EQ(info.width, image == 2 ? 65536 : 2147483647) << image;
      EXPECT_EQ(info.height, image == 2 ? 65536 : 2) << image;
    }
  }
  bool ok = false;
  // E is 2 x 1 RGB: its six bytes follow the 228-byte head.
  std::string tiff = lib.buffer(doc.get(), 1, 5, 2, &ok);
  ASSERT_TRUE(ok) << lib.error_text(doc.get());
  EXPECT_EQ(tiff.substr(228), "abcdef");
}

// An XObject that says Image but is a bare dictionary is no page image: its "data" would be
// whatever follows it in the file.
TEST_F(exports_test, OnlyStreamsAreListed) {
  // Object 100 claims Length 5 but has no stream; object 101 is a real stream whose Length points
  // at object 102.
  std::string path = write_pdf(
      folder, "dict.pdf", {{"/Im1 Do /Im2 Do", "<< /XObject << /Im1 100 0 R /Im2 101 0 R >> >>"}},
      {{100, "<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /Length 5 >>"},
       {101, stream_object("/Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 "
                           "/ColorSpace /DeviceRGB /Length 102 0 R",
                           "abc")},
       {102, "3"}});
  // The second image's Length is indirect: the writer's direct one is replaced.
  std::string bytes = read_file(path);
  // stream_object writes its own /Length after the given entries; the 25 bytes are replaced with
  // 25, padded with spaces, so no byte offset in the file moves.
  size_t at = bytes.find("/Length 102 0 R /Length 3");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 25, "/Length 102 0 R          ");
  write_file(path, bytes);
  library_pdf doc(lib, path);
  ASSERT_NE(doc.get(), nullptr) << path;
  int32_t count = 0;
  // Only the stream counts, so the bare dictionary adds nothing.
  ASSERT_EQ(lib.image_count(doc.get(), 1, &count), 0) << lib.error_text(doc.get());
  EXPECT_EQ(count, 1);
  // The stream has no filter, so the stored data and the pixels are both "abc".
  EXPECT_EQ(lib.buffer(doc.get(), 1, 1, 0), "abc");
  EXPECT_EQ(lib.buffer(doc.get(), 1, 1, 1), "abc");
}

TEST_F(exports_test, IndexedAndCmykImages) {
  // Four three-byte palette entries, matching the hival of 3 in each color space.
  std::string palette =
      stream_object("", std::string("\x00\x00\x00\xff\x00\x00\x00\xff\x00\x00\x00\xff", 12));
  // Every image is 3 x 2 with the same palette object 110; only the bits per index and the data
  // differ.
  auto indexed = [](const std::string& base, int bits, const std::string& data) {
    return stream_object("/Type /XObject /Subtype /Image /Width 3 /Height 2 /BitsPerComponent " +
                             std::to_string(bits) + " /ColorSpace [/Indexed /" + base +
                             " 3 110 0 R] /Filter /FlateDecode",
                         deflate(data));
  };
  std::string resources = "<< /XObject << /A 100 0 R /B 101 0 R /C 102 0 R /D 103 0 R >> >>";
  std::string path =
      write_pdf(folder, "indexed.pdf", {{"/A Do /B Do /C Do /D Do", resources}},
                {{100, indexed("DeviceRGB", 8, std::string("\x00\x01\x02\x03\x09\x01", 6))},
                 {101, indexed("DeviceRGB", 4, std::string("\x01\x20\x30\x10", 4))},
                 {102, indexed("DeviceRGB", 1, std::string("\xa0\x40", 2))},
                 {103, indexed("DeviceRGB", 1, std::string("\xa0\x40\x00", 3))},
                 {110, palette}});
  library_pdf doc(lib, path);
  ASSERT_NE(doc.get(), nullptr);
  bool ok = false;
  std::string tiff = lib.buffer(doc.get(), 1, 1, 2, &ok);
  ASSERT_TRUE(ok) << lib.error_text(doc.get());
  // An index past the palette reads as entry 0.
  EXPECT_EQ(tiff.substr(228), std::string("\0\0\0\xff\0\0\0\xff\0\0\0\xff\0\0\0\xff\0\0", 18));
  tiff = lib.buffer(doc.get(), 1, 2, 2, &ok);
  ASSERT_TRUE(ok) << lib.error_text(doc.get());
  // Two pixels a byte, high nibble first; a row's odd last nibble is skipped.
  EXPECT_EQ(tiff.substr(228), std::string("\0\0\0\xff\0\0\0\xff\0\0\0\xff\0\0\0\xff\0\0", 18));
  tiff = lib.buffer(doc.get(), 1, 3, 2, &ok);
  ASSERT_TRUE(ok) << lib.error_text(doc.get());
  // The 1-bit image comes back as a bilevel TIFF: one bits-per-sample value, photometric 1, and
  // its two data bytes after 222.
  EXPECT_EQ(tiff.size(), 224u);
  EXPECT_EQ(tiff_tag(tiff, 258), 1u);
  EXPECT_EQ(tiff_tag(tiff, 262), 1u);
  int32_t len = 0;
  // The same image with a third data byte is refused with this text.
  EXPECT_EQ(lib.image_buffer(doc.get(), 1, 4, 2, &len), nullptr);
  EXPECT_EQ(lib.error_text(doc.get()),
            "folmera_page_image_buffer : mismatched in numcomponents in index table and "
            "bitspercomponent");
  folmera_image_info info{};
  ASSERT_EQ(lib.image_info(doc.get(), 1, 2, &info), 0);
  EXPECT_EQ(info.kind, PDFIMAGE_KIND_INDEXED);
  EXPECT_EQ(info.bits_per_component, 4);
}

TEST_F(exports_test, MetadataGivesTheResolution) {
  // The resolution is written as fractions: 300/1 across and 600/2 down, both 300.
  std::string xmp =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description>"
      "<tiff:ImageWidth>2</tiff:ImageWidth><tiff:XResolution>300/1</tiff:XResolution>"
      "<tiff:YResolution>600/2</tiff:YResolution></rdf:Description></rdf:RDF></x:xmpmeta>";
  std::string image = stream_object(
      "/Type /XObject /Subtype /Image /Width 2 /Height 1 /BitsPerComponent 8 "
      "/ColorSpace /DeviceRGB /Filter /FlateDecode /Metadata 101 0 R /SMask 102 0 R",
      deflate("abcdef"));
  std::string path =
      write_pdf(folder, "xmp.pdf", {{"/Im1 Do", "<< /XObject << /Im1 100 0 R >> >>"}},
                {{100, image},
                 {101, stream_object("/Type /Metadata /Subtype /XML", xmp)},
                 {102, stream_object("/Type /XObject /Subtype /Image /Width 2 /Height 1", "ab")}});
  library_pdf doc(lib, path);
  ASSERT_NE(doc.get(), nullptr);
  int32_t len = 0;
  // The metadata text comes back byte for byte, and its len counts a terminator.
  char* text = lib.image_metadata(doc.get(), 1, 1, &len);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text, xmp);
  EXPECT_EQ(len, static_cast<int32_t>(xmp.size() + 1));
  lib.free_memory(doc.get(), text);
  bool ok = false;
  std::string tiff = lib.buffer(doc.get(), 1, 1, 2, &ok);
  ASSERT_TRUE(ok) << lib.error_text(doc.get());
  // Both resolutions come from the metadata as 300, though the image is drawn with no matrix.
  EXPECT_EQ(le32(tiff, 206), 300u);
  EXPECT_EQ(le32(tiff, 214), 300u);
  folmera_image_info info{};
  ASSERT_EQ(lib.image_info(doc.get(), 1, 1, &info), 0);
  // The SMask entry makes the kind MASKED rather than plain RGB.
  EXPECT_EQ(info.kind, PDFIMAGE_KIND_MASKED);
}

}  // namespace

namespace {

// The probe loads the library by name through the platform loader, as the service does.
TEST_F(exports_test, ProbeAnswersAndErrors) {
  // Page 1 draws a 2 x 1 RGB image of these six bytes under a 2 x 1 matrix; page 2 draws nothing.
  std::string pixels = "\x01\x02\x03\x04\x05\x06";
  std::string path = write_pdf(
      folder, "probe.pdf",
      {{"q 2 0 0 1 0 0 cm /Im0 Do Q", "<< /XObject << /Im0 100 0 R >> >>"}, {"BT ET", "<< >>"}},
      {{100, stream_object("/Type /XObject /Subtype /Image /Width 2 /Height 1 /BitsPerComponent 8 "
                           "/ColorSpace /DeviceRGB /Filter /FlateDecode",
                           deflate(pixels))}});
  // The probe sits beside the library, and the variable tells it the folder to load from.
  std::string probe = folmera_library::folder() + "/folmera_probe";
  setenv("QUILL_SCAN_KIT_DIR", folmera_library::folder().c_str(), 1);
  // Each row: the probe's arguments, its exit status and its whole output. Kind 1 prints 6 bytes,
  // and a kind 2 TIFF written to a file prints 228 + 6 = 234. The page-3 error ends in a blank
  // line because the library's own text already ends in a newline. No file after "open" exits with
  // 2 and prints nothing.
  struct row {
    std::vector<std::string> arguments;
    int status;
    std::string output;
  } rows[] = {
      {{"pages", path}, 0, "2\n"},
      {{"size", path, "1"}, 0, "0 0 8.5 11\n"},
      {{"analyse", path, "1"}, 0, "has_text 0 has_paths 0 has_xobjects 1\n"},
      {{"images", path, "1"}, 0, "1\n"},
      {{"images", path, "3"},
       1,
       "error: folmera_page_image_count : File has 2 pages. Invalid page 3\n\n"},
      {{"info", path, "1", "1"}, 0, "width 2 height 1 bits 8 kind 6\n"},
      {{"buffer", path, "1", "1", "1"}, 0, "6\n"},
      {{"buffer", path, "1", "1", "2", folder.file("probe.tif")}, 0, "234\n"},
      {{"buffer", path, "1", "1", "7"},
       1,
       "error: folmera_page_image_buffer : Kind 7 is not valid\n"},
      {{"meta", path, "1", "1"},
       1,
       "error: folmera_page_image_ctm : Image 1 on Page 1 does not have Meta data\n"},
      {{"pages", folder.file("none.pdf")},
       1,
       "error: " + folder.file("none.pdf") + " cannot be opened\n"},
      {{"open"}, 2, ""},
  };
  for (const row& r : rows) {
    std::vector<std::string> argv = {probe};
    argv.insert(argv.end(), r.arguments.begin(), r.arguments.end());
    std::string output;
    EXPECT_EQ(run_program(argv, &output), r.status) << r.arguments[0];
    EXPECT_EQ(output, r.output) << r.arguments[0];
  }
  // The TIFF the probe wrote holds the six pixels after its 228-byte head.
  EXPECT_EQ(read_file(folder.file("probe.tif")).substr(228), pixels);
  temp_folder empty;
  // An empty folder holds no library, so loading fails and the probe exits with 1.
  setenv("QUILL_SCAN_KIT_DIR", empty.path().c_str(), 1);
  std::string output;
  EXPECT_EQ(run_program({probe, "pages", path}, &output), 1);
  EXPECT_EQ(output.rfind("error: cannot load the library: (126)", 0), 0u) << output;
  // Unset so no later test finds the variable left over.
  unsetenv("QUILL_SCAN_KIT_DIR");
}

}  // namespace
