#include "service/tray_icon.h"

#include "service/logs.h"
#include "service/winmain.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace {

struct tray_string {
  int icon_id;
  int string_id;
  const char* text;
};

// The string table of the icons.
constexpr tray_string k_tray_strings[] = {
    {TRAY_ICON_RESERVED, 110, "quill_scan reserved by %s"},
    {TRAY_ICON_GREEN_HOLLOW, 111, "quill_scan green hollow"},
    {TRAY_ICON_READY, 108, "quill_scan ready"},
    {TRAY_ICON_GREY_HOLLOW, 109, "quill_scan grey hollow"},
    {TRAY_ICON_ERROR, 112, "quill_Scan error"},
    {TRAY_ICON_RED_HOLLOW, 113, "quill_scan_red_hollow"},
};

constexpr uint32_t k_tray_flags = TRAY_NIF_ICON | TRAY_NIF_TIP | TRAY_NIF_GUID | TRAY_NIF_SHOWTIP;

// The notification area's view of the icon. The TWAIN thread adds and removes it, the threads
// that reserve and release change it.
struct tray_state {
  std::mutex lock;
  bool shown = false;
  tray_notify_data data{};
};

tray_state tray;

const char* tray_string_text(int icon_id) {
  for (const tray_string& row : k_tray_strings) {
    if (row.icon_id == icon_id) return row.text;
  }
  return nullptr;
}

void log_tray_failure(const std::string& path, const std::string& what) {
  char text[512];
  std::snprintf(text, sizeof text, "error replacing tray file %s : %s", path.c_str(), what.c_str());
  log_error_line("tray", "publish_tray_state", text);
}

// The icon's state on one line, without the line feed: "<icon id> <tooltip>" with the tooltip's
// control characters as blanks (it may carry a web application's name); empty without icon.
std::string tray_state_line() {
  if (!tray.shown) return std::string();
  std::string line = std::to_string(tray.data.icon_id) + " ";
  for (const char* c = tray.data.tip; *c != '\0'; c++) {
    unsigned char byte = static_cast<unsigned char>(*c);
    line += byte < 0x20 || byte == 0x7F ? ' ' : *c;
  }
  return line;
}

// Logs the icon's new state and replaces the state file, when there is one, with the icon's line
// (nothing when no icon is shown). Under the tray lock, so that the file always shows the last
// change.
bool publish_tray_state(const char* function) {
  std::string line = tray_state_line();
  write_debug_log("tray", function, tray.shown ? ("icon " + line).c_str() : "icon removed");

  const char* path = std::getenv("QUILL_SCAN_TRAY_FILE");
  if (path == nullptr || path[0] == '\0') return true;
  if (tray.shown) line += '\n';
  std::string fresh = std::string(path) + "." + std::to_string(getpid()) + ".new";
  {
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    out << line;
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(fresh, ignored);
      log_tray_failure(fresh, "cannot write");
      return false;
    }
  }
  std::error_code failed;
  std::filesystem::rename(fresh, path, failed);
  if (failed) {
    std::error_code ignored;
    std::filesystem::remove(fresh, ignored);
    log_tray_failure(path, failed.message());
    return false;
  }
  return true;
}

}  // namespace

void set_tray_tip_text(tray_notify_data* data, const char* argument, int icon_id) {
  const char* text = tray_string_text(icon_id);
  if (data == nullptr || text == nullptr) return;
  std::string_view string(text);
  size_t mark = string.find("%s");
  if (mark == std::string_view::npos) {
    std::snprintf(data->tip, sizeof data->tip, "%s", text);
    return;
  }
  // The argument goes in as text, never as a format.
  std::string_view before = string.substr(0, mark);
  std::string_view after = string.substr(mark + 2);
  std::snprintf(data->tip, sizeof data->tip, "%.*s%s%.*s", static_cast<int>(before.size()),
                before.data(), argument != nullptr ? argument : "", static_cast<int>(after.size()),
                after.data());
}

bool tray_icon_add(plat_hwnd window, int icon_id, const char* argument) {
  std::lock_guard<std::mutex> hold(tray.lock);
  if (tray.shown) return false;
  tray.data = tray_notify_data{};
  tray.data.window = window;
  tray.data.flags = k_tray_flags;
  tray.data.icon_id = icon_id;
  set_tray_tip_text(&tray.data, argument, icon_id);
  tray.shown = true;
  return publish_tray_state("tray_icon_add");
}

bool tray_icon_modify(int icon_id, const char* argument) {
  std::lock_guard<std::mutex> hold(tray.lock);
  if (!tray.shown) return false;
  tray.data.icon_id = icon_id;
  set_tray_tip_text(&tray.data, argument, icon_id);
  return publish_tray_state("tray_icon_modify");
}

bool tray_icon_delete() {
  std::lock_guard<std::mutex> hold(tray.lock);
  if (!tray.shown) return false;
  tray.shown = false;
  tray.data = tray_notify_data{};
  return publish_tray_state("tray_icon_delete");
}

void tray_show_ready() { tray_icon_modify(TRAY_ICON_READY, nullptr); }

void tray_show_reserved(const char* app_name) { tray_icon_modify(TRAY_ICON_RESERVED, app_name); }

bool tray_icon_current(tray_notify_data* data) {
  std::lock_guard<std::mutex> hold(tray.lock);
  if (!tray.shown) return false;
  if (data != nullptr) *data = tray.data;
  return true;
}
