#include "documents/rasterel_glue.h"

#include "documents/library_exports.h"
#include "documents/page_cost.h"
#include "documents/raster_conversation.h"
#include "documents/rasterel_glue_test_hooks.h"

#include "platform/error_text.h"
#include "platform/helper_process.h"
#include "platform/library.h"
#include "service/error_text.h"
#include "service/test_settings.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t k_file_name_size = 261;
// How often a wait for the rendering process looks at the stop check.
constexpr uint32_t k_poll_ms = 20;
// How long a process that said it is done may take to end (a sanitized build checks for leaks on
// its way out), and how long the standard error of an ended one is read.
constexpr uint32_t k_end_wait_ms = 10000;
// The rows are read and turned into the image this much at a time.
constexpr size_t k_row_chunk_bytes = size_t{1} << 20;
// The standard error kept until the process ended (the limit report comes last); above it the
// earlier part goes on at once.
constexpr size_t k_error_keep_bytes = size_t{1} << 20;

// The exports in the order they are bound.
const library_export k_exports[] = {
    LIBRARY_EXPORT(pdfraster_functions, rk_page_count, page_count),
    LIBRARY_EXPORT(pdfraster_functions, rk_convert, convert),
    LIBRARY_EXPORT(pdfraster_functions, rk_set_page_callback, set_page_callback),
    LIBRARY_EXPORT(pdfraster_functions, rk_set_warning_callback, set_warning_callback),
    LIBRARY_EXPORT(pdfraster_functions, rk_set_passwords, set_passwords),
};

struct pdfraster_state {
  pdfraster_functions kit;
  std::string kit_path;  // the file the kit was loaded from, for the rendering process
  pdfraster_warning_sink sink;
  const char* operation;
  char file_name[k_file_name_size];
  int page_number;
  int first_page;
  int dpi;
  pdfraster_page_handler callback;
  void* callback_data;
  char* error;
  bool failed;
  int failed_page;  // a failure that costs only this page
};

pdfraster_state state{};
bool (*stop_check)() = nullptr;
std::string process_folder_for_tests;
uint32_t idle_wait_for_tests = 0;

bool kit_loaded() { return state.kit.library != nullptr; }

// The operation now running, for the warnings.
void begin_operation(const char* operation, const char* path, const char* password) {
  state.kit.set_passwords("", password != nullptr ? password : "");
  state.operation = operation;
  state.page_number = 0;
  std::snprintf(state.file_name, sizeof state.file_name, "%s", path);
}

// A page failed on the program's side: its text (unless an earlier failure left one) stays in
// the caller's buffer and every later page is refused.
void fail_page(const char* text) {
  if (state.error != nullptr && state.error[0] == '\0') error_text_set(state.error, "%s", text);
  state.failed = true;
}

// Where a page's rows come from, size bytes at a time, in order: false when they do not come.
struct row_source {
  bool (*read)(void* source, uint8_t* into, size_t size);
  void* source;
};

// A page's rows whole in memory (the kit's own callback).
struct memory_rows {
  const uint8_t* next;
};

bool read_memory_rows(void* source, uint8_t* into, size_t size) {
  auto* rows = static_cast<memory_rows*>(source);
  std::memcpy(into, rows->next, size);
  rows->next += size;
  return true;
}

