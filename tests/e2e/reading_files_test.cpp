// Files from outside whose headers or structures are built to mislead the reader, and honest large
// pages beside them, imported by the running child through acquire/file: each import ends with
// each page's own event (the page stored, or the reason it was not), the reading process ends as
// its row says, the child's own memory stays low, and the child answers info while the reading is
// held inside a step. What the limits guarantee by build, and what the debug log tells of each
// reading process: tests/e2e/reading_fixture.h.
#include "tests/documents/image_bombs.h"
#include "tests/documents/tiff_fixtures.h"
#include "tests/e2e/reading_fixture.h"
#include "tests/folmera/folmera_test_document.h"
#include "tests/folmera/folmera_test_images.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

std::string text_of(const fixtures::bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

fixtures::bytes bytes_of(const std::string& text) {
  return fixtures::bytes(text.begin(), text.end());
}

// How the reading processes of an import end.
enum class reading_end { finished, for_memory, by_processor_time };

// The two places inside a step where the test holds the reading process: a classic TIFF's own
// step (its split) and a PDF's opening come first; other files begin with their first page.
const char* const k_file_step = "reading_file_step";
const char* const k_page_step = "reading_page_step";

// One file, made by the test, and what importing it gives.
struct file_case {
  const char* name;  // also the file's name, before its extension
  const char* extension;
  std::function<std::string()> make;
  const char* members;  // the road
  const char* hold;     // where the reading process is held while info is asked
  // The events of the import before its completed event, for the file at this path.
  std::function<std::vector<std::string>(const std::string&)> events;
  int stored;
  reading_end end;
  // The first pages stored anew, decoded once and encoded as JPEG, which the child then serves.
  int stored_anew = 0;
};

void PrintTo(const file_case& c, std::ostream* out) { *out << c.name; }

class ReadingFiles : public reading_fixture, public ::testing::WithParamInterface<file_case> {
 protected:
  // Asks the import, holds the reading process inside its step while info is asked, then reads
  // the rest of the import's events.
  std::vector<std::string> import_answering_meanwhile(const std::string& path, const file_case& c) {
    hold_point held(sandbox, c.hold);
    ask_import({path}, c.members);
    std::vector<std::string> lines;
    if (!held.reached(READING_EVENT_LIMIT_MS)) {
      ADD_FAILURE() << "the reading was not held at " << c.hold;
      return lines;
    }
    std::optional<raw_http_answer> answer = info();
    EXPECT_TRUE(answer.has_value()) << "info was not answered while the file was read";
    if (answer) {
      EXPECT_NE(answer->body.find(R"("method":"info","status":"success")"), std::string::npos)
          << answer->body;
    }
    EXPECT_TRUE(held.let_go());
    while (std::optional<std::string> line = next_event_line(READING_EVENT_LIMIT_MS)) {
      lines.push_back(*line);
      if (line->find(R"("status":"completed")") != std::string::npos) return lines;
    }
    ADD_FAILURE() << "no completed event";
    return lines;
  }

  // The page was stored as a JPEG, not as the TIFF page it was split as: image/get answers the
  // stored bytes themselves as a JPEG (a TIFF page would be answered as PNG), which image/info
  // counts, and the thumbnail serves it.
  void expect_served_as_jpeg(int number) {
    SCOPED_TRACE("page " + std::to_string(number));
    const std::string n = std::to_string(number);
    raw_http_answer page = get_page("image/get?number=" + n);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type").value_or(""), "image/jpeg");
    EXPECT_EQ(page.body.substr(0, 2), "\xFF\xD8");
    std::string info = image_info(number);
    EXPECT_NE(info.find(R"("imagedata_size":)" + std::to_string(page.body.size()) + "}"),
              std::string::npos)
        << info;
    raw_http_answer thumbnail = get_page("image/thumbnail?number=" + n + "&size=100");
    EXPECT_EQ(thumbnail.status, 200);
    EXPECT_EQ(thumbnail.header("Content-Type").value_or(""), "image/jpeg");
    EXPECT_GT(thumbnail.body.size(), 100u);
  }
};

// Compares event lists of thousands of pages by their first difference, not by a dump of both.
void expect_events(const std::vector<std::string>& actual,
                   const std::vector<std::string>& expected) {
  size_t common = std::min(actual.size(), expected.size());
  for (size_t i = 0; i < common; ++i) {
    if (actual[i] != expected[i]) {
      ADD_FAILURE() << "event " << i << " of " << actual.size() << " differs:\n  actual   "
                    << actual[i] << "\n  expected " << expected[i];
      return;
    }
  }
  EXPECT_EQ(actual.size(), expected.size()) << "first unmatched event: "
                                            << (actual.size() > common     ? actual[common]
                                                : expected.size() > common ? expected[common]
                                                                           : std::string());
}

TEST_P(ReadingFiles, TheImportEndsWithEachPagesOwnEvent) {
  const file_case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_reserved({{"QUILL_SCAN_TEST_HOLD", c.hold}}));
  std::string path = write(std::string(c.name) + c.extension, c.make());
  std::vector<std::string> expected = c.events(path);
  expected.push_back(completed(c.stored));
  expect_events(import_answering_meanwhile(path, c), expected);
  switch (c.end) {
    case reading_end::finished:
      expect_processes_finished(c.name);
      break;
    case reading_end::for_memory:
      expect_one_ended_for_its_memory(c.name);
      break;
    case reading_end::by_processor_time:
      expect_one_ended_by_its_processor_time(c.name);
      break;
  }
  expect_service_peak_low(c.name);
  EXPECT_EQ(reading_process(), 0) << "a reading process is left";
  for (int number = 1; number <= c.stored_anew; ++number) expect_served_as_jpeg(number);
}

