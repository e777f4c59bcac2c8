#include "service/logs.h"

#include "platform/address_text.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "service/error_text.h"
#include "service/json/utf8_sequence.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t k_log_line_wait_ms = 1000;
constexpr size_t k_http_line_size = 2048;
// Texts of the request that go into an access-log line are cut to this, so that one long header
// cannot push the later columns out of the line.
constexpr size_t k_http_header_field_size = 512;
constexpr size_t k_escaped_field_size = HTTP_LOG_FIELD_SIZE * 4;
constexpr uint64_t k_file_time_per_minute = 60ull * 10'000'000ull;

const char* const k_http_log_header =
    "DateTime|ClientIP|HTTPVerb|URI|UserAgent|Referrer|HTTPStatus|WinStatus|BytesRecd|BytesSent|"
    "ContentType|RequestStatus|TimeTakenMsecs|LogData\n";

// What differs between the three logs.
struct log_kind {
  const char* name;        // in the report of a lost line
  const char* function;    // "init_http_logging"...
  const char* mutex_name;  // in the failure text
  const char* extension;
  const char* pattern;  // of the files purged at opening
  bool utc_date;
  bool time_in_name;
  bool delete_when_empty;
  uint32_t close_wait_ms;
};

const log_kind k_http_log{
    "access log", "init_http_logging", "hLogMutex", "log", "*.log", true, false, false, 10000};
const log_kind k_error_log{
    "error log", "init_error_logging", "hErrorMutex", "err", "*.err", false, false, true, 1000};
const log_kind k_debug_log{
    "debug log", "init_debug_logging", "hDebugMutex", "dbg", "*.dbg", false, true, true, 1000};

struct log_file {
  const log_kind* kind;
  plat_handle mutex = nullptr;
  plat_handle file = nullptr;
  std::string path;
};

// What became of a line.
enum class line_fate {
  dropped,  // no log, or no mutex in time: nothing tried
  written,
  lost,  // the file did not take it whole; it went to standard error
};

log_file http_log{&k_http_log, nullptr, nullptr, {}};
log_file error_log{&k_error_log, nullptr, nullptr, {}};
log_file debug_log{&k_debug_log, nullptr, nullptr, {}};
plat_handle debugging_event = nullptr;
int64_t counter_frequency = 1;
char http_line[k_http_line_size];  // used only under the access log's mutex

std::string log_file_name(const log_kind& kind) {
  plat_calendar_time t{};
  if (kind.utc_date)
    plat_utc_time(&t);
  else
    plat_local_time(&t);
  char name[64];
  if (kind.time_in_name)
    std::snprintf(name, sizeof name, "%04d%02d%02d-%02d%02d%02d.%s", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, kind.extension);
  else
    std::snprintf(name, sizeof name, "%04d%02d%02d.%s", t.year, t.month, t.day, kind.extension);
  return name;
}

