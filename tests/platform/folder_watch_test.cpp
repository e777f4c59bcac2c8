/*
 * Tests a folder watch handle. Each test opens a watch on a fresh temporary folder, changes files
 * with POSIX calls, then waits on the handle and reads batches of changes until the expected last
 * entry arrives. The handle is waitable like an event: read_until blocks in plat_wait_one before
 * each plat_folder_watch_read, and a read that takes the pending batch leaves the handle
 * unsignalled. Other cases check that subfolder activity gives no entries and that moves across
 * folders count as added and removed. They also check that an overflow gives an empty batch, that
 * removing the folder ends the watch, and that bad paths or handles fail with a last error set.
 */
#include "platform/folder_watch.h"
#include "platform/error_text.h"
#include "platform/sync.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>

// Lets gtest print a change as {action, name} when an expectation on a changes vector fails,
// instead of dumping raw bytes.
void PrintTo(const plat_folder_change& c, std::ostream* os) {
  *os << "{" << c.action << ", " << c.name << "}";
}

namespace {

using changes = std::vector<plat_folder_change>;

// Creates or truncates the file with owner-only permissions and writes text. ASSERT_GE returns
// only from this helper, so the calling test goes on after a failed open.
void make_file(const std::string& path, const char* text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ssize_t length = static_cast<ssize_t>(std::strlen(text));
  // The expected count is cast to ssize_t because write returns a signed count, with -1 on
  // failure.
  EXPECT_EQ(write(fd, text, std::strlen(text)), length);
  close(fd);
}

// folder_ is declared before watch_, so on destruction the watch is closed before the temporary
// folder goes away.
class FolderWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means no temporary folder was made, and opening a watch on it would fail for
    // an unrelated reason.
    ASSERT_FALSE(folder_.path().empty());
    watch_.reset(plat_folder_watch_open(folder_.path().c_str()));
    ASSERT_TRUE(watch_);
  }

  // Reads batches until the last change gathered is `last`, or 5 s passed.
  changes read_until(const plat_folder_change& last) {
    changes all;
    // One deadline covers the whole gathering rather than each batch, so a run of unexpected
    // entries cannot keep the loop going past 5 s.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Only the final gathered entry is compared, so an expected last entry that appears earlier in
    // a batch followed by others does not end the loop.
    while (all.empty() || !(all.back() == last)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // The remaining milliseconds bound each wait. A timeout or failure returns what was gathered
      // so far, and the caller's comparison then shows what is missing.
      if (plat_wait_one(watch_.get(), static_cast<uint32_t>(left.count())) != PLAT_WAIT_OBJECT_0)
        break;
      changes batch;
      // A signalled handle means a batch is pending. The read takes it and clears the signal,
      // which the first test checks with a zero wait.
      EXPECT_TRUE(plat_folder_watch_read(watch_.get(), &batch));
      all.insert(all.end(), batch.begin(), batch.end());
    }
    return all;
  }

  temp_folder folder_;
  plat_unique_handle watch_;
};

// One file's life in order: the write after creation shows as MODIFIED, and a rename inside the
// folder gives an old-name entry followed by a new-name entry.
TEST_F(FolderWatch, CreateWriteRenameDeleteGiveTheirEntriesInOrder) {
  make_file(folder_ / "stop.txt", "now");
  ASSERT_EQ(rename((folder_ / "stop.txt").c_str(), (folder_ / "restart.now").c_str()), 0);
  ASSERT_EQ(unlink((folder_ / "restart.now").c_str()), 0);
  changes expected = {{PLAT_FILE_ACTION_ADDED, "stop.txt"},
                      {PLAT_FILE_ACTION_MODIFIED, "stop.txt"},
                      {PLAT_FILE_ACTION_RENAMED_OLD_NAME, "stop.txt"},
                      {PLAT_FILE_ACTION_RENAMED_NEW_NAME, "restart.now"},
                      {PLAT_FILE_ACTION_REMOVED, "restart.now"}};
  EXPECT_EQ(read_until(expected.back()), expected);
  // With a 0 ms wait the handle must already be unsignalled, because reading took every batch.
  EXPECT_EQ(plat_wait_one(watch_.get(), 0), PLAT_WAIT_TIMEOUT) << "the read took the batch";
}

// The marker file is written last and is the only expected entry, so any entry for sub, its file
// or its rename would come before it and fail the comparison.
TEST_F(FolderWatch, SubfoldersAndTheirContentsGiveNothing) {
  ASSERT_EQ(mkdir((folder_ / "sub").c_str(), 0700), 0);
  make_file(folder_ / "sub/debug.on", "x");
  ASSERT_EQ(rename((folder_ / "sub").c_str(), (folder_ / "sub2").c_str()), 0);
  make_file(folder_ / "marker", "");
  changes expected = {{PLAT_FILE_ACTION_ADDED, "marker"}};
  EXPECT_EQ(read_until(expected.back()), expected);
}

