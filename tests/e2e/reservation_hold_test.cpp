// Work of one reservation caught at an exact moment while that reservation ends and the next one
// begins. The child holds the thread doing the work at a named point (QUILL_SCAN_TEST_HOLD); the
// test ends the reservation (a release and at once the next reserve, or the page's stream
// dropped), then lets the work go on. Whatever the work then writes (an output, a page, an
// import record, an acquisition session, an event, the PDF reader's open document, the store's
// read-ahead) must not reach the next reservation: its store holds nothing, its stream hears
// nothing and no file of the work is left open or behind.
#include "tests/documents/pdf_fixtures.h"
#include "tests/documents/tiff_fixtures.h"
#include "tests/e2e/twain_session_fixture.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr int k_hold_limit_ms = 20000;
constexpr int k_request_limit_ms = 60000;
constexpr int k_event_limit_ms = 20000;

// How the reservation of the held work ends.
enum class ending {
  // A release, and at once the next reservation, both while the work is held.
  release_and_reserve,
  // The page's stream dropped while the work is held; the next reservation once the work's own
  // request has been answered (the request processor serves one request at a time).
  dropped_stream,
};

class held_work;

struct held_case {
  const char* name;
  const char* point;  // where the child holds the work
  ending end;
  // Starts the work; returns once the work is at its point.
  std::function<void(held_work&)> start;
  // The output that work of the case made, which the next reservation must not find.
  const char* output = nullptr;
  // What the next reservation sees while the work is still held.
  std::function<void(held_work&)> while_held = nullptr;
};

void PrintTo(const held_case& c, std::ostream* out) { *out << c.name; }

class held_work : public twain_session_fixture, public ::testing::WithParamInterface<held_case> {
 public:
  using twain_session_fixture::with_token;

  std::string pages_folder() const { return sandbox.root() + "/pages"; }
  std::string temp_folder() const { return sandbox.root() + "/tmp"; }

  std::vector<std::string> token_headers() const {
    return {E2E_ORIGIN, "x-quillscan-token: " + token};
  }

  // Sends a request from another thread: the work's own request is answered only once it goes on.
  void send_later(const std::string& verb, const std::string& path, const std::string& body) {
    work_answer =
        std::async(std::launch::async, [port = sandbox.port(),
                                        text = request(verb, path, token_headers(), body)] {
          return http_exchange(port, text, k_request_limit_ms);
        }).share();
  }

  void reserve() {
    reservation_fixture::reserve();
    pending_lines.clear();
  }

  // The pages of a file imported through acquire/file; with wait, up to its completed event.
  void import_file(const std::string& path, bool wait, const std::string& body = "{}") {
    ASSERT_TRUE(sandbox.script_dialogs({R"({"files":[")" + path + R"("]})"}));
    ASSERT_EQ(with_token("acquire/file", body).status, 200);
    if (wait) {
      ASSERT_NE(line_with(R"("status":"completed")", k_event_limit_ms), "") << "no completed event";
    }
  }

  // A TIFF of as many G4 pages of the size.
  std::string tiff_file(const std::string& name, int pages, uint32_t width, uint32_t height) {
    std::vector<fixtures::image_plan> plans;
    for (int page = 1; page <= pages; ++page)
      plans.push_back({.width = width,
                       .height = height,
                       .compression = fixtures::codec::g4,
                       .seed = static_cast<uint32_t>(page)});
    std::string path = pages_folder() + "/" + name;
    fixtures::write_file(path, fixtures::libtiff_file(false, plans));
    return path;
  }

  // A colour page, stored as a JPEG that is answered in many pieces.
  std::string colour_file(const std::string& name) {
    std::string path = pages_folder() + "/" + name;
    pdf_fixtures::pix_ptr page = pdf_fixtures::gradient_page(1200, 900, true);
    EXPECT_TRUE(page != nullptr && pdf_fixtures::write_jpeg(page.get(), path, 150));
    return path;
  }

  void output_create(const std::string& body) { send_later("POST", "output/create", body); }

  std::string get_text(const std::string& path) {
    return exchange(request("GET", path, token_headers())).body;
  }

  // What the child has open that leads into the folder.
  std::vector<std::string> open_files_in(const std::string& folder) const {
    std::vector<std::string> open;
    for (const auto& [number, target] : open_descriptors(service.pid()))
      if (target.rfind(folder + "/", 0) == 0) open.push_back(target);
    return open;
  }

  std::optional<std::shared_future<std::optional<raw_http_answer>>> work_answer;
};

// Work on the TWAIN thread: an import of three pages.
void import_three_pages(held_work& test) {
  test.import_file(test.tiff_file("three.tif", 3, 800, 600), false);
}