// A line the log's file cannot take whole goes to standard error, naming the log, its file and why:
// a full disk must not swallow the reason of a failure. Called under the log's mutex.
void report_lost_line(const log_file& log, std::string_view line, uint32_t code) {
  char reason[ERROR_TEXT_SIZE];
  std::snprintf(reason, sizeof reason, "(%ld) %s", static_cast<long>(code),
                system_error_text(code));
  std::string report = "quill_scan: lost from the ";
  report.append(log.kind->name).append(" ").append(log.path);
  report.append(" (").append(reason).append("): ").append(line);
  if (report.back() != '\n') report += '\n';
  // One write, so that reports of several threads do not interleave.
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

// Appends one line (with its line feed) to the log's file, under its mutex. A line that does not
// go out whole is taken back, so that no half line joins the next one, and reported instead
// unless report_loss is false (a copy of a line already reported).
line_fate write_line(log_file& log, std::string_view line, bool report_loss = true) {
  uint64_t end = 0;
  uint32_t done = 0;
  if (plat_file_seek(log.file, 0, plat_seek_origin::end, &end) &&
      plat_file_write(log.file, line.data(), static_cast<uint32_t>(line.size()), &done))
    return line_fate::written;
  uint32_t code = plat_last_error();
  if (done > 0 &&
      plat_file_seek(log.file, static_cast<int64_t>(end), plat_seek_origin::begin, nullptr))
    plat_file_set_end(log.file);
  if (report_loss) report_lost_line(log, line, code);
  return line_fate::lost;
}

int open_log(log_file& log, const char* folder, int days_to_keep, char* error) {
  const log_kind& kind = *log.kind;
  if (error == nullptr) return 1;
  if (folder == nullptr) {
    error_text_set(error, "%s log_path is NULL", kind.function);
    return 3;
  }
  log.mutex = plat_mutex_create(false);
  if (log.mutex == nullptr) {
    uint32_t code = plat_last_error();
    error_text_set(error, "%s creating %s event (%ld) %s", kind.function, kind.mutex_name,
                   static_cast<long>(code), system_error_text(code));
    return 1;
  }
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += log_file_name(kind);
  log.file = plat_file_open(path.c_str(), plat_file_access::write,
                            plat_file_disposition::open_always, PLAT_FILE_USER_MODE);
  if (log.file == nullptr) {
    // errno still holds the failed open's number.
    error_text_set(error, "%s error %d opening file %s", kind.function, errno, path.c_str());
    plat_close_handle(log.mutex);
    log.mutex = nullptr;
    return 1;
  }
  log.path = path;
  if (&log == &http_log) {
    uint64_t size = 0;
    if (plat_file_size(log.file, &size) && size == 0) write_line(log, k_http_log_header);
    counter_frequency = plat_performance_frequency();
  }
  delete_old_files(folder, kind.pattern, 'd', days_to_keep);
  return 0;
}

void close_log(log_file& log) {
  if (log.mutex == nullptr) return;
  if (plat_wait_one(log.mutex, log.kind->close_wait_ms) != PLAT_WAIT_OBJECT_0) return;
  if (log.file != nullptr) {
    uint64_t size = 0;
    bool empty = plat_file_size(log.file, &size) && size == 0;
    plat_close_handle(log.file);
    log.file = nullptr;
    if (empty && log.kind->delete_when_empty) plat_delete_file(log.path.c_str());
  }
  log.path.clear();
  plat_handle mutex = log.mutex;
  log.mutex = nullptr;
  plat_mutex_release(mutex);
  plat_close_handle(mutex);
}

bool plain_ascii(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Walks text and hands each piece to out: valid UTF-8 as it is, everything else through
// byte(c, out) (which writes the byte's own form). Stops, without splitting a piece, when out
// refuses one.
template <class Out, class Byte>
void walk_log_text(std::string_view text, Out&& out, Byte&& byte) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    utf8_sequence sequence = utf8_read_sequence(text.substr(i));
    bool ok = !sequence.well_formed     ? byte(c, out)
              : (c < 0x20 || c == 0x7f) ? byte(c, out)
                                        : out(text.substr(i, sequence.length));
    if (!ok) return;
    i += sequence.well_formed ? sequence.length : 1;
  }
}

template <class Out>
bool escape_byte(unsigned char c, Out& out) {
  char escaped[5];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
  return out(std::string_view(escaped, 4));
}

line_fate write_error_debug_line(log_file& log, const char* component, const char* function,
                                 const char* text, bool report_loss) {
  plat_handle mutex = log.mutex;
  if (mutex == nullptr || plat_wait_one(mutex, k_log_line_wait_ms) != PLAT_WAIT_OBJECT_0)
    return line_fate::dropped;
  line_fate fate = line_fate::dropped;
  if (log.file != nullptr) {
    plat_calendar_time t{};
    plat_local_time(&t);
    char when[64];
    std::snprintf(when, sizeof when, "%02d-%02d-%04d %02d:%02d:%02d|", t.day, t.month, t.year,
                  t.hour, t.minute, t.second);
    std::string line = when;
    const char* given[3] = {component, function, text};
    for (int i = 0; i < 3; ++i) {
      line += escape_log_text(given[i] != nullptr ? given[i] : "");
      line += i < 2 ? '|' : '\n';
    }
    fate = write_line(log, line, report_loss);
  }
  plat_mutex_release(mutex);
  return fate;
}

// A debug line; report_loss is false for the copy of a line that another log lost and reported.
void debug_line(const char* component, const char* function, const char* text, bool report_loss) {
  if (!debug_logging_on()) return;
  write_error_debug_line(debug_log, component, function, text, report_loss);
}

