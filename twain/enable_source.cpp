/*
 * Checks and carries out the enable request and runs the page transfers that follow on the TWAIN
 * thread. enable_source trims and checks the request data in place. quillscan_enable_source
 * resolves each extimageinfo text to an id, reopens the last source when none is open, applies a
 * stored profile, enables the source and writes the JSON answer. process_twain_message fetches
 * pages on MSG_XFERREADY through one native_image record until the source has none left, a page
 * count ends the scan or a wait handle stops it; on a close message it disables and closes the
 * source.
 */
#include "twain/enable_source.h"

#include "documents/document_store.h"
#include "documents/file_import.h"
#include "platform/sync.h"
#include "service/error_text.h"
#include "service/keyvalue_store.h"
#include "service/logs.h"
#include "service/pulse_events.h"
#include "service/request_binder.h"
#include "service/request_dispatch.h"
#include "service/response_envelope.h"
#include "service/routes.h"
#include "twain/dib_to_pix.h"
#include "twain/scanner_profiles.h"
#include "twain/source_requests.h"
#include "twain/twain_error.h"
#include "twain/twain_thread.h"
#include "twain/twn_catalogue.h"
#include "twain/twn_layer.h"

#include <leptonica/allheaders.h>

#include <cstdlib>
#include <cstring>
#include <span>

