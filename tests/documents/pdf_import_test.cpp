// The PDF roads of the file import, in process through the real rasteriser kit and PDF reader of
// the build's bin folder: the page count of both libraries, the mode table, the reader road (full
// pages, every image), the raster road, the combined road, the page budget, and the events of
// every page and failure.
#include "documents/file_import.h"
#include "documents/folmera_glue.h"
#include "documents/rasterel_glue.h"
#include "folmera_test_document.h"
#include "folmera_test_support.h"
#include "service/routes.h"
#include "tests/documents/image_bombs.h"
#include "tests/documents/import_test_support.h"
#include "tests/documents/pdf_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const char* const k_file = "acquire/file";

std::string bin_folder() {
  const char* bin = std::getenv("QUILL_TEST_BIN");
  return bin != nullptr ? bin : "";
}

pdf_fixtures::pix_ptr decode(const fixtures::bytes& page) {
  return pdf_fixtures::pix_ptr(pixReadMem(page.data(), page.size()));
}

std::string max_pages_event(const std::string& file, int page) {
  return error_event(k_file, file, page, "stopped after reaching max_pages");
}

class PdfImport : public import_test {
 protected:
  void SetUp() override {
    import_test::SetUp();
    start_acquire_session();
    load(true, true);
  }
  void TearDown() override {
    pdfraster_unload();
    folmera_unload();
    import_test::TearDown();
  }

  // Which libraries are there; a missing one is looked for in an empty folder.
  void load(bool rasteriser, bool reader) {
    int available = 0;
    ASSERT_EQ(pdfraster_init(rasteriser ? bin_folder().c_str() : empty_.path().c_str(), nullptr,
                             &available, error_),
              0)
        << error_;
    ASSERT_EQ(available, rasteriser ? 1 : 0);
    ASSERT_EQ(
        folmera_init(reader ? bin_folder().c_str() : empty_.path().c_str(), &available, error_), 0)
        << error_;
    ASSERT_EQ(available, reader ? 1 : 0);
  }

  struct outcome {
    int rc;
    int pages;
    int hit_max;
  };

  outcome import(const std::string& file, int budget, const char* mode = "", int dpi = 0,
                 int bpp = 0) {
    pdf_options options{dpi, bpp, 0};
    const std::string m = mode;
    options.images = m == "fullpage"    ? PDF_IMAGES_FULLPAGE
                     : m == "any"       ? PDF_IMAGES_ANY
                     : m == "rasterise" ? PDF_IMAGES_RASTERISE
                                        : 0;
    outcome out{-99, -1, -1};
    out.rc = acquire_file(METHOD_ACQUIRE_FILE, "a1", file.c_str(), budget, &out.pages, &out.hit_max,
                          &options, error_);
    return out;
  }

  std::string ghostscript(const std::string& name, const std::string& pages) {
    std::string file = path(name);
    std::string failure;
    EXPECT_TRUE(pdf_fixtures::ghostscript_pdf(pages, file, &failure)) << failure;
    return file;
  }

  // img2pdf of Letter-size G4 pages at 100 dpi (seeds from 1) and, when asked, a colour JPEG.
  std::string scanned(const std::string& name, int g4_pages, bool photo) {
    std::vector<std::string> images;
    for (int i = 1; i <= g4_pages; ++i) {
      pdf_fixtures::pix_ptr page = pdf_fixtures::bitonal_page(850, 1100, i);
      images.push_back(path("g4_" + std::to_string(i) + ".tif"));
      EXPECT_TRUE(pdf_fixtures::write_g4_tiff(page.get(), images.back(), 100));
    }
    if (photo) {
      pdf_fixtures::pix_ptr jpeg = pdf_fixtures::gradient_page(320, 240, true);
      images.push_back(path("photo.jpg"));
      EXPECT_TRUE(pdf_fixtures::write_jpeg(jpeg.get(), images.back(), 72));
    }
    std::string file = path(name);
    std::string failure;
    EXPECT_TRUE(pdf_fixtures::img2pdf(images, file, &failure)) << failure;
    return file;
  }

  std::string locked(const std::string& name) {
    std::string open = ghostscript("open_" + name, pdf_fixtures::text_pages(2));
    std::string file = path(name);
    std::string failure;
    EXPECT_TRUE(pdf_fixtures::lock_pdf(open, file, &failure)) << failure;
    return file;
  }

  std::string fixture(const std::string& name, const std::string& bytes) {
    std::string file = path(name);
    pdf_fixtures::write_file(file, bytes);
    return file;
  }

  folmera_test::temp_folder empty_;
};

