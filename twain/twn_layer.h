// The layer over the TWAIN Data Source Manager: it loads the manager, keeps the session (the
// application identity, the manager's state, the open sources), and calls each triplet the
// program uses through one routine and the operation table. Only the TWAIN thread uses it.
//
// Results: 0 on success, 22 for a bad argument (also when no source is open), 12 when memory
// runs out, 1 when the manager cannot be loaded, otherwise the TWAIN return code of the call.
#pragma once

#include "platform/types.h"
#include "twain/twain_types.h"

#include <cstddef>
#include <cstdint>

struct twn_source {
  int32_t own_id;  // the caller's number for this open
  int32_t state;   // 4 to 7 while open
  int32_t ui_only;
  TW_IDENTITY identity;
  TW_USERINTERFACE user_interface;  // of the last successful enable
};

struct twn_session {
  void* (*alloc)(size_t size);
  void* (*realloc)(void* pointer, size_t size);
  void (*free)(void* pointer);
  TW_HANDLE (*handle_alloc)(size_t size);
  void* (*handle_lock)(TW_HANDLE handle);
  void (*handle_unlock)(TW_HANDLE handle);
  void (*handle_free)(TW_HANDLE handle);
  // The real size of a handle's block, so that nothing a source hands over is read past its end.
  size_t (*handle_size)(TW_HANDLE handle);
  plat_module module;
  TW_IDENTITY app;
  plat_hwnd parent;
  DSMENTRYPROC dsm_entry;
  int32_t state;  // 1 not loaded, 2 loaded, 3 manager open
  int32_t source_count;
  int32_t source_capacity;
  twn_source** sources;
  TW_STATUS status;  // of the last call: zero unless it failed
};

// Destinations of the operation table's rows (kept for reference).
inline constexpr int32_t TWN_TO_MANAGER = 1;
inline constexpr int32_t TWN_TO_SOURCE = 2;
inline constexpr int32_t TWN_FROM_SOURCE = 4;

using twn_post_hook = void (*)(twn_session* session, int index, int row, void* data);

struct twn_op {
  int32_t direction;
  TW_UINT32 dg;
  TW_UINT16 dat;
  TW_UINT16 msg;
  int32_t lowest_state;
  int32_t highest_state;
  int32_t changes_state;
  twn_post_hook post;
};

inline constexpr int TWN_OP_ROWS = 81;  // row 0 is empty
extern const twn_op twn_op_table[TWN_OP_ROWS];

// The rows the layer calls.
enum twn_row : int {
  twn_row_closeds = 1,
  twn_row_getdefault = 2,
  twn_row_getfirst = 3,
  twn_row_getnext = 4,
  twn_row_opends = 5,
  twn_row_userselect = 6,
  twn_row_closedsm = 7,
  twn_row_opendsm = 8,
  twn_row_cap_get = 13,
  twn_row_cap_getcurrent = 14,
  twn_row_cap_getdefault = 15,
  twn_row_cap_querysupport = 16,
  twn_row_cap_reset = 17,
  twn_row_cap_set = 18,
  twn_row_customdsdata_get = 19,
  twn_row_customdsdata_set = 20,
  twn_row_processevent = 22,
  twn_row_endxfer = 35,
  twn_row_pendingxfers_reset = 37,
  twn_row_disableds = 49,
  twn_row_enableds = 50,
  twn_row_enableds_uionly = 51,
  twn_row_imageinfo_get = 59,
  twn_row_imagelayout_get = 60,
  twn_row_imagenativexfer_get = 66,
};

// The program's own condition codes of capability sets.
inline constexpr TW_UINT16 TWN_CC_BAD_CONTAINER = 0x8001;
inline constexpr TW_UINT16 TWN_CC_SET_UNDEFINED = 0x8002;
inline constexpr TW_UINT16 TWN_CC_BAD_VALUE = 0x8003;
inline constexpr TW_UINT16 TWN_CC_CONTAINER_ALLOC_FAILED = 0x8004;

