/*
 * Checks and runs the two HTTP transfer requests: uploadoutput sends an output named by the
 * request, and download fetches a body into a temporary output file that is then imported as an
 * acquisition. The member tables bind JSON members to the request structures, and each checker
 * validates and trims them in place. Each handler builds a curl_http_task in two steps (the
 * engine's params, then finish_task), runs it with curl_http_proc and answers from its result.
 * Progress and completion callbacks post pulse events keyed by the appref taken from the task's
 * request_ref. A successful download's task goes to the TWAIN thread's window after the request's
 * status; process_download_acquire_task imports the file and frees the task.
 */
#include "documents/transfer_requests.h"

#include "documents/acquire_requests.h"
#include "documents/document_store.h"
#include "documents/output_get.h"
#include "documents/reading_glue.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/sync.h"
#include "service/error_text.h"
#include "service/logs.h"
#include "service/pulse_events.h"
#include "service/request_dispatch.h"
#include "service/response_envelope.h"
#include "service/routes.h"
#include "twain/request_helpers.h"
#include "twain/twain_thread.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// What tells the two kinds of transfer apart in texts and events.
struct transfer_kind {
  int method;
  const char* ref_prefix;  // request_ref: "<prefix> : <appref>", or the prefix alone
  const char* source;      // the function named in allocation failures
};

// Each source text is the name of the function that builds that kind of task, handed to
// prepare_curl_http_task_params for its allocation failures.
constexpr transfer_kind k_upload = {METHOD_OUTPUT_UPLOAD, "http upload", "quillscan_http_upload"};
constexpr transfer_kind k_download = {METHOD_ACQUIRE_DOWNLOAD, "http download",
                                      "w3Tessivar_prepare_http_download"};

// A null text counts as blank, as an empty one does.
bool blank(const char* text) { return text == nullptr || text[0] == '\0'; }

// The appref of a transfer's events: the text after "<prefix> : ", else the request_ref whole.
const char* event_appref(const curl_http_task* task, const char* prefix) {
  // With prefix "http upload", a ref "http upload : scan7" gives "scan7"; "http upload" alone, as
  // finish_task leaves it without an appref, comes back whole. A null ref gives the empty string.
  const char* ref = task->request_ref != nullptr ? task->request_ref : "";
  size_t length = std::strlen(prefix);
  if (std::strncmp(ref, prefix, length) == 0 && std::strncmp(ref + length, " : ", 3) == 0)
    return ref + length + 3;
  return ref;
}

void post_progress(const transfer_kind& kind, curl_http_task* task, int64_t total, int64_t now) {
  // A repeat of the last count is dropped, unless that count is 0 or below, which is posted every
  // time.
  if (task->last_progress > 0 && task->last_progress == now) return;
  task->last_progress = now;
  post_pulse_progress(kind.method, event_appref(task, kind.ref_prefix), static_cast<long>(total),
                      static_cast<long>(now));
}

// A success posts no error text; a failure posts the task's error, which finish_task points at the
// request's error buffer. The stop wait only polls, with a timeout of 0.
void post_complete(const transfer_kind& kind, int success, curl_http_task* task) {
  // A stop means the reserving client has gone: nobody reads the event.
  if (task->stop != nullptr && plat_wait_one(task->stop, 0) == PLAT_WAIT_OBJECT_0) return;
  post_pulse_transfer_status(kind.method, event_appref(task, kind.ref_prefix),
                             success ? nullptr : task->error);
}