// An output of the two pages imported before it.
void create_output(held_work& test, const std::string& format) {
  test.import_file(test.tiff_file("two.tif", 2, 1700, 2200), true);
  test.output_create(R"({"images":[1,2],"name":"private")" + format + "}");
}

const held_case k_cases[] = {
    // The outputs: one finished after its reservation ended is the next one's on no road.
    // G4 pages go into a TIFF without being decoded, others are decoded and written again, and a
    // PDF is made by the PDF writer.
    {"FastTiffOutput", "output_create_written", ending::dropped_stream,
     [](held_work& test) { create_output(test, ""); }, "private"},
    {"PdfOutput", "output_create_written", ending::dropped_stream,
     [](held_work& test) { create_output(test, R"(,"format":"pdf")"); }, "private"},
    {"TiffOutput", "output_create_written", ending::dropped_stream,
     [](held_work& test) {
       test.import_file(test.colour_file("colour.jpg"), true);
       test.output_create(R"({"images":[1],"name":"private","jpeg_quality":90})");
     },
     "private"},
    // The pages: a task checked against its reservation, not yet bound to its store (a JPEG:
    // the one page of a file that is not a TIFF is stored at once).
    {"ImportTaskBeforeItsBinding", "import_task_checked", ending::release_and_reserve,
     [](held_work& test) { test.import_file(test.colour_file("colour.jpg"), false); }},
    // A page in hand, encoded, not yet stored.
    {"ImportedPageInHand", "page_storing", ending::release_and_reserve, import_three_pages},
    {"ScannedPageInHand", "page_storing", ending::release_and_reserve,
     [](held_work& test) {
       ASSERT_NE(test.with_token("twain/source/enable", "{}").body.find(R"("status":"success")"),
                 std::string::npos);
     },
     nullptr,
     // The last reservation's scan still holds the source: image/count says it is enabled for as
     // long as the scanner thread's routes are refused for it.
     [](held_work& test) {
       EXPECT_EQ(test.get_text("image/count"),
                 R"({"method":"image/count","status":"success","image_count":0,)"
                 R"("scanner_enabled":true,"scan_session_count":0})");
       EXPECT_NE(test.get_text("info").find(R"("error":"source is enabled")"), std::string::npos);
     }},
    // The import records: a file's record, its pages stored.
    {"ImportRecord", "import_recording", ending::release_and_reserve, import_three_pages},
    // The pulse stream: an event of the work, judged its reservation's, not yet written.
    {"EventOfTheWork", "bound_event_checked", ending::release_and_reserve, import_three_pages},
    // The PDF reader's open document: a PDF about to be opened for its import.
    {"PdfReaderDocument", "pdf_opening", ending::release_and_reserve,
     [](held_work& test) {
       std::string path = test.pages_folder() + "/images.pdf";
       pdf_fixtures::write_file(path, pdf_fixtures::images_pdf({{300, 200}}));
       test.import_file(path, false, R"({"pdf_options":{"image_options":"fullpage"}})");
     }},
    // The store's read-ahead: a page answered in pieces.
    {"PageReadAhead", "page_piece_reading", ending::dropped_stream,
     [](held_work& test) {
       test.import_file(test.colour_file("colour.jpg"), true);
       test.send_later("GET", "image/get?number=1", "");
     }},
};

