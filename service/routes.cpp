/*
 * Holds the API's route table and the steps that turn a request into bound data. lookup_route maps
 * path and verb to a method id; quillscan_validate_headers runs each header the row requires
 * through its validator; quillscan_do_request checks the context and data against the row, and
 * parse_request decodes a GET query string or a POST JSON object and hands it to the row's parser
 * hook. validate_app_token compares the token header with the current app token, so routes built
 * with ROUTE only succeed while a reservation is held.
 */
#include "service/routes.h"

#include "service/error_text.h"
#include "service/json/json_parser.h"
#include "service/logs.h"
#include "service/query_string.h"
#include "service/request_binder.h"
#include "service/request_dispatch.h"

#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Header values shorter than this fit in a stack buffer; longer ones get a heap buffer.
constexpr int k_header_buffer_size = 128;

const header_spec k_token_headers[] = {{TOKEN_HEADER, validate_app_token}};

// Rows built with this get body limit 0, meaning DEFAULT_BODY_LIMIT (10240), and exactly one
// required header, the token. info and reserve are written out with no headers so they work before
// any token exists.
#define ROUTE(path, verb, id, parser) \
  { path, verb, id, 0, 1, k_token_headers, parser }

// Lookups scan linearly and take the first match, so each path and each method id must appear
// once. A null parser means the route accepts no data; METHOD_SOURCE_SCAN has a name but no row.
const route_entry k_routes[ROUTE_COUNT] = {
    {"info", ROUTE_GET, METHOD_INFO, 0, 0, nullptr, nullptr},
    {"reserve", ROUTE_POST, METHOD_RESERVE, 0, 0, nullptr, parse_json_request},
    ROUTE("twain/source/open", ROUTE_POST, METHOD_SOURCE_OPEN, parse_json_request),
    ROUTE("twain/capabilities/get", ROUTE_POST, METHOD_CAPABILITIES_GET, parse_json_request),
    ROUTE("twain/capabilities/getcurrent", ROUTE_POST, METHOD_CAPABILITIES_GETCURRENT,
          parse_json_request),
    ROUTE("twain/capabilities/getdefault", ROUTE_POST, METHOD_CAPABILITIES_GETDEFAULT,
          parse_json_request),
    ROUTE("twain/capabilities/querysupport", ROUTE_POST, METHOD_CAPABILITIES_QUERYSUPPORT,
          parse_json_request),
    ROUTE("twain/capabilities/reset", ROUTE_POST, METHOD_CAPABILITIES_RESET, parse_json_request),
    ROUTE("twain/capabilities/set", ROUTE_POST, METHOD_CAPABILITIES_SET,
          parse_setcapabilities_request),
    ROUTE("twain/source/enable", ROUTE_POST, METHOD_SOURCE_ENABLE, parse_json_request),
    ROUTE("image/count", ROUTE_GET, METHOD_IMAGE_COUNT, nullptr),
    ROUTE("image/get", ROUTE_GET, METHOD_IMAGE_GET, parse_querystring_request),
    ROUTE("image/thumbnail", ROUTE_GET, METHOD_IMAGE_THUMBNAIL, parse_querystring_request),
    ROUTE("image/info", ROUTE_GET, METHOD_IMAGE_INFO, parse_querystring_request),
    ROUTE("image/transform", ROUTE_POST, METHOD_IMAGE_TRANSFORM, parse_json_request),
    ROUTE("importedimage/get", ROUTE_GET, METHOD_IMPORTEDIMAGE_GET, parse_querystring_request),
    ROUTE("importedimage/info", ROUTE_GET, METHOD_IMPORTEDIMAGE_INFO, parse_querystring_request),
    ROUTE("twain/source/disable", ROUTE_POST, METHOD_SOURCE_DISABLE, nullptr),
    ROUTE("twain/source/close", ROUTE_POST, METHOD_SOURCE_CLOSE, nullptr),
    ROUTE("output/create", ROUTE_POST, METHOD_OUTPUT_CREATE, parse_json_request),
    ROUTE("output/get", ROUTE_GET, METHOD_OUTPUT_GET, parse_querystring_request),
    ROUTE("output/upload", ROUTE_POST, METHOD_OUTPUT_UPLOAD, parse_json_request),
    ROUTE("output/copyto", ROUTE_POST, METHOD_OUTPUT_COPYTO, parse_json_request),
    ROUTE("acquire/file", ROUTE_POST, METHOD_ACQUIRE_FILE, parse_json_request),
    ROUTE("acquire/folder", ROUTE_POST, METHOD_ACQUIRE_FOLDER, parse_json_request),
    ROUTE("acquire/download", ROUTE_POST, METHOD_ACQUIRE_DOWNLOAD, parse_json_request),
    ROUTE("twain/profile/create", ROUTE_POST, METHOD_PROFILE_CREATE, parse_json_request),
    ROUTE("twain/profile/view", ROUTE_POST, METHOD_PROFILE_VIEW, parse_json_request),
    ROUTE("twain/profile/edit", ROUTE_POST, METHOD_PROFILE_EDIT, parse_json_request),
    ROUTE("twain/profile/add", ROUTE_POST, METHOD_PROFILE_ADD, parse_json_request),
    ROUTE("twain/profile/get", ROUTE_GET, METHOD_PROFILE_GET, parse_querystring_request),
    ROUTE("release", ROUTE_POST, METHOD_RELEASE, nullptr),
};