TEST_F(PdfImport, RasterisedPagesCarryTheDpiTheyWereRenderedAt) {
  std::string file = ghostscript("three.pdf", pdf_fixtures::text_pages(3));
  outcome out = import(file, -1, "rasterise", 100, 1);
  ASSERT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, 3);
  EXPECT_EQ(out.hit_max, 0);
  ASSERT_EQ(get_document_count(), 3);
  for (int i = 1; i <= 3; ++i) {
    document_info info = page_info(i - 1);
    EXPECT_EQ(info.width, 850);
    EXPECT_EQ(info.length, 1100);
    EXPECT_EQ(info.bits_per_sample, 1);
    EXPECT_EQ(info.xresolution, 100);
    EXPECT_EQ(info.yresolution, 100);
    EXPECT_EQ(info.encoding, DOCUMENT_ENCODING_PNG);
  }
  EXPECT_EQ(events(), (std::vector<std::string>{page_event(k_file, file, 1, 1, 1),
                                                page_event(k_file, file, 2, 2, 2),
                                                page_event(k_file, file, 3, 3, 3)}));
  ASSERT_EQ(get_import_count(), 1);
  EXPECT_EQ(import_record(0)->num_images, 3);
  EXPECT_EQ(import_record(0)->start_image, 1);
  EXPECT_STREQ(import_record(0)->content_type, "application/pdf");
}

TEST_F(PdfImport, TheRasterBudgetStopsALongerFileWithItsEvent) {
  std::string five = ghostscript("five.pdf", pdf_fixtures::text_pages(5));
  outcome out = import(five, 2, "rasterise", 20);
  ASSERT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, 2);
  EXPECT_EQ(out.hit_max, 1);
  EXPECT_EQ(get_document_count(), 2);
  EXPECT_EQ(events(), (std::vector<std::string>{page_event(k_file, five, 1, 1, 1),
                                                page_event(k_file, five, 2, 2, 2),
                                                max_pages_event(five, 2)}));
  EXPECT_EQ(import_record(0)->num_images, 2);
  // Colour pages at the dpi asked.
  EXPECT_EQ(page_info(0).bits_per_sample, 32);
  EXPECT_EQ(page_info(0).width, 170);
}

// A file that uses the budget exactly ends as it would without one, on every road.
TEST_F(PdfImport, AFileThatExactlyUsesTheBudgetEndsNormally) {
  std::string two = scanned("two.pdf", 2, false);
  for (const char* mode : {"rasterise", "fullpage", "any", ""}) {
    SCOPED_TRACE(mode);
    outcome out = import(two, 2, mode, 20);
    ASSERT_EQ(out.rc, 0) << error_;
    EXPECT_EQ(out.pages, 2);
    EXPECT_EQ(out.hit_max, 0);
    for (const std::string& line : events())
      EXPECT_EQ(line.find("max_pages"), std::string::npos) << line;
  }
}

TEST_F(PdfImport, TheReaderAndCombinedBudgetsStopWithPagesLeft) {
  std::string three = scanned("three.pdf", 3, false);
  for (const char* mode : {"fullpage", ""}) {
    SCOPED_TRACE(mode);
    terminate_pulse();
    ASSERT_EQ(init_pulse(nullptr, nullptr, error_), 0);
    outcome out = import(three, 2, mode);
    ASSERT_EQ(out.rc, 0) << error_;
    EXPECT_EQ(out.pages, 2);
    EXPECT_EQ(out.hit_max, 1);
    std::vector<std::string> lines = events();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], max_pages_event(three, 2));
  }
  // Images left on the page count as well.
  terminate_pulse();
  ASSERT_EQ(init_pulse(nullptr, nullptr, error_), 0);
  std::string page =
      fixture("images.pdf", pdf_fixtures::images_pdf({{30, 20}, {20, 30}, {25, 25}}));
  outcome out = import(page, 2, "any");
  ASSERT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, 2);
  EXPECT_EQ(out.hit_max, 1);
  EXPECT_EQ(events().back(), max_pages_event(page, 2));
}

