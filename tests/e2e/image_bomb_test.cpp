// Small files that declare huge images, imported by the running child: acquire/file (the user's
// choice from the dialog script) and acquire/download (from a loopback server) refuse each such
// page from its header with an error event for it, go on with the next page or file, and the
// child's peak memory stays far below what the files declare.
#include "documents/image_header.h"
#include "tests/documents/image_bombs.h"
#include "tests/documents/pdf_fixtures.h"
#include "tests/documents/resident_peak.h"
#include "tests/e2e/reservation_fixture.h"
#include "tests/loopback/loopback_server.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using fixtures::bytes;

// Every bomb declares gigabytes; the bound is far below any of them (asserted in the Release build,
// tests/documents/resident_peak.h).
constexpr long long k_peak_limit = 1LL << 30;

class ImageBombs : public reservation_fixture {
 protected:
  void SetUp() override {
    reservation_fixture::SetUp();
    files_ = sandbox.root() + "/files";
    std::filesystem::create_directories(files_);
    std::filesystem::create_directories(temp_folder());
  }

  std::string temp_folder() const { return sandbox.root() + "/tmp"; }

  void start_reserved() {
    start({{"TMPDIR", temp_folder()}});
    reserve();
  }

  std::string write(const std::string& name, const bytes& data) const {
    std::string path = files_ + "/" + name;
    fixtures::write_file(path, data);
    return path;
  }

  std::string small_png(const std::string& name) const {
    std::string path = files_ + "/" + name;
    PIX* pix = pixCreate(30, 20, 8);
    pixRasterop(pix, 1, 1, 5, 5, PIX_SET, nullptr, 0, 0);
    EXPECT_EQ(pixWrite(path.c_str(), pix, IFF_PNG), 0);
    pixDestroy(&pix);
    return path;
  }

  // Picks the files in the open dialog and asks for their import.
  void acquire_files(const std::vector<std::string>& paths) {
    std::string line = R"({"files":[)";
    for (size_t i = 0; i < paths.size(); ++i) line += (i ? ",\"" : "\"") + paths[i] + "\"";
    ASSERT_TRUE(sandbox.script_dialogs({line + "]}"}));
    raw_http_answer answer = with_token("acquire/file", R"({"appref":"a1","multi_select":true})");
    ASSERT_EQ(answer.status, 200);
    ASSERT_NE(answer.body.find(R"("status":"success")"), std::string::npos) << answer.body;
    EXPECT_EQ(next_event_line().value_or(""),
              R"({"method":"acquire/file","appref":"a1","status":"success"})");
  }

  // The event lines up to and including the completed event.
  std::vector<std::string> events_to_completion() {
    std::vector<std::string> lines;
    while (std::optional<std::string> line = next_event_line(120000)) {
      if (line->find(R"("bytes":)") != std::string::npos) continue;  // download progress
      lines.push_back(*line);
      if (line->find(R"("status":"completed")") != std::string::npos) return lines;
    }
    ADD_FAILURE() << "no completed event";
    return lines;
  }

  // acquired: the task's pages; stored: the store's (the task's by default).
  static std::string completed(const char* method, const char* appref, int acquired,
                               int stored = -1) {
    return std::string(R"({"method":")") + method + R"(","appref":")" + appref +
           R"(","status":"completed","data":{"image_count":)" +
           std::to_string(stored < 0 ? acquired : stored) + R"(,"acquired_count":)" +
           std::to_string(acquired) + "}}";
  }

  // The child's peak resident memory in bytes (VmHWM), -1 when unreadable.
  long long peak_bytes() const { return peak_resident_bytes(service.pid()); }

