/*
 * Tests the tray icon code. set_tray_tip_text builds a tooltip from an icon id and an optional
 * name, and the add, modify and delete calls keep at most one current icon. Its number and tip are
 * mirrored as one line in a state file named by an environment variable. The show calls go through
 * modify, as their debug lines show. Changes go to the debug log and state-file failures to the
 * error log. The fixture clears any earlier icon and points the state file into a fresh folder.
 */
#include "service/tray_icon.h"

#include "platform/sync.h"
#include "service/logs.h"
#include "tests/platform/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Reads the file whole; a missing file gives an empty string.
std::string contents_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The tip starts as unset, so an id without a string shows the text was left untouched.
std::string tip_for(int icon_id, const char* argument) {
  tray_notify_data data{};
  std::strcpy(data.tip, "unset");
  set_tray_tip_text(&data, argument, icon_id);
  return data.tip;
}

TEST(TrayTipText, EveryIconHasItsString) {
  struct row {
    int icon_id;
    const char* argument;
    const char* tip;
  };
  // Only the reserved icon uses the argument. A null becomes nothing, and format signs are copied
  // as plain text.
  const row rows[] = {
      {TRAY_ICON_READY, nullptr, "quill_scan ready"},
      {TRAY_ICON_READY, "ignored", "quill_scan ready"},
      {TRAY_ICON_RESERVED, "Scan Page", "quill_scan reserved by Scan Page"},
      {TRAY_ICON_RESERVED, nullptr, "quill_scan reserved by "},
      {TRAY_ICON_RESERVED, "100%s %d %n", "quill_scan reserved by 100%s %d %n"},
      {TRAY_ICON_GREEN_HOLLOW, nullptr, "quill_scan green hollow"},
      {TRAY_ICON_GREY_HOLLOW, nullptr, "quill_scan grey hollow"},
      {TRAY_ICON_ERROR, nullptr, "quill_Scan error"},
      {TRAY_ICON_RED_HOLLOW, nullptr, "quill_scan_red_hollow"},
      {102, "x", "unset"},  // no string: the tooltip stays as it was
      {0, nullptr, "unset"},
  };
  for (const row& r : rows) EXPECT_EQ(tip_for(r.icon_id, r.argument), r.tip) << r.icon_id;
}

// The prefix plus 300 characters is cut to 127, with the prefix kept at the start.
TEST(TrayTipText, LongNamesAreCutAt127Characters) {
  std::string name(300, 'n');
  std::string tip = tip_for(TRAY_ICON_RESERVED, name.c_str());
  EXPECT_EQ(tip.size(), 127u);
  EXPECT_EQ(tip, ("quill_scan reserved by " + name).substr(0, 127));
}

// Each test starts without an icon and its own state file.
class TrayIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // Clears any icon left over; the result is ignored because there may be none.
    tray_icon_delete();
    setenv("QUILL_SCAN_TRAY_FILE", file_.c_str(), 1);
  }
  void TearDown() override {
    tray_icon_delete();
    unsetenv("QUILL_SCAN_TRAY_FILE");
  }

  temp_folder tmp_;
  // Declared after tmp_, so the folder exists when this path is built from it.
  std::string file_ = tmp_ / "tray";
};

TEST_F(TrayIconTest, ReadyReservedAndReadyAgain) {
  // A null window is accepted. The state line is the icon number, a space, then the tip.
  ASSERT_TRUE(tray_icon_add(nullptr, TRAY_ICON_READY, nullptr));
  EXPECT_EQ(contents_of(file_), "104 quill_scan ready\n");

  tray_show_reserved("Scan Page");
  EXPECT_EQ(contents_of(file_), "101 quill_scan reserved by Scan Page\n");
  tray_notify_data data{};
  ASSERT_TRUE(tray_icon_current(&data));
  EXPECT_EQ(data.icon_id, TRAY_ICON_RESERVED);
  EXPECT_STREQ(data.tip, "quill_scan reserved by Scan Page");
  EXPECT_EQ(data.flags, TRAY_NIF_ICON | TRAY_NIF_TIP | TRAY_NIF_GUID | TRAY_NIF_SHOWTIP);

  tray_show_ready();
  EXPECT_EQ(contents_of(file_), "104 quill_scan ready\n");

  // Modify with a null name leaves nothing after the reserved prefix.
  ASSERT_TRUE(tray_icon_modify(TRAY_ICON_RESERVED, nullptr));
  EXPECT_EQ(contents_of(file_), "101 quill_scan reserved by \n");

  ASSERT_TRUE(tray_icon_delete());
  // Delete keeps the state file but empties it.
  EXPECT_EQ(contents_of(file_), "");
  EXPECT_FALSE(tray_icon_current(&data));
  // Only the state file itself is left in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(TrayIconTest, OneIconAtATime) {
  // With no icon, modify and delete fail and no state file appears.
  EXPECT_FALSE(tray_icon_modify(TRAY_ICON_READY, nullptr));
  EXPECT_FALSE(tray_icon_delete());
  EXPECT_FALSE(std::filesystem::exists(file_));

  auto window = reinterpret_cast<plat_hwnd>(0x10);
  ASSERT_TRUE(tray_icon_add(window, TRAY_ICON_READY, nullptr));
  // A second add is refused. The current icon and the file stay as the first add left them.
  EXPECT_FALSE(tray_icon_add(nullptr, TRAY_ICON_RESERVED, "other"));
  tray_notify_data data{};
  ASSERT_TRUE(tray_icon_current(&data));
  EXPECT_EQ(data.window, window);
  EXPECT_EQ(data.icon_id, TRAY_ICON_READY);
  EXPECT_EQ(contents_of(file_), "104 quill_scan ready\n");
}

