// PDF pages whose images would have the renderer take gigabytes or minutes, imported by the running
// child through acquire/file on the "rasterise" road and the default one. Each such page is posted
// with its event and the page after it still comes; the rendering process (quill_scan_raster) is
// ended for its memory, and the child's own peak memory stays low; a page that renders too long
// ends at the processor time a page may take; a release in the middle of a render ends it at once
// and the next reservation is served. A4 colour scans at 600 dpi still import on both roads,
// rendered in their own process.
//
// What each rendering process used is in the child's debug log (debugging is on), one line as the
// process ends: its exit, its peak memory (its high-water mark) and the limit.
//
// What the limits guarantee differs by build, and each build's tests assert what it guarantees.
// The Release build (the product) holds the process's address space to the limit: an allocation
// past it fails, which ends the process with RASTER_EXIT_MEMORY, so its peak stays within the
// limit. A sanitized build cannot run under an address-space limit: AddressSanitizer ends the
// process once it finds its resident memory past hard_rss_limit_mb, which it looks at only every
// 100 ms, so the peak passes the limit by as much as the machine allocates meanwhile; there the
// tests assert that AddressSanitizer ended the process for its memory, never a peak. The processor
// time a page may take holds in both, as the system counts it.
#include "documents/raster_conversation.h"
#include "tests/documents/pdf_bombs.h"
#include "tests/documents/pdf_fixtures.h"
#include "tests/e2e/reservation_fixture.h"
#include "tests/e2e/service_harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

using pdf_bombs::bomb;

// The child renders nothing itself; it runs under AddressSanitizer, whose own memory counts too.
constexpr long long k_service_peak_limit = 1LL << 30;
// A page of the Debug build renders in well under a second; a bomb's page reaches its memory limit
// in about ten. The wait only bounds a hang.
constexpr int k_event_limit_ms = 120000;
// The processor time a page may take in the test that meets it (QUILL_SCAN_TEST_WAIT_MS, which
// caps the service's other long waits too): far above what a small page takes to render, far
// below what the bomb's page takes.
constexpr int k_page_cpu_seconds = 10;
// Bounds on what must come at once: the end of a rendering process that a release ended, and the
// next reservation's answer (the rendering alone would take minutes).
constexpr int k_at_once_ms = 10000;

const std::string k_memory_refusal =
    "not rendered: it needs more memory than the 1073741824 bytes a page may take";

// One rendering process, as the child's debug log tells its end.
struct process_end {
  int exit_code;
  int signal;
  long long peak;
  long long limit;
};

class RasterLimits : public reservation_fixture {
 protected:
  void SetUp() override {
    reservation_fixture::SetUp();
    files_ = sandbox.root() + "/files";
    std::filesystem::create_directories(files_);
    debugging_ = std::make_unique<event_holder>(sandbox, "Global\\QuillScanDebugging");
    ASSERT_TRUE(debugging_->held());
    ASSERT_EQ(run_event_command(sandbox, "set", "Global\\QuillScanDebugging"), 0);
  }

  void start_reserved(env_list extra = {}) {
    ASSERT_TRUE(sandbox.link_kits({"librasterel.so", "libfolmera.so"}));
    start(std::move(extra));
    reserve();
  }

  std::string write(const std::string& name, const std::string& bytes) const {
    std::string path = files_ + "/" + name;
    pdf_fixtures::write_file(path, bytes);
    return path;
  }

  // Picks the files in the dialog and asks acquire/file with the extra members.
  void ask_import(const std::vector<std::string>& paths, const std::string& members) {
    std::string list;
    for (size_t i = 0; i < paths.size(); ++i) list += (i ? ",\"" : "\"") + paths[i] + "\"";
    ASSERT_TRUE(sandbox.script_dialogs({R"({"files":[)" + list + "]}"}));
    raw_http_answer answer =
        with_token("acquire/file", R"({"appref":"a1","multi_select":true)" + members + "}");
    ASSERT_NE(answer.body.find(R"("status":"success")"), std::string::npos) << answer.body;
    EXPECT_EQ(next_event_line().value_or(""),
              R"({"method":"acquire/file","appref":"a1","status":"success"})");
  }