#undef ROUTE

// Indexed directly by api_method value, so the order must follow the enum numbering exactly: 36
// entries from METHOD_NONE (0) to METHOD_EMPTY (35).
const char* const k_method_names[] = {
    "none",
    "info",
    "reserve",
    "twain/source/open",
    "twain/source/enable",
    "twain/source/scan",
    "twain/source/disable",
    "twain/source/close",
    "twain/capabilities/get",
    "twain/capabilities/getdefault",
    "twain/capabilities/getcurrent",
    "twain/capabilities/querysupport",
    "twain/capabilities/reset",
    "twain/capabilities/set",
    "twain/profile/add",
    "twain/profile/create",
    "twain/profile/view",
    "twain/profile/edit",
    "twain/profile/get",
    "image/count",
    "image/get",
    "image/thumbnail",
    "image/info",
    "image/transform",
    "importedimage/get",
    "importedimage/info",
    "output/create",
    "output/get",
    "output/upload",
    "output/copyto",
    "acquire/file",
    "acquire/folder",
    "acquire/download",
    "release",
    "unknown",
    "",
};

}  // namespace

const route_entry* route_table() { return k_routes; }

const route_entry* find_route_by_path(const char* path) {
  if (path == nullptr) return nullptr;
  // Exact, case-sensitive comparison of the whole path.
  for (const route_entry& row : k_routes)
    if (std::strcmp(row.path, path) == 0) return &row;
  return nullptr;
}

const route_entry* find_route_by_id(int method) {
  for (const route_entry& row : k_routes)
    if (row.method == method) return &row;
  return nullptr;
}

// Returns 404 for an unknown path and 405 when a GET or POST does not match the row's verb. For
// any other verb the row's verb is not checked and *method is left untouched.
int lookup_route(const char* path, plat_http_verb verb, int* method) {
  const route_entry* row = find_route_by_path(path);
  if (row == nullptr) return 404;
  if (verb == plat_http_verb::get || verb == plat_http_verb::post) {
    route_verb wanted = verb == plat_http_verb::get ? ROUTE_GET : ROUTE_POST;
    if (row->verb != wanted) return 405;
    if (method != nullptr) *method = row->method;
  }
  return 0;
}

uint32_t route_max_body_size(int method) {
  const route_entry* row = find_route_by_id(method);
  if (row == nullptr) return 0;
  // For example, every ROUTE row has body_limit 0 and so gets 10240; an unknown method id gets 0.
  return row->body_limit != 0 ? row->body_limit : DEFAULT_BODY_LIMIT;
}

const char* request_method_name(int method) {
  // The range check guards the array index: 35 gives "", 36 or -1 gives "unknown".
  if (method < 0 || method > METHOD_EMPTY) return "unknown";
  return k_method_names[method];
}

