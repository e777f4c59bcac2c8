// The API's route table: path below the base path, verb, method id, body limit, required headers
// and the parser hook that binds the request's data; the method names; the header check with the
// reservation token; and the entry through which the request processor parses and binds a
// request.
#pragma once

#include "platform/http_server.h"
#include "service/request_context.h"

#include <cstdint>

enum api_method : int32_t {
  METHOD_NONE = 0,
  METHOD_INFO = 1,
  METHOD_RESERVE = 2,
  METHOD_SOURCE_OPEN = 3,
  METHOD_SOURCE_ENABLE = 4,
  METHOD_SOURCE_SCAN = 5,
  METHOD_SOURCE_DISABLE = 6,
  METHOD_SOURCE_CLOSE = 7,
  METHOD_CAPABILITIES_GET = 8,
  METHOD_CAPABILITIES_GETDEFAULT = 9,
  METHOD_CAPABILITIES_GETCURRENT = 10,
  METHOD_CAPABILITIES_QUERYSUPPORT = 11,
  METHOD_CAPABILITIES_RESET = 12,
  METHOD_CAPABILITIES_SET = 13,
  METHOD_PROFILE_ADD = 14,
  METHOD_PROFILE_CREATE = 15,
  METHOD_PROFILE_VIEW = 16,
  METHOD_PROFILE_EDIT = 17,
  METHOD_PROFILE_GET = 18,
  METHOD_IMAGE_COUNT = 19,
  METHOD_IMAGE_GET = 20,
  METHOD_IMAGE_THUMBNAIL = 21,
  METHOD_IMAGE_INFO = 22,
  METHOD_IMAGE_TRANSFORM = 23,
  METHOD_IMPORTEDIMAGE_GET = 24,
  METHOD_IMPORTEDIMAGE_INFO = 25,
  METHOD_OUTPUT_CREATE = 26,
  METHOD_OUTPUT_GET = 27,
  METHOD_OUTPUT_UPLOAD = 28,
  METHOD_OUTPUT_COPYTO = 29,
  METHOD_ACQUIRE_FILE = 30,
  METHOD_ACQUIRE_FOLDER = 31,
  METHOD_ACQUIRE_DOWNLOAD = 32,
  METHOD_RELEASE = 33,
  METHOD_UNKNOWN = 34,
  METHOD_EMPTY = 35,
};

enum route_verb : int32_t { ROUTE_GET = 1, ROUTE_POST = 2 };

inline constexpr uint32_t DEFAULT_BODY_LIMIT = 10240;
inline constexpr const char* TOKEN_HEADER = "x-quillscan-token";

struct json_value;

// What a parser hook binds: the route path, and the JSON object of a POST or the decoded pairs
// (key, NUL, value, NUL, ...) of a GET.
struct parser_input {
  const char* method_name;
  json_value* json_request;
  const char* query_elements;
  int num_elements;
};

// 0 ok, 1 other failure, 2 no memory, 3 missing argument, 4 invalid request (text in the context).
using parser_hook = int (*)(request_context* context, parser_input* input, void** parsed);
using header_validator = int (*)(const char* name, const char* value, char* error);

struct header_spec {
  const char* name;
  header_validator validate;
};

struct route_entry {
  const char* path;
  route_verb verb;
  api_method method;
  uint32_t body_limit;  // 0: DEFAULT_BODY_LIMIT
  int header_count;
  const header_spec* headers;
  parser_hook parser;
};

inline constexpr int ROUTE_COUNT = 32;
const route_entry* route_table();

const route_entry* find_route_by_path(const char* path);
const route_entry* find_route_by_id(int method);
// 0, 404 or 405; for GET and POST the method id is given out.
int lookup_route(const char* path, plat_http_verb verb, int* method);
uint32_t route_max_body_size(int method);
const char* request_method_name(int method);

// 0, 1, 2, 4 or 404 (no row); text in error.
int quillscan_validate_headers(int method, header_length_callback get_length,
                               header_value_callback get_value, const plat_http_request* request,
                               char* error);
int validate_app_token(const char* name, const char* value, char* error);

int quillscan_do_request(int method, request_context* context, const char* data, int data_length,
                         void** parsed);
int parse_request(const char* data, int data_length, const route_entry* row,
                  request_context* context, void** parsed);

// The capability-set route's hook: the body's members other than "appref" are the capabilities
// (defined with the capability requests).
int parse_setcapabilities_request(request_context* context, parser_input* input, void** parsed);
int pdfraster_log_callback(const char* file_path, int page, const char* function,
                           const char* message);
