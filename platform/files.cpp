#include "platform/files.h"

#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/kernel.h"
#include "platform/path_match.h"
#include "platform/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

using namespace plat_kernel;

struct file_object final : object {
  plat_unique_fd fd;
  // Waits on a file return at once, as for a file without pending I/O.
  bool signalled(uint32_t) const override { return true; }
};

std::string without_trailing_slash(const char* path) {
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool parent_exists(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return true;
  std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  struct stat st;
  return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The system tells a missing file from a missing folder on the way to it.
uint32_t path_error(int errnum, const std::string& path) {
  if (errnum == ENOENT && !parent_exists(path)) return PLAT_ERR_PATH_NOT_FOUND;
  return plat_error_from_errno(errnum);
}

bool fail(uint32_t error) {
  plat_set_last_error(error);
  return false;
}

bool fail_path(int errnum, const std::string& path) { return fail(path_error(errnum, path)); }

void fill_info(const std::string& name, const struct stat& st, plat_file_info* info) {
  info->name = name;
  info->is_link = false;
  info->is_folder = S_ISDIR(st.st_mode);
  info->size = info->is_folder ? 0 : static_cast<uint64_t>(st.st_size);
  info->last_write_time =
      plat_file_time_from_unix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
}

// stat, or for a link that leads nowhere the link itself.
bool stat_path(const std::string& path, struct stat* st) {
  return stat(path.c_str(), st) == 0 || lstat(path.c_str(), st) == 0;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool name_before(const plat_file_info& a, const plat_file_info& b) {
  auto folded = [](char x, char y) { return fold(x) < fold(y); };
  if (std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                   folded))
    return true;
  if (std::lexicographical_compare(b.name.begin(), b.name.end(), a.name.begin(), a.name.end(),
                                   folded))
    return false;
  return a.name < b.name;
}

bool is_link(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::shared_ptr<file_object> file_from(plat_handle handle) {
  guard lock(lock_mutex());
  return lookup_as<file_object>(handle);
}

// A descriptor opened without the access asked for: the system says access denied.
uint32_t io_error(int errnum) {
  return errnum == EBADF ? PLAT_ERR_ACCESS_DENIED : plat_error_from_errno(errnum);
}

}  // namespace

bool plat_create_folder(const char* path) {
  if (path == nullptr || path[0] == '\0') return fail(PLAT_ERR_INVALID_PARAMETER);
  std::string folder = without_trailing_slash(path);
  if (mkdir(folder.c_str(), 0700) == 0) return true;
  int err = errno;
  if (err == EEXIST) return plat_is_folder(folder.c_str()) ? true : fail(PLAT_ERR_ALREADY_EXISTS);
  return fail(err == ENOENT ? PLAT_ERR_PATH_NOT_FOUND : plat_error_from_errno(err));
}

bool plat_is_folder(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  struct stat st;
  return stat(without_trailing_slash(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool plat_path_info(const char* path, plat_file_info* info) {
  if (path == nullptr || path[0] == '\0' || info == nullptr)
    return fail(PLAT_ERR_INVALID_PARAMETER);
  std::string text = without_trailing_slash(path);
  struct stat st;
  if (!stat_path(text, &st)) return fail_path(errno, text);
  size_t slash = text.rfind('/');
  fill_info(slash == std::string::npos || text.size() == 1 ? text : text.substr(slash + 1), st,
            info);
  info->is_link = is_link(text);
  return true;
}

bool plat_list_folder(const char* folder, const char* pattern,
                      std::vector<plat_file_info>* entries) {
  if (folder == nullptr || folder[0] == '\0' || entries == nullptr)
    return fail(PLAT_ERR_INVALID_PARAMETER);
  entries->clear();
  std::string base = without_trailing_slash(folder);
  DIR* dir = opendir(base.c_str());
  if (dir == nullptr) {
    // The folder is a step of the path listed, so a missing one is a missing path.
    return fail(errno == ENOTDIR  ? PLAT_ERR_DIRECTORY
                : errno == ENOENT ? PLAT_ERR_PATH_NOT_FOUND
                                  : plat_error_from_errno(errno));
  }
  if (base != "/") base += '/';
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (pattern != nullptr && !plat_path_matches(name, pattern)) continue;
    struct stat st;
    if (!stat_path(base + name, &st)) continue;  // gone meanwhile
    plat_file_info info;
    fill_info(name, st, &info);
    info.is_link = entry->d_type == DT_LNK || (entry->d_type == DT_UNKNOWN && is_link(base + name));
    entries->push_back(std::move(info));
  }
  closedir(dir);
  std::sort(entries->begin(), entries->end(), name_before);
  return true;
}

bool plat_delete_file(const char* path) {
  if (path == nullptr || path[0] == '\0') return fail(PLAT_ERR_INVALID_PARAMETER);
  std::string text(path);
  if (plat_is_folder(path)) return fail(PLAT_ERR_ACCESS_DENIED);
  if (unlink(text.c_str()) != 0) return fail_path(errno, text);
  return true;
}

std::string plat_temp_folder() {
  const char* dir = std::getenv("TMPDIR");
  return without_trailing_slash(dir != nullptr && dir[0] != '\0' ? dir : "/tmp");
}

bool plat_temp_file_name(const char* prefix, std::string* path) {
  if (prefix == nullptr || std::strchr(prefix, '/') != nullptr || path == nullptr)
    return fail(PLAT_ERR_INVALID_PARAMETER);
  std::string folder = plat_temp_folder();
  std::string name = folder + (folder == "/" ? "" : "/") + prefix + "XXXXXX.tmp";
  int fd = mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return fail_path(errno, folder + "/x");
  close(fd);
  *path = std::move(name);
  return true;
}

plat_handle plat_file_open(const char* path, plat_file_access access,
                           plat_file_disposition disposition, uint32_t flags) {
  if (path == nullptr || path[0] == '\0') {
    fail(PLAT_ERR_INVALID_PARAMETER);
    return nullptr;
  }
  int oflags = O_CLOEXEC;
  switch (access) {
    case plat_file_access::read:
      oflags |= O_RDONLY;
      break;
    case plat_file_access::write:
      oflags |= O_WRONLY;
      break;
    case plat_file_access::read_write:
      oflags |= O_RDWR;
      break;
  }
  switch (disposition) {
    case plat_file_disposition::create_new:
      oflags |= O_CREAT | O_EXCL;
      break;
    case plat_file_disposition::create_always:
      oflags |= O_CREAT | O_TRUNC;
      break;
    case plat_file_disposition::open_existing:
      break;
    case plat_file_disposition::open_always:
      oflags |= O_CREAT;
      break;
    case plat_file_disposition::truncate_existing:
      oflags |= O_TRUNC;
      break;
  }
  if ((oflags & O_TRUNC) != 0 && access == plat_file_access::read) {
    // Emptying needs write access, as on the system.
    fail(PLAT_ERR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string text(path);
  auto file = std::make_shared<file_object>();
  file->fd.reset(open(text.c_str(), oflags, (flags & PLAT_FILE_USER_MODE) != 0 ? 0666 : 0600));
  if (!file->fd) {
    int err = errno;
    fail(err == EEXIST ? PLAT_ERR_FILE_EXISTS : path_error(err, text));
    return nullptr;
  }
  struct stat st;
  if (fstat(file->fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    fail(PLAT_ERR_ACCESS_DENIED);
    return nullptr;
  }
  if ((flags & PLAT_FILE_DELETE_ON_CLOSE) != 0 && unlink(text.c_str()) != 0) {
    fail(path_error(errno, text));
    return nullptr;
  }
  plat_handle handle = create_handle(std::move(file));
  if (handle != nullptr) plat_set_last_error(PLAT_ERR_SUCCESS);
  return handle;
}

bool plat_file_read(plat_handle handle, void* buffer, uint32_t size, uint32_t* done) {
  if (done != nullptr) *done = 0;
  auto file = file_from(handle);
  if (!file) return fail(PLAT_ERR_INVALID_HANDLE);
  if ((buffer == nullptr && size > 0) || done == nullptr) return fail(PLAT_ERR_INVALID_PARAMETER);
  auto* bytes = static_cast<char*>(buffer);
  while (*done < size) {
    ssize_t n = read(file->fd.get(), bytes + *done, size - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error(errno));
    if (n == 0) break;
    *done += static_cast<uint32_t>(n);
  }
  return true;
}

bool plat_file_read_at(plat_handle handle, uint64_t offset, void* buffer, uint32_t size,
                       uint32_t* done) {
  if (done != nullptr) *done = 0;
  auto file = file_from(handle);
  if (!file) return fail(PLAT_ERR_INVALID_HANDLE);
  if ((buffer == nullptr && size > 0) || done == nullptr) return fail(PLAT_ERR_INVALID_PARAMETER);
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    return fail(PLAT_ERR_INVALID_PARAMETER);
  auto* bytes = static_cast<char*>(buffer);
  while (*done < size) {
    ssize_t n =
        pread(file->fd.get(), bytes + *done, size - *done, static_cast<off_t>(offset + *done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error(errno));
    if (n == 0) break;
    *done += static_cast<uint32_t>(n);
  }
  return true;
}

bool plat_file_write(plat_handle handle, const void* buffer, uint32_t size, uint32_t* done) {
  uint32_t written = 0;
  if (done != nullptr) *done = 0;
  auto file = file_from(handle);
  if (!file) return fail(PLAT_ERR_INVALID_HANDLE);
  if (buffer == nullptr && size > 0) return fail(PLAT_ERR_INVALID_PARAMETER);
  const auto* bytes = static_cast<const char*>(buffer);
  while (written < size) {
    ssize_t n = write(file->fd.get(), bytes + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (done != nullptr) *done = written;
      return fail(n < 0 ? io_error(errno) : PLAT_ERR_WRITE_FAULT);
    }
    written += static_cast<uint32_t>(n);
  }
  if (done != nullptr) *done = written;
  return true;
}

bool plat_file_seek(plat_handle handle, int64_t distance, plat_seek_origin origin,
                    uint64_t* position) {
  auto file = file_from(handle);
  if (!file) return fail(PLAT_ERR_INVALID_HANDLE);
  int whence = origin == plat_seek_origin::begin     ? SEEK_SET
               : origin == plat_seek_origin::current ? SEEK_CUR
                                                     : SEEK_END;
  off_t at = lseek(file->fd.get(), static_cast<off_t>(distance), whence);
  if (at < 0) return fail(errno == EINVAL ? PLAT_ERR_NEGATIVE_SEEK : io_error(errno));
  if (position != nullptr) *position = static_cast<uint64_t>(at);
  return true;
}

bool plat_file_size(plat_handle handle, uint64_t* size) {
  auto file = file_from(handle);
  if (!file) return fail(PLAT_ERR_INVALID_HANDLE);
  if (size == nullptr) return fail(PLAT_ERR_INVALID_PARAMETER);
  struct stat st;
  if (fstat(file->fd.get(), &st) != 0) return fail(io_error(errno));
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool plat_file_flush(plat_handle handle) {
  auto file = file_from(handle);
  if (!file) return fail(PLAT_ERR_INVALID_HANDLE);
  if (fsync(file->fd.get()) != 0) return fail(io_error(errno));
  return true;
}

bool plat_move_file(const char* from, const char* to) {
  if (from == nullptr || from[0] == '\0' || to == nullptr || to[0] == '\0')
    return fail(PLAT_ERR_INVALID_PARAMETER);
  if (rename(from, to) != 0) return fail_path(errno, to);
  return true;
}
