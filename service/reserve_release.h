// The two methods of the service core itself: reserve, which creates the reservation (token,
// document store, profiles store, pulse stream, tray text), and release, which ends it.
#pragma once

#include "service/request_context.h"
#include "service/request_descriptors.h"

struct submitted_request;

// What the reserve answer carries.
struct reserve_answer {
  const char* app_name;
  const char* token;        // success only
  int inactive_limit_mins;  // success only
  const struct addon_pair* addons;
  int addon_count;
};

// 0, 1, 2 or 3: the reserve handler.
int quillscan_reserve(request_context* context, reserve_request_data* request,
                      request_status* status, api_response* response);
void write_reserve_response(const request_status* status, const reserve_answer* answer,
                            api_response* response);
int list_available_addons(reserve_answer* answer, mem_cache* text_mem, mem_cache* array_mem);

// Run by dispatch on the request processor; the result is the method's.
int reserve_road(submitted_request* request);
int release_road(submitted_request* request);