// What both requests do once the engine took their params: the request_ref, the options, the
// error text, the progress and completion functions and the stop event.
int finish_task(const transfer_kind& kind, curl_http_task* task, const char* appref,
                const key_value_map* options, request_context* context, curl_progress_fn progress,
                curl_completion_fn completion) {
  // The bare prefix stays when the appref is blank or its copy cannot be allocated; that
  // allocation failure is not treated as an error.
  task->request_ref = kind.ref_prefix;
  if (!blank(appref)) {
    // Room for " : " (3) and the terminator (1): "http upload" (11) with appref "a1" (2) takes 17
    // bytes for the 16 characters of "http upload : a1".
    size_t bytes = std::strlen(kind.ref_prefix) + std::strlen(appref) + 4;
    if (auto* ref = static_cast<char*>(mem_cache_alloc(context->string_mem, bytes))) {
      std::snprintf(ref, bytes, "%s : %s", kind.ref_prefix, appref);
      task->request_ref = ref;
    }
  }
  // Options are parsed only when some were given; a parse failure returns its result, and the
  // callers then return it without handing the task out.
  if (options->count > 0) {
    if (int rc = prepare_curl_options_from_json(&task->options, options, context->string_mem,
                                                context->other_mem, context->error);
        rc != 0)
      return rc;
  }
  // From here the task's failure text lands in the request's own error buffer, which the handlers
  // turn into the response.
  task->error = context->error;
  task->progress = progress;
  task->completion = completion;
  task->stop = get_curl_stop_event();
  return 0;
}

// The trimmed url is written back. Only the first four letters are compared, so https passes; 4 is
// the result each check here gives for a refused request.
int check_url(const char* prefix, char** url, char* error) {
  *url = trim_spaces(*url);
  if (blank(*url)) {
    error_text_set(error, "%s url cannot be blank", prefix);
    return 4;
  }
  if (std::strncmp(*url, "http", 4) != 0) {
    error_text_set(error, "%s only http supported", prefix);
    return 4;
  }
  return 0;
}

// The method must be one of the two given (letter case counts).
int check_method(const char* prefix, char** method, const char* first, const char* second,
                 char* error) {
  // A missing method is refused before trimming; the trimmed text is written back so later checks
  // compare it.
  if (*method == nullptr) {
    error_text_set(error, "%s method must be %s or %s", prefix, first, second);
    return 4;
  }
  *method = trim_spaces(*method);
  if (std::strcmp(*method, first) != 0 && std::strcmp(*method, second) != 0) {
    error_text_set(error, "%s only %s/%s methods supported not %s", prefix, first, second, *method);
    return 4;
  }
  return 0;
}

// Parts given only as empty objects bind to no maps at all: each then lacks both members.
int check_parts(const char* request, const key_value_map* parts, int32_t count, char* error) {
  // Parts are numbered from 1 in texts; when `parts` is null each of the count is checked with no
  // pairs.
  for (int32_t i = 0; i < count; ++i) {
    const key_value_pair* pairs = parts != nullptr ? parts[i].pairs : nullptr;
    int32_t pair_count = parts != nullptr ? parts[i].count : 0;
    if (int rc = check_addl_parts(request, pairs, pair_count, i + 1, error); rc != 0) return rc;
  }
  return 0;
}

// Names are trimmed and may not be blank; neither names nor values may break the line (that would
// add header lines, or a whole request, of the page's own).
int check_headers(const char* prefix, key_value_map* headers, char* error) {
  // A null pair array means no headers, whatever the count. The trimmed name is written back; a
  // null value is allowed.
  for (int32_t i = 0; headers->pairs != nullptr && i < headers->count; ++i) {
    key_value_pair& pair = headers->pairs[i];
    pair.key = trim_spaces(pair.key);
    if (blank(pair.key)) {
      error_text_set(error, "%s header at index %d is blank", prefix, i + 1);
      return 4;
    }
    if (std::strpbrk(pair.key, "\r\n") != nullptr ||
        (pair.value != nullptr && std::strpbrk(pair.value, "\r\n") != nullptr)) {
      error_text_set(error, "%s header at index %d holds a line break", prefix, i + 1);
      return 4;
    }
  }
  return 0;
}

// Refuses control characters other than tab, and DEL; bytes from 0x80 up pass through the unsigned
// cast. An empty text passes.
bool header_text(const char* text) {
  for (const char* c = text; *c != '\0'; ++c)
    if ((static_cast<unsigned char>(*c) < 0x20 && *c != '\t') || *c == 0x7F) return false;
  return true;
}

