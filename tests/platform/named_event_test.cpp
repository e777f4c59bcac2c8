/*
 * Tests named events, which the platform layer keeps as files in the folder named by
 * QUILL_SCAN_IPC_DIR; each test points that variable at a fresh temporary folder. Tests create,
 * open, set and reset names in this process, in the child helper program holding a name, or
 * through the QUILL_SCAN_EVENT command program with its set, reset and hold verbs. The fixture's
 * helpers launch those programs with the program path as the first argument, wait for their exit
 * codes, and check whether a name is live by trying to open it. The tests cover which creator sees
 * an existing name, manual-reset behaviour, what happens to a name when its holders close or are
 * killed, and how names map into the folder.
 */
#include "platform/named_event.h"
#include "platform/error_text.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "temp_folder.h"
#include "tests/program_checks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

class NamedEvents : public launched_programs_test {
 protected:
  void SetUp() override {
    // An empty path means the temporary folder could not be made. The ipc subfolder is not created
    // here: creating a named event makes it, which NamesStayInsideTheFolder relies on, and
    // FolderThatOthersCanWriteIsRefused makes it itself with its own permissions.
    ASSERT_FALSE(folder_.path().empty());
    ipc_ = folder_ / "ipc";
    // The value is overwritten if already set. Children launched later inherit it, so they use the
    // same folder and the same names as this process.
    setenv("QUILL_SCAN_IPC_DIR", ipc_.c_str(), 1);
  }
  void TearDown() override {
    // Cleared so that later tests in the process do not inherit this test's folder.
    unsetenv("QUILL_SCAN_IPC_DIR");
    launched_programs_test::TearDown();
  }

  // The program path is inserted as argv[0] because plat_process_launch takes the full argument
  // vector. The default is the child helper; the command tests pass QUILL_SCAN_EVENT.
  static plat_unique_handle launch(std::vector<const char*> args,
                                   const char* program = QUILL_CHILD_HELPER) {
    args.insert(args.begin(), program);
    return plat_unique_handle(plat_process_launch(program, args, nullptr));
  }
  // Like launch for the child helper, but it also returns the child's process id so the test can
  // send it a signal.
  static plat_unique_handle launch_with_pid(std::vector<const char*> args, uint32_t* pid) {
    args.insert(args.begin(), QUILL_CHILD_HELPER);
    return plat_unique_handle(plat_process_launch(QUILL_CHILD_HELPER, args, pid));
  }
  // Returns PLAT_STILL_ACTIVE when the process has not ended within limit_ms. A hung child then
  // shows up as a failed expectation instead of blocking the test.
  static uint32_t exit_code_after(plat_handle process, uint32_t limit_ms = 5000) {
    if (plat_wait_one(process, limit_ms) != PLAT_WAIT_OBJECT_0) return PLAT_STILL_ACTIVE;
    uint32_t code = 0;
    plat_process_exit_code(process, &code);
    return code;
  }
  // A name counts as live when it can be opened. The probe handle closes at the end of the call,
  // so the probe itself never keeps a name alive.
  static bool name_exists(const char* name) {
    plat_unique_handle h(plat_named_event_open(name));
    return static_cast<bool>(h);
  }

  temp_folder folder_;
  std::string ipc_;
};

TEST_F(NamedEvents, SecondCreatorInTheProcessFindsItAndLastCloseRemovesTheName) {
  bool existed = true;
  // existed starts as true, so the check below proves that the call wrote false for a new name.
  plat_unique_handle first(plat_named_event_create("Global\\QuillScanStop", false, &existed));
  ASSERT_TRUE(first);
  EXPECT_FALSE(existed);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_SUCCESS);

  // Creating the name again with initially_set true opens the existing event. The call reports
  // existed and PLAT_ERR_ALREADY_EXISTS, and the event stays unset.
  plat_unique_handle second(plat_named_event_create("Global\\QuillScanStop", true, &existed));
  ASSERT_TRUE(second);
  EXPECT_TRUE(existed);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_ALREADY_EXISTS);
  EXPECT_EQ(plat_wait_one(second.get(), 0), PLAT_WAIT_TIMEOUT)
      << "initially_set applies only to a new event";

  // A set through the first handle is seen through the second. Because the event is manual-reset,
  // both zero-timeout waits succeed.
  ASSERT_TRUE(plat_event_set(first.get()));
  EXPECT_EQ(plat_wait_one(second.get(), 0), PLAT_WAIT_OBJECT_0);
  EXPECT_EQ(plat_wait_one(second.get(), 0), PLAT_WAIT_OBJECT_0)
      << "manual reset: a wait does not consume it";
  ASSERT_TRUE(plat_event_reset(second.get()));
  EXPECT_EQ(plat_wait_one(first.get(), 0), PLAT_WAIT_TIMEOUT);

  // The name lives while any handle to it is open. After the second close, opening the name fails
  // with file-not-found and its file in the folder is gone.
  first.reset();
  EXPECT_TRUE(name_exists("Global\\QuillScanStop")) << "the second handle still holds it";
  second.reset();
  EXPECT_FALSE(name_exists("Global\\QuillScanStop"));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_FILE_NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(ipc_ + "/Global%5CQuillScanStop.event"))
      << "the folder keeps only live names";
}

