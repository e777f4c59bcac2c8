// What the libraries say of the files the running child imports and serves, with debug logging on:
// a PDF page of a million unknown operators, whose every operator the rasteriser kit warns of;
// a TIFF whose every page holds thousands of tags libtiff does not know, each of which it warns
// of at every read; a PNG of thousands of damaged chunks, each of which libpng warns of; an
// old-style JPEG page whose data libjpeg calls corrupt at every decode. A few lines of each page or
// request reach the debug log and standard error, one more says how many were left out, and the
// child answers info throughout.
#include "documents/library_messages.h"
#include "tests/documents/image_bombs.h"
#include "tests/documents/tiff_fixtures.h"
#include "tests/e2e/reading_fixture.h"
#include "tests/folmera/folmera_test_document.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Far more warnings than a page passes on, in a page whose rendering takes the sanitized build a
// fifth of the processor time a page may take (five million took it all on a busy machine).
constexpr int k_operators = 1000000;
constexpr int k_tagged_pages = 20;
constexpr int k_tags_per_page = 2000;
// Each a line of libpng's at every read: far more than standard error keeps of a process.
constexpr int k_damaged_chunks = 40000;
// The times a request decodes the corrupt JPEG page.
constexpr int k_page_repeats = 20;
// An import's events come one after the other; a poll for the next one paces the info requests.
constexpr int k_event_poll_ms = 100;

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Two pages: a small square, then a Flate content stream of one short unknown operator repeated.
std::string unknown_operators_pdf() {
  std::string operators;
  operators.reserve(static_cast<size_t>(k_operators) * 3);
  for (int i = 0; i < k_operators; ++i) operators += "zz\n";
  folmera_test::pdf_fixture_writer pdf;
  pdf.object(1, 0, "<< /Type /Catalog /Pages 2 0 R >>");
  pdf.object(2, 0, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
  pdf.object(3, 0,
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 144 144] /Resources << >> "
             "/Contents 5 0 R >>");
  pdf.object(4, 0,
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 144 144] /Resources << >> "
             "/Contents 6 0 R >>");
  pdf.object(5, 0, folmera_test::stream_object("", "0 0 0 rg 10 10 50 50 re f\n"));
  pdf.object(6, 0,
             folmera_test::stream_object("/Filter /FlateDecode", folmera_test::deflate(operators)));
  pdf.end_revision("/Root 1 0 R");
  return pdf.bytes();
}

// Small 1-bit pages, each with thousands of private tags that no library knows.
std::string unknown_tags_tiff() {
  std::vector<fixtures::page> pages;
  for (int page = 0; page < k_tagged_pages; ++page) {
    fixtures::page tagged = fixtures::plain_page(16, 16, fixtures::bytes(32, 0x0F));
    for (int tag = 0; tag < k_tags_per_page; ++tag)
      tagged.tags.push_back({static_cast<uint16_t>(60000 + tag), 3, {static_cast<uint32_t>(tag)}});
    pages.push_back(tagged);
  }
  fixtures::bytes data = fixtures::build_tiff(false, pages).data;
  return std::string(data.begin(), data.end());
}

class ReadingMessages : public reading_fixture {
 protected:
  std::string debug_log() const {
    std::string log;
    for (const std::string& name : files_in(sandbox.log_folder("debug")))
      log += read_file(sandbox.log_folder("debug") + "/" + name);
    return log;
  }
};

