// The Data Source Manager layer: loading, the session, sources, the one call routine and the
// TWAIN memory handles.
#include "twain/twn_layer.h"

#include "platform/global_memory.h"
#include "platform/library.h"
#include "platform/messages.h"
#include "twain/twn_catalogue.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Nonzero results the layer returns itself; they are separate from the manager's TWRC_ codes,
// which pass through unchanged, so callers must know which call produced a value.
constexpr int k_bad_argument = 22;
constexpr int k_no_memory = 12;
constexpr int k_not_loaded = 1;
// Limits on the manager's folder length and on the full path's bytes including its terminator; a
// folder or path that does not fit means nothing is loaded.
constexpr size_t k_longest_folder = 260;
constexpr size_t k_path_bytes = 261;
// Step by which the source pointer list grows: 4 more slots each time it is full.
constexpr int32_t k_first_capacity = 4;

TW_HANDLE default_handle_alloc(size_t size) {
  // A zero size yields null, so twn_handle_alloc(0) fails like an out-of-memory result instead of
  // producing an empty block.
  if (size == 0) return nullptr;
  return plat_global_alloc(size);
}
void* default_handle_lock(TW_HANDLE handle) {
  return plat_global_lock(static_cast<plat_hglobal>(handle));
}
void default_handle_unlock(TW_HANDLE handle) {
  plat_global_unlock(static_cast<plat_hglobal>(handle));
}
void default_handle_free(TW_HANDLE handle) { plat_global_free(static_cast<plat_hglobal>(handle)); }
size_t default_handle_size(TW_HANDLE handle) {
  return plat_global_size(static_cast<plat_hglobal>(handle));
}

// What a reading capability call hands the source: "any container", and a handle it must fill.
TW_HANDLE unfilled_handle() { return reinterpret_cast<TW_HANDLE>(~uintptr_t{0}); }

// An index names a source only once its open has succeeded and counted it; a record still waiting
// at sources[source_count] is not valid.
bool valid_source(const twn_session* session, int index) {
  return session != nullptr && index >= 0 && index < session->source_count;
}

// Texts from the manager are cut at the end of their fields, so that a missing terminator never
// makes a reader run on.
void terminate_texts(TW_IDENTITY* id) {
  id->Version.Info[sizeof id->Version.Info - 1] = '\0';
  id->Manufacturer[sizeof id->Manufacturer - 1] = '\0';
  id->ProductFamily[sizeof id->ProductFamily - 1] = '\0';
  id->ProductName[sizeof id->ProductName - 1] = '\0';
}

// Index -1 sends the call to the manager itself (no destination identity); texts are cut only on
// success, since a failed call may leave the buffer untouched.
int identity_call(twn_session* session, int row, TW_IDENTITY* identity) {
  if (session == nullptr || identity == nullptr) return k_bad_argument;
  int rc = twn_call(session, -1, row, identity);
  if (rc == TWRC_SUCCESS) terminate_texts(identity);
  return rc;
}

int source_call(twn_session* session, int index, int row, void* data) {
  if (!valid_source(session, index) || data == nullptr) return k_bad_argument;
  return twn_call(session, index, row, data);
}

// Rejects a zero capability id before anything is written into cap, then marks the container as
// unfilled so the source supplies its own.
int reading_cap_call(twn_session* session, int index, int row, TW_CAPABILITY* cap,
                     TW_UINT16 con_type) {
  if (cap == nullptr || cap->Cap == 0) return k_bad_argument;
  cap->ConType = con_type;
  cap->hContainer = unfilled_handle();
  return source_call(session, index, row, cap);
}

