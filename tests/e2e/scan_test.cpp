// Scanning seen from the browser: listing, opening, closing and disabling sources, enabling a
// scan with and without the scanner's dialog, the pages it stores and how they read back, and
// what a faulty scanner leaves behind. The child runs with simulated scanners whose every
// manager call is written to a log file in the sandbox.
#include "kits/twain_dib.h"
#include "tests/e2e/reservation_fixture.h"
#include "tests/loopback/loopback_server.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

namespace {

// Limit for the child to start answering; start_with polls within it with exchanges that may each
// wait up to 15 seconds.
constexpr int k_ready_limit_ms = 30000;
// Default wait for one pulse-stream event, and the limit of every polling helper here (log_has,
// error_logged, image_count_reads).
constexpr int k_event_limit_ms = 10000;

// The two scanners most tests use: a flatbed and the default, a feeder of five sheets.
constexpr const char* k_two_scanners =
    R"("default":"Sim Feeder","sources":[{"name":"Sim Flatbed","feeder":false},)"
    R"({"name":"Sim Feeder","sheets":5}])";

// Builds the page event that enable posts for each stored page; page_event(6, 1) gives
// {"method":"twain/source/enable","data":{"image_count":6,"scanned_count":1}}, the first page of a
// second scan after five stored pages.
std::string page_event(int image_count, int scanned_count) {
  return R"({"method":"twain/source/enable","data":{"image_count":)" + std::to_string(image_count) +
         R"(,"scanned_count":)" + std::to_string(scanned_count) + "}}";
}

// The rest text starts with the status value, so callers pass its quotes:
// open_answer(R"("success","device":"Sim Feeder"})") yields the whole answer body.
std::string open_answer(const std::string& rest) {
  return R"({"method":"twain/source/open","status":)" + rest;
}

// Builds the exact image/count body. image_count_reads compares whole strings, so member order and
// the true/false spelling must match what the child writes.
std::string image_count_answer(int count, bool enabled, int session) {
  return R"({"method":"image/count","status":"success","image_count":)" + std::to_string(count) +
         R"(,"scanner_enabled":)" + (enabled ? "true" : "false") + R"(,"scan_session_count":)" +
         std::to_string(session) + "}";
}

// The first word of a call-log line: the triplet.
std::string triplet_of(const std::string& line) { return line.substr(0, line.find(' ')); }

// Fixture for the scan tests. start_with writes the scanner fixture and starts the child. The
// request helpers send the reservation's token. next_line and next_scan_line read the pulse stream
// through the lines buffer. The call-log helpers reread the simulated manager's log on every call,
// so their results reflect the calls made up to that moment.
class Scan : public reservation_fixture {
 protected:
  // The child writes one line per manager call here, starting with the triplet; every call-log
  // helper below parses this file.
  std::string call_log_path() const { return sandbox.root() + "/calls.log"; }

  // Starts the child with a fixture of these members (the call log is added).
  void start_with(const std::string& members = k_two_scanners) {
    // Each start rewrites the same file in the sandbox, so a test's fixture holds only the members
    // of its own start_with.
    std::string fixture = sandbox.root() + "/fixture.json";
    // The file becomes one JSON object. The call_log member is written first and the caller's
    // members follow unchanged. With the default argument this gives
    // {"call_log":"…","default":"Sim Feeder","sources":[…]}, so members must be comma-joined
    // members without braces.
    std::ofstream(fixture) << "{\"call_log\":\"" << call_log_path() << "\"," << members << "}";
    // The instance event is held before the child starts. A failed ASSERT in this void helper
    // returns only from start_with; the test body then carries on with the failure recorded.
    instance = std::make_unique<event_holder>(sandbox, E2E_INSTANCE_EVENT);
    ASSERT_TRUE(instance->held());
    // The fixture file reaches the child only through the QUILL_SCAN_TWAIN_FIXTURE environment
    // entry.
    ASSERT_TRUE(start_quill_scan(service, sandbox, {{"QUILL_SCAN_TWAIN_FIXTURE", fixture}}));
    // Any answer says that the child serves (info itself fails with some fixtures).
    ASSERT_TRUE(wait_until(
        [&] {
          // info is sent without the origin header, and any HTTP status counts. Some fixtures make
          // info answer 500, which still proves the child is listening.
          auto answer = http_exchange(sandbox.port(), request("GET", "info", {}), 15000);
          // A status of 0 is treated as no answer yet, like a missing optional.
          return answer.has_value() && answer->status != 0;
        },
        k_ready_limit_ms))
        << service.error_output();
  }

  // Headers for every reserved request: the page origin and the token of the current reservation.
  // They are read afresh each call, so a new reserve() is picked up.
  std::vector<std::string> token_headers() const {
    return {E2E_ORIGIN, "x-quillscan-token: " + token};
  }
  // A body of "{}" by default, for methods whose check wants a JSON object even when no option is
  // given.
  raw_http_answer post(const std::string& path, const std::string& body = "{}") {
    return with_token(path, body);
  }
  // A POST without a body, as close and disable are sent.
  raw_http_answer post_bare(const std::string& path) {
    // Built with the three-argument request, with no body, unlike post.
    return exchange(request("POST", path, token_headers()));
  }
  // GET with the token headers; the page requests (image/count, image/get, image/info) are read
  // this way.
  raw_http_answer get(const std::string& path) {
    return exchange(request("GET", path, token_headers()));
  }

  // The next event line of the pulse stream (keep-alives skipped), "" when none came in time. A
  // chunk may carry several events.
  std::string next_line(int limit_ms = k_event_limit_ms) {
    // Returns the first complete line buffered in lines, and otherwise reads one more chunk and
    // appends its payload. A line that a chunk splits is therefore joined before it is returned.
    for (;;) {
      size_t end = lines.find('\n');
      if (end != std::string::npos) {
        std::string line = lines.substr(0, end);
        lines.erase(0, end + 1);
        // Empty lines and lines made only of spaces are skipped; this is how keep-alive payloads
        // never reach a test.
        if (line.find_first_not_of(' ') == std::string::npos) continue;
        return line;
      }
      // A read that times out ends the call with "". Tests use the empty result to stop draining
      // loops.
      auto chunk = stream->read_chunk(limit_ms);
      if (!chunk) return "";
      size_t head = chunk->find("\r\n");
      // Strips the chunk-size line and the trailing CRLF. For "4\r\nabc\n\r\n" (9 bytes), head is
      // 1 and substr(3, 9-1-4) appends "abc\n". The last chunk "0\r\n\r\n" appends nothing.
      lines += chunk->substr(head + 2, chunk->size() - head - 4);
    }
  }