  // The import's events, up to and including its completed event.
  std::vector<std::string> import(const std::vector<std::string>& paths,
                                  const std::string& members) {
    ask_import(paths, members);
    std::vector<std::string> lines;
    while (std::optional<std::string> line = next_event_line(k_event_limit_ms)) {
      lines.push_back(*line);
      if (line->find(R"("status":"completed")") != std::string::npos) return lines;
    }
    ADD_FAILURE() << "no completed event";
    return lines;
  }

  static std::string completed(int count) {
    return R"({"method":"acquire/file","appref":"a1","status":"completed","data":{"image_count":)" +
           std::to_string(count) + R"(,"acquired_count":)" + std::to_string(count) + "}}";
  }

  // The rendering processes that have ended so far, from the debug log.
  std::vector<process_end> process_ends() const {
    std::vector<process_end> ends;
    static const std::regex line(
        "rasterising process [0-9]+ ended with exit code (-?[0-9]+) signal ([0-9]+); peak memory "
        "([0-9]+) bytes, limit ([0-9]+)");
    for (const std::string& name : files_in(sandbox.log_folder("debug"))) {
      std::string log = read_file(sandbox.log_folder("debug") + "/" + name);
      for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        ends.push_back(
            {std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoll((*it)[3]), std::stoll((*it)[4])});
    }
    return ends;
  }

  // The rendering processes' peaks, printed beside their limit.
  void print_processes(const char* what) {
    for (const process_end& end : process_ends()) {
      std::printf("%s: rendering process peak %lld bytes (exit %d, signal %d), limit %lld\n", what,
                  end.peak, end.exit_code, end.signal, end.limit);
      RecordProperty("rendering_process_peak_bytes", std::to_string(end.peak));
      EXPECT_GT(end.peak, 0);
    }
  }

  // Every rendering process ended as a finished one does.
  void expect_processes_finished(const char* what) {
    print_processes(what);
    for (const process_end& end : process_ends()) {
      EXPECT_EQ(end.exit_code, 0) << what;
      EXPECT_EQ(end.signal, 0) << what;
    }
  }

  // One rendering process was ended for its memory, as this build holds it (see the top), and
  // every other one finished.
  void expect_one_ended_for_its_memory(const char* what) {
    print_processes(what);
    int ended = 0;
    for (const process_end& end : process_ends()) {
      if (end.exit_code == 0 && end.signal == 0) continue;
      ++ended;
#ifdef RASTER_SANITIZED
      // AddressSanitizer's exit code; that its limit report came is the event's text.
      EXPECT_EQ(end.exit_code, 1) << what;
#else
      EXPECT_EQ(end.exit_code, RASTER_EXIT_MEMORY) << what << ": not an allocation past the limit";
      EXPECT_LE(end.peak, end.limit) << what;
#endif
      EXPECT_EQ(end.signal, 0) << what;
    }
    EXPECT_EQ(ended, 1) << what << ": processes ended otherwise than finished";
  }

  // The child's own peak resident memory in bytes (VmHWM), -1 when unreadable.
  long long service_peak() const { return peak_resident_bytes(service.pid()); }

  void expect_service_peak_low(const char* what) {
    long long peak = service_peak();
    std::printf("%s: service peak %lld bytes, bound %lld\n", what, peak, k_service_peak_limit);
    RecordProperty("child_peak_bytes", std::to_string(peak));
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, k_service_peak_limit) << what;
  }

  // The rendering process the child runs now, or 0.
  pid_t rendering_process() const {
    for (pid_t child : child_processes(service.pid())) {
      std::error_code ignored;
      std::filesystem::path program =
          std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ignored);
      if (program.filename() == "quill_scan_raster") return child;
    }
    return 0;
  }

  std::string image_info(int number) {
    raw_http_answer answer = exchange(request("GET", "image/info?number=" + std::to_string(number),
                                              {E2E_ORIGIN, "x-quillscan-token: " + token}));
    next_event_line();  // its status event
    return answer.body;
  }

  std::string files_;
  std::unique_ptr<event_holder> debugging_;
};

