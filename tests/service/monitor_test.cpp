// The monitor's decisions: control-file names, what a batch of folder changes asks for, how its
// flags resolve with and without a child, and the restart delays.
#include "service/monitor.h"

#include "platform/known_folders.h"
#include "tests/platform/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using change_list = std::vector<plat_folder_change>;
// Short names for the platform's change actions used in the change lists.
constexpr uint32_t k_added = PLAT_FILE_ACTION_ADDED;
constexpr uint32_t k_removed = PLAT_FILE_ACTION_REMOVED;
constexpr uint32_t k_modified = PLAT_FILE_ACTION_MODIFIED;
constexpr uint32_t k_old_name = PLAT_FILE_ACTION_RENAMED_OLD_NAME;
constexpr uint32_t k_new_name = PLAT_FILE_ACTION_RENAMED_NEW_NAME;

// A name counts only when its part before the first dot is debug, stop, start or restart in any
// letter case and a dot follows. The rest may be empty or hold more dots. Without a dot
// ("stopper") or with a longer stem ("debugging", "xstart") the name is CONTROL_NONE, and so is
// the empty name.
TEST(MonitorControlFiles, NamesAreClassifiedWithLetterCaseIgnored) {
  const struct {
    const char* name;
    int kind;
  } cases[] = {
      {"debug.on", CONTROL_DEBUG},      {"DEBUG.TXT", CONTROL_DEBUG},
      {"debug.", CONTROL_DEBUG},        {"Stop.txt", CONTROL_STOP},
      {"start.x.y", CONTROL_START},     {"restart.now", CONTROL_RESTART},
      {"RESTART.", CONTROL_RESTART},    {"xstart.txt", CONTROL_NONE},
      {"debugging.on", CONTROL_NONE},   {"stopper", CONTROL_NONE},
      {"quill_scan.ini", CONTROL_NONE}, {"", CONTROL_NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_control_file(c.name), c.kind) << c.name;
  EXPECT_EQ(classify_control_file(nullptr), CONTROL_NONE);
}

// The debug decision follows debug entries that are not modifications: added or renamed-to gives
// on, removed or renamed-from gives off, and the last such entry wins. A later modification keeps
// off. Start, stop and restart are set only by added or new-name entries, so the removals that
// come back from deleting those files, old names and modifications order nothing.
TEST(MonitorControlFiles, BatchReadsDebugDecisionAndArrivals) {
  const struct {
    const char* what;
    change_list changes;
    debug_decision debug;
    bool start, stop, restart;
  } cases[] = {
      {"empty", {}, debug_decision::unchanged, false, false, false},
      {"debug added", {{k_added, "debug.on"}}, debug_decision::on, false, false, false},
      {"debug removed", {{k_removed, "Debug.On"}}, debug_decision::off, false, false, false},
      {"debug modified",
       {{k_modified, "debug.on"}},
       debug_decision::unchanged,
       false,
       false,
       false},
      {"last entry decides",
       {{k_added, "debug.a"}, {k_removed, "debug.b"}},
       debug_decision::off,
       false,
       false,
       false},
      {"modification after removal keeps off",
       {{k_removed, "debug.a"}, {k_modified, "debug.b"}},
       debug_decision::off,
       false,
       false,
       false},
      {"renamed to debug",
       {{k_old_name, "x.txt"}, {k_new_name, "debug.txt"}},
       debug_decision::on,
       false,
       false,
       false},
      {"renamed away",
       {{k_old_name, "debug.txt"}, {k_new_name, "x.txt"}},
       debug_decision::off,
       false,
       false,
       false},
      {"other files",
       {{k_added, "a.txt"}, {k_removed, "b.txt"}},
       debug_decision::unchanged,
       false,
       false,
       false},
      {"stop and restart",
       {{k_added, "stop.txt"}, {k_added, "restart.txt"}},
       debug_decision::unchanged,
       false,
       true,
       true},
      {"start renamed in",
       {{k_old_name, "x"}, {k_new_name, "start.now"}},
       debug_decision::unchanged,
       true,
       false,
       false},
      // Their own deletion comes back as a batch of removals, which must order nothing.
      {"removed orders",
       {{k_removed, "stop.txt"}, {k_removed, "start.txt"}, {k_old_name, "restart.a"}},
       debug_decision::unchanged,
       false,
       false,
       false},
      {"written orders",
       {{k_modified, "stop.txt"}},
       debug_decision::unchanged,
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    control_batch batch = read_control_batch(c.changes);
    EXPECT_EQ(batch.debug, c.debug) << c.what;
    EXPECT_EQ(batch.flags.start, c.start) << c.what;
    EXPECT_EQ(batch.flags.stop, c.stop) << c.what;
    EXPECT_EQ(batch.flags.restart, c.restart) << c.what;
  }
}

// With a child running, restart beats stop and start is ignored, giving none, stop or restart.
// With no child, either start or restart gives start and stop alone gives none.
TEST(MonitorControlFiles, FlagsResolveByWhetherAChildRuns) {
  const struct {
    bool start, stop, restart, running;
    monitor_action action;
  } cases[] = {
      {false, false, false, true, monitor_action::none},
      {false, false, false, false, monitor_action::none},
      {true, false, false, true, monitor_action::none},
      {true, false, false, false, monitor_action::start},
      {false, true, false, true, monitor_action::stop},
      {false, true, false, false, monitor_action::none},
      {false, false, true, true, monitor_action::restart},
      {false, false, true, false, monitor_action::start},
      {false, true, true, true, monitor_action::restart},
      {false, true, true, false, monitor_action::start},
      {true, true, false, true, monitor_action::stop},
      {true, true, false, false, monitor_action::start},
      {true, true, true, true, monitor_action::restart},
  };
  for (const auto& c : cases) {
    control_flags flags;
    flags.start = c.start;
    flags.stop = c.stop;
    flags.restart = c.restart;
    EXPECT_EQ(resolve_control_flags(flags, c.running), c.action)
        << c.start << c.stop << c.restart << " running " << c.running;
  }
}

// Scanning sets flags only for regular files, so the folder "start.d" leaves start unset. Deleting
// removes the stop, start and restart files but keeps debug files, other files and folders.
TEST(MonitorControlFiles, ScanAndDeleteLeaveDebugFilesAndFolders) {
  temp_folder dir;
  ASSERT_FALSE(dir.path().empty());
  for (const char* name : {"debug.on", "STOP.txt", "restart.now", "other.txt"})
    std::ofstream(dir / name) << "x";
  std::filesystem::create_directory(dir / "start.d");
  control_flags flags;
  scan_control_files(dir.path().c_str(), &flags);
  EXPECT_TRUE(flags.debug);
  EXPECT_FALSE(flags.start);  // only a folder of that name
  EXPECT_TRUE(flags.stop);
  EXPECT_TRUE(flags.restart);

  delete_control_files(dir.path().c_str());
  EXPECT_TRUE(std::filesystem::exists(dir / "debug.on"));
  EXPECT_TRUE(std::filesystem::exists(dir / "other.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "start.d"));
  EXPECT_FALSE(std::filesystem::exists(dir / "STOP.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "restart.now"));

  // The same flags object is reused, and scanning a missing folder leaves every flag false, so a
  // scan does not keep flags from an earlier call.
  scan_control_files((dir / "missing").c_str(), &flags);
  EXPECT_FALSE(flags.debug || flags.start || flags.stop || flags.restart);
}

// The option comes from an ini named after the executable's base name in the given folder, and a
// missing file gives 0. Under [options], debug set to on, TRUE (spaces around "=" allowed) or 1
// gives 1. The values 0 and enabled, a missing key, or the key under another section give 0.
TEST(MonitorControlFiles, DebugOptionComesFromTheIniFile) {
  temp_folder dir;
  ASSERT_FALSE(dir.path().empty());
  EXPECT_EQ(read_monitor_debug_option(dir.path().c_str()), 0);
  const std::string ini = dir / (plat_executable_base_name() + ".ini");
  const struct {
    const char* text;
    int expected;
  } cases[] = {
      {"[options]\ndebug=on\n", 1}, {"[options]\ndebug = TRUE\n", 1},  {"[options]\ndebug=1\n", 1},
      {"[options]\ndebug=0\n", 0},  {"[options]\ndebug=enabled\n", 0}, {"[options]\n", 0},
      {"[loglife]\ndebug=on\n", 0},
  };
  for (const auto& c : cases) {
    // Truncating rewrites the ini so each case sees only its own text.
    std::ofstream(ini, std::ios::trunc) << c.text;
    EXPECT_EQ(read_monitor_debug_option(dir.path().c_str()), c.expected) << c.text;
  }
}

// The stored delay is kept between calls through the pointer. A run under 3000 ms counts as a
// quick end and doubles the wait from 1000 to at most 30000. A longer run restarts at once without
// changing the stored delay, and a run of 60000 ms also resets it. Traced: after the reset, run 0
// gives 1000, run 2999 gives 2000, and run 3000 gives 0.
TEST(MonitorRestartDelay, QuickEndsDoubleUpToThirtySecondsAndAMinuteResets) {
  uint32_t delay = 0;
  // A child that is never ready: 1, 2, 4 ... s, then 30 s for good.
  const uint32_t expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (uint32_t want : expected) EXPECT_EQ(child_restart_delay(&delay, 50), want);
  // A child that ran a while but not a minute is restarted at once; the delays go on.
  EXPECT_EQ(child_restart_delay(&delay, 10000), 0u);
  EXPECT_EQ(delay, 30000u);
  // A minute of service starts them afresh.
  EXPECT_EQ(child_restart_delay(&delay, 60000), 0u);
  EXPECT_EQ(child_restart_delay(&delay, 0), 1000u);
  EXPECT_EQ(child_restart_delay(&delay, 2999), 2000u);
  EXPECT_EQ(child_restart_delay(&delay, 3000), 0u);
}

}  // namespace
