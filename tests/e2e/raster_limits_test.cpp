// PDF pages whose images would have the renderer take gigabytes or minutes, imported by the running
// child through acquire/file on the "rasterise" road and the default one. Each such page is posted
// with its event and the page after it still comes; the reading process (quill_scan_reader) that
// renders it is ended for its memory, and the child's own peak memory stays low; a page that
// renders too long ends at the processor time a page may take; a release in the middle of a render
// ends it at once and the next reservation is served. A4 colour scans at 600 dpi still import on
// both roads, rendered in their own process.
//
// What the limits guarantee, by build, and what the child's debug log tells of each reading
// process: tests/e2e/reading_fixture.h.
#include "tests/documents/pdf_bombs.h"
#include "tests/documents/pdf_fixtures.h"
#include "tests/e2e/reading_fixture.h"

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

// The processor time a page may take in the test that meets it (QUILL_SCAN_TEST_WAIT_MS, which
// caps the service's other long waits too): far above what a small page takes to render, far
// below what the bomb's page takes.
constexpr int k_page_cpu_seconds = 10;
// Bounds on what must come at once: the end of a reading process that a release ended, and the
// next reservation's answer (the rendering alone would take minutes).
constexpr int k_at_once_ms = 10000;

const std::string k_memory_refusal =
    "not rendered: it needs more memory than the 1073741824 bytes a page may take";

class RasterLimits : public reading_fixture {};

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

// The bomb's page between two small pages: its event, the page after it, the reading process
// ended for its memory and the child's own memory low. On the default road an image refused for
// what it declares is not rendered: no reading process is ended by a limit.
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
    expect_processes_finished(c.name);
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
  expect_one_ended_by_its_processor_time("processor time");
  EXPECT_EQ(reading_process(), 0) << "a reading process is left";
}

// A release while the page renders ends its process at once, says nothing more of the import,
// and the next reservation's requests to the scanner thread are answered.
TEST_F(RasterLimits, AReleaseEndsTheRenderAtOnce) {
  start_reserved();
  std::string pdf = write("ccitt.pdf", pdf_bombs::bomb_pdf(bomb::ccitt_white, true));
  ask_import({pdf}, R"(,"pdf_options":{"image_options":"rasterise"})");
  pid_t rendering = 0;
  ASSERT_TRUE(wait_until([&] { return (rendering = reading_process()) != 0; }, 20000))
      << "no reading process";
  EXPECT_EQ(exchange(request("POST", "release", {E2E_ORIGIN, "x-quillscan-token: " + token})).body,
            R"({"method":"release","status":"success"})");
  EXPECT_TRUE(wait_until([&] { return !process_alive(rendering); }, k_at_once_ms))
      << "the reading process still runs";
  // The released stream hears the release and nothing of the import.
  while (std::optional<std::string> line = next_event_line(2000))
    EXPECT_EQ(line->find("acquire/file"), std::string::npos) << *line;
  reserve();
  std::optional<raw_http_answer> info =
      http_exchange(sandbox.port(), request("GET", "info", {E2E_ORIGIN}), k_at_once_ms);
  ASSERT_TRUE(info.has_value()) << "info did not answer";
  EXPECT_NE(info->body.find(R"("method":"info","status":"success")"), std::string::npos)
      << info->body;
  EXPECT_EQ(reading_process(), 0);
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
  EXPECT_EQ(process_ends().size(), 1u) << "the task's files in one reading process";

  // The default road takes the scan's image as it is and renders the page with text.
  lines = import({scan, text}, "");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("filename":")" + scan + R"(","page":1})"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("filename":")" + text + R"(","page":1})"), std::string::npos)
      << lines[1];
  EXPECT_NE(image_info(3).find(taken), std::string::npos) << image_info(3);
  EXPECT_NE(image_info(4).find(rendered), std::string::npos) << image_info(4);
  ASSERT_EQ(process_ends().size(), 2u) << "each task's files in one reading process";
  expect_processes_finished("A4 scans");
  expect_service_peak_low("A4 scans");
}

}  // namespace