  // The manager calls so far; significant ones leave out event processing and status reads.
  std::vector<std::string> calls(bool significant = true) {
    std::vector<std::string> out;
    // The whole log is read again on every call. Indexes taken from one call stay valid later
    // because the child only appends.
    std::istringstream in(read_file(call_log_path()));
    for (std::string line; std::getline(in, line);) {
      // Event-processing and status-read calls are many and their number depends on timing.
      // Leaving them out makes the significant sequence and its indexes repeatable.
      if (significant && (line.find("/MSG_PROCESSEVENT ") != std::string::npos ||
                          line.find("/DAT_STATUS/") != std::string::npos))
        continue;
      out.push_back(line);
    }
    return out;
  }
  // The triplets of the significant calls from index first on.
  std::vector<std::string> triplets_from(size_t first) {
    // Used with an index from last_call or calls().size(), both counted over the significant calls
    // only.
    std::vector<std::string> out;
    auto all = calls();
    for (size_t i = first; i < all.size(); ++i) out.push_back(triplet_of(all[i]));
    return out;
  }
  bool log_has(const std::string& text) {
    // Polls the log until a line contains text, so callers may check a call the TWAIN thread makes
    // after the HTTP answer was sent.
    return wait_until(
        [&] {
          for (const auto& line : calls())
            if (line.find(text) != std::string::npos) return true;
          return false;
        },
        k_event_limit_ms);
  }
  // Index of the last significant call with this triplet, or -1.
  int last_call(const std::string& triplet) {
    // Searches from the end, so with several transfers the index is that of the final one.
    auto all = calls();
    for (int i = static_cast<int>(all.size()) - 1; i >= 0; --i)
      if (triplet_of(all[static_cast<size_t>(i)]) == triplet) return i;
    return -1;
  }
  // A single read of the log with no waiting. Callers first wait on log_has so that the calls they
  // count are already written.
  int count_calls(const std::string& triplet) {
    int n = 0;
    for (const auto& line : calls())
      if (triplet_of(line) == triplet) ++n;
    return n;
  }

  // Concatenates every file in the errors log folder, in the order files_in returns them.
  std::string error_log() {
    std::string text;
    for (const std::string& name : files_in(sandbox.log_folder("errors")))
      text += read_file(sandbox.log_folder("errors") + "/" + name);
    return text;
  }
  // The text must end the logged line exactly, because the newline is part of the pattern; a
  // prefix of a line's message does not match.
  bool error_logged(const std::string& text) {
    return wait_until(
        [&] {
          return error_log().find("|twain_thread|process_twain_message|" + text + "\n") !=
                 std::string::npos;
        },
        k_event_limit_ms);
  }

  // Waits until image/count answers this; the last answer is kept for the failure message.
  bool image_count_reads(const std::string& expected) {
    // Holds the most recent body so that the failure message shows what the child last answered,
    // not the first answer seen.
    std::string last;
    // Every poll is an image/count request, so each adds one status event to the pulse stream;
    // next_scan_line exists to step over them.
    bool ok = wait_until(
        [&] {
          last = get("image/count").body;
          return last == expected;
        },
        k_event_limit_ms);
    // Each image/count posts its status event: drop them so that later reads see what follows.
    EXPECT_TRUE(ok) << last;
    // The result is reported through EXPECT_TRUE, so most callers ignore the returned bool.
    return ok;
  }

  // Reads events until one that is not the status of image/count.
  std::string next_scan_line() {
    for (;;) {
      std::string line = next_line();
      // Only the exact image/count success status is skipped; an image/count error status would be
      // returned like any other event.
      if (line != R"({"method":"image/count","status":"success"})") return line;
    }
  }

  // Enables a scan and checks its status event and that many page events.
  void scan(const std::string& body, int first_count, int pages) {
    // The order is fixed: the HTTP answer, then the enable status event, then one event per page.
    // Example: scan("{}", 6, 5) expects page events with image_count 6 to 10 and scanned_count 1
    // to 5.
    raw_http_answer answer = post("twain/source/enable", body);
    ASSERT_EQ(answer.body, R"({"method":"twain/source/enable","status":"success"})");
    ASSERT_EQ(next_scan_line(), R"({"method":"twain/source/enable","status":"success"})");
    for (int i = 1; i <= pages; ++i)
      ASSERT_EQ(next_scan_line(), page_event(first_count + i - 1, i)) << "page " << i;
  }

  // Payload text read from the stream but not yet returned as a line. Tests clear it before a
  // fresh phase, so a half-read older line cannot be mistaken for a new event.
  std::string lines;
};

// ---- info ----

TEST_F(Scan, InfoListsTheScannersAndTheDefault) {
  // start_with without arguments loads k_two_scanners.
  start_with();
  // info needs no reservation; only the origin header is sent.
  raw_http_answer info = exchange(request("GET", "info", {E2E_ORIGIN}));
  // The device order follows the fixture's sources list, and the default is named separately even
  // though it is also listed.
  EXPECT_EQ(info.body, std::string(R"({"method":"info","status":"success","w3Tessivar":{)") +
                           R"("version":")" + QUILL_TEST_VERSION_TEXT +
                           R"(","addons":[]},"devices":["Sim Flatbed","Sim Feeder"],)"
                           R"("default_device":"Sim Feeder"})");
}

TEST_F(Scan, InfoWithoutScannersListsNone) {
  // With no sources, the answer still succeeds, with an empty list and an empty default rather
  // than a twain_error member.
  start_with(R"("sources":[])");
  raw_http_answer info = exchange(request("GET", "info", {E2E_ORIGIN}));
  EXPECT_NE(info.body.find(R"(,"devices":[],"default_device":""})"), std::string::npos)
      << info.body;
  EXPECT_EQ(info.body.find("twain_error"), std::string::npos);
}

TEST_F(Scan, InfoWhoseDefaultFailsIsAnInternalError) {
  // The fixture member is joined ahead of the two scanners, so only the default lookup fails while
  // listing still works.
  start_with(std::string(R"("identity_getdefault_fails":true,)") + k_two_scanners);
  raw_http_answer info = exchange(request("GET", "info", {E2E_ORIGIN}));
  // The failure leaves no JSON body; the only trace is the line in the http log checked below.
  EXPECT_EQ(info.status, 500);
  EXPECT_EQ(info.reason, "Internal Error");
  EXPECT_EQ(info.body, "");
  EXPECT_TRUE(wait_until(
      [&] {
        // The http log files are concatenated in the order files_in returns them.
        std::string text;
        for (const std::string& name : files_in(sandbox.log_folder("http")))
          text += read_file(sandbox.log_folder("http") + "/" + name);
        return text.find("|twn_getdefault rc = 1 cc = 1") != std::string::npos;
      },
      k_event_limit_ms));
}

// ---- open, close, disable ----