std::string test_name(const ::testing::TestParamInfo<file_case>& info) {
  return std::string(info.param.name);
}

// Pages first..last of the file stored, each as the next in the store.
std::vector<std::string> stored_pages(const std::string& file, int first, int last) {
  std::vector<std::string> events;
  for (int page = first; page <= last; ++page)
    events.push_back(import_page_event(file, page, page));
  return events;
}

// --- A header read as its decoder reads it ---------------------------------------------------

// A BigTIFF page of 22000 x 22000 RGB, Deflate, one strip (a row of zeros, compressed) with the
// SamplesPerPixel entry given; twice: a second SamplesPerPixel of 1 follows the first.
fixtures::bytes large_header_strip() {
  return bytes_of(folmera_test::deflate(std::string(22000 * 3, '\0')));
}

std::string large_header_page(uint16_t samples_type, bool twice) {
  fixtures::bytes strip = large_header_strip();
  std::vector<bombs::big_entry> entries = {{256, 4, 1, 22000},
                                           {257, 4, 1, 22000},
                                           {258, 3, 3, 0x000800080008},
                                           {259, 3, 1, 8},
                                           {262, 3, 1, 2},
                                           {273, 16, 1, 16},
                                           {277, samples_type, 1, 3},
                                           {278, 4, 1, 22000},
                                           {279, 16, 1, strip.size()}};
  if (twice) entries.push_back({277, 3, 1, 1});
  return text_of(bombs::bigtiff(strip, {entries}));
}

// The strip's bytes, then the RGBA raster, the strip's rows beside it while it decodes, and the
// image Leptonica keeps.
std::vector<std::string> refused_at_its_header(const std::string& file) {
  constexpr unsigned long long k_pixels = 22000ull * 22000;
  return {
      import_error_event(file, 1,
                         bombs::refusal("22000 x 22000", 32,
                                        std::to_string(large_header_strip().size() + k_pixels * 4 +
                                                       k_pixels * 3 + k_pixels * 4)))};
}

