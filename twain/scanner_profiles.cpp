#include "twain/scanner_profiles.h"

#include "service/error_text.h"
#include "service/keyvalue_store.h"
#include "service/request_dispatch.h"
#include "twain/twn_layer.h"

#include <cstring>

int set_scanner_profile(request_context* context, const char* name, int* return_code,
                        int* condition_code) {
  *return_code = 0;
  *condition_code = 0;
  keyvalue_store* store = get_profiles_store();
  if (store == nullptr) {
    error_text_set(context->error, "set_scanner_profile profiles store is NULL");
    return 1;
  }
  uint32_t length = 0;
  if (name == nullptr || keyvalue_store_get_length(store, name, &length) != KEYVALUE_OK) {
    error_text_set(context->error, "set_scanner_profile '%s' not a valid profile name",
                   name != nullptr ? name : "");
    return 1;
  }
  auto* bytes =
      static_cast<uint8_t*>(mem_cache_alloc(context->other_mem, length == 0 ? 1 : length));
  if (bytes == nullptr) {
    error_text_set(context->error, "set_scanner_profile error allocating buffer of size %ld",
                   static_cast<long>(length));
    return 2;
  }
  if (length == 0 || keyvalue_store_get(store, name, bytes, length) != KEYVALUE_OK) {
    error_text_set(context->error, "set_scanner_profile error reading profile '%s' of size %ld",
                   name, static_cast<long>(length));
    return 1;
  }
  twn_session* session = context->twain_session;
  TW_HANDLE handle = twn_handle_alloc(session, length);
  if (handle == nullptr) {
    error_text_set(context->error, "set_scanner_profile error allocating twain handle of size %ld",
                   static_cast<long>(length));
    return 2;
  }
  void* locked = twn_handle_lock(session, handle);
  if (locked == nullptr) {
    twn_handle_free(session, handle);
    error_text_set(context->error,
                   "set_scanner_profile error locking twain data handle of size %ld",
                   static_cast<long>(length));
    return 2;
  }
  std::memcpy(locked, bytes, length);
  twn_handle_unlock(session, handle);
  TW_CUSTOMDSDATA data{length, handle};
  int rc = twn_set_customdsdata(session, 0, &data);
  if (rc != TWRC_SUCCESS) {
    *return_code = rc;
    *condition_code = twn_condition_code(session);
  }
  // The source copied what it keeps; the block is ours on every path.
  twn_handle_free(session, handle);
  return 0;
}