TEST_F(Scan, OpenByNameTrimsItAndRefusesOneNotInstalled) {
  // The open requests below are sent with the default "{}"-free body strings, each one parsed
  // separately by the child.
  start_with();
  reserve();
  // The spaces around the name are trimmed before the lookup, and the answer names the device as
  // installed.
  EXPECT_EQ(post("twain/source/open", R"({"name":" Sim Feeder "})").body,
            open_answer(R"("success","device":"Sim Feeder"})"));
  EXPECT_TRUE(
      log_has(R"(DG_CONTROL/DAT_IDENTITY/MSG_OPENDS rc=0 cc=0 state=3->3 name="Sim Feeder")"));
  // An unknown name reaches the manager and returns its codes: rc 1 with cc 3 (NODS), both with
  // descriptions.
  EXPECT_EQ(post("twain/source/open", R"({"name":"Nope"})").body,
            open_answer(R"("failure","twain_error":{"rc":{"code":1,"description":"FAILURE"},)"
                        R"("cc":{"code":3,"description":"NODS"}}})"));
  // 34 characters, one past the limit in the answer below.
  std::string too_long(34, 'n');
  EXPECT_EQ(
      post("twain/source/open", R"({"name":")" + too_long + "\"}").body,
      open_answer(R"("error","error":"opensource_request : name exceeds max length of 33"})"));
  // Two opens: " Sim Feeder " and "Nope". The 34-character name was refused by the request check
  // before any manager call.
  EXPECT_EQ(count_calls("DG_CONTROL/DAT_IDENTITY/MSG_OPENDS"), 2);
  // dialog and default are alternatives; naming both is refused by the option check.
  EXPECT_EQ(
      post("twain/source/open", R"({"dialog":true,"default":true})").body,
      open_answer(
          R"("error","error":"opensource_options member default multiple options provided"})"));
}

TEST_F(Scan, OpenThroughTheSelectionDialogAndItsCancel) {
  // The fixture's selection answers are used in order. The first open takes "Sim Flatbed", and the
  // next one reached by the dialog meets the null and comes back as CANCEL.
  start_with(std::string(R"("user_select":["Sim Flatbed",null],)") + k_two_scanners);
  reserve();
  // A body of "{}" with no name or default goes through the selection dialog.
  EXPECT_EQ(post("twain/source/open").body, open_answer(R"("success","device":"Sim Flatbed"})"));
  // Closed so that the next open is not refused for a source already open.
  EXPECT_EQ(post_bare("twain/source/close").body,
            R"({"method":"twain/source/close","status":"success"})");
  // Even with dialog false and no name, this open consumes the second selection answer, so its
  // result is rc 3 CANCEL with cc 0.
  EXPECT_EQ(post("twain/source/open", R"({"dialog":false})").body,
            open_answer(R"("failure","twain_error":{"rc":{"code":3,"description":"CANCEL"},)"
                        R"("cc":{"code":0,"description":"SUCCESS"}}})"));
  // The default option opens the manager's default.
  EXPECT_EQ(post("twain/source/open", R"({"default":true})").body,
            open_answer(R"("success","device":"Sim Feeder"})"));
}

// No open and no enable come before these two requests.
TEST_F(Scan, CloseAndDisableWithNothingOpenFail) {
  start_with();
  reserve();
  // The manager's return code is passed through with a generic "Code N" description, since the
  // child has no name for it.
  EXPECT_EQ(post_bare("twain/source/close").body,
            R"({"method":"twain/source/close","status":"failure","twain_error":{"rc":{"code":22,)"
            R"("description":"Code 22"},"cc":{"code":0,"description":"SUCCESS"}}})");
  // A disable failure carries no twain_error member, unlike close.
  EXPECT_EQ(post_bare("twain/source/disable").body,
            R"({"method":"twain/source/disable","status":"failure"})");
}

// ---- scanning ----

TEST_F(Scan, ScanWithoutDialogUntilDisabledThenAgain) {
  start_with();
  reserve();
  // The index the enable's first significant call will take; the check below reads the call stored
  // at that index.
  size_t before = calls().size();
  // Enabling with nothing open opens a source itself: the default feeder, five sheets, pages 1 to
  // 5.
  scan("{}", 1, 5);
  auto since = calls();
  ASSERT_GT(since.size(), before);
  // An empty name in the OPENDS line means the manager's default was opened, not a named source.
  EXPECT_EQ(since[before], R"(DG_CONTROL/DAT_IDENTITY/MSG_OPENDS rc=0 cc=0 state=3->3 name="")");
  // show_ui=0 because the body gave no show_ui option; state 4->5 is the enable itself.
  EXPECT_TRUE(log_has("DG_CONTROL/DAT_USERINTERFACE/MSG_ENABLEDS rc=0 cc=0 state=4->5 show_ui=0"));

  // Enabled: the TWAIN thread takes no request, the page requests still answer.
  EXPECT_EQ(post("twain/source/open", R"({"name":"Sim Flatbed"})").body,
            open_answer(R"("error","error":"source is enabled"})"));
  // A request the TWAIN thread refuses still posts its status event.
  EXPECT_EQ(next_line(), R"({"method":"twain/source/open","status":"error"})");
  // While enabled, the session count equals the pages of this scan (5).
  image_count_reads(image_count_answer(5, true, 5));

  // Disabling ends the session, so below the session count drops to 0 while the five stored pages
  // remain.
  EXPECT_EQ(post_bare("twain/source/disable").body,
            R"({"method":"twain/source/disable","status":"success"})");
  // Polled rather than read once, because the disable call may be logged after the answer is sent.
  EXPECT_TRUE(log_has("DG_CONTROL/DAT_USERINTERFACE/MSG_DISABLEDS rc=0 cc=0 state=5->4"));
  // The stream now holds the status events of the polls; the drain below removes them.
  image_count_reads(image_count_answer(5, false, 0));
  EXPECT_EQ(post_bare("twain/source/close").body,
            R"({"method":"twain/source/close","status":"success"})");

  // Nothing was opened by name: the default again.
  before = calls().size();
  // Drops buffered text, then reads with a short limit until one read times out. Only events
  // posted from here on are seen by scan.
  lines.clear();
  while (!next_line(300).empty()) {
  }
  // The reservation's store keeps the first five pages, so the page events number image_count 6 to
  // 10.
  scan("{}", 6, 5);
  // An empty name again: the earlier enable-driven opens did not count as opening by name.
  EXPECT_EQ(calls()[before], R"(DG_CONTROL/DAT_IDENTITY/MSG_OPENDS rc=0 cc=0 state=3->3 name="")");
  EXPECT_EQ(post_bare("twain/source/disable").body,
            R"({"method":"twain/source/disable","status":"success"})");
  // Ten pages over two sessions; session count 0 after the disable.
  image_count_reads(image_count_answer(10, false, 0));
  EXPECT_EQ(post_bare("twain/source/close").body,
            R"({"method":"twain/source/close","status":"success"})");

  // The source last opened is the one opened again.
  EXPECT_EQ(post("twain/source/open", R"({"name":"Sim Flatbed"})").body,
            open_answer(R"("success","device":"Sim Flatbed"})"));
  EXPECT_EQ(post_bare("twain/source/close").body,
            R"({"method":"twain/source/close","status":"success"})");
  // Taken after close, so the first call of the enable below is its own OPENDS.
  before = calls().size();
  // No name is given, yet the source opened by name just before is the one reopened.
  EXPECT_EQ(post("twain/source/enable").body,
            R"({"method":"twain/source/enable","status":"success"})");
  // Indexing without a wait relies on OPENDS being logged before the enable answer.
  EXPECT_EQ(calls()[before],
            R"(DG_CONTROL/DAT_IDENTITY/MSG_OPENDS rc=0 cc=0 state=3->3 name="Sim Flatbed")");
}

