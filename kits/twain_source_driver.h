// What the stand-in manager needs from a device behind a source. The manager keeps the TWAIN
// protocol (identities, the state machine, status, events posted to the application's window,
// the order of transfers); a driver only answers for its device. The simulated scanners are one
// driver; another (a SANE device, say) plugs in the same way.
#pragma once

#include "twain/twain_types.h"

#include <cstdint>

// The answer of a driver to one triplet: a TWAIN return code and, on failure, a condition code.
struct twain_reply {
  TW_UINT16 rc;
  TW_UINT16 cc;
};

inline constexpr twain_reply TWAIN_OK{TWRC_SUCCESS, TWCC_SUCCESS};
inline twain_reply twain_fail(TW_UINT16 cc) { return {TWRC_FAILURE, cc}; }

// What the user does next in the source's own dialog.
enum class twain_ui_action {
  none,    // nothing more: the dialog stays up
  scan,    // the user starts a scan
  ok,      // the user accepts the dialog (ends a settings-only dialog with "close OK")
  cancel,  // the user closes the dialog
  setting  // the user changed a setting; the driver applied it
};

struct twain_source_driver;

struct twain_source_driver_ops {
  // Capability negotiation: msg is MSG_GET, MSG_GETCURRENT, MSG_GETDEFAULT, MSG_RESET, MSG_SET or
  // MSG_QUERYSUPPORT. Containers that go back to the application are allocated in global memory.
  twain_reply (*capability)(twain_source_driver* driver, TW_UINT16 msg, TW_CAPABILITY* cap);
  // The source's settings as one opaque block (MSG_GET, MSG_SET); null when the device has none.
  twain_reply (*custom_data)(twain_source_driver* driver, TW_UINT16 msg, TW_CUSTOMDSDATA* data);
  // A batch begins: how many sheets it holds.
  int (*start_batch)(twain_source_driver* driver);
  // True when the device cannot tell how many sheets remain before the batch ends.
  bool (*count_unknown)(twain_source_driver* driver);
  // Sheet numbers count from 1 within the batch.
  twain_reply (*image_info)(twain_source_driver* driver, int sheet, TW_IMAGEINFO* info);
  twain_reply (*image_layout)(twain_source_driver* driver, int sheet, TW_IMAGELAYOUT* layout);
  // The packed bitmap of the sheet in a new global-memory block (TWRC_XFERDONE), or a failure or
  // a cancel from the device.
  twain_reply (*native_transfer)(twain_source_driver* driver, int sheet, TW_HANDLE* dib);
  // The application ends the sheet's transfer.
  twain_reply (*end_transfer)(twain_source_driver* driver, int sheet);
  // True when the device cannot scan without its own dialog.
  bool (*needs_dialog)(twain_source_driver* driver);
  // The next thing the user does in the dialog (step counts from 0 for each enable).
  twain_ui_action (*ui_step)(twain_source_driver* driver, int step);
  void (*destroy)(twain_source_driver* driver);
};

struct twain_source_driver {
  const twain_source_driver_ops* ops;
};
