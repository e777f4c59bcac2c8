// A reservation that ends in the middle of work, seen from the browser: for each way a
// reservation ends (release, the pulse stream dropped by the page, the inactivity limit, the stop
// event) and each kind of long work (a scan of a slow feeder, a 200-page TIFF import, a rasterised
// PDF import, a download from a server that sends slowly, an upload to a server that reads slowly,
// an output of 200 pages, a copy waiting at its confirmation box) the work stops, the service is
// free again at once and nothing of the reservation is left: no page in the next reservation's
// store, no temporary file in the child's TMPDIR, its data folder or beside a copy's destination,
// and no descriptor more than before the work. The stop event ends the child itself, cleanly.
#include "tests/documents/pdf_fixtures.h"
#include "tests/documents/tiff_fixtures.h"
#include "tests/e2e/twain_session_fixture.h"
#include "tests/loopback/loopback_server.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// release_and_reserve: a release and, at once, the next reservation, which the last one's work
// must leave alone.
enum class ending { release, dropped_stream, inactivity, stop_event, release_and_reserve };
enum class work { scan, tiff_import, pdf_import, download, upload, output_create, copyto };

struct end_case {
  ending end;
  work kind;
};

const char* ending_name(ending end) {
  switch (end) {
    case ending::release:
      return "Release";
    case ending::dropped_stream:
      return "DroppedStream";
    case ending::inactivity:
      return "Inactivity";
    case ending::stop_event:
      return "StopEvent";
    case ending::release_and_reserve:
      return "ReleaseAndReserve";
  }
  return "";
}

const char* work_name(work kind) {
  switch (kind) {
    case work::scan:
      return "Scan";
    case work::tiff_import:
      return "TiffImport";
    case work::pdf_import:
      return "PdfImport";
    case work::download:
      return "Download";
    case work::upload:
      return "Upload";
    case work::output_create:
      return "OutputCreate";
    case work::copyto:
      return "CopyTo";
  }
  return "";
}

void PrintTo(const end_case& c, std::ostream* out) {
  *out << ending_name(c.end) << work_name(c.kind);
}

std::vector<end_case> every_case() {
  std::vector<end_case> cases;
  for (ending end :
       {ending::release, ending::dropped_stream, ending::inactivity, ending::stop_event})
    for (work kind : {work::scan, work::tiff_import, work::pdf_import, work::download, work::upload,
                      work::output_create, work::copyto})
      cases.push_back({end, kind});
  return cases;
}

// The shortened inactivity limit. Token times are whole seconds, so a token idle for a bit more
// than one second may already count as idle for two: the test's own steps never pause that long.
constexpr const char* k_inactive_seconds = "2";
// Work paced slower than the limit, so that the reservation goes idle in the middle of it.
constexpr int k_idle_pace_ms = 3000;
// Work paced faster than the limit: it keeps the reservation active while it runs.
constexpr int k_busy_pace_ms = 250;
constexpr int k_feeder_sheets = 30;
constexpr int k_import_pages = 200;
constexpr int k_pdf_pages = 40;
// The whole answer of a request that the end does not stop (a release waits for work on the
// request processor) and of everything else.
constexpr int k_request_limit_ms = 60000;
constexpr int k_event_limit_ms = 20000;
constexpr int k_info_limit_ms = 1000;
constexpr int k_settle_limit_ms = 10000;

// What the process's descriptors lead to, one a line.
std::string descriptor_targets(pid_t pid) {
  std::error_code ec;
  std::set<std::string> targets;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    targets.insert(it->path().filename().string() + " " +
                   std::filesystem::read_symlink(it->path(), ec).string());
  std::string text;
  for (const std::string& target : targets) text += target + "\n";
  return text;
}

int descriptor_count(pid_t pid) {
  std::error_code ec;
  int count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return count;
}

// The count once it has not changed for a while: connections the child closes as their clients
// go are closed a little later.
int settled_descriptor_count(pid_t pid) {
  int count = descriptor_count(pid);
  for (int round = 0; round < 50; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int now = descriptor_count(pid);
    if (now == count) break;
    count = now;
  }
  return count;
}

// Every file under the folder (paths relative to it), sub-folders included, except those of the
// logs, which only grow.
std::set<std::string> files_below(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string relative = std::filesystem::relative(it->path(), folder, ec).string();
    if (relative == "logs" || relative.rfind("logs/", 0) == 0) continue;
    if (!it->is_directory(ec)) names.insert(relative);
  }
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