// Runs only for rows the table marks as changing state, and only after twn_call has judged the
// result a success. Negative indexes are manager rows and positive ones are source rows. Values
// set are 4 open, 5 enabled, 6 transfer ready, 7 transferring.
void update_state(twn_session* session, int index, int row, void* data, int rc) {
  if (index < 0) {
    switch (row) {
      case twn_row_opends:
        // The new source's record waits behind the counted ones until this succeeds.
        session->sources[session->source_count]->state = 4;
        ++session->source_count;
        return;
      case twn_row_closeds: {
        // The closed record is found by the Id the manager assigned, because a close carries only
        // the identity.
        int closed = twn_source_by_identity_id(session, static_cast<TW_IDENTITY*>(data)->Id);
        if (closed >= 0) session->sources[closed]->state = 0;
        return;
      }
      case twn_row_opendsm:
        session->state = 3;
        return;
      case twn_row_closedsm:
        session->state = 2;
        return;
      default:
        return;
    }
  }
  twn_source* source = session->sources[index];
  switch (row) {
    case twn_row_processevent:
      // Only an event the source claimed and that reports a ready transfer moves it on; other
      // events leave the state alone.
      if (rc == TWRC_DSEVENT && static_cast<TW_EVENT*>(data)->TWMessage == MSG_XFERREADY)
        source->state = 6;
      return;
    case twn_row_endxfer:
      // Any nonzero Count, including a negative one, means more images wait: Count 2 gives 6,
      // Count 0 gives 5.
      source->state = static_cast<TW_PENDINGXFERS*>(data)->Count != 0 ? 6 : 5;
      return;
    case twn_row_pendingxfers_reset:
      source->state = 5;
      return;
    case twn_row_disableds:
      source->state = 4;
      return;
    case twn_row_enableds:
    case twn_row_enableds_uionly:
      source->state = 5;
      return;
    case twn_row_imagenativexfer_get:
      source->state = 7;
      return;
    default:
      return;
  }
}

}  // namespace

// ---- Session ----

int twn_load_dsm(twn_session* session) {
  // Starts at 1 so a failed load leaves the session reading as not loaded.
  if (session == nullptr) return k_bad_argument;
  session->state = 1;
  // The manager lives in the Windows folder. (The 32-bit system folder of a 64-bit Windows,
  // the second place looked at there, has no counterpart here.)
  std::string folder = plat_windows_folder();
  session->module = nullptr;
  // An empty folder or one over 260 characters leaves module null and the call returns
  // k_not_loaded.
  if (!folder.empty() && folder.size() <= k_longest_folder) {
    std::string path = folder;
    if (path.back() != '/') path += '/';
    path += plat_library_file_name("TWAIN_32.DLL");
    // The assembled path serves only this length check. The library is loaded from the folder and
    // the file name.
    if (path.size() + 1 <= k_path_bytes)
      session->module = plat_load_library_from(folder.c_str(), "TWAIN_32.DLL");
  }
  if (session->module == nullptr) return k_not_loaded;
  // The manager's entry point is taken by ordinal 1, not by name; without it the library is
  // released so no half-loaded session remains.
  session->dsm_entry = reinterpret_cast<DSMENTRYPROC>(plat_library_ordinal(session->module, 1));
  if (session->dsm_entry == nullptr) {
    plat_free_library(session->module);
    session->module = nullptr;
    return k_not_loaded;
  }
  session->state = 2;
  return 0;
}

// Safe on a session that never loaded: it still resets the entry point and returns the state to 1.
void twn_unload_dsm(twn_session* session) {
  if (session == nullptr) return;
  if (session->module != nullptr) plat_free_library(session->module);
  session->module = nullptr;
  session->dsm_entry = nullptr;
  session->state = 1;
}

int twn_init(const TW_IDENTITY* identity, twn_session** out) {
  // Only protocol 1.9 is accepted; any other major or minor version is refused before anything is
  // allocated.
  if (identity == nullptr || out == nullptr || identity->ProtocolMajor != 1 ||
      identity->ProtocolMinor != 9)
    return k_bad_argument;
  *out = nullptr;
  // calloc zeroes every field, so the source list starts null with count and capacity 0 and the
  // status starts empty.
  auto* session = static_cast<twn_session*>(std::calloc(1, sizeof(twn_session)));
  if (session == nullptr) return k_no_memory;
  int rc = twn_load_dsm(session);
  // A session is never handed out without a loaded manager; on failure it is freed and *out stays
  // null.
  if (rc != 0) {
    std::free(session);
    return rc;
  }
  // Allocators are installed only after loading, since twn_load_dsm uses none of them.
  session->alloc = std::malloc;
  session->realloc = std::realloc;
  session->free = std::free;
  session->handle_alloc = default_handle_alloc;
  session->handle_lock = default_handle_lock;
  session->handle_unlock = default_handle_unlock;
  session->handle_free = default_handle_free;
  session->handle_size = default_handle_size;
  session->app = *identity;
  *out = session;
  return 0;
}