// The image a page of the kit's rows becomes, made before any row is read: none (the page failed,
// its text given) for a pixel size the kit never gives, an empty page, or an image that would pass
// the page budget on its way to the store.
Pix* page_image(int page, int32_t width, int32_t height, int32_t bytes_per_pixel) {
  int depth = 0;
  if (bytes_per_pixel == 0 || bytes_per_pixel == 1)
    depth = 1;
  else if (bytes_per_pixel == 3 || bytes_per_pixel == 4)
    depth = 32;
  char text[ERROR_TEXT_SIZE];
  if (depth == 0) {
    error_text_set(text, "page %d error spp value of %d not known", page, bytes_per_pixel);
    fail_page(text);
    return nullptr;
  }
  if (width > 0 && height > 0) {
    uint64_t cost =
        raster_page_bytes(static_cast<uint32_t>(width), static_cast<uint32_t>(height), depth);
    if (cost > PAGE_DECODED_MAX_BYTES) {
      error_text_set(text,
                     "page too large to convert: %d x %d pixels at depth %d take %llu bytes, "
                     "more than the %llu allowed",
                     width, height, depth, static_cast<unsigned long long>(cost),
                     static_cast<unsigned long long>(PAGE_DECODED_MAX_BYTES));
      fail_page(text);
      state.failed_page = page;
      return nullptr;
    }
  }
  Pix* image = width > 0 && height > 0 ? pixCreate(width, height, depth) : nullptr;
  if (image == nullptr) {
    error_text_set(text, "error creating PIX on page %d", page);
    fail_page(text);
    state.failed_page = page;
  }
  return image;
}

// The kit's 1-bit rows ((width + 7) / 8 bytes, most significant bit first, 1 = white) and its
// colour rows (red, green, blue first in each pixel) into the image, a piece at a time.
bool fill_image(Pix* image, int32_t bytes_per_pixel, const row_source& rows) {
  auto width = static_cast<l_int32>(pixGetWidth(image));
  auto height = static_cast<l_int32>(pixGetHeight(image));
  bool bitonal = pixGetDepth(image) == 1;
  auto row_bytes = static_cast<size_t>(raster_row_bytes(width, bytes_per_pixel));
  size_t rows_per_chunk = std::max<size_t>(1, k_row_chunk_bytes / row_bytes);
  std::vector<uint8_t> chunk(rows_per_chunk * row_bytes);
  l_uint32* lines = pixGetData(image);
  l_int32 words_per_line = pixGetWpl(image);
  for (l_int32 y = 0; y < height;) {
    auto count =
        static_cast<l_int32>(std::min<size_t>(rows_per_chunk, static_cast<size_t>(height - y)));
    if (!rows.read(rows.source, chunk.data(), count * row_bytes)) return false;
    for (l_int32 i = 0; i < count; ++i, ++y) {
      const uint8_t* row = chunk.data() + i * row_bytes;
      l_uint32* line = lines + static_cast<size_t>(y) * words_per_line;
      if (bitonal) {
        std::memcpy(line, row, row_bytes);
        continue;
      }
      for (l_int32 x = 0; x < width; ++x, row += bytes_per_pixel)
        composeRGBPixel(row[0], row[1], row[2], line + x);
    }
  }
  if (bitonal) {
    pixEndianByteSwap(image);
    pixInvert(image, image);
    pixSetPadBits(image, 0);
  }
  return true;
}

// The image goes to the caller's callback and is destroyed: 0 to go on, else the stop answer.
int32_t hand_over(Pix* image) {
  pixSetResolution(image, state.dpi, state.dpi);
  int answer = state.callback(state.file_name, state.page_number, image, state.callback_data);
  pixDestroy(&image);
  if (answer != 0) {
    state.failed = true;
    return RK_STOP;
  }
  return 0;
}

// The next page handed out: the first one asked, then each one after.
int next_page() {
  state.page_number = state.page_number == 0 ? state.first_page : state.page_number + 1;
  return state.page_number;
}

std::string process_program() {
  std::string folder =
      process_folder_for_tests.empty() ? plat_executable_folder() : process_folder_for_tests;
  return folder + "/" + RASTER_PROCESS_PROGRAM;
}

// The variables the rendering process gets beside this process's own.
std::vector<std::string> process_environment() {
  std::vector<std::string> set;
#ifdef RASTER_SANITIZED
  // AddressSanitizer cannot run under an address-space limit: its resident memory is held
  // instead, and its reports come to this glue (the limit report is told by its words).
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string value = options != nullptr && options[0] != '\0' ? std::string(options) + ":" : "";
  value += "log_path=stderr:hard_rss_limit_mb=" +
           std::to_string((RASTER_PROCESS_MEMORY_LIMIT - RASTER_SANITIZER_LIMIT_MARGIN) >> 20);
  set.push_back("ASAN_OPTIONS=" + value);
#endif
  return set;
}

