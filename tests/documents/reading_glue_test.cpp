// The service's side of its reading process: a file read apart gives the store and the pulse
// stream what the same import gives in the service (the real process of the bin folder, on files
// of every road); which steps renew a step's processor time; and with a stand-in for the process,
// what the glue tells it and how it takes a process that ends in a page, in the file's own work,
// by a limit, does no work at all, takes nothing, works past its step's time whatever it says or
// sets, spends its life's time, or floods the debug log with warnings.
#include "documents/reading_glue.h"
#include "documents/folmera_glue.h"
#include "documents/import_sink.h"
#include "documents/rasterel_glue.h"
#include "documents/reading_conversation.h"
#include "platform/sync.h"
#include "service/logs.h"
#include "service/routes.h"
#include "tests/documents/import_test_support.h"
#include "tests/documents/pdf_fixtures.h"
#include "tests/documents/tiff_fixtures.h"
#include "tests/platform/temp_folder.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

constexpr const char* k_file = "acquire/file";

// What the stop checks and wait hooks of a test count: each test begins them at 0.
int looks = 0;
int hooked = 0;

std::string bin_folder() {
  const char* bin = std::getenv("QUILL_TEST_BIN");
  return bin != nullptr ? bin : "";
}

// Read with the system's calls: a file of /proc whose process ends meanwhile fails its read, which
// a stream would throw on; what was read until then is the answer.
std::string read_text(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(got));
  close(fd);
  return text;
}

// What an import gave: its result, the pages, the events and the store's pages and records.
struct import_result {
  int rc = 0;
  int pages = 0;
  int hit_max = 0;
  std::string error;
  std::vector<std::string> events;
  std::vector<fixtures::bytes> stored;
  std::vector<std::string> records;

  bool operator==(const import_result&) const = default;
};

void PrintTo(const import_result& r, std::ostream* out) {
  *out << "rc " << r.rc << " pages " << r.pages << " hit_max " << r.hit_max << " error '" << r.error
       << "'";
  for (const std::string& line : r.events) *out << "\n  " << line;
  for (const std::string& line : r.records) *out << "\n  record " << line;
  *out << "\n  " << r.stored.size() << " pages stored";
}

class ReadingGlue : public import_test {
 protected:
  void SetUp() override {
    import_test::SetUp();
    looks = 0;
    hooked = 0;
  }

  void TearDown() override {
    reading_set_idle_wait_for_tests(0);
    reading_set_step_processor_for_tests(0);
    reading_set_stop_check(nullptr);
    reading_set_wait_hook(nullptr);
    pdfraster_unload();
    folmera_unload();
    import_test::TearDown();
  }

  void load_pdf_libraries() {
    int available = 0;
    ASSERT_EQ(pdfraster_init(bin_folder().c_str(), nullptr, &available, error_), 0) << error_;
    ASSERT_EQ(available, 1);
    ASSERT_EQ(folmera_init(bin_folder().c_str(), &available, error_), 0) << error_;
    ASSERT_EQ(available, 1);
  }

  // The import of one file in a fresh store, in the service or apart.
  import_result import(const std::string& file, int max_pages, bool apart,
                       const pdf_options& options = {}) {
    restart();
    import_result r;
    error_[0] = '\0';
    r.rc = apart ? import_file_apart(METHOD_ACQUIRE_FILE, "a1", file.c_str(), max_pages, &r.pages,
                                     &r.hit_max, &options, error_)
                 : import_one_file(METHOD_ACQUIRE_FILE, "a1", file.c_str(), max_pages, &r.pages,
                                   &r.hit_max, &options, error_);
    r.error = error_;
    r.events = events();
    for (int i = 0; i < get_document_count(); ++i) r.stored.push_back(page_bytes(i));
    for (int i = 0; i < get_import_count(); ++i) {
      import_info record = *import_record(i);
      std::string digest = record.digest.taken ? std::to_string(record.digest.size) + " " : "none";
      for (size_t b = 0; b < FILE_DIGEST_BYTES && record.digest.taken; ++b)
        digest += std::to_string(record.digest.sha256[b]) + ".";
      r.records.push_back(std::string(record.file_name) + " " + std::to_string(record.start_image) +
                          " " + std::to_string(record.num_images) + " " + record.content_type +
                          " digest " + digest);
    }
    return r;
  }