TEST_F(TrayIconTest, TheStateFileHoldsOneLineWhateverTheName) {
  ASSERT_TRUE(tray_icon_add(nullptr, TRAY_ICON_READY, nullptr));
  tray_show_reserved("two\nlines\tand\x7f");
  // The newline, the tab and the last control byte each become a space, so the file keeps one
  // line.
  EXPECT_EQ(contents_of(file_), "101 quill_scan reserved by two lines and \n");
  tray_notify_data data{};
  ASSERT_TRUE(tray_icon_current(&data));
  EXPECT_STREQ(data.tip,
               "quill_scan reserved by two\nlines\tand\x7f");  // the tooltip itself is as given
}

TEST_F(TrayIconTest, AStateFileThatCannotBeWrittenLeavesTheIconChanged) {
  std::string unwritable = tmp_ / "missing/tray";
  setenv("QUILL_SCAN_TRAY_FILE", unwritable.c_str(), 1);
  // The state file's folder does not exist, so add reports failure, though the icon is still set.
  EXPECT_FALSE(tray_icon_add(nullptr, TRAY_ICON_READY, nullptr));
  EXPECT_TRUE(tray_icon_current(nullptr));
  EXPECT_FALSE(std::filesystem::exists(unwritable));

  unsetenv("QUILL_SCAN_TRAY_FILE");
  // With the variable unset, modify succeeds and the tip follows the new name.
  EXPECT_TRUE(tray_icon_modify(TRAY_ICON_RESERVED, "app"));
  tray_notify_data data{};
  ASSERT_TRUE(tray_icon_current(&data));
  EXPECT_STREQ(data.tip, "quill_scan reserved by app");
}

TEST_F(TrayIconTest, ChangesGoToTheDebugLogAndFailuresToTheErrorLog) {
  for (const char* name : {"debug", "errors"}) std::filesystem::create_directories(tmp_ / name);
  plat_unique_handle debugging(plat_event_create(true, true));
  char error[512] = "";
  ASSERT_EQ(init_debug_logging((tmp_ / "debug").c_str(), 3, debugging.get(), error), 0) << error;
  ASSERT_EQ(init_error_logging((tmp_ / "errors").c_str(), 3, error), 0) << error;
  ASSERT_TRUE(tray_icon_add(nullptr, TRAY_ICON_READY, nullptr));
  tray_show_reserved("Scan Page");
  tray_show_reserved("Scan\nPage");
  tray_icon_delete();
  std::string missing = tmp_ / "missing/tray";
  setenv("QUILL_SCAN_TRAY_FILE", missing.c_str(), 1);
  // The icon was deleted above, so this add goes ahead and then fails on the missing folder, which
  // gives the error-log line checked below.
  tray_icon_add(nullptr, TRAY_ICON_READY, nullptr);

  // Each log folder should hold one file; an empty folder gives empty text.
  auto only_file_in = [](const std::string& folder) {
    auto entry = std::filesystem::directory_iterator(folder);
    return entry == std::filesystem::directory_iterator() ? std::string()
                                                          : contents_of(entry->path());
  };
  std::string debug = only_file_in(tmp_ / "debug");
  std::string errors = only_file_in(tmp_ / "errors");
  close_debug_logging();
  close_error_logging();
  EXPECT_NE(debug.find("|tray|tray_icon_add|icon 104 quill_scan ready\n"), std::string::npos)
      << debug;
  EXPECT_NE(debug.find("|tray|tray_icon_modify|icon 101 quill_scan reserved by Scan Page\n"),
            std::string::npos);
  EXPECT_EQ(debug.find("Scan\nPage"),
            std::string::npos);  // a name cannot start a log line of its own
  EXPECT_NE(debug.find("|tray|tray_icon_delete|icon removed\n"), std::string::npos);
  EXPECT_NE(errors.find("|tray|publish_tray_state|error replacing tray file " + missing + "."),
            std::string::npos)
      << errors;
}

}  // namespace
