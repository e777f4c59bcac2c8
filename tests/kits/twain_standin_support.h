// Test helpers around the stand-in TWAIN manager: a temporary folder per test, a window to be
// the application's parent, and the stand-in's test interface looked up in the loaded library.
#pragma once

#include "kits/twain_standin.h"
#include "platform/error_text.h"
#include "platform/global_memory.h"
#include "platform/library.h"
#include "platform/messages.h"
#include "twain/twain_types.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace twain_test {

// The program's identity as the TWAIN thread fills it.
inline TW_IDENTITY program_identity() {
  TW_IDENTITY id{};
  id.Version.MajorNum = 1;
  id.Version.MinorNum = 703;
  id.Version.Language = TWLG_USA;
  id.Version.Country = TWCY_USA;
  std::strcpy(id.Version.Info, "w3Tessivar_twain");
  id.ProtocolMajor = 1;
  id.ProtocolMinor = 9;
  id.SupportedGroups = DG_CONTROL | DG_IMAGE;
  std::strcpy(id.Manufacturer, "QORL");
  std::strcpy(id.ProductFamily, "QORL");
  std::strcpy(id.ProductName, "w3Tessivar_twain");
  return id;
}

inline std::string bin_folder() {
  const char* bin = std::getenv("QUILL_TEST_BIN");
  return bin == nullptr ? std::string() : std::string(bin);
}

// A folder of its own for each test, removed afterwards.
struct temp_folder {
  std::filesystem::path path;
  temp_folder() {
    static std::atomic<int> counter{0};
    path = std::filesystem::temp_directory_path() /
           ("quill_twain_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(path);
  }
  ~temp_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string write(const std::string& name, const std::string& text) const {
    auto file = path / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline intptr_t test_window_proc(plat_hwnd hwnd, uint32_t message, uintptr_t wparam,
                                 intptr_t lparam) {
  return plat_default_window_proc(hwnd, message, wparam, lparam);
}

// A window of the calling thread: the parent the application gives the manager.
struct test_window {
  plat_hwnd hwnd = nullptr;
  test_window() {
    plat_window_class cls{"QuillTwainTestWindow", test_window_proc, 0};
    plat_register_class(&cls);  // already registered by an earlier test: fine
    hwnd = plat_create_window("QuillTwainTestWindow", "", 0, 0, 0, 100, 100, nullptr, nullptr);
  }
  ~test_window() {
    if (hwnd != nullptr) plat_destroy_window(hwnd);
  }
  // Takes the next message posted to the window, if any.
  bool next(plat_msg* msg) const { return plat_peek_message(msg, hwnd, true); }
};

// The stand-in's test interface, from a loaded library.
struct standin_api {
  twain_standin_configure_fn configure = nullptr;
  twain_standin_call_count_fn call_count = nullptr;
  twain_standin_call_at_fn call_at = nullptr;
  twain_standin_clear_log_fn clear_log = nullptr;
  twain_standin_trigger_event_fn trigger_event = nullptr;

  bool bind(plat_module module) {
    configure = reinterpret_cast<twain_standin_configure_fn>(
        plat_library_symbol(module, "twain_standin_configure"));
    call_count = reinterpret_cast<twain_standin_call_count_fn>(
        plat_library_symbol(module, "twain_standin_call_count"));
    call_at = reinterpret_cast<twain_standin_call_at_fn>(
        plat_library_symbol(module, "twain_standin_call_at"));
    clear_log = reinterpret_cast<twain_standin_clear_log_fn>(
        plat_library_symbol(module, "twain_standin_clear_log"));
    trigger_event = reinterpret_cast<twain_standin_trigger_event_fn>(
        plat_library_symbol(module, "twain_standin_trigger_event"));
    return configure && call_count && call_at && clear_log && trigger_event;
  }

  std::vector<twain_standin_call> calls() const {
    std::vector<twain_standin_call> out;
    size_t n = call_count();
    for (size_t i = 0; i < n; ++i) {
      twain_standin_call call{};
      if (call_at(i, &call) == 0) out.push_back(call);
    }
    return out;
  }

  size_t count_of(uint16_t dat, uint16_t msg) const {
    size_t n = 0;
    for (const auto& call : calls())
      if (call.dat == dat && call.msg == msg) ++n;
    return n;
  }
};

}  // namespace twain_test