  // The reading processes this test started that are still there, ended and not yet reaped
  // among them.
  static std::vector<pid_t> children() {
    std::vector<pid_t> found;
    if (DIR* processes = opendir("/proc")) {
      while (dirent* entry = readdir(processes)) {
        std::string status = read_text(std::string("/proc/") + entry->d_name + "/status");
        if (status.find("\nPPid:\t" + std::to_string(getpid()) + "\n") != std::string::npos)
          found.push_back(std::atoi(entry->d_name));
      }
      closedir(processes);
    }
    return found;
  }
};

// Which steps renew a step's processor time: each road's honest steps, one after the other, and
// steps repeated or of earlier pages.
TEST(ReadingSteps, OnlyAStepThatMovesTheWorkForwardRenewsItsTime) {
  constexpr int32_t f = static_cast<int32_t>(import_step_kind::file);
  constexpr int32_t r = static_cast<int32_t>(import_step_kind::read);
  constexpr int32_t R = static_cast<int32_t>(import_step_kind::render);
  struct step {
    int32_t page;
    int32_t kind;
    bool renews;
  };
  struct row {
    const char* name;
    std::vector<step> steps;
  };
  const row rows[] = {
      {"a TIFF split", {{0, f, true}, {1, r, true}, {2, r, true}, {3, r, true}}},
      // The page count asked twice; each page read, rendered, and the next page's render
      // announced once the page is stored, before that page is read.
      {"the combined PDF road",
       {{0, f, true},
        {0, f, false},
        {1, r, true},
        {1, R, true},
        {2, R, true},
        {2, r, true},
        {2, R, true},
        {3, R, true},
        {3, r, true},
        {4, R, true}}},
      {"the rasterising PDF road", {{0, f, true}, {0, f, false}, {1, R, true}, {2, R, true}}},
      // A PDF without its extension: its header read as page 1's, then its page count.
      {"a PDF named otherwise",
       {{1, r, true}, {0, f, false}, {0, f, false}, {1, r, false}, {1, R, true}, {2, R, true}}},
      {"a step repeated", {{1, r, true}, {1, r, false}, {1, r, false}}},
      {"earlier pages", {{3, r, true}, {2, r, false}, {0, f, false}, {2, R, false}}},
      // However its kinds come, a page has three steps at most.
      {"one page's kinds in turn",
       {{1, R, true},
        {1, r, true},
        {1, R, true},
        {1, r, false},
        {1, R, false},
        {1, f, true},
        {1, f, false}}},
  };
  for (const row& c : rows) {
    reading_position at;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const step& s = c.steps[i];
      EXPECT_EQ(reading_step_forward(&at, s.page, s.kind), s.renews)
          << c.name << ", step " << i << " (page " << s.page << " kind " << s.kind << ")";
    }
  }
}

// Every road gives the same pages, events and records read apart as read in the service.
TEST_F(ReadingGlue, AFileReadApartGivesWhatTheServiceWouldHaveStored) {
  load_pdf_libraries();
  std::vector<fixtures::image_plan> plans;
  for (uint32_t seed = 1; seed <= 3; ++seed)
    plans.push_back({.compression = fixtures::codec::lzw, .rows_per_strip = 16, .seed = seed});
  std::string tiff = write("three.tif", fixtures::libtiff_file(false, plans));
  std::string png = image_file("one.png", 1, IFF_PNG);
  std::string bmp = image_file("colour.bmp", 32, IFF_BMP);
  std::string text = write("notes.txt", fixtures::bytes{'h', 'i'});
  std::string pdf = path("two.pdf");
  std::string failure;
  ASSERT_TRUE(pdf_fixtures::ghostscript_pdf(pdf_fixtures::text_pages(2), pdf, &failure)) << failure;
  struct row {
    std::string file;
    int max_pages;
    pdf_options options;
  };
  const row rows[] = {
      {tiff, -1, {}},
      {tiff, 2, {}},
      {png, -1, {}},
      {bmp, -1, {}},
      {text, -1, {}},
      {pdf, -1, {}},
      {pdf, -1, {50, 8, PDF_IMAGES_RASTERISE}},
      {pdf, 1, {50, 1, PDF_IMAGES_RASTERISE}},
      {pdf, -1, {0, 0, PDF_IMAGES_ANY}},
  };
  for (const row& r : rows) {
    import_result here = import(r.file, r.max_pages, false, r.options);
    import_result apart = import(r.file, r.max_pages, true, r.options);
    EXPECT_EQ(apart, here) << r.file << " max " << r.max_pages << " mode " << r.options.images;
    EXPECT_FALSE(here.events.empty()) << r.file;
    // Each file's record keeps the digest of its bytes, the same whoever read it.
    for (const std::string& record : apart.records)
      EXPECT_EQ(record.find("digest none"), std::string::npos) << record;
  }
}

