// PDF input seen from outside: start-up with broken PDF libraries in the kit folder, the add-ons
// a reservation announces, and PDF files imported through acquire/file.
#include "tests/documents/pdf_fixtures.h"
#include "tests/e2e/reservation_fixture.h"
#include "tests/e2e/service_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int k_exit_limit_ms = 20000;
// A rasterised page of the Debug build takes well under a second; the wait only bounds a hang.
constexpr int k_event_limit_ms = 60000;

// The child's error log, whole.
std::string error_log(const service_sandbox& sandbox) {
  std::string text;
  for (const std::string& name : files_in(sandbox.log_folder("errors")))
    text += read_file(sandbox.log_folder("errors") + "/" + name);
  return text;
}

// A library that is there but unusable stops start-up: the child ends with 1 and says why.
TEST(PdfLibraryStartup, AnUnusableLibraryEndsTheChildWithOne) {
  struct row {
    const char* kit;        // the file in the kit folder
    const char* fixture;    // what it is: a fixture kit, or "" for an empty file
    const char* other_kit;  // a good kit beside it, or nullptr
    const char* text;
  };
  const row rows[] = {
      {"librasterel.so", QUILL_KIT_FIXTURES "/rasterel_no_set_passwords/librasterel.so", nullptr,
       "pdfraster_init error getting function addresses"},
      {"librasterel.so", "", nullptr,
       "pdfraster_init error loading dll 193 The module is not a valid application."},
      {"libfolmera.so", "", "librasterel.so",
       "folmera_init error loading dll 193 The module is not a valid application."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    service_sandbox own;
    ASSERT_TRUE(own.ok());
    event_holder marker(own, E2E_INSTANCE_EVENT);
    ASSERT_TRUE(marker.held());
    std::string path = own.kit_folder() + "/" + r.kit;
    if (r.fixture[0] != '\0')
      std::filesystem::create_symlink(r.fixture, path);
    else
      std::ofstream(path).flush();
    if (r.other_kit != nullptr) {
      ASSERT_TRUE(own.link_kits({r.other_kit}));
    }
    sandbox_process child;
    child.expect_exit(1);
    ASSERT_TRUE(start_quill_scan(child, own));
    ASSERT_EQ(child.wait_exit(k_exit_limit_ms), 1) << child.error_output();
    EXPECT_NE(error_log(own).find(r.text), std::string::npos) << error_log(own);
  }
}

class PdfAddOns : public reservation_fixture {};

TEST_F(PdfAddOns, BothLibrariesAreAnnouncedByTheReservation) {
  ASSERT_TRUE(sandbox.link_kits({"librasterel.so", "libfolmera.so"}));
  start();
  reserve();
  EXPECT_NE(first_chunk.find(R"("add_ons_available":{"rasterel":true,"folmera":true})"),
            std::string::npos)
      << first_chunk;
}

TEST_F(PdfAddOns, WithoutThemNoneIsAnnounced) {
  start();
  reserve();
  EXPECT_EQ(first_chunk.find("add_ons_available"), std::string::npos) << first_chunk;
}

std::string quoted_list(const std::vector<std::string>& paths) {
  std::string text = "[";
  for (size_t i = 0; i < paths.size(); ++i) text += (i ? ",\"" : "\"") + paths[i] + "\"";
  return text + "]";
}

std::string completed(int count) {
  return R"({"method":"acquire/file","appref":"a1","status":"completed","data":{"image_count":)" +
         std::to_string(count) + R"(,"acquired_count":)" + std::to_string(count) + "}}";
}

pdf_fixtures::pix_ptr decode(const std::string& bytes) {
  return pdf_fixtures::pix_ptr(
      pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size()));
}

// acquire/file of PDF files against the running child with the PDF libraries in its kit folder:
// the dialog script picks the files, the import's events are read line by line.
class PdfAcquire : public reservation_fixture {
 protected:
  void SetUp() override {
    reservation_fixture::SetUp();
    files_ = sandbox.root() + "/files";
    std::filesystem::create_directories(files_);
  }

  void start_with(const std::vector<std::string>& kits = {"librasterel.so", "libfolmera.so"}) {
    ASSERT_TRUE(sandbox.link_kits(kits));
    start();
    reserve();
  }

  std::string file(const std::string& name) const { return files_ + "/" + name; }

  std::string ghostscript(const std::string& name, const std::string& pages) {
    std::string path = file(name);
    std::string failure;
    EXPECT_TRUE(pdf_fixtures::ghostscript_pdf(pages, path, &failure)) << failure;
    return path;
  }

  std::string with_images(const std::string& name, const std::vector<std::string>& images) {
    std::string path = file(name);
    std::string failure;
    EXPECT_TRUE(pdf_fixtures::img2pdf(images, path, &failure)) << failure;
    return path;
  }

