// Files from outside that would cost the service gigabytes or minutes to read, imported by the
// running child through acquire/file: each is read in the reading process, held there to the page
// budget and to the processor time a step may take, and costs only its page (or its file); the
// import ends with the page's event, the child's own memory stays low, the child answers info
// while the reading process is in the middle of a step, and a release ends the reading at once.
// What the limits guarantee by build, and what the debug log tells of each reading process:
// tests/e2e/reading_fixture.h.
#include "tests/documents/image_bombs.h"
#include "tests/documents/pdf_bombs.h"
#include "tests/documents/tiff_fixtures.h"
#include "tests/e2e/reading_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The processor time a step may take in the tests that meet it (QUILL_SCAN_TEST_WAIT_MS, which
// caps the service's other long waits too): far above what a small page takes, far below what the
// files' pages take on any machine.
constexpr int k_step_cpu_seconds = 10;
// Bounds on what must come at once: the end of a reading process that a release ended, and the
// next reservation's import (the old reading alone would take minutes).
constexpr int k_at_once_ms = 20000;

std::string text_of(const fixtures::bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A progressive gray JPEG of 16000 x 16000 whose 1500 scans each go through every block: minutes
// of processor time, in under a megabyte.
std::string many_scans_jpeg() { return text_of(bombs::progressive_jpeg(16000, 16000, 0, 1500)); }

// A small page that imports in a moment.
std::string small_png() { return text_of(bombs::png(40, 30, false, true)); }

class ReadingLimits : public reading_fixture {
 protected:
  // Asks the import of the files and holds the reading process inside its step; info is asked
  // meanwhile, then the process goes on and info is answered. The answer is awaited only once the
  // process goes on: held, it does no work, and however long the answer took, the service's wait
  // for a process that does no work would not end it.
  void import_answering_meanwhile(const std::vector<std::string>& paths, const std::string& members,
                                  hold_point& held) {
    ASSERT_NO_FATAL_FAILURE(ask_import(paths, members));
    ASSERT_TRUE(held.reached(READING_EVENT_LIMIT_MS)) << "no step was begun";
    raw_http_connection asking(sandbox.port());
    ASSERT_TRUE(asking.connected());
    ASSERT_TRUE(asking.send_bytes(request("GET", "info", {E2E_ORIGIN})));
    ASSERT_TRUE(held.let_go());
    std::optional<raw_http_answer> answer = asking.read_answer();
    ASSERT_TRUE(answer.has_value()) << "info was not answered while the file was read";
    EXPECT_NE(answer->body.find(R"("method":"info","status":"success")"), std::string::npos)
        << answer->body;
  }

  std::vector<std::string> rest_of_import() {
    std::vector<std::string> lines;
    while (std::optional<std::string> line = next_event_line(READING_EVENT_LIMIT_MS)) {
      lines.push_back(*line);
      if (line->find(R"("status":"completed")") != std::string::npos) return lines;
    }
    ADD_FAILURE() << "no completed event";
    return lines;
  }
};

// A JPEG of many scans, each through the whole image, ends at the processor time a page may take,
// as the system counts it; the page after it comes, and the child answered meanwhile, however
// long it took.
TEST_F(ReadingLimits, AJpegOfManyScansEndsAtItsProcessorTime) {
  hold_point held(sandbox, "reading_page_step");
  ASSERT_NO_FATAL_FAILURE(
      start_reserved({{"QUILL_SCAN_TEST_WAIT_MS", std::to_string(k_step_cpu_seconds * 1000)},
                      {"QUILL_SCAN_TEST_HOLD", "reading_page_step"}}));
  std::string jpeg = write("scans.jpg", many_scans_jpeg());
  std::string after = write("after.png", small_png());
  ASSERT_NO_FATAL_FAILURE(import_answering_meanwhile({jpeg, after}, "", held));
  EXPECT_EQ(rest_of_import(), (std::vector<std::string>{
                                  import_error_event(jpeg, 1,
                                                     "page 1 not read: it needs more than the " +
                                                         std::to_string(k_step_cpu_seconds) +
                                                         " s of processor time a page may take"),
                                  import_page_event(after, 1, 1), completed(1)}));
  expect_one_ended_by_its_processor_time("many scans");
  expect_service_peak_low("many scans");
  EXPECT_EQ(reading_process(), 0) << "a reading process is left";
}

// The processor time a step may take in the test of a process's lifetime, and what each page's
// step spends before its work (QUILL_SCAN_TEST_STEP_WORK_MS): well within a step, and the file's
// pages together well past the life of one process (READING_PROCESS_CPU_STEPS steps).
constexpr int k_short_step_seconds = 3;
constexpr int k_page_work_ms = 1000;
constexpr int k_lifetime_pages = 16;

// A process's steps each have their own processor time, renewed up to a cap on its life that it
// cannot raise: once the cap cannot give the next page its time, the process hands that page on
// and ends, and a new process goes on from it. Every page comes, on any machine.
TEST_F(ReadingLimits, AProcessWhoseLifeIsSpentHandsOnItsPage) {
  ASSERT_NO_FATAL_FAILURE(
      start_reserved({{"QUILL_SCAN_TEST_WAIT_MS", std::to_string(k_short_step_seconds * 1000)},
                      {"QUILL_SCAN_TEST_STEP_WORK_MS", std::to_string(k_page_work_ms)}}));
  std::vector<fixtures::page> pages;
  for (int page = 0; page < k_lifetime_pages; ++page)
    pages.push_back(fixtures::plain_page(16, 16, fixtures::bytes(32, static_cast<uint8_t>(page))));
  fixtures::bytes data = fixtures::build_tiff(false, pages).data;
  std::string tiff = write("pages.tif", std::string(data.begin(), data.end()));
  std::vector<std::string> expected;
  for (int page = 1; page <= k_lifetime_pages; ++page)
    expected.push_back(import_page_event(tiff, page, page));
  expected.push_back(completed(k_lifetime_pages));
  EXPECT_EQ(import({tiff}, ""), expected);
  expect_processes_finished("lifetime");
  int spent = 0;
  for (const process_end& end : process_ends()) spent += end.exit_code == READING_EXIT_SPENT;
  EXPECT_GE(spent, 1) << "no process spent its life's processor time";
  EXPECT_EQ(reading_process(), 0) << "a reading process is left";
  // The file read by several processes is kept whole: its record has the digest of its bytes
  // that the first process took.
  raw_http_answer file = get_page("importedimage/get?number=1");
  EXPECT_EQ(file.status, 200);
  EXPECT_TRUE(file.body == std::string(data.begin(), data.end())) << file.body.size() << " bytes";
}

// A release while the reading process works on a page ends it at once: nothing more is said of
// the import, and the next reservation's import is read at once.
TEST_F(ReadingLimits, AReleaseEndsTheReadingAtOnceAndTheNextImportComesAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  std::string jpeg = write("scans.jpg", many_scans_jpeg());
  ASSERT_NO_FATAL_FAILURE(ask_import({jpeg}, ""));
  pid_t reading = 0;
  ASSERT_TRUE(wait_until([&] { return (reading = reading_process()) != 0; }, 20000))
      << "no reading process";
  EXPECT_EQ(exchange(request("POST", "release", {E2E_ORIGIN, "x-quillscan-token: " + token})).body,
            R"({"method":"release","status":"success"})");
  EXPECT_TRUE(wait_until([&] { return !process_alive(reading); }, k_at_once_ms))
      << "the reading process still runs";
  // The released stream hears the release and nothing of the import.
  while (std::optional<std::string> line = next_event_line(2000))
    EXPECT_EQ(line->find("acquire/file"), std::string::npos) << *line;
  reserve();
  std::string png = write("next.png", small_png());
  ASSERT_NO_FATAL_FAILURE(ask_import({png}, ""));
  std::vector<std::string> lines;
  while (std::optional<std::string> line = next_event_line(k_at_once_ms)) {
    lines.push_back(*line);
    if (line->find(R"("status":"completed")") != std::string::npos) break;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{import_page_event(png, 1, 1), completed(1)}));
  expect_service_peak_low("release");
}