  // The service still answers, with the stored page count.
  std::string image_count() {
    raw_http_answer answer =
        exchange(request("GET", "image/count", {E2E_ORIGIN, "x-quillscan-token: " + token}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(next_event_line().value_or(""), R"({"method":"image/count","status":"success"})");
    return answer.body;
  }

  std::string files_;
  loopback_server server;
};

// A PNG of 40000 x 40000 colour pixels whose rows are all there (4.6 MB), a JPEG whose frame says
// 65000 x 65000 and a TIFF page of 100000 x 100000 with a few bytes: each is refused for its page,
// and the file after them is imported.
TEST_F(ImageBombs, EachFileIsRefusedWithItsPageAndTheTaskGoesOn) {
  start_reserved();
  std::string png = write("whole.png", bombs::png(40000, 40000, true, true));
  std::string jpeg = write("big.jpg", bombs::jpeg(65000, 65000));
  std::string tiff =
      write("big.tif", fixtures::build_tiff(false, {bombs::tiff_page(100000, 100000)}).data);
  std::string fine = small_png("fine.png");
  acquire_files({png, jpeg, tiff, fine});
  EXPECT_EQ(events_to_completion(),
            (std::vector<std::string>{
                import_error_event(png, 1, bombs::refusal("40000 x 40000", 32, "11201200002")),
                import_error_event(jpeg, 1, bombs::refusal("65000 x 65000", 32, "29575000000")),
                import_error_event(tiff, 1, bombs::refusal("100000 x 100000", 32, "40001448720")),
                import_page_event(fine, 1, 1), completed("acquire/file", "a1", 1)}));
  EXPECT_NE(image_count().find(R"("image_count":1)"), std::string::npos);
  long long peak = peak_bytes();
  RecordProperty("child_peak_bytes", std::to_string(peak));
  EXPECT_GT(peak, 0);
  EXPECT_RESIDENT_LT(peak, k_peak_limit) << "the child's peak memory, against 6.4 GB declared";
}

// A page of a multi-page TIFF that declares too much costs only that page.
TEST_F(ImageBombs, ATiffPageTooLargeCostsOnlyThatPage) {
  start_reserved();
  std::string tiff =
      write("three.tif", fixtures::build_tiff(false, {fixtures::plain_page(16, 2, bytes(4, 1)),
                                                      bombs::tiff_page(100000, 100000),
                                                      fixtures::plain_page(16, 2, bytes(4, 3))})
                             .data);
  acquire_files({tiff});
  EXPECT_EQ(events_to_completion(),
            (std::vector<std::string>{
                import_page_event(tiff, 1, 1),
                import_error_event(tiff, 2, bombs::refusal("100000 x 100000", 32, "40001448720")),
                import_page_event(tiff, 3, 2), completed("acquire/file", "a1", 2)}));
  EXPECT_NE(image_count().find(R"("image_count":2)"), std::string::npos);
  EXPECT_RESIDENT_LT(peak_bytes(), k_peak_limit);
}

// A TIFF whose directory chain comes back to a directory it has passed: the pages before the
// loop are stored, the page that would have followed is unreadable and the file ends there; the
// task goes on with the next file. Each row is read by the service's own TIFF reader.
TEST_F(ImageBombs, ALoopingTiffChainEndsTheFileAfterItsPages) {
  start_reserved();
  struct row {
    const char* name;
    size_t from;  // whose next pointer is bent
    size_t to;
    int before;  // pages before the loop
  } rows[] = {{"self.tif", 1, 1, 2}, {"first.tif", 1, 0, 2}, {"only.tif", 0, 0, 1}};
  std::vector<std::string> paths;
  for (const row& r : rows) {
    fixtures::built b = fixtures::build_tiff(false, {fixtures::plain_page(16, 2, bytes(4, 1)),
                                                     fixtures::plain_page(16, 3, bytes(6, 2))});
    fixtures::put32(b.data, b.next_pointer_at[r.from], b.ifd_offsets[r.to], false);
    paths.push_back(write(r.name, b.data));
  }
  std::string fine = small_png("fine.png");
  paths.push_back(fine);
  acquire_files(paths);
  std::vector<std::string> expected;
  int count = 0;
  for (size_t i = 0; i < std::size(rows); ++i) {
    for (int page = 1; page <= rows[i].before; ++page)
      expected.push_back(import_page_event(paths[i], page, ++count));
    expected.push_back(
        import_error_event(paths[i], rows[i].before + 1, "unable to read image/pdf page"));
  }
  expected.push_back(import_page_event(fine, 1, ++count));
  expected.push_back(completed("acquire/file", "a1", count));
  EXPECT_EQ(events_to_completion(), expected);
  EXPECT_NE(image_count().find(R"("image_count":)" + std::to_string(count)), std::string::npos);
  EXPECT_RESIDENT_LT(peak_bytes(), k_peak_limit);
}

// A BigTIFF (read through Leptonica, not the service's own reader) whose second page declares too
// much and whose chain then comes back to that page or to the first: the first page is stored,
// the second refused for what it declares, the third is unreadable and the file ends there.
TEST_F(ImageBombs, ALoopingBigTiffChainEndsTheFile) {
  start_reserved();
  std::string self = write("self.tif", bombs::bigtiff_loop(false));
  std::string first = write("first.tif", bombs::bigtiff_loop(true));
  std::string fine = small_png("fine.png");
  acquire_files({self, first, fine});
  std::string refused = bombs::refusal("100000 x 100000", 32, "80000300016");
  EXPECT_EQ(events_to_completion(),
            (std::vector<std::string>{
                import_page_event(self, 1, 1), import_error_event(self, 2, refused),
                import_error_event(self, 3, "unable to read image/pdf page"),
                import_page_event(first, 1, 2), import_error_event(first, 2, refused),
                import_error_event(first, 3, "unable to read image/pdf page"),
                import_page_event(fine, 1, 3), completed("acquire/file", "a1", 3)}));
  EXPECT_NE(image_count().find(R"("image_count":3)"), std::string::npos);
  EXPECT_RESIDENT_LT(peak_bytes(), k_peak_limit);
}

// The same PNG downloaded: its page is refused as a picked file's is, and the download's
// temporary file goes.
TEST_F(ImageBombs, ADownloadedBombIsRefusedAsAPickedFileIs) {
  ASSERT_TRUE(server.ok());
  start_reserved();
  bytes png = bombs::png(40000, 40000, true, true);
  server.script(
      http_answer(200, "OK", std::string(png.begin(), png.end()), {{"Content-Type", "image/png"}}));
  raw_http_answer answer =
      with_token("acquire/download",
                 R"({"method":"get","url":")" + server.url("/bomb.png") + R"(","appref":"d1"})");
  ASSERT_EQ(answer.status, 200);
  ASSERT_NE(answer.body.find(R"("status":"success")"), std::string::npos) << answer.body;
  std::vector<std::string> lines = events_to_completion();
  ASSERT_GE(lines.size(), 2u);
  // The event names the download's temporary file, as every failure of a download's import does.
  const std::string& refused = lines[lines.size() - 2];
  EXPECT_EQ(refused.rfind(R"({"method":"acquire/download","appref":"d1","data":{"filename":")" +
                              temp_folder() + "/qsd",
                          0),
            0u)
      << refused;
  EXPECT_NE(refused.find(R"("page":1,"error":")" +
                         bombs::refusal("40000 x 40000", 32, "11201200002") + "\"}}"),
            std::string::npos)
      << refused;
  EXPECT_EQ(lines.back(), completed("acquire/download", "d1", 0));
  EXPECT_TRUE(wait_until([&] { return files_in(temp_folder()).empty(); }, 10000));
  EXPECT_NE(image_count().find(R"("image_count":0)"), std::string::npos);
  long long peak = peak_bytes();
  RecordProperty("child_peak_bytes", std::to_string(peak));
  EXPECT_RESIDENT_LT(peak, k_peak_limit);
}