TEST_F(PdfImport, FullPagesAreTheImagesThemselves) {
  std::string file = scanned("scanned.pdf", 1, true);
  outcome out = import(file, -1, "fullpage");
  ASSERT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, 2);
  ASSERT_EQ(get_document_count(), 2);
  pdf_fixtures::pix_ptr g4 = decode(page_bytes(0));
  pdf_fixtures::pix_ptr source = pdf_fixtures::bitonal_page(850, 1100, 1);
  ASSERT_NE(g4, nullptr);
  l_int32 same = 0;
  pixEqual(g4.get(), source.get(), &same);
  EXPECT_EQ(same, 1);
  EXPECT_EQ(page_info(0).encoding, DOCUMENT_ENCODING_PNG);
  EXPECT_EQ(page_info(1).encoding, DOCUMENT_ENCODING_JPEG);
  pdf_fixtures::pix_ptr photo = decode(page_bytes(1));
  pdf_fixtures::pix_ptr original = pdf_fixtures::gradient_page(320, 240, true);
  ASSERT_NE(photo, nullptr);
  ASSERT_EQ(pixGetWidth(photo.get()), 320u);
  l_float32 difference = 0;
  pixGetDifferenceStats(photo.get(), original.get(), 0, 1, &difference, nullptr, 0);
  EXPECT_LT(difference, 3.0f);
  EXPECT_EQ(events(), (std::vector<std::string>{page_event(k_file, file, 1, 1, 1),
                                                page_event(k_file, file, 2, 2, 2)}));
}

TEST_F(PdfImport, AnyModeStoresEveryImageOfAPageUnderItsNumber) {
  std::string file =
      fixture("images.pdf", pdf_fixtures::images_pdf({{30, 20}, {20, 30}, {25, 25}}));
  outcome out = import(file, -1, "any");
  ASSERT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, 3);
  EXPECT_EQ(events(), (std::vector<std::string>{page_event(k_file, file, 1, 1, 1),
                                                page_event(k_file, file, 1, 2, 2),
                                                page_event(k_file, file, 1, 3, 3)}));
  for (int i = 1; i <= 3; ++i) {
    pdf_fixtures::pix_ptr stored = decode(page_bytes(i - 1));
    pdf_fixtures::pix_ptr drawn = pdf_fixtures::fixture_rgb_image(i == 1   ? 30
                                                                  : i == 2 ? 20
                                                                           : 25,
                                                                  i == 1   ? 20
                                                                  : i == 2 ? 30
                                                                           : 25,
                                                                  i);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(pixGetWidth(stored.get()), pixGetWidth(drawn.get()));
  }
}

TEST_F(PdfImport, FullPagesRefuseWhatIsNotOneImageAlone) {
  std::string text_image = fixture("text_image.pdf", pdf_fixtures::text_and_image_pdf(40, 30));
  std::string images = fixture("images.pdf", pdf_fixtures::images_pdf({{30, 20}, {20, 30}}));
  std::string blank = ghostscript("blank.pdf", pdf_fixtures::blank_page());
  struct row {
    std::string file;
    const char* text;
  };
  for (const row& r : {row{text_image, "page has non-image data as well"},
                       row{images, "page has multiple images, requested full images"},
                       row{blank, "page has no images"}}) {
    SCOPED_TRACE(r.text);
    terminate_pulse();
    ASSERT_EQ(init_pulse(nullptr, nullptr, error_), 0);
    outcome out = import(r.file, -1, "fullpage");
    EXPECT_EQ(out.rc, 6);
    EXPECT_EQ(out.pages, 0);
    EXPECT_EQ(events(), (std::vector<std::string>{
                            error_event(k_file, r.file, 1, r.text),
                            error_event(k_file, r.file, 0, "unable to read image/pdf page")}));
  }
  EXPECT_EQ(get_document_count(), 0);
  EXPECT_EQ(get_import_count(), 0);
}

TEST_F(PdfImport, TheDefaultModeTakesImagesWholeAndRasterisesTheRest) {
  std::string image = scanned("image.pdf", 1, false);
  std::string text = ghostscript("text.pdf", pdf_fixtures::text_pages(1));
  std::string blank = ghostscript("blank.pdf", pdf_fixtures::blank_page());
  std::string file = path("mixed.pdf");
  std::string failure;
  ASSERT_TRUE(pdf_fixtures::join_pdfs({image, text, blank}, file, &failure)) << failure;
  outcome out = import(file, -1);
  ASSERT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, 3);
  ASSERT_EQ(get_document_count(), 3);
  // The image as it was scanned.
  pdf_fixtures::pix_ptr first = decode(page_bytes(0));
  pdf_fixtures::pix_ptr source = pdf_fixtures::bitonal_page(850, 1100, 1);
  l_int32 same = 0;
  pixEqual(first.get(), source.get(), &same);
  EXPECT_EQ(same, 1);
  // The text page rasterised in colour at 200 dpi, the blank page all white.
  for (int i : {2, 3}) {
    document_info info = page_info(i - 1);
    EXPECT_EQ(info.width, 1700);
    EXPECT_EQ(info.length, 2200);
    EXPECT_EQ(info.xresolution, 200);
    EXPECT_EQ(info.bits_per_sample, 32);
  }
  pdf_fixtures::pix_ptr text_page = decode(page_bytes(1));
  pdf_fixtures::pix_ptr blank_page = decode(page_bytes(2));
  pdf_fixtures::pix_ptr text_gray(pixConvertRGBToLuminance(text_page.get()));
  pdf_fixtures::pix_ptr blank_gray(pixConvertRGBToLuminance(blank_page.get()));
  l_int32 darkest = 0;
  pixGetExtremeValue(text_gray.get(), 1, L_SELECT_MIN, nullptr, nullptr, nullptr, &darkest);
  EXPECT_LT(darkest, 64);
  pixGetExtremeValue(blank_gray.get(), 1, L_SELECT_MIN, nullptr, nullptr, nullptr, &darkest);
  EXPECT_GT(darkest, 250);
  EXPECT_EQ(events(), (std::vector<std::string>{page_event(k_file, file, 1, 1, 1),
                                                page_event(k_file, file, 2, 2, 2),
                                                page_event(k_file, file, 3, 3, 3)}));
}