// A transfer's task from the request's memory; nullptr with the function's text when there is none.
curl_http_task* allocate_task(request_context* context, const char* function) {
  // Callers answer a null task with 2, the allocation-failure result.
  auto* task =
      static_cast<curl_http_task*>(mem_cache_alloc(context->other_mem, sizeof(curl_http_task)));
  if (task == nullptr)
    error_text_set(context->error, "%s error allocating task %d bytes", function,
                   static_cast<int>(sizeof(curl_http_task)));
  return task;
}

int quillscan_http_upload(request_context* context, output_upload_request* request,
                          plat_handle file, int32_t format, curl_http_task** out) {
  // A failure in either building step returns without setting *out.
  curl_http_task* task = allocate_task(context, "quillscan_http_upload");
  if (task == nullptr) return 2;
  curl_transfer_params params{};
  params.method = request->method;
  params.multi_part = request->multi_part;
  params.url = request->url;
  params.file_name = request->name;
  // TIFF and PDF outputs get their media type; any other format passes nullptr.
  params.content_type = format == OUTPUT_FORMAT_TIFF  ? "image/tif"
                        : format == OUTPUT_FORMAT_PDF ? "application/pdf"
                                                      : nullptr;
  params.field_name = request->filepart_name;
  params.part_count = request->addl_part_count;
  params.parts = request->addl_parts;
  params.header_count = request->headers.count;
  params.headers = request->headers.pairs;
  // The opened output file is sent as the request body.
  params.body_file = file;
  if (int rc = prepare_curl_http_task_params(task, &params, 1, context->string_mem,
                                             context->other_mem, context->error, k_upload.source);
      rc != 0)
    return rc;
  if (int rc = finish_task(k_upload, task, request->appref, &request->options, context,
                           http_upload_progress, http_upload_complete);
      rc != 0)
    return rc;
  *out = task;
  return 0;
}

int w3Tessivar_prepare_http_download(request_context* context, download_acquire_request* request,
                                     plat_handle file, curl_http_task** out) {
  // Unlike the upload, a download has no body file, field name or content type, and may carry a
  // query string.
  curl_http_task* task = allocate_task(context, "w3Tessivar_prepare_http_download");
  if (task == nullptr) return 2;
  curl_transfer_params params{};
  params.method = request->method;
  params.multi_part = request->multi_part;
  params.url = request->url;
  params.query_string = request->query_string;
  params.part_count = request->part_count;
  params.parts = request->parts;
  params.header_count = request->headers.count;
  params.headers = request->headers.pairs;
  if (int rc = prepare_curl_http_task_params(task, &params, 0, context->string_mem,
                                             context->other_mem, context->error, k_download.source);
      rc != 0)
    return rc;
  if (int rc = finish_task(k_download, task, request->appref, &request->options, context,
                           http_download_progress, http_download_complete);
      rc != 0)
    return rc;
  // Set only once the task is complete: the response body is written into this temporary file.
  task->download_file = file;
  *out = task;
  return 0;
}

// Hands the task to the TWAIN thread's window; runs once the request's status event is out, so
// that the page reads the import's events after it. A task the window cannot take is reported to
// the page as a failed import, its file deleted.
void post_download_task(void* data) {
  auto* task = static_cast<download_acquire_task*>(data);
  // Once posted, the task is no longer this function's to free.
  if (plat_post_message(get_twain_window(), WM_DOWNLOAD_TASK, 0, reinterpret_cast<intptr_t>(task)))
    return;
  // The report names no file: the one-element array holds only nullptr.
  const char* no_file[] = {nullptr};
  report_unposted_task(METHOD_ACQUIRE_DOWNLOAD, task->appref, no_file, "download_request",
                       WM_DOWNLOAD_TASK);
  // Freeing the task deletes its temporary file.
  free_download_acquire_task(task);
}

}  // namespace

#define UPLOAD_OFFSET(member) offsetof(output_upload_request, member)