// An A4 colour page at 600 dpi (4960 x 7016 pixels), as users scan and file it, costs well within
// the budget and imports on every road: picked, from a folder and downloaded, as a baseline and a
// progressive JPEG, a PNG, an LZW TIFF (the TIFF road) and a PDF of the JPEG (the reader's
// image); the child's peak stays within the budget.
TEST_F(ImageBombs, AnA4ColourPageAt600DpiImportsOnEveryRoad) {
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(sandbox.link_kits({"libfolmera.so"}));
  start_reserved();
  constexpr int k_width = 4960, k_height = 7016;
  pdf_fixtures::pix_ptr page(pixCreate(k_width, k_height, 32));
  ASSERT_NE(page, nullptr);
  l_uint32* data = pixGetData(page.get());
  int words = pixGetWpl(page.get());
  for (int y = 0; y < k_height; ++y)
    for (int x = 0; x < k_width; ++x)
      composeRGBPixel(x * 255 / k_width, y * 255 / k_height, ((x / 64 + y / 64) % 2) * 96 + 64,
                      data + y * words + x);
  pixSetResolution(page.get(), 600, 600);
  std::string folder = files_ + "/a4";
  std::filesystem::create_directories(folder);
  struct row {
    const char* name;
    std::function<bool(const std::string&)> write;
  };
  const row rows[] = {
      {"baseline.jpg",
       [&](const std::string& path) { return pixWriteJpeg(path.c_str(), page.get(), 90, 0) == 0; }},
      {"progressive.jpg",
       [&](const std::string& path) { return pixWriteJpeg(path.c_str(), page.get(), 90, 1) == 0; }},
      {"page.png",
       [&](const std::string& path) { return pixWrite(path.c_str(), page.get(), IFF_PNG) == 0; }},
      {"page.tif",
       [&](const std::string& path) {
         return pixWrite(path.c_str(), page.get(), IFF_TIFF_LZW) == 0;
       }},
      {"page.pdf",
       [&](const std::string& path) {
         std::string failure;
         bool made = pdf_fixtures::img2pdf({folder + "/baseline.jpg"}, path, &failure);
         EXPECT_TRUE(made) << failure;
         return made;
       }},
  };
  std::vector<std::string> paths;
  for (const row& r : rows) {
    paths.push_back(folder + "/" + r.name);
    ASSERT_TRUE(r.write(paths.back())) << r.name;
  }
  page.reset();
  int count = 0;

  acquire_files(paths);
  std::vector<std::string> expected;
  for (const std::string& path : paths) expected.push_back(import_page_event(path, 1, ++count));
  expected.push_back(completed("acquire/file", "a1", static_cast<int>(paths.size())));
  EXPECT_EQ(events_to_completion(), expected);

  // The folder's files in the folder's own order.
  ASSERT_TRUE(sandbox.script_dialogs({"{\"folder\":\"" + folder + "\"}"}));
  raw_http_answer answer = with_token("acquire/folder", R"({"appref":"a1"})");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(next_event_line().value_or(""),
            R"({"method":"acquire/folder","appref":"a1","status":"success"})");
  std::vector<std::string> lines = events_to_completion();
  ASSERT_EQ(lines.size(), paths.size() + 1);
  int folder_pages = static_cast<int>(paths.size());
  EXPECT_EQ(lines.back(), completed("acquire/folder", "a1", folder_pages, count + folder_pages));
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              return line.find(R"("filename":")" + path + R"(","page":1})") !=
                                         std::string::npos &&
                                     line.find(R"("error")") == std::string::npos;
                            }),
              1);
  }
  count += static_cast<int>(paths.size());

  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::string body;
    {
      std::ifstream in(path, std::ios::binary);
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    server.script(http_answer(200, "OK", body, {}));
    raw_http_answer fetched =
        with_token("acquire/download",
                   R"({"method":"get","url":")" + server.url("/page") + R"(","appref":"d1"})");
    ASSERT_EQ(fetched.status, 200);
    ASSERT_NE(fetched.body.find(R"("status":"success")"), std::string::npos) << fetched.body;
    std::vector<std::string> downloaded = events_to_completion();
    ++count;
    ASSERT_GE(downloaded.size(), 2u);
    EXPECT_EQ(downloaded[downloaded.size() - 2],
              R"({"method":"acquire/download","appref":"d1","data":{"image_count":)" +
                  std::to_string(count) + R"(,"scanned_count":1}})");
    EXPECT_EQ(downloaded.back(), completed("acquire/download", "d1", 1, count));
  }
  EXPECT_NE(image_count().find(R"("image_count":)" + std::to_string(count)), std::string::npos);
  long long peak = peak_bytes();
  RecordProperty("child_peak_bytes", std::to_string(peak));
  RecordProperty("budget_bytes", std::to_string(PAGE_DECODED_MAX_BYTES));
  std::printf("A4 at 600 dpi on every road: child peak %lld bytes beside the budget of %llu\n",
              peak, static_cast<unsigned long long>(PAGE_DECODED_MAX_BYTES));
  EXPECT_RESIDENT_LT(peak, k_peak_limit);
}

