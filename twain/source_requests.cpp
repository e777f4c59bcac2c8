/*
 * Answers the requests that list the scanners and open, close or disable one. Each handler first
 * checks its arguments with check_arguments, then writes a JSON object through the response's
 * writer and installs the JSON data source. Info gathers the service version, the loaded add-ons
 * and the manager's source list into an info_record, and write_info_response turns that record
 * into the answer. An open request is shaped first by opensource_options, which turns "dialog" or
 * "default" into the option, and then by opensource_request, which picks the option when none was
 * given; quillscan_opensource then opens the source and records the current source name. A failing
 * TWAIN call becomes a twain_error block in an answer with status failure, while the handler
 * itself returns 0.
 */
#include "twain/source_requests.h"

#include "service/error_text.h"
#include "service/json/json_value.h"
#include "service/request_binder.h"
#include "service/request_dispatch.h"
#include "service/response_envelope.h"
#include "service/winmain.h"
#include "twain/twain_error.h"
#include "twain/twain_thread.h"
#include "twain/twn_layer.h"

#include <cstdio>
#include <cstring>

namespace {

// What info lists.
struct info_record {
  const char* version;
  // Filled by list_addons with addon_count entries; only their names go into the answer.
  addon_pair* addons;
  int addon_count;
  // Allocated from the context's other_mem with room for the counted sources; source_count says
  // how many were read, and it stays null when there are none.
  TW_IDENTITY* sources;
  int source_count;
  int default_index;  // -1: none
  int rc;             // of a listing that failed (0: it did not)
  // The condition code read right after the failed listing; it is only set together with rc.
  int cc;
};

// Every open attempt gets a number of its own, never reused (TWAIN thread only).
int32_t own_id_counter = 0;

// Writes "<handler> <argument> is NULL" into the context's error and returns 3, the handlers' code
// for a missing argument.
int missing_argument(request_context* context, const char* handler, const char* argument) {
  error_text_set(context->error, "%s %s is NULL", handler, argument);
  return 3;
}

// The common check of a handler's arguments: 0, or 3 (with a text when there is a context).
int check_arguments(request_context* context, const char* handler, bool need_request,
                    const void* request, const request_status* status,
                    const api_response* response) {
  // Without a context there is no error buffer, so 3 comes back with no text.
  if (context == nullptr) return 3;
  // The request is checked only when need_request is set; info, close and disable pass false and
  // nullptr.
  if (need_request && request == nullptr) return missing_argument(context, handler, "request");
  if (status == nullptr) return missing_argument(context, handler, "status");
  if (response == nullptr) return missing_argument(context, handler, "response");
  return 0;
}

// Lists the sources in two passes: a count, then a read into a block of exactly that size. If the
// manager fails during the count, that is not a handler error: its rc and cc go into info and 0
// comes back, so the answer carries twain_error. Only a failed allocation returns 2; other
// troubles leave text in the error and give a shorter list or one with no default.
int get_twn_source_list(request_context* context, info_record* info) {
  twn_session* session = context->twain_session;
  info->default_index = -1;
  TW_IDENTITY identity{};
  int count = 0;
  int rc = twn_getfirst(session, &identity);
  while (rc == TWRC_SUCCESS) {
    ++count;
    rc = twn_getnext(session, &identity);
  }
  // TWRC_ENDOFLIST is the normal end of the walk; any other code means a call failed.
  if (rc != TWRC_ENDOFLIST) {
    info->rc = rc;
    info->cc = twn_condition_code(session);
    return 0;
  }
  // With no sources nothing is allocated, sources stays null and source_count stays 0.
  if (count == 0) return 0;
  info->sources = static_cast<TW_IDENTITY*>(
      mem_cache_alloc(context->other_mem, sizeof(TW_IDENTITY) * static_cast<size_t>(count)));
  if (info->sources == nullptr) {
    error_text_set(context->error,
                   "get_twn_source_list error allocating identity structure count %d size %d",
                   count, static_cast<int>(sizeof(TW_IDENTITY)));
    return 2;
  }
  // A source that appeared since the count is left out.
  int read = 0;
  rc = twn_getfirst(session, &info->sources[0]);
  while (rc == TWRC_SUCCESS) {
    ++read;
    // Stops before another getnext, so nothing is written past the block. With a count of 2,
    // getfirst fills [0], getnext fills [1], read reaches 2 and the loop ends.
    if (read == count) break;
    rc = twn_getnext(session, &info->sources[read]);
  }
  // A source that went away since the count only shortens the list.
  if (read < count && rc != TWRC_SUCCESS && rc != TWRC_ENDOFLIST)
    error_text_set(context->error, "twn_get rc = %d cc = %d after %d expecting %d", rc,
                   twn_condition_code(session), read, count);
  // The number actually read, which may be below count when the walk ended early.
  info->source_count = read;
  TW_IDENTITY fallback{};
  rc = twn_getdefault(session, &fallback);
  // A failing default query keeps the list; default_index stays -1, so the answer's default_device
  // is empty.
  if (rc != TWRC_SUCCESS) {
    error_text_set(context->error, "twn_getdefault rc = %d cc = %d", rc,
                   twn_condition_code(session));
    return 0;
  }
  for (int i = 0; i < read; ++i) {
    // The default is matched by product name only, and the first equal name wins.
    if (std::strcmp(info->sources[i].ProductName, fallback.ProductName) == 0) {
      info->default_index = i;
      break;
    }
  }
  return 0;
}

// Writes the envelope's status and then "w3Tessivar" with the version and the add-on names. After
// that it writes either twain_error, when the listing failed, or "devices" with each product name
// plus "default_device", which is "" when default_index is -1.
void write_info_response(const info_record& info, api_response* response,
                         const request_status* status) {
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  c_to_json_begin_object(json, out);
  write_response_status(response, status);
  c_to_json_member(json, out, "w3Tessivar");
  c_to_json_begin_object(json, out);
  c_to_json_member(json, out, "version");
  c_to_json_string(json, out, info.version);
  c_to_json_member(json, out, "addons");
  c_to_json_begin_array(json, out);
  for (int i = 0; i < info.addon_count; ++i) {
    c_to_json_element(json, out);
    c_to_json_string(json, out, info.addons[i].name);
  }
  c_to_json_end_array(json, out);
  c_to_json_end_object(json, out);
  if (info.rc != 0) {
    write_twain_error(response, info.rc, info.cc);
  } else {
    c_to_json_member(json, out, "devices");
    c_to_json_begin_array(json, out);
    for (int i = 0; i < info.source_count; ++i) {
      c_to_json_element(json, out);
      c_to_json_string(json, out, info.sources[i].ProductName);
    }
    c_to_json_end_array(json, out);
    c_to_json_member(json, out, "default_device");
    c_to_json_string(json, out,
                     info.default_index >= 0 ? info.sources[info.default_index].ProductName : "");
  }
  c_to_json_end_object(json, out);
}

// Names only true and false; any other kind gives nullptr, which opensource_options takes as a
// wrong type.
const char* json_kind_name(const json_value* value) {
  switch (value->kind) {
    case json_kind::true_value:
      return "true";
    case json_kind::false_value:
      return "false";
    default:
      return nullptr;
  }
}

}  // namespace