TEST_F(PdfImport, ALockedFileNeedsAPasswordWhicheverLibrariesCount) {
  std::string file = locked("locked.pdf");
  struct libraries {
    bool rasteriser;
    bool reader;
  };
  for (libraries with : {libraries{true, true}, {true, false}, {false, true}}) {
    SCOPED_TRACE(std::string("rasteriser ") + (with.rasteriser ? "1" : "0") + " reader " +
                 (with.reader ? "1" : "0"));
    load(with.rasteriser, with.reader);
    terminate_pulse();
    ASSERT_EQ(init_pulse(nullptr, nullptr, error_), 0);
    int usable = 0, password_needed = 0;
    ASSERT_EQ(get_pdf_page_count(file.c_str(), nullptr, &usable, &password_needed, error_), 0)
        << error_;
    EXPECT_EQ(usable, 1);
    EXPECT_EQ(password_needed, 1);
    outcome out = import(file, -1);
    EXPECT_EQ(out.rc, 6);
    EXPECT_EQ(events(), (std::vector<std::string>{error_event(k_file, file, 0, "need password")}));
  }
}

TEST_F(PdfImport, APdfNamedOtherwiseIsStillImported) {
  std::string pdf = ghostscript("letter.pdf", pdf_fixtures::text_pages(1));
  std::string file = path("letter.dat");
  std::filesystem::rename(pdf, file);
  outcome out = import(file, -1, "rasterise", 50);
  ASSERT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, 1);
  EXPECT_STREQ(import_record(0)->content_type, "application/pdf");
}

TEST_F(PdfImport, AModeWithoutItsLibraryIsRefused) {
  std::string file = scanned("scanned.pdf", 1, false);
  struct row {
    bool rasteriser;
    bool reader;
    const char* mode;
    const char* text;
  };
  const row rows[] = {
      {true, false, "fullpage", "pdfoption fullpage support not available"},
      {true, false, "any", "pdfoption any support not available"},
      {false, true, "rasterise", "pdfoption rasterise support not available"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    load(r.rasteriser, r.reader);
    terminate_pulse();
    ASSERT_EQ(init_pulse(nullptr, nullptr, error_), 0);
    outcome out = import(file, -1, r.mode);
    EXPECT_EQ(out.rc, 6);
    EXPECT_EQ(events(), (std::vector<std::string>{error_event(k_file, file, 0, r.text)}));
  }
  EXPECT_EQ(get_document_count(), 0);
  // With the reader alone the default mode takes its full pages; with the kit alone it
  // rasterises.
  load(false, true);
  outcome out = import(file, -1);
  ASSERT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(page_info(0).bits_per_sample, 1);
  load(true, false);
  out = import(file, -1, "", 50);
  ASSERT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(page_info(1).bits_per_sample, 32);
  EXPECT_EQ(page_info(1).xresolution, 50);
  // Neither library: no PDF road at all.
  load(false, false);
  terminate_pulse();
  ASSERT_EQ(init_pulse(nullptr, nullptr, error_), 0);
  out = import(file, -1);
  EXPECT_EQ(out.rc, 6);
  EXPECT_EQ(events(),
            (std::vector<std::string>{error_event(k_file, file, 0, "pdf support not available")}));
}

// A page the libraries cannot give is posted for that page; a file that gave no page ends with 6.
TEST_F(PdfImport, APageTheLibrariesCannotGiveIsPostedWithItsNumber) {
  std::string bytes = pdf_fixtures::images_pdf({{40, 40}});
  size_t data = bytes.find("stream\n", bytes.find("/Subtype /Image")) + 7;
  for (size_t i = data; i < data + 12; ++i) bytes[i] = 'x';
  std::string spoilt = fixture("spoilt.pdf", bytes);
  outcome out = import(spoilt, -1, "fullpage");
  EXPECT_EQ(out.rc, 6);
  std::vector<std::string> lines = events();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(R"({"method":"acquire/file","appref":"a1","data":{"filename":")" +
                               spoilt + R"(","page":1,"error":"folmera_get_image : )",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1], error_event(k_file, spoilt, 0, "unable to read image/pdf page"));

  // A page too large to render at the dpi asked costs only that page: the pages before and
  // after it come, and the file gets its record.
  terminate_pulse();
  ASSERT_EQ(init_pulse(nullptr, nullptr, error_), 0);
  std::string huge =
      ghostscript("huge.pdf", pdf_fixtures::text_pages(1) +
                                  pdf_fixtures::black_square_page(1, 1, 1, 14400, 14400) +
                                  pdf_fixtures::text_pages(1, 3));
  out = import(huge, -1, "rasterise", 400, 1);
  EXPECT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, 2);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          page_event(k_file, huge, 1, 1, 1),
                          error_event(k_file, huge, 2,
                                      "page too large to convert: page 2 at 400 dpi has more "
                                      "than the 268435456 pixels a page may have"),
                          page_event(k_file, huge, 3, 2, 2)}));
  ASSERT_EQ(get_import_count(), 1);
  EXPECT_EQ(import_record(0)->num_images, 2);
}