// A download imported while the source stays enabled after its pages: the import counts its own
// page in a session of its own and leaves the scan its session as it found it.
TEST_F(Scan, ADownloadBesideTheEnabledSourceLeavesTheScanItsSession) {
  // A local HTTP server serves the download that the child fetches below.
  loopback_server server;
  ASSERT_TRUE(server.ok());
  // A 320x240 picture with 32 bits a pixel, filled with one value.
  PIX* page = pixCreate(320, 240, 32);
  ASSERT_NE(page, nullptr);
  pixSetAllArbitrary(page, 0x40806000);
  l_uint8* jpeg = nullptr;
  size_t jpeg_size = 0;
  // Quality 80, not progressive. Zero is Leptonica's success return.
  ASSERT_EQ(pixWriteMemJpeg(&jpeg, &jpeg_size, page, 80, 0), 0);
  pixDestroy(&page);
  // The std::string copies the JPEG bytes, so freeing the buffer right after is allowed.
  server.script(http_answer(200, "OK", std::string(reinterpret_cast<char*>(jpeg), jpeg_size),
                            {{"Content-Type", "image/jpeg"}}));
  // Memory from pixWriteMemJpeg is released with Leptonica's own free.
  lept_free(jpeg);
  start_with();
  reserve();
  // Five pages, and the source stays enabled.
  scan("{}", 1, 5);
  // Confirms the starting point: five images, scanner enabled, session of five.
  image_count_reads(image_count_answer(5, true, 5));
  // The TWAIN thread's methods are refused meanwhile, info too, with its status event.
  EXPECT_NE(exchange(request("GET", "info", {E2E_ORIGIN})).body.find("source is enabled"),
            std::string::npos);
  // info is a TWAIN-thread method too, so it is refused and posts an error status.
  EXPECT_EQ(next_scan_line(), R"({"method":"info","status":"error"})");

  // Only the start of the answer is checked, because its remaining members are not fixed here.
  EXPECT_TRUE(
      post("acquire/download", R"({"url":")" + server.url("/page.jpg") + R"(","method":"get"})")
          .body.starts_with(R"({"method":"acquire/download","status":"success",)"));
  // Collects the import's events, dropping progress lines that carry "bytes" and stopping at the
  // completed event. An empty line (a timeout) also ends the loop.
  std::vector<std::string> import;
  for (std::string line = next_scan_line(); !line.empty(); line = next_scan_line()) {
    if (line.find(R"("bytes":)") != std::string::npos) continue;
    import.push_back(line);
    if (line.find(R"("status":"completed")") != std::string::npos) break;
  }
  // The import's page takes image_count 6 and scanned_count 1, a count of its own not continuing
  // the scan's five.
  EXPECT_EQ(
      import,
      (std::vector<std::string>{
          R"({"method":"acquire/download","appref":"http download","status":"success"})",
          R"({"method":"acquire/download","status":"success"})",
          R"({"method":"acquire/download","data":{"image_count":6,"scanned_count":1}})",
          R"({"method":"acquire/download","status":"completed","data":{"image_count":6,"acquired_count":1}})"}));
  // The image count includes the import, while the session count stays at the scan's 5.
  image_count_reads(image_count_answer(6, true, 5));

  // The download did not disable the source, so disable still succeeds.
  EXPECT_EQ(post_bare("twain/source/disable").body,
            R"({"method":"twain/source/disable","status":"success"})");
  image_count_reads(image_count_answer(6, false, 0));
}

// The feeder has five sheets; the limit of two ends the scan early.
TEST_F(Scan, PageLimitEndsTheScanAndClosesTheSource) {
  start_with();
  reserve();
  // max_pages 2 gives exactly two page events.
  scan(R"({"max_pages":2})", 1, 2);
  // Waits for the close, so that the call sequence read below is complete.
  ASSERT_TRUE(log_has("DG_CONTROL/DAT_IDENTITY/MSG_CLOSEDS rc=0"));
  // The index of the second and last transfer; the calls after it are the ending sequence.
  int transfer = last_call("DG_IMAGE/DAT_IMAGENATIVEXFER/MSG_GET");
  ASSERT_GE(transfer, 0);
  // After the last page, the child ends the transfer, resets the pending transfers, disables and
  // closes, in that order, with nothing else significant between.
  EXPECT_EQ(
      triplets_from(static_cast<size_t>(transfer) + 1),
      (std::vector<std::string>{
          "DG_CONTROL/DAT_PENDINGXFERS/MSG_ENDXFER", "DG_CONTROL/DAT_PENDINGXFERS/MSG_RESET",
          "DG_CONTROL/DAT_USERINTERFACE/MSG_DISABLEDS", "DG_CONTROL/DAT_IDENTITY/MSG_CLOSEDS"}));
  // No third page was fetched, even though sheets remained in the feeder.
  EXPECT_EQ(count_calls("DG_IMAGE/DAT_IMAGENATIVEXFER/MSG_GET"), 2);
  // The source closed itself, so the count shows not enabled and session 0.
  image_count_reads(image_count_answer(2, false, 0));
}