// A text from the request, cut to size and made safe for one column: "|" and control characters
// would shift or split the columns, so they become blanks; bytes that are not UTF-8 read \xNN.
// Empty texts read "-".
void access_log_field(char* out, size_t size, const char* text) {
  if (text == nullptr || text[0] == '\0') {
    std::snprintf(out, size, "-");
    return;
  }
  size_t used = 0;
  auto put = [&](std::string_view piece) {
    if (used + piece.size() >= size) return false;
    std::memcpy(out + used, piece.data(), piece.size());
    used += piece.size();
    return true;
  };
  walk_log_text(text, put, [&](unsigned char c, auto& to) {
    if (c < 0x20 || c == 0x7f) return to(" ");
    return escape_byte(c, to);
  });
  out[used] = '\0';
  for (char* p = out; *p != '\0'; ++p)
    if (*p == '|') *p = ' ';
}

const char* verb_word(http_log_verb verb) {
  switch (verb) {
    case http_log_verb::get:
      return "Get";
    case http_log_verb::post:
      return "Post";
    case http_log_verb::options:
      return "Options";
    default:
      return "Others";
  }
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  if (plain_ascii(text)) return std::string(text);
  std::string escaped;
  escaped.reserve(text.size() + 16);
  auto put = [&](std::string_view piece) {
    escaped.append(piece);
    return true;
  };
  walk_log_text(text, put, [&](unsigned char c, auto& to) { return escape_byte(c, to); });
  return escaped;
}