// How a wait for the rendering process came out.
enum class wait_result { ready, ended, stopped, timed_out };

// A rendering process: the conversation with its waits, and its standard error.
class rendering {
 public:
  rendering() = default;

  plat_helper_process& process() { return process_; }
  wait_result why() const { return why_; }
  const std::string& errors() const { return errors_; }
  // Its own peak resident memory, as last seen while it ran; looked at again now.
  uint64_t peak_seen() const { return peak_seen_; }
  void note_peak() { peak_seen_ = std::max(peak_seen_, process_.peak_bytes_now()); }

  // The wait for the next page starts now; with page_wait_ms, each wait is that long from now on.
  // The wait runs only while the process does no work (see RASTER_PAGE_WAIT_MS).
  void restart_clock(uint32_t page_wait_ms = 0) {
    if (page_wait_ms != 0) page_wait_ms_ = page_wait_ms;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(page_wait_ms_);
    why_ = wait_result::ready;
  }

  // A kept process that waits for its next order: it runs, and has said nothing since.
  bool waiting_for_order() {
    plat_helper_ready ready = process_.wait(0);
    return process_.started() &&
           (ready == plat_helper_ready::none || ready == plat_helper_ready::error);
  }

  // Exactly size bytes of the conversation: false (why() says why) when the process ended, the
  // wait for the page ran out or the work was stopped.
  bool read(void* into, size_t size) {
    auto* bytes = static_cast<uint8_t*>(into);
    while (size > 0) {
      long n = process_.read_output(bytes, size);
      if (n == 0) return end(wait_result::ended);
      if (n > 0) {
        bytes += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      if (!wait_for_bytes()) return false;
    }
    return true;
  }

  bool send(uint32_t kind, const void* data, size_t size) {
    raster_message_head head{kind, static_cast<uint32_t>(size)};
    if (!process_.write(&head, sizeof head) || (size > 0 && !process_.write(data, size)))
      return end(wait_result::ended);
    return true;
  }

  bool send_answer(int32_t answer) { return send(RASTER_ANSWER, &answer, sizeof answer); }

  // The process is ended, at once or (graceful) by the end of the conversation, which it ends
  // on; its standard error is read to its end and it is reaped.
  plat_helper_end finish(bool graceful) {
    note_peak();
    if (graceful)
      process_.end_input();
    else
      process_.kill();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_end_wait_ms);
    char buffer[4096];
    for (;;) {
      long n = process_.read_error(buffer, sizeof buffer);
      if (n == 0) break;
      if (n > 0) {
        keep_errors(buffer, static_cast<size_t>(n));
        continue;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      process_.wait(k_poll_ms);
    }
    plat_helper_end end;
    process_.reap(graceful ? k_end_wait_ms : 0, &end);
    return end;
  }

 private:
  bool end(wait_result why) {
    why_ = why;
    return false;
  }

  void keep_errors(const char* bytes, size_t size) {
    errors_.append(bytes, size);
    if (errors_.size() > k_error_keep_bytes) {
      size_t passed = errors_.size() - k_error_keep_bytes / 2;
      std::fwrite(errors_.data(), 1, passed, stderr);
      std::fflush(stderr);
      errors_.erase(0, passed);
    }
  }

  // Waits until the conversation has something, keeping the standard error as it comes.
  bool wait_for_bytes() {
    for (;;) {
      note_peak();
      if (stop_check != nullptr && stop_check()) return end(wait_result::stopped);
      auto now = std::chrono::steady_clock::now();
      if (process_.worked_since_last_look())
        deadline_ = now + std::chrono::milliseconds(page_wait_ms_);
      if (now >= deadline_) return end(wait_result::timed_out);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
      plat_helper_ready ready =
          process_.wait(static_cast<uint32_t>(std::min<long long>(left + 1, k_poll_ms)));
      if (ready == plat_helper_ready::output) return true;
      if (ready == plat_helper_ready::failed) return end(wait_result::ended);
      if (ready == plat_helper_ready::error) {
        char buffer[4096];
        long n = process_.read_error(buffer, sizeof buffer);
        if (n > 0) keep_errors(buffer, static_cast<size_t>(n));
      }
    }
  }

  plat_helper_process process_;
  uint32_t page_wait_ms_ = RASTER_PAGE_WAIT_MS;
  std::chrono::steady_clock::time_point deadline_;
  wait_result why_ = wait_result::ready;
  std::string errors_;
  uint64_t peak_seen_ = 0;
};

// The process kept for the next rasterising of the same document, and what it renders.
std::unique_ptr<rendering> kept_process;
std::string kept_for;

bool read_conversation_rows(void* source, uint8_t* into, size_t size) {
  return static_cast<rendering*>(source)->read(into, size);
}

// A page from the process: sized and made into an image before its rows are asked for, then
// handed over; the answer goes back. false when the conversation broke.
bool take_page(rendering& run, const int32_t head[3]) {
  int page = next_page();
  if (state.failed) return run.send_answer(RK_STOP);
  Pix* image = page_image(page, head[0], head[1], head[2]);
  if (image == nullptr) return run.send_answer(RK_STOP);
  std::unique_ptr<Pix, void (*)(Pix*)> owned(image, [](Pix* pix) { pixDestroy(&pix); });
  raster_message_head rows{};
  uint64_t size = raster_row_bytes(head[0], head[2]) * static_cast<uint64_t>(head[1]);
  if (!run.send(RASTER_SEND_ROWS, nullptr, 0) || !run.read(&rows, sizeof rows)) return false;
  if (rows.kind != RASTER_ROWS || rows.length != size) return false;
  if (!fill_image(image, head[2], row_source{read_conversation_rows, &run})) return false;
  return run.send_answer(hand_over(owned.release()));
}

// A text that the process sent: false when the conversation broke.
bool read_text(rendering& run, uint32_t length, std::string* text) {
  if (length > RASTER_TEXT_MAX) return false;
  text->assign(length, '\0');
  return run.read(text->data(), length);
}

// The page whose rendering the process was in when it ended.
int page_in_work(bool page_under_way) {
  if (page_under_way) return state.page_number;
  return state.page_number == 0 ? state.first_page : state.page_number + 1;
}

// Its standard error goes on to the service's own, but for the report of the limit that ended it.
void pass_on_errors(std::string errors, bool memory_report) {
  if (memory_report) {
    size_t report = errors.find(RASTER_SANITIZER_MEMORY_REPORT);
    size_t line = report == std::string::npos ? std::string::npos : errors.rfind('\n', report);
    errors.resize(line == std::string::npos ? 0 : line + 1);
  }
  if (errors.empty()) return;
  std::fwrite(errors.data(), 1, errors.size(), stderr);
  std::fflush(stderr);
}

// Why the process did not finish, for the page it was rendering, into the caller's buffer.
void describe_end(int page, wait_result why, const plat_helper_end& end, bool memory_report,
                  const raster_order& order, uint32_t page_wait_ms) {
  char text[ERROR_TEXT_SIZE];
  if (why == wait_result::timed_out)
    error_text_set(text, "page %d not rendered: the rasteriser did no work for %u ms", page,
                   page_wait_ms);
  else if (memory_report || end.exit_code == RASTER_EXIT_MEMORY)
    error_text_set(text,
                   "page %d not rendered: it needs more memory than the %llu bytes a page may "
                   "take",
                   page, static_cast<unsigned long long>(PAGE_DECODED_MAX_BYTES));
  else if (end.signal == SIGXCPU)
    error_text_set(text,
                   "page %d not rendered: it needs more than the %d s of processor time a page "
                   "may take",
                   page, order.page_cpu_seconds);
  else if (end.signal != 0)
    error_text_set(text, "page %d not rendered: the rasteriser ended with signal %d", page,
                   end.signal);
  else
    error_text_set(text, "page %d not rendered: the rasteriser ended with exit code %d", page,
                   end.exit_code);
  fail_page(text);
  state.failed_page = page;
}

// What the process used, for the debug log through the sink: its own peak as last seen, and the
// system's count, which also holds the service's own peak when it started the process.
void report_end(uint32_t process_id, uint64_t peak_seen, const plat_helper_end& end) {
  if (state.sink == nullptr) return;
  char text[ERROR_TEXT_SIZE];
  error_text_set(text,
                 "rasterising process %u ended with exit code %d signal %d; peak memory %llu "
                 "bytes, limit %llu (counted with the service's at its start: %llu); processor "
                 "%llu ms",
                 process_id, end.exit_code, end.signal, static_cast<unsigned long long>(peak_seen),
                 static_cast<unsigned long long>(RASTER_PROCESS_MEMORY_LIMIT),
                 static_cast<unsigned long long>(end.peak_bytes),
                 static_cast<unsigned long long>(end.cpu_ms));
  state.sink(state.file_name, state.page_number, "pdf_rasterise", text);
}

// The process ends (gracefully: by the end of its conversation; else at once), what it wrote to
// its standard error goes on but for a limit's report, and its end goes to the debug log. Whether
// a limit's report ended it comes back in *memory_report.
plat_helper_end close_rendering(rendering& run, bool graceful, bool* memory_report) {
  uint32_t process_id = run.process().process_id();
  plat_helper_end end = run.finish(graceful);
  *memory_report =
      !graceful && run.errors().find(RASTER_SANITIZER_MEMORY_REPORT) != std::string::npos;
  pass_on_errors(run.errors(), *memory_report);
  report_end(process_id, run.peak_seen(), end);
  return end;
}

void end_kept_process() {
  if (!kept_process) return;
  bool memory_report = false;
  close_rendering(*kept_process, true, &memory_report);
  kept_process.reset();
  kept_for.clear();
}

// The rasterising in its own process: the kit's result (its own failure, or 0 when it finished or
// was asked to stop), or 1 with a text when the process could not do it. A process that finished
// is kept for the next rasterising of the same document.
int32_t rasterise_in_process(const char* path, const char* password, int32_t mode, int first_page,
                             int last_page) {
  uint32_t page_wait_ms =
      idle_wait_for_tests != 0 ? idle_wait_for_tests : long_wait_ms(RASTER_PAGE_WAIT_MS);
  std::string key = state.kit_path + '\n' + path + '\n' + (password != nullptr ? password : "") +
                    '\n' + std::to_string(mode) + ' ' + std::to_string(state.dpi);
  std::unique_ptr<rendering> kept;
  if (kept_process && kept_for == key && kept_process->waiting_for_order())
    kept = std::move(kept_process);
  end_kept_process();
  std::unique_ptr<rendering> started = kept ? std::move(kept) : std::make_unique<rendering>();
  rendering& run = *started;
  run.restart_clock(page_wait_ms);
  if (!run.process().started()) {
    std::string program = process_program();
    const char* args[] = {program.c_str()};
    std::vector<std::string> environment = process_environment();
    if (!run.process().start(program.c_str(), args, environment)) {
      uint32_t why = plat_last_error();
      error_text_set(state.error, "pdf_rasterise : cannot start %s (%lu) %s", program.c_str(),
                     static_cast<unsigned long>(why), system_error_text(why));
      return 1;
    }
  }
  raster_order order{
      state.kit_path,
      path,
      "",
      password != nullptr ? password : "",
      mode,
      state.dpi,
      first_page,
      last_page,
      static_cast<int32_t>((long_wait_ms(RASTER_PAGE_CPU_SECONDS * 1000) + 999) / 1000)};
  std::string order_bytes = raster_order_encode(order);
  bool finished = false;
  bool page_under_way = false;
  bool broken = false;
  int32_t result = 0;
  std::string setup_failure;
  if (run.send(RASTER_ORDER, order_bytes.data(), order_bytes.size())) {
    raster_message_head head{};
    while (!finished && !broken && run.read(&head, sizeof head)) {
      std::string text;
      switch (head.kind) {
        case RASTER_WARNING:
          broken = !read_text(run, head.length, &text);
          if (!broken) pdfraster_warning_callback(text.c_str());
          break;
        case RASTER_PAGE: {
          int32_t page[3] = {};
          broken = head.length != sizeof page || !run.read(page, sizeof page);
          if (broken) break;
          // From here the page has its number, until the answer for it has gone. The process
          // waits for the answer: what it took for the page is there to be seen.
          page_under_way = true;
          run.note_peak();
          broken = !take_page(run, page);
          if (!broken) {
            page_under_way = false;
            run.restart_clock();
          }
          break;
        }
        case RASTER_DONE:
          broken = head.length != sizeof result || !run.read(&result, sizeof result);
          finished = !broken;
          break;
        case RASTER_SETUP_FAILED:
          broken = !read_text(run, head.length, &setup_failure);
          if (!broken) finished = true;
          result = 1;
          break;
        default:
          broken = true;
          break;
      }
    }
  }
  if (finished && setup_failure.empty()) {
    kept_process = std::move(started);
    kept_for = key;
    return result;
  }
  // A wait that ran out or was stopped in the middle of a message says so; anything else that
  // broke the conversation is the process's end.
  wait_result why = run.why() != wait_result::ready ? run.why() : wait_result::ended;
  bool memory_report = false;
  plat_helper_end end = close_rendering(run, finished, &memory_report);
  if (!setup_failure.empty()) {
    error_text_set(state.error, "pdf_rasterise : %s", setup_failure.c_str());
    return 1;
  }
  if (why == wait_result::stopped) {
    // The work has ended: nothing is said for the page.
    error_text_set(state.error, "pdf_rasterise : stopped");
    state.failed = true;
    return 1;
  }
  describe_end(page_in_work(page_under_way), why, end, memory_report, order, page_wait_ms);
  return 0;
}

// The kit's results that concern the page it was rendering, not the document.
bool page_result(int32_t result) {
  return result == RK_ERROR_PAGE_SIZE || result == RK_ERROR_RENDER || result == RK_ERROR_MEMORY;
}

}  // namespace