  // A Letter page at 100 dpi, G4.
  std::string g4_image(const std::string& name, int seed) {
    pdf_fixtures::pix_ptr page = pdf_fixtures::bitonal_page(850, 1100, seed);
    std::string path = file(name);
    EXPECT_TRUE(pdf_fixtures::write_g4_tiff(page.get(), path, 100));
    return path;
  }

  std::string png(const std::string& name) {
    pdf_fixtures::pix_ptr pix(pixCreate(30, 20, 8));
    std::string path = file(name);
    EXPECT_EQ(pixWrite(path.c_str(), pix.get(), IFF_PNG), 0);
    return path;
  }

  // Picks the files in the dialog and asks acquire/file with the extra members; the answer must
  // name them. The events of the import follow, up to and including its completed event.
  std::vector<std::string> acquire(const std::vector<std::string>& paths,
                                   const std::string& members) {
    std::vector<std::string> lines;
    std::string pick = R"({"files":)" + quoted_list(paths) + "}";
    EXPECT_TRUE(sandbox.script_dialogs({pick}));
    raw_http_answer answer =
        with_token("acquire/file", R"({"appref":"a1","multi_select":true)" + members + "}");
    EXPECT_EQ(answer.body,
              R"({"method":"acquire/file","status":"success","appref":"a1","filenames":)" +
                  quoted_list(paths) + "}");
    EXPECT_EQ(next_event_line().value_or(""),
              R"({"method":"acquire/file","appref":"a1","status":"success"})");
    for (;;) {
      std::optional<std::string> line = next_event_line(k_event_limit_ms);
      if (!line) {
        ADD_FAILURE() << "no completed event";
        return lines;
      }
      lines.push_back(*line);
      if (line->find(R"("status":"completed")") != std::string::npos) return lines;
    }
  }

  raw_http_answer get(const std::string& path) {
    raw_http_answer answer =
        exchange(request("GET", path, {E2E_ORIGIN, "x-quillscan-token: " + token}));
    next_event_line();  // its status event
    return answer;
  }

  std::string image_info(int number) {
    return get("image/info?number=" + std::to_string(number)).body;
  }

  std::string files_;
};

TEST_F(PdfAcquire, RasterisedBitonalPagesAtTheDpiAsked) {
  start_with();
  std::string pdf = ghostscript("three.pdf", pdf_fixtures::text_pages(3));
  std::vector<std::string> lines =
      acquire({pdf}, R"(,"pdf_options":{"image_options":"rasterise","dpi":100,"bitonal":true})");
  EXPECT_EQ(lines,
            (std::vector<std::string>{import_page_event(pdf, 1, 1), import_page_event(pdf, 2, 2),
                                      import_page_event(pdf, 3, 3), completed(3)}));
  for (int number = 1; number <= 3; ++number) {
    std::string info = image_info(number);
    EXPECT_NE(info.find(R"("width":850,"length":1100,)"), std::string::npos) << info;
    EXPECT_NE(info.find(R"("bits_per_sample":1,"xresolution":100,"yresolution":100)"),
              std::string::npos)
        << info;
  }
  // One import record for the file: its three pages, served back as the PDF it was.
  std::string bytes = read_file(pdf);
  EXPECT_EQ(get("importedimage/info?number=1").body,
            R"({"method":"importedimage/info","status":"success","filename":")" + pdf +
                R"(","imagecount":3,"filesize":)" + std::to_string(bytes.size()) +
                R"(,"imagedata_size":0})");
  raw_http_answer imported = get("importedimage/get?number=1");
  EXPECT_EQ(imported.header("Content-Type").value_or(""), "application/pdf");
  EXPECT_TRUE(imported.body == bytes);
}

TEST_F(PdfAcquire, FullPagesAreTheScannedImages) {
  start_with();
  pdf_fixtures::pix_ptr photo = pdf_fixtures::gradient_page(320, 240, true);
  std::string jpeg = file("photo.jpg");
  ASSERT_TRUE(pdf_fixtures::write_jpeg(photo.get(), jpeg, 72));
  std::string pdf = with_images("scanned.pdf", {g4_image("page.tif", 1), jpeg});
  std::vector<std::string> lines = acquire({pdf}, R"(,"pdf_options":{"image_options":"fullpage"})");
  EXPECT_EQ(lines, (std::vector<std::string>{import_page_event(pdf, 1, 1),
                                             import_page_event(pdf, 2, 2), completed(2)}));
  pdf_fixtures::pix_ptr first = decode(get("image/get?number=1").body);
  pdf_fixtures::pix_ptr source = pdf_fixtures::bitonal_page(850, 1100, 1);
  ASSERT_NE(first, nullptr);
  l_int32 same = 0;
  pixEqual(first.get(), source.get(), &same);
  EXPECT_EQ(same, 1);
  pdf_fixtures::pix_ptr second = decode(get("image/get?number=2").body);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(pixGetWidth(second.get()), 320u);
  l_float32 difference = 0;
  pixGetDifferenceStats(second.get(), photo.get(), 0, 1, &difference, nullptr, 0);
  EXPECT_LT(difference, 3.0f);
}