// Each row binds a JSON member to a field of output_upload_request by offset; addl_parts also
// names the field that receives its count and must be an array of objects, and multi_part is
// stored as an int.
const request_member UPLOAD_MEMBERS[UPLOAD_MEMBER_COUNT] = {
    {"name", UPLOAD_OFFSET(name), 0, STORE_TEXT, 1, MEMBER_STRING, 0, 0, nullptr, nullptr},
    {"method", UPLOAD_OFFSET(method), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0, nullptr, nullptr},
    {"multi_part", UPLOAD_OFFSET(multi_part), 0, STORE_INT, 0, MEMBER_BOOL, 0, 0, nullptr, nullptr},
    {"url", UPLOAD_OFFSET(url), 0, STORE_TEXT, 1, MEMBER_STRING, 0, 0, nullptr, nullptr},
    {"filepart_name", UPLOAD_OFFSET(filepart_name), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0, nullptr,
     nullptr},
    {"addl_parts", UPLOAD_OFFSET(addl_parts), UPLOAD_OFFSET(addl_part_count), STORE_KEY_VALUE_MAP,
     0, MEMBER_OBJECT | MEMBER_MUST_BE_ARRAY, 1, TRANSFER_PARTS_MAX, nullptr, nullptr},
    {"headers", UPLOAD_OFFSET(headers), 0, STORE_KEY_VALUE_MAP, 0, MEMBER_OBJECT, 0, 0, nullptr,
     nullptr},
    {"options", UPLOAD_OFFSET(options), 0, STORE_KEY_VALUE_MAP, 0, MEMBER_OBJECT, 0, 0, nullptr,
     nullptr},
    {"appref", UPLOAD_OFFSET(appref), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0, nullptr, nullptr},
};

#undef UPLOAD_OFFSET
#define DOWNLOAD_OFFSET(member) offsetof(download_acquire_request, member)

// pdf_options fills the nested pdf structure, which download_request copies into the task for the
// import.
const request_member DOWNLOAD_MEMBERS[DOWNLOAD_MEMBER_COUNT] = {
    {"url", DOWNLOAD_OFFSET(url), 0, STORE_TEXT, 1, MEMBER_STRING, 0, 0, nullptr, nullptr},
    {"method", DOWNLOAD_OFFSET(method), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0, nullptr, nullptr},
    {"query_string", DOWNLOAD_OFFSET(query_string), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0, nullptr,
     nullptr},
    {"multi_part", DOWNLOAD_OFFSET(multi_part), 0, STORE_INT, 0, MEMBER_BOOL, 0, 0, nullptr,
     nullptr},
    {"parts", DOWNLOAD_OFFSET(parts), DOWNLOAD_OFFSET(part_count), STORE_KEY_VALUE_MAP, 0,
     MEMBER_OBJECT | MEMBER_MUST_BE_ARRAY, 1, TRANSFER_PARTS_MAX, nullptr, nullptr},
    {"headers", DOWNLOAD_OFFSET(headers), 0, STORE_KEY_VALUE_MAP, 0, MEMBER_OBJECT, 0, 0, nullptr,
     nullptr},
    {"options", DOWNLOAD_OFFSET(options), 0, STORE_KEY_VALUE_MAP, 0, MEMBER_OBJECT, 0, 0, nullptr,
     nullptr},
    {"appref", DOWNLOAD_OFFSET(appref), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0, nullptr, nullptr},
    {"pdf_options", DOWNLOAD_OFFSET(pdf), 0, STORE_NESTED, 0, MEMBER_OBJECT, 0, 0, nullptr,
     nullptr},
};

#undef DOWNLOAD_OFFSET