// The fixture holds sheet 3 at a gate: the child sets the waiting event when it reaches it and
// goes on once the test sets the open event.
TEST_F(Scan, DisableWhileASheetIsHeldStopsAfterIt) {
  // Both events are held by the test before the child starts, so the child finds them existing.
  event_holder open(sandbox, "Global\\ScanGateOpen");
  event_holder waiting(sandbox, "Global\\ScanGateWaiting");
  ASSERT_TRUE(open.held() && waiting.held());
  start_with(
      R"("sources":[{"name":"Sim Feeder","sheets":5,"sheet_faults":[{"sheet":3,"fault":"gate",)"
      R"("open_event":"Global\\ScanGateOpen","waiting_event":"Global\\ScanGateWaiting"}]}])");
  reserve();
  // Sheets 1 and 2 pass; sheet 3 waits at the gate.
  scan("{}", 1, 2);
  // The disable is sent only once sheet 3 is certainly held, not before the feeder reaches it.
  ASSERT_TRUE(wait_until([&] { return event_state(sandbox, "Global\\ScanGateWaiting") == "set"; },
                         k_event_limit_ms));
  // The disable is answered while the sheet is still held.
  EXPECT_EQ(post_bare("twain/source/disable").body,
            R"({"method":"twain/source/disable","status":"success"})");
  // Zero is the command's exit code for success.
  ASSERT_EQ(run_event_command(sandbox, "set", "Global\\ScanGateOpen"), 0);
  // The disable status event comes before the held sheet's page event, which arrives as page 3.
  EXPECT_EQ(next_scan_line(), R"({"method":"twain/source/disable","status":"success"})");
  EXPECT_EQ(next_scan_line(), page_event(3, 3));
  ASSERT_TRUE(log_has("DG_CONTROL/DAT_IDENTITY/MSG_CLOSEDS rc=0"));
  // From index 0: the last two significant calls of the whole session.
  auto triplets = triplets_from(0);
  ASSERT_GE(triplets.size(), 2u);
  EXPECT_EQ(triplets[triplets.size() - 2], "DG_CONTROL/DAT_USERINTERFACE/MSG_DISABLEDS");
  EXPECT_EQ(triplets.back(), "DG_CONTROL/DAT_IDENTITY/MSG_CLOSEDS");
  // Three transfers: the held sheet finished, and sheets 4 and 5 were never fetched.
  EXPECT_EQ(count_calls("DG_IMAGE/DAT_IMAGENATIVEXFER/MSG_GET"), 3);
  image_count_reads(image_count_answer(3, false, 0));
}

// The fixture's dialog scans once, then is cancelled.
TEST_F(Scan, ScanThroughTheScannersDialogEndsWhenItCloses) {
  start_with(R"("sources":[{"name":"Sim Feeder","sheets":2,"ui":["scan","cancel"]}])");
  reserve();
  // show_ui true asks for the scanner's own dialog; its scan gives both sheets.
  scan(R"({"show_ui":true})", 1, 2);
  // Closing the dialog posts an event under the method name disablesource, with no enable prefix.
  EXPECT_EQ(next_scan_line(), R"({"method":"disablesource", "data":"ui closed"})");
  EXPECT_TRUE(log_has("DG_CONTROL/DAT_USERINTERFACE/MSG_ENABLEDS rc=0 cc=0 state=4->5 show_ui=1"));
  EXPECT_TRUE(log_has("DG_CONTROL/DAT_IDENTITY/MSG_CLOSEDS rc=0"));
  // The close left the source neither enabled nor in a session, with both pages kept.
  image_count_reads(image_count_answer(2, false, 0));
}

TEST_F(Scan, EnableWithoutScannersFails) {
  // The sources list is empty, so the enable's own open finds no source.
  start_with(R"("sources":[])");
  reserve();
  // The enable fails at the open, with NODS (cc 3) reported as for a named open of an unknown
  // source.
  EXPECT_EQ(post("twain/source/enable").body,
            R"({"method":"twain/source/enable","status":"failure","twain_error":{"rc":{"code":1,)"
            R"("description":"FAILURE"},"cc":{"code":3,"description":"NODS"}}})");
  // Nothing was stored and no session began.
  image_count_reads(image_count_answer(0, false, 0));
}

// The fault makes an enable without the dialog return rc 2. The scan then still gives both sheets
// through the fixture's dialog.
TEST_F(Scan, ASourceThatNeedsItsDialogScansWithIt) {
  start_with(
      R"("sources":[{"name":"Sim Feeder","sheets":2,"ui":["scan"],"faults":["enableds_checkstatus"]}])");
  reserve();
  scan("{}", 1, 2);
  // The logged ENABLEDS still shows show_ui=0, the value the request asked for.
  EXPECT_TRUE(log_has("DG_CONTROL/DAT_USERINTERFACE/MSG_ENABLEDS rc=2 cc=0 state=4->5 show_ui=0"));
  // After this path the source is left enabled, so a TWAIN-thread request is refused.
  EXPECT_EQ(post("twain/source/open", R"({"name":"Sim Feeder"})").body,
            open_answer(R"("error","error":"source is enabled"})"));
}

// One enable mixes accepted and unknown extended-info names; only the unknown one is reported.
TEST_F(Scan, UnknownExtendedInfoNamesAndProfiles) {
  start_with();
  reserve();
  // The enable succeeds and lists just "nonsense" as invalid; "twei_barcodex" and "4608" are both
  // accepted.
  EXPECT_EQ(
      post("twain/source/enable", R"({"extimageinfo":["twei_barcodex","4608","nonsense"]})").body,
      R"({"method":"twain/source/enable","status":"success","extimageinfo":{"nonsense":"invalid"}})");
  // The scan still stored all five pages.
  image_count_reads(image_count_answer(5, true, 5));
  EXPECT_EQ(post_bare("twain/source/disable").body,
            R"({"method":"twain/source/disable","status":"success"})");
  image_count_reads(image_count_answer(5, false, 0));
  // The unknown profile is refused by the enable's check, before any scan.
  EXPECT_EQ(
      post("twain/source/enable", R"({"profile":"nope"})").body,
      R"({"method":"twain/source/enable","status":"error","error":"enable_source : profile 'nope' is not available"})");
  // Both the space and the empty string count as blank, giving 2 in the message.
  EXPECT_EQ(
      post("twain/source/enable", R"({"extimageinfo":[" ",""]})").body,
      R"({"method":"twain/source/enable","status":"error","error":"enable_source : 2 element(s) of extimageinfo are blank"})");
}

// ---- pages ----

// A DIB behind the 14-byte file header of a BMP file, for Leptonica's own reader.
std::vector<uint8_t> bmp_file(const std::vector<uint8_t>& dib, size_t pixels_at) {
  // Zero-filled, so the reserved bytes 6 to 9 of the file header stay 0.
  std::vector<uint8_t> file(14 + dib.size(), 0);
  file[0] = 'B';
  file[1] = 'M';
  // Total file size, header included: a 40-byte header with an 8-byte table and pixels gives 14 +
  // dib.size().
  uint32_t size = static_cast<uint32_t>(14 + dib.size());
  // pixels_at counts from the DIB's start, so the file offset adds 14. Example: 40 + 8 gives 62.
  uint32_t offset = static_cast<uint32_t>(14 + pixels_at);
  // memcpy writes the host's byte order into the little-endian fields.
  std::memcpy(&file[2], &size, 4);
  std::memcpy(&file[10], &offset, 4);
  std::copy(dib.begin(), dib.end(), file.begin() + 14);
  return file;
}

struct pix_deleter {
  // pixDestroy takes the address of its pointer and clears only this local copy.
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using pix_ptr = std::unique_ptr<PIX, pix_deleter>;

pix_ptr decode(const std::string& bytes) {
  // pixReadMem detects the format from the bytes; a failed read yields an empty pix_ptr, which the
  // tests check.
  return pix_ptr(pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size()));
}