TEST_F(NamedEvents, WaitsTogetherWithLocalObjectsAndTheLowestIndexWins) {
  plat_unique_handle local(plat_event_create(true, false));
  plat_unique_handle named(plat_named_event_create("Global\\W", true, nullptr));
  ASSERT_TRUE(local && named);
  plat_handle both[] = {local.get(), named.get()};
  // Only the named event starts set, so index 1 answers. Once the local event at index 0 is also
  // set, index 0 wins.
  EXPECT_EQ(plat_wait_any(both, 0), PLAT_WAIT_OBJECT_0 + 1);
  plat_event_set(local.get());
  EXPECT_EQ(plat_wait_any(both, 0), PLAT_WAIT_OBJECT_0);
  plat_event_reset(local.get());
  plat_event_reset(named.get());
  // With both events reset, the variant that also watches the message queue times out too.
  EXPECT_EQ(plat_wait_any_or_queue(both, 0), PLAT_WAIT_TIMEOUT);
}

// Two handles of one name are two objects in the process; a set through one wakes a thread that
// waits on the other.
TEST_F(NamedEvents, SetThroughAnotherHandleOfTheNameWakesAWaiter) {
  plat_unique_handle first(plat_named_event_create("Global\\QuillTestTwoHandles", false, nullptr));
  ASSERT_TRUE(first);
  plat_unique_handle second(plat_named_event_open("Global\\QuillTestTwoHandles"));
  ASSERT_TRUE(second);
  uint32_t result = PLAT_WAIT_FAILED;
  std::thread waiter([&] { result = plat_wait_one(first.get(), 10000); });
  // The 30 ms sleep gives the waiter time to start its wait before the set through the other
  // handle. The 10 s limit keeps a missed wake-up from hanging the test.
  plat_sleep(30);
  ASSERT_TRUE(plat_event_set(second.get()));
  waiter.join();
  EXPECT_EQ(result, PLAT_WAIT_OBJECT_0);
}

TEST_F(NamedEvents, ChildHeldNameExistsUntilTheChildIsKilled) {
  uint32_t pid = 0;
  // The helper's hold verb creates the name and keeps it open. The child starts asynchronously, so
  // eventually polls until the name appears.
  plat_unique_handle child = launch_with_pid({"hold", "Global\\w3TessivarTwain", "1"}, &pid);
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually([] { return name_exists("Global\\w3TessivarTwain"); }));

  bool existed = false;
  {
    plat_unique_handle opened(plat_named_event_create("Global\\w3TessivarTwain", false, &existed));
    ASSERT_TRUE(opened);
    EXPECT_TRUE(existed);
    EXPECT_EQ(plat_wait_one(opened.get(), 0), PLAT_WAIT_OBJECT_0) << "the child created it set";
  }

  // SIGKILL gives the child no chance to close its handle. The exit code 137 is 128 plus the
  // signal number 9.
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  EXPECT_EQ(exit_code_after(child.get()), 137u);

  // Creating the name after the kill yields a new, unset event, so nothing the killed child held
  // survives it.
  plat_unique_handle fresh(plat_named_event_create("Global\\w3TessivarTwain", false, &existed));
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(existed) << "a killed holder leaves no marker";
  EXPECT_EQ(plat_wait_one(fresh.get(), 0), PLAT_WAIT_TIMEOUT) << "and no stale state";
}

TEST_F(NamedEvents, CommandSetWakesWaitersInThisAndAnotherProcess) {
  plat_unique_handle event(plat_named_event_create("Global\\QuillScanMonitor", false, nullptr));
  ASSERT_TRUE(event);
  // A second process waits on the name for up to 5000 ms. Its exit code 0 is checked below as
  // proof that it saw the set.
  plat_unique_handle waiter = launch({"wait", "Global\\QuillScanMonitor", "5000"});
  ASSERT_TRUE(waiter);

  plat_unique_handle local(plat_event_create(false, false));
  plat_unique_handle command = launch({"set", "Global\\QuillScanMonitor"}, QUILL_SCAN_EVENT);
  ASSERT_TRUE(command);
  // The unset local event at index 0 only fills the wait list, so answer index 1 means the
  // command's set reached this process.
  plat_handle handles[] = {local.get(), event.get()};
  EXPECT_EQ(plat_wait_any(handles, 5000), PLAT_WAIT_OBJECT_0 + 1);
  EXPECT_EQ(exit_code_after(command.get()), 0u);
  EXPECT_EQ(exit_code_after(waiter.get()), 0u) << "the other process saw the set too";

  // The reset command clears the manual-reset state, which this process sees through its own
  // handle.
  plat_unique_handle reset = launch({"reset", "Global\\QuillScanMonitor"}, QUILL_SCAN_EVENT);
  ASSERT_TRUE(reset);
  EXPECT_EQ(exit_code_after(reset.get()), 0u);
  EXPECT_EQ(plat_wait_one(event.get(), 0), PLAT_WAIT_TIMEOUT);
}