int uploadoutput_request_checker(const char* request, const void* /*source*/, int /*is_json*/,
                                 void* structure, int /*unused*/, char* error) {
  // Order matters: the method is checked before the multi-part rules, which compare it with "put"
  // and rely on it being non-null and one of the two values.
  auto* data = static_cast<output_upload_request*>(structure);
  data->name = trim_spaces(data->name);
  if (blank(data->name)) {
    error_text_set(error, "uploadoutput name cannot be blank");
    return 4;
  }
  if (int rc = check_url("uploadoutput", &data->url, error); rc != 0) return rc;
  if (int rc = check_method("uploadoutput", &data->method, "put", "post", error); rc != 0)
    return rc;
  data->filepart_name = trim_spaces(data->filepart_name);
  // addl_parts require multi_part; multi_part requires POST and a non-blank filepart_name.
  if (!data->multi_part && data->addl_part_count > 0) {
    error_text_set(error, "uploadoutput multi-part is false but addl_parts have been included");
    return 4;
  }
  if (data->multi_part && std::strcmp(data->method, "put") == 0) {
    error_text_set(error, "uploadoutput multi-part only applicable to POST method");
    return 4;
  }
  if (data->multi_part && blank(data->filepart_name)) {
    error_text_set(error, "uploadoutput filepart_name must be provided if multi-part POST");
    return 4;
  }
  // A count with a null parts array is refused here before check_parts runs.
  if (data->addl_part_count > 0 && data->addl_parts == nullptr) {
    error_text_set(error, "uploadoutput num_addl_parts is %d but addl_parts is NULL",
                   data->addl_part_count);
    return 4;
  }
  if (int rc = check_parts(request, data->addl_parts, data->addl_part_count, error); rc != 0)
    return rc;
  return check_headers("uploadoutput", &data->headers, error);
}

// Writes a Content-Type fit for a response header into `out`: a blank type becomes text/plain, one
// with control characters the octet-stream fallback.
void fit_content_type(const char* type, char* out, size_t size) {
  const char* fallback = "application/octet-stream";
  if (blank(type)) type = "text/plain";
  if (!header_text(type)) type = fallback;
  size_t length = std::strlen(type);
  // Only a type that does not fit loses its parameters: with size 32, a 40-character "text/html;
  // charset=..." is cut at ';' to "text/html". A type still empty or too long after the cut falls
  // back.
  if (length >= size) {
    const char* cut = std::strchr(type, ';');
    length = cut != nullptr ? static_cast<size_t>(cut - type) : length;
    while (length > 0 && (type[length - 1] == ' ' || type[length - 1] == '\t')) --length;
    if (length == 0 || length >= size) {
      type = fallback;
      length = std::strlen(fallback);
    }
  }
  // The precision prints only the first `length` characters, so the cut takes effect without a
  // copy.
  std::snprintf(out, size, "%.*s", static_cast<int>(length), type);
}

// Only the upload counts are reported for an upload.
void http_upload_progress(int64_t /*total_down*/, int64_t /*now_down*/, int64_t total_up,
                          int64_t now_up, curl_http_task* task) {
  post_progress(k_upload, task, total_up, now_up);
}

void http_upload_complete(int success, curl_http_task* task) {
  post_complete(k_upload, success, task);
}

int uploadoutput_request(request_context* context, void* request, request_status* status,
                         api_response* response) {
  // appref goes into the status before anything can fail, so every answer from here carries it.
  if (int rc = check_handler_arguments("uploadoutput_request", missing_argument_text::null_checks,
                                       context, request, status, response);
      rc != 0)
    return rc;
  auto* data = static_cast<output_upload_request*>(request);
  status->appref = data->appref;
  plat_handle file = nullptr;
  int32_t format = 0;
  // A null file ends the request with the opener's result, even when that is 0.
  if (int rc = open_requested_output(context, data->name, status, response, &file, &format);
      rc != 0 || file == nullptr)
    return rc;
  curl_http_task* task = nullptr;
  if (int rc = quillscan_http_upload(context, data, file, format, &task); rc != 0) return rc;
  // curl_http_proc returns with the transfer's outcome in the task; the parsed options are freed
  // whatever it returned, and a failure of its own returns without a response.
  int rc = curl_http_proc(task);
  free_curl_options(&task->options);
  if (rc != 0) return rc;

  const curl_http_response& answer = task->response;
  // A curl failure answers from the request's error buffer, which is the task's error text; a 200
  // with a body answers with that body; a 200 without one, a plain success; any other status, that
  // status.
  if (task->curl_result != 0) {
    transfer_error_response(status, response, context->error);
  } else if (answer.status == 200 && answer.body_length > 0) {
    // The server's own body, as many bytes as arrived (not what its header announced).
    status->status = REQUEST_SUCCESS;
    // The body goes out as the buffer response, returned before the JSON data source is set.
    prepare_buffer_data_source(context, response);
    response->buffer = answer.body;
    response->buffer_size = static_cast<uint32_t>(answer.body_length);
    fit_content_type(get_response_header(&answer, "Content-Type"), response->content_type,
                     sizeof response->content_type);
    context->error[0] = '\0';
    return 0;
  } else if (answer.status == 200) {
    transfer_success_response(status, response);
  } else {
    transfer_status_response(&answer, response, status);
  }
  prepare_jsonresponse_data_source(context, response);
  context->error[0] = '\0';
  return 0;
}