// A PDF document whose structures declare far more than the file holds: the import ends with the
// file's own events, the reading process within its limits and the child answering meanwhile.
struct structure_case {
  const char* name;
  pdf_bombs::structure kind;
  const char* members;  // the road
  // The events of the import, before its completed event ({file}: the file's path).
  std::vector<std::string> events;
  int stored;
  bool ended_for_memory;  // the reading process was ended for its memory
};

void PrintTo(const structure_case& c, std::ostream* out) { *out << c.name; }

class ReadingStructures : public ReadingLimits,
                          public ::testing::WithParamInterface<structure_case> {};

TEST_P(ReadingStructures, TheImportEndsWithinItsLimits) {
  const structure_case& c = GetParam();
  hold_point held(sandbox, "reading_file_step");
  ASSERT_NO_FATAL_FAILURE(start_reserved({{"QUILL_SCAN_TEST_HOLD", "reading_file_step"}}));
  std::string pdf = write(std::string(c.name) + ".pdf", pdf_bombs::structure_pdf(c.kind));
  ASSERT_NO_FATAL_FAILURE(import_answering_meanwhile({pdf}, c.members, held));
  std::vector<std::string> expected;
  for (std::string line : c.events) {
    for (size_t at; (at = line.find("{file}")) != std::string::npos;) line.replace(at, 6, pdf);
    expected.push_back(line);
  }
  expected.push_back(completed(c.stored));
  EXPECT_EQ(rest_of_import(), expected);
  if (c.ended_for_memory)
    expect_one_ended_for_its_memory(c.name);
  else
    expect_processes_finished(c.name);
  expect_service_peak_low(c.name);
}