namespace {

// True only for a non-empty run of ASCII digits, so "4096" is looked up as an id while "12a", "-5"
// and "" go to the name lookup; a null pointer is false too.
bool only_digits(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  for (const char* c = text; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// Writes the whole enable answer: the status, the TWAIN error only on failure, then an
// "extimageinfo" object naming each text whose resolved id is 0 as "invalid". The object is opened
// on the first such text, so when every text resolved the member is absent; ids {17, 0} for texts
// {"A", "B"} give "extimageinfo":{"B":"invalid"}.
void write_enable_response(request_status* status, api_response* response,
                           enable_request_data* data, int return_code, int condition_code) {
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  c_to_json_begin_object(json, out);
  write_response_status(response, status);
  if (status->status == REQUEST_FAILURE) write_twain_error(response, return_code, condition_code);
  int count = 0;
  char** texts = extimageinfo_texts(data, &count);
  bool member_open = false;
  for (int i = 0; i < count; ++i) {
    if (data->extimageinfo_ids == nullptr || data->extimageinfo_ids[i] != 0) continue;
    if (!member_open) {
      c_to_json_member(json, out, "extimageinfo");
      c_to_json_begin_object(json, out);
      member_open = true;
    }
    c_to_json_member(json, out, texts[i]);
    c_to_json_string(json, out, "invalid");
  }
  if (member_open) c_to_json_end_object(json, out);
  c_to_json_end_object(json, out);
}

// Ends the transfers the source still holds; the results are of no further use.
void abort_pending_transfers(twn_session* session) {
  TW_PENDINGXFERS pending{};
  twn_pndgxfer_endxfer(session, 0, &pending);
  // The structure is cleared between the two calls, so the reset gets a fresh one rather than the
  // end-transfer's output.
  pending = TW_PENDINGXFERS{};
  twn_pndgxfer_reset(session, 0, &pending);
}

// Zeroes the record after releasing it, so a second call, or a call after
// acquire_twain_image_native already freed the dib, does nothing.
void free_native_image(twn_session* session, native_image* record) {
  if (record->pix != nullptr) pixDestroy(&record->pix);
  if (record->dib != nullptr) twn_handle_free(session, record->dib);
  *record = native_image{};
}

// Gathers one page in a fixed order: pixel flavor, layout, image info, then the native transfer.
// The record is zeroed first so an early return leaves no stale pix; each failing step writes its
// rc and the condition code into error and returns that rc.
int have_new_twain_image_native(native_image* record, twn_session* session, char* error) {
  *record = native_image{};
  TW_UINT16 flavor = 0;
  int rc = twn_cap_getcurrent_uint16(session, 0, ICAP_PIXELFLAVOR, &flavor, nullptr);
  if (rc != 0) {
    error_text_set(error, "have_new_twain_image_native error getting ICAP_PIXELFLAVOR rc %d cc %d",
                   rc, twn_condition_code(session));
    return rc;
  }
  rc = twn_imagelayout_get(session, 0, &record->layout);
  if (rc != 0) {
    error_text_set(error, "have_new_image error getting ImageLayout rc %d cc %d", rc,
                   twn_condition_code(session));
    return rc;
  }
  rc = twn_imageinfo_get(session, 0, &record->info);
  if (rc != 0) {
    error_text_set(error, "have_new_twain_image_native error getting ImageInfo rc %d cc %d", rc,
                   twn_condition_code(session));
    return rc;
  }
  rc = twn_imagenativexfer_get(session, 0, &record->dib);
  // TWRC_XFERDONE is the normal end of a native transfer, so it counts as success like 0.
  if (rc != 0 && rc != TWRC_XFERDONE) {
    error_text_set(
        error, "have_new_image have_new_twain_image_native setupnative transfer get rc %d cc %d",
        rc, twn_condition_code(session));
    return rc;
  }
  return 0;
}

// The page is stored as the imports store theirs, and its record describes what was stored (a
// 16-bit or palette page becomes a JPEG of 8-bit samples), not what the source said it scanned.
int write_image(native_image* record, char* error) {
  // The flag after the name is true only for a page the source reported at 1 bit per pixel.
  const page_storing how{"write_image", record->info.BitsPerPixel == 1, 0, page_bits::per_sample};
  return store_page_image(record->pix, how, nullptr, error);
}

// A DIB that cannot be read stores nothing and leaves its reason in error; 0 either way.
int acquire_twain_image_native(twn_session* session, native_image* record, char* error) {
  // No bitmap, or one that cannot be locked, returns 1 without freeing it; the caller's
  // free_native_image releases it.
  if (record->dib == nullptr) {
    error_text_set(error, "acquire_twain_image_native hBitmap is null");
    return 1;
  }
  const void* locked = twn_handle_lock(session, record->dib);
  if (locked == nullptr) {
    error_text_set(error, "acquire_twain_image_native global lock returned null");
    return 1;
  }
  int rc = 0;
  // A null result leaves rc at 0 and its reason in error, which report_page_failure later logs.
  record->pix = dib_to_pix(locked, twn_handle_size(session, record->dib), error);
  if (record->pix != nullptr) {
    // The Fix32 resolutions are truncated, not rounded: 299.9 dpi is stored as 299.
    pixSetResolution(record->pix,
                     static_cast<l_int32>(twn_fix32_to_float(record->info.XResolution)),
                     static_cast<l_int32>(twn_fix32_to_float(record->info.YResolution)));
    rc = write_image(record, error);
    if (rc == 0)
      post_pulse_image(METHOD_SOURCE_ENABLE, nullptr, nullptr, 0, get_document_count(),
                       get_session_image_count());
    else
      // The scan stops here (a full disk, say): the page hears why instead of waiting for pages
      // that never come. The text goes to the error log too.
      post_pulse_image_error(METHOD_SOURCE_ENABLE, nullptr, nullptr, 0, error);
  }
  // Once locked, the handle is always unlocked and freed here and dib cleared, so
  // free_native_image does not free it again.
  twn_handle_unlock(session, record->dib);
  twn_handle_free(session, record->dib);
  record->dib = nullptr;
  return rc;
}

// The page a source could not hand over in a readable form is reported, and the scan goes on.
void report_page_failure(char* error) {
  // An empty error means the page went through; otherwise the text is logged and cleared so the
  // next page starts with none.
  if (error[0] == '\0') return;
  write_error_log("twain_thread", "process_twain_message", error);
  error[0] = '\0';
}

}  // namespace

// With a positive count the member points at that many strings; otherwise it is itself the one
// string. Writes through the returned pointers, like the trimming in enable_source, change the
// request's own storage.
char** extimageinfo_texts(enable_request_data* data, int* count) {
  *count = 0;
  if (data == nullptr || data->extimageinfo == nullptr) return nullptr;
  if (data->extimageinfo_count > 0) {
    *count = data->extimageinfo_count;
    return static_cast<char**>(data->extimageinfo);
  }
  // A single value: the member's own place holds the one text.
  *count = 1;
  return reinterpret_cast<char**>(&data->extimageinfo);
}

// Normalises and checks the request without touching a source: a page limit of 0 or below becomes
// -1, so 0 means unlimited rather than none; each text is trimmed where it is stored and any blank
// one refuses the request with 4.
int enable_source(const char* /*request*/, const void* /*source*/, int /*is_json*/, void* structure,
                  int /*unused*/, char* error) {
  auto* data = static_cast<enable_request_data*>(structure);
  if (data->max_pages <= 0) data->max_pages = -1;
  int count = 0;
  char** texts = extimageinfo_texts(data, &count);
  int blank = 0;
  for (int i = 0; i < count; ++i) {
    texts[i] = trim_spaces(texts[i]);
    if (texts[i] == nullptr || texts[i][0] == '\0') ++blank;
  }
  if (blank > 0) {
    error_text_set(error, "enable_source : %d element(s) of extimageinfo are blank", blank);
    return 4;
  }
  // The store lock is held only for this lookup: no store gives 1, an unknown profile 4.
  if (data->profile != nullptr) {
    profiles_store_access access = lock_profiles_store();
    if (access.store() == nullptr) {
      error_text_set(error, "enable_source : profile_store is NULL");
      return 1;
    }
    if (!keyvalue_store_exists(access.store(), data->profile)) {
      error_text_set(error, "enable_source : profile '%s' is not available", data->profile);
      return 4;
    }
  }
  return 0;
}

// Needs extimageinfo_ids to hold one slot per text. An all-digit text is looked up as a numeric
// id, any other as a name; an unknown one gets 0, which write_enable_response reports as invalid.
// found ends as the number of non-zero ids.
void resolve_extimageinfo_names(twn_session* session, enable_request_data* data, int* found) {
  *found = 0;
  int count = 0;
  char** texts = extimageinfo_texts(data, &count);
  for (int i = 0; i < count; ++i) {
    const twn_extimageinfo_def* def =
        only_digits(texts[i])
            ? twn_extimageinfo_by_id(session, static_cast<uint32_t>(std::atoi(texts[i])))
            : twn_extimageinfo_by_name(session, texts[i], true);
    data->extimageinfo_ids[i] = def != nullptr ? static_cast<int32_t>(def->id) : 0;
    if (def != nullptr) ++*found;
  }
}

// A source's refusal still returns 0, with a failure status in the response; only missing
// arguments (3), a failed allocation (2) or a local profile failure (set_scanner_profile's code)
// return non-zero, and those write no response.
int quillscan_enable_source(request_context* context, void* request, request_status* status,
                            api_response* response) {
  if (context == nullptr) return 3;
  if (request == nullptr || status == nullptr || response == nullptr) {
    error_text_set(context->error, "quillscan_enable_source %s is NULL",
                   request == nullptr ? "request" : (status == nullptr ? "status" : "response"));
    return 3;
  }
  auto* data = static_cast<enable_request_data*>(request);
  twn_session* session = context->twain_session;
  status->appref = data->appref;
  int count = 0;
  extimageinfo_texts(data, &count);
  if (count > 0) {
    // One int32 per text in the request's memory cache: 3 texts take 12 bytes.
    size_t bytes = sizeof(int32_t) * static_cast<size_t>(count);
    data->extimageinfo_ids = static_cast<int32_t*>(mem_cache_alloc(context->other_mem, bytes));
    if (data->extimageinfo_ids == nullptr) {
      error_text_set(context->error, "quillscan_enable_source error allocating %d",
                     static_cast<int>(bytes));
      return 2;
    }
    int found = 0;
    resolve_extimageinfo_names(session, data, &found);
  }
  int rc = 0;
  int cc = 0;
  // The last opened source is opened again first, so that a profile has a source to go to.
  if (!source_is_open(session)) {
    rc = open_source_by_name(session, get_current_source_name());
    if (rc != TWRC_SUCCESS) cc = twn_condition_code(session);
  }
  // A non-zero result means a failure on this side (store, memory); a source that rejects the
  // profile shows up in rc and cc, and the enable is skipped.
  if (rc == TWRC_SUCCESS && data->profile != nullptr) {
    if (int result = set_scanner_profile(context, data->profile, &rc, &cc); result != 0)
      return result;
  }
  if (rc == TWRC_SUCCESS) {
    TW_USERINTERFACE ui{static_cast<TW_BOOL>(data->show_ui != 0 ? 1 : 0), 0, get_twain_window()};
    rc = twn_enableds(session, 0, &ui);
    if (rc != TWRC_SUCCESS) cc = twn_condition_code(session);
  }
  // The page limit is set only once the source is enabled; a failed enable does not call
  // set_scan_page_limit.
  if (rc == TWRC_SUCCESS) set_scan_page_limit(data->max_pages);
  status->status = rc == TWRC_SUCCESS ? REQUEST_SUCCESS : REQUEST_FAILURE;
  write_enable_response(status, response, data, rc, cc);
  prepare_jsonresponse_data_source(context, response);
  return 0;
}

// MSG_XFERREADY runs the transfer loop; MSG_CLOSEDSREQ, MSG_CLOSEDSOK or a stop inside the loop
// lead to disabling and closing; other messages return 0. Returns 5 when a wait handle or the
// reservation stopped the scan, otherwise the rc of the failing step or of the close.
int process_twain_message(twn_session* session, TW_EVENT* event, const plat_handle* wait_list,
                          int count, const char* /*appref*/, char* error) {
  error[0] = '\0';
  native_image record{};
  int result = 0;
  const TW_UINT16 message = event->TWMessage;
  if (message != MSG_CLOSEDSREQ && message != MSG_CLOSEDSOK) {
    if (message != MSG_XFERREADY) return 0;
    // The wait handles are polled with a zero timeout, so the check never blocks between pages;
    // with count 0 only the reservation is consulted.
    for (;;) {
      // Shutdown, a disable request, the end of the pulse stream or an expired token stops the
      // scan.
      if ((count > 0 &&
           plat_wait_any(std::span<const plat_handle>(wait_list, count), 0) != PLAT_WAIT_TIMEOUT) ||
          reservation_work_ended()) {
        abort_pending_transfers(session);
        // 5 is kept through the disable and close below and returned even if they fail.
        result = 5;
        break;
      }
      int rc = have_new_twain_image_native(&record, session, error);
      if (rc == 0) rc = acquire_twain_image_native(session, &record, error);
      // Unlike an unreadable bitmap, this failure aborts the rest and returns at once, without
      // disabling the source.
      if (rc != 0) {
        free_native_image(session, &record);
        abort_pending_transfers(session);
        return rc;
      }
      report_page_failure(error);
      free_native_image(session, &record);
      // A true result ends the scan: the remaining transfers are dropped and the source disabled
      // and closed.
      if (count_scanned_page()) {
        abort_pending_transfers(session);
        break;
      }
      TW_PENDINGXFERS pending{};
      rc = twn_pndgxfer_endxfer(session, 0, &pending);
      if (rc != 0) {
        error_text_set(error, "process_twain_message twn_pndgxfer_endxfer rc %d cc %d", rc,
                       twn_condition_code(session));
        // The source still holds the transfer: end it again before the reset, so that it is
        // left enabled in a state it can be disabled from.
        abort_pending_transfers(session);
        return 1;
      }
      // No more pages: the source stays enabled until a close message arrives. Any non-zero Count,
      // negative included, fetches the next page.
      if (pending.Count == 0) return 0;
    }
  }
  int rc = twn_disableds(session, 0);
  if (rc != 0) {
    error_text_set(error, "process_twain_message twn_disableds rc %d cc %d", rc,
                   twn_condition_code(session));
    // A failed disable skips the close.
    return result == 5 ? 5 : rc;
  }
  rc = twn_closeds(session, 0);
  return result == 5 ? 5 : rc;
}