// A look without waiting sees what another process set or reset, as soon as that is done.
TEST_F(NamedEvents, AChangeByAnotherProcessIsSeenAtOnceByALookWithoutWaiting) {
  plat_unique_handle event(plat_named_event_create("Global\\QuillTestLook", false, nullptr));
  ASSERT_TRUE(event);
  for (int round = 0; round < 3; round++) {
    plat_unique_handle set = launch({"set", "Global\\QuillTestLook"}, QUILL_SCAN_EVENT);
    // Each command is waited for and must exit 0 before the look, so a zero timeout is enough to
    // see its effect.
    ASSERT_EQ(exit_code_after(set.get()), 0u);
    EXPECT_EQ(plat_wait_one(event.get(), 0), PLAT_WAIT_OBJECT_0) << round;
    plat_unique_handle reset = launch({"reset", "Global\\QuillTestLook"}, QUILL_SCAN_EVENT);
    ASSERT_EQ(exit_code_after(reset.get()), 0u);
    EXPECT_EQ(plat_wait_one(event.get(), 0), PLAT_WAIT_TIMEOUT) << round;
  }
}

TEST_F(NamedEvents, CommandRefusesNamesThatNobodyHolds) {
  plat_unique_handle set = launch({"set", "Global\\Nobody"}, QUILL_SCAN_EVENT);
  ASSERT_TRUE(set);
  // Setting a name that has no holder exits with 1 and does not create the name.
  EXPECT_EQ(exit_code_after(set.get()), 1u);
  EXPECT_FALSE(name_exists("Global\\Nobody")) << "setting must not create the name";
  // An unknown verb is a usage error and exits with 2.
  plat_unique_handle usage = launch({"toggle", "Global\\Nobody"}, QUILL_SCAN_EVENT);
  ASSERT_TRUE(usage);
  EXPECT_EQ(exit_code_after(usage.get()), 2u);
}

TEST_F(NamedEvents, CommandHoldKeepsTheNameUntilEnded) {
  uint32_t pid = 0;
  const char* program = QUILL_SCAN_EVENT;
  const char* args[] = {program, "hold", "Global\\Held"};
  // The launch is written out by hand instead of using launch so that the pid comes back for the
  // SIGTERM below.
  plat_unique_handle holder(plat_process_launch(program, args, &pid));
  ASSERT_TRUE(holder);
  ASSERT_TRUE(eventually([] { return name_exists("Global\\Held"); }));
  // A 50 ms wait that times out shows that hold keeps running on its own.
  EXPECT_EQ(plat_wait_one(holder.get(), 50), PLAT_WAIT_TIMEOUT) << "hold does not end by itself";
  EXPECT_TRUE(name_exists("Global\\Held"));
  // SIGTERM ends hold with exit code 0, not 143, and the name is gone afterwards.
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
  EXPECT_EQ(exit_code_after(holder.get()), 0u) << "ended, the command exits as a program does";
  EXPECT_FALSE(name_exists("Global\\Held"));
}

TEST_F(NamedEvents, NamesStayInsideTheFolder) {
  // A name with parent-folder parts and slashes is still created, but nothing appears outside
  // ipc_. The folder holds exactly two entries, both regular files.
  plat_unique_handle tricky(plat_named_event_create("../../escape/Global\\x", false, nullptr));
  ASSERT_TRUE(tricky);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "escape"));
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ipc_)) {
    EXPECT_TRUE(entry.is_regular_file());
    files++;
  }
  EXPECT_EQ(files, 2u) << "the event's file and the creation lock";

  // An empty name fails with invalid-parameter. A 261-character name fails with
  // filename-exceeds-range.
  EXPECT_EQ(plat_named_event_create("", false, nullptr), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_PARAMETER);
  std::string long_name(261, 'n');
  EXPECT_EQ(plat_named_event_create(long_name.c_str(), false, nullptr), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_FILENAME_EXCED_RANGE);
}

TEST_F(NamedEvents, FolderThatOthersCanWriteIsRefused) {
  // The folder is made 0700 and then opened to everyone with chmod, because mkdir's mode is
  // reduced by the umask. A folder that any user can write is refused with access-denied.
  ASSERT_EQ(mkdir(ipc_.c_str(), 0700), 0);
  ASSERT_EQ(chmod(ipc_.c_str(), 0777), 0);
  EXPECT_EQ(plat_named_event_create("Global\\X", false, nullptr), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_ACCESS_DENIED);
}

}  // namespace