int twn_free(twn_session** session_ref) {
  if (session_ref == nullptr || *session_ref == nullptr) return k_bad_argument;
  twn_session* session = *session_ref;
  // Refuses while the manager is open (any state but 2 with a module present); the caller must
  // close it first.
  if (session->module != nullptr && session->state != 2) return k_bad_argument;
  // Walks the whole capacity, not just the count; slots never filled hold nulls set when the list
  // grew.
  for (int32_t i = 0; i < session->source_capacity; ++i) session->free(session->sources[i]);
  session->free(session->sources);
  twn_unload_dsm(session);
  std::free(session);
  *session_ref = nullptr;
  return 0;
}

int twn_call(twn_session* session, int index, int row, void* data) {
  // Row 0 and rows at or past TWN_OP_ROWS are rejected, so every row indexes twn_op_table safely.
  if (session == nullptr || session->dsm_entry == nullptr || row <= 0 || row >= TWN_OP_ROWS)
    return k_bad_argument;
  if (index >= 0 && !valid_source(session, index)) return k_bad_argument;
  const twn_op& op = twn_op_table[row];
  // Status is cleared before each call, so twn_condition_code reports only the latest failure, or
  // 0 after a success.
  session->status = TW_STATUS{};
  TW_IDENTITY* dest = index < 0 ? nullptr : &session->sources[index]->identity;
  int rc = session->dsm_entry(&session->app, dest, op.dg, op.dat, op.msg, data);
  // A source that answers an enable with "check status" is enabled with its own dialog shown.
  bool success = rc == TWRC_SUCCESS || (row == twn_row_processevent && rc == TWRC_DSEVENT) ||
                 (row == twn_row_imagenativexfer_get && rc == TWRC_XFERDONE) ||
                 (row == twn_row_enableds && rc == TWRC_CHECKSTATUS);
  // On success the row's post hook runs first, then the state update, both before the manager's
  // code goes back to the caller.
  if (success) {
    if (op.post != nullptr) op.post(session, index, row, data);
    if (op.changes_state) update_state(session, index, row, data, rc);
    return rc;
  }
  // Results that are answers rather than failures: no status to read.
  if ((row == twn_row_processevent && rc == TWRC_NOTDSEVENT) ||
      (row == twn_row_getnext && rc == TWRC_ENDOFLIST))
    return rc;
  // The status query goes to the same destination as the failed call, so a source failure reports
  // that source's condition.
  session->dsm_entry(&session->app, dest, DG_CONTROL, DAT_STATUS, MSG_GET, &session->status);
  // No source installed reads as an empty list.
  if (row == twn_row_getfirst && session->status.ConditionCode == TWCC_NODS) return TWRC_ENDOFLIST;
  return rc;
}

TW_UINT16 twn_condition_code(const twn_session* session) {
  // Before the manager is loaded there is no status, so 0 is reported.
  if (session == nullptr || session->state < 2) return 0;
  return session->status.ConditionCode;
}

int twn_opendsm(twn_session* session, plat_hwnd parent) {
  if (session == nullptr || !plat_is_window(parent)) return k_bad_argument;
  // The manager receives the address of the window handle, not the handle itself.
  return twn_call(session, -1, twn_row_opendsm, &parent);
}

int twn_closedsm(twn_session* session) {
  if (session == nullptr) return k_bad_argument;
  // Closing reuses the parent stored in the session, passed through a local copy.
  plat_hwnd parent = session->parent;
  return twn_call(session, -1, twn_row_closedsm, &parent);
}

// ---- Sources ----

twn_source* twn_new_source(twn_session* session, int32_t own_id) {
  if (session == nullptr) return nullptr;
  // Growth example: count 4 with capacity 4 gives capacity 8; new slots are nulled so twn_free can
  // free every slot.
  if (session->source_count >= session->source_capacity) {
    // Room for four more pointers (whatever a pointer's size).
    int32_t capacity = session->source_count + k_first_capacity;
    auto* grown = static_cast<twn_source**>(
        session->realloc(session->sources, static_cast<size_t>(capacity) * sizeof(twn_source*)));
    // A failed realloc leaves the old list and capacity in place.
    if (grown == nullptr) return nullptr;
    for (int32_t i = session->source_capacity; i < capacity; ++i) grown[i] = nullptr;
    session->sources = grown;
    session->source_capacity = capacity;
  }
  auto* source = static_cast<twn_source*>(session->alloc(sizeof(twn_source)));
  if (source == nullptr) return nullptr;
  std::memset(source, 0, sizeof *source);
  source->own_id = own_id;
  // The record sits just past the counted sources and is not counted; the open's state update
  // counts it only on success.
  session->sources[session->source_count] = source;
  return source;
}