TEST_F(Scan, OneBitPagesArePngOfTheScannersPixels) {
  // Sheet 1 uses the source's image. Sheets 2 to 4 draw the same picture top-down, with an
  // inverted palette, and with a 124-byte header.
  start_with(R"("sources":[{"name":"Sim Feeder","sheets":4,"image":{"format":"bw","width":37,)"
             R"("height":23,"resolution":299.75},"sheet_images":{)"
             R"("2":{"format":"bw","width":37,"height":23,"resolution":299.75,"top_down":true},)"
             R"("3":{"format":"bw_inverted","width":37,"height":23,"resolution":299.75},)"
             R"("4":{"format":"bw","width":37,"height":23,"resolution":299.75,"header":124}}}])");
  reserve();
  scan("{}", 1, 4);
  // Page numbers start at 1, as the refusal of number 0 in ColourPagesAreJpegs shows.
  raw_http_answer page = get("image/get?number=1");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type").value_or(""), "image/png");
  // The length header must equal the body actually received.
  EXPECT_EQ(page.header("Content-Length").value_or(""), std::to_string(page.body.size()));
  pix_ptr stored = decode(page.body);
  ASSERT_NE(stored, nullptr);
  // A 1-bit page stays 1 bit deep in the stored PNG.
  EXPECT_EQ(pixGetDepth(stored.get()), 1);
  sim_dib_spec spec{sim_dib_format::bw, 37, 23, 40, false};
  // The expected picture is rebuilt with the same simulated-DIB kit from the first sheet's
  // description.
  std::vector<uint8_t> dib = sim_dib_build(spec, 1);
  // Pixels start after the 40-byte header and the two 4-byte entries of a 1-bit colour table.
  std::vector<uint8_t> bmp = bmp_file(dib, 40 + 8);
  pix_ptr scanned(pixReadMemBmp(bmp.data(), bmp.size()));
  ASSERT_NE(scanned, nullptr);
  // Both are widened to 32 bits so that the comparison is of colours, whatever depth or colour map
  // each decode produced.
  pix_ptr a(pixConvertTo32(stored.get()));
  pix_ptr b(pixConvertTo32(scanned.get()));
  l_int32 same = 0;
  ASSERT_EQ(pixEqual(a.get(), b.get(), &same), 0);
  EXPECT_TRUE(same);

  // The 299.75 resolution is reported as 299, and imagedata_size equals the stored PNG's byte
  // count.
  EXPECT_EQ(get("image/info?number=1").body,
            R"({"method":"image/info","status":"success","width":37,"length":23,)"
            R"("samples_per_pixel":1,"bits_per_sample":1,"xresolution":299,"yresolution":299,)"
            R"("imagedata_size":)" +
                std::to_string(page.body.size()) + "}");

  // One picture: the other row order, the inverted palette and the longer header store the same
  // bytes, but for the sheet's own marks.
  for (int sheet = 2; sheet <= 4; ++sheet) {
    // Each sheet is compared with a bottom-up, 40-byte-header DIB of its own number, so only the
    // sheet's marks may differ.
    raw_http_answer other = get("image/get?number=" + std::to_string(sheet));
    ASSERT_EQ(other.header("Content-Type").value_or(""), "image/png");
    std::vector<uint8_t> expected_dib = sim_dib_build(spec, sheet);
    // The same 62-byte file offset as above: 40 header bytes and 8 table bytes, plus the 14 bytes
    // bmp_file adds.
    std::vector<uint8_t> expected_bmp = bmp_file(expected_dib, 48);
    pix_ptr expected(pixReadMemBmp(expected_bmp.data(), expected_bmp.size()));
    pix_ptr got = decode(other.body);
    ASSERT_NE(got, nullptr);
    pix_ptr e32(pixConvertTo32(expected.get()));
    pix_ptr g32(pixConvertTo32(got.get()));
    ASSERT_EQ(pixEqual(e32.get(), g32.get(), &same), 0);
    EXPECT_TRUE(same) << "sheet " << sheet;
  }
}

TEST_F(Scan, PicturesOfOneSheetGiveByteIdenticalPngs) {
  // Every sheet is sheet 1 of its own batch: a flatbed gives one page a scan.
  start_with(
      R"("sources":[{"name":"A","feeder":false,"image":{"format":"bw","width":45,"height":19}},)"
      R"({"name":"B","feeder":false,"image":{"format":"bw","width":45,"height":19,"top_down":true}},)"
      R"({"name":"C","feeder":false,"image":{"format":"bw_inverted","width":45,"height":19}}])");
  // Each source in turn is opened by name, scanned once, disabled and closed, and its page's PNG
  // bytes are kept.
  reserve();
  std::vector<std::string> pngs;
  for (const char* name : {"A", "B", "C"}) {
    ASSERT_EQ(post("twain/source/open", std::string(R"({"name":")") + name + "\"}").body,
              open_answer(std::string(R"("success","device":")") + name + "\"}"));
    // The pages stored before this source's scan; its own page becomes number stored + 1.
    size_t stored = pngs.size();
    // The status events are not awaited here; page arrival is judged by image/count alone.
    lines.clear();
    raw_http_answer enable = post("twain/source/enable");
    ASSERT_EQ(enable.body, R"({"method":"twain/source/enable","status":"success"})");
    std::string last;
    ASSERT_TRUE(wait_until(
        [&] {
          last = get("image/count").body;
          // The trailing comma keeps a count of 1 from matching a longer number such as 10.
          return last.find("\"image_count\":" + std::to_string(stored + 1) + ",") !=
                 std::string::npos;
        },
        k_event_limit_ms))
        << last;
    ASSERT_EQ(post_bare("twain/source/disable").body,
              R"({"method":"twain/source/disable","status":"success"})");
    // This call consumes the image/count status events the polling above left on the stream.
    image_count_reads(image_count_answer(static_cast<int>(stored + 1), false, 0));
    ASSERT_EQ(post_bare("twain/source/close").body,
              R"({"method":"twain/source/close","status":"success"})");
    raw_http_answer page = get("image/get?number=" + std::to_string(stored + 1));
    ASSERT_EQ(page.header("Content-Type").value_or(""), "image/png");
    // Decoding only checks the page is a readable image; its bytes are compared after the loop.
    ASSERT_NE(decode(page.body), nullptr);
    pngs.push_back(page.body);
  }
  // The same picture scanned bottom-up, top-down or with an inverted palette must encode to
  // identical PNG bytes.
  EXPECT_EQ(pngs[0], pngs[1]);
  EXPECT_EQ(pngs[0], pngs[2]);
}