// One process reads the files of a task in turn, until the task's files are over.
TEST_F(ReadingGlue, OneProcessReadsTheFilesOfATask) {
  std::string one = image_file("one.png", 1, IFF_PNG);
  std::string two = image_file("two.png", 8, IFF_PNG);
  int pages = 0, hit_max = 0;
  pdf_options options{};
  ASSERT_EQ(import_file_apart(METHOD_ACQUIRE_FILE, "a1", one.c_str(), -1, &pages, &hit_max,
                              &options, error_),
            0)
      << error_;
  std::vector<pid_t> first = children();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(import_file_apart(METHOD_ACQUIRE_FILE, "a1", two.c_str(), -1, &pages, &hit_max,
                              &options, error_),
            0)
      << error_;
  EXPECT_EQ(children(), first);
  end_reading_process();
  EXPECT_TRUE(children().empty()) << "the process is left, or was never reaped";
  EXPECT_EQ(get_document_count(), 2);
}

// The glue with a stand-in for its process: what it tells the process, and how it takes what the
// process does, which no real file can be made to do on purpose.
class ReadingGlueStandIn : public ReadingGlue {
 protected:
  void SetUp() override {
    ReadingGlue::SetUp();
    reading_set_process_folder_for_tests(QUILL_FAKE_READER_DIR);
  }

  // import_file_apart of any file with the stand-in in the scenario, in a process of its own;
  // `before` runs just before, in a fresh store.
  import_result read_with(const char* scenario, const std::function<void()>& before = {}) {
    end_reading_process();
    restart();
    if (before) before();
    scoped_variable which("QUILL_TEST_FAKE_READER", scenario);
    scoped_variable out("QUILL_TEST_FAKE_READER_OUT", path("noted.txt"));
    std::string file = write("any.png", fixtures::bytes{1});
    import_result r;
    pdf_options options{100, 1, PDF_IMAGES_ANY};
    r.rc = import_file_apart(METHOD_ACQUIRE_FILE, "a1", file.c_str(), 7, &r.pages, &r.hit_max,
                             &options, error_);
    r.error = error_;
    r.events = events();
    return r;
  }

  std::string noted() {
    return std::filesystem::exists(path("noted.txt")) ? read_text(path("noted.txt")) : "";
  }

  // What the glue writes to standard error while it reads with the stand-in in the scenario.
  std::string standard_error_of(const char* scenario, import_result* r) {
    std::string captured = path("stderr.txt");
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int into = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(into, 0);
    dup2(into, STDERR_FILENO);
    close(into);
    *r = read_with(scenario);
    // What a process wrote goes on as it ends.
    end_reading_process();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    return read_text(captured);
  }
  std::string file() { return path("any.png"); }
};

// The order goes over the conversation, never on the command line; the page and the record come
// into the store, the event onto the stream, with what the service itself knows.
TEST_F(ReadingGlueStandIn, TheOrderComesOverTheConversation) {
  import_result r = read_with("order");
  EXPECT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.pages, 1);
  EXPECT_EQ(noted(), "command line: " QUILL_FAKE_READER_DIR "/quill_scan_reader\nfile " + file() +
                         " method " + std::to_string(METHOD_ACQUIRE_FILE) +
                         " appref 'a1' pages 7 dpi 100 bpp 1 images 2 processor 60 s a step"
                         " digest wanted\n"
                         "page answer 0\nrecord answer 0\n");
  EXPECT_EQ(r.events, (std::vector<std::string>{page_event(k_file, file(), 1, 1, 1)}));
  ASSERT_EQ(get_document_count(), 1);
  EXPECT_EQ(page_info(0).width, 2);
  ASSERT_EQ(get_import_count(), 1);
  EXPECT_EQ(import_record(0)->num_images, 1);
  EXPECT_STREQ(import_record(0)->content_type, "image/jpeg");
}

