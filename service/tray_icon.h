// The child's icon in the notification area: its tooltip says whether the service is ready or
// reserved, and by which web application. It has no menu and answers no clicks.
//
// There is no notification area here: the icon's state is kept in the process and, when the
// variable QUILL_SCAN_TRAY_FILE names a file, mirrored there on every change. The file is
// replaced whole (written beside it, then renamed over it) and holds one line,
//     <icon id> <tooltip>\n
// e.g. "104 quill_scan ready", with control characters of the tooltip written as blanks; it is
// empty while no icon is shown.
#pragma once

#include "platform/types.h"

#include <cstddef>
#include <cstdint>

// Icons and the string-table entries that give them their tooltips. The service shows
// ready and reserved; the others have their texts but nothing shows them.
inline constexpr int TRAY_ICON_RESERVED = 101;      // string 110 "quill_scan reserved by %s"
inline constexpr int TRAY_ICON_GREEN_HOLLOW = 103;  // string 111
inline constexpr int TRAY_ICON_READY = 104;         // string 108 "quill_scan ready"
inline constexpr int TRAY_ICON_GREY_HOLLOW = 105;   // string 109
inline constexpr int TRAY_ICON_ERROR = 106;         // string 112
inline constexpr int TRAY_ICON_RED_HOLLOW = 107;    // string 113

inline constexpr size_t TRAY_TIP_SIZE = 128;  // 127 characters and the terminator

// The icon's fixed identity; the icon is removed by it.
inline constexpr const char* TRAY_ICON_GUID = "{006E2F1D-F872-4958-9D9D-ED8E8C2B3695}";

// Which parts of the notification data count.
inline constexpr uint32_t TRAY_NIF_ICON = 0x02;
inline constexpr uint32_t TRAY_NIF_TIP = 0x04;
inline constexpr uint32_t TRAY_NIF_GUID = 0x20;
inline constexpr uint32_t TRAY_NIF_SHOWTIP = 0x80;

struct tray_notify_data {
  plat_hwnd window;  // the window given when the icon was added
  uint32_t flags;    // icon, tip, GUID and show-tip; no callback message
  int icon_id;
  char tip[TRAY_TIP_SIZE];
};

// The tooltip of icon_id: its string with "%s" replaced by argument (removed when argument is
// nullptr), cut to 127 characters. An icon without a string leaves data->tip as it is.
void set_tray_tip_text(tray_notify_data* data, const char* argument, int icon_id);

// Adds the icon with its tooltip for window; false when an icon is shown already.
bool tray_icon_add(plat_hwnd window, int icon_id, const char* argument);
// Changes icon and tooltip of the icon added before; false when none is shown.
bool tray_icon_modify(int icon_id, const char* argument);
// Removes the icon; false when none is shown.
bool tray_icon_delete();
// Each of the three also answers false when the state file could not be replaced; the icon's
// state in the process has changed all the same.

void tray_show_ready();
void tray_show_reserved(const char* app_name);

// What the notification area shows: false when no icon is shown.
bool tray_icon_current(tray_notify_data* data);