void pdfraster_set_process_folder_for_tests(const char* folder) {
  process_folder_for_tests = folder != nullptr ? folder : "";
}

void pdfraster_set_idle_wait_for_tests(uint32_t wait_ms) { idle_wait_for_tests = wait_ms; }

plat_module load_pdfraster_library(const char* folder, uint32_t* windows_error) {
  return load_optional_library(RASTEREL_LIBRARY_NAME, folder, library_search::kit_folder,
                               windows_error);
}

int bind_pdfraster_functions(plat_module library, pdfraster_functions* table) {
  if (table == nullptr || bind_library_exports(library, k_exports, table) != 0) return 1;
  table->library = library;
  return 0;
}

int pdfraster_init(const char* folder, pdfraster_warning_sink sink, int* available, char* error) {
  if (error == nullptr) return 3;
  pdfraster_unload();
  pdfraster_functions table{};
  int rc =
      open_optional_library("pdfraster_init", RASTEREL_LIBRARY_NAME, folder,
                            library_search::kit_folder, k_exports, &table, &table.library, error);
  if (available != nullptr) *available = rc == 0 && table.library != nullptr ? 1 : 0;
  if (table.library == nullptr) return rc;
  state.kit = table;
  state.kit_path = plat_library_path(table.library);
  if (sink != nullptr) {
    state.sink = sink;
    state.kit.set_warning_callback(pdfraster_warning_callback);
  }
  state.kit.set_page_callback(pdfraster_page_callback);
  return 0;
}