INSTANTIATE_TEST_SUITE_P(
    HeaderReadAsDecoded, ReadingFiles,
    ::testing::Values(file_case{"HonestSamples", ".tif", [] { return large_header_page(3, false); },
                                "", k_page_step, refused_at_its_header, 0, reading_end::finished},
                      file_case{"SignedShortSamples", ".tif",
                                [] { return large_header_page(8, false); }, "", k_page_step,
                                refused_at_its_header, 0, reading_end::finished},
                      file_case{"SamplesGivenTwice", ".tif",
                                [] { return large_header_page(3, true); }, "", k_page_step,
                                refused_at_its_header, 0, reading_end::finished}),
    test_name);

// --- An honest large page on every road ------------------------------------------------------

// 9000 x 9000 RGB: a 30-inch page scanned at 300 dpi, uniform, so that its file is small.
constexpr int k_large_side = 9000;
constexpr uint64_t k_large_bytes = uint64_t{k_large_side} * k_large_side * 3;
constexpr int k_large_points = 30 * 72;

std::string large_pdf() {
  using namespace folmera_test;
  return one_image_pdf(image_object(k_large_side, k_large_side, "/DeviceRGB", 8, "/FlateDecode",
                                    deflate_zeros(k_large_bytes)),
                       k_large_points, k_large_points);
}

std::string large_png() { return text_of(bombs::png(k_large_side, k_large_side, true, true)); }

// A classic TIFF of one Deflate strip.
std::string large_tiff() {
  fixtures::page page;
  page.tags = {{256, 4, {k_large_side}},
               {257, 4, {k_large_side}},
               {258, 3, {8, 8, 8}},
               {259, 3, {8}},
               {262, 3, {2}},
               {277, 3, {3}},
               {278, 4, {k_large_side}}};
  page.strips = {bytes_of(folmera_test::deflate_zeros(k_large_bytes))};
  return text_of(fixtures::build_tiff(false, {page}).data);
}

std::vector<std::string> one_page(const std::string& file) { return stored_pages(file, 1, 1); }

INSTANTIATE_TEST_SUITE_P(
    LargePageOnEveryRoad, ReadingFiles,
    ::testing::Values(
        file_case{"PdfDefaultRoad", ".pdf", large_pdf, "", k_file_step, one_page, 1,
                  reading_end::finished},
        file_case{"PdfAny", ".pdf", large_pdf, R"(,"pdf_options":{"image_options":"any"})",
                  k_file_step, one_page, 1, reading_end::finished},
        file_case{"PdfFullpage", ".pdf", large_pdf,
                  R"(,"pdf_options":{"image_options":"fullpage"})", k_file_step, one_page, 1,
                  reading_end::finished},
        file_case{"PdfRasterisedAt300Dpi", ".pdf", large_pdf,
                  R"(,"pdf_options":{"image_options":"rasterise","dpi":300})", k_file_step,
                  one_page, 1, reading_end::finished},
        file_case{"Png", ".png", large_png, "", k_page_step, one_page, 1, reading_end::finished},
        file_case{"DeflateTiff", ".tif", large_tiff, "", k_file_step, one_page, 1,
                  reading_end::finished}),
    test_name);

// --- TIFF structures that would cost the reader per page or per strip -------------------------