// Later sources shift down one place to keep the list dense and ordered, so indexes above the
// removed one drop by one.
void twn_remove_source(twn_session* session, int index) {
  if (!valid_source(session, index)) return;
  session->free(session->sources[index]);
  for (int32_t i = index; i + 1 < session->source_count; ++i)
    session->sources[i] = session->sources[i + 1];
  session->sources[session->source_count - 1] = nullptr;
  --session->source_count;
}

int twn_source_by_own_id(const twn_session* session, int32_t own_id) {
  if (session == nullptr) return -1;
  for (int32_t i = 0; i < session->source_count; ++i)
    if (session->sources[i]->own_id == own_id) return i;
  return -1;
}

int twn_source_by_identity_id(const twn_session* session, TW_UINT32 id) {
  if (session == nullptr) return -1;
  for (int32_t i = 0; i < session->source_count; ++i)
    if (session->sources[i]->identity.Id == id) return i;
  return -1;
}

int twn_source_by_product_name(const twn_session* session, const char* name) {
  if (session == nullptr || name == nullptr) return -1;
  for (int32_t i = 0; i < session->source_count; ++i)
    if (std::strncmp(session->sources[i]->identity.ProductName, name, sizeof(TW_STR32)) == 0)
      return i;
  return -1;
}

int twn_opends(twn_session* session, TW_IDENTITY* identity, int32_t own_id) {
  // A caller's own id may be in use only once; a duplicate is rejected before any record is made.
  if (session == nullptr || identity == nullptr || twn_source_by_own_id(session, own_id) >= 0)
    return k_bad_argument;
  if (twn_new_source(session, own_id) == nullptr) return k_no_memory;
  // A zero Id lets the manager assign a fresh one during the open.
  identity->Id = 0;
  // The pending record's slot equals the count before the call; on success update_state advances
  // the count past it.
  int slot = session->source_count;
  int rc = twn_call(session, -1, twn_row_opends, identity);
  // On failure the pending record is freed and its slot nulled, so the list looks as before the
  // call.
  if (rc != TWRC_SUCCESS) {
    session->free(session->sources[slot]);
    session->sources[slot] = nullptr;
    return rc;
  }
  terminate_texts(identity);
  session->sources[slot]->identity = *identity;
  return 0;
}

int twn_closeds(twn_session* session, int index) {
  if (!valid_source(session, index)) return k_bad_argument;
  // A copy is handed to the manager. The stored identity is needed intact for the state update,
  // which finds the record by Id, and the record is freed right after.
  TW_IDENTITY identity = session->sources[index]->identity;
  int rc = twn_call(session, -1, twn_row_closeds, &identity);
  if (rc == TWRC_SUCCESS) twn_remove_source(session, index);
  return rc;
}

int twn_getfirst(twn_session* session, TW_IDENTITY* identity) {
  return identity_call(session, twn_row_getfirst, identity);
}

int twn_getnext(twn_session* session, TW_IDENTITY* identity) {
  return identity_call(session, twn_row_getnext, identity);
}

int twn_getdefault(twn_session* session, TW_IDENTITY* identity) {
  return identity_call(session, twn_row_getdefault, identity);
}

int twn_userselect(twn_session* session, TW_IDENTITY* identity) {
  if (identity == nullptr) return k_bad_argument;
  identity->Id = 0;
  return identity_call(session, twn_row_userselect, identity);
}

int twn_enableds(twn_session* session, int index, TW_USERINTERFACE* ui) {
  // The parent must be a live window; the UI settings go to the source as given.
  if (ui == nullptr || !plat_is_window(static_cast<plat_hwnd>(ui->hParent))) return k_bad_argument;
  int rc = source_call(session, index, twn_row_enableds, ui);
  // twn_call already treated a check-status answer as success, so the state update to 5 has run.
  // Only the ShowUI flags are set here, and the caller sees success.
  if (rc != TWRC_CHECKSTATUS) return rc;
  // The source could not do without its dialog: it is enabled, showing it.
  ui->ShowUI = 1;
  session->sources[index]->user_interface.ShowUI = 1;
  return TWRC_SUCCESS;
}