// A page the store refuses ends the file with the store's code; nothing is announced for it.
TEST_F(PdfImport, APageTheStoreRefusesEndsTheFile) {
  std::string file = ghostscript("two.pdf", pdf_fixtures::text_pages(2));
  for (const char* mode : {"rasterise", ""}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(close_document_store(error_), 0);
    terminate_pulse();
    ASSERT_EQ(init_pulse(nullptr, nullptr, error_), 0);
    outcome out = import(file, -1, mode, 20);
    EXPECT_EQ(out.rc, 1);
    EXPECT_EQ(out.pages, 0);
    EXPECT_STREQ(error_, "add_new_document hFile == NULL");
    EXPECT_TRUE(events().empty());
    ASSERT_EQ(open_document_store(error_, nullptr, 0), 0) << error_;
  }
}

TEST_F(PdfImport, DownloadedPagesNameNoFile) {
  std::string file = ghostscript("one.pdf", pdf_fixtures::text_pages(1));
  pdf_options options{20, 1, PDF_IMAGES_RASTERISE};
  int pages = 0, hit_max = 0;
  ASSERT_EQ(acquire_file(METHOD_ACQUIRE_DOWNLOAD, "a1", file.c_str(), -1, &pages, &hit_max,
                         &options, error_),
            0)
      << error_;
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"method":"acquire/download","appref":"a1","data":{"image_count":1,)"
                          R"("scanned_count":1}})"}));
}

}  // namespace

namespace {

// Gray scanned pages: a gray JPEG page (DCT) and a gray PNG page (Flate, DeviceGray).
TEST_F(PdfImport, GrayScannedPagesImportWhole) {
  pdf_fixtures::pix_ptr gray = pdf_fixtures::gradient_page(300, 200, false);
  std::string jpeg = path("gray.jpg");
  ASSERT_TRUE(pdf_fixtures::write_jpeg(gray.get(), jpeg, 100));
  std::string png = path("gray.png");
  pixSetResolution(gray.get(), 100, 100);
  ASSERT_EQ(pixWrite(png.c_str(), gray.get(), IFF_PNG), 0);
  std::string file = path("gray.pdf");
  std::string failure;
  ASSERT_TRUE(pdf_fixtures::img2pdf({jpeg, png}, file, &failure)) << failure;
  outcome out = import(file, -1, "fullpage");
  ASSERT_EQ(out.rc, 0) << error_;
  ASSERT_EQ(out.pages, 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(page_info(i).bits_per_sample, 8);
    pdf_fixtures::pix_ptr stored = decode(page_bytes(i));
    ASSERT_NE(stored, nullptr);
    ASSERT_EQ(pixGetDepth(stored.get()), 8u);
    l_float32 difference = 0;
    pixGetDifferenceStats(stored.get(), gray.get(), 0, 1, &difference, nullptr, 0);
    EXPECT_LT(difference, 2.0f);
  }
}

TEST_F(PdfImport, AnImageThatDoesNotDecodeIsPostedForItsPage) {
  // An image one row high and wider than Leptonica reads from a TIFF (2^20 pixels): the reader
  // hands it out, and it does not decode.
  std::string file = fixture(
      "wide.pdf", folmera_test::image_pages_pdf(
                      {{612, 792,
                        folmera_test::stream_object("/Type /XObject /Subtype /Image /Width 1100000 "
                                                    "/Height 1 /ColorSpace /DeviceRGB "
                                                    "/BitsPerComponent 8",
                                                    std::string(1100000 * 3, '\x55'))}}));
  outcome out = import(file, -1, "fullpage");
  EXPECT_EQ(out.rc, 6);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          error_event(k_file, file, 1, "error creating image from pdf buffer"),
                          error_event(k_file, file, 0, "unable to read image/pdf page")}));
  // The default road rasterises the page instead.
  restart();
  out = import(file, -1);
  ASSERT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, 1);
  EXPECT_EQ(events(), (std::vector<std::string>{page_event(k_file, file, 1, 1, 1)}));
  EXPECT_EQ(page_info(0).width, 1700);
}