// 1000 x 900 gray in 300 strips of 3 rows, every strip the same 1 MiB of the file.
fixtures::page repeated_strips_page() {
  fixtures::bytes run(1 << 20);
  for (size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint8_t>(i * 13 + i / 256);
  return fixtures::gray_strips_at(1000, 900, 3, 1, 8, static_cast<uint32_t>(run.size()), run);
}

std::string repeated_strips() {
  return text_of(fixtures::build_tiff(false, {repeated_strips_page()}).data);
}

constexpr int k_small_pages = 20000;

std::string repeated_strips_then_small_pages() {
  std::vector<fixtures::page> pages = {repeated_strips_page()};
  for (int p = 0; p < k_small_pages; ++p) {
    fixtures::page small;
    small.tags = {{256, 4, {1}}, {257, 4, {1}}, {258, 3, {8}},
                  {259, 3, {1}}, {262, 3, {1}}, {278, 4, {1}}};
    small.strips = {fixtures::bytes(1, static_cast<uint8_t>(p))};
    pages.push_back(small);
  }
  return text_of(fixtures::build_tiff(false, pages).data);
}

// Each page's two tables of a million strips are read from the file; its one strip is decoded
// once, its rows copied, and the page stored anew (8 MB of pixels, as PNG: a JPEG has no side so
// long): about a second a page, some seconds under the sanitizers. Every page costs alike, so a
// few show what three hundred would.
#ifdef READING_SANITIZED
constexpr int k_shared_table_pages = 10;
#else
constexpr int k_shared_table_pages = 20;
#endif
constexpr uint32_t k_shared_table_entries = 1000000;

constexpr int k_repeated_counts = 65000;
constexpr int k_big_pages = 30000;

// Two pages of 64 x 3840 gray whose 240 JPEG strips are each the same progressive JPEG (the
// second page's strips read the first page's).
std::string progressive_strips() {
  fixtures::bytes jpeg = bombs::progressive_jpeg(64, 16);
  auto size = static_cast<uint32_t>(jpeg.size());
  return text_of(
      fixtures::build_tiff(false, {fixtures::gray_strips_at(64, 240 * 16, 16, 7, 8, size, jpeg),
                                   fixtures::gray_strips_at(64, 240 * 16, 16, 7, 8, size)})
          .data);
}

// A page of 64 x 3840 gray whose 240 JPEG strips all begin where one progressive JPEG begins,
// each reading a byte more than the one before: no two are the same strip, every two overlap.
std::string overlapping_strips() {
  fixtures::bytes jpeg = bombs::progressive_jpeg(64, 16);
  constexpr uint32_t k_strips = 240;
  fixtures::bytes data = jpeg;
  data.resize(jpeg.size() + k_strips, 0);
  std::vector<uint32_t> counts(k_strips);
  for (uint32_t s = 0; s < k_strips; ++s) counts[s] = static_cast<uint32_t>(jpeg.size()) + s;
  fixtures::page page = fixtures::gray_strips_at(64, k_strips * 16, 16, 7, 8, 0, data);
  for (fixtures::tag& t : page.tags)
    if (t.number == 279) t.values = counts;
  return text_of(fixtures::build_tiff(false, {page}).data);
}

INSTANTIATE_TEST_SUITE_P(
    TiffStructures, ReadingFiles,
    ::testing::Values(
        file_case{
            "PagesNamingOneTable", ".tif",
            [] {
              return text_of(
                  fixtures::pages_naming_one_table(k_shared_table_pages, k_shared_table_entries));
            },
            "", k_file_step,
            [](const std::string& file) { return stored_pages(file, 1, k_shared_table_pages); },
            k_shared_table_pages, reading_end::finished},
        file_case{"RepeatedStrips", ".tif", repeated_strips, "", k_file_step, one_page, 1,
                  reading_end::finished},
        file_case{"RepeatedStripsThenSmallPages", ".tif", repeated_strips_then_small_pages, "",
                  k_file_step,
                  [](const std::string& file) { return stored_pages(file, 1, 1 + k_small_pages); },
                  1 + k_small_pages, reading_end::finished},
        file_case{"BigTiffRepeatedCounts", ".tif",
                  [] { return text_of(bombs::bigtiff_repeated_counts(k_repeated_counts, 16384)); },
                  "", k_page_step,
                  [](const std::string& file) {
                    std::vector<std::string> events = stored_pages(file, 1, 1);
                    events.push_back(import_error_event(file, 2, "unable to read image/pdf page"));
                    return events;
                  },
                  1, reading_end::finished},
        file_case{"BigTiffManyPages", ".tif",
                  [] { return text_of(bombs::bigtiff_pages(k_big_pages)); }, "", k_page_step,
                  [](const std::string& file) { return stored_pages(file, 1, k_big_pages); },
                  k_big_pages, reading_end::finished},
        file_case{"SharedProgressiveStrips", ".tif", progressive_strips, "", k_file_step,
                  [](const std::string& file) { return stored_pages(file, 1, 2); }, 2,
                  reading_end::finished, 2},
        file_case{"OverlappingProgressiveStrips", ".tif", overlapping_strips, "", k_file_step,
                  one_page, 1, reading_end::finished, 1}),
    test_name);

// --- Pages that do not decode, in libtiff's own words -----------------------------------------

// A plain page, then a gray page of 64 x 16 whose one strip, with this compression, does not
// decode.
std::string undecodable_after_a_plain_page(uint16_t compression, const fixtures::bytes& strip) {
  fixtures::page bad;
  bad.tags = {{256, 4, {64}},          {257, 4, {16}}, {258, 3, {8}},
              {259, 3, {compression}}, {262, 3, {1}},  {278, 4, {16}}};
  bad.strips = {strip};
  return text_of(
      fixtures::build_tiff(false, {fixtures::plain_page(16, 2, fixtures::bytes(4, 1)), bad}).data);
}

// A plain page, then an old-style JPEG page whose scan data hold a marker where none may be.
std::string old_style_jpeg_with_a_bad_marker() {
  fixtures::bytes jpeg = fixtures::make_jpeg(48, 32);
  const size_t scan = fixtures::scan_data_offset(jpeg);
  jpeg[scan + 10] = 0xFF;
  jpeg[scan + 11] = 0xC8;
  return text_of(fixtures::build_tiff(false, {fixtures::plain_page(16, 2, fixtures::bytes(4, 1)),
                                              fixtures::ojpeg_page(jpeg, 48, 32)})
                     .data);
}

// The reading process hands libtiff's first error of the page on with the page's event.
std::function<std::vector<std::string>(const std::string&)> refused_page_2(const std::string& why) {
  return [why](const std::string& file) {
    std::vector<std::string> events = stored_pages(file, 1, 1);
    events.push_back(
        import_error_event(file, 2, "invalid tiff page, failed to decompress -11: " + why));
    return events;
  };
}

INSTANTIATE_TEST_SUITE_P(
    TiffReasons, ReadingFiles,
    ::testing::Values(
        file_case{"PackBitsLongerThanTheRows", ".tif",
                  [] { return undecodable_after_a_plain_page(32773, fixtures::bytes(40, 0x7F)); },
                  "", k_file_step, refused_page_2("PackBitsDecode: Not enough data for scanline 0"),
                  1, reading_end::finished},
        file_case{"MoreJpegScansThanLibtiffReads", ".tif",
                  [] {
                    return undecodable_after_a_plain_page(7,
                                                          bombs::progressive_jpeg(64, 16, 0, 150));
                  },
                  "", k_file_step,
                  refused_page_2("TIFFjpeg_progress_monitor: Scan number 100 exceeds maximum "
                                 "scans (100). This limit can be raised through the "
                                 "LIBTIFF_JPEG_MAX_ALLOWED_SCAN_NUMBER environment variable."),
                  1, reading_end::finished},
        // An old-style JPEG page is read from the JPEG it holds: what libjpeg says of its data.
        file_case{"OldStyleJpegWithABadMarker", ".tif", old_style_jpeg_with_a_bad_marker, "",
                  k_file_step,
                  [](const std::string& file) {
                    std::vector<std::string> events = stored_pages(file, 1, 1);
                    events.push_back(import_error_event(
                        file, 2,
                        "unable to read image/pdf page: the JPEG data are corrupt (premature end "
                        "of data segment)"));
                    return events;
                  },
                  1, reading_end::finished}),
    test_name);

// --- What a file's pages may store ---------------------------------------------------------

// Files whose pages name the same bytes page after page, imported through acquire/file: a page is
// stored while what it takes fits what the file's pages may store (each byte of the file once, and
// three times max(its size, 1 MiB) beyond), whether stored as it came (pages naming one strip) or
// anew (pages naming one strip twice, pages whose strips name one table), and refused with its
// reason when it does not (what refused pages name makes room for a page now and then); when new
// reading processes resume the import from later pages, the same pages are stored and refused.
// Stored without such a bound, 80 pages naming one strip took 20 MiB of a file of 270 KiB.
struct repeating_case {
  const char* name;
  fixtures::bytes (*file)();
  int stored;  // the pages stored; every other page is refused
  bool resumed;
};

void PrintTo(const repeating_case& c, std::ostream* out) { *out << c.name; }

class RepeatingLayouts : public reading_fixture,
                         public ::testing::WithParamInterface<repeating_case> {};

// The processor time of a step and what each page spends first, in the resumed rows: a process's
// life (four steps) holds about ten pages.
constexpr int k_repeating_step_seconds = 3;
constexpr int k_repeating_page_work_ms = 1000;

TEST_P(RepeatingLayouts, StoreWithinTheirAllowanceFreshOrResumed) {
  const repeating_case& c = GetParam();
  env_list extra;
  if (c.resumed)
    extra = {{"QUILL_SCAN_TEST_WAIT_MS", std::to_string(k_repeating_step_seconds * 1000)},
             {"QUILL_SCAN_TEST_STEP_WORK_MS", std::to_string(k_repeating_page_work_ms)}};
  ASSERT_NO_FATAL_FAILURE(start_reserved(extra));
  const fixtures::bytes made = c.file();
  const int pages = fixtures::page_count(made);
  std::string path = write("repeating.tif", text_of(made));
  const std::vector<std::string> events = import({path}, "");
  ASSERT_EQ(events.size(), static_cast<size_t>(pages) + 1);
  // Every page is answered: stored, or refused with its reason.
  int stored = 0;
  for (int page = 1; page <= pages; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    const std::string& event = events[static_cast<size_t>(page - 1)];
    if (event == import_page_event(path, page, stored + 1)) {
      ++stored;
      continue;
    }
    EXPECT_NE(event.find(R"("error":"page not stored: it repeats )"), std::string::npos) << event;
  }
  EXPECT_EQ(stored, c.stored);
  EXPECT_EQ(events.back(), completed(c.stored));
  expect_processes_finished(c.name);
  if (c.resumed) {
    int spent = 0;
    for (const process_end& end : process_ends()) spent += end.exit_code == READING_EXIT_SPENT;
    EXPECT_GE(spent, 1) << "no process handed the file on";
  }
  // Every page stored is served; what they take, each with its record, stays within four times
  // max(the file's size, 1 MiB).
  uint64_t total = 0;
  for (int number = 1; number <= c.stored; ++number) {
    SCOPED_TRACE("stored page " + std::to_string(number));
    std::string info = image_info(number);
    const std::string key = R"("imagedata_size":)";
    size_t at = info.find(key);
    ASSERT_NE(at, std::string::npos) << info;
    total += std::stoull(info.substr(at + key.size())) + sizeof(document_info);
    raw_http_answer page = get_page("image/get?number=" + std::to_string(number));
    ASSERT_EQ(page.status, 200);
  }
  std::printf("%s: %d of %d pages stored in %llu bytes, file %zu bytes\n", c.name, c.stored, pages,
              static_cast<unsigned long long>(total), made.size());
  EXPECT_LE(total, 4 * std::max<uint64_t>(made.size(), uint64_t{1} << 20));
}

fixtures::bytes eighty_pages_naming_one_strip() {
  return fixtures::pages_naming_one_strip(80, 512);
}
fixtures::bytes pages_naming_one_strip_twice() {
  return fixtures::pages_naming_one_strip_twice(40, 512);
}
fixtures::bytes pages_naming_one_table() { return fixtures::pages_naming_one_table(40, 50000); }

INSTANTIATE_TEST_SUITE_P(
    Allowance, RepeatingLayouts,
    ::testing::Values(
        repeating_case{"EightyPagesNamingOneStrip", eighty_pages_naming_one_strip, 13, false},
        repeating_case{"PagesNamingOneStripTwice", pages_naming_one_strip_twice, 7, false},
        repeating_case{"PagesNamingOneStripTwiceResumed", pages_naming_one_strip_twice, 7, true},
        repeating_case{"PagesNamingOneTable", pages_naming_one_table, 36, false},
        repeating_case{"PagesNamingOneTableResumed", pages_naming_one_table, 36, true}),
    [](const ::testing::TestParamInfo<repeating_case>& info) {
      return std::string(info.param.name);
    });

// --- Layouts that honest writers make ------------------------------------------------------

// A file of pages that name values of the file once for all (as some writers store a resolution, a
// Software string, an ICC profile, JPEG tables, a colour map), or whose directories all come
// before the data, imported through acquire/file: every page is stored as it came, image/get gives
// back the file's own pixels and image/info describes every page as the first, also when new
// reading processes resume the import from later pages.
struct honest_case {
  const char* name;
  std::vector<fixtures::image_plan> plans;
  std::vector<uint16_t> shared;  // none: every value that pages hold alike
  bool directories_first;
  bool resumed;  // each page spends processor time, so that processes hand the file on
};

void PrintTo(const honest_case& c, std::ostream* out) { *out << c.name; }

class HonestLayouts : public reading_fixture, public ::testing::WithParamInterface<honest_case> {};

// The processor time of a step, and what each page's step spends first, in the resumed rows: a
// process's life (four steps) holds about ten pages, so that 16 pages pass it, while each page
// keeps two seconds for its own work, which a machine short of memory may charge with the
// reclaiming of pages.
constexpr int k_resumed_step_seconds = 3;
constexpr int k_resumed_page_work_ms = 1000;
constexpr int k_resumed_pages = 16;

TEST_P(HonestLayouts, EveryPageComesBackAsItCame) {
  const honest_case& c = GetParam();
  env_list extra;
  if (c.resumed)
    extra = {{"QUILL_SCAN_TEST_WAIT_MS", std::to_string(k_resumed_step_seconds * 1000)},
             {"QUILL_SCAN_TEST_STEP_WORK_MS", std::to_string(k_resumed_page_work_ms)}};
  ASSERT_NO_FATAL_FAILURE(start_reserved(extra));
  const fixtures::bytes file = fixtures::relayout_tiff(fixtures::libtiff_file(false, c.plans),
                                                       {true, c.shared, c.directories_first});
  const int pages = static_cast<int>(c.plans.size());
  std::string path = write("honest.tif", text_of(file));
  std::vector<std::string> expected;
  for (int page = 1; page <= pages; ++page) expected.push_back(import_page_event(path, page, page));
  expected.push_back(completed(pages));
  EXPECT_EQ(import({path}, ""), expected);
  expect_processes_finished(c.name);
  if (c.resumed) {
    int spent = 0;
    for (const process_end& end : process_ends()) spent += end.exit_code == READING_EXIT_SPENT;
    EXPECT_GE(spent, 1) << "no process handed the file on";
  }
  // Every page described as the first, but for the bytes it takes.
  auto described = [](std::string info) {
    const size_t at = info.find(R"(,"imagedata_size":)");
    return at == std::string::npos ? info : info.substr(0, at);
  };
  const fixtures::image_plan& first = c.plans.front();
  const int samples = first.palette                                      ? 1
                      : first.compression == fixtures::codec::jpeg_ycbcr ? 3
                                                                         : first.samples;
  const std::string first_info = described(image_info(1));
  EXPECT_EQ(first_info, R"({"method":"image/info","status":"success","width":)" +
                            std::to_string(first.width) + R"(,"length":)" +
                            std::to_string(first.height) + R"(,"samples_per_pixel":)" +
                            std::to_string(samples) +
                            R"(,"bits_per_sample":8,"xresolution":200,"yresolution":200)");
  for (int page = 1; page <= pages; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    if (page > 1) {
      EXPECT_EQ(described(image_info(page)), first_info);
    }
    raw_http_answer got = get_page("image/get?number=" + std::to_string(page));
    ASSERT_EQ(got.status, 200);
    PIX* served = pixReadMem(reinterpret_cast<const l_uint8*>(got.body.data()), got.body.size());
    PIX* own = pixReadMemTiff(file.data(), file.size(), page - 1);
    ASSERT_NE(served, nullptr);
    ASSERT_NE(own, nullptr);
    l_int32 same = 0;
    EXPECT_EQ(pixEqual(served, own, &same), 0);
    EXPECT_EQ(same, 1) << "the page's pixels are not the file's";
    pixDestroy(&served);
    pixDestroy(&own);
  }
}

std::vector<fixtures::image_plan> pages_of(int count, fixtures::image_plan plan) {
  std::vector<fixtures::image_plan> plans;
  for (int page = 1; page <= count; ++page) {
    plan.seed = static_cast<uint32_t>(page);
    plans.push_back(plan);
  }
  return plans;
}

fixtures::bytes icc_profile() {
  fixtures::bytes icc(3000);
  for (size_t i = 0; i < icc.size(); ++i) icc[i] = static_cast<uint8_t>(i * 13 + i / 256);
  return icc;
}

const fixtures::image_plan k_jpeg_page{
    .width = 96, .height = 64, .compression = fixtures::codec::jpeg_ycbcr};
const fixtures::image_plan k_colour_page{
    .width = 96, .height = 64, .compression = fixtures::codec::deflate, .samples = 3};
const fixtures::image_plan k_palette_page{
    .width = 96, .height = 64, .compression = fixtures::codec::lzw, .palette = true};

fixtures::image_plan with_icc(fixtures::image_plan plan) {
  plan.icc = icc_profile();
  return plan;
}

INSTANTIATE_TEST_SUITE_P(
    Shared, HonestLayouts,
    ::testing::Values(
        honest_case{
            "JpegPagesNamingOneResolution", pages_of(12, k_jpeg_page), {282, 283}, false, false},
        honest_case{"JpegPagesNamingOneResolutionResumed",
                    pages_of(12, k_jpeg_page),
                    {282, 283},
                    false,
                    true},
        honest_case{
            "TwoHundredJpegPagesNamingOneResolution",
            pages_of(200, {.width = 16, .height = 16, .compression = fixtures::codec::jpeg_ycbcr}),
            {282, 283},
            false,
            false},
        honest_case{
            "ColourPagesNamingOneBitsPerSample", pages_of(3, k_colour_page), {258}, false, false},
        honest_case{"ColourPagesNamingOneIccProfile",
                    pages_of(3, with_icc(k_colour_page)),
                    {34675},
                    false,
                    false},
        honest_case{
            "ColourPagesNamingOneSoftwareString", pages_of(3, k_colour_page), {305}, false, false},
        honest_case{
            "PalettePagesNamingOneColourMap", pages_of(3, k_palette_page), {320}, false, false},
        honest_case{"JpegPagesNamingOneSetOfTables", pages_of(4, k_jpeg_page), {347}, false, false},
        honest_case{"DirectoriesFirstEveryValueNamedOnce",
                    pages_of(10, with_icc(k_jpeg_page)),
                    {},
                    true,
                    true}),
    [](const ::testing::TestParamInfo<honest_case>& info) { return std::string(info.param.name); });

}  // namespace