TEST_F(PdfAcquire, EveryImageOfAPageAndRefusedFullPages) {
  start_with();
  std::string images = file("images.pdf");
  pdf_fixtures::write_file(images, pdf_fixtures::images_pdf({{30, 20}, {20, 30}, {25, 25}}));
  std::vector<std::string> lines = acquire({images}, R"(,"pdf_options":{"image_options":"any"})");
  EXPECT_EQ(lines, (std::vector<std::string>{import_page_event(images, 1, 1),
                                             import_page_event(images, 1, 2),
                                             import_page_event(images, 1, 3), completed(3)}));

  std::string text_image = file("text_image.pdf");
  pdf_fixtures::write_file(text_image, pdf_fixtures::text_and_image_pdf(40, 30));
  std::string after = png("after.png");
  lines = acquire({text_image, after}, R"(,"pdf_options":{"image_options":"fullpage"})");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], import_error_event(text_image, 1, "page has non-image data as well"));
  EXPECT_EQ(lines[1], import_error_event(text_image, 0, "unable to read image/pdf page"));
  EXPECT_EQ(lines[2], R"({"method":"acquire/file","appref":"a1","data":{"image_count":4,)"
                      R"("acquired_count":1,"filename":")" +
                          after + R"(","page":1}})");
}

TEST_F(PdfAcquire, TheDefaultModeTakesImagesAndRasterisesTheRest) {
  start_with();
  std::string image = with_images("image.pdf", {g4_image("page.tif", 2)});
  std::string text = ghostscript("text.pdf", pdf_fixtures::text_pages(1));
  std::string blank = ghostscript("blank.pdf", pdf_fixtures::blank_page());
  std::string pdf = file("mixed.pdf");
  std::string failure;
  ASSERT_TRUE(pdf_fixtures::join_pdfs({image, text, blank}, pdf, &failure)) << failure;
  std::vector<std::string> lines = acquire({pdf}, "");
  EXPECT_EQ(lines,
            (std::vector<std::string>{import_page_event(pdf, 1, 1), import_page_event(pdf, 2, 2),
                                      import_page_event(pdf, 3, 3), completed(3)}));
  EXPECT_NE(image_info(1).find(R"("width":850,"length":1100,"samples_per_pixel":1,)"
                               R"("bits_per_sample":1,"xresolution":100)"),
            std::string::npos)
      << image_info(1);
  for (int number : {2, 3}) {
    std::string info = image_info(number);
    EXPECT_NE(info.find(R"("width":1700,"length":2200,)"), std::string::npos) << info;
    EXPECT_NE(info.find(R"("xresolution":200,"yresolution":200)"), std::string::npos) << info;
  }
}

// A page whose one image the reader refuses (a JBIG2 scan) costs only that page: the default mode
// rasterises it, the full-page mode posts the reader's text for it, and both go on.
TEST_F(PdfAcquire, APageTheReaderRefusesCostsOnlyThatPage) {
  start_with();
  std::string pdf = file("jbig2.pdf");
  pdf_fixtures::write_file(pdf,
                           pdf_fixtures::refused_image_pdf(pdf_fixtures::refused_image::jbig2));
  std::string after = png("after.png");
  std::vector<std::string> lines = acquire({pdf, after}, "");
  EXPECT_EQ(lines,
            (std::vector<std::string>{import_page_event(pdf, 1, 1), import_page_event(pdf, 2, 2),
                                      import_page_event(pdf, 3, 3), import_page_event(after, 1, 4),
                                      completed(4)}));
  std::string info = image_info(2);
  EXPECT_NE(info.find(R"("width":400,"length":400,)"), std::string::npos) << info;
  EXPECT_NE(info.find(R"("xresolution":200,"yresolution":200)"), std::string::npos) << info;

  lines = acquire({pdf}, R"(,"pdf_options":{"image_options":"fullpage"})");
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                import_page_event(pdf, 1, 5, 1),
                import_error_event(pdf, 2,
                                   "folmera_get_image : classify_pdf_image : Support only for "
                                   "CCITT, DCT, LZW and Flate filters"),
                import_page_event(pdf, 3, 6, 2),
                R"({"method":"acquire/file","appref":"a1","status":"completed","data":)"
                R"({"image_count":6,"acquired_count":2}})"}));
}

