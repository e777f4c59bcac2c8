// A reservation that ends in the middle of work, seen from the browser: for each way a
// reservation ends (release, the pulse stream dropped by the page, the inactivity limit, the stop
// event) and each kind of long work (a scan of a feeder, a 200-page TIFF import, a rasterised PDF
// import, a download, an upload, an output of 200 pages, a copy waiting at its confirmation box)
// the child holds the work at a point in its middle (QUILL_SCAN_TEST_HOLD), the reservation ends
// there and the work goes on. The work then stops before its end wherever the end stops it, the
// service is free again, and nothing of the reservation is left: no page or record in the next
// reservation's store, nothing of the work heard on its stream, no temporary file in the child's
// TMPDIR, its data folder or beside a copy's destination, and no descriptor more than before the
// work. The stop event ends the child itself, cleanly. Work that is a request being served (a
// download, an upload, an output, a copy) keeps its reservation past the inactivity limit: that
// reservation ends as idle only after the request.
#include "tests/documents/pdf_fixtures.h"
#include "tests/documents/tiff_fixtures.h"
#include "tests/e2e/twain_session_fixture.h"
#include "tests/loopback/loopback_server.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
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

// Where the child holds the work: its first page in hand, a first piece of a transfer, the first
// page of an output written, the copy about to be confirmed.
const char* hold_of(work kind) {
  switch (kind) {
    case work::scan:
    case work::tiff_import:
    case work::pdf_import:
      return "page_storing";
    case work::download:
      return "download_piece_written";
    case work::upload:
      return "upload_piece_read";
    case work::output_create:
      return "output_page_written";
    case work::copyto:
      return "copy_confirming";
  }
  return "";
}