class ReservationEnd : public twain_session_fixture,
                       public ::testing::WithParamInterface<end_case> {
 protected:
  void SetUp() override {
    twain_session_fixture::SetUp();
    ASSERT_TRUE(server.ok());
    for (const std::string& folder : {temp_folder(), pages_folder(), target_folder()})
      std::filesystem::create_directories(folder);
  }

  void TearDown() override {
    twain_session_fixture::TearDown();
    // Requests still in flight ended with the child; their answers are of no further interest.
    in_flight.clear();
  }

  ending end() const { return GetParam().end; }
  work kind() const { return GetParam().kind; }
  bool idle_pace() const { return end() == ending::inactivity; }
  int pace_ms() const { return idle_pace() ? k_idle_pace_ms : k_busy_pace_ms; }

  // The child's TMPDIR, the test's own files and the copies' destination folder.
  std::string temp_folder() const { return sandbox.root() + "/tmp"; }
  std::string pages_folder() const { return sandbox.root() + "/pages"; }
  std::string target_folder() const { return sandbox.root() + "/target"; }

  std::vector<std::string> token_headers() const {
    return {E2E_ORIGIN, "x-quillscan-token: " + token};
  }

  // The answer of a request sent from another thread, for work whose answer comes late.
  std::shared_future<std::optional<raw_http_answer>> send_later(const std::string& text) {
    std::shared_future<std::optional<raw_http_answer>> answer =
        std::async(std::launch::async, [port = sandbox.port(), text] {
          return http_exchange(port, text, k_request_limit_ms);
        }).share();
    in_flight.push_back(answer);
    return answer;
  }

  // A feeder whose every sheet takes the pace to scan.
  std::string slow_feeder() const {
    std::string faults;
    for (int sheet = 1; sheet <= k_feeder_sheets; ++sheet)
      faults += std::string(sheet > 1 ? "," : "") + R"({"sheet":)" + std::to_string(sheet) +
                R"(,"fault":"delay","ms":)" + std::to_string(pace_ms()) + "}";
    return R"({"name":"Sim Feeder","sheets":)" + std::to_string(k_feeder_sheets) +
           R"(,"sheet_faults":[)" + faults + "]}";
  }

  // Starts the child, ends one reservation so that what a first reservation opens for good is
  // open, and notes what it holds with none: the descriptors and the data folder's files.
  void start_child() {
    // The debug log records every event posted, heard or not: the pages a work did.
    debugging = std::make_unique<event_holder>(sandbox, "Global\\QuillScanDebugging");
    ASSERT_TRUE(debugging->held());
    ASSERT_EQ(run_event_command(sandbox, "set", "Global\\QuillScanDebugging"), 0);
    write_fixture(slow_feeder());
    env_list extra = {{"QUILL_SCAN_TWAIN_FIXTURE", fixture_path()}, {"TMPDIR", temp_folder()}};
    if (end() == ending::inactivity)
      extra.emplace_back("QUILL_SCAN_TEST_INACTIVE_SECONDS", k_inactive_seconds);
    if (kind() == work::pdf_import) {
      ASSERT_TRUE(sandbox.link_kits({"librasterel.so"}));
    }
    ASSERT_NO_FATAL_FAILURE(start(extra));
    ASSERT_NO_FATAL_FAILURE(reserve());
    ASSERT_NO_FATAL_FAILURE(release_reservation());
    descriptors_before = settled_descriptor_count(service.pid());
    targets_before = descriptor_targets(service.pid());
    data_files_before = files_below(sandbox.data_folder());
  }

  void reserve() {
    reservation_fixture::reserve();
    pending_lines.clear();
  }

  // Releases the reservation and reads its stream to the end.
  void release_reservation() {
    EXPECT_EQ(exchange(request("POST", "release", token_headers())).body,
              R"({"method":"release","status":"success"})");
    while (next_event_line(k_event_limit_ms)) {
    }
    stream.reset();
  }

  // The pages of a TIFF file imported through acquire/file, up to the completed event.
  void import_pages(const std::string& path) {
    ASSERT_TRUE(sandbox.script_dialogs({R"({"files":[")" + path + R"("]})"}));
    raw_http_answer answer = with_token("acquire/file", "{}");
    ASSERT_EQ(answer.status, 200);
    ASSERT_NE(line_with(R"("status":"completed")", k_event_limit_ms), "") << "no completed event";
  }

  // A G4 TIFF of as many pages: the one page that libtiff writes, its strip repeated, so that
  // a file of many large pages is made in a moment.
  std::string tiff_file(const std::string& name, int pages, uint32_t width, uint32_t height) {
    std::string path = pages_folder() + "/" + name;
    fixtures::write_file(
        path, fixtures::libtiff_file(
                  false, {{.width = width, .height = height, .compression = fixtures::codec::g4}}));
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tiff, nullptr);
    if (tiff == nullptr) return path;
    fixtures::bytes strip(static_cast<size_t>(TIFFRawStripSize(tiff, 0)));
    EXPECT_EQ(TIFFReadRawStrip(tiff, 0, strip.data(), static_cast<tmsize_t>(strip.size())),
              static_cast<tmsize_t>(strip.size()));
    TIFFClose(tiff);
    fixtures::page page = fixtures::plain_page(width, height, strip);
    for (fixtures::tag& entry : page.tags)
      if (entry.number == TIFFTAG_COMPRESSION) entry.values = {COMPRESSION_CCITTFAX4};
    fixtures::write_file(
        path, fixtures::build_tiff(false, std::vector<fixtures::page>(pages, page)).data);
    return path;
  }

  // An output of the pages 1 to count, made before the work.
  void make_output(const std::string& name, int count) {
    std::string images;
    for (int page = 1; page <= count; ++page)
      images += (page > 1 ? "," : "") + std::to_string(page);
    std::string answer =
        with_token("output/create", R"({"images":[)" + images + R"(],"name":")" + name + "\"}")
            .body;
    ASSERT_NE(answer.find(R"("status":"success")"), std::string::npos) << answer;
    ASSERT_NE(line_with(R"("method":"output/create")", k_event_limit_ms), "");
  }

  // The files the work reads, made before the reservation: making them takes longer than the
  // shortened inactivity limit.
  void make_inputs() {
    switch (kind()) {
      case work::scan:
        break;
      case work::tiff_import:
      case work::output_create:
        input = tiff_file("pages.tif", k_import_pages, 1700, 2200);
        break;
      case work::pdf_import: {
        input = pages_folder() + "/pages.pdf";
        std::string failure;
        ASSERT_TRUE(
            pdf_fixtures::ghostscript_pdf(pdf_fixtures::text_pages(k_pdf_pages), input, &failure))
            << failure;
        break;
      }
      case work::download:
        input = tiff_file("download.tif", 3, 400, 300);
        break;
      case work::upload:
        input = tiff_file("big.tif", 12, 2400, 3200);
        break;
      case work::copyto:
        input = tiff_file("page.tif", 1, 400, 300);
        break;
    }
  }

  // Starts the work and returns once it is under way.
  void start_work() {
    switch (kind()) {
      case work::scan: {
        ASSERT_NE(with_token("twain/source/enable", "{}").body.find(R"("status":"success")"),
                  std::string::npos);
        ASSERT_NE(line_with(R"("image_count":1,)", k_event_limit_ms), "") << "no first page";
        break;
      }
      case work::tiff_import: {
        ASSERT_TRUE(sandbox.script_dialogs({R"({"files":[")" + input + R"("]})"}));
        ASSERT_EQ(with_token("acquire/file", "{}").status, 200);
        ASSERT_NE(line_with(R"("image_count":1,)", k_event_limit_ms), "") << "no first page";
        break;
      }
      case work::pdf_import: {
        ASSERT_TRUE(sandbox.script_dialogs({R"({"files":[")" + input + R"("]})"}));
        ASSERT_EQ(
            with_token("acquire/file", R"({"pdf_options":{"image_options":"rasterise","dpi":150}})")
                .status,
            200);
        ASSERT_NE(line_with(R"("image_count":1,)", k_event_limit_ms), "") << "no first page";
        break;
      }
      case work::download: {
        // A TIFF that takes a dozen pieces to come, a piece per pace.
        std::string tiff = read_file(input);
        server.script(timed_answer(200, tiff, tiff.size() / 12 + 1, pace_ms(), false,
                                   {{"Content-Type", "image/tiff"}}));
        send_later(request("POST", "acquire/download", token_headers(),
                           R"({"url":")" + server.url("/slow.tif") + R"(","method":"get"})"));
        ASSERT_TRUE(server.wait_complete(1, k_event_limit_ms));
        // At the idle pace the reservation may end before the first piece.
        if (!idle_pace()) {
          ASSERT_NE(line_with(R"("bytes":)", k_event_limit_ms), "");
        }
        break;
      }
      case work::upload: {
        ASSERT_NO_FATAL_FAILURE(import_pages(input));
        ASSERT_NO_FATAL_FAILURE(make_output("big", 12));
        loopback_answer answer = http_answer(200, "OK");
        answer.body_read_pause_ms = idle_pace() ? k_idle_pace_ms : 20;
        answer.body_read_size = 16384;
        server.script(answer);
        send_later(
            request("POST", "output/upload", token_headers(),
                    R"({"name":"big","method":"put","url":")" + server.url("/slow") + "\"}"));
        ASSERT_TRUE(server.wait_body_bytes(1, k_event_limit_ms));
        break;
      }
      case work::output_create: {
        ASSERT_NO_FATAL_FAILURE(import_pages(input));
        std::string images;
        for (int page = 1; page <= k_import_pages; ++page)
          images += (page > 1 ? "," : "") + std::to_string(page);
        send_later(request("POST", "output/create", token_headers(),
                           R"({"images":[)" + images + R"(],"name":"all"})"));
        // The output's file is named in TMPDIR as soon as its making starts.
        ASSERT_TRUE(wait_until([&] { return !files_in(temp_folder()).empty(); }, k_event_limit_ms));
        break;
      }
      case work::copyto: {
        ASSERT_NO_FATAL_FAILURE(import_pages(input));
        ASSERT_NO_FATAL_FAILURE(make_output("one", 1));
        ASSERT_TRUE(sandbox.script_dialogs(
            {R"({"box":"ok","delay_ms":)" + std::to_string(idle_pace() ? 4000 : 2000) + "}"}));
        send_later(request(
            "POST", "output/copyto", token_headers(),
            R"({"name":"one","folder":")" + target_folder() + R"(","filename":"copy.tif"})"));
        ASSERT_TRUE(wait_until(
            [&] { return read_file(sandbox.dialog_transcript()).find("box") != std::string::npos; },
            k_event_limit_ms));
        break;
      }
    }
  }

  // Ends the reservation the case's way and waits until the service has heard of the end.
  void end_reservation() {
    switch (end()) {
      case ending::release:
      case ending::release_and_reserve: {
        // The release waits for work on the request processor (or a dialog) to end.
        std::optional<raw_http_answer> answer = http_exchange(
            sandbox.port(), request("POST", "release", token_headers()), k_request_limit_ms);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->body, R"({"method":"release","status":"success"})");
        stream.reset();
        if (end() == ending::release_and_reserve) {
          ASSERT_NO_FATAL_FAILURE(reserve());
        }
        break;
      }
      case ending::dropped_stream:
        stream->close_now();
        stream.reset();
        EXPECT_TRUE(wait_until(
            [&] { return access_log_text().find("connection dropped") != std::string::npos; },
            k_settle_limit_ms));
        break;
      case ending::inactivity:
        EXPECT_NE(line_with("bye inactive client", k_request_limit_ms), "")
            << "the reservation did not end as idle";
        stream.reset();
        break;
      case ending::stop_event:
        ASSERT_EQ(run_event_command(sandbox, "set", "Global\\QuillScanStop"), 0);
        EXPECT_EQ(service.wait_exit(k_request_limit_ms).value_or(-1), 0);
        break;
    }
    // The work's own request, when it still runs, is answered (or cut) by the end.
    for (auto& pending : in_flight)
      EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(k_request_limit_ms)),
                std::future_status::ready);
  }

  // The pages the work posted, as the debug log recorded the events.
  int pages_posted() const {
    std::string text;
    for (const std::string& name : files_in(sandbox.log_folder("debug")))
      text += read_file(sandbox.log_folder("debug") + "/" + name);
    int count = 0;
    for (size_t at = text.find(R"("scanned_count":)"); at != std::string::npos;
         at = text.find(R"("scanned_count":)", at + 1))
      ++count;
    return count;
  }

  // A scan or an import stops at the end, long before its last page; an import keeps an idle
  // reservation alive with its page events and ends first.
  void expect_work_cut_short() {
    int pages = 0;
    switch (kind()) {
      case work::scan:
        pages = k_feeder_sheets;
        break;
      case work::tiff_import:
        pages = k_import_pages;
        break;
      case work::pdf_import:
        pages = k_pdf_pages;
        break;
      default:
        return;
    }
    if (end() == ending::inactivity && kind() != work::scan) return;
    EXPECT_LT(pages_posted(), pages) << "the work ran to its end";
  }

  // No file of the service is left in TMPDIR or beside the copy's destination.
  void expect_no_temporary_files() {
    EXPECT_TRUE(wait_until([&] { return files_in(temp_folder()).empty(); }, k_settle_limit_ms))
        << "left in TMPDIR: " << joined(files_in(temp_folder()));
    for (const std::string& name : files_in(target_folder()))
      EXPECT_EQ(name, "copy.tif") << "left beside the copy";
  }

  void expect_nothing_left() {
    // The service is free at once: the TWAIN thread (info) and the request processor (the
    // request that follows).
    std::optional<raw_http_answer> info =
        http_exchange(sandbox.port(), request("GET", "info", {}), k_info_limit_ms);
    EXPECT_TRUE(info.has_value() && info->status == 200) << "info did not answer within 1 s";
    // What the work did, once it is over.
    info = http_exchange(sandbox.port(), request("GET", "info", {}), k_request_limit_ms);
    EXPECT_TRUE(info.has_value() && info->status == 200);
    expect_work_cut_short();
    // The reservation is over.
    EXPECT_TRUE(wait_until(
        [&] { return exchange(request("GET", "image/count", token_headers())).status == 403; },
        k_settle_limit_ms));
    expect_no_temporary_files();
    EXPECT_EQ(files_below(sandbox.data_folder()), data_files_before);
    EXPECT_TRUE(wait_until([&] { return descriptor_count(service.pid()) == descriptors_before; },
                           k_settle_limit_ms))
        << descriptor_targets(service.pid()) << "before the work:\n"
        << targets_before;
    // The next reservation starts with an empty store.
    ASSERT_NO_FATAL_FAILURE(reserve());
    ASSERT_NO_FATAL_FAILURE(expect_empty_store());
    ASSERT_NO_FATAL_FAILURE(release_reservation());
  }

  void expect_empty_store() {
    EXPECT_NE(exchange(request("GET", "image/count", token_headers()))
                  .body.find(R"("status":"success","image_count":0,)"),
              std::string::npos);
    EXPECT_EQ(exchange(request("GET", "importedimage/info?number=-1", token_headers())).body,
              R"({"method":"importedimage/info","status":"success","filenames":[]})");
  }

  loopback_server server;
  std::vector<std::shared_future<std::optional<raw_http_answer>>> in_flight;
  std::unique_ptr<event_holder> debugging;
  std::string input;
  int descriptors_before = 0;
  std::string targets_before;
  std::set<std::string> data_files_before;
};

