// Scanner profiles: the checker of the profile requests, saving and reading stored custom data,
// the source callback of the profile dialog and twain/profile/get.
#include "twain/scanner_profiles.h"

#include "service/base64.h"
#include "service/error_text.h"
#include "service/keyvalue_store.h"
#include "service/pulse_events.h"
#include "service/request_binder.h"
#include "service/request_dispatch.h"
#include "service/response_envelope.h"
#include "service/routes.h"
#include "twain/source_requests.h"
#include "twain/twain_error.h"
#include "twain/twain_thread.h"
#include "twain/twn_catalogue.h"
#include "twain/twn_layer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Return codes of this file: 1 local failure, 2 memory, 3 missing argument, 4 refused request. A
// source's own refusal is not among them; it goes out through rc and cc with 0.
constexpr int k_failed = 1;
constexpr int k_no_memory = 2;
constexpr int k_missing = 3;
constexpr int k_invalid = 4;

// The profile dialog that is up, if any (TWAIN thread only).
struct profile_ui_state {
  // Set by set_profile_ui once profile_ui_request has shown the dialog and read by
  // process_profile_message when the source closes it; method decides whether and how settings are
  // saved.
  int method = 0;
  // Room for PROFILE_NAME_MAX characters and the terminator; longer text is cut by set_profile_ui.
  char name[PROFILE_NAME_MAX + 1] = {};
};
profile_ui_state profile_ui;

// Lets heap_bytes release malloc'd buffers with free on every return path.
struct free_deleter {
  void operator()(void* p) const { std::free(p); }
};
using heap_bytes = std::unique_ptr<uint8_t, free_deleter>;

// add and create must name a profile not yet stored; view, edit and get must name a stored one.
// Any other request is refused by the checker.
bool needs_new_name(const char* request) {
  return std::strcmp(request, "twain/profile/add") == 0 ||
         std::strcmp(request, "twain/profile/create") == 0;
}

bool needs_existing_name(const char* request) {
  return std::strcmp(request, "twain/profile/view") == 0 ||
         std::strcmp(request, "twain/profile/edit") == 0 ||
         std::strcmp(request, "twain/profile/get") == 0;
}

// The source's custom data block, freed whatever happens to it.
struct custom_data_block {
  // Ties the handle the source hands over to the scope, so every return after twn_get_customdsdata
  // frees it.
  twn_session* session;
  TW_CUSTOMDSDATA data{};
  ~custom_data_block() { twn_handle_free(session, data.hData); }
};

// "%s : %s" of a source's refusal: the return code's and the condition code's names.
void refusal_text(char* text, int rc, int cc) {
  char rc_text[32];
  char cc_text[32];
  const char* rc_name = twn_code_name(nullptr, twn_kind_return_code, rc);
  const char* cc_name = twn_code_name(nullptr, twn_kind_condition_code, cc);
  if (rc_name == nullptr) {
    std::snprintf(rc_text, sizeof rc_text, "rc : %d", rc);
    rc_name = rc_text;
  }
  if (cc_name == nullptr) {
    std::snprintf(cc_text, sizeof cc_text, "cc : %d", cc);
    cc_name = cc_text;
  }
  error_text_set(text, "%s : %s", rc_name, cc_name);
}

// The base64 text of the bytes: 4 characters per started group of 3.
void encode_base64(const uint8_t* bytes, uint32_t length, char* text) {
  base64_encoder whole{};
  whole.input = bytes;
  whole.input_length = length;
  base64_encode_init(&whole);
  whole.output = text;
  base64_encode(&whole);
  // The encoder's set-up keeps only whole groups of a longer input: the last 1 or 2 bytes
  // follow.
  uint32_t done = whole.input_length;
  // For 10 bytes the first pass takes 9 (12 characters) and the tail 1 (4 characters), 16 in all,
  // the size w3Tessivar_profile_get reserves; a whole number of groups returns here.
  if (done == length) return;
  base64_encoder tail{};
  tail.input = bytes + done;
  tail.input_length = length - done;
  base64_encode_init(&tail);
  // The tail is written where the first pass's output ended, so the two runs form one text.
  tail.output = text + whole.output_length;
  base64_encode(&tail);
}

}  // namespace

