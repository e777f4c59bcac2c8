// The requests that list the scanners and open, close and disable one: info, twain/source/open,
// twain/source/close (TWAIN thread) and twain/source/disable (request processor).
#pragma once

#include "service/request_context.h"
#include "twain/twain_types.h"

#include <cstdint>

struct twn_session;

// How an open finds its source.
enum opensource_option : int32_t {
  OPENSOURCE_BY_NAME = 1,
  OPENSOURCE_DIALOG = 2,
  OPENSOURCE_DEFAULT = 3,
};

// The longest product name a TWAIN identity holds.
inline constexpr int OPENSOURCE_NAME_MAX = 33;

struct opensource_request_data {
  int32_t option;  // set by "dialog" or "default", else by the request check
  char* name;
  char* appref;
};

// Converter of "dialog" and "default"; request check of the whole open request.
int opensource_options(const char* request, const char* member, const void* value, int is_json,
                       void* destination, mem_cache* string_mem, mem_cache* other_mem, char* error);
int opensource_request(const char* request, const void* source, int is_json, void* structure,
                       int unused, char* error);

int quillscan_info(request_context* context, void* request, request_status* status,
                   api_response* response);
int quillscan_opensource(request_context* context, void* request, request_status* status,
                         api_response* response);
int quillscan_closesource(request_context* context, void* request, request_status* status,
                          api_response* response);
int quillscan_disablesource(request_context* context, void* request, request_status* status,
                            api_response* response);

// Opens the source of that product name (empty: the manager's default) as the first open source
// of the session: the result of twn_opends. The identity is given back as the manager filled it.
int open_source_by_name(twn_session* session, const char* name, TW_IDENTITY* opened = nullptr);
// Whether the session has an open source (the first one in state 4 or higher).
bool source_is_open(const twn_session* session);
// The answer of a TWAIN request that failed or succeeded without more to say: the envelope and,
// with status failure, the twain_error block; the JSON data source is installed.
void write_twain_status_response(request_context* context, api_response* response,
                                 const request_status* status, int return_code, int condition_code);