TEST_P(ReservationEnd, StopsTheWorkAndLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(make_inputs());
  ASSERT_NO_FATAL_FAILURE(start_child());
  ASSERT_NO_FATAL_FAILURE(reserve());
  ASSERT_NO_FATAL_FAILURE(start_work());
  ASSERT_NO_FATAL_FAILURE(end_reservation());
  if (end() == ending::stop_event) {
    expect_no_temporary_files();
    EXPECT_EQ(files_below(sandbox.data_folder()), data_files_before);
    return;
  }
  if (end() == ending::release_and_reserve) {
    // Once the last reservation's work is over, the new one holds nothing of it.
    std::optional<raw_http_answer> info =
        http_exchange(sandbox.port(), request("GET", "info", {}), k_request_limit_ms);
    EXPECT_TRUE(info.has_value() && info->status == 200);
    ASSERT_NO_FATAL_FAILURE(expect_empty_store());
    ASSERT_NO_FATAL_FAILURE(release_reservation());
  }
  expect_nothing_left();
}

std::string case_name(const ::testing::TestParamInfo<end_case>& info) {
  return std::string(ending_name(info.param.end)) + work_name(info.param.kind);
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, ReservationEnd, ::testing::ValuesIn(every_case()), case_name);

// The work that stores pages on the TWAIN thread, while the next reservation begins at once.
INSTANTIATE_TEST_SUITE_P(NextReservationAtOnce, ReservationEnd,
                         ::testing::Values(end_case{ending::release_and_reserve, work::scan},
                                           end_case{ending::release_and_reserve, work::tiff_import},
                                           end_case{ending::release_and_reserve, work::pdf_import}),
                         case_name);

}  // namespace
