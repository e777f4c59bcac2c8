// The six capability requests of the open source (get, getdefault, getcurrent, querysupport,
// reset and set): their request structures, the set body's own parser, one pass over the named
// capabilities per request, and the answers. They run on the TWAIN thread.
#pragma once

#include "service/request_context.h"
#include "service/routes.h"
#include "twain/capability_values.h"

#include <cstdint>

inline constexpr int CAPABILITIES_MAX_NAMES = 100;

// get, getdefault, getcurrent, querysupport and reset.
struct capabilities_request_data {
  int32_t count;
  char** capabilities;
  int32_t mnenomics;  // spelled as the API spells it
  char* appref;
  uint32_t* ids;  // per name the capability id, 0 when unknown (filled by the handler)
};

// The JSON forms of a set value that are objects (descriptors "rangedata" and "enumdata").
struct rangedata {
  int32_t min_value;
  int32_t max_value;
  int32_t step_size;
  int32_t default_value;
  int32_t current_value;
};

struct enumdata {
  int32_t count;
  char** values;
  int32_t default_index;
  int32_t current_index;
};

struct capability_texts {
  int32_t count;
  char** values;
};

// One value of a set request; the member that its kind names is set.
struct capability_set_value {
  const char* text;         // one value
  rangedata* range;         // range
  enumdata* enumeration;    // enumeration
  capability_texts* array;  // array
};

struct setcapabilities_request_data {
  int32_t count;
  char** names;
  int32_t* kinds;  // capability_kind
  capability_set_value* values;
  char* appref;
  uint32_t* ids;  // filled by the handler
};

// The result of one pass: per name the return code and condition code (both -1 until the name's
// call ran), and what the request reads back.
struct capabilities_result {
  int32_t total;
  int32_t ok;
  int32_t* return_codes;
  int32_t* condition_codes;
  TW_UINT16* item_types;     // get
  int32_t* kinds;            // get
  capability_value* values;  // get
  int32_t* flags;            // querysupport
};

// The request descriptors' checker of the five requests: trims every name; blank ones fail.
int capabilities_request_checker(const char* request, const void* source, int is_json,
                                 void* structure, int unused, char* error);

// Resolution: a name of decimal digits is an id, any other a name (case ignored, prefix
// optional). The ids are stored per name; found gives how many resolved.
void resolve_capability_names(twn_session* session, capabilities_request_data* request, int* found);
void resolve_set_capability_names(twn_session* session, setcapabilities_request_data* request,
                                  int* found);

int do_initial_alloc_get(request_context* context, int total, capabilities_result* result);
int do_initial_alloc_set_reset(request_context* context, int total, capabilities_result* result);
int do_initial_alloc_querysupport(request_context* context, int total, capabilities_result* result);

// The passes: 0, or 1 or 2 with the text in the context.
int get_capabilities(request_context* context, capabilities_request_data* request,
                     capabilities_result* result, int* found);
int getdefault_capabilities(request_context* context, capabilities_request_data* request,
                            capabilities_result* result, int* found);
int getcurrent_capabilities(request_context* context, capabilities_request_data* request,
                            capabilities_result* result, int* found);
int querysupport_capabilities(request_context* context, capabilities_request_data* request,
                              capabilities_result* result, int* found);
int reset_capabilities(request_context* context, capabilities_request_data* request,
                       capabilities_result* result, int* found);
int set_capabilities(request_context* context, setcapabilities_request_data* request,
                     capabilities_result* result, int* found);

// Handlers (request context, parsed request, status, response): 0 once answered; 1, 2 or 3 with
// the text in the context.
int w3Tessivar_capabilities_get(request_context* context, void* request, request_status* status,
                                api_response* response);
int quillscan_capabilities_getdefault(request_context* context, void* request,
                                      request_status* status, api_response* response);
int quillscan_capabilities_getcurrent(request_context* context, void* request,
                                      request_status* status, api_response* response);
int quillscan_capabilities_querysupport(request_context* context, void* request,
                                        request_status* status, api_response* response);
int quillscan_capabilities_reset(request_context* context, void* request, request_status* status,
                                 api_response* response);
int quillscan_capabilities_set(request_context* context, void* request, request_status* status,
                               api_response* response);