// Each pointer is checked before the next is followed. A first source in state 4 or higher counts
// as open, so an enabled source in state 5 counts too.
bool source_is_open(const twn_session* session) {
  return session != nullptr && session->source_count > 0 && session->sources != nullptr &&
         session->sources[0] != nullptr && session->sources[0]->state >= 4;
}

// A null name is treated as empty, and a longer name is cut to the ProductName field by snprintf.
// The counter is increased before the call, so the first attempt passes 1 and a failed attempt
// still uses up its number.
int open_source_by_name(twn_session* session, const char* name, TW_IDENTITY* opened) {
  TW_IDENTITY identity{};
  std::snprintf(identity.ProductName, sizeof identity.ProductName, "%s",
                name != nullptr ? name : "");
  int rc = twn_opends(session, &identity, ++own_id_counter);
  // opened is written only on success; after a failure the caller's identity is left as it was.
  if (rc == TWRC_SUCCESS && opened != nullptr) *opened = identity;
  return rc;
}

void write_twain_status_response(request_context* context, api_response* response,
                                 const request_status* status, int return_code,
                                 int condition_code) {
  c_to_json_begin_object(&response->json, &response->json_output);
  write_response_status(response, status);
  // The caller sets the status first; twain_error is written only for REQUEST_FAILURE, and the
  // codes are ignored otherwise.
  if (status->status == REQUEST_FAILURE) write_twain_error(response, return_code, condition_code);
  c_to_json_end_object(&response->json, &response->json_output);
  prepare_jsonresponse_data_source(context, response);
}