// A process that ends in a page costs that page, named with how it ended; a new process goes on
// with the page after it.
TEST_F(ReadingGlueStandIn, AProcessThatEndsInAPageCostsThatPage) {
  import_result r = read_with("dies_in_page");
  EXPECT_EQ(r.rc, 6);
  EXPECT_EQ(
      r.events,
      (std::vector<std::string>{error_event(
          k_file, file(), 1,
          "page 1 not read: the reading process ended with signal " + std::to_string(SIGSEGV))}));
  EXPECT_EQ(noted(), "went on from page 2 after 0 pages\n");
}

// A process that ends in the file's own work (its header, its page count) costs the file.
TEST_F(ReadingGlueStandIn, AProcessThatEndsInTheFilesOwnWorkCostsTheFile) {
  import_result r = read_with("dies_in_file");
  EXPECT_EQ(r.rc, 6);
  EXPECT_EQ(
      r.events,
      (std::vector<std::string>{error_event(
          k_file, file(), 0,
          "file not read: the reading process ended with signal " + std::to_string(SIGSEGV))}));
  EXPECT_EQ(noted(), "");
}

// The report of the memory limit that ended the process is told by its words and kept from the
// service's standard error; the rest of what the process wrote there goes on.
TEST_F(ReadingGlueStandIn, TheLimitsReportIsKeptFromStandardError) {
  import_result r;
  std::string errors = standard_error_of("memory_limit", &r);
  EXPECT_EQ(r.events,
            (std::vector<std::string>{error_event(
                k_file, file(), 1,
                "page 1 not rendered: it needs more memory than the 1073741824 bytes a page may "
                "take")}));
  EXPECT_EQ(errors, "a line of the reader\n");
}

// Of what a process writes to its standard error, its first part and its last go on, with a line
// that says how much was left out between them.
TEST_F(ReadingGlueStandIn, AProcessesStandardErrorGoesOnInPart) {
  import_result r;
  std::string errors = standard_error_of("chatters", &r);
  EXPECT_EQ(r.rc, 0) << r.error;
  EXPECT_LT(errors.size(), size_t{3} << 20);
  EXPECT_EQ(errors.rfind("line 000000000\nline 000000001\n", 0), 0u) << errors.substr(0, 100);
  const std::string last = "\nthe last line\n";
  ASSERT_GE(errors.size(), last.size());
  EXPECT_EQ(errors.substr(errors.size() - last.size()), last);
  // The line that says what was left out, and the first line of the last part.
  std::smatch left_out;
  ASSERT_TRUE(std::regex_search(
      errors, left_out,
      std::regex("\nquill_scan_reader: ([0-9]+) bytes of the reading process's standard error "
                 "left out\nline [0-9]{9}\n")));
  const size_t line_size = std::string("line 000000000\n").size();
  // The parts and what was left out make up all the process wrote.
  size_t written = size_t{524288} * line_size + last.size() - 1;
  EXPECT_EQ(errors.size() - (left_out.length(0) - line_size) + std::stoull(left_out[1].str()),
            written);
}

// The stop check ends a process at once: nothing is said of the file, and no process is left.
TEST_F(ReadingGlueStandIn, TheStopCheckEndsTheProcessAtOnce) {
  // The work ends once the process has begun its page and gone quiet.
  reading_set_stop_check([] { return ++looks > 5; });
  import_result r = read_with("silent");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.error, "import stopped: the reservation has ended");
  EXPECT_TRUE(r.events.empty());
  EXPECT_TRUE(children().empty()) << "the process is left, or was never reaped";
}