void pdfraster_unload() {
  end_kept_process();
  if (kit_loaded()) {
    // The kit may outlive the glue in the process (a second load); it must not call back into
    // a glue that has gone.
    state.kit.set_page_callback(nullptr);
    state.kit.set_warning_callback(nullptr);
    plat_free_library(state.kit.library);
  }
  state = pdfraster_state{};
}

int pdf_page_count(const char* path, const char* password, int* count, char* error) {
  if (error == nullptr) return 3;
  error[0] = '\0';
  if (count == nullptr) {
    error_text_set(error, "pdf_page_count : num_pages is null");
    return 3;
  }
  *count = 0;
  if (!kit_loaded()) {
    error_text_set(error, "pdf_page_count : pdf_raster not initialised");
    return 1;
  }
  if (path == nullptr || path[0] == '\0') {
    error_text_set(error, "pdf_page_count : filename is null or blank");
    return 3;
  }
  begin_operation("pdf_page_count", path, password);
  *count = state.kit.page_count(path);
  return 0;
}

int pdf_rasterise(const char* path, const char* password, int first_page, int last_page, int dpi,
                  int bpp, pdfraster_page_handler callback, void* data, char* error) {
  if (error == nullptr) return 3;
  error[0] = '\0';
  state.failed_page = 0;
  if (!kit_loaded()) {
    error_text_set(error, "pdf_rasterise : pdf_raster not initialised");
    return 1;
  }
  if (path == nullptr || path[0] == '\0') {
    error_text_set(error, "pdf_rasterise : filename is null or blank");
    return 3;
  }
  if (callback == nullptr) {
    error_text_set(error, "pdf_rasterise : have_pdf_page_raster is null");
    return 3;
  }
  if (bpp != 1 && bpp != 8) {
    error_text_set(error, "pdf_rasterise : invalid bpp %d should be 1 or 8", bpp);
    return 3;
  }
  if (dpi < 1 || dpi > PDFRASTER_MAX_DPI) {
    error_text_set(error, "pdf_rasterise : dpi %d is invalid allowed range is 1 to %d", dpi,
                   PDFRASTER_MAX_DPI);
    return 3;
  }
  int32_t mode = bpp == 1 ? RK_MODE_BITONAL : RK_MODE_COLOUR;
  begin_operation("pdf_rasterise", path, password);
  state.callback = callback;
  state.callback_data = data;
  state.error = error;
  state.first_page = first_page;
  state.dpi = dpi;
  state.failed = false;
  int32_t result = rasterise_in_process(path, password, mode, first_page, last_page);
  bool failed = state.failed;
  int failed_page = state.page_number;
  state.callback = nullptr;
  state.callback_data = nullptr;
  state.error = nullptr;
  if (result != 0) {
    if (error[0] == '\0') error_text_set(error, "pdf_rasterise : rk_convert returned %d", result);
    if (page_result(result)) state.failed_page = page_in_work(false);
    return result;
  }
  // The kit stopped as asked; the rasterising itself failed at that page.
  if (failed) {
    if (error[0] == '\0') error_text_set(error, "pdf_rasterise : page %d failed", failed_page);
    return 1;
  }
  return 0;
}