struct bomb_case {
  const char* name;
  bomb kind;
  const char* members;  // the road
  // The event for the bomb's page (page 2).
  std::string text;
  // Whether the page is rendered (in its process) rather than refused from what it declares.
  bool rendered;
};

void PrintTo(const bomb_case& c, std::ostream* out) { *out << c.name; }

class RasterBombs : public RasterLimits, public ::testing::WithParamInterface<bomb_case> {};

// The bomb's page between two small pages: its event, the page after it, the rendering process
// within its limit and the child's own memory low. On the default road an image refused for what
// it declares is not rendered: no rendering process runs for it.
TEST_P(RasterBombs, ThePageIsPostedAndThePagesAfterItCome) {
  const bomb_case& c = GetParam();
  start_reserved();
  std::string pdf = write(std::string(c.name) + ".pdf", pdf_bombs::bomb_pdf(c.kind));
  std::vector<std::string> lines = import({pdf}, c.members);
  EXPECT_EQ(lines, (std::vector<std::string>{import_page_event(pdf, 1, 1),
                                             import_error_event(pdf, 2, c.text),
                                             import_page_event(pdf, 3, 2), completed(2)}));
  if (c.rendered) {
    expect_one_ended_for_its_memory(c.name);
  } else {
    EXPECT_TRUE(process_ends().empty()) << process_ends().size() << " pages were rendered";
  }
  expect_service_peak_low(c.name);
}

INSTANTIATE_TEST_SUITE_P(
    EachBomb, RasterBombs,
    ::testing::Values(
        bomb_case{"ProgressiveDctRasterised", bomb::progressive_dct,
                  R"(,"pdf_options":{"image_options":"rasterise"})", "page 2 " + k_memory_refusal,
                  true},
        // The reader refuses the image for what its frame declares, before decoding it; the
        // default road renders a page whose image the reader does not give, in its process.
        bomb_case{"ProgressiveDctDefault", bomb::progressive_dct, "", "page 2 " + k_memory_refusal,
                  true},
        bomb_case{"Jbig2PageRasterised", bomb::jbig2_page,
                  R"(,"pdf_options":{"image_options":"rasterise"})", "page 2 " + k_memory_refusal,
                  true},
        // The reader takes no JBIG2 image: the default road renders the page, in its process.
        bomb_case{"Jbig2PageDefault", bomb::jbig2_page, "", "page 2 " + k_memory_refusal, true},
        // The 1-bit image (5000000000) and the store's PNG rows with their compressed bound
        // (10000400000), held while it is stored (the reader's TIFF is gone by then).
        bomb_case{"CcittWhiteDefault", bomb::ccitt_white, "",
                  "image too large to decode: 200000 x 200000 pixels at depth 1 take "
                  "15000400000 bytes, more than the 1073741824 allowed",
                  false}),
    [](const ::testing::TestParamInfo<bomb_case>& info) { return std::string(info.param.name); });

// A page that renders for minutes ends at the processor time a page may take, as the system
// counts it (a busy machine only makes that take longer), with its event; the page after it comes.
TEST_F(RasterLimits, APageThatRendersTooLongEndsAtItsProcessorTime) {
  start_reserved({{"QUILL_SCAN_TEST_WAIT_MS", std::to_string(k_page_cpu_seconds * 1000)}});
  std::string pdf = write("ccitt.pdf", pdf_bombs::bomb_pdf(bomb::ccitt_white));
  EXPECT_EQ(
      import({pdf}, R"(,"pdf_options":{"image_options":"rasterise"})"),
      (std::vector<std::string>{import_page_event(pdf, 1, 1),
                                import_error_event(pdf, 2,
                                                   "page 2 not rendered: it needs more than the " +
                                                       std::to_string(k_page_cpu_seconds) +
                                                       " s of processor time a page may take"),
                                import_page_event(pdf, 3, 2), completed(2)}));
  print_processes("processor time");
  int by_time = 0;
  for (const process_end& end : process_ends()) by_time += end.signal == SIGXCPU;
  EXPECT_EQ(by_time, 1) << "one rendering process ended by its processor time";
  EXPECT_EQ(rendering_process(), 0) << "a rendering process is left";
}