int twn_enableds_uionly(twn_session* session, int index, TW_USERINTERFACE* ui) {
  return source_call(session, index, twn_row_enableds_uionly, ui);
}

int twn_disableds(twn_session* session, int index) {
  if (!valid_source(session, index)) return k_bad_argument;
  // The source gets a copy of the settings stored for this source, not caller data.
  TW_USERINTERFACE ui = session->sources[index]->user_interface;
  return source_call(session, index, twn_row_disableds, &ui);
}

int twn_processevent(twn_session* session, int index, TW_EVENT* event) {
  return source_call(session, index, twn_row_processevent, event);
}

int twn_pndgxfer_endxfer(twn_session* session, int index, TW_PENDINGXFERS* pending) {
  return source_call(session, index, twn_row_endxfer, pending);
}

int twn_pndgxfer_reset(twn_session* session, int index, TW_PENDINGXFERS* pending) {
  // A null argument is allowed here: the reset gets a zeroed structure, since source_call rejects
  // null data.
  TW_PENDINGXFERS zeroed{};
  return source_call(session, index, twn_row_pendingxfers_reset,
                     pending == nullptr ? &zeroed : pending);
}

int twn_imageinfo_get(twn_session* session, int index, TW_IMAGEINFO* info) {
  return source_call(session, index, twn_row_imageinfo_get, info);
}

int twn_imagelayout_get(twn_session* session, int index, TW_IMAGELAYOUT* layout) {
  return source_call(session, index, twn_row_imagelayout_get, layout);
}

int twn_imagenativexfer_get(twn_session* session, int index, TW_HANDLE* dib) {
  // Clearing first means a failed transfer leaves no stale handle in *dib; a null dib itself is
  // rejected by source_call.
  if (dib != nullptr) *dib = nullptr;
  return source_call(session, index, twn_row_imagenativexfer_get, dib);
}

int twn_get_customdsdata(twn_session* session, int index, TW_CUSTOMDSDATA* data) {
  int rc = source_call(session, index, twn_row_customdsdata_get, data);
  if (rc == TWRC_SUCCESS) {
    // The reported length is clamped to the handle's real size: InfoLength 100 with a 64-byte
    // handle becomes 64, and a null handle gives 0.
    size_t real = data->hData == nullptr ? 0 : session->handle_size(data->hData);
    if (data->InfoLength > real) data->InfoLength = static_cast<TW_UINT32>(real);
  }
  return rc;
}

int twn_set_customdsdata(twn_session* session, int index, TW_CUSTOMDSDATA* data) {
  return source_call(session, index, twn_row_customdsdata_set, data);
}

// ---- Capabilities ----

int twn_cap_get(twn_session* session, int index, TW_CAPABILITY* cap) {
  return reading_cap_call(session, index, twn_row_cap_get, cap, TWON_DONTCARE16);
}

int twn_cap_getcurrent(twn_session* session, int index, TW_CAPABILITY* cap) {
  return reading_cap_call(session, index, twn_row_cap_getcurrent, cap, TWON_DONTCARE16);
}

int twn_cap_getdefault(twn_session* session, int index, TW_CAPABILITY* cap) {
  return reading_cap_call(session, index, twn_row_cap_getdefault, cap, TWON_DONTCARE16);
}

int twn_cap_reset(twn_session* session, int index, TW_CAPABILITY* cap) {
  return reading_cap_call(session, index, twn_row_cap_reset, cap, TWON_DONTCARE16);
}

int twn_cap_querysupport(twn_session* session, int index, TW_CAPABILITY* cap) {
  // Support queries ask for a one-value container, where the other reads accept any container
  // type.
  return reading_cap_call(session, index, twn_row_cap_querysupport, cap, TWON_ONEVALUE);
}

int twn_cap_set(twn_session* session, int index, TW_CAPABILITY* cap) {
  if (cap == nullptr) return k_bad_argument;
  return source_call(session, index, twn_row_cap_set, cap);
}