// Renaming across folders shows the file arriving and leaving, not a rename pair. The marker ends
// the expected sequence.
TEST_F(FolderWatch, MovesInAndOutCountAsAddedAndRemoved) {
  temp_folder elsewhere;
  make_file(elsewhere / "debug.on", "");
  ASSERT_EQ(rename((elsewhere / "debug.on").c_str(), (folder_ / "debug.on").c_str()), 0);
  ASSERT_EQ(rename((folder_ / "debug.on").c_str(), (elsewhere / "debug.off").c_str()), 0);
  make_file(folder_ / "marker", "");
  changes expected = {{PLAT_FILE_ACTION_ADDED, "debug.on"},
                      {PLAT_FILE_ACTION_REMOVED, "debug.on"},
                      {PLAT_FILE_ACTION_ADDED, "marker"}};
  EXPECT_EQ(read_until(expected.back()), expected);
}

// The event is at index 0 and the watch at index 1, so PLAT_WAIT_OBJECT_0 + 1 stands for the watch
// and, with both signalled, the lower index is reported.
TEST_F(FolderWatch, WaitsWithOtherHandlesAndTheLowestIndexWins) {
  plat_unique_handle local(plat_event_create(true, false));
  plat_handle handles[] = {local.get(), watch_.get()};
  EXPECT_EQ(plat_wait_any(handles, 0), PLAT_WAIT_TIMEOUT);
  make_file(folder_ / "start.1", "");
  // Only the watch has been signalled at this point, by the new file.
  EXPECT_EQ(plat_wait_any(handles, 5000), PLAT_WAIT_OBJECT_0 + 1);
  plat_event_set(local.get());
  // Both handles are now signalled (the watch's batch was never read), and index 0 is returned.
  EXPECT_EQ(plat_wait_any(handles, 0), PLAT_WAIT_OBJECT_0);
}

TEST_F(FolderWatch, TooManyChangesGiveAnEmptyBatch) {
  // The reader thread gathers behind the test's back, so give it a moment per round; a round whose
  // batch was read before it overflowed is simply repeated.
  bool overflowed = false;
  // Up to five rounds of 5000 creations each. The loop stops at the first read that returns an
  // empty batch, which is how an overflow shows.
  for (int round = 0; round < 5 && !overflowed; round++) {
    for (int i = 0; i < 5000; i++) {
      char name[32];
      // The round number is part of each name, so later rounds create new files instead of
      // reopening existing ones, which O_CREAT alone would do without an added entry.
      std::snprintf(name, sizeof name, "f%d_%d", round, i);
      int fd = open((folder_ / name).c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      close(fd);
    }
    plat_sleep(50);
    ASSERT_EQ(plat_wait_one(watch_.get(), 5000), PLAT_WAIT_OBJECT_0);
    changes batch;
    ASSERT_TRUE(plat_folder_watch_read(watch_.get(), &batch));
    // A successful read with an empty batch marks the overflow. A non-empty batch means this round
    // fitted, and another round is tried.
    overflowed = batch.empty();
  }
  EXPECT_TRUE(overflowed);
}

// rmdir succeeds because the folder is still empty. The watch then signals, and the read fails
// with access denied instead of returning a batch.
TEST_F(FolderWatch, RemovedFolderEndsTheWatch) {
  ASSERT_EQ(rmdir(folder_.path().c_str()), 0);
  ASSERT_EQ(plat_wait_one(watch_.get(), 5000), PLAT_WAIT_OBJECT_0);
  changes batch;
  EXPECT_FALSE(plat_folder_watch_read(watch_.get(), &batch));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_ACCESS_DENIED);
}

// The last error tells the cases apart: path not found for a missing folder, a directory error for
// a plain file, and invalid handle for a read on null.
TEST_F(FolderWatch, MissingFolderOrAFileCannotBeWatched) {
  EXPECT_EQ(plat_folder_watch_open((folder_ / "missing").c_str()), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_PATH_NOT_FOUND);
  make_file(folder_ / "file", "");
  EXPECT_EQ(plat_folder_watch_open((folder_ / "file").c_str()), nullptr);
  EXPECT_EQ(plat_last_error(), PLAT_ERR_DIRECTORY);
  changes batch;
  EXPECT_FALSE(plat_folder_watch_read(nullptr, &batch));
  EXPECT_EQ(plat_last_error(), PLAT_ERR_INVALID_HANDLE);
}

}  // namespace