// A process that does no work at all (it waits on something that never comes) costs its page
// once the glue has waited for it long enough.
TEST_F(ReadingGlueStandIn, AProcessThatDoesNoWorkCostsItsPage) {
  reading_set_idle_wait_for_tests(300);
  import_result r = read_with("silent");
  EXPECT_EQ(
      r.events,
      (std::vector<std::string>{error_event(k_file, file(), 1,
                                            "page 1 not read: the reading process did no work "
                                            "for 300 ms")}));
  EXPECT_EQ(noted(), "went on from page 2 after 0 pages\n");
}

// A process that works is held by its processor time, not by the glue's wait: one that works
// without a word for longer than that wait still gives its page, however slow the machine; the
// waiting thread does its own work meanwhile.
TEST_F(ReadingGlueStandIn, AProcessThatWorksIsNotCutByTheWait) {
  reading_set_idle_wait_for_tests(200);
  reading_set_wait_hook([] { ++hooked; });
  scoped_variable busy("QUILL_TEST_FAKE_READER_BUSY_MS", "1000");
  import_result r = read_with("busy");
  EXPECT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.pages, 1);
  EXPECT_GT(hooked, 0) << "the waiting thread never got to its own work";
}

// A process that sends and never reads what the service answers: the service's write waits for it
// only so long, doing its own work meanwhile, and the process costs its page.
TEST_F(ReadingGlueStandIn, AProcessThatTakesNothingCostsItsPage) {
  reading_set_idle_wait_for_tests(300);
  reading_set_wait_hook([] { ++hooked; });
  import_result r = read_with("floods");
  EXPECT_EQ(
      r.events,
      (std::vector<std::string>{error_event(k_file, file(), 1,
                                            "page 1 not read: the reading process took nothing "
                                            "for 300 ms")}));
  EXPECT_EQ(noted(), "went on from page 2 after 0 pages\n");
  EXPECT_GT(hooked, 0) << "the waiting thread never got to its own work";
}

// The stop check ends such a process at once, long before the wait for it would.
TEST_F(ReadingGlueStandIn, TheStopCheckEndsAProcessThatTakesNothing) {
  // Two seconds of looks, at one every poll interval: the process's flood has filled the
  // conversation long before.
  reading_set_stop_check([] { return ++looks > 100; });
  import_result r = read_with("floods");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.error, "import stopped: the reservation has ended");
  EXPECT_TRUE(r.events.empty());
  EXPECT_TRUE(children().empty()) << "the process is left, or was never reaped";
}

// A step's processor time is the service's own measure too: a process that works past it is
// ended with the text of a process the system ended at its limit, however it renews or raises
// its own limit. The waiting thread does its own work meanwhile, also while the steps stream in
// without a pause.
TEST_F(ReadingGlueStandIn, AProcessPastItsStepsProcessorTimeIsEnded) {
  reading_set_step_processor_for_tests(1);
  for (const char* scenario : {"repeats_step", "raises_limit"}) {
    hooked = 0;
    reading_set_wait_hook([] { ++hooked; });
    std::filesystem::remove(path("noted.txt"));
    import_result r = read_with(scenario);
    EXPECT_EQ(r.events,
              (std::vector<std::string>{error_event(
                  k_file, file(), 1,
                  "page 1 not read: it needs more than the 1 s of processor time a page may "
                  "take")}))
        << scenario;
    EXPECT_EQ(noted(), "went on from page 2 after 0 pages\n") << scenario;
    EXPECT_GT(hooked, 0) << scenario << ": the waiting thread never got to its own work";
    EXPECT_EQ(get_document_count(), 0) << scenario;
  }
}