const char* const k_rasterise = R"(,"pdf_options":{"image_options":"rasterise"})";
// The kit reads the tree that lists a node twice as its million pages: two of them show it.
const char* const k_two_pages = R"(,"max_pages":2)";
const char* const k_two_pages_rasterised =
    R"(,"max_pages":2,"pdf_options":{"image_options":"rasterise"})";

// The reader refuses what it cannot read (ranges over the same objects, a tree that lists a node
// twice), and the kit renders what it opens: the tree's pages, up to the budget. Ranges over the
// same objects neither opens, and the reader's reason is posted. A page without resources is one
// the reader cannot analyse: it is rendered, or posted with the kit's text when the kit does not
// open the file (ranges beyond Size). The kit's page count of a table that declares 33000000
// entries needs more than a file may take.
const std::string k_overlap_not_read =
    R"({"method":"acquire/file","appref":"a1","data":{"filename":"{file}","error":"pdf file cannot be read by the pdf reader: folmera_get_page_count:open_pdf : xrefstream prepare_read_xref_stream : xrefstream Index ranges overlap at object 1"}})";
const std::string k_not_opened_by_the_kit =
    R"({"method":"acquire/file","appref":"a1","data":{"filename":"{file}","page":1,"error":"pdf_rasterise : rk_convert returned 2"}})";
const std::string k_page_rendered =
    R"({"method":"acquire/file","appref":"a1","data":{"image_count":1,"acquired_count":1,"filename":"{file}","page":1}})";
const std::vector<std::string> k_two_rendered = {
    k_page_rendered,
    R"({"method":"acquire/file","appref":"a1","data":{"image_count":2,"acquired_count":2,"filename":"{file}","page":2}})",
    R"({"method":"acquire/file","appref":"a1","data":{"filename":"{file}","page":2,"error":"stopped after reaching max_pages"}})"};

INSTANTIATE_TEST_SUITE_P(
    EachStructure, ReadingStructures,
    ::testing::Values(
        structure_case{"IndexRangesOverlap",
                       pdf_bombs::structure::index_ranges_overlap,
                       "",
                       {k_overlap_not_read},
                       0,
                       false},
        structure_case{"IndexRangesBeyondSize",
                       pdf_bombs::structure::index_ranges_beyond_size,
                       "",
                       {k_not_opened_by_the_kit},
                       0,
                       false},
        structure_case{"ManyObjectStreams",
                       pdf_bombs::structure::many_object_streams,
                       "",
                       {k_page_rendered},
                       1,
                       false},
        structure_case{"RepeatedKids", pdf_bombs::structure::repeated_kids, k_two_pages,
                       k_two_rendered, 2, false},
        structure_case{"RepeatedKidsRasterised", pdf_bombs::structure::repeated_kids,
                       k_two_pages_rasterised, k_two_rendered, 2, false},
        structure_case{
            "DeclaredSubsectionRasterised",
            pdf_bombs::structure::declared_subsection,
            k_rasterise,
            {R"({"method":"acquire/file","appref":"a1","data":{"filename":"{file}","error":"file not read: it needs more memory than the 1073741824 bytes a file may take"}})"},
            0,
            true}),
    [](const ::testing::TestParamInfo<structure_case>& info) {
      return std::string(info.param.name);
    });

}  // namespace