// Converts the members "dialog" and "default"; destination is the int32 option of
// opensource_request_data, read and written with memcpy. Non-JSON input gives 1. A value that is
// not true or false, an unknown member or a second true option gives 4. For example, {"dialog":
// true, "default": true} sets DIALOG on the first member and fails on the second, because the
// option is no longer 0.
int opensource_options(const char* /*request*/, const char* member, const void* value, int is_json,
                       void* destination, mem_cache* /*string_mem*/, mem_cache* /*other_mem*/,
                       char* error) {
  if (!is_json) {
    error_text_set(error, "opensource_options member %s : non-json not handled", member);
    return 1;
  }
  const auto* json = static_cast<const json_value*>(value);
  if (json == nullptr || json_kind_name(json) == nullptr) {
    error_text_set(error,
                   "opensource_options member %s has invalid json type. only true/false expected",
                   member);
    return 4;
  }
  // false sets nothing and leaves the option to the other member or to the request check.
  if (json->kind == json_kind::false_value) return 0;
  int32_t option = 0;
  if (std::strcmp(member, "dialog") == 0) {
    option = OPENSOURCE_DIALOG;
  } else if (std::strcmp(member, "default") == 0) {
    option = OPENSOURCE_DEFAULT;
  } else {
    error_text_set(error, "opensource_options member %s is not known", member);
    return 4;
  }
  int32_t given = 0;
  std::memcpy(&given, destination, sizeof given);
  if (given != 0) {
    error_text_set(error, "opensource_options member %s multiple options provided", member);
    return 4;
  }
  std::memcpy(destination, &option, sizeof option);
  return 0;
}

// Runs after the members are converted. With no option, the trimmed name "X" gives BY_NAME and no
// name at all gives DIALOG; "default": true together with a name gives 4.
int opensource_request(const char* /*request*/, const void* /*source*/, int /*is_json*/,
                       void* structure, int /*unused*/, char* error) {
  auto* data = static_cast<opensource_request_data*>(structure);
  data->name = trim_spaces(data->name);
  bool named = data->name != nullptr && data->name[0] != '\0';
  if (data->option == 0) {
    data->option = named ? OPENSOURCE_BY_NAME : OPENSOURCE_DIALOG;
  } else if (named) {
    error_text_set(error,
                   "opensource_request : name should not be provided when dialog/default are used");
    return 4;
  }
  // A longer name does not fit the identity's product name: it would be cut, or overflow.
  if (named && std::strlen(data->name) > OPENSOURCE_NAME_MAX) {
    error_text_set(error, "opensource_request : name exceeds max length of %d",
                   OPENSOURCE_NAME_MAX);
    return 4;
  }
  return 0;
}

// Builds the info answer. A failed copy of the version returns 2, and a failed add-on listing
// returns its own code; both happen before anything is written.
int quillscan_info(request_context* context, void* /*request*/, request_status* status,
                   api_response* response) {
  if (int rc = check_arguments(context, "quillscan_info", false, nullptr, status, response);
      rc != 0)
    return rc;
  info_record info{};
  info.version = mem_cache_strdup(context->string_mem, service_version_text());
  if (info.version == nullptr) {
    error_text_set(context->error, "quillscan_info error allocating memory for VERSION");
    return 2;
  }
  if (int rc = list_addons(libraries_loaded(), context->string_mem, context->other_mem,
                           &info.addons, &info.addon_count);
      rc != 0) {
    error_text_set(context->error, "quillscan_info error building add-ons list");
    return rc;
  }
  if (int rc = get_twn_source_list(context, &info); rc != 0) return rc;
  // Only a failed source listing makes the status failure; text left by a short list or a failed
  // default query does not.
  status->status = info.rc != 0 ? REQUEST_FAILURE : REQUEST_SUCCESS;
  write_info_response(info, response, status);
  prepare_jsonresponse_data_source(context, response);
  return 0;
}