int quillscan_validate_headers(int method, header_length_callback get_length,
                               header_value_callback get_value, const plat_http_request* request,
                               char* error) {
  const route_entry* row = find_route_by_id(method);
  if (row == nullptr) return 404;
  // Headers are checked in row order and the first failure ends the check.
  for (int i = 0; i < row->header_count; ++i) {
    const header_spec& spec = row->headers[i];
    int length = get_length(spec.name, request);
    if (length < 0) {
      error_text_set(error, "header '%s' is not available", spec.name);
      return 1;
    }
    char small[k_header_buffer_size];
    std::unique_ptr<char[]> large;
    char* buffer = small;
    int size = k_header_buffer_size;
    // A 200-byte value gets a 201-byte heap buffer that also holds the terminator; a 127-byte
    // value still fits the 128-byte stack buffer. The heap buffer is freed at the end of each loop
    // pass.
    if (length >= k_header_buffer_size) {
      large.reset(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
      if (!large) {
        error_text_set(error, "quillscan_validate_headers error allocating size %d", length + 1);
        return 2;
      }
      buffer = large.get();
      size = length + 1;
    }
    if (get_value(spec.name, buffer, size, request) != 0) {
      error_text_set(error, "quillscan_validate_headers error retrieving header '%s' of len %d",
                     spec.name, length);
      return 1;
    }
    // The validator's code is returned as is; validate_app_token always uses 4.
    if (int rc = spec.validate(spec.name, buffer, error); rc != 0) return rc;
  }
  return 0;
}

// The header name is compared case-insensitively, the value exactly against the current token. An
// empty current token rejects every value, so token-checked routes fail before reserve and after
// release.
int validate_app_token(const char* name, const char* value, char* error) {
  if (name == nullptr) {
    error_text_set(error, "validate_app_token header is NULL");
    return 4;
  }
  if (strcasecmp(name, TOKEN_HEADER) != 0) {
    error_text_set(error, "validate_app_token header %s not expected", name);
    return 4;
  }
  if (value == nullptr) {
    error_text_set(error, "validate_app_token header %s value is NULL", name);
    return 4;
  }
  if (value[0] == '\0') {
    error_text_set(error, "validate_app_token header %s value is blank", name);
    return 4;
  }
  std::string current = current_app_token();
  if (current.empty() || current != value) {
    error_text_set(error, "validate_app_token header %s not valid", name);
    return 4;
  }
  return 0;
}

int quillscan_do_request(int method, request_context* context, const char* data, int data_length,
                         void** parsed) {
  // Without a context there is no error buffer, so 3 is returned with no text.
  if (context == nullptr) return 3;
  // Stale text from an earlier request is cleared before any check can add its own.
  context->error[0] = '\0';
  if (context->jsonctx == nullptr || context->string_mem == nullptr ||
      context->other_mem == nullptr) {
    error_text_set(
        context->error,
        "quillscan_do_request jsonctx == NULL || string_mem == NULL || other_mem == NULL");
    return 3;
  }
  const route_entry* row = find_route_by_id(method);
  if (row == nullptr) {
    error_text_set(context->error, "quillscan_do_request method %d unknown", method);
    return 1;
  }
  // A length of 0 with non-null data means the length is taken from the terminator.
  if (data != nullptr && data_length == 0) data_length = static_cast<int>(std::strlen(data));
  // A route without a parser succeeds only with no data; a route with one requires data.
  if (row->parser == nullptr) {
    if (data == nullptr) return 0;
    error_text_set(context->error,
                   "quillscan_parse_request  method %d data_len %d but no parser defined", method,
                   data_length);
    return 1;
  }
  if (data == nullptr) {
    error_text_set(context->error,
                   "quillscan_parse_request method %d data_len 0 but have parser defined", method);
    return 1;
  }
  return parse_request(data, data_length, row, context, parsed);
}

int parse_request(const char* data, int data_length, const route_entry* row,
                  request_context* context, void** parsed) {
  parser_input input{row->path, nullptr, nullptr, 0};
  if (row->verb == ROUTE_GET) {
    char* pairs = nullptr;
    int count = 0;
    int rc = parse_http_query_string(data, data_length, &pairs, &count);
    if (rc != 0) {
      error_text_set(context->error,
                     "parse_request error from parse_http_query_string %d for data %s", rc, data);
      return 1;
    }
    // A GET route with a parser needs at least one decoded pair; an empty query string is rejected
    // here.
    if (pairs == nullptr || count == 0) {
      std::free(pairs);
      error_text_set(context->error,
                     "parse_request query_elements == NULL || num_elements == 0 data %s", data);
      return 1;
    }
    input.query_elements = pairs;
    input.num_elements = count;
    rc = row->parser(context, &input, parsed);
    // The pairs are freed right after the hook returns, so a hook must copy anything it keeps from
    // query_elements.
    std::free(pairs);
    return rc;
  }
  if (row->verb == ROUTE_POST) {
    int line = 0;
    int column = 0;
    json_value* value = json_parse(context->jsonctx, data, &line, &column);
    if (value == nullptr) {
      error_text_set(context->error, "parse_request : error parsing json row %d col %d", line,
                     column);
      return 1;
    }
    // Only a top-level JSON object is accepted; anything else is freed and rejected.
    if (value->kind != json_kind::object) {
      json_value_free(context->jsonctx, value);
      error_text_set(context->error, "parse_request : json is not an object");
      return 1;
    }
    input.json_request = value;
    int rc = row->parser(context, &input, parsed);
    // The parsed value is freed after the hook, so the bound request must not point into it.
    json_value_free(context->jsonctx, value);
    return rc;
  }
  error_text_set(context->error, "parse_request : method kind unknown %d for url %s",
                 static_cast<int>(row->verb), row->path);
  return 1;
}

int pdfraster_log_callback(const char* file_path, int page, const char* function,
                           const char* message) {
  // Nothing is logged unless debug logging is on, and 0 is returned either way. Null fields are
  // logged as empty text.
  if (!debug_logging_on()) return 0;
  char text[ERROR_TEXT_SIZE];
  error_text_set(text, "file %s page %d func %s msg %s", file_path != nullptr ? file_path : "",
                 page, function != nullptr ? function : "", message != nullptr ? message : "");
  write_debug_log("pdfraster", file_path != nullptr ? file_path : "", text);
  return 0;
}