TEST_P(held_work, ReachesNothingOfTheNextReservation) {
  const held_case& c = GetParam();
  std::filesystem::create_directories(pages_folder());
  std::filesystem::create_directories(temp_folder());
  ASSERT_TRUE(sandbox.link_kits({"libfolmera.so", "libtarvelo.so"}));
  write_fixture(R"({"name":"Sim Feeder","sheets":5})");
  hold_point work(sandbox, c.point);
  // The store's close, on the TWAIN thread, is let go at once: the test only waits for it.
  hold_point closed(sandbox, "store_closed");
  std::string holds = c.point;
  if (c.end == ending::dropped_stream) holds += ",store_closed";
  ASSERT_NO_FATAL_FAILURE(start({{"QUILL_SCAN_TWAIN_FIXTURE", fixture_path()},
                                 {"TMPDIR", temp_folder()},
                                 {"QUILL_SCAN_TEST_HOLD", holds}}));
  ASSERT_NO_FATAL_FAILURE(reserve());
  ASSERT_NO_FATAL_FAILURE(c.start(*this));
  ASSERT_TRUE(work.reached()) << "the work never reached " << c.point;

  if (c.end == ending::release_and_reserve) {
    EXPECT_EQ(exchange(request("POST", "release", token_headers())).body,
              R"({"method":"release","status":"success"})");
    stream.reset();
    ASSERT_NO_FATAL_FAILURE(reserve());
    if (c.while_held) {
      ASSERT_NO_FATAL_FAILURE(c.while_held(*this));
    }
    ASSERT_TRUE(work.let_go());
  } else {
    stream->close_now();
    stream.reset();
    // The TWAIN thread has ended the reservation and closed its store.
    ASSERT_TRUE(closed.reached());
    ASSERT_TRUE(closed.let_go());
    ASSERT_TRUE(work.let_go());
    ASSERT_TRUE(work_answer.has_value());
    ASSERT_EQ(work_answer->wait_for(std::chrono::milliseconds(k_request_limit_ms)),
              std::future_status::ready);
    ASSERT_NO_FATAL_FAILURE(reserve());
  }
  if (work_answer) {
    ASSERT_EQ(work_answer->wait_for(std::chrono::milliseconds(k_request_limit_ms)),
              std::future_status::ready);
  }
  ASSERT_NO_FATAL_FAILURE(wait_work_over(k_event_limit_ms));

  // The next reservation: an empty store, no session, none of the work's outputs.
  EXPECT_EQ(exchange(request("GET", "image/count", token_headers())).body,
            R"({"method":"image/count","status":"success","image_count":0,)"
            R"("scanner_enabled":false,"scan_session_count":0})");
  EXPECT_EQ(exchange(request("GET", "importedimage/info?number=-1", token_headers())).body,
            R"({"method":"importedimage/info","status":"success","filenames":[]})");
  if (c.output != nullptr) {
    raw_http_answer answer = exchange(request(
        "GET", std::string("output/get?name=") + c.output + "&base64=false", token_headers()));
    EXPECT_NE(answer.body.find(R"("description":"output name is not valid")"), std::string::npos)
        << "the next reservation got the last one's output: " << answer.body.substr(0, 200);
  }
  // Nothing of the work is left open or behind.
  EXPECT_EQ(open_files_in(pages_folder()), std::vector<std::string>{});
  EXPECT_TRUE(wait_until([&] { return files_in(temp_folder()).empty(); }, k_event_limit_ms))
      << "left in TMPDIR: " << files_in(temp_folder()).size() << " files";

  // Its stream hears only of its own requests and of its own import (its page, its end),
  // nothing of the last reservation's work.
  std::string own = tiff_file("own.tif", 1, 640, 480);
  int completed = 0;
  auto expect_own = [&](const std::string& line) {
    if (line.starts_with(R"({"method":"acquire/file","status":"completed")")) {
      ++completed;
      return;
    }
    bool own_event = line.starts_with(R"({"method":"info","status")") ||
                     line.starts_with(R"({"method":"image/count","status")") ||
                     line.starts_with(R"({"method":"importedimage/info","status")") ||
                     line.starts_with(R"({"method":"output/get","status")") ||
                     line.starts_with(R"({"method":"image/get","status")") ||
                     line.starts_with(R"({"method":"release","status")") ||
                     line.starts_with(R"({"method":"acquire/file","status":"success")") ||
                     line.find(R"("filename":")" + own + "\"") != std::string::npos;
    EXPECT_TRUE(own_event) << "the next reservation heard: " << line;
  };
  ASSERT_TRUE(sandbox.script_dialogs({R"({"files":[")" + own + R"("]})"}));
  ASSERT_EQ(with_token("acquire/file", "{}").status, 200);
  while (completed == 0) {
    std::string line = next_line(k_event_limit_ms);
    ASSERT_NE(line, "") << "no completed event";
    expect_own(line);
  }
  // A page of its own reads back whole: nothing of the last store's read-ahead.
  raw_http_answer page = exchange(request("GET", "image/get?number=1", token_headers()));
  PIX* decoded = pixReadMem(reinterpret_cast<const l_uint8*>(page.body.data()), page.body.size());
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(pixGetWidth(decoded), 640);
  EXPECT_EQ(pixGetHeight(decoded), 480);
  pixDestroy(&decoded);
  EXPECT_EQ(exchange(request("POST", "release", token_headers())).body,
            R"({"method":"release","status":"success"})");
  for (std::string line = next_line(k_event_limit_ms); !line.empty();
       line = next_line(k_event_limit_ms)) {
    expect_own(line);
    if (line.starts_with(R"({"method":"release")")) break;
  }
  EXPECT_EQ(completed, 1) << "the next reservation heard of another import's end";
  stream.reset();
}

std::string case_name(const ::testing::TestParamInfo<held_case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(EveryTable, held_work, ::testing::ValuesIn(k_cases), case_name);

}  // namespace