int download_request_checker(const char* request, const void* /*source*/, int /*is_json*/,
                             void* structure, int /*unused*/, char* error) {
  auto* data = static_cast<download_acquire_request*>(structure);
  // Same order as the upload: url, then method, so the get/post comparisons below see a trimmed,
  // known method.
  if (int rc = check_url("download", &data->url, error); rc != 0) return rc;
  if (int rc = check_method("download", &data->method, "get", "post", error); rc != 0) return rc;
  bool get = std::strcmp(data->method, "get") == 0;
  // A query string is only for get, and is trimmed only once that is known.
  if (data->query_string != nullptr) {
    if (!get) {
      error_text_set(error, "download query_string can only be provided with get method");
      return 4;
    }
    data->query_string = trim_spaces(data->query_string);
  }
  // multi_part requires post, and parts require multi_part; a count with a null parts array goes
  // on to check_parts, which passes each part no pairs.
  if (data->multi_part && get) {
    error_text_set(error, "download multi-part only applicable to POST method");
    return 4;
  }
  if (!data->multi_part && data->part_count > 0) {
    error_text_set(error, "download multi-part is false but parts have been included");
    return 4;
  }
  if (int rc = check_parts(request, data->parts, data->part_count, error); rc != 0) return rc;
  return check_headers("download", &data->headers, error);
}

void free_download_acquire_task(download_acquire_task* task) {
  // Takes a task at any step of download_request: null members are skipped. The file handle is
  // closed before the file is deleted, and its name freed only after the delete used it.
  if (task == nullptr) return;
  if (task->file != nullptr) plat_close_handle(task->file);
  std::free(task->appref);
  if (task->file_name != nullptr) plat_delete_file(task->file_name);
  if (task->claim != nullptr) plat_close_handle(task->claim);
  std::free(task->file_name);
  std::free(task);
}

int process_download_acquire_task(download_acquire_task* task, char* error) {
  // A null task returns 0; any other is freed at the end and its temporary file deleted, whatever
  // the import returns.
  if (task == nullptr) return 0;
  int pages = 0;
  int hit_max = 0;
  int rc = 0;
  // The download is read in the reading process, as a picked file is; the file stays the
  // service's (named and claimed) until the task ends.
  rc = import_file_apart(METHOD_ACQUIRE_DOWNLOAD, task->appref, task->file_name, INT_MAX, &pages,
                         &hit_max, &task->pdf, error);
  // The reading process is ended after each import, failed or not.
  end_reading_process();
  // A result of 6 from the import counts as success: nothing is reported and 0 is returned.
  if (rc == 6) rc = 0;
  // As its pages do, the event names no file: the temporary file is the service's own.
  if (rc != 0)
    report_stopped_import(METHOD_ACQUIRE_DOWNLOAD, task->appref, nullptr,
                          "process_download_acquire_task", error);
  // The completed event is posted for every task, after a stopped-import report when there was
  // one.
  post_acquire_completed(METHOD_ACQUIRE_DOWNLOAD, task->appref);
  free_download_acquire_task(task);
  return rc;
}

