/*
 * Runs one HTTP request through a libcurl easy handle for a curl_http_task.
 * prepare_curl_http_task_params fills the task from transfer params. curl_http_proc then checks
 * the task, sets the caller's options and then its own, performs the transfer and calls the
 * completion hook. During the transfer, the header, write, read, seek and progress callbacks each
 * get a curl_callback_record that points back to the task. They fill task->response (status,
 * header array, body in memory or in the download file) and test the task's stop event, which
 * aborts the transfer. Texts and arrays come from the task's two mem_cache pools and are not freed
 * one by one here. A failed transfer still returns 0, with curl_result and the error text set.
 */
#include "documents/http_transfer.h"

#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/url_split.h"
#include "service/error_text.h"
#include "service/response_envelope.h"
#include "service/test_settings.h"
#include "twain/request_helpers.h"

#include <curl/curl.h>

#include <strings.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

// mime_seekfunc and the callbacks declare int64_t where libcurl passes curl_off_t, so the two
// types must match for the signatures to fit.
static_assert(std::is_same_v<curl_off_t, int64_t>, "the callbacks take curl_off_t as int64_t");

namespace {

// Used in error texts when the task has no request_ref. curl_http_proc also writes it into the
// task.
constexpr const char k_default_ref[] = "curl_http_request";
// The part header line buffer is 256 bytes. Since "Content-Type: " takes 14 characters, a type
// longer than 241 characters is cut by snprintf.
constexpr size_t k_mime_content_type_max = 255;

const char* ref_of(const curl_http_task* task) {
  return task->request_ref != nullptr ? task->request_ref : k_default_ref;
}

// The stop rule of every callback: a zero-time wait, which consumes the auto-reset signal.
bool stop_signalled(const curl_http_task* task) {
  return task->stop != nullptr && plat_wait_one(task->stop, 0) == PLAT_WAIT_OBJECT_0;
}

// Strips the CR LF that libcurl leaves on each header line, and any trailing blanks.
std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() &&
         (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  return line;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/" digits ["." digits] " " three digits (the first 1 to 9), then the end of the line or
// blanks and the reason text: 1 with status and reason, -1 for another form.
int read_status_line(std::string_view line, int32_t* status, std::string_view* reason) {
  // Starts after "HTTP/", which http_header has already matched.
  size_t i = 5;
  auto digits = [&] {
    size_t start = i;
    while (i < line.size() && is_digit(line[i])) ++i;
    return i > start;
  };
  // Example: "HTTP/1.1 404 Not Found\r\n" gives status 404 and reason "Not Found". "HTTP/2
  // 200\r\n" gives 200 and an empty reason.
  if (!digits()) return -1;
  if (i < line.size() && line[i] == '.') {
    ++i;
    if (!digits()) return -1;
  }
  if (i >= line.size() || line[i] != ' ') return -1;
  ++i;
  // The first digit of the code must be 1 to 9, so "HTTP/1.1 099" is refused.
  if (i + 3 > line.size() || line[i] < '1' || line[i] > '9' || !is_digit(line[i + 1]) ||
      !is_digit(line[i + 2]))
    return -1;
  int32_t code = (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
  std::string_view rest = trim_line_end(line.substr(i + 3));
  // After the three digits comes either nothing or a blank, so "HTTP/1.1 2000" is refused.
  if (!rest.empty() && rest.front() != ' ') return -1;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  *status = code;
  *reason = rest;
  return 1;
}

char* copy_text(mem_cache* cache, std::string_view text) {
  auto* copy = static_cast<char*>(mem_cache_alloc(cache, text.size() + 1));
  if (copy != nullptr && !text.empty()) std::memcpy(copy, text.data(), text.size());
  return copy;
}

// A new status line: what an earlier answer (interim, redirect, authentication) left goes.
void start_answer(curl_http_task* task, std::string_view line) {
  curl_http_response& response = task->response;
  response.header_count = 0;
  response.content_length = 0;
  response.content_length_seen = 0;
  // Bytes already written to the download file stay counted. Only a memory body starts again.
  if (!response.write_to_file) response.body_length = 0;
  std::string_view reason;
  int32_t status = 0;
  if (read_status_line(line, &status, &reason) < 0) {
    // A status of -1 marks an unreadable status line. Since it is not 0, http_header still stores
    // the headers that follow.
    response.status = -1;
    response.status_text = nullptr;
    return;
  }
  response.status = status;
  response.status_text = copy_text(task->string_mem, reason);
}

// A decimal Content-Length; anything else is not one.
bool read_content_length(std::string_view value, int64_t* length) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (value.empty()) return false;
  int64_t number = 0;
  for (char c : value) {
    if (!is_digit(c)) return false;
    // Refuses a value that would pass INT64_MAX, such as "9223372036854775808", before the
    // multiplication overflows.
    if (number > (INT64_MAX - (c - '0')) / 10) return false;
    number = number * 10 + (c - '0');
  }
  *length = number;
  return true;
}

// 1 stored or skipped, 0 out of memory (text set).
int store_header(curl_http_task* task, std::string_view line) {
  curl_http_response& response = task->response;
  line = trim_line_end(line);
  size_t colon = line.find(':');
  // Skips lines without a name before a colon, including the empty line that ends a header block.
  if (line.empty() || colon == 0 || colon == std::string_view::npos) return 1;
  if (response.header_count == response.header_capacity) {
    // Doubles the array. The old array stays in the pool, and its pointers are copied over.
    int32_t capacity = response.header_capacity * 2;
    auto* grown = static_cast<char**>(
        mem_cache_alloc(task->other_mem, sizeof(char*) * static_cast<size_t>(capacity)));
    if (grown == nullptr) {
      error_text_set(task->error,
                     "http_header : error realloc response headers to %d request_ref %s", capacity,
                     ref_of(task));
      return 0;
    }
    std::memcpy(grown, response.headers,
                sizeof(char*) * static_cast<size_t>(response.header_count));
    response.headers = grown;
    response.header_capacity = capacity;
  }
  char* copy = copy_text(task->string_mem, line);
  if (copy == nullptr) {
    error_text_set(task->error,
                   "http_header : error copying response headers of size %ld request_ref %s",
                   static_cast<long>(line.size() + 1), ref_of(task));
    return 0;
  }
  // The colon becomes a terminator, so the copy holds the name, a NUL, then the value.
  // get_response_header reads this layout.
  copy[colon] = '\0';
  response.headers[response.header_count++] = copy;
  // HTTP/2 names come in lower case.
  int64_t length = 0;
  if (strcasecmp(copy, "Content-Length") == 0 &&
      read_content_length(line.substr(colon + 1), &length)) {
    response.content_length = length;
    response.content_length_seen = 1;
  }
  return 1;
}

// Grows the memory body so that it holds needed bytes and its terminator: false (text set) when
// it would pass the cap or memory runs out.
bool grow_body(curl_http_task* task, uint64_t needed) {
  curl_http_response& response = task->response;
  // The capacity must hold needed bytes plus the terminator that write_callback adds.
  if (needed + 1 <= response.body_capacity) return true;
  bool first = response.body == nullptr;
  // The announced length, trusted only as far as the bytes that really come.
  uint64_t announced = response.total_down > 0 ? static_cast<uint64_t>(response.total_down)
                       : response.content_length_seen
                           ? static_cast<uint64_t>(response.content_length)
                           : 0;
  uint64_t capacity = needed + 1;
  if (needed <= CURL_HTTP_MEMORY_BODY_MAX) {
    // Example: a first write with 5000 bytes announced allocates min(5001,
    // CURL_HTTP_FIRST_BUFFER_MAX). Without an announced length, it allocates
    // CURL_HTTP_DEFAULT_BUFFER.
    if (first) {
      capacity = announced > 0 ? std::min(announced + 1, CURL_HTTP_FIRST_BUFFER_MAX)
                               : CURL_HTTP_DEFAULT_BUFFER;
    } else {
      capacity = response.body_capacity * 2;
      // Doubling ends at the announced length once the body has grown close to it.
      if (announced >= needed && capacity >= announced) capacity = announced + 1;
    }
    while (capacity < needed + 1) capacity *= 2;
    capacity = std::min(capacity, CURL_HTTP_MEMORY_BODY_MAX + 1);
  }
  // A body that would pass CURL_HTTP_MEMORY_BODY_MAX gets no buffer and is refused with the
  // capacity in the text.
  char* grown = needed > CURL_HTTP_MEMORY_BODY_MAX
                    ? nullptr
                    : static_cast<char*>(mem_cache_alloc(task->other_mem, capacity));
  if (grown == nullptr) {
    error_text_set(task->error,
                   first ? "write_callback error allocating buffer %ld bytes request_ref %s"
                         : "write_callback error reallocating buffer %ld bytes request_ref %s",
                   static_cast<long>(capacity), ref_of(task));
    return false;
  }
  if (response.body_length > 0) std::memcpy(grown, response.body, response.body_length);
  response.body = grown;
  response.body_capacity = capacity;
  return true;
}

// The three error formats of one kind of reader, each of which takes the request ref.
struct read_texts {
  const char* all_sent;
  const char* read_error;
  const char* seek_refused;
};

constexpr read_texts k_put_texts = {
    "put_read : already sent all the data request_ref %s",
    "put_read error reading file after %ld bytes.request_ref %s. Error (%ld) %s",
    "body_seekfunc : offset is beyond length request_ref %s"};
constexpr read_texts k_postsimple_texts = {
    "postsimple_read : already sent all the data. request_ref %s",
    "postsimple_read error reading file after %ld bytes. request_ref %s. Error (%ld) %s",
    "body_seekfunc : offset is beyond length request_ref %s"};
constexpr read_texts k_mime_texts = {
    "mime_readfunc : already sent all the data request_ref %s",
    "mime_readfunc error reading file after %ld bytes. request_ref %s. Error (%ld) %s",
    "mime_seekfunc : offset is beyond length request_ref %s"};

// Moves a body or part back (libcurl rewinds to send it again after a redirect or an
// authentication round): offset from its start, within its length.
int seek_piece(curl_http_task* task, int32_t is_file, plat_handle file, uint64_t base,
               uint64_t length, uint64_t* sent, int64_t offset, int origin,
               const read_texts& texts) {
  // Only a seek from the start is accepted. Any other origin fails without setting a text.
  if (origin != SEEK_SET) return CURL_SEEKFUNC_FAIL;
  // An offset equal to the length is allowed and leaves nothing more to send. A file is positioned
  // at base plus offset.
  if (offset >= 0 && static_cast<uint64_t>(offset) <= length) {
    if (!is_file || plat_file_seek(file, static_cast<int64_t>(base) + offset,
                                   plat_seek_origin::begin, nullptr)) {
      *sent = static_cast<uint64_t>(offset);
      return CURL_SEEKFUNC_OK;
    }
  }
  error_text_set(task->error, texts.seek_refused, ref_of(task));
  return CURL_SEEKFUNC_FAIL;
}

int body_seekfunc(void* record, curl_off_t offset, int origin) {
  auto* r = static_cast<curl_callback_record*>(record);
  curl_http_body* body = r->body;
  return seek_piece(r->task, body->is_file, body->file, body->offset, body->length, &body->sent,
                    offset, origin, k_put_texts);
}

// The next piece of a body or part: from the file at its position, or from memory.
size_t read_piece(curl_http_task* task, int32_t is_file, plat_handle file, const char* data,
                  uint64_t length, uint64_t* sent, char* buffer, size_t wanted,
                  const read_texts& texts) {
  // A request for 0 bytes returns 0 before the stop event is consumed.
  if (wanted == 0) return 0;
  if (stop_signalled(task)) return CURL_READFUNC_ABORT;
  if (*sent >= length) {
    // Returning 0 tells libcurl the data has ended, and the text records that more was asked for.
    error_text_set(task->error, texts.all_sent, ref_of(task));
    return 0;
  }
  // Bounded by the remaining length and by UINT32_MAX, because plat_file_read takes a 32-bit
  // count. Example: length 10000, sent 8000, wanted 16384 gives 2000.
  auto piece = static_cast<uint32_t>(std::min<uint64_t>({wanted, length - *sent, UINT32_MAX}));
  if (is_file) {
    uint32_t done = 0;
    bool ok = plat_file_read(file, buffer, piece, &done);
    if (!ok || done == 0) {
      // A file that ends early would leave the peer waiting for the announced length.
      uint32_t code = ok ? PLAT_ERR_HANDLE_EOF : plat_last_error();
      error_text_set(task->error, texts.read_error, static_cast<long>(*sent), ref_of(task),
                     static_cast<long>(code), system_error_text(code));
      return CURL_READFUNC_ABORT;
    }
    piece = done;
  } else {
    std::memcpy(buffer, data + *sent, piece);
  }
  *sent += piece;
  test_hold("upload_piece_read");
  return piece;
}

size_t read_body(char* buffer, size_t size, size_t count, void* record, const read_texts& texts) {
  auto* r = static_cast<curl_callback_record*>(record);
  curl_http_body* body = r->body;
  return read_piece(r->task, body->is_file, body->file, body->data, body->length, &body->sent,
                    buffer, size * count, texts);
}

// Seeks to the end to get the size, then to offset, so the first read starts at the beginning of
// the range. Example: size 1000, offset 200 and length 900 need 1100 bytes and are refused.
int check_file_range(curl_http_task* task, plat_handle file, uint64_t offset, uint64_t length,
                     const char* label) {
  if (file == nullptr) {
    error_text_set(task->error, "curl_http_proc %s invalid file handle request ref %s", label,
                   ref_of(task));
    return 3;
  }
  uint64_t size = 0;
  if (!plat_file_seek(file, 0, plat_seek_origin::end, &size)) {
    uint32_t code = plat_last_error();
    error_text_set(task->error, "curl_http_proc %s seek end request ref %s error (%ld) %s", label,
                   ref_of(task), static_cast<long>(code), system_error_text(code));
    return 3;
  }
  if (size < offset + length) {
    error_text_set(task->error,
                   "curl_http_proc %s offset %ld + length %ld exceeds size %ld request ref %s",
                   label, static_cast<long>(offset), static_cast<long>(length),
                   static_cast<long>(size), ref_of(task));
    return 3;
  }
  if (!plat_file_seek(file, static_cast<int64_t>(offset), plat_seek_origin::begin, nullptr)) {
    uint32_t code = plat_last_error();
    error_text_set(task->error, "curl_http_proc %s seek end request ref %s error (%ld) %s", label,
                   ref_of(task), static_cast<long>(code), system_error_text(code));
    return 3;
  }
  return 0;
}

int check_body(curl_http_task* task, const char* label) {
  const curl_http_body* body = task->body;
  if (body == nullptr) {
    error_text_set(task->error, "curl_http_proc request_data is null for %s request ref %s", label,
                   ref_of(task));
    return 3;
  }
  if (body->content_type == nullptr || body->content_type[0] == '\0') {
    error_text_set(task->error, "curl_http_proc %s content_type not given request ref %s", label,
                   ref_of(task));
    return 3;
  }
  // prepare_curl_http_task_params sets length 0 when the file size could not be read or is 0, so
  // such a body stops here.
  if (body->length == 0) {
    error_text_set(task->error, "curl_http_proc %s length is 0 request ref %s", label,
                   ref_of(task));
    return 3;
  }
  if (body->is_file) return check_file_range(task, body->file, body->offset, body->length, label);
  if (body->data == nullptr) {
    error_text_set(task->error, "curl_http_proc %s buffer is null request ref %s", label,
                   ref_of(task));
    return 3;
  }
  return 0;
}

int check_elements(curl_http_task* task) {
  if (task->elements == nullptr && task->element_count == 0) {
    error_text_set(task->error, "curl_http_proc request_data is null for post request ref %s",
                   ref_of(task));
    return 3;
  }
  if (task->element_count == 0) {
    error_text_set(task->error, "curl_http_proc post num_elements == 0 request ref %s",
                   ref_of(task));
    return 3;
  }
  if (task->elements == nullptr) {
    error_text_set(task->error, "curl_http_proc post elements == NULL request ref %s",
                   ref_of(task));
    return 3;
  }
  // Each part gets only its first refusal. A file part must also fit within its file.
  for (int32_t i = 0; i < task->element_count; ++i) {
    const curl_http_part& part = task->elements[i];
    char label[32];
    std::snprintf(label, sizeof label, "post index %d", i);
    const char* refusal = nullptr;
    if (part.length == 0)
      refusal = "curl_http_proc %s length is 0 request ref %s";
    else if (part.field_name == nullptr || part.field_name[0] == '\0')
      refusal = "curl_http_proc %s name not given request ref %s";
    else if (part.is_file && (part.file_name == nullptr || part.file_name[0] == '\0'))
      refusal = "curl_http_proc %s filename not given request ref %s";
    else if (part.is_file && (part.content_type == nullptr || part.content_type[0] == '\0'))
      refusal = "curl_http_proc %s content_type not given request ref %s";
    else if (!part.is_file && part.data == nullptr)
      refusal = "curl_http_proc %s length == NULL request ref %s";
    if (refusal != nullptr) {
      error_text_set(task->error, refusal, label, ref_of(task));
      return 3;
    }
    if (part.is_file) {
      if (int rc = check_file_range(task, part.file, part.offset, part.length, label); rc != 0)
        return rc;
    }
  }
  return 0;
}

int check_curl_http_task(curl_http_task* task) {
  if (task->other_mem == nullptr || task->string_mem == nullptr || task->url == nullptr) {
    error_text_set(task->error,
                   "curl_http_proc task->other_mem == NULL || task->string_mem == NULL request_ref "
                   "%s",
                   ref_of(task));
    return 3;
  }
  // Only the first four characters are compared. The protocol options set in curl_http_proc limit
  // the transfer to http and https.
  if (std::strncmp(task->url, "http", 4) != 0) {
    // The URL goes into the text without its user information.
    error_text_set(task->error, "curl_http_proc url %s not http(s) request_ref %s",
                   plat_url_without_userinfo(task->url).c_str(), ref_of(task));
    return 3;
  }
  switch (task->verb) {
    case CURL_VERB_GET:
      return 0;
    case CURL_VERB_PUT:
      return check_body(task, "put");
    case CURL_VERB_SIMPLE_POST:
      return check_body(task, "simplepost");
    case CURL_VERB_MULTIPART_POST:
      return check_elements(task);
    default:
      error_text_set(task->error, "curl_http_proc invalid verb %d request_ref %s", task->verb,
                     ref_of(task));
      return 3;
  }
}

// These deleters let every early return in curl_http_proc free what was built. Because curl is
// declared after mime and header_list, the easy handle is cleaned up before the lists and the mime
// it refers to are freed.
struct mime_deleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct slist_deleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct easy_deleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using unique_mime = std::unique_ptr<curl_mime, mime_deleter>;
using unique_slist = std::unique_ptr<curl_slist, slist_deleter>;
using unique_easy = std::unique_ptr<CURL, easy_deleter>;

// Appends a line to a list; false when memory runs out (the list stays whole).
bool append_line(unique_slist& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// Any failure returns nullptr, which frees the partly built mime. Each part gets its own record,
// so mime_readfunc and mime_seekfunc reach their element.
unique_mime build_curl_mime(CURL* curl, curl_http_task* task, curl_callback_record* records) {
  unique_mime mime(curl_mime_init(curl));
  if (!mime) return nullptr;
  for (int32_t i = 0; i < task->element_count; ++i) {
    curl_http_part& element = task->elements[i];
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (part == nullptr) return nullptr;
    if (curl_mime_name(part, element.field_name) != CURLE_OK) return nullptr;
    if (element.is_file && curl_mime_filename(part, element.file_name) != CURLE_OK) return nullptr;
    if (element.content_type != nullptr && element.content_type[0] != '\0') {
      char line[k_mime_content_type_max + 1];
      std::snprintf(line, sizeof line, "Content-Type: %s", element.content_type);
      unique_slist headers;
      if (!append_line(headers, line)) return nullptr;
      if (curl_mime_headers(part, headers.get(), 1) != CURLE_OK) return nullptr;
      (void)headers.release();  // the part owns the list now
    }
    records[i] = curl_callback_record{task, nullptr, &element};
    // The part's length is given, so libcurl knows each part's size before reading it through the
    // callbacks.
    if (curl_mime_data_cb(part, static_cast<curl_off_t>(element.length), mime_readfunc,
                          mime_seekfunc, nullptr, &records[i]) != CURLE_OK)
      return nullptr;
  }
  return mime;
}

bool has_content_type(const curl_http_task* task) {
  // The name is compared case-insensitively.
  for (int32_t i = 0; i < task->header_count; ++i)
    if (task->headers[i].key != nullptr && strcasecmp(task->headers[i].key, "Content-Type") == 0)
      return true;
  return false;
}

// The request's headers as libcurl lines. A simple POST whose headers name no Content-Type sends
// none (an empty "Content-Type:" line drops libcurl's form default); without request headers it
// keeps the lines an HTTPHEADER option gave, which its own list would replace.
int build_header_list(curl_http_task* task, unique_slist& list) {
  bool content_type = has_content_type(task);
  for (int32_t i = 0; i < task->header_count; ++i) {
    const key_value_pair& pair = task->headers[i];
    const char* name = pair.key != nullptr ? pair.key : "";
    const char* value = pair.value != nullptr ? pair.value : "";
    // Name, ": ", value and terminator. Example: "Accept" and "json" give 6 + 4 + 3 = 13 bytes for
    // "Accept: json".
    size_t bytes = std::strlen(name) + std::strlen(value) + 3;
    auto* line = static_cast<char*>(mem_cache_alloc(task->string_mem, bytes));
    if (line == nullptr) {
      error_text_set(task->error, "curl_http_proc error allocating %d bytes for  headers",
                     static_cast<int>(bytes));
      return 2;
    }
    std::snprintf(line, bytes, "%s: %s", name, value);
    if (!append_line(list, line)) {
      error_text_set(task->error, "curl_http_proc error allocating %d bytes for  headers",
                     static_cast<int>(bytes));
      return 2;
    }
  }
  if (task->verb != CURL_VERB_SIMPLE_POST) return 0;
  if (task->header_count == 0) {
    // Takes the lines of any HTTPHEADER option the caller set, because the list built here
    // replaces that option.
    for (int32_t i = 0; i < task->options.count; ++i) {
      const curl_option_entry& entry = task->options.entries[i];
      if (entry.id != CURLOPT_HTTPHEADER) continue;
      for (const curl_slist* item = entry.list; item != nullptr; item = item->next) {
        if (strncasecmp(item->data, "Content-Type:", 13) == 0) content_type = true;
        if (!append_line(list, item->data)) {
          error_text_set(task->error, "curl_http_proc error allocating %d bytes for  headers",
                         static_cast<int>(std::strlen(item->data) + 1));
          return 2;
        }
      }
    }
  }
  // Sends an empty Content-Type line when neither the request headers nor the copied lines gave
  // one.
  if (!content_type && !append_line(list, "Content-Type:")) {
    error_text_set(task->error, "curl_http_proc error allocating %d bytes for  headers", 14);
    return 2;
  }
  return 0;
}

}  // namespace

// Leaves the file at its start. Returns -1 for a null handle or a failed seek.
int64_t get_file_size(plat_handle file) {
  uint64_t size = 0;
  if (file == nullptr || !plat_file_seek(file, 0, plat_seek_origin::end, &size)) return -1;
  if (!plat_file_seek(file, 0, plat_seek_origin::begin, nullptr)) return -1;
  return static_cast<int64_t>(size);
}

int prepare_curl_http_task_params(curl_http_task* task, const curl_transfer_params* params,
                                  int with_file_part, mem_cache* string_mem, mem_cache* other_mem,
                                  char* error, const char* source) {
  if (task == nullptr || params == nullptr || string_mem == nullptr || other_mem == nullptr ||
      source == nullptr) {
    error_text_set(error,
                   "prepare_curl_http_task_params task == NULL || params == NULL || string_mem == "
                   "NULL || other_mem == NULL || source == NULL");
    return 3;
  }
  *task = curl_http_task{};
  task->string_mem = string_mem;
  task->other_mem = other_mem;
  task->header_count = params->headers != nullptr ? params->header_count : 0;
  task->headers = params->headers;
  const char* method = params->method != nullptr ? params->method : "";
  // Method names are matched exactly, in lower case.
  if (std::strcmp(method, "get") == 0) {
    task->verb = CURL_VERB_GET;
    task->url = params->url;
    if (params->query_string != nullptr && params->url != nullptr) {
      const char* separator = params->query_string[0] == '?' ? "" : "?";
      size_t bytes =
          std::strlen(params->url) + std::strlen(separator) + std::strlen(params->query_string) + 1;
      auto* url = static_cast<char*>(mem_cache_alloc(string_mem, bytes));
      if (url == nullptr) {
        error_text_set(error,
                       "prepare_curl_http_task_params source %s error allocating %d bytes for "
                       "query string url",
                       source, static_cast<int>(bytes));
        return 2;
      }
      std::snprintf(url, bytes, "%s%s%s", params->url, separator, params->query_string);
      task->url = url;
    }
    return 0;
  }
  task->url = params->url;
  bool put = std::strcmp(method, "put") == 0;
  bool post = std::strcmp(method, "post") == 0;
  if (put || (post && !params->multi_part)) {
    auto* body = static_cast<curl_http_body*>(mem_cache_alloc(other_mem, sizeof(curl_http_body)));
    if (body == nullptr) {
      error_text_set(
          error, "prepare_curl_http_task_params source %s error allocating %d bytes for method %s",
          source, static_cast<int>(sizeof(curl_http_body)), method);
      return 2;
    }
    int64_t size = get_file_size(params->body_file);
    *body = curl_http_body{params->content_type,
                           1,
                           params->body_file,
                           nullptr,
                           0,
                           size > 0 ? static_cast<uint64_t>(size) : 0,
                           0};
    task->body = body;
    task->verb = put ? CURL_VERB_PUT : CURL_VERB_SIMPLE_POST;
    return 0;
  }
  if (!post) return 0;  // verb 0: refused when the task runs
  int32_t parts = params->parts != nullptr ? std::max(params->part_count, 0) : 0;
  int32_t count = parts + (with_file_part ? 1 : 0);
  // At least one element is allocated, so the size is never zero.
  size_t bytes = sizeof(curl_http_part) * static_cast<size_t>(std::max(count, 1));
  auto* elements = static_cast<curl_http_part*>(mem_cache_alloc(other_mem, bytes));
  if (elements == nullptr) {
    error_text_set(error, "prepare_curl_http_task_params source %s error allocating %d bytes",
                   source, static_cast<int>(bytes));
    return 2;
  }
  for (int32_t p = 0; p < parts; ++p) {
    curl_http_part& part = elements[p];
    const key_value_map& map = params->parts[p];
    // Pairs with a null key or value are skipped. A "data" value is used as text, and its length
    // is taken by strlen.
    for (int32_t k = 0; map.pairs != nullptr && k < map.count; ++k) {
      const key_value_pair& pair = map.pairs[k];
      if (pair.key == nullptr || pair.value == nullptr) continue;
      if (std::strcmp(pair.key, "name") == 0) {
        part.field_name = pair.value;
      } else if (std::strcmp(pair.key, "data") == 0) {
        part.data = pair.value;
        part.length = std::strlen(pair.value);
      } else if (std::strcmp(pair.key, "content-type") == 0) {
        part.content_type = pair.value;
      }
    }
  }
  if (with_file_part) {
    // The file part always comes last, after the params' parts.
    curl_http_part& file = elements[parts];
    int64_t size = get_file_size(params->body_file);
    file.is_file = 1;
    file.field_name = params->field_name;
    file.content_type = params->content_type;
    file.file_name = params->file_name;
    file.file = params->body_file;
    file.length = size > 0 ? static_cast<uint64_t>(size) : 0;
  }
  task->elements = elements;
  task->element_count = count;
  task->verb = CURL_VERB_MULTIPART_POST;
  return 0;
}

// Returns 0 when both keys occur at least once, otherwise 4 with a text naming what is missing.
// Example: pairs with only "name" give "'data' not provided".
int check_addl_parts(const char* request, const key_value_pair* pairs, int32_t pair_count,
                     int part_number, char* error) {
  bool name = false;
  bool data = false;
  for (int32_t i = 0; pairs != nullptr && i < pair_count; ++i) {
    if (pairs[i].key == nullptr) continue;
    if (std::strcmp(pairs[i].key, "name") == 0) name = true;
    if (std::strcmp(pairs[i].key, "data") == 0) data = true;
  }
  if (name && data) return 0;
  const char* text = !name && !data ? "%s addl_part index %d 'name' and 'data' not provided"
                     : !name        ? "%s addl_part index %d 'name' not provided"
                                    : "%s addl_part index %d 'data' not provided";
  error_text_set(error, text, request, part_number);
  return 4;
}

// Relies on the name, NUL, value layout from store_header, and returns the first match. A value
// that is blank after leading spaces gives nullptr. Only the headers of the last answer are there,
// because start_answer resets the count.
const char* get_response_header(const curl_http_response* response, const char* name) {
  if (response == nullptr || name == nullptr || response->headers == nullptr) return nullptr;
  for (int32_t i = 0; i < response->header_count; ++i) {
    const char* header = response->headers[i];
    if (strcasecmp(header, name) != 0) continue;
    const char* value = header + std::strlen(header) + 1;
    while (*value == ' ' || *value == '\t') ++value;
    return *value != '\0' ? value : nullptr;
  }
  return nullptr;
}

size_t http_header(char* line, size_t size, size_t count, void* record) {
  curl_http_task* task = static_cast<curl_callback_record*>(record)->task;
  size_t length = size * count;
  // Returning anything other than the length makes libcurl abort the transfer. The stop event and
  // a failed header store both use 0.
  if (stop_signalled(task)) return 0;
  std::string_view text(line, length);
  // A status line starts a new answer, so headers of interim, redirect or authentication answers
  // are dropped.
  if (length >= 8 && text.starts_with("HTTP/")) {
    start_answer(task, text);
    return length;
  }
  // Lines before any status line are accepted but not stored.
  if (task->response.status == 0) return length;
  if (store_header(task, text) == 0) return 0;
  return length;
}

size_t write_callback(char* data, size_t size, size_t count, void* record) {
  curl_http_task* task = static_cast<curl_callback_record*>(record)->task;
  curl_http_response& response = task->response;
  size_t length = size * count;
  if (stop_signalled(task)) return 0;
  // Switches to the file only during curl_http_proc (mode 1), with a download file given and
  // status 200. After that, the file is used for the rest of the transfer. Bodies of other
  // statuses stay in memory.
  if (!response.write_to_file && task->mode == 1 && response.file != nullptr &&
      response.status == 200)
    response.write_to_file = 1;
  if (response.write_to_file) {
    uint32_t done = 0;
    if (!plat_file_write(response.file, data, static_cast<uint32_t>(length), &done)) {
      uint32_t code = plat_last_error();
      error_text_set(task->error,
                     "write_callback writing to file after %ld bytes request_ref %s error (%ld) %s",
                     static_cast<long>(response.body_length + done), ref_of(task),
                     static_cast<long>(code), system_error_text(code));
      return 0;
    }
    response.body_length += length;
    test_hold("download_piece_written");
    return length;
  }
  if (!grow_body(task, response.body_length + length)) return 0;
  std::memcpy(response.body + response.body_length, data, length);
  response.body_length += length;
  // The memory body is terminated after each write, so it can be read as text at any point.
  response.body[response.body_length] = '\0';
  return length;
}

// Both body readers differ only in their error texts.
size_t put_read(char* buffer, size_t size, size_t count, void* record) {
  return read_body(buffer, size, count, record, k_put_texts);
}

size_t postsimple_read(char* buffer, size_t size, size_t count, void* record) {
  return read_body(buffer, size, count, record, k_postsimple_texts);
}

size_t mime_readfunc(char* buffer, size_t size, size_t count, void* record) {
  auto* r = static_cast<curl_callback_record*>(record);
  curl_http_part* part = r->part;
  return read_piece(r->task, part->is_file, part->file, part->data, part->length, &part->sent,
                    buffer, size * count, k_mime_texts);
}

int mime_seekfunc(void* record, int64_t offset, int origin) {
  auto* r = static_cast<curl_callback_record*>(record);
  curl_http_part* part = r->part;
  return seek_piece(r->task, part->is_file, part->file, part->offset, part->length, &part->sent,
                    offset, origin, k_mime_texts);
}

int http_progress_callback(void* record, int64_t total_down, int64_t now_down, int64_t total_up,
                           int64_t now_up) {
  curl_http_task* task = static_cast<curl_callback_record*>(record)->task;
  if (stop_signalled(task)) return 1;
  curl_http_response& response = task->response;
  // Totals are kept as their maximum, so a later report of 0 does not erase a known total.
  // grow_body reads total_down as the announced length.
  response.total_down = std::max(response.total_down, total_down);
  response.total_up = std::max(response.total_up, total_up);
  response.now_down = now_down;
  response.now_up = now_up;
  // The caller's hook runs only once bytes have moved.
  if ((now_down > 0 || now_up > 0) && task->progress != nullptr)
    task->progress(response.total_down, now_down, response.total_up, now_up, task);
  return 0;
}

int curl_http_proc(curl_http_task* task) {
  // Without an error buffer there is nowhere to write a text, so the function only returns 1.
  if (task == nullptr || task->error == nullptr) return 1;
  if (task->request_ref == nullptr) task->request_ref = k_default_ref;
  task->error[0] = '\0';
  if (int rc = check_curl_http_task(task); rc != 0) return rc;

  unique_mime mime;
  unique_slist header_list;
  // Record 0 serves the body and the transfer callbacks. Records 1 onward serve the multipart
  // elements.
  int32_t element_records = task->verb == CURL_VERB_MULTIPART_POST ? task->element_count : 1;
  std::unique_ptr<curl_callback_record[]> records(
      new (std::nothrow) curl_callback_record[static_cast<size_t>(element_records) + 1]);
  unique_easy curl(curl_easy_init());
  if (!curl) {
    error_text_set(task->error, "curl_http_proc error curl_easy_init returned null");
    return 2;
  }
  if (!records) {
    error_text_set(task->error, "curl_http_proc error allocating %d bytes for callback data",
                   static_cast<int>(sizeof(curl_callback_record) * (element_records + 1)));
    return 2;
  }
  // Mode 1 marks the transfer in progress. write_callback switches to the download file only while
  // it is set.
  task->mode = 1;
  task->curl_result = 0;
  task->last_progress = 0;
  // The response is cleared before the file and the header array are set, so nothing from an
  // earlier run remains.
  task->response = curl_http_response{};
  task->response.file = task->download_file;
  task->response.header_capacity = CURL_HTTP_HEADER_CAPACITY;
  task->response.headers = static_cast<char**>(
      mem_cache_alloc(task->other_mem, sizeof(char*) * CURL_HTTP_HEADER_CAPACITY));
  if (task->response.headers == nullptr) {
    error_text_set(task->error, "curl_http_proc error allocating %d bytes for response headers",
                   static_cast<int>(sizeof(char*) * CURL_HTTP_HEADER_CAPACITY));
    return 2;
  }
  curl_callback_record* steps = &records[0];
  *steps = curl_callback_record{task, task->body, nullptr};

  // The caller's options first, so that the settings below win over the same options.
  if (int rc = curl_set_options(curl.get(), &task->options, task->error); rc != 0) return rc;

  char curl_error[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  CURLcode set = CURLE_OK;
  // The lambda stops at the first failing option and keeps its id, which is then reported by name.
  CURLoption failed = CURLOPT_URL;
  auto setopt = [&](CURLoption option, auto value) {
    if (set != CURLE_OK) return;
    set = curl_easy_setopt(handle, option, value);
    if (set != CURLE_OK) failed = option;
  };
  setopt(CURLOPT_URL, task->url);
  setopt(CURLOPT_ERRORBUFFER, curl_error);
  if (int rc = build_header_list(task, header_list); rc != 0) return rc;
  // Set after the caller's options, so this list replaces any HTTPHEADER the caller gave.
  // build_header_list has already copied those lines for a simple POST without headers.
  if (header_list) setopt(CURLOPT_HTTPHEADER, header_list.get());
  switch (task->verb) {
    case CURL_VERB_MULTIPART_POST:
      mime = build_curl_mime(handle, task, &records[1]);
      if (!mime) {
        error_text_set(task->error, "curl_http_proc error creating mime");
        return 2;
      }
      setopt(CURLOPT_MIMEPOST, mime.get());
      break;
    case CURL_VERB_PUT:
      setopt(CURLOPT_READFUNCTION, put_read);
      setopt(CURLOPT_READDATA, static_cast<void*>(steps));
      setopt(CURLOPT_SEEKFUNCTION, body_seekfunc);
      setopt(CURLOPT_SEEKDATA, static_cast<void*>(steps));
      setopt(CURLOPT_UPLOAD, 1L);
      setopt(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(task->body->length));
      break;
    case CURL_VERB_SIMPLE_POST:
      setopt(CURLOPT_READFUNCTION, postsimple_read);
      setopt(CURLOPT_READDATA, static_cast<void*>(steps));
      setopt(CURLOPT_SEEKFUNCTION, body_seekfunc);
      setopt(CURLOPT_SEEKDATA, static_cast<void*>(steps));
      setopt(CURLOPT_POST, 1L);
      // libcurl takes a POST's length only from here; without it the body goes chunked.
      setopt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(task->body->length));
      break;
    default:
      setopt(CURLOPT_HTTPGET, 1L);
      break;
  }
  setopt(CURLOPT_HEADERFUNCTION, http_header);
  setopt(CURLOPT_HEADERDATA, static_cast<void*>(steps));
  setopt(CURLOPT_WRITEFUNCTION, write_callback);
  setopt(CURLOPT_WRITEDATA, static_cast<void*>(steps));
  setopt(CURLOPT_XFERINFOFUNCTION, http_progress_callback);
  setopt(CURLOPT_XFERINFODATA, static_cast<void*>(steps));
  setopt(CURLOPT_NOPROGRESS, 0L);
  // Header values, credentials and URLs would otherwise reach the debug output.
  setopt(CURLOPT_VERBOSE, 0L);
  setopt(CURLOPT_NOSIGNAL, 1L);
  // Only HTTP(S), also after a redirect: never a local file or another protocol.
  setopt(CURLOPT_PROTOCOLS_STR, "http,https");
  setopt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (set != CURLE_OK) {
    const curl_easyoption* option = curl_easy_option_by_id(failed);
    error_text_set(task->error, "curl_http_proc error %d setting option %s", static_cast<int>(set),
                   option != nullptr ? option->name : "unknown");
    return 1;
  }

  // A stop signalled before the transfer returns 0 with a text and calls no completion hook.
  if (stop_signalled(task)) {
    error_text_set(task->error, "curl_http_proc hStop signalled");
    task->mode = 0;
    return 0;
  }

  CURLcode result = curl_easy_perform(handle);
  task->curl_result = static_cast<int32_t>(result);
  if (result != CURLE_OK) {
    // A text set by a callback that aborted the transfer is kept. Otherwise the function uses
    // libcurl's buffer, or the text for the code.
    if (task->error[0] == '\0')
      error_text_set(task->error, "curl_error %s",
                     curl_error[0] != '\0' ? curl_error : curl_easy_strerror(result));
  } else {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    task->response.status = static_cast<int32_t>(code);
    // Without a Content-Length header, the content length becomes the number of body bytes
    // received.
    if (!task->response.content_length_seen)
      task->response.content_length = static_cast<int64_t>(task->response.body_length);
  }
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(nullptr));
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(nullptr));
  curl.reset();
  task->mode = 0;
  // The completion hook gets 1 for a transfer that libcurl finished, whatever the HTTP status.
  if (task->completion != nullptr) task->completion(result == CURLE_OK ? 1 : 0, task);
  return 0;
}

// Marks the request as a failure and adds the HTTP status code and reason. A null response gives 0
// and an empty reason.
void transfer_status_response(const curl_http_response* response, api_response* api,
                              request_status* status) {
  status->status = REQUEST_FAILURE;
  c_to_json_context* json = &api->json;
  c_to_json_output* out = &api->json_output;
  c_to_json_begin_object(json, out);
  write_response_status(api, status);
  c_to_json_member(json, out, "status_code");
  c_to_json_int(json, out, response != nullptr ? response->status : 0);
  c_to_json_member(json, out, "status_desc");
  c_to_json_string(
      json, out,
      response != nullptr && response->status_text != nullptr ? response->status_text : "");
  c_to_json_end_object(json, out);
}

// Marks the request as an error, with the text as its description.
void transfer_error_response(request_status* status, api_response* api, const char* text) {
  status->status = REQUEST_ERROR;
  write_description_response(api, status, text);
}

// Marks the request as a success, with no members beyond the status.
void transfer_success_response(request_status* status, api_response* api) {
  status->status = REQUEST_SUCCESS;
  c_to_json_begin_object(&api->json, &api->json_output);
  write_response_status(api, status);
  c_to_json_end_object(&api->json, &api->json_output);
}
