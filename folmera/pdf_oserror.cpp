/*
 * Maps an errno value from a failed POSIX call to a Windows error number. It searches a small
 * fixed table in order and returns the first match. Several errno values share one number: EACCES,
 * EPERM and EISDIR all give 5. Any value not in the table gives 31.
 */
#include "folmera/pdf_oserror.h"

#include <cerrno>

int pdf_windows_error(int errno_value) {
  struct mapping {
    int errno_value;
    int windows_error;
  };
  // static constexpr builds the table once, not on every call.
  static constexpr mapping table[] = {
      {ENOENT, 2},                                        // ERROR_FILE_NOT_FOUND
      {ENOTDIR, 3},                                       // ERROR_PATH_NOT_FOUND
      {EMFILE, 4},                                        // ERROR_TOO_MANY_OPEN_FILES
      {ENFILE, 4},      {EACCES, 5},                      // ERROR_ACCESS_DENIED
      {EPERM, 5},       {EISDIR, 5},         {EBADF, 6},  // ERROR_INVALID_HANDLE
      {ENOMEM, 8},                                        // ERROR_NOT_ENOUGH_MEMORY
      {EROFS, 19},                                        // ERROR_WRITE_PROTECT
      {ESPIPE, 25},                                       // ERROR_SEEK
      {EEXIST, 80},                                       // ERROR_FILE_EXISTS
      {EINVAL, 87},                                       // ERROR_INVALID_PARAMETER
      {ENOSPC, 112},                                      // ERROR_DISK_FULL
      {EFBIG, 112},     {ENAMETOOLONG, 206},              // ERROR_FILENAME_EXCED_RANGE
      {EOVERFLOW, 223},                                   // ERROR_FILE_TOO_LARGE
      {EIO, 1117},                                        // ERROR_IO_DEVICE
  };
  for (const mapping& m : table) {
    if (m.errno_value == errno_value) return m.windows_error;
  }
  return 31;  // ERROR_GEN_FAILURE
}