void http_download_progress(int64_t total_down, int64_t now_down, int64_t /*total_up*/,
                            int64_t /*now_up*/, curl_http_task* task) {
  post_progress(k_download, task, total_down, now_down);
}

void http_download_complete(int success, curl_http_task* task) {
  post_complete(k_download, success, task);
}

void http_download_response(const curl_http_response* answer, api_response* api,
                            request_status* status) {
  // The answer is a JSON object: the request status, the server's Content-Type only when it sent
  // one, and the response's content_length.
  status->status = REQUEST_SUCCESS;
  c_to_json_context* json = &api->json;
  c_to_json_output* out = &api->json_output;
  c_to_json_begin_object(json, out);
  write_response_status(api, status);
  if (const char* type = get_response_header(answer, "Content-Type")) {
    c_to_json_member(json, out, "content-type");
    c_to_json_string(json, out, type);
  }
  c_to_json_member(json, out, "content-length");
  c_to_json_long(json, out, static_cast<long>(answer->content_length));
  c_to_json_end_object(json, out);
}

int download_request(request_context* context, void* request, request_status* status,
                     api_response* response) {
  if (int rc = check_handler_arguments("download_request", missing_argument_text::null_checks,
                                       context, request, status, response);
      rc != 0)
    return rc;
  auto* data = static_cast<download_acquire_request*>(request);
  // calloc zeroes the task, so free_download_acquire_task can end it at any step below with
  // members not yet set.
  auto* task = static_cast<download_acquire_task*>(std::calloc(1, sizeof(download_acquire_task)));
  if (task == nullptr) {
    error_text_set(context->error, "error allocating download_acquire_task structure");
    return 2;
  }
  status->appref = data->appref;
  task->pdf = data->pdf;
  copy_current_token(task->reservation, sizeof task->reservation);
  // The appref is copied because the task outlives the request; a blank one stays null. This
  // failure frees the bare task, since nothing else is held yet.
  if (!blank(data->appref) && (task->appref = strdup(data->appref)) == nullptr) {
    std::free(task);
    error_text_set(context->error, "error allocating download_acquire_task structure");
    return 2;
  }
  // The name comes with a claim handle, both released with the task.
  if (int rc = get_new_output_filename(&task->file_name, &task->claim, context->error); rc != 0) {
    free_download_acquire_task(task);
    return rc;
  }
  // create_always makes a new empty file under the claimed name, replacing any left there.
  task->file = plat_file_open(task->file_name, plat_file_access::read_write,
                              plat_file_disposition::create_always, 0);
  if (task->file == nullptr) {
    uint32_t code = plat_last_error();
    error_text_set(context->error, "download_request error opening temp file %s error (%ld) %s",
                   task->file_name, static_cast<long>(code), system_error_text(code));
    free_download_acquire_task(task);
    return 1;
  }
  curl_http_task* transfer = nullptr;
  // The transfer writes into the task's file handle; the task keeps owning the file.
  if (int rc = w3Tessivar_prepare_http_download(context, data, task->file, &transfer); rc != 0) {
    free_download_acquire_task(task);
    return rc;
  }
  int rc = curl_http_proc(transfer);
  free_curl_options(&transfer->options);
  if (rc != 0) {
    free_download_acquire_task(task);
    return rc;
  }
  const curl_http_response& answer = transfer->response;
  // On failure the task is freed at once, deleting its file, and the answer goes out as JSON.
  if (transfer->curl_result != 0 || answer.status != 200) {
    // Other answers' bodies stayed in memory: nothing went into the file.
    free_download_acquire_task(task);
    if (transfer->curl_result != 0)
      transfer_error_response(status, response, context->error);
    else
      transfer_status_response(&answer, response, status);
    prepare_jsonresponse_data_source(context, response);
    context->error[0] = '\0';
    return 0;
  }
  // After the success answer the task is handed to post_download_task; from here download_request
  // no longer owns it.
  http_download_response(&answer, response, status);
  prepare_jsonresponse_data_source(context, response);
  after_request_status(post_download_task, task);
  context->error[0] = '\0';
  return 0;
}