// The work that the request processor does; the TWAIN thread does the rest.
bool request_processor_work(work kind) {
  return kind == work::download || kind == work::upload || kind == work::output_create;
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
// than limit - 1 seconds may already count as idle for the limit: the test's own steps never
// pause that long, not even on a machine whose every core is busy (the first page of an import
// waits for its reading process to start), and nothing renews the token while the work is held.
constexpr int k_inactive_seconds = 8;
constexpr int k_feeder_sheets = 30;
constexpr int k_import_pages = 200;
constexpr int k_pdf_pages = 40;
// Pages of the download and of the upload's output: many pieces of a transfer each.
constexpr int k_download_pages = 4;
constexpr int k_upload_pages = 12;
// Limits of waits for what must come; none of them is what a case checks.
constexpr int k_request_limit_ms = 60000;
constexpr int k_event_limit_ms = 30000;
constexpr int k_hold_limit_ms = 60000;

// The inodes of the connections that the service accepted on its port: each is closed a moment
// after its client closed it.
std::set<std::string> accepted_connections(uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(read_file(table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      size_t colon = local.rfind(':');
      if (colon == std::string::npos || state == "0A") continue;  // 0A: listening
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// What the process's descriptors lead to, one a line; without the connections the service
// accepted, when asked, and without those closed while they were listed.
std::string descriptor_targets(pid_t pid, const std::set<std::string>& left_out = {}) {
  std::string text;
  for (const auto& [number, target] : open_descriptors(pid)) {
    bool accepted = target.starts_with("socket:[") && target.ends_with("]") &&
                    left_out.contains(target.substr(8, target.size() - 9));
    if (!accepted) text += std::to_string(number) + " " + target + "\n";
  }
  return text;
}

int line_count(const std::string& text) {
  int count = 0;
  for (char c : text) count += c == '\n' ? 1 : 0;
  return count;
}

std::set<std::string> thread_ids(pid_t pid) {
  std::set<std::string> ids;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ids.insert(it->path().filename().string());
  return ids;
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

bool succeeded(const std::optional<raw_http_answer>& answer) {
  return answer.has_value() && answer->body.find(R"("status":"success")") != std::string::npos;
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
    // A case that failed before it let its work go must not leave the child held.
    if (held) held->let_go();
    if (closed) closed->let_go();
    if (put_off) put_off->let_go();
    twain_session_fixture::TearDown();
    // Requests still in flight ended with the child; their answers are of no further interest.
    in_flight.clear();
  }

  ending end() const { return GetParam().end; }
  work kind() const { return GetParam().kind; }
  bool on_request_processor() const { return request_processor_work(kind()); }
  // Whether a release waits until the work is over: the request processor serves one request at
  // a time, and waits for the answer of a copy, which the TWAIN thread makes.
  bool release_waits() const { return on_request_processor() || kind() == work::copyto; }
  // Whether the case waits for the TWAIN thread to close the reservation's store while the
  // request processor's work is held: a release waits behind that work instead, and an idle
  // spell does not end the reservation of a request being served.
  bool waits_for_store_close() const {
    return on_request_processor() &&
           (end() == ending::dropped_stream || end() == ending::stop_event);
  }
  // Whether the case waits for the TWAIN thread to find the reservation idle past its limit while
  // the request processor's work is held, and to keep it.
  bool waits_for_expiry_put_off() const {
    return on_request_processor() && end() == ending::inactivity;
  }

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

  // Starts the child with the work held at its point, and notes what it holds with no
  // reservation: the descriptors (without the connections of the requests that showed it
  // answers, which it closes a moment later) and the data folder's files.
  void start_child() {
    // The debug log records every event posted, heard or not: the pages a work did.
    debugging = std::make_unique<event_holder>(sandbox, "Global\\QuillScanDebugging");
    ASSERT_TRUE(debugging->held());
    ASSERT_EQ(run_event_command(sandbox, "set", "Global\\QuillScanDebugging"), 0);
    write_fixture(R"({"name":"Sim Feeder","sheets":)" + std::to_string(k_feeder_sheets) + "}");
    std::string holds = hold_of(kind());
    held = std::make_unique<hold_point>(sandbox, holds);
    // The child's first store close is the end of the case's reservation.
    if (waits_for_store_close()) {
      closed = std::make_unique<hold_point>(sandbox, "store_closed");
      holds += ",store_closed";
    }
    if (waits_for_expiry_put_off()) {
      put_off = std::make_unique<hold_point>(sandbox, "expiry_put_off");
      holds += ",expiry_put_off";
    }
    env_list extra = {{"QUILL_SCAN_TWAIN_FIXTURE", fixture_path()},
                      {"TMPDIR", temp_folder()},
                      {"QUILL_SCAN_TEST_HOLD", holds}};
    if (end() == ending::inactivity)
      extra.emplace_back("QUILL_SCAN_TEST_INACTIVE_SECONDS", std::to_string(k_inactive_seconds));
    if (kind() == work::pdf_import) {
      ASSERT_TRUE(sandbox.link_kits({"librasterel.so"}));
    }
    ASSERT_NO_FATAL_FAILURE(start(extra));
    targets_before = descriptor_targets(service.pid(), accepted_connections(sandbox.port()));
    descriptors_before = line_count(targets_before);
    data_files_before = files_below(sandbox.data_folder());
  }

  // Reserves, and notes the thread that serves the reservation's stream.
  void reserve() {
    std::set<std::string> before = thread_ids(service.pid());
    reservation_fixture::reserve();
    pending_lines.clear();
    stream_threads.clear();
    for (const std::string& id : thread_ids(service.pid()))
      if (!before.contains(id)) stream_threads.insert(id);
  }

  // The reservation's stream is over for the service too: the thread that served it has ended,
  // so that the work, once let go, finds it gone.
  void expect_stream_thread_ended() {
    ASSERT_EQ(stream_threads.size(), 1u) << "no one thread began with the stream";
    EXPECT_TRUE(wait_until(
        [&] {
          std::set<std::string> now = thread_ids(service.pid());
          return !now.contains(*stream_threads.begin());
        },
        k_event_limit_ms))
        << "the stream's thread did not end";
  }

  // Reads the stream to its last chunk.
  void read_stream_to_end() {
    while (next_event_line(k_event_limit_ms)) {
    }
    stream.reset();
  }

  std::string release_text() { return request("POST", "release", token_headers()); }

  // Releases the reservation and reads its stream to the end: it hears only the statuses of its
  // own requests, nothing of an earlier reservation's work.
  void release_hearing_only_its_own() {
    EXPECT_EQ(exchange(release_text()).body, R"({"method":"release","status":"success"})");
    while (std::optional<std::string> line = next_event_line(k_event_limit_ms))
      EXPECT_TRUE(line->starts_with(R"({"method":"info","status")") ||
                  line->starts_with(R"({"method":"image/count","status")") ||
                  line->starts_with(R"({"method":"importedimage/info","status")") ||
                  line->starts_with(R"({"method":"release","status")"))
          << "the next reservation heard: " << *line;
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

  std::string page_list(int count) const {
    std::string images;
    for (int page = 1; page <= count; ++page)
      images += (page > 1 ? "," : "") + std::to_string(page);
    return "[" + images + "]";
  }

  // An output of the pages 1 to count, made before the work.
  void make_output(const std::string& name, int count) {
    std::string answer = with_token("output/create", R"({"images":)" + page_list(count) +
                                                         R"(,"name":")" + name + "\"}")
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
        input = tiff_file("download.tif", k_download_pages, 1700, 2200);
        break;
      case work::upload:
        input = tiff_file("big.tif", k_upload_pages, 2400, 3200);
        break;
      case work::copyto:
        input = tiff_file("page.tif", 1, 400, 300);
        break;
    }
  }

  // Starts the work and returns once the child holds it at its point.
  void start_work() {
    switch (kind()) {
      case work::scan:
        ASSERT_NE(with_token("twain/source/enable", "{}").body.find(R"("status":"success")"),
                  std::string::npos);
        break;
      case work::tiff_import:
        ASSERT_TRUE(sandbox.script_dialogs({R"({"files":[")" + input + R"("]})"}));
        ASSERT_EQ(with_token("acquire/file", "{}").status, 200);
        break;
      case work::pdf_import:
        ASSERT_TRUE(sandbox.script_dialogs({R"({"files":[")" + input + R"("]})"}));
        ASSERT_EQ(
            with_token("acquire/file", R"({"pdf_options":{"image_options":"rasterise","dpi":150}})")
                .status,
            200);
        break;
      case work::download: {
        // An answer of many pieces: the work is held at the first one written.
        std::string tiff = read_file(input);
        ASSERT_GT(tiff.size(), 8u * 16384u);
        server.script(http_answer(200, "OK", tiff, {{"Content-Type", "image/tiff"}}));
        work_answer =
            send_later(request("POST", "acquire/download", token_headers(),
                               R"({"url":")" + server.url("/big.tif") + R"(","method":"get"})"));
        break;
      }
      case work::upload: {
        ASSERT_NO_FATAL_FAILURE(import_pages(input));
        ASSERT_NO_FATAL_FAILURE(make_output("big", k_upload_pages));
        server.script(http_answer(200, "OK"));
        work_answer = send_later(
            request("POST", "output/upload", token_headers(),
                    R"({"name":"big","method":"put","url":")" + server.url("/big") + "\"}"));
        break;
      }
      case work::output_create:
        ASSERT_NO_FATAL_FAILURE(import_pages(input));
        work_answer =
            send_later(request("POST", "output/create", token_headers(),
                               R"({"images":)" + page_list(k_import_pages) + R"(,"name":"all"})"));
        break;
      case work::copyto:
        ASSERT_NO_FATAL_FAILURE(import_pages(input));
        ASSERT_NO_FATAL_FAILURE(make_output("one", 1));
        ASSERT_TRUE(sandbox.script_dialogs({R"({"box":"ok"})"}));
        work_answer = send_later(request(
            "POST", "output/copyto", token_headers(),
            R"({"name":"one","folder":")" + target_folder() + R"(","filename":"copy.tif"})"));
        break;
    }
    ASSERT_TRUE(held->reached(k_hold_limit_ms)) << "the work never reached " << hold_of(kind());
  }

  // The TWAIN thread has ended the reservation (its store just closed) while the request
  // processor's work is held; both go on.
  void let_go_after_store_close() {
    ASSERT_TRUE(closed->reached(k_event_limit_ms)) << "the reservation's store was never closed";
    ASSERT_TRUE(closed->let_go());
    ASSERT_TRUE(held->let_go());
  }

  // Ends the reservation the case's way while the work is held, then lets the work go on.
  void end_reservation() {
    switch (end()) {
      case ending::release:
      case ending::release_and_reserve:
        if (release_waits()) {
          // The request processor serves the release once the work is over.
          std::shared_future<std::optional<raw_http_answer>> release = send_later(release_text());
          ASSERT_TRUE(held->let_go());
          ASSERT_EQ(release.wait_for(std::chrono::milliseconds(k_request_limit_ms)),
                    std::future_status::ready);
          EXPECT_EQ(release.get().value_or(raw_http_answer{}).body,
                    R"({"method":"release","status":"success"})");
          ASSERT_NO_FATAL_FAILURE(read_stream_to_end());
          if (end() == ending::release_and_reserve) {
            ASSERT_NO_FATAL_FAILURE(reserve());
          }
        } else {
          // Served while the TWAIN thread holds the work.
          EXPECT_EQ(exchange(release_text()).body, R"({"method":"release","status":"success"})");
          ASSERT_NO_FATAL_FAILURE(read_stream_to_end());
          ASSERT_NO_FATAL_FAILURE(expect_stream_thread_ended());
          if (end() == ending::release_and_reserve) {
            ASSERT_NO_FATAL_FAILURE(reserve());
          }
          ASSERT_TRUE(held->let_go());
        }
        break;
      case ending::dropped_stream:
        stream->close_now();
        stream.reset();
        EXPECT_TRUE(wait_until(
            [&] { return access_log_text().find("connection dropped") != std::string::npos; },
            k_event_limit_ms));
        if (on_request_processor()) {
          ASSERT_NO_FATAL_FAILURE(let_go_after_store_close());
        } else {
          ASSERT_NO_FATAL_FAILURE(expect_stream_thread_ended());
          ASSERT_TRUE(held->let_go());
        }
        break;
      case ending::inactivity:
        if (on_request_processor()) {
          // The TWAIN thread finds the reservation idle past its limit by its last use, but its
          // request is being served: the reservation stays, and ends as idle after the request.
          ASSERT_TRUE(put_off->reached(k_event_limit_ms))
              << "the reservation was not kept while its request was held";
          ASSERT_TRUE(put_off->let_go());
          ASSERT_TRUE(held->let_go());
        } else {
          // The thread that would find the reservation idle is the one held: the reservation
          // goes idle past its limit. Work of no request (a scan, an import) finds that out once
          // it goes on; a copy, a request being served, keeps the reservation until its end.
          std::this_thread::sleep_for(std::chrono::seconds(k_inactive_seconds + 1));
          ASSERT_TRUE(held->let_go());
        }
        EXPECT_NE(line_with("bye inactive client", k_request_limit_ms), "")
            << "the reservation did not end as idle";
        stream.reset();
        break;
      case ending::stop_event:
        ASSERT_EQ(run_event_command(sandbox, "set", "Global\\QuillScanStop"), 0);
        if (on_request_processor()) {
          // The TWAIN thread ends the reservation as the service shuts down.
          ASSERT_NO_FATAL_FAILURE(let_go_after_store_close());
        } else {
          // The stream ends at the shutdown.
          ASSERT_NO_FATAL_FAILURE(read_stream_to_end());
          ASSERT_NO_FATAL_FAILURE(expect_stream_thread_ended());
          ASSERT_TRUE(held->let_go());
        }
        EXPECT_EQ(service.wait_exit(k_request_limit_ms).value_or(-1), 0);
        break;
    }
    // The work's own request, when it still runs, is answered (or cut) by the end.
    for (auto& pending : in_flight)
      EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(k_request_limit_ms)),
                std::future_status::ready);
  }

  std::string log_text(const std::string& log) const {
    std::string text;
    for (const std::string& name : files_in(sandbox.log_folder(log)))
      text += read_file(sandbox.log_folder(log) + "/" + name);
    return text;
  }

  // The last page that the work posted, as the debug log recorded the events (it records every
  // event posted, heard or not, and may record one more than once).
  int last_page_posted() const {
    std::string text = log_text("debug");
    int last = 0;
    for (const char* member : {R"("scanned_count":)", R"("page":)"})
      for (size_t at = text.find(member); at != std::string::npos; at = text.find(member, at + 1))
        last = std::max(last, std::atoi(text.c_str() + at + std::strlen(member)));
    return last;
  }

  // The sheets that the stand-in scanner transferred.
  int sheets_transferred() const {
    int count = 0;
    for (const std::string& triplet : triplets_since(0))
      count += triplet == "DAT_IMAGENATIVEXFER/MSG_GET" ? 1 : 0;
    return count;
  }

  // Whether the end stops the work before its end. Pages look for their reservation at every
  // step; a copy looks for the page's stream once confirmed (an idle spell at the box leaves it
  // there); a transfer stops with its reservation's stream or with the service, and an upload or
  // an output also when the store they read from closes; a release is served only once a copy or
  // the request processor's work is over, and an idle spell ends no reservation whose request is
  // being served.
  bool stops_early() const {
    switch (kind()) {
      case work::scan:
      case work::tiff_import:
      case work::pdf_import:
        return true;
      case work::copyto:
        return end() == ending::dropped_stream || end() == ending::stop_event;
      case work::download:
        return end() == ending::dropped_stream || end() == ending::stop_event;
      case work::upload:
      case work::output_create:
        return end() == ending::dropped_stream || end() == ending::stop_event;
    }
    return false;
  }

  // The work stopped before its end: fewer pages than the source has, no copy, a transfer or an
  // output that failed.
  void expect_work_cut_short() {
    if (!stops_early()) return;
    std::optional<raw_http_answer> answer;
    if (work_answer) answer = work_answer->get();
    switch (kind()) {
      case work::scan:
        EXPECT_LT(sheets_transferred(), k_feeder_sheets) << "the scan ran to its end";
        EXPECT_LT(last_page_posted(), k_feeder_sheets) << "the scan ran to its end";
        break;
      case work::tiff_import:
      case work::pdf_import:
        // An import that stops short says why in the errors log: its page refused, or its
        // reservation found over.
        EXPECT_NE(log_text("errors").find("|process_file_acquire_task|"), std::string::npos)
            << "the import ran to its end";
        EXPECT_LT(last_page_posted(), kind() == work::tiff_import ? k_import_pages : k_pdf_pages)
            << "the import ran to its end";
        break;
      case work::copyto:
        EXPECT_FALSE(std::filesystem::exists(target_folder() + "/copy.tif")) << "the copy was made";
        break;
      case work::download:
      case work::output_create:
        EXPECT_FALSE(succeeded(answer))
            << "the work ran to its end: " << answer.value_or(raw_http_answer{}).body;
        break;
      case work::upload: {
        std::vector<loopback_request> requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_FALSE(requests[0].complete) << "the upload ran to its end";
        break;
      }
    }
  }

  // No file of the service is left in TMPDIR or beside the copy's destination.
  void expect_no_temporary_files() {
    EXPECT_TRUE(wait_until([&] { return files_in(temp_folder()).empty(); }, k_event_limit_ms))
        << "left in TMPDIR: " << joined(files_in(temp_folder()));
    for (const std::string& name : files_in(target_folder()))
      EXPECT_EQ(name, "copy.tif") << "left beside the copy";
  }

  void expect_nothing_left() {
    // The service is free again: the TWAIN thread (info) and the request processor (the request
    // that follows), once the work is over; and the work stopped before its end.
    ASSERT_NO_FATAL_FAILURE(wait_work_over(k_event_limit_ms));
    expect_work_cut_short();
    // The reservation is over (the TWAIN thread may serve info before it ends the reservation of
    // a stream that ended while it worked).
    EXPECT_TRUE(wait_until(
        [&] { return exchange(request("GET", "image/count", token_headers())).status == 403; },
        k_event_limit_ms));
    expect_no_temporary_files();
    EXPECT_EQ(files_below(sandbox.data_folder()), data_files_before);
    EXPECT_TRUE(wait_until(
        [&] { return line_count(descriptor_targets(service.pid())) == descriptors_before; },
        k_event_limit_ms))
        << descriptor_targets(service.pid()) << "before the work:\n"
        << targets_before;
    // The next reservation starts with an empty store and hears nothing of the work.
    ASSERT_NO_FATAL_FAILURE(reserve());
    ASSERT_NO_FATAL_FAILURE(expect_empty_store());
    ASSERT_NO_FATAL_FAILURE(release_hearing_only_its_own());
  }

  void expect_empty_store() {
    std::string count = exchange(request("GET", "image/count", token_headers())).body;
    EXPECT_NE(count.find(R"("status":"success","image_count":0,)"), std::string::npos)
        << "the next reservation's store: " << count;
    EXPECT_EQ(exchange(request("GET", "importedimage/info?number=-1", token_headers())).body,
              R"({"method":"importedimage/info","status":"success","filenames":[]})");
  }

  loopback_server server;
  std::vector<std::shared_future<std::optional<raw_http_answer>>> in_flight;
  std::optional<std::shared_future<std::optional<raw_http_answer>>> work_answer;
  std::unique_ptr<event_holder> debugging;
  // Where the work is held, and (for work of the request processor) the close of its store.
  std::unique_ptr<hold_point> held;
  std::unique_ptr<hold_point> closed;
  // For work of the request processor, the TWAIN thread keeping its reservation past the limit.
  std::unique_ptr<hold_point> put_off;
  std::set<std::string> stream_threads;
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
    expect_work_cut_short();
    expect_no_temporary_files();
    EXPECT_EQ(files_below(sandbox.data_folder()), data_files_before);
    return;
  }
  if (end() == ending::release_and_reserve) {
    // Once the last reservation's work is over, the new one holds nothing of it, nor does its
    // stream hear of that work: only the statuses of requests (the info is refused, with its
    // status event, while the last scan's source is still being disabled).
    ASSERT_NO_FATAL_FAILURE(wait_work_over(k_event_limit_ms));
    ASSERT_NO_FATAL_FAILURE(expect_empty_store());
    ASSERT_NO_FATAL_FAILURE(release_hearing_only_its_own());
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

// A download's import task that waits on the TWAIN thread behind a page of a scan when its
// reservation is released and the next one begins: the task belongs to the reservation that
// asked for it, and the next one neither stores its pages nor hears of it.
class QueuedTaskOfAnEndedReservation : public ReservationEnd {};

TEST_P(QueuedTaskOfAnEndedReservation, GoesWithItsReservation) {
  const std::string tiff = read_file(tiff_file("download.tif", 3, 400, 300));
  // The scan's first page in hand holds the TWAIN thread.
  ASSERT_NO_FATAL_FAILURE(start_child());
  ASSERT_NO_FATAL_FAILURE(reserve());
  ASSERT_NE(with_token("twain/source/enable", "{}").body.find(R"("status":"success")"),
            std::string::npos);
  ASSERT_TRUE(held->reached(k_hold_limit_ms)) << "no first page";
  // The download's task is handed to the TWAIN thread before the download is answered: it waits
  // behind the page.
  server.script(http_answer(200, "OK", tiff, {{"Content-Type", "image/tiff"}}));
  std::string answer =
      with_token("acquire/download", R"({"url":")" + server.url("/t.tif") + R"(","method":"get"})")
          .body;
  ASSERT_NE(answer.find(R"("status":"success")"), std::string::npos) << answer;
  EXPECT_EQ(exchange(release_text()).body, R"({"method":"release","status":"success"})");
  stream.reset();
  ASSERT_NO_FATAL_FAILURE(reserve());
  ASSERT_TRUE(held->let_go());
  // Once the TWAIN thread is free (the scan stopped, the task came and went), the new
  // reservation holds nothing and heard nothing of either.
  ASSERT_NO_FATAL_FAILURE(wait_work_over(k_event_limit_ms));
  ASSERT_NO_FATAL_FAILURE(expect_empty_store());
  EXPECT_EQ(exchange(release_text()).body, R"({"method":"release","status":"success"})");
  while (std::optional<std::string> line = next_event_line(k_event_limit_ms))
    EXPECT_EQ(line->find("acquire/download"), std::string::npos)
        << "the next reservation heard: " << *line;
  stream.reset();
  expect_no_temporary_files();
}

INSTANTIATE_TEST_SUITE_P(DownloadBehindAScan, QueuedTaskOfAnEndedReservation,
                         ::testing::Values(end_case{ending::release_and_reserve, work::scan}),
                         case_name);
