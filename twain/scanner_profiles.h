// Scanner profiles: a source's own custom data (DAT_CUSTOMDSDATA) kept under a name in the
// reservation's profiles store. create, view and edit show the source's settings dialog alone
// and, on OK, store what it holds; get hands a stored profile back as base64 text.
#pragma once

#include "platform/types.h"
#include "service/request_context.h"
#include "twain/twain_types.h"

#include <cstddef>
#include <cstdint>

struct twn_session;

inline constexpr size_t PROFILE_NAME_MAX = 127;

// create, view, edit, get; add also has "data" (the profile in base64).
struct profile_request_data {
  char* name;
  char* appref;
  char* data;
};

// The whole-request checker of every twain/profile/* request.
int profiles_request_checker(const char* request, const void* source, int is_json, void* structure,
                             int unused, char* error);

// Loads the stored profile of that name into source 0. 0 when the source was asked (its refusal
// comes back in the out codes, 0 and 0 when it took the block); 1 no store or no such profile,
// 2 out of memory (text in the context's error).
int set_scanner_profile(request_context* context, const char* name, int* return_code,
                        int* condition_code);
// Stores the custom data of source 0 under the name (replace: an existing profile, else a new
// one): 0 (a refusal of the source leaves its codes in rc and cc), 1, 2 or 3 with the text in
// error.
int save_scanner_profile(twn_session* session, const char* name, int replace, int* rc, int* cc,
                         char* error);
// The TWQC_ flags of CAP_CUSTOMDSDATA, 0 when it is not supported or the query failed (its
// codes then in rc and cc).
TW_INT32 source_supports_profiles(int* cc, twn_session* session, int* rc);
// {"method", "status", "appref"?, "twain_error" (status 1), "error_context"?} as the answer.
void write_profile_response(request_context* context, request_status* status,
                            api_response* response, int rc, int cc, const char* context_text);

// The profile dialog: which request put it up and the name it saves under (empty for view).
void set_profile_ui(int method, const char* name);
// The source callback while a profile dialog is up (TWAIN thread).
int process_profile_message(twn_session* session, TW_EVENT* event, const plat_handle* waits,
                            int wait_count, const char* appref, char* error);

// twain/profile/create, view and edit (TWAIN thread): the source's settings dialog shown alone
// (its source reopened when none is open); the dialog's end is process_profile_message's.
int w3Tessivar_profile_create(request_context* context, void* request, request_status* status,
                              api_response* response);
int w3Tessivar_profile_view(request_context* context, void* request, request_status* status,
                            api_response* response);
int w3Tessivar_profile_edit(request_context* context, void* request, request_status* status,
                            api_response* response);

// twain/profile/get (request processor): the stored bytes as base64 text.
int w3Tessivar_profile_get(request_context* context, void* request, request_status* status,
                           api_response* response);