TEST_F(PdfAcquire, LockedFilesOtherNamesAndTheDpiChecker) {
  start_with();
  std::string open = ghostscript("open.pdf", pdf_fixtures::text_pages(1));
  std::string locked = file("locked.pdf");
  std::string failure;
  ASSERT_TRUE(pdf_fixtures::lock_pdf(open, locked, &failure)) << failure;
  std::string renamed = file("letter.bin");
  std::filesystem::copy_file(open, renamed);
  std::vector<std::string> lines = acquire({locked, renamed}, R"(,"pdf_options":{"dpi":300})");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], import_error_event(locked, 0, "need password"));
  EXPECT_EQ(lines[1], import_page_event(renamed, 1, 1));
  EXPECT_NE(image_info(1).find(R"("width":2550,"length":3300,)"), std::string::npos);

  EXPECT_EQ(with_token("acquire/file", R"({"appref":"a1","pdf_options":{"dpi":401}})").body,
            R"({"method":"acquire/file","status":"error","error":"acquiredpdf_dpi_checker )"
            R"(request acquirepdf member dpi. only json_number expected"})");
}

TEST_F(PdfAcquire, TheRasterBudgetStopsTheTask) {
  start_with();
  std::string five = ghostscript("five.pdf", pdf_fixtures::text_pages(5));
  std::string after = png("after.png");
  std::vector<std::string> lines = acquire(
      {five, after}, R"(,"max_pages":2,"pdf_options":{"image_options":"rasterise","dpi":30})");
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                import_page_event(five, 1, 1), import_page_event(five, 2, 2),
                import_error_event(five, 2, "stopped after reaching max_pages"), completed(2)}));
}

TEST_F(PdfAcquire, AFileThatUsesTheBudgetExactlyLeavesTheEventToTheNext) {
  start_with();
  std::string two = with_images("two.pdf", {g4_image("a.tif", 1), g4_image("b.tif", 2)});
  std::string after = png("after.png");
  std::vector<std::string> lines =
      acquire({two, after}, R"(,"max_pages":2,"pdf_options":{"image_options":"fullpage"})");
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                import_page_event(two, 1, 1), import_page_event(two, 2, 2),
                import_error_event(after, 0, "stopped after reaching max_pages"), completed(2)}));
}

TEST_F(PdfAcquire, OnlyTheRasteriser) {
  start_with({"librasterel.so"});
  std::string pdf = with_images("scanned.pdf", {g4_image("page.tif", 1)});
  std::vector<std::string> lines = acquire({pdf}, R"(,"pdf_options":{"image_options":"fullpage"})");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       import_error_event(pdf, 0, "pdfoption fullpage support not available"),
                       completed(0)}));
  lines = acquire({pdf}, R"(,"pdf_options":{"dpi":50})");
  EXPECT_EQ(lines, (std::vector<std::string>{import_page_event(pdf, 1, 1), completed(1)}));
  EXPECT_NE(image_info(1).find(R"("bits_per_sample":32,"xresolution":50)"), std::string::npos);
}

TEST_F(PdfAcquire, OnlyTheReader) {
  start_with({"libfolmera.so"});
  std::string pdf = with_images("scanned.pdf", {g4_image("page.tif", 1)});
  std::vector<std::string> lines =
      acquire({pdf}, R"(,"pdf_options":{"image_options":"rasterise"})");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       import_error_event(pdf, 0, "pdfoption rasterise support not available"),
                       completed(0)}));
  lines = acquire({pdf}, "");
  EXPECT_EQ(lines, (std::vector<std::string>{import_page_event(pdf, 1, 1), completed(1)}));
  EXPECT_NE(image_info(1).find(R"("bits_per_sample":1,"xresolution":100)"), std::string::npos);
}

// While debugging, the rasteriser's own words reach the debug log, named by file and operation.
TEST_F(PdfAcquire, TheRasterisersWarningsGoToTheDebugLog) {
  event_holder debugging(sandbox, "Global\\QuillScanDebugging");
  ASSERT_TRUE(debugging.held());
  ASSERT_EQ(run_event_command(sandbox, "set", "Global\\QuillScanDebugging"), 0);
  start_with({"librasterel.so"});
  std::string open = ghostscript("open.pdf", pdf_fixtures::text_pages(1));
  std::string locked = file("locked.pdf");
  std::string failure;
  ASSERT_TRUE(pdf_fixtures::lock_pdf(open, locked, &failure)) << failure;
  EXPECT_EQ(
      acquire({locked}, ""),
      (std::vector<std::string>{import_error_event(locked, 0, "need password"), completed(0)}));
  std::string log;
  for (const std::string& name : files_in(sandbox.log_folder("debug")))
    log += read_file(sandbox.log_folder("debug") + "/" + name);
  std::string line =
      "|pdfraster|" + locked + "|file " + locked + " page 0 func pdf_page_count msg ";
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

}  // namespace