// Fax data declares its size in the image's parameters, and the reader wraps it as it is: a page
// whose image would cost more than a page may (decoded, and stored) is refused for its page before
// anything decodes it, and the road goes on with the next page.
TEST_F(PdfImport, AFaxImageDeclaringTooMuchIsRefusedForItsPage) {
  const std::string rgb = folmera_test::stream_object(
      "/Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceRGB "
      "/BitsPerComponent 8",
      std::string(8 * 8 * 3, '\x40'));
  const std::string fax = folmera_test::stream_object(
      "/Type /XObject /Subtype /Image /Width 100000 /Height 100000 /ColorSpace /DeviceGray "
      "/BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 100000 "
      "/Rows 100000 >>",
      std::string("\x00\x10\x01\x00\x10\x01", 6));
  std::string file =
      fixture("fax.pdf",
              folmera_test::image_pages_pdf({{144, 144, rgb}, {144, 144, fax}, {144, 144, rgb}}));
  for (const char* mode : {"fullpage", "any"}) {
    SCOPED_TRACE(mode);
    restart();
    outcome out = import(file, -1, mode);
    ASSERT_EQ(out.rc, 0) << error_;
    EXPECT_EQ(out.pages, 2);
    EXPECT_EQ(
        events(),
        (std::vector<std::string>{
            page_event(k_file, file, 1, 1, 1),
            // The 1-bit image and the PNG encoder's rows twice, held while it
            // is stored: more than the reader's TIFF (228 bytes), Leptonica's row
            // and the image while it decodes.
            error_event(k_file, file, 2,
                        bombs::refusal("100000 x 100000", 1,
                                       std::to_string(1250000000ull + 2ull * 100000 * 12501))),
            page_event(k_file, file, 3, 2, 2)}));
  }
}

}  // namespace