void http_log_set_field(char (&field)[HTTP_LOG_FIELD_SIZE], std::string_view text) {
  size_t n = std::min(text.size(), HTTP_LOG_FIELD_SIZE - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

int init_http_logging(const char* folder, int days_to_keep, char* error) {
  return open_log(http_log, folder, days_to_keep, error);
}

void close_http_logging() { close_log(http_log); }

int init_error_logging(const char* folder, int days_to_keep, char* error) {
  return open_log(error_log, folder, days_to_keep, error);
}

void close_error_logging() { close_log(error_log); }

int init_debug_logging(const char* folder, int days_to_keep, plat_handle event, char* error) {
  int result = open_log(debug_log, folder, days_to_keep, error);
  if (result == 0) debugging_event = event;
  return result;
}

void close_debug_logging() {
  close_log(debug_log);
  if (debug_log.mutex == nullptr) debugging_event = nullptr;
}

bool debug_logging_on() {
  plat_handle event = debugging_event;
  return event != nullptr && plat_wait_one(event, 0) == PLAT_WAIT_OBJECT_0;
}

void write_http_log(const http_log_record* record, const http_log_request* request,
                    int http_status) {
  if (http_log.mutex == nullptr || record == nullptr) return;
  int64_t elapsed = plat_performance_counter() - record->arrival_counter;
  long taken_ms =
      static_cast<long>(elapsed * 1000 / (counter_frequency > 0 ? counter_frequency : 1));
  char when[64];
  const plat_calendar_time& t = record->arrival;
  std::snprintf(when, sizeof when, "%02d/%02d/%04d %02d:%02d:%02d", t.day, t.month, t.year, t.hour,
                t.minute, t.second);
  std::string client = "-";
  if (request != nullptr && request->client_address != nullptr)
    client = plat_client_address_text(request->client_address, request->client_address_length);
  // Room for every byte of a record field written as an escape.
  char user_agent[k_http_header_field_size];
  char referer[k_http_header_field_size];
  char uri[k_escaped_field_size];
  char content_type[k_escaped_field_size];
  char log_data[k_escaped_field_size];
  access_log_field(user_agent, sizeof user_agent,
                   request != nullptr ? request->user_agent : nullptr);
  access_log_field(referer, sizeof referer, request != nullptr ? request->referer : nullptr);
  access_log_field(uri, sizeof uri, record->uri);
  access_log_field(content_type, sizeof content_type, record->content_type);
  if (record->content_type[0] == '\0') content_type[0] = '\0';
  access_log_field(log_data, sizeof log_data, record->log_data);
  char status = record->request_status;
  if (status == '\0' || status == '|' || static_cast<unsigned char>(status) < 0x20) status = '-';
  const char* verb = request != nullptr ? verb_word(request->verb) : "Others";

  plat_handle mutex = http_log.mutex;
  if (mutex == nullptr || plat_wait_one(mutex, k_log_line_wait_ms) != PLAT_WAIT_OBJECT_0) return;
  if (http_log.file != nullptr) {
    std::snprintf(http_line, sizeof http_line, "%s|%s|%s|%s|%s|%d|%ld|%ld|%ld|%s|%c|%ld|%s",
                  client.c_str(), verb, uri, user_agent, referer, http_status,
                  static_cast<long>(record->win_status), static_cast<long>(record->bytes_received),
                  static_cast<long>(record->bytes_sent), content_type, status, taken_ms, log_data);
    std::string line = when;
    line.append("|").append(http_line).append("\n");
    line_fate fate = write_line(http_log, line);
    debug_line("http", "logging", http_line, fate != line_fate::lost);
  }
  plat_mutex_release(mutex);
}

void http_log_start(http_log_record* record) {
  *record = http_log_record{};
  plat_local_time(&record->arrival);
  record->arrival_counter = plat_performance_counter();
  record->request_status = '-';
}

http_log_request http_log_request_of(const plat_http_request* request) {
  http_log_request view{nullptr, 0, http_log_verb::others, nullptr, nullptr};
  if (request == nullptr) return view;
  view.client_address = reinterpret_cast<const sockaddr*>(&request->remote_address);
  view.client_address_length = sizeof request->remote_address;
  switch (request->verb) {
    case plat_http_verb::get:
      view.verb = http_log_verb::get;
      break;
    case plat_http_verb::post:
      view.verb = http_log_verb::post;
      break;
    case plat_http_verb::options:
      view.verb = http_log_verb::options;
      break;
    default:
      break;
  }
  view.user_agent = request->known[static_cast<uint32_t>(plat_http_header::user_agent)].value;
  view.referer = request->known[static_cast<uint32_t>(plat_http_header::referer)].value;
  return view;
}

void write_http_log(const http_log_record* record, const plat_http_request* request,
                    int http_status) {
  http_log_request view = http_log_request_of(request);
  write_http_log(record, request != nullptr ? &view : nullptr, http_status);
}

void write_error_log(const char* component, const char* function, const char* text) {
  line_fate fate = write_error_debug_line(error_log, component, function, text, true);
  if (fate != line_fate::dropped) debug_line(component, function, text, fate != line_fate::lost);
}

void write_debug_log(const char* component, const char* function, const char* text) {
  debug_line(component, function, text, true);
}

std::optional<uint64_t> retention_cutoff(char unit, int count) {
  uint64_t minutes_per_unit = 0;
  switch (unit) {
    case 'd':
      minutes_per_unit = 24 * 60;
      break;
    case 'h':
      minutes_per_unit = 60;
      break;
    case 'm':
      minutes_per_unit = 1;
      break;
    default:
      return std::nullopt;
  }
  if (count <= 0) return std::nullopt;
  // File times are UTC, so the cut-off is taken from the UTC clock too.
  uint64_t span = static_cast<uint64_t>(count) * minutes_per_unit * k_file_time_per_minute;
  uint64_t now = plat_file_time_now();
  return now > span ? now - span : 0;
}

int compare_file_times(uint64_t cutoff, uint64_t file_time) {
  if (file_time < cutoff) return -1;
  return file_time == cutoff ? 0 : 1;
}

void delete_old_files(const char* folder, const char* pattern, char unit, int count) {
  if (folder == nullptr || pattern == nullptr) return;
  std::optional<uint64_t> cutoff = retention_cutoff(unit, count);
  if (!cutoff) return;
  std::vector<plat_file_info> entries;
  if (!plat_list_folder(folder, pattern, &entries)) return;
  std::string base = folder;
  if (base.empty() || base.back() != '/') base += '/';
  for (const auto& entry : entries) {
    if (entry.is_folder || entry.name == "." || entry.name == "..") continue;
    if (compare_file_times(*cutoff, entry.last_write_time) == -1)
      plat_delete_file((base + entry.name).c_str());
  }
}
