// The child's three logs: the access log (one line per HTTP request), the error log (always
// written, each line copied to the debug log) and the debug log (written only while the
// debugging event is set, tested before every line).
//
// Each log has its own mutex; a writer that does not get it within 1000 ms drops its line rather
// than hold up the service. A line that its file does not take whole (a full disk) is taken back
// out of the file and goes to standard error instead, once, naming the log and its file. Old files
// are purged when a log opens; an error or debug log that stayed empty is deleted when it closes.
// A log file belongs to one run of the child.
#pragma once

#include "platform/clock.h"
#include "platform/http_server.h"
#include "platform/types.h"

#include <sys/socket.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr size_t HTTP_LOG_FIELD_SIZE = 64;

// The access-log record of one request: started by the listener, completed by whoever answers.
struct http_log_record {
  plat_calendar_time arrival;  // local time
  int64_t arrival_counter;     // plat_performance_counter() at arrival
  char log_data[HTTP_LOG_FIELD_SIZE];
  uint32_t bytes_received;
  uint32_t bytes_sent;
  uint32_t win_status;            // Windows status of the last send
  char request_status;            // 's', 'f', 'm', 'e' or '-'
  char uri[HTTP_LOG_FIELD_SIZE];  // the route path below the base path
  char content_type[HTTP_LOG_FIELD_SIZE];
};

// Copies text into one of the record's fields, cut to fit.
void http_log_set_field(char (&field)[HTTP_LOG_FIELD_SIZE], std::string_view text);

enum class http_log_verb { get, post, options, others };

// What the access log takes from the request itself.
struct http_log_request {
  const sockaddr* client_address;  // may be nullptr ("-")
  socklen_t client_address_length;
  http_log_verb verb;
  const char* user_agent;  // nullptr or empty: "-"
  const char* referer;
};

// A fresh record for a request arriving now: arrival time and counter, status "-".
void http_log_start(http_log_record* record);
// The access log's view of a received request (its pointers point into the request).
http_log_request http_log_request_of(const plat_http_request* request);

// Opening: 0; 1 (no error buffer, no mutex, the file does not open); 3 (no folder).
int init_http_logging(const char* folder, int days_to_keep, char* error);
void close_http_logging();
int init_error_logging(const char* folder, int days_to_keep, char* error);
void close_error_logging();
int init_debug_logging(const char* folder, int days_to_keep, plat_handle debugging_event,
                       char* error);
void close_debug_logging();

// http_status: the status code of the answer sent; 0 when the line is written without one.
void write_http_log(const http_log_record* record, const http_log_request* request,
                    int http_status);
void write_http_log(const http_log_record* record, const plat_http_request* request,
                    int http_status);
void write_error_log(const char* component, const char* function, const char* text);
// The error and debug logs write every text through this, so that no text from outside can
// split or forge a line: bytes below 0x20, 0x7f and bytes that are not valid UTF-8 become
// "\xNN" (two lower-case hex digits); everything else stays as it is.
std::string escape_log_text(std::string_view text);
void write_debug_log(const char* component, const char* function, const char* text);
bool debug_logging_on();

// Deletes the files in folder matching pattern whose last write lies more than count units
// ('d' days, 'h' hours, 'm' minutes) in the past. Another unit or a count of 0 or less deletes
// nothing.
void delete_old_files(const char* folder, const char* pattern, char unit, int count);
// The file time before which files go; none for another unit or a count of 0 or less.
std::optional<uint64_t> retention_cutoff(char unit, int count);
// -1 when file_time lies strictly before cutoff, 0 when equal, 1 after.
int compare_file_times(uint64_t cutoff, uint64_t file_time);
