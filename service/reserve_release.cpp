/*
 * Implements the reserve and release methods of the service core. quillscan_reserve creates an app
 * token, records it as the current token, lists the add-ons and writes the reserve answer.
 * reserve_road, holding reservation_change_guard, then opens the document store, installs a
 * key-value store as the profiles store, starts the pulse thread and activates the token. Any
 * failure after the token exists undoes the reservation. release_road releases the current token,
 * closes the document store, clears the profiles store, answers and resets the tray text.
 */
#include "service/reserve_release.h"

#include "documents/document_store.h"
#include "service/app_token.h"
#include "service/error_text.h"
#include "service/keyvalue_store.h"
#include "service/pulse_events.h"
#include "service/request_dispatch.h"
#include "service/response_envelope.h"
#include "service/tray_icon.h"
#include "service/winmain.h"

#include <cstring>

namespace {

constexpr int k_token_buffer_size = 128;
constexpr size_t k_store_path_size = 260;

// Clearing the current token matters as much as releasing it: validate_app_token rejects every
// header value while the current token is empty.
void undo_reservation(const char* token) {
  app_token_release(token);
  set_current_token("");
}

}  // namespace

// The pairs and count are stored in the answer whatever list_addons returns, and its return code
// is passed back unchanged.
int list_available_addons(reserve_answer* answer, mem_cache* text_mem, mem_cache* array_mem) {
  addon_pair* pairs = nullptr;
  int count = 0;
  int rc = list_addons(libraries_loaded(), text_mem, array_mem, &pairs, &count);
  answer->addons = pairs;
  answer->addon_count = count;
  return rc;
}

// A success answer carries token, limit and, only when add-ons exist, an object naming each one as
// true; for add-ons "a" and "b" that is "add_ons_available":{"a":true,"b":true}. Any other status
// gets the fixed description instead.
void write_reserve_response(const request_status* status, const reserve_answer* answer,
                            api_response* response) {
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  c_to_json_begin_object(json, out);
  write_response_status(response, status);
  c_to_json_member(json, out, "app_name");
  c_to_json_string(json, out, answer->app_name);
  if (status->status != REQUEST_SUCCESS) {
    c_to_json_member(json, out, "description");
    c_to_json_string(json, out, "service is already reserved by another application");
  } else {
    c_to_json_member(json, out, "token");
    c_to_json_string(json, out, answer->token);
    c_to_json_member(json, out, "inactive_limit_mins");
    c_to_json_int(json, out, answer->inactive_limit_mins);
    if (answer->addon_count > 0) {
      c_to_json_member(json, out, "add_ons_available");
      c_to_json_begin_object(json, out);
      for (int i = 0; i < answer->addon_count; ++i) {
        c_to_json_member(json, out, answer->addons[i].name);
        c_to_json_bool(json, out, true);
      }
      c_to_json_end_object(json, out);
    }
  }
  c_to_json_end_object(json, out);
  // The answer is one line of the pulse stream.
  c_to_json_raw(json, out, "\n");
}

// A reservation held by another application is not an error here: it returns 0 with status
// REQUEST_FAILURE and still writes an answer. Return 1 is an unexpected app_token_create result, 2
// a failed copy, and otherwise list_addons' code.
int quillscan_reserve(request_context* context, reserve_request_data* request,
                      request_status* status, api_response* response) {
  if (int rc = check_handler_arguments("quillscan_reserve", missing_argument_text::named, context,
                                       request, status, response);
      rc != 0)
    return rc;
  status->status = REQUEST_SUCCESS;
  reserve_answer answer{};
  answer.app_name = request->name;
  char token[k_token_buffer_size] = {};
  int rc = app_token_create(request->name, token, sizeof token);
  // The answer is still written, with token and limit left zeroed, which write_reserve_response
  // skips for a non-success status.
  if (rc == APP_TOKEN_HAVE_ACTIVE) {
    status->status = REQUEST_FAILURE;
  } else if (rc != 0) {
    error_text_set(context->error, "quillscan_reserve %d : return value from app_token_create", rc);
    return 1;
  } else {
    app_token_set_timeout(request->inactive_mins);
    // The limit reported is whatever app_token_get_timeout gives after setting, not the requested
    // value.
    answer.inactive_limit_mins = app_token_get_timeout();
    // The token is copied into the request's string cache because the local buffer dies on return
    // while the answer and the current token keep pointing at it.
    char* copy = mem_cache_strdup(context->string_mem, token);
    if (copy == nullptr) {
      error_text_set(context->error, "quillscan_reserve : error copying string %s", token);
      // The current token has not been set yet, so releasing the token is enough to undo.
      app_token_release(token);
      return 2;
    }
    answer.token = copy;
    set_current_token(copy);
    if (int addons = list_available_addons(&answer, context->string_mem, context->other_mem);
        addons != 0) {
      error_text_set(context->error, "quillscan_reserve : error building add-ons list");
      undo_reservation(copy);
      return addons;
    }
  }
  write_reserve_response(status, &answer, response);
  prepare_jsonresponse_data_source(context, response);
  return 0;
}