// Checks every profile request under the store lock, in order: arguments (3), store (4), known
// request (4), name not blank after trimming (4), then existence; add and create need a new name
// of at most PROFILE_NAME_MAX characters, and add also valid base64 data. Each refusal leaves its
// reason in error.
int profiles_request_checker(const char* request, const void* /*source*/, int /*is_json*/,
                             void* structure, int /*unused*/, char* error) {
  auto* data = static_cast<profile_request_data*>(structure);
  if (request == nullptr || data == nullptr) return k_missing;
  profiles_store_access access = lock_profiles_store();
  if (access.store() == nullptr) {
    error_text_set(error, "profiles_request_checker request %s profiles_store is NULL", request);
    return k_invalid;
  }
  bool new_name = needs_new_name(request);
  if (!new_name && !needs_existing_name(request)) {
    error_text_set(error, "profiles_request_checker request %s not known", request);
    return k_invalid;
  }
  data->name = trim_spaces(data->name);
  if (data->name == nullptr || data->name[0] == '\0') {
    error_text_set(error, "profiles_request_checker request %s name is blank or all spaces",
                   request);
    return k_invalid;
  }
  bool exists = keyvalue_store_exists(access.store(), data->name) != 0;
  if (new_name) {
    if (exists) {
      error_text_set(error, "profiles_request_checker request %s profile by name %s already exists",
                     request, data->name);
      return k_invalid;
    }
    // Only new names are measured; PROFILE_NAME_MAX is also the most set_profile_ui keeps.
    if (std::strlen(data->name) > PROFILE_NAME_MAX) {
      error_text_set(error,
                     "profiles_request_checker request %s profile name %s exceeds max length of "
                     "name %d",
                     request, data->name, static_cast<int>(PROFILE_NAME_MAX));
      return k_invalid;
    }
  } else if (!exists) {
    error_text_set(error, "profiles_request_checker request %s name %s is not a valid profile",
                   request, data->name);
    return k_invalid;
  }
  if (std::strcmp(request, "twain/profile/add") == 0 &&
      (data->data == nullptr || is_valid_base64(data->data) == 0)) {
    error_text_set(error,
                   "profiles_request_checker request %s data is not a valid base64 encoded string",
                   request);
    return k_invalid;
  }
  return 0;
}

// Sends a stored profile to the open source as its custom data. The bytes are read under the store
// lock into request memory, then copied into a TWAIN handle after the lock is released. Local
// failures return 1 or 2 with text in context->error; a refusing source is reported through
// return_code and condition_code with 0.
int set_scanner_profile(request_context* context, const char* name, int* return_code,
                        int* condition_code) {
  *return_code = 0;
  *condition_code = 0;
  uint32_t length = 0;
  uint8_t* bytes = nullptr;
  {
    profiles_store_access access = lock_profiles_store();
    if (access.store() == nullptr) {
      error_text_set(context->error, "set_scanner_profile profiles store is NULL");
      return k_failed;
    }
    if (name == nullptr ||
        keyvalue_store_get_length(access.store(), name, &length) != KEYVALUE_OK) {
      error_text_set(context->error, "set_scanner_profile '%s' not a valid profile name",
                     name != nullptr ? name : "");
      return k_failed;
    }
    // A zero-length entry still gets a 1-byte buffer and then fails the check below, so an empty
    // profile is never sent.
    bytes = static_cast<uint8_t*>(mem_cache_alloc(context->other_mem, length == 0 ? 1 : length));
    if (bytes == nullptr) {
      error_text_set(context->error, "set_scanner_profile error allocating buffer of size %ld",
                     static_cast<long>(length));
      return k_no_memory;
    }
    if (length == 0 || keyvalue_store_get(access.store(), name, bytes, length) != KEYVALUE_OK) {
      error_text_set(context->error, "set_scanner_profile error reading profile '%s' of size %ld",
                     name, static_cast<long>(length));
      return k_failed;
    }
  }
  twn_session* session = context->twain_session;
  TW_HANDLE handle = twn_handle_alloc(session, length);
  if (handle == nullptr) {
    error_text_set(context->error, "set_scanner_profile error allocating twain handle of size %ld",
                   static_cast<long>(length));
    return k_no_memory;
  }
  void* locked = twn_handle_lock(session, handle);
  if (locked == nullptr) {
    twn_handle_free(session, handle);
    error_text_set(context->error,
                   "set_scanner_profile error locking twain data handle of size %ld",
                   static_cast<long>(length));
    return k_no_memory;
  }
  // The stored bytes are copied into the new handle, and it is unlocked before MSG_SET.
  std::memcpy(locked, bytes, length);
  twn_handle_unlock(session, handle);
  TW_CUSTOMDSDATA data{length, handle};
  if (int rc = twn_set_customdsdata(session, 0, &data); rc != TWRC_SUCCESS) {
    *return_code = rc;
    *condition_code = twn_condition_code(session);
  }
  // The source copied what it keeps; the block is ours on every path.
  twn_handle_free(session, handle);
  return 0;
}