namespace {

// Reads the one-value item of a container the source returned, within its block. 22 when it is
// not a one value or its block is too small for the item.
template <typename T>
int read_onevalue(twn_session* session, TW_CAPABILITY* cap, TW_UINT16* item_type, T* item) {
  // The container's size is checked before locking, so the reads below stay inside the block.
  if (cap->ConType != TWON_ONEVALUE || twn_container_check(session, cap) != 0)
    return k_bad_argument;
  const auto* p = static_cast<const char*>(twn_container_lock(session, cap));
  if (p == nullptr) return k_bad_argument;
  // memcpy reads the type at offset 0 and the item at the TW_ONEVALUE Item offset without assuming
  // alignment; the item width is sizeof(T).
  std::memcpy(item_type, p, sizeof *item_type);
  std::memcpy(item, p + offsetof(TW_ONEVALUE, Item), sizeof *item);
  twn_container_unlock(session, cap);
  return 0;
}

}  // namespace

int twn_cap_querysupport_flags(twn_session* session, int index, TW_UINT16 cap_id, TW_INT32* flags) {
  if (flags == nullptr) return k_bad_argument;
  *flags = 0;
  TW_CAPABILITY cap{cap_id, 0, nullptr};
  int rc = twn_cap_querysupport(session, index, &cap);
  if (rc != TWRC_SUCCESS) return rc;
  TW_UINT16 item_type = 0;
  TW_INT32 value = 0;
  rc = read_onevalue(session, &cap, &item_type, &value);
  if (rc == 0) *flags = value;
  // Once the query succeeded the source's container is freed whether or not it could be read.
  twn_container_free(session, &cap);
  return rc;
}

int twn_cap_getcurrent_uint16(twn_session* session, int index, TW_UINT16 cap_id, TW_UINT16* value,
                              TW_UINT16* item_type) {
  if (value == nullptr) return k_bad_argument;
  TW_CAPABILITY cap{cap_id, 0, nullptr};
  int rc = twn_cap_getcurrent(session, index, &cap);
  if (rc != TWRC_SUCCESS) return rc;
  TW_UINT16 type = 0;
  TW_UINT16 item = 0;
  rc = read_onevalue(session, &cap, &type, &item);
  if (rc == 0) {
    // The item type is reported even when it is not TWTY_UINT16; *value is then left untouched and
    // 22 is returned.
    if (item_type != nullptr) *item_type = type;
    if (type == TWTY_UINT16)
      *value = item;
    else
      rc = k_bad_argument;
  }
  twn_container_free(session, &cap);
  return rc;
}

// ---- Containers and handles ----

int twn_cap_alloc_container(twn_session* session, TW_CAPABILITY* cap, uint32_t count) {
  if (session == nullptr || cap == nullptr) return k_bad_argument;
  // The item size and type come from the capability's catalogue entry, so unknown capabilities and
  // zero-width items are refused.
  const twn_cap_def* def = twn_cap_by_id(session, cap->Cap);
  if (def == nullptr || def->item_size == 0) return k_bad_argument;
  size_t size = 0;
  switch (cap->ConType) {
    case TWON_ARRAY:
      // Arrays and enumerations need at least one item; count 3 of 2-byte items gives 6 plus the
      // header size.
      if (count == 0) return k_bad_argument;
      size = static_cast<size_t>(count) * def->item_size + TW_ARRAY_HEADER_SIZE;
      break;
    case TWON_ENUMERATION:
      if (count == 0) return k_bad_argument;
      size = static_cast<size_t>(count) * def->item_size + TW_ENUMERATION_HEADER_SIZE;
      break;
    case TWON_ONEVALUE:
      // Items wider than 4 bytes get 2 bytes for the type field plus the item: a 34-byte item
      // gives 36; narrower items use the fixed one-value size.
      size = def->item_size > 4 ? def->item_size + 2 : TW_ONEVALUE_SIZE;
      break;
    case TWON_RANGE:
      size = TW_RANGE_SIZE;
      break;
    default:
      return k_bad_argument;
  }
  TW_HANDLE handle = session->handle_alloc(size);
  if (handle == nullptr) return k_no_memory;
  auto* p = static_cast<char*>(session->handle_lock(handle));
  if (p == nullptr) {
    session->handle_free(handle);
    return k_no_memory;
  }
  // The block is zeroed, then stamped with the item type at offset 0.
  std::memset(p, 0, size);
  TW_UINT16 item_type = def->item_type;
  std::memcpy(p, &item_type, sizeof item_type);
  if (cap->ConType == TWON_ARRAY || cap->ConType == TWON_ENUMERATION) {
    TW_UINT32 items = count;
    // Enumerations also get their count written at the TW_ARRAY NumItems offset.
    std::memcpy(p + offsetof(TW_ARRAY, NumItems), &items, sizeof items);
  }
  // The container is handed back unlocked; callers lock it through twn_container_lock before
  // filling items.
  session->handle_unlock(handle);
  cap->hContainer = handle;
  return 0;
}