// Files that declare an image within the old count of its pixels alone, whose decoders take far
// more: each is refused before anything decodes it, with what it costs in all, and the child's
// peak stays within the budget (printed beside it). Each row runs in a child of its own.
struct decoder_bomb {
  const char* name;
  std::function<bytes()> make;
  uint64_t sparse_size;  // the file is this long, the rest zeros it does not store (0: as made)
  std::string size;      // "W x H"
  int depth;
  uint64_t cost;
};

// The costs by part are in image_header_test; these are what is held at once at the most: the
// decoding (the input, the decoder's memory, the image) or the storing (the image, the way to the
// store), whichever is more.
const decoder_bomb k_decoder_bombs[] = {
    // The file, the ARGB copy and its cache rows, the 32-bit image.
    {"lossless.webp", [] { return bombs::webp_lossless(16383, 16383); }, 0, "16383 x 16383", 32,
     2148335618},
    // The 8-bit image with its colour table, and the 32-bit colour the JPEG is made of with the
    // JPEG's samples.
    {"palette.png", [] { return bombs::png_of(bombs::png_kind::palette, 23000, 23000, true); }, 0,
     "23000 x 23000", 8, 4232000000},
    // Every row and the 32-bit image.
    {"rgba.png", [] { return bombs::png_of(bombs::png_kind::rgba, 16384, 16383, true); }, 0,
     "16384 x 16383", 32, 2147876842},
    // 1-bit gray with a transparent colour: Leptonica makes it 32-bit, stored with the JPEG's
    // samples.
    {"transparent.png",
     [] { return bombs::png_of(bombs::png_kind::bitonal_transparent, 17000, 17000, true); }, 0,
     "17000 x 17000", 32, 2023000000},
    // The 8-bit image, the 32-bit colour the JPEG is made of and the JPEG's samples.
    {"palette.gif", [] { return bombs::gif_whole(23000, 23000); }, 0, "23000 x 23000", 8,
     4232000000},
    // The file read whole (a gigabyte that takes no disk) beside the image.
    {"cap.bmp", [] { return bombs::bmp32(16384, 16383); }, bombs::bmp32_file_size(16384, 16383),
     "16384 x 16383", 32, 2147352630},
    // Two bytes a sample of coefficients beside the image; whole, then cut after 2 KB.
    {"progressive.jpg", [] { return bombs::progressive_jpeg(32768, 32767); }, 0, "32768 x 32767", 8,
     3222011904},
    {"cut.jpg", [] { return bombs::progressive_jpeg(20000, 20000, 2048); }, 0, "20000 x 20000", 8,
     1200500000},
    // An int32 a sample, the file beside OpenJPEG's buffer, the image.
    {"empty.j2k", [] { return bombs::j2k_gray(20000, 20000); }, 0, "20000 x 20000", 8, 2001048658},
};