// Reads the open source's custom data and stores it under name, replacing when replace is set (the
// name must then exist), adding otherwise. The generation is noted and the lock dropped while the
// source answers; on relocking, a missing store or changed generation fails with 1, so nothing is
// written into a store that changed meanwhile. A refusal returns 0 with rc and cc set; an empty
// block fails with 1.
int save_scanner_profile(twn_session* session, const char* name, int replace, int* rc, int* cc,
                         char* error) {
  if (name == nullptr || rc == nullptr || cc == nullptr) return k_missing;
  *rc = 0;
  *cc = 0;
  uint64_t generation = 0;
  {
    profiles_store_access access = lock_profiles_store();
    if (access.store() == nullptr) {
      error_text_set(error, "save_scanner_profile profiles store is NULL");
      return k_failed;
    }
    if (replace != 0 && keyvalue_store_exists(access.store(), name) == 0) {
      error_text_set(error, "save_scanner_profile profile '%s' does not exist, cannot update",
                     name);
      return k_failed;
    }
    generation = access.generation();
  }
  // The store is not held while the source answers: the reservation may end meanwhile.
  custom_data_block block{session};
  if (int call = twn_get_customdsdata(session, 0, &block.data); call != 0) {
    *rc = call;
    *cc = twn_condition_code(session);
    block.data.hData = nullptr;  // nothing of a refused call is the program's to free
    return 0;
  }
  uint32_t length = block.data.InfoLength;
  if (length == 0) {
    error_text_set(error, "save_scanner_profile length of profile is 0");
    return k_failed;
  }
  heap_bytes bytes(static_cast<uint8_t*>(std::malloc(length)));
  if (!bytes) {
    error_text_set(error, "save_scanner_profile error allocating buffer of size %ld",
                   static_cast<long>(length));
    return k_no_memory;
  }
  const void* p = twn_handle_lock(session, block.data.hData);
  if (p == nullptr) {
    error_text_set(error, "save_scanner_profile error locking twain memory handle");
    return k_no_memory;
  }
  std::memcpy(bytes.get(), p, length);
  twn_handle_unlock(session, block.data.hData);

  profiles_store_access access = lock_profiles_store();
  if (access.store() == nullptr || access.generation() != generation) {
    error_text_set(error, "save_scanner_profile profiles store is NULL");
    return k_failed;
  }
  int stored = replace != 0 ? keyvalue_store_replace(access.store(), name, bytes.get(), length)
                            : keyvalue_store_add(access.store(), name, bytes.get(), length);
  // Any store failure, add or replace, is reported as a memory error (2).
  if (stored != KEYVALUE_OK) {
    error_text_set(error, "save_scanner_profile memory error %s profile",
                   replace != 0 ? "updating" : "adding");
    return k_no_memory;
  }
  return 0;
}

// Returns CAP_CUSTOMDSDATA's query-support flags, or 0 when the query fails, with the source's
// codes in rc and cc; callers treat 0 as no profile support. rc and cc may be null.
TW_INT32 source_supports_profiles(int* cc, twn_session* session, int* rc) {
  TW_INT32 flags = 0;
  int call = twn_cap_querysupport_flags(session, 0, CAP_CUSTOMDSDATA, &flags);
  if (call != 0) {
    if (rc != nullptr) *rc = call;
    if (cc != nullptr) *cc = twn_condition_code(session);
    return 0;
  }
  if (rc != nullptr) *rc = 0;
  if (cc != nullptr) *cc = 0;
  return flags;
}