TEST_F(Scan, ColourPagesAreJpegs) {
  // One sheet of 24-bit colour, 64x48 at 200 dpi.
  start_with(R"("sources":[{"name":"Sim Feeder","sheets":1,"image":{"format":"rgb24","width":64,)"
             R"("height":48,"resolution":200}}])");
  reserve();
  scan("{}", 1, 1);
  raw_http_answer page = get("image/get?number=1");
  ASSERT_EQ(page.status, 200);
  // Colour pages are stored as JPEG, unlike the PNG of 1-bit pages.
  EXPECT_EQ(page.header("Content-Type").value_or(""), "image/jpeg");
  // Three samples of 8 bits, and the resolution passes through unchanged.
  EXPECT_EQ(get("image/info?number=1").body,
            R"({"method":"image/info","status":"success","width":64,"length":48,)"
            R"("samples_per_pixel":3,"bits_per_sample":8,"xresolution":200,"yresolution":200,)"
            R"("imagedata_size":)" +
                std::to_string(page.body.size()) + "}");
  // An outside decoder reads it.
  std::string path = sandbox.root() + "/page.jpg";
  // Written in binary mode so that the JPEG bytes reach the file untouched.
  std::ofstream(path, std::ios::binary) << page.body;
  sandbox_process djpeg;
  ASSERT_TRUE(
      djpeg.start(sandbox, "/usr/bin/djpeg", {"-outfile", sandbox.root() + "/page.ppm", path}));
  EXPECT_EQ(djpeg.wait_exit(20000), 0) << djpeg.error_output();
  std::string ppm = read_file(sandbox.root() + "/page.ppm");
  // rfind at position 0 returns 0 only when the text starts with the header: a binary 8-bit image
  // of 64x48.
  EXPECT_EQ(ppm.rfind("P6\n64 48\n255\n", 0), 0u) << ppm.substr(0, 20);

  // Numbers outside the pages are refused by the request check.
  EXPECT_EQ(
      get("image/get?number=0").body,
      R"({"method":"image/get","status":"error","error":"image/get : number cannot be <= 0"})");
  // One page only, so number 2 is refused as invalid, with its own wording.
  EXPECT_EQ(get("image/info?number=2").body,
            R"({"method":"image/info","status":"error","error":"image/info invalid number"})");
}

// A page's record describes what was stored, whatever the source scanned: 16-bit, palette and
// 4-bit pages become JPEGs of 8-bit samples, and image/info says so, as the stored image decodes.
TEST_F(Scan, PageInfoDescribesTheStoredImage) {
  // Sheet i+1 uses formats[i]: rgb555 is page 1, palette8 page 3, gray4 page 4 and bw page 8.
  const char* formats[] = {
      "rgb555", "rgb565_bitfields", "palette8", "gray4", "gray8", "rgb24", "rgb32", "bw"};
  const int count = static_cast<int>(std::size(formats));
  std::string sheets;
  // Builds comma-joined members such as
  // "1":{"format":"rgb555","width":41,"height":27,"resolution":150} for the sheet_images object.
  for (int i = 0; i < count; ++i)
    sheets += std::string(i ? "," : "") + "\"" + std::to_string(i + 1) + R"(":{"format":")" +
              formats[i] + R"(","width":41,"height":27,"resolution":150})";
  // The sheet count equals the number of formats, so each format gives exactly one page.
  start_with(R"("sources":[{"name":"Sim Feeder","sheets":)" + std::to_string(count) +
             R"(,"sheet_images":{)" + sheets + "}}]");
  reserve();
  scan("{}", 1, count);
  // Returns the first integer after "name": in the JSON, or -1 when it is absent, so a missing
  // member fails the comparison.
  auto member = [](const std::string& json, const std::string& name) {
    std::smatch match;
    if (!std::regex_search(json, match, std::regex("\"" + name + R"(":(-?\d+))"))) return -1;
    return std::stoi(match[1]);
  };
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(formats[i]);
    std::string number = std::to_string(i + 1);
    raw_http_answer page = get("image/get?number=" + number);
    ASSERT_EQ(page.status, 200);
    const auto* data = reinterpret_cast<const l_uint8*>(page.body.data());
    l_int32 format = 0, width = 0, height = 0, bps = 0, spp = 0, colormap = 0;
    // Reads the stored file's header values; image/info must describe these, not the scanned DIB.
    ASSERT_EQ(
        pixReadHeaderMem(data, page.body.size(), &format, &width, &height, &bps, &spp, &colormap),
        0);
    pix_ptr stored = decode(page.body);
    ASSERT_NE(stored, nullptr);
    std::string info = get("image/info?number=" + number).body;
    EXPECT_EQ(member(info, "width"), width) << info;
    EXPECT_EQ(member(info, "length"), height) << info;
    EXPECT_EQ(member(info, "bits_per_sample"), bps) << info;
    EXPECT_EQ(member(info, "samples_per_pixel"), spp) << info;
    // The resolutions are compared with those of the decoded image.
    EXPECT_EQ(member(info, "xresolution"), pixGetXRes(stored.get())) << info;
    EXPECT_EQ(member(info, "yresolution"), pixGetYRes(stored.get())) << info;
    EXPECT_EQ(member(info, "imagedata_size"), static_cast<int>(page.body.size())) << info;
  }
  // The pages a JPEG cannot hold as scanned: colour, 8 bits a sample, and 8-bit gray.
  EXPECT_NE(get("image/info?number=1").body.find(R"("samples_per_pixel":3,"bits_per_sample":8,)"),
            std::string::npos);
  // palette8 (page 3) becomes 3 samples of 8 bits.
  EXPECT_NE(get("image/info?number=3").body.find(R"("samples_per_pixel":3,"bits_per_sample":8,)"),
            std::string::npos);
  // gray4 (page 4) becomes 1 sample of 8 bits.
  EXPECT_NE(get("image/info?number=4").body.find(R"("samples_per_pixel":1,"bits_per_sample":8,)"),
            std::string::npos);
}

// ---- faulty scanners ----

TEST_F(Scan, APaperJamKeepsThePagesBeforeIt) {
  // A jam at sheet 3 ends the transfers after two pages.
  start_with(
      R"("sources":[{"name":"Sim Feeder","sheets":5,"sheet_faults":[{"sheet":3,"fault":"paperjam"}]}])");
  reserve();
  scan("{}", 1, 2);
  // The jam reaches the error log as a failed transfer get with rc 1 and cc 20.
  EXPECT_TRUE(error_logged(
      "have_new_image have_new_twain_image_native setupnative transfer get rc 1 cc 20"));
  // The source is still enabled and its session holds the two pages before the jam.
  image_count_reads(image_count_answer(2, true, 2));
  EXPECT_EQ(post_bare("twain/source/disable").body,
            R"({"method":"twain/source/disable","status":"success"})");
  image_count_reads(image_count_answer(2, false, 0));
}

