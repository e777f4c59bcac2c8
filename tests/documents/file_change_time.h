// A file's change time is taken from the system's coarse clock, which moves a tick at a time: a
// test that changes a file and expects the change time to show it first lets the clock pass the
// file's current change time.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// Returns once a file changed now would get a later change time than `before` shows. A probe
// file beside `folder_file` is written until its change time passes it (a tick is at most 10 ms).
inline void wait_for_later_change_time(const struct stat& before, const std::string& folder_file) {
  const std::string probe = folder_file + ".clock";
  auto later = [&before](const struct stat& now) {
    return now.st_ctim.tv_sec > before.st_ctim.tv_sec ||
           (now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
            now.st_ctim.tv_nsec > before.st_ctim.tv_nsec);
  };
  for (int i = 0; i < 1000000; ++i) {
    int fd = open(probe.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    struct stat now {};
    ASSERT_EQ(fstat(fd, &now), 0);
    close(fd);
    if (later(now)) {
      unlink(probe.c_str());
      return;
    }
    usleep(1000);
  }
  FAIL() << "the clock of file change times never moved on";
}