// Echoes the appref into the status, opens the source by the chosen option and answers with
// "device", the product name the manager filled in. A TWAIN failure clears the current source name
// and is answered with twain_error while the handler returns 0. An unknown option returns 3 and a
// failed copy returns 2, with no answer written.
int quillscan_opensource(request_context* context, void* request, request_status* status,
                         api_response* response) {
  if (int rc = check_arguments(context, "quillscan_opensource", true, request, status, response);
      rc != 0)
    return rc;
  auto* data = static_cast<opensource_request_data*>(request);
  twn_session* session = context->twain_session;
  status->appref = data->appref;
  TW_IDENTITY opened{};
  int rc = 0;
  switch (data->option) {
    case OPENSOURCE_BY_NAME:
      rc = open_source_by_name(session, data->name, &opened);
      break;
    case OPENSOURCE_DIALOG: {
      // The manager's selection dialog, over the window the thread has shown.
      TW_IDENTITY selected{};
      rc = twn_userselect(session, &selected);
      // The chosen source is opened by its product name; if the selection fails, the open is
      // skipped and the selection's rc is answered.
      if (rc == TWRC_SUCCESS) rc = open_source_by_name(session, selected.ProductName, &opened);
      break;
    }
    case OPENSOURCE_DEFAULT:
      // The empty name asks the manager for its default source.
      rc = open_source_by_name(session, "", &opened);
      break;
    default:
      error_text_set(context->error, "quillscan_opensource : unknown option %d", data->option);
      return 3;
  }
  if (rc != TWRC_SUCCESS) {
    status->status = REQUEST_FAILURE;
    set_current_source_name(nullptr);
    write_twain_status_response(context, response, status, rc, twn_condition_code(session));
    return 0;
  }
  // opened is a local, so the name is copied into the request's string memory before it becomes
  // the current source name and the answer's device.
  char* device = mem_cache_strdup(context->string_mem, opened.ProductName);
  if (device == nullptr) {
    error_text_set(context->error, "quillscan_opensource error copying string %s",
                   opened.ProductName);
    return 2;
  }
  set_current_source_name(device);
  status->status = REQUEST_SUCCESS;
  c_to_json_begin_object(&response->json, &response->json_output);
  write_response_status(response, status);
  c_to_json_member(&response->json, &response->json_output, "device");
  c_to_json_string(&response->json, &response->json_output, device);
  c_to_json_end_object(&response->json, &response->json_output);
  prepare_jsonresponse_data_source(context, response);
  return 0;
}

int quillscan_closesource(request_context* context, void* /*request*/, request_status* status,
                          api_response* response) {
  if (int rc = check_arguments(context, "quillscan_closesource", false, nullptr, status, response);
      rc != 0)
    return rc;
  twn_session* session = context->twain_session;
  // With nothing open the layer refuses (22); the condition code is what the last call left.
  int rc = twn_closeds(session, 0);
  // The answer holds rc and cc only when the close failed.
  status->status = rc == TWRC_SUCCESS ? REQUEST_SUCCESS : REQUEST_FAILURE;
  write_twain_status_response(context, response, status, rc, twn_condition_code(session));
  return 0;
}

// Answers at once. request_disable_source returns 1, and the status becomes failure, when the
// thread's published flag says no source is enabled; otherwise it sets the disable event that the
// TWAIN loop waits on.
int quillscan_disablesource(request_context* context, void* /*request*/, request_status* status,
                            api_response* response) {
  if (int rc =
          check_arguments(context, "quillscan_disablesource", false, nullptr, status, response);
      rc != 0)
    return rc;
  // The TWAIN thread disables the source afterwards; the answer does not wait for it.
  status->status = request_disable_source() == 0 ? REQUEST_SUCCESS : REQUEST_FAILURE;
  c_to_json_begin_object(&response->json, &response->json_output);
  write_response_status(response, status);
  c_to_json_end_object(&response->json, &response->json_output);
  prepare_jsonresponse_data_source(context, response);
  return 0;
}
