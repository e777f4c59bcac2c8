/*
 * Translates failures into Windows-style error numbers and English texts, and keeps a per-thread
 * last-error value. errno values become numbers through one table, and numbers become texts
 * through two tables searched in turn, with component-object results unwrapped on the way. Each
 * lookup is a linear scan that stops at the first matching row, so row order decides duplicates.
 * Debug lines go to standard error only when an environment variable enables them.
 */
#include "platform/error_text.h"

#include "platform/types.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Each thread has its own value, and it starts at zero (success) until a setter runs on that
// thread.
thread_local uint32_t t_last_error = 0;

// One row pairs a number with its text, and the row order inside each table is the order of the
// search.
struct error_text_row {
  uint32_t number;
  const char* text;
};

// Texts as the system words them, without the trailing line end.
constexpr error_text_row k_error_texts[] = {
    {PLAT_ERR_SUCCESS, "The operation completed successfully."},
    {PLAT_ERR_INVALID_FUNCTION, "Incorrect function."},
    {PLAT_ERR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {PLAT_ERR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {PLAT_ERR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {PLAT_ERR_ACCESS_DENIED, "Access is denied."},
    {PLAT_ERR_INVALID_HANDLE, "The handle is invalid."},
    {PLAT_ERR_NOT_ENOUGH_MEMORY,
     "Not enough memory resources are available to process this command."},
    {PLAT_ERR_INVALID_DATA, "The data is invalid."},
    {PLAT_ERR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {PLAT_ERR_WRITE_PROTECT, "The media is write protected."},
    {PLAT_ERR_NOT_READY, "The device is not ready."},
    {PLAT_ERR_SEEK, "The drive cannot locate a specific area or track on the disk."},
    {PLAT_ERR_WRITE_FAULT, "The system cannot write to the specified device."},
    {PLAT_ERR_READ_FAULT, "The system cannot read from the specified device."},
    {PLAT_ERR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {PLAT_ERR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {PLAT_ERR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {PLAT_ERR_HANDLE_EOF, "Reached the end of the file."},
    {PLAT_ERR_NOT_SUPPORTED, "The request is not supported."},
    {PLAT_ERR_NETNAME_DELETED, "The specified network name is no longer available."},
    {PLAT_ERR_FILE_EXISTS, "The file exists."},
    {PLAT_ERR_INVALID_PARAMETER, "The parameter is incorrect."},
    {PLAT_ERR_BROKEN_PIPE, "The pipe has been ended."},
    {PLAT_ERR_DISK_FULL, "There is not enough space on the disk."},
    {PLAT_ERR_SEM_TIMEOUT, "The semaphore timeout period has expired."},
    {PLAT_ERR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {PLAT_ERR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {PLAT_ERR_MOD_NOT_FOUND, "The specified module could not be found."},
    {PLAT_ERR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {PLAT_ERR_NEGATIVE_SEEK,
     "An attempt was made to move the file pointer before the beginning of the file."},
    {PLAT_ERR_DIR_NOT_EMPTY, "The directory is not empty."},
    {PLAT_ERR_NOT_LOCKED, "The segment is already unlocked."},
    {PLAT_ERR_BAD_PATHNAME, "The specified path is invalid."},
    {PLAT_ERR_BUSY, "The requested resource is in use."},
    {PLAT_ERR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {PLAT_ERR_BAD_EXE_FORMAT, "The module is not a valid application."},
    {PLAT_ERR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {PLAT_ERR_MORE_DATA, "More data is available."},
    {PLAT_ERR_WAIT_TIMEOUT, "The wait operation timed out."},
    {PLAT_ERR_NO_MORE_ITEMS, "No more data is available."},
    {PLAT_ERR_DIRECTORY, "The directory name is invalid."},
    {PLAT_ERR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {PLAT_ERR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {PLAT_ERR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {PLAT_ERR_NOACCESS, "Invalid access to memory location."},
    {PLAT_ERR_DLL_INIT_FAILED, "A dynamic link library (DLL) initialization routine failed."},
    {PLAT_ERR_NOT_FOUND, "Element not found."},
    {PLAT_ERR_CANCELLED, "The operation was canceled by the user."},
    {PLAT_ERR_CONNECTION_REFUSED, "The remote computer refused the network connection."},
    {PLAT_ERR_CONNECTION_INVALID,
     "An operation was attempted on a nonexistent network connection."},
    {PLAT_ERR_CONNECTION_ABORTED, "The network connection was aborted by the local system."},
    {PLAT_ERR_INTERNAL_ERROR, "An internal error occurred."},
    {PLAT_ERR_INVALID_WINDOW_HANDLE, "Invalid window handle."},
    {PLAT_ERR_CLASS_ALREADY_EXISTS, "Class already exists."},
    {PLAT_ERR_CLASS_DOES_NOT_EXIST, "Class does not exist."},
    {PLAT_ERR_INVALID_THREAD_ID, "Invalid thread identifier."},
    {PLAT_ERR_NO_UNICODE_TRANSLATION,
     "No mapping for the Unicode character exists in the target multi-byte code page."},
    {PLAT_ERR_NO_SYSTEM_RESOURCES,
     "Insufficient system resources exist to complete the requested service."},
    {PLAT_ERR_TIMEOUT, "This operation returned because the timeout period expired."},
    {PLAT_ERR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
    {PLAT_ERR_INTERNET_INVALID_URL, "The URL is invalid."},
    {PLAT_ERR_INTERNET_UNRECOGNIZED_SCHEME, "The URL does not use a recognized protocol."},
};

// Component-object results that are not a Windows error number in disguise.
constexpr error_text_row k_hresult_texts[] = {
    {static_cast<uint32_t>(PLAT_S_FALSE), "The operation completed successfully."},
    {static_cast<uint32_t>(PLAT_E_NOINTERFACE), "No such interface supported"},
    {static_cast<uint32_t>(PLAT_E_POINTER), "Invalid pointer"},
    {static_cast<uint32_t>(PLAT_E_FAIL), "Unspecified error"},
    {static_cast<uint32_t>(PLAT_E_UNEXPECTED), "Catastrophic failure"},
    {static_cast<uint32_t>(PLAT_CO_E_NOTINITIALIZED), "CoInitialize has not been called."},
};

// Maps one errno value to one Windows error number, and several errno values may share a number,
// such as EACCES, EPERM and EISDIR all giving access denied.
struct errno_row {
  int errnum;
  uint32_t number;
};

// The search stops at the first matching errno, so when two errno names share one value on a
// platform, the earlier row decides the result.
constexpr errno_row k_errno_map[] = {
    {0, PLAT_ERR_SUCCESS},
    {ENOENT, PLAT_ERR_FILE_NOT_FOUND},
    {ENOTDIR, PLAT_ERR_PATH_NOT_FOUND},
    {EMFILE, PLAT_ERR_TOO_MANY_OPEN_FILES},
    {ENFILE, PLAT_ERR_TOO_MANY_OPEN_FILES},
    {EACCES, PLAT_ERR_ACCESS_DENIED},
    {EPERM, PLAT_ERR_ACCESS_DENIED},
    {EBADF, PLAT_ERR_INVALID_HANDLE},
    {ENOMEM, PLAT_ERR_NOT_ENOUGH_MEMORY},
    {EROFS, PLAT_ERR_WRITE_PROTECT},
    {ESPIPE, PLAT_ERR_SEEK},
    {EIO, PLAT_ERR_GEN_FAILURE},
    {EEXIST, PLAT_ERR_ALREADY_EXISTS},
    {EINVAL, PLAT_ERR_INVALID_PARAMETER},
    {EPIPE, PLAT_ERR_BROKEN_PIPE},
    {ENOSPC, PLAT_ERR_DISK_FULL},
    {EDQUOT, PLAT_ERR_DISK_FULL},
    {EFBIG, PLAT_ERR_DISK_FULL},
    {ENAMETOOLONG, PLAT_ERR_FILENAME_EXCED_RANGE},
    {ENOTEMPTY, PLAT_ERR_DIR_NOT_EMPTY},
    {EISDIR, PLAT_ERR_ACCESS_DENIED},
    {EBUSY, PLAT_ERR_BUSY},
    {ETXTBSY, PLAT_ERR_SHARING_VIOLATION},
    {EWOULDBLOCK, PLAT_ERR_LOCK_VIOLATION},
    {ENOEXEC, PLAT_ERR_BAD_EXE_FORMAT},
    {ETIMEDOUT, PLAT_ERR_TIMEOUT},
    {ECANCELED, PLAT_ERR_OPERATION_ABORTED},
    {ECONNREFUSED, PLAT_ERR_CONNECTION_REFUSED},
    {ECONNRESET, PLAT_ERR_NETNAME_DELETED},
    {ECONNABORTED, PLAT_ERR_CONNECTION_ABORTED},
    {ENOTCONN, PLAT_ERR_CONNECTION_INVALID},
    {EAGAIN, PLAT_ERR_NO_SYSTEM_RESOURCES},
    {ENOSYS, PLAT_ERR_NOT_SUPPORTED},
    {EOPNOTSUPP, PLAT_ERR_NOT_SUPPORTED},
    {EILSEQ, PLAT_ERR_INVALID_NAME},
    {ELOOP, PLAT_ERR_CANT_RESOLVE_FILENAME},
};

}  // namespace

// Reads only the calling thread's value, so an error set on another thread is not visible here.
uint32_t plat_last_error() { return t_last_error; }

void plat_set_last_error(uint32_t error) { t_last_error = error; }

// The component-object table is searched first, so a value present in both tables, such as 1,
// takes its text from that table.
const char* system_error_text(uint32_t error) {
  for (const auto& row : k_hresult_texts)
    if (row.number == error) return row.text;
  // A Windows error number wrapped as a component-object result reads as the number itself.
  if ((error & 0xFFFF0000u) == 0x80070000u) error &= 0xFFFFu;
  for (const auto& row : k_error_texts)
    if (row.number == error) return row.text;
  // Returned for any number found in neither table, so the caller never gets a null pointer.
  return "Unknown error";
}

// For example, ENOENT gives 2 and errnum 0 gives 0, while an errno value with no row, such as
// EDOM, gives PLAT_ERR_GEN_FAILURE (31).
uint32_t plat_error_from_errno(int errnum) {
  for (const auto& row : k_errno_map)
    if (row.errnum == errnum) return row.number;
  return PLAT_ERR_GEN_FAILURE;
}

// Goes through plat_error_from_errno, so unmapped errno values leave 31 as the thread's last
// error.
uint32_t plat_set_last_error_from_errno(int errnum) {
  uint32_t number = plat_error_from_errno(errnum);
  // Writes the thread-local value directly, with the same effect as plat_set_last_error.
  t_last_error = number;
  return number;
}

void plat_debug_output(const char* text) {
  // On the original platform only an attached debugger sees these lines; here they reach the
  // terminal only when asked for, so that a user's terminal stays quiet.
  static const bool wanted = [] {
    // The static initializer runs once, on the first call, so changing the variable afterwards has
    // no effect for the rest of the process.
    const char* value = std::getenv("QUILL_SCAN_DEBUG_OUTPUT");
    // Only the exact text "1" turns output on, so values such as "true" or "01" leave it off.
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  // A null text is ignored even when output is enabled, and nothing is written when output is
  // disabled.
  if (text == nullptr || !wanted) return;
  // One write per text, so that lines from several threads do not interleave.
  std::fputs(text, stderr);
  // Flushing after each text makes the line appear at once, even when standard error is buffered.
  std::fflush(stderr);
}