TEST_F(Scan, AScannerThatMisreportsItsPixelFlavorStoresNothing) {
  // The enable succeeds, but the failed capability read stops each page before it is stored.
  start_with(R"("sources":[{"name":"Sim Feeder","sheets":2,"faults":["pixelflavor_type"]}])");
  reserve();
  EXPECT_EQ(post("twain/source/enable").body,
            R"({"method":"twain/source/enable","status":"success"})");
  EXPECT_TRUE(
      error_logged("have_new_twain_image_native error getting ICAP_PIXELFLAVOR rc 22 cc 0"));
  // Enabled with no pages and a session count of 0.
  image_count_reads(image_count_answer(0, true, 0));
}

TEST_F(Scan, AFailedEndOfTransferStopsTheScanAndLeavesItDisableable) {
  // The first sheet's end of transfer fails; that page is kept and no further sheets are fetched.
  start_with(
      R"("sources":[{"name":"Sim Feeder","sheets":3,"sheet_faults":[{"sheet":1,"fault":"endxfer_fails"}]}])");
  reserve();
  // Only one page event is expected.
  scan("{}", 1, 1);
  EXPECT_TRUE(error_logged("process_twain_message twn_pndgxfer_endxfer rc 1 cc 1"));
  // The failure does not stop the source from being disabled and closed normally.
  EXPECT_EQ(post_bare("twain/source/disable").body,
            R"({"method":"twain/source/disable","status":"success"})");
  EXPECT_TRUE(log_has("DG_CONTROL/DAT_USERINTERFACE/MSG_DISABLEDS rc=0 cc=0 state=5->4"));
  EXPECT_EQ(post_bare("twain/source/close").body,
            R"({"method":"twain/source/close","status":"success"})");
  image_count_reads(image_count_answer(1, false, 0));
}

TEST_F(Scan, BitmapsThatCannotBeReadStoreNothingAndTheScanGoesOn) {
  // One source per bad format. Each source has two sheets: sheet 1 uses the bad format and sheet 2
  // the source's plain 20x30 image.
  struct row {
    const char* format;
    const char* text;
  };
  const row rows[] = {
      {"header12", "biSize is not 40 but 12"},
      {"bits2", "biBitCount 2 not valid"},
      {"width0", "width 0 height 30 not valid"},
      {"rle8", "Compression 1 not supported"},
      // 40 header bytes and 30 rows of 60 bytes, the last row missing.
      {"short", "dib of 1780 bytes is shorter than the 1840 bytes it needs"},
      {"huge", "dib of width 70000 height 70000 bits 24 is too large"},
  };
  // Comma-joined source objects for the sources array, one per row.
  std::string sources;
  for (const row& r : rows) {
    if (!sources.empty()) sources += ",";
    sources += std::string(R"({"name":")") + r.format +
               R"(","sheets":2,"image":{"width":20,"height":30},"sheet_images":{"1":{"format":")" +
               r.format + R"(","width":20,"height":30}}})";
  }
  start_with(R"("sources":[)" + sources + "]");
  reserve();
  // Pages stored over all the sources so far; each source adds exactly one.
  int stored = 0;
  for (const row& r : rows) {
    ASSERT_EQ(post("twain/source/open", std::string(R"({"name":")") + r.format + "\"}").body,
              open_answer(std::string(R"("success","device":")") + r.format + "\"}"));
    // Drops buffered text and drains older events with a short limit before each enable.
    lines.clear();
    while (!next_line(200).empty()) {
    }
    ASSERT_EQ(post("twain/source/enable").body,
              R"({"method":"twain/source/enable","status":"success"})");
    EXPECT_EQ(next_scan_line(), R"({"method":"twain/source/enable","status":"success"})");
    // The refused sheet stores nothing, so the one page event is sheet 2, as image stored and
    // scanned_count 1.
    ++stored;
    EXPECT_EQ(next_scan_line(), page_event(stored, 1)) << r.format;
    // Each bad format has its own message in the error log.
    EXPECT_TRUE(error_logged(r.text)) << r.format;
    ASSERT_EQ(post_bare("twain/source/disable").body,
              R"({"method":"twain/source/disable","status":"success"})");
    // The count grows by one per source, with session 0 after each disable.
    image_count_reads(image_count_answer(stored, false, 0));
    ASSERT_EQ(post_bare("twain/source/close").body,
              R"({"method":"twain/source/close","status":"success"})");
  }
}

TEST_F(Scan, ARefusedBitmapCountsTowardsThePageLimit) {
  // Sheet 1 is run-length encoded and refused; the other three use the plain image.
  start_with(R"("sources":[{"name":"Sim Feeder","sheets":4,"image":{"width":20,"height":30},)"
             R"("sheet_images":{"1":{"format":"rle8","width":20,"height":30}}}])");
  reserve();
  // The limit of 2 counts the refused sheet, so only one page event comes.
  scan(R"({"max_pages":2})", 1, 1);
  ASSERT_TRUE(log_has("DG_CONTROL/DAT_IDENTITY/MSG_CLOSEDS rc=0"));
  // Two transfers: the refused sheet and the one stored, and no third.
  EXPECT_EQ(count_calls("DG_IMAGE/DAT_IMAGENATIVEXFER/MSG_GET"), 2);
  image_count_reads(image_count_answer(1, false, 0));
}

TEST_F(Scan, OddColourTablesAreReadSafely) {
  // Sheet 1 is 1-bit with a colour table of sixteen entries; sheet 2 is 8-bit gray with only two.
  start_with(R"("sources":[{"name":"Sim Feeder","sheets":2,"sheet_images":{)"
             R"("1":{"format":"bw_clrused16","width":33,"height":17},)"
             R"("2":{"format":"gray8_2entries","width":33,"height":17}}}])");
  reserve();
  scan("{}", 1, 2);
  raw_http_answer bw = get("image/get?number=1");
  EXPECT_EQ(bw.header("Content-Type").value_or(""), "image/png");
  pix_ptr page = decode(bw.body);
  ASSERT_NE(page, nullptr);
  // The table's entries past the two a pixel reaches are never used: the page is black and white.
  sim_dib_spec spec{sim_dib_format::bw, 33, 17, 40, false};
  std::vector<uint8_t> expected_dib = sim_dib_build(spec, 1);
  std::vector<uint8_t> expected_bmp = bmp_file(expected_dib, 48);
  pix_ptr expected(pixReadMemBmp(expected_bmp.data(), expected_bmp.size()));
  pix_ptr e32(pixConvertTo32(expected.get()));
  pix_ptr p32(pixConvertTo32(page.get()));
  l_int32 same = 0;
  ASSERT_EQ(pixEqual(e32.get(), p32.get(), &same), 0);
  EXPECT_TRUE(same);
  // The gray sheet with a two-entry table is stored as JPEG, not refused.
  EXPECT_EQ(get("image/get?number=2").header("Content-Type").value_or(""), "image/jpeg");
  // Neither sheet left an error from the page processing.
  EXPECT_EQ(error_log().find("process_twain_message"), std::string::npos);
}

}  // namespace