void* twn_container_lock(twn_session* session, TW_CAPABILITY* cap) {
  if (session == nullptr || cap == nullptr || cap->hContainer == nullptr) return nullptr;
  return session->handle_lock(cap->hContainer);
}

int twn_container_unlock(twn_session* session, TW_CAPABILITY* cap) {
  if (session == nullptr || cap == nullptr || cap->hContainer == nullptr) return k_bad_argument;
  session->handle_unlock(cap->hContainer);
  return 0;
}

void twn_container_free(twn_session* session, TW_CAPABILITY* cap) {
  if (session == nullptr || cap == nullptr || cap->hContainer == nullptr) return;
  // Unlocks before freeing, so a container freed while still locked is released too.
  session->handle_unlock(cap->hContainer);
  session->handle_free(cap->hContainer);
  cap->hContainer = nullptr;
}

int twn_container_check(twn_session* session, const TW_CAPABILITY* cap) {
  if (session == nullptr || cap == nullptr || cap->hContainer == nullptr) return k_bad_argument;
  size_t real = session->handle_size(cap->hContainer);
  // A block too small even for the item type field fails before it is locked.
  if (real < sizeof(TW_UINT16)) return k_bad_argument;
  const auto* p = static_cast<const char*>(session->handle_lock(cap->hContainer));
  if (p == nullptr) return k_bad_argument;
  TW_UINT16 item_type;
  std::memcpy(&item_type, p, sizeof item_type);
  size_t item_size = twn_item_size(item_type);
  size_t needed = 0;
  switch (cap->ConType) {
    case TWON_ONEVALUE:
      needed = item_size > 4 ? 2 + item_size : TW_ONEVALUE_SIZE;
      break;
    case TWON_RANGE:
      needed = TW_RANGE_SIZE;
      break;
    case TWON_ARRAY:
    case TWON_ENUMERATION: {
      size_t items_at = cap->ConType == TWON_ARRAY ? offsetof(TW_ARRAY, ItemList)
                                                   : offsetof(TW_ENUMERATION, ItemList);
      // A block that ends before the item list leaves needed at 0, which fails the check.
      if (real < items_at) break;
      TW_UINT32 count;
      std::memcpy(&count, p + offsetof(TW_ARRAY, NumItems), sizeof count);
      needed = items_at + static_cast<size_t>(count) * item_size;
      break;
    }
    default:
      break;
  }
  session->handle_unlock(cap->hContainer);
  // Passes only if the container type was known (needed nonzero), the item type has a known width,
  // and the block holds everything needed.
  return needed != 0 && item_size != 0 && needed <= real ? 0 : k_bad_argument;
}

TW_HANDLE twn_handle_alloc(twn_session* session, size_t size) {
  // Uses the session's hooks, so handles here match the containers and the ones the source
  // returns.
  return session == nullptr ? nullptr : session->handle_alloc(size);
}

void* twn_handle_lock(twn_session* session, TW_HANDLE handle) {
  return session == nullptr || handle == nullptr ? nullptr : session->handle_lock(handle);
}

int twn_handle_unlock(twn_session* session, TW_HANDLE handle) {
  if (session == nullptr || handle == nullptr) return k_bad_argument;
  session->handle_unlock(handle);
  return 0;
}

void twn_handle_free(twn_session* session, TW_HANDLE handle) {
  if (session != nullptr && handle != nullptr) session->handle_free(handle);
}

size_t twn_handle_size(twn_session* session, TW_HANDLE handle) {
  return session == nullptr || handle == nullptr ? 0 : session->handle_size(handle);
}