// A process whose life's processor time cannot give its next step the step's time ends, and a new
// process goes on from that step: nothing is lost. A new process that says so before it has moved
// past its first page is not believed (it would start one after the other on that page).
TEST_F(ReadingGlueStandIn, AProcessWhoseTimeIsSpentHandsOnItsStep) {
  import_result r = read_with("spent");
  EXPECT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(r.pages, 1);
  EXPECT_EQ(r.events, (std::vector<std::string>{page_event(k_file, file(), 1, 1, 1)}));
  EXPECT_EQ(noted(), "went on from page 2 after 1 pages\n");

  // The digest of the file's bytes is the first process's: the one that goes on is not asked for
  // it, and the file's record keeps the first.
  std::filesystem::remove(path("noted.txt"));
  r = read_with("digest_spent");
  EXPECT_EQ(r.rc, 0) << r.error;
  EXPECT_EQ(noted(), "went on from page 2 after 1 pages\ndigest wanted no\nrecord answer 0\n");
  ASSERT_EQ(get_import_count(), 1);
  const file_digest digest = import_record(0)->digest;
  EXPECT_TRUE(digest.taken);
  EXPECT_EQ(digest.size, 1u);
  for (size_t i = 0; i < FILE_DIGEST_BYTES; ++i) EXPECT_EQ(digest.sha256[i], i) << i;

  std::filesystem::remove(path("noted.txt"));
  r = read_with("spent_at_once");
  EXPECT_EQ(
      r.events,
      (std::vector<std::string>{error_event(
          k_file, file(), 1, "page 1 not read: the reading process broke off its conversation")}));
  EXPECT_EQ(noted(), "went on from page 2 after 0 pages\n");
}

// A process that ends in the last page a number can name costs that page, and nothing follows.
TEST_F(ReadingGlueStandIn, NoPageFollowsTheLastOneANumberCanName) {
  import_result r = read_with("dies_in_last");
  EXPECT_EQ(r.rc, 6);
  EXPECT_EQ(r.events, (std::vector<std::string>{
                          error_event(k_file, file(), INT_MAX,
                                      "page " + std::to_string(INT_MAX) +
                                          " not read: the reading process ended with signal " +
                                          std::to_string(SIGSEGV))}));
  EXPECT_EQ(noted(), "");
}

// The kit's warnings of a page: a few go to the debug log, then one line counts the rest, those
// the process left out and those it sent beyond the few.
TEST_F(ReadingGlueStandIn, AFloodOfWarningsLeavesAFewLinesAndACount) {
  std::string folder = path("debug");
  std::filesystem::create_directories(folder);
  plat_unique_handle debugging(plat_event_create(true, true));
  ASSERT_EQ(init_debug_logging(folder.c_str(), 3, debugging.get(), error_), 0) << error_;
  import_result r = read_with("warns");
  close_debug_logging();
  EXPECT_EQ(r.rc, 0) << r.error;
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    log += read_text(entry.path().string());
  int warnings = 0;
  for (size_t at = 0; (at = log.find("Unknown operator 'zz' number ", at)) != std::string::npos;
       ++at)
    ++warnings;
  EXPECT_EQ(warnings, 8) << log.substr(0, 2000);
  EXPECT_NE(log.find("page 1 func  msg 5992 more warnings of this page left out\n"),
            std::string::npos)
      << log.substr(0, 2000);
}

// A page longer than a page may be is refused before anything of it is held: the conversation
// ends, and the page costs itself.
TEST_F(ReadingGlueStandIn, APageLongerThanAPageMayBeIsNotTaken) {
  import_result r = read_with("huge_page");
  EXPECT_EQ(
      r.events,
      (std::vector<std::string>{error_event(
          k_file, file(), 1, "page 1 not read: the reading process broke off its conversation")}));
  EXPECT_EQ(get_document_count(), 0);
}

// What fails in the process is the file's own, whatever its code: it is posted for the step the
// process ended in, the pages before stay, and the file ends with 6, so that the task goes on
// with its next file. What the store refused stays the service's: its code comes back as it is,
// with nothing posted here, and the task stops on it.
TEST_F(ReadingGlueStandIn, AFailureInTheProcessIsTheFilesOwnAndTheStoresIsNot) {
  import_result r = read_with("fails_in_page");
  EXPECT_EQ(r.rc, 6);
  EXPECT_EQ(r.pages, 1);
  EXPECT_EQ(r.error, "out of memory in page 2");
  EXPECT_EQ(r.events,
            (std::vector<std::string>{page_event(k_file, file(), 1, 1, 1),
                                      error_event(k_file, file(), 2, "out of memory in page 2")}));
  EXPECT_EQ(get_document_count(), 1);

  r = read_with("fails_in_page", [&] { ASSERT_EQ(close_document_store(error_), 0) << error_; });
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.pages, 0);
  EXPECT_EQ(r.error, "the store refused page 1");
  EXPECT_EQ(r.events, std::vector<std::string>{});
}

}  // namespace