// Installs the JSON data source itself; error_context, naming the failed step, is written only for
// non-empty text.
void write_profile_response(request_context* context, request_status* status,
                            api_response* response, int rc, int cc, const char* context_text) {
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  c_to_json_begin_object(json, out);
  write_response_status(response, status);
  if (status->status == REQUEST_FAILURE) write_twain_error(response, rc, cc);
  if (context_text != nullptr && context_text[0] != '\0') {
    c_to_json_member(json, out, "error_context");
    c_to_json_string(json, out, context_text);
  }
  c_to_json_end_object(json, out);
  prepare_jsonresponse_data_source(context, response);
}

void set_profile_ui(int method, const char* name) {
  profile_ui.method = method;
  std::snprintf(profile_ui.name, sizeof profile_ui.name, "%s", name != nullptr ? name : "");
}

// MSG_CLOSEDSOK saves the settings unless the dialog was a view, MSG_CLOSEDSREQ closes without
// saving, other messages are ignored. The settings are read after the disable but before the
// close, and one pulse reports the outcome. Returns save_scanner_profile's local failure code,
// else 0.
int process_profile_message(twn_session* session, TW_EVENT* event, const plat_handle* /*waits*/,
                            int /*wait_count*/, const char* /*appref*/, char* error) {
  if (error != nullptr) error[0] = '\0';
  if (event == nullptr) return 0;
  bool saving = false;
  if (event->TWMessage == MSG_CLOSEDSOK)
    saving = profile_ui.method != METHOD_PROFILE_VIEW;
  else if (event->TWMessage != MSG_CLOSEDSREQ)
    return 0;
  twn_disableds(session, 0);
  int result = 0;
  int rc = 0;
  int cc = 0;
  if (saving)
    result =
        save_scanner_profile(session, profile_ui.name,
                             profile_ui.method == METHOD_PROFILE_EDIT ? 1 : 0, &rc, &cc, error);
  twn_closeds(session, 0);
  // The pulse flag is 1 only for a save that both store and source accepted; a view or
  // MSG_CLOSEDSREQ posts 0 without error text.
  if (!saving) {
    post_pulse_profile(profile_ui.method, profile_ui.name, nullptr, 0, nullptr);
  } else if (result != 0) {
    post_pulse_profile(profile_ui.method, profile_ui.name, nullptr, 0, error);
  } else if (rc != 0) {
    // A source refusal has no text yet, so its codes' names are written into error first.
    refusal_text(error, rc, cc);
    post_pulse_profile(profile_ui.method, profile_ui.name, nullptr, 0, error);
  } else {
    post_pulse_profile(profile_ui.method, profile_ui.name, nullptr, 1, nullptr);
  }
  return result;
}

namespace {
// create, view and edit: the source's settings dialog alone, over a source that holds profiles.
int profile_ui_request(const char* handler, int method, request_context* context, void* request,
                       request_status* status, api_response* response) {
  if (context == nullptr) return k_missing;
  if (request == nullptr || status == nullptr || response == nullptr) {
    error_text_set(context->error, "%s request, status or response is NULL", handler);
    return k_missing;
  }
  auto* data = static_cast<profile_request_data*>(request);
  status->appref = data->appref;
  twn_session* session = context->twain_session;
  // Failures past the argument check answer with a failure status and return 0; where names the
  // step in error_context.
  auto refuse = [&](int rc, int cc, const char* where) {
    status->status = REQUEST_FAILURE;
    write_profile_response(context, status, response, rc, cc, where);
    return 0;
  };
  if (!source_is_open(session)) {
    if (int rc = open_source_by_name(session, get_current_source_name()); rc != 0)
      return refuse(rc, twn_condition_code(session), "open saved source");
  }
  int rc = 0;
  int cc = 0;
  if (source_supports_profiles(&cc, session, &rc) == 0)
    return refuse(rc, cc, "scanner profile support");
  // view and edit load the stored profile into the source before the dialog; create starts from
  // the source's current settings.
  if (method != METHOD_PROFILE_CREATE) {
    if (int result = set_scanner_profile(context, data->name, &rc, &cc); result != 0) return result;
    if (rc != 0) return refuse(rc, cc, "MSG_SET CUSTOMDSDATA");
  }
  TW_USERINTERFACE ui{1, 0, get_twain_window()};
  // Only the settings dialog is enabled; its outcome arrives later through
  // process_profile_message, which reads what set_profile_ui records here. A view records an empty
  // name.
  if (rc = twn_enableds_uionly(session, 0, &ui); rc != 0)
    return refuse(rc, twn_condition_code(session), "enable ds ui only");
  set_profile_ui(method, method == METHOD_PROFILE_VIEW ? "" : data->name);
  status->status = REQUEST_SUCCESS;
  write_profile_response(context, status, response, 0, 0, nullptr);
  return 0;
}
}  // namespace