void PrintTo(const decoder_bomb& bomb, std::ostream* out) { *out << bomb.name; }

class DecoderBombs : public ImageBombs, public ::testing::WithParamInterface<decoder_bomb> {};

TEST_P(DecoderBombs, AreRefusedBeforeDecodingWithinTheBudget) {
  const decoder_bomb& bomb = GetParam();
  start_reserved();
  bytes data = bomb.make();
  EXPECT_LT(data.size(), 4u << 20) << "a small file";
  std::string file = write(bomb.name, data);
  if (bomb.sparse_size != 0) std::filesystem::resize_file(file, bomb.sparse_size);
  std::string fine = small_png("fine.png");
  acquire_files({file, fine});
  EXPECT_EQ(events_to_completion(),
            (std::vector<std::string>{
                import_error_event(
                    file, 1, bombs::refusal(bomb.size, bomb.depth, std::to_string(bomb.cost))),
                import_page_event(fine, 1, 1), completed("acquire/file", "a1", 1)}));
  long long peak = peak_bytes();
  RecordProperty("child_peak_bytes", std::to_string(peak));
  RecordProperty("budget_bytes", std::to_string(PAGE_DECODED_MAX_BYTES));
  std::printf("%s: child peak %lld bytes beside the budget of %llu (the page costs %llu)\n",
              bomb.name, peak, static_cast<unsigned long long>(PAGE_DECODED_MAX_BYTES),
              static_cast<unsigned long long>(bomb.cost));
  EXPECT_GT(peak, 0);
  EXPECT_RESIDENT_LT(peak, k_peak_limit);
}

INSTANTIATE_TEST_SUITE_P(Table, DecoderBombs, ::testing::ValuesIn(k_decoder_bombs),
                         [](const ::testing::TestParamInfo<decoder_bomb>& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (c == '.') c = '_';
                           return name;
                         });

}  // namespace