// A release while the page renders ends its process at once, says nothing more of the import,
// and the next reservation's requests to the scanner thread are answered.
TEST_F(RasterLimits, AReleaseEndsTheRenderAtOnce) {
  start_reserved();
  std::string pdf = write("ccitt.pdf", pdf_bombs::bomb_pdf(bomb::ccitt_white, true));
  ask_import({pdf}, R"(,"pdf_options":{"image_options":"rasterise"})");
  pid_t rendering = 0;
  ASSERT_TRUE(wait_until([&] { return (rendering = rendering_process()) != 0; }, 20000))
      << "no rendering process";
  EXPECT_EQ(exchange(request("POST", "release", {E2E_ORIGIN, "x-quillscan-token: " + token})).body,
            R"({"method":"release","status":"success"})");
  EXPECT_TRUE(wait_until([&] { return !process_alive(rendering); }, k_at_once_ms))
      << "the rendering process still runs";
  // The released stream hears the release and nothing of the import.
  while (std::optional<std::string> line = next_event_line(2000))
    EXPECT_EQ(line->find("acquire/file"), std::string::npos) << *line;
  reserve();
  std::optional<raw_http_answer> info =
      http_exchange(sandbox.port(), request("GET", "info", {E2E_ORIGIN}), k_at_once_ms);
  ASSERT_TRUE(info.has_value()) << "info did not answer";
  EXPECT_NE(info->body.find(R"("method":"info","status":"success")"), std::string::npos)
      << info->body;
  EXPECT_EQ(rendering_process(), 0);
}

// A4 colour scans at 600 dpi (a JPEG page, and the same with a line of text over it) import on
// the "rasterise" road and on the default one; what is rendered, is rendered in its own process,
// within its limit.
TEST_F(RasterLimits, AnA4ColourScanImportsOnEveryRoad) {
  start_reserved();
  std::string scan = write("scan.pdf", pdf_bombs::a4_scan_pdf(false));
  std::string text = write("scan_text.pdf", pdf_bombs::a4_scan_pdf(true));
  // 595.2 x 841.92 points at 200 dpi.
  const std::string rendered = R"("width":1653,"length":2339,)";
  const std::string taken = "\"width\":" + std::to_string(pdf_bombs::A4_SCAN_WIDTH) +
                            ",\"length\":" + std::to_string(pdf_bombs::A4_SCAN_HEIGHT) + ",";

  std::vector<std::string> lines =
      import({scan, text}, R"(,"pdf_options":{"image_options":"rasterise"})");
  EXPECT_EQ(lines, (std::vector<std::string>{import_page_event(scan, 1, 1),
                                             import_page_event(text, 1, 2), completed(2)}));
  EXPECT_NE(image_info(1).find(rendered), std::string::npos) << image_info(1);
  EXPECT_NE(image_info(2).find(rendered), std::string::npos) << image_info(2);
  EXPECT_EQ(process_ends().size(), 2u) << "each page in a rendering process";

  // The default road takes the scan's image as it is and renders the page with text.
  lines = import({scan, text}, "");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("filename":")" + scan + R"(","page":1})"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("filename":")" + text + R"(","page":1})"), std::string::npos)
      << lines[1];
  EXPECT_NE(image_info(3).find(taken), std::string::npos) << image_info(3);
  EXPECT_NE(image_info(4).find(rendered), std::string::npos) << image_info(4);
  ASSERT_EQ(process_ends().size(), 3u);
  expect_processes_finished("A4 scans");
  expect_service_peak_low("A4 scans");
}

}  // namespace