// The kit warns of each of the million operators: the debug log holds a few lines of each
// page and their count, and every info asked while the page renders is answered.
TEST_F(ReadingMessages, AFloodOfTheKitsWarningsLeavesAFewLinesAndInfoIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  std::string pdf = write("operators.pdf", unknown_operators_pdf());
  ASSERT_NO_FATAL_FAILURE(ask_import({pdf}, R"(,"pdf_options":{"image_options":"rasterise"})"));
  std::vector<std::string> lines;
  int asked = 0;
  // The import goes on while its reading process runs, which its limits end however busy the
  // machine; only once it has gone does a wait for the next event bound a hang.
  auto quiet_since = std::chrono::steady_clock::now();
  for (;;) {
    std::optional<raw_http_answer> answer = info();
    ASSERT_TRUE(answer.has_value()) << "info " << asked << " was not answered";
    ASSERT_EQ(answer->status, 200) << answer->head;
    EXPECT_NE(answer->body.find(R"("method":"info","status":"success")"), std::string::npos)
        << answer->body;
    ++asked;
    std::optional<std::string> line = next_event_line(k_event_poll_ms);
    auto now = std::chrono::steady_clock::now();
    if (line) {
      lines.push_back(*line);
      if (line->find(R"("status":"completed")") != std::string::npos) break;
    }
    if (line || reading_process() != 0) {
      quiet_since = now;
    } else if (now - quiet_since > std::chrono::milliseconds(READING_EVENT_LIMIT_MS)) {
      ADD_FAILURE() << "no completed event";
      break;
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{import_page_event(pdf, 1, 1),
                                             import_page_event(pdf, 2, 2), completed(2)}));
  std::printf("info asked %d times while the file was read\n", asked);
  expect_processes_finished("unknown operators");
  std::string log = debug_log();
  size_t kit_lines = count_of(log, "|pdfraster|");
  std::printf("debug log: %zu bytes, %zu lines of the kit\n", log.size(), kit_lines);
  // The pages' warnings are counted by the page the kit names, which may run one behind.
  EXPECT_LE(kit_lines, 3 * (LIBRARY_MESSAGES_PER_SCOPE + 1)) << log.substr(0, 4000);
  EXPECT_GE(count_of(log, " more warnings of this page left out"), 1u) << log.substr(0, 4000);
  EXPECT_LT(log.size(), size_t{1} << 20);
}

// libtiff warns of every tag it does not know at every read of a page, in the reading process
// and where the child serves the page: standard error holds a few of each page's lines and their
// count.
TEST_F(ReadingMessages, ATiffOfManyUnknownTagsLeavesStandardErrorSmall) {
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  std::string tiff = write("tags.tif", unknown_tags_tiff());
  std::vector<std::string> expected;
  for (int page = 1; page <= k_tagged_pages; ++page)
    expected.push_back(import_page_event(tiff, page, page));
  expected.push_back(completed(k_tagged_pages));
  EXPECT_EQ(import({tiff}, ""), expected);
  for (int number = 1; number <= k_tagged_pages; ++number) {
    raw_http_answer page = exchange(request("GET", "image/get?number=" + std::to_string(number),
                                            {E2E_ORIGIN, "x-quillscan-token: " + token}));
    next_event_line();  // its status event
    EXPECT_EQ(page.status, 200) << number;
    EXPECT_EQ(page.header("Content-Type").value_or(""), "image/png") << number;
  }
  expect_processes_finished("unknown tags");
  std::string errors = service.error_output();
  size_t tag_lines = count_of(errors, "Unknown field with tag");
  std::printf("standard error: %zu bytes, %zu lines of unknown tags\n", errors.size(), tag_lines);
  // Each page's directory is read in its own step, and the file's own work reads the first.
  EXPECT_LE(tag_lines, (k_tagged_pages + 2) * LIBRARY_MESSAGES_PER_SCOPE);
  EXPECT_GE(count_of(errors, "more messages of libtiff left out"), 1u);
  EXPECT_LT(errors.size(), size_t{256} << 10);
  // The child's own reads went to the debug log, a few lines a request.
  std::string log = debug_log();
  EXPECT_LE(count_of(log, "|libtiff|"), k_tagged_pages * LIBRARY_MESSAGES_PER_SCOPE);
  EXPECT_GE(count_of(log, "|libraries|"), static_cast<size_t>(k_tagged_pages))
      << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
}