namespace {

// The current token is cleared first, so an empty token afterwards means this call made no
// reservation; then nothing more is opened and the reserve answer stands as written.
int reserve_steps(submitted_request* request) {
  request_context* context = request->context;
  set_current_token("");
  int rc = quillscan_reserve(context, static_cast<reserve_request_data*>(request->parsed),
                             request->status, request->response);
  std::string token = current_app_token();
  if (rc != 0 || request->status->status != REQUEST_SUCCESS || token.empty()) return rc;

  char path[k_store_path_size];
  rc = open_document_store(context->error, path, sizeof path);
  if (rc == 0) {
    keyvalue_store* store = keyvalue_store_create(0, context->error);
    if (store == nullptr) {
      rc = 2;
    } else {
      set_profiles_store(store);
      rc = start_pulse_thread(context, request->response, request->status, request->request_buffer,
                              request->log_record, context->error);
      // Failures unwind in reverse order: the profiles store is cleared if the pulse thread does
      // not start, and the document store is closed after any failure once it has opened.
      if (rc != 0) set_profiles_store(nullptr);
    }
    if (rc != 0) close_document_store(nullptr);
  }
  if (rc != 0) {
    undo_reservation(token.c_str());
    // A more specific text already left by a failing step is kept; the generic one fills only an
    // empty buffer.
    if (context->error[0] == '\0') error_text_set(context->error, "reserve failed with %d", rc);
    log_error_line("http", "process_request", context->error);
    return rc;
  }
  // The pulse thread answers the HTTP request from now on.
  request->streaming = 1;
  // The buffer was handed to start_pulse_thread; with the field cleared, the request's own cleanup
  // no longer reaches it.
  request->request_buffer = nullptr;
  // Activation comes only after the stream has started, and its result is the method's result.
  rc = app_token_activate(token.c_str());
  tray_show_reserved(app_token_app_name().c_str());
  return rc;
}

}  // namespace

// The guard lives until return, so the whole of reserve_steps runs under it.
int reserve_road(submitted_request* request) {
  auto guard = reservation_change_guard();
  return reserve_steps(request);
}

// Always returns 0; a failed close is reported only in the answer's status. Whatever token is
// current is released, an empty one included.
int release_road(submitted_request* request) {
  request_status* status = request->status;
  status->status = REQUEST_SUCCESS;
  std::string token = current_app_token();
  app_token_release(token.c_str());
  // A local buffer keeps the close failure out of context->error, which the server would answer as
  // its own failure.
  char error[ERROR_TEXT_SIZE] = {};
  bool closed = close_document_store(error) == 0;
  // The profiles store is cleared even if the document store could not be closed.
  set_profiles_store(nullptr);
  if (closed) {
    c_to_json_begin_object(&request->response->json, &request->response->json_output);
    write_response_status(request->response, status);
    c_to_json_end_object(&request->response->json, &request->response->json_output);
  } else {
    // The store is still open: saying "success" would hide that the next reserve cannot open it.
    log_error_line("http", "release", error);
    respond_failure_text(status, request->response, "description",
                         error[0] != '\0' ? error : "close_document_store failed");
  }
  prepare_jsonresponse_data_source(request->context, request->response);
  // With the token cleared, every token-checked route fails until the next reserve.
  set_current_token("");
  tray_show_ready();
  return 0;
}