// Session.
int twn_init(const TW_IDENTITY* identity, twn_session** out);
int twn_free(twn_session** session);
int twn_load_dsm(twn_session* session);
void twn_unload_dsm(twn_session* session);
int twn_opendsm(twn_session* session, plat_hwnd parent);
int twn_closedsm(twn_session* session);
int twn_call(twn_session* session, int index, int row, void* data);
// The condition code of the last failed call: the status's when the manager is loaded, else 0.
TW_UINT16 twn_condition_code(const twn_session* session);

// Sources. The index is the place in the list of open sources.
int twn_opends(twn_session* session, TW_IDENTITY* identity, int32_t own_id);
int twn_closeds(twn_session* session, int index);
int twn_getfirst(twn_session* session, TW_IDENTITY* identity);
int twn_getnext(twn_session* session, TW_IDENTITY* identity);
int twn_getdefault(twn_session* session, TW_IDENTITY* identity);
int twn_userselect(twn_session* session, TW_IDENTITY* identity);
// A source that answers TWRC_CHECKSTATUS is enabled with its dialog shown: 0, and ShowUI 1.
int twn_enableds(twn_session* session, int index, TW_USERINTERFACE* ui);
int twn_enableds_uionly(twn_session* session, int index, TW_USERINTERFACE* ui);
int twn_disableds(twn_session* session, int index);
int twn_processevent(twn_session* session, int index, TW_EVENT* event);
int twn_pndgxfer_endxfer(twn_session* session, int index, TW_PENDINGXFERS* pending);
int twn_pndgxfer_reset(twn_session* session, int index, TW_PENDINGXFERS* pending);
int twn_imageinfo_get(twn_session* session, int index, TW_IMAGEINFO* info);
int twn_imagelayout_get(twn_session* session, int index, TW_IMAGELAYOUT* layout);
// The bitmap's handle is pointer-sized: a 32-bit slot would cut a 64-bit handle.
int twn_imagenativexfer_get(twn_session* session, int index, TW_HANDLE* dib);
// A length beyond the block the source handed over is cut to the block.
int twn_get_customdsdata(twn_session* session, int index, TW_CUSTOMDSDATA* data);
int twn_set_customdsdata(twn_session* session, int index, TW_CUSTOMDSDATA* data);

twn_source* twn_new_source(twn_session* session, int32_t own_id);
void twn_remove_source(twn_session* session, int index);
int twn_source_by_own_id(const twn_session* session, int32_t own_id);
int twn_source_by_identity_id(const twn_session* session, TW_UINT32 id);
int twn_source_by_product_name(const twn_session* session, const char* name);

// Capabilities.
int twn_cap_get(twn_session* session, int index, TW_CAPABILITY* cap);
int twn_cap_getcurrent(twn_session* session, int index, TW_CAPABILITY* cap);
int twn_cap_getdefault(twn_session* session, int index, TW_CAPABILITY* cap);
int twn_cap_reset(twn_session* session, int index, TW_CAPABILITY* cap);
int twn_cap_querysupport(twn_session* session, int index, TW_CAPABILITY* cap);
int twn_cap_set(twn_session* session, int index, TW_CAPABILITY* cap);
int twn_cap_querysupport_flags(twn_session* session, int index, TW_UINT16 cap_id, TW_INT32* flags);
int twn_cap_getcurrent_uint16(twn_session* session, int index, TW_UINT16 cap_id, TW_UINT16* value,
                              TW_UINT16* item_type);

// Containers and handles.
int twn_cap_alloc_container(twn_session* session, TW_CAPABILITY* cap, uint32_t count);
void* twn_container_lock(twn_session* session, TW_CAPABILITY* cap);
int twn_container_unlock(twn_session* session, TW_CAPABILITY* cap);
void twn_container_free(twn_session* session, TW_CAPABILITY* cap);
// 0 when the container's fixed part and every item its header counts lie inside its block;
// 22 otherwise (a faulty source). Check before reading a container a source returned.
int twn_container_check(twn_session* session, const TW_CAPABILITY* cap);
TW_HANDLE twn_handle_alloc(twn_session* session, size_t size);
void* twn_handle_lock(twn_session* session, TW_HANDLE handle);
int twn_handle_unlock(twn_session* session, TW_HANDLE handle);
void twn_handle_free(twn_session* session, TW_HANDLE handle);
size_t twn_handle_size(twn_session* session, TW_HANDLE handle);
