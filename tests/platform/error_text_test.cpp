/*
 * Checks the error layer: errno values map to Windows error numbers, each number the layer can set
 * has a one-line text, and the last error is kept separately for each thread.
 */
#include "platform/error_text.h"
#include "platform/types.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

TEST(ErrorText, ErrnoValuesMapToWindowsNumbers) {
  struct row {
    int errnum;
    uint32_t number;
  } rows[] = {
      {ENOENT, 2},         {EACCES, 5},      {EPERM, 5},  {EEXIST, 183},
      {ENOSPC, 112},       {ENOMEM, 8},      {EBADF, 6},  {EINVAL, 87},
      {ENAMETOOLONG, 206}, {ENOTEMPTY, 145}, {EMFILE, 4}, {EHWPOISON, 31},
  };
  // EACCES and EPERM both map to 5, so the mapping cannot be reversed to recover the errno.
  for (const auto& r : rows)
    EXPECT_EQ(plat_error_from_errno(r.errnum), r.number) << "errno " << r.errnum;
}

TEST(ErrorText, EveryNumberTheLayerGivesHasAText) {
  const uint32_t numbers[] = {2,   3,   5,   6,   8,   80,  87,   112,  122, 126,
                              127, 183, 193, 234, 258, 995, 1229, 1400, 1444};
  // Each text must be one non-empty line and must not be the fallback text that a number outside
  // the table gets, as the last check shows.
  for (uint32_t n : numbers) {
    std::string text = system_error_text(n);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, "Unknown error") << n;
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
  EXPECT_STREQ(system_error_text(2), "The system cannot find the file specified.");
  EXPECT_STREQ(system_error_text(4000000), "Unknown error");
}

TEST(ErrorText, LastErrorBelongsToTheThread) {
  // The new thread starts at 0 instead of this thread's 87, and its own change does not reach this
  // thread.
  plat_set_last_error(87);
  std::thread other([] {
    EXPECT_EQ(plat_last_error(), 0u);
    plat_set_last_error_from_errno(ENOENT);
    EXPECT_EQ(plat_last_error(), 2u);
  });
  other.join();
  EXPECT_EQ(plat_last_error(), 87u);
}

}  // namespace