int pdfraster_failed_page() { return state.failed_page; }

void pdfraster_end_rendering() { end_kept_process(); }

void pdfraster_set_stop_check(bool (*work_ended)()) { stop_check = work_ended; }

bool pdfraster_available() { return kit_loaded(); }

int pdfraster_dpi_valid(int dpi) {
  return kit_loaded() && dpi >= 1 && dpi <= PDFRASTER_MAX_DPI ? 1 : 0;
}

int32_t pdfraster_page_callback(int32_t width, int32_t height, int32_t bytes_per_pixel,
                                const uint8_t* rows) {
  if (state.failed || state.callback == nullptr) return RK_STOP;
  int page = next_page();
  Pix* image = rows != nullptr ? page_image(page, width, height, bytes_per_pixel) : nullptr;
  if (image == nullptr) {
    if (rows == nullptr) {
      char text[ERROR_TEXT_SIZE];
      error_text_set(text, "error creating PIX on page %d", page);
      fail_page(text);
    }
    return RK_STOP;
  }
  memory_rows source{rows};
  fill_image(image, bytes_per_pixel, row_source{read_memory_rows, &source});
  return hand_over(image);
}

int32_t pdfraster_warning_callback(const char* text) {
  if (state.sink != nullptr)
    state.sink(state.file_name, state.page_number,
               state.operation != nullptr ? state.operation : "", text != nullptr ? text : "");
  return 0;
}