// libpng warns of every damaged chunk of a PNG at every read of it: the page is stored, and the
// reading process's standard error holds a few of libpng's lines and their count, not thousands.
TEST_F(ReadingMessages, APngOfManyDamagedChunksLeavesStandardErrorSmall) {
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  fixtures::bytes png_bytes =
      bombs::png_of(bombs::png_kind::gray, 100, 100, true, k_damaged_chunks);
  std::string png = write("chunks.png", std::string(png_bytes.begin(), png_bytes.end()));
  EXPECT_EQ(import({png}, ""),
            (std::vector<std::string>{import_page_event(png, 1, 1), completed(1)}));
  expect_processes_finished("damaged chunks");
  std::string errors = service.error_output();
  size_t chunk_lines = count_of(errors, "CRC error");
  std::printf("standard error: %zu bytes, %zu lines of damaged chunks\n", errors.size(),
              chunk_lines);
  // The file's own work reads the header, the page's step decodes it.
  EXPECT_LE(chunk_lines, 2 * LIBRARY_MESSAGES_PER_SCOPE) << errors.substr(0, 4000);
  EXPECT_GE(count_of(errors, "quill_scan_reader: libpng: warning: tEXt: CRC error"), 1u);
  EXPECT_GE(count_of(errors, "more messages of libpng left out"), 1u) << errors.substr(0, 4000);
  EXPECT_LT(errors.size(), size_t{64} << 10);
}

// An old-style JPEG page is stored as the JPEG taken from the file, and libjpeg warns of its
// corrupt data at every decode: thumbnails, transforms through the imaging kit and outputs that
// list the page many times leave no line of libjpeg's of their own on standard error, and a few
// lines a request, with their count, in the debug log.
TEST_F(ReadingMessages, ACorruptOldStyleJpegPageLeavesNoRawLinesWhereItIsServed) {
  ASSERT_TRUE(sandbox.link_kits({"libvisimage.so"}));
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  fixtures::page page = fixtures::ojpeg_page(
      fixtures::with_bytes_before_end(fixtures::make_jpeg(48, 32), 64), 48, 32);
  fixtures::bytes data = fixtures::build_tiff(false, {page}).data;
  std::string tiff = write("ojpeg.tif", std::string(data.begin(), data.end()));
  EXPECT_EQ(import({tiff}, ""),
            (std::vector<std::string>{import_page_event(tiff, 1, 1), completed(1)}));
  int requests = 0;
  for (const char* size : {"100", "30"}) {
    for (int i = 0; i < 3; ++i, ++requests) {
      raw_http_answer thumbnail = get_page(std::string("image/thumbnail?number=1&size=") + size);
      EXPECT_EQ(thumbnail.status, 200) << size;
    }
  }
  // Rotated by the child's own Leptonica, dilated by the imaging kit's.
  for (const char* operation :
       {R"("rotate","angle":90)", R"("dilate")", R"("rotate","angle":90)", R"("dilate")"}) {
    raw_http_answer made =
        with_token("image/transform", std::string(R"({"number":1,"operation":)") + operation + "}");
    next_event_line();  // its status event
    ++requests;
    EXPECT_NE(made.body.find(R"("status":"success")"), std::string::npos) << made.body;
  }
  std::string list;
  for (int i = 0; i < k_page_repeats; ++i) list += i == 0 ? "1" : ",1";
  raw_http_answer output =
      with_token("output/create", R"({"name":"repeated","images":[)" + list + "]}");
  next_event_line();  // its status event
  ++requests;
  EXPECT_NE(output.body.find(R"("status":"success")"), std::string::npos) << output.body;
  expect_processes_finished("corrupt old-style JPEG");

  // Only the reading process's lines, which it counts, name the corrupt data.
  std::string errors = service.error_output();
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Corrupt JPEG data") == std::string::npos) continue;
    EXPECT_EQ(line.rfind("quill_scan_reader: libjpeg: ", 0), 0u) << line;
  }
  std::string log = debug_log();
  size_t jpeg_lines = count_of(log, "|libjpeg|");
  std::printf("debug log: %zu lines of libjpeg in %d requests\n", jpeg_lines, requests);
  EXPECT_GE(jpeg_lines, static_cast<size_t>(requests)) << log.substr(0, 4000);
  EXPECT_LE(jpeg_lines, requests * LIBRARY_MESSAGES_PER_SCOPE);
  // The output decoded the page more often than a request's lines allow.
  EXPECT_EQ(count_of(log, "more messages of libjpeg left out"), 1u)
      << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
}

}  // namespace