// create, view and edit differ only in the method passed on, which later decides saving and
// replacing.
int w3Tessivar_profile_create(request_context* context, void* request, request_status* status,
                              api_response* response) {
  return profile_ui_request("w3Tessivar_profile_create", METHOD_PROFILE_CREATE, context, request,
                            status, response);
}

int w3Tessivar_profile_view(request_context* context, void* request, request_status* status,
                            api_response* response) {
  return profile_ui_request("w3Tessivar_profile_view", METHOD_PROFILE_VIEW, context, request,
                            status, response);
}

int w3Tessivar_profile_edit(request_context* context, void* request, request_status* status,
                            api_response* response) {
  return profile_ui_request("w3Tessivar_profile_edit", METHOD_PROFILE_EDIT, context, request,
                            status, response);
}

// Returns the stored profile as base64 in a text/plain buffer, not JSON. The bytes are read under
// the store lock into a malloc'd buffer freed on return; the text goes into string memory.
int w3Tessivar_profile_get(request_context* context, void* request, request_status* status,
                           api_response* response) {
  if (context == nullptr) return k_missing;
  if (request == nullptr || status == nullptr || response == nullptr) {
    error_text_set(context->error, "w3Tessivar_profile_get request, status or response is NULL");
    return k_missing;
  }
  auto* data = static_cast<profile_request_data*>(request);
  status->appref = data->appref;
  heap_bytes bytes;
  uint32_t length = 0;
  {
    profiles_store_access access = lock_profiles_store();
    if (access.store() == nullptr) {
      error_text_set(context->error, "w3Tessivar_profile_get profiles_store is NULL");
      return k_failed;
    }
    if (keyvalue_store_get_length(access.store(), data->name, &length) != KEYVALUE_OK) {
      error_text_set(context->error,
                     "w3Tessivar_profile_get profiles_store does not have profile with name %s",
                     data->name);
      return k_failed;
    }
    bytes.reset(static_cast<uint8_t*>(std::malloc(length > 0 ? length : 1)));
    if (!bytes) {
      error_text_set(context->error, "w3Tessivar_profile_get error allocating buffer of size %ld",
                     static_cast<long>(length));
      return k_no_memory;
    }
    if (int rc = keyvalue_store_get(access.store(), data->name, bytes.get(), length);
        rc != KEYVALUE_OK) {
      error_text_set(context->error,
                     "w3Tessivar_profile_get profiles_store error %d reading profile %s", rc,
                     data->name);
      return k_failed;
    }
  }
  // 4 characters per started group of 3 bytes: 10 bytes give (10 + 2) / 3 * 4 = 16. One byte more
  // is reserved; buffer_size excludes it.
  uint64_t text_length = (uint64_t{length} + 2) / 3 * 4;
  auto* text = static_cast<char*>(mem_cache_alloc(context->string_mem, text_length + 1));
  if (text == nullptr) {
    error_text_set(context->error,
                   "w3Tessivar_profile_get error allocating base64 buffer of size %ld",
                   static_cast<long>(text_length));
    return k_no_memory;
  }
  encode_base64(bytes.get(), length, text);
  status->status = REQUEST_SUCCESS;
  prepare_buffer_data_source(context, response);
  std::snprintf(response->content_type, sizeof response->content_type, "%s", "text/plain");
  response->buffer = text;
  response->buffer_size = static_cast<uint32_t>(text_length);
  return 0;
}