namespace {

// Images the reader refuses, with its text and the colour the rasteriser draws them in.
struct refused_row {
  pdf_fixtures::refused_image kind;
  const char* name;
  const char* text;
  l_int32 red, green, blue;
};

const char* const k_filter_refused =
    "folmera_get_image : classify_pdf_image : Support only for CCITT, DCT, LZW and Flate filters";
const refused_row k_refused[] = {
    {pdf_fixtures::refused_image::jbig2, "jbig2", k_filter_refused, 0, 0, 0},
    {pdf_fixtures::refused_image::jpx, "jpx", k_filter_refused, 255, 0, 0},
    {pdf_fixtures::refused_image::icc_based, "icc_based",
     "folmera_get_image : classify_pdf_image : 2 : ColourSpace array count; expected at least 4",
     255, 0, 0},
    {pdf_fixtures::refused_image::ycck_jpeg, "ycck_jpeg",
     "folmera_get_image : pdf_decompress_jpeg : Only grayscale and color images supported", 255, 0,
     0},
};

// The default road rasterises a page whose one image the reader refuses, as it does every page
// that is not one image it can take, and goes on with the next page.
TEST_F(PdfImport, TheDefaultModeRasterisesAnImageTheReaderRefuses) {
  for (const refused_row& r : k_refused) {
    SCOPED_TRACE(r.name);
    restart();
    std::string file =
        fixture(std::string(r.name) + ".pdf", pdf_fixtures::refused_image_pdf(r.kind));
    outcome out = import(file, -1);
    ASSERT_EQ(out.rc, 0) << error_;
    EXPECT_EQ(out.pages, 3);
    EXPECT_EQ(events(), (std::vector<std::string>{page_event(k_file, file, 1, 1, 1),
                                                  page_event(k_file, file, 2, 2, 2),
                                                  page_event(k_file, file, 3, 3, 3)}));
    ASSERT_EQ(get_import_count(), 1);
    EXPECT_EQ(import_record(0)->num_images, 3);
    // Pages 1 and 3 are their images; page 2 is two inches rasterised at 200 dpi.
    EXPECT_EQ(page_info(0).width, 40);
    EXPECT_EQ(page_info(2).width, 40);
    document_info info = page_info(1);
    EXPECT_EQ(info.width, 400);
    EXPECT_EQ(info.xresolution, 200);
    EXPECT_EQ(info.bits_per_sample, 32);
    pdf_fixtures::pix_ptr page = decode(page_bytes(1));
    ASSERT_NE(page, nullptr);
    l_int32 red = 0, green = 0, blue = 0;
    pixGetRGBPixel(page.get(), 200, 200, &red, &green, &blue);
    EXPECT_NEAR(red, r.red, 40);
    EXPECT_NEAR(green, r.green, 40);
    EXPECT_NEAR(blue, r.blue, 40);
  }
}

// The reader roads post the reader's text for the page of an image it refuses and go on with the
// next page, as for a page without images.
TEST_F(PdfImport, TheReaderModesPostAnImageTheyRefuseAndGoOn) {
  for (const refused_row& r : k_refused) {
    for (const char* mode : {"fullpage", "any"}) {
      SCOPED_TRACE(std::string(r.name) + " " + mode);
      restart();
      std::string file =
          fixture(std::string(r.name) + ".pdf", pdf_fixtures::refused_image_pdf(r.kind));
      outcome out = import(file, -1, mode);
      ASSERT_EQ(out.rc, 0) << error_;
      EXPECT_EQ(out.pages, 2);
      EXPECT_EQ(events(), (std::vector<std::string>{page_event(k_file, file, 1, 1, 1),
                                                    error_event(k_file, file, 2, r.text),
                                                    page_event(k_file, file, 3, 2, 2)}));
      ASSERT_EQ(get_import_count(), 1);
      EXPECT_EQ(import_record(0)->num_images, 2);
      EXPECT_EQ(page_info(1).width, 40);
    }
    // Among other images of a page, every image but the refused one is taken.
    restart();
    std::string file =
        fixture(std::string(r.name) + "_among.pdf", pdf_fixtures::refused_among_images_pdf(r.kind));
    outcome out = import(file, -1, "any");
    ASSERT_EQ(out.rc, 0) << error_;
    EXPECT_EQ(out.pages, 2);
    EXPECT_EQ(events(), (std::vector<std::string>{page_event(k_file, file, 1, 1, 1),
                                                  error_event(k_file, file, 1, r.text),
                                                  page_event(k_file, file, 1, 2, 2)}));
  }
}

// A failure of the rasteriser on such a page is posted with its text for the page, and costs only
// that page.
TEST_F(PdfImport, ARefusedImageThatCannotBeRasterisedCostsOnlyItsPage) {
  // 200 inches square at 400 dpi is more than the kit renders.
  std::string file =
      fixture("huge.pdf", pdf_fixtures::refused_image_pdf(pdf_fixtures::refused_image::jpx, 14400));
  outcome out = import(file, -1, "", 400);
  EXPECT_EQ(out.rc, 0) << error_;
  EXPECT_EQ(out.pages, 2);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          page_event(k_file, file, 1, 1, 1),
                          error_event(k_file, file, 2,
                                      "page too large to convert: page 2 at 400 dpi has more "
                                      "than the 268435456 pixels a page may have"),
                          page_event(k_file, file, 3, 2, 2)}));
  ASSERT_EQ(get_import_count(), 1);
  EXPECT_EQ(import_record(0)->num_images, 2);
}

}  // namespace

namespace {

// Pages the reader cannot analyse, with the reader's text for each.
struct unanalysable_row {
  pdf_fixtures::unanalysable_page kind;
  const char* name;
  const char* text;
};

const unanalysable_row k_unanalysable[] = {
    {pdf_fixtures::unanalysable_page::compatibility_section, "compatibility_section",
     "pdf_analyse_page : pdfparser run_csparser : Got Error Token. Context is Expected Type 5 "
     "Num_Tokens 3 Last Token Offset 38"},
    {pdf_fixtures::unanalysable_page::inflating_content, "inflating_content",
     "pdf_analyse_page : run_filters : source 11 code -2080374784 error error realloc 2147483648 "
     "bytes"},
    {pdf_fixtures::unanalysable_page::nested_arrays, "nested_arrays",
     "pdf_analyse_page : parser : parser stack overflow"},
};

// The default road renders a page that the reader cannot analyse, as any page that is not one
// image alone, and takes the pages around it from the reader.
TEST_F(PdfImport, TheDefaultModeRendersAPageTheReaderCannotAnalyse) {
  for (const unanalysable_row& r : k_unanalysable) {
    SCOPED_TRACE(r.name);
    restart();
    std::string file =
        fixture(std::string(r.name) + ".pdf", pdf_fixtures::unanalysable_page_pdf(r.kind));
    outcome out = import(file, -1);
    ASSERT_EQ(out.rc, 0) << error_;
    EXPECT_EQ(out.pages, 3);
    EXPECT_EQ(events(), (std::vector<std::string>{page_event(k_file, file, 1, 1, 1),
                                                  page_event(k_file, file, 2, 2, 2),
                                                  page_event(k_file, file, 3, 3, 3)}));
    ASSERT_EQ(get_import_count(), 1);
    EXPECT_EQ(import_record(0)->num_images, 3);
    // Pages 1 and 3 are their images; page 2 is two inches rendered at 200 dpi, its blue square in
    // the middle.
    EXPECT_EQ(page_info(0).width, 40);
    EXPECT_EQ(page_info(2).width, 40);
    document_info info = page_info(1);
    EXPECT_EQ(info.width, 400);
    EXPECT_EQ(info.xresolution, 200);
    pdf_fixtures::pix_ptr page = decode(page_bytes(1));
    ASSERT_NE(page, nullptr);
    l_int32 red = 0, green = 0, blue = 0;
    pixGetRGBPixel(page.get(), 200, 200, &red, &green, &blue);
    EXPECT_LT(red + green, 40);
    EXPECT_GT(blue, 215);
    pixGetRGBPixel(page.get(), 20, 20, &red, &green, &blue);
    EXPECT_GT(red + green + blue, 700);
  }
}

// The reader roads post the reader's text for a page it cannot analyse and go on with the next
// page.
TEST_F(PdfImport, TheReaderModesPostAPageTheyCannotAnalyseAndGoOn) {
  for (const unanalysable_row& r : k_unanalysable) {
    std::string file =
        fixture(std::string(r.name) + ".pdf", pdf_fixtures::unanalysable_page_pdf(r.kind));
    for (const char* mode : {"fullpage", "any"}) {
      SCOPED_TRACE(std::string(r.name) + " " + mode);
      restart();
      outcome out = import(file, -1, mode);
      ASSERT_EQ(out.rc, 0) << error_;
      EXPECT_EQ(out.pages, 2);
      EXPECT_EQ(events(), (std::vector<std::string>{page_event(k_file, file, 1, 1, 1),
                                                    error_event(k_file, file, 2, r.text),
                                                    page_event(k_file, file, 3, 2, 2)}));
      ASSERT_EQ(get_import_count(), 1);
      EXPECT_EQ(import_record(0)->num_images, 2);
      EXPECT_EQ(page_info(1).width, 40);
    }
  }
}

const char* const k_aes256_refusal =
    "pdf file is encrypted in a way the pdf reader does not open: "
    "folmera_get_page_count:open_pdf : init_pdffile : Encrypt V 5 R 6 (AES-256) is not supported";

// An AES-256 document (revision 6) that anyone opens is one the reader does not: the roads that
// use the kit render it, whatever its name; the reader roads say which encryption stopped them.
TEST_F(PdfImport, AnEncryptionTheReaderDoesNotOpenIsRenderedOrNamed) {
  std::string open = ghostscript("open.pdf", pdf_fixtures::text_pages(2));
  std::string named = path("aes256.pdf");
  std::string failure;
  ASSERT_TRUE(pdf_fixtures::aes256_pdf(open, named, &failure)) << failure;
  std::string unnamed = path("aes256.bin");
  std::filesystem::copy_file(named, unnamed);
  for (const std::string& file : {named, unnamed}) {
    for (const char* mode : {"rasterise", ""}) {
      SCOPED_TRACE(file + " " + mode);
      restart();
      outcome out = import(file, -1, mode, 50);
      ASSERT_EQ(out.rc, 0) << error_;
      EXPECT_EQ(out.pages, 2);
      EXPECT_EQ(events(), (std::vector<std::string>{page_event(k_file, file, 1, 1, 1),
                                                    page_event(k_file, file, 2, 2, 2)}));
      EXPECT_EQ(page_info(1).width, 425);
      EXPECT_EQ(page_info(1).xresolution, 50);
      ASSERT_EQ(get_import_count(), 1);
      EXPECT_STREQ(import_record(0)->content_type, "application/pdf");
    }
    for (const char* mode : {"fullpage", "any"}) {
      SCOPED_TRACE(file + " " + mode);
      restart();
      outcome out = import(file, -1, mode);
      EXPECT_EQ(out.rc, 6);
      EXPECT_EQ(out.pages, 0);
      EXPECT_EQ(events(),
                (std::vector<std::string>{error_event(k_file, file, 0, k_aes256_refusal)}));
    }
  }
}

}  // namespace
