#include "platform/files.h"

#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/kernel.h"
#include "platform/path_match.h"
#include "platform/sync.h"
#include "platform/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <random>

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
  info->is_regular = S_ISREG(st.st_mode);
  info->links = static_cast<uint32_t>(st.st_nlink);
  info->size = info->is_folder ? 0 : static_cast<uint64_t>(st.st_size);
  info->last_write_time =
      plat_file_time_from_unix(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
  info->volume = static_cast<uint64_t>(st.st_dev);
  info->index = static_cast<uint64_t>(st.st_ino);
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

// The links followed for one path before it counts as a loop, as the system counts them.
constexpr int k_max_links = 40;

std::string folder_part(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string name_part(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string entry_of(const std::string& folder, const std::string& name) {
  return folder + (folder == "/" ? "" : "/") + name;
}

// A descriptor opened without the access asked for: the system says access denied.
uint32_t io_error(int errnum) {
  return errnum == EBADF ? PLAT_ERR_ACCESS_DENIED : plat_error_from_errno(errnum);
}

plat_handle handle_of(plat_unique_fd fd) {
  auto file = std::make_shared<file_object>();
  file->fd = std::move(fd);
  plat_handle handle = create_handle(std::move(file));
  if (handle != nullptr) plat_set_last_error(PLAT_ERR_SUCCESS);
  return handle;
}

// Letters and digits that make a claimed temporary name unique; more than mkstemp's six, so that
// no name of that older kind is ever taken for one of these.
constexpr size_t k_unique_chars = 8;
constexpr int k_unique_name_tries = 100;
constexpr std::string_view k_temp_suffix = ".tmp";
constexpr std::string_view k_name_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string unique_chars() {
  unsigned char bytes[k_unique_chars];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    thread_local std::mt19937 fallback{std::random_device{}()};
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(fallback());
  }
  std::string text;
  for (unsigned char byte : bytes) text += k_name_chars[byte % k_name_chars.size()];
  return text;
}

// The claimed name prefix + unique characters + ".tmp" that name is or is a companion of
// (followed by "." and more); empty when neither.
std::string claimed_temp_name(std::string_view name, std::string_view prefix) {
  size_t length = prefix.size() + k_unique_chars + k_temp_suffix.size();
  if (name.size() < length || name.substr(0, prefix.size()) != prefix) return {};
  std::string_view unique = name.substr(prefix.size(), k_unique_chars);
  if (unique.find_first_not_of(k_name_chars) != std::string_view::npos) return {};
  if (name.substr(prefix.size() + k_unique_chars, k_temp_suffix.size()) != k_temp_suffix) return {};
  if (name.size() != length && (name[length] != '.' || name.size() == length + 1)) return {};
  return std::string(name.substr(0, length));
}

// The test settings that make this machine's file systems answer as network and FUSE ones do
// (files.h); read at each call, so that a test may change them.
constexpr char k_fail_claim_setting[] = "QUILL_SCAN_TEST_FAIL_CLAIM";
constexpr char k_no_unnamed_setting[] = "QUILL_SCAN_TEST_NO_UNNAMED_FILES";
constexpr char k_no_links_setting[] = "QUILL_SCAN_TEST_NO_HARD_LINKS";

bool test_setting_on(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '1';
}

struct named_errno {
  std::string_view name;
  int value;
};
constexpr named_errno k_lock_errnos[] = {{"EBADF", EBADF},
                                         {"ENOLCK", ENOLCK},
                                         {"ENOSYS", ENOSYS},
                                         {"EOPNOTSUPP", EOPNOTSUPP},
                                         {"EINVAL", EINVAL}};

// The errno the test setting makes this lock fail with; 0 for none.
int lock_refused_for_tests(int fd, int operation) {
  const char* setting = std::getenv(k_fail_claim_setting);
  if (setting == nullptr || setting[0] == '\0') return 0;
  if (std::string_view(setting) == "nfs") {
    int access = fcntl(fd, F_GETFL) & O_ACCMODE;
    bool allowed = (operation & LOCK_EX) != 0 ? access != O_RDONLY : access != O_WRONLY;
    return allowed ? 0 : EBADF;
  }
  for (const named_errno& entry : k_lock_errnos)
    if (entry.name == setting) return entry.value;
  return 0;
}

// flock without waiting: 0, or -1 with errno (EWOULDBLOCK while another handle holds it).
int lock_file(int fd, int operation) {
  if (int refused = lock_refused_for_tests(fd, operation); refused != 0) {
    errno = refused;
    return -1;
  }
  int rc;
  while ((rc = flock(fd, operation | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return rc;
}

// A lock the file system cannot give: network file systems that emulate flock with byte-range
// locks refuse with EBADF what the handle's access does not allow; a mount without a lock
// service answers ENOLCK; others have no locks at all.
bool locks_unavailable(int errnum) {
  return errnum == EBADF || errnum == ENOLCK || errnum == ENOSYS || errnum == EOPNOTSUPP ||
         errnum == EINVAL;
}

// A regular file of this user with this one name: the only kind a sweep may delete.
bool sweepable(int folder, const std::string& name, struct stat* st) {
  return fstatat(folder, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st->st_mode) &&
         st->st_uid == geteuid() && st->st_nlink == 1;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file of that name in folder, opened and held exclusively, when a sweep may delete it:
// sweepable, and no claim holds it; *st receives what the name was found to be. Anything not
// proved unclaimed is passed over: a file that cannot be opened for reading and writing (which
// locks on network file systems need), or whose file system gives no lock.
plat_unique_fd held_for_removal(int folder, const std::string& name, struct stat* st) {
  if (!sweepable(folder, name, st)) return {};
  plat_unique_fd fd(
      openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!fd || fstat(fd.get(), &opened) != 0 || !same_file(*st, opened)) return {};
  // Held exclusively from here: a live claim refuses this, and no new claim can come.
  if (lock_file(fd.get(), LOCK_EX) != 0) return {};
  return fd;
}

// Deletes the name when it still names the file held.
bool remove_held(int folder, const std::string& name, const struct stat& held) {
  struct stat still {};
  return sweepable(folder, name, &still) && same_file(held, still) &&
         unlinkat(folder, name.c_str(), 0) == 0;
}

// The access control list of the file at path given to the file fd, exactly: copied where it
// has one, and where it has none, none (not the one a new file inherits from its folder). A file
// system that keeps no lists has nothing to take.
bool take_access_list(int fd, const char* path) {
  constexpr char k_access_list[] = "system.posix_acl_access";
  std::vector<char> list;
  for (;;) {
    ssize_t size = getxattr(path, k_access_list, nullptr, 0);
    if (size < 0) {
      if (errno != ENODATA && errno != EOPNOTSUPP) return fail_path(errno, path);
      if (fremovexattr(fd, k_access_list) != 0 && errno != ENODATA && errno != EOPNOTSUPP)
        return fail(io_error(errno));
      return true;
    }
    list.resize(static_cast<size_t>(size));
    size = getxattr(path, k_access_list, list.data(), list.size());
    if (size >= 0) {
      list.resize(static_cast<size_t>(size));
      break;
    }
    // Grown meanwhile: asked again.
    if (errno != ERANGE) return fail_path(errno, path);
  }
  if (fsetxattr(fd, k_access_list, list.data(), list.size(), 0) != 0) return fail(io_error(errno));
  return true;
}

// File systems that write a changed block to a new place (copy-on-write): btrfs, ZFS and
// bcachefs always, XFS for blocks a file shares with another (a reflinked copy), which are not
// asked for. fallocate sets nothing aside there for blocks a file already has.
constexpr uint32_t k_copy_on_write_file_systems[] = {
    BTRFS_SUPER_MAGIC, XFS_SUPER_MAGIC, 0x2fc12fc1 /* ZFS */, 0xca451a4e /* bcachefs */};

bool writes_blocks_anew(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return false;
  return std::find(std::begin(k_copy_on_write_file_systems), std::end(k_copy_on_write_file_systems),
                   static_cast<uint32_t>(fs.f_type)) != std::end(k_copy_on_write_file_systems);
}

// Whether the file system of fd reports room for size more bytes for this user.
bool has_room(int fd, uint64_t size) {
  struct statvfs vfs {};
  if (fstatvfs(fd, &vfs) != 0) return false;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize >= size;
}

// A single entry of a folder: no '/', not "." or "..".
bool is_entry_name(const char* name) {
  return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr &&
         std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// The descriptor of a folder handle (plat_folder_open), or -1 with the last error set.
int folder_fd(const std::shared_ptr<file_object>& folder) {
  if (!folder) {
    fail(PLAT_ERR_INVALID_HANDLE);
    return -1;
  }
  return folder->fd.get();
}

// The path through which the process reaches what a descriptor leads to.
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// What the link that name names from dir says: 0, or the errno.
int read_link_at(int dir, const char* name, std::string* target) {
  std::string text(PATH_MAX, '\0');
  ssize_t size = readlinkat(dir, name, text.data(), text.size());
  if (size < 0) return errno;
  if (static_cast<size_t>(size) >= text.size()) return ENAMETOOLONG;
  text.resize(static_cast<size_t>(size));
  *target = std::move(text);
  return 0;
}

// An unnamed file in the folder that name leads to from dir: see plat_file_create_unnamed.
plat_handle create_unnamed_at(int dir, const char* name, plat_file_access access, uint32_t flags) {
  if (access == plat_file_access::read) {
    fail(PLAT_ERR_INVALID_PARAMETER);
    return nullptr;
  }
  // A file system without second names has no use for files without a first one.
  if (test_setting_on(k_no_unnamed_setting) || test_setting_on(k_no_links_setting)) {
    fail(PLAT_ERR_NOT_SUPPORTED);
    return nullptr;
  }
  int oflags = O_TMPFILE | O_CLOEXEC | (access == plat_file_access::write ? O_WRONLY : O_RDWR);
  plat_unique_fd fd(openat(dir, name, oflags, (flags & PLAT_FILE_USER_MODE) != 0 ? 0666 : 0600));
  if (!fd) {
    int err = errno;
    // EISDIR: a kernel that knows no unnamed files took the flags for a folder's.
    if (err == EOPNOTSUPP || err == EISDIR)
      fail(PLAT_ERR_NOT_SUPPORTED);
    else
      fail(err == ENOENT || err == ENOTDIR ? PLAT_ERR_PATH_NOT_FOUND : plat_error_from_errno(err));
    return nullptr;
  }
  return handle_of(std::move(fd));
}

// Gives the file the name that path names from dir: see plat_file_link.
bool link_at(int fd, int dir, const char* path) {
  // As FAT answers (EPERM).
  if (test_setting_on(k_no_links_setting)) return fail(PLAT_ERR_ACCESS_DENIED);
  if (linkat(AT_FDCWD, descriptor_path(fd).c_str(), dir, path, AT_SYMLINK_FOLLOW) == 0) return true;
  int err = errno;
  // Without /proc, the descriptor itself (where the process may link by descriptor).
  if (err == ENOENT && linkat(fd, "", dir, path, AT_EMPTY_PATH) == 0) return true;
  if (err == EEXIST) return fail(PLAT_ERR_FILE_EXISTS);
  return dir == AT_FDCWD ? fail_path(err, path) : fail(plat_error_from_errno(err));
}

// The file that path names from dir, opened: see plat_file_open. follow: whether a link there is
// followed.
plat_handle open_at(int dir, const char* path, plat_file_access access,
                    plat_file_disposition disposition, uint32_t flags, bool follow) {
  int oflags = O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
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
  // A pipe or a device is not waited on to be opened (and then refused, when only a regular
  // file may be).
  bool regular_only = (flags & PLAT_FILE_REGULAR_ONLY) != 0;
  bool no_wait = regular_only || (flags & PLAT_FILE_NO_WAIT) != 0;
  if (no_wait) oflags |= O_NONBLOCK | O_NOCTTY;
  auto file = std::make_shared<file_object>();
  file->fd.reset(openat(dir, path, oflags, (flags & PLAT_FILE_USER_MODE) != 0 ? 0666 : 0600));
  if (!file->fd) {
    int err = errno;
    fail(err == EEXIST                                     ? PLAT_ERR_FILE_EXISTS
         : no_wait && (err == ENXIO || err == EWOULDBLOCK) ? PLAT_ERR_ACCESS_DENIED
         : dir == AT_FDCWD                                 ? path_error(err, path)
                                                           : plat_error_from_errno(err));
    return nullptr;
  }
  struct stat st;
  if (fstat(file->fd.get(), &st) != 0) st.st_mode = 0;
  if (S_ISDIR(st.st_mode) || (regular_only && !S_ISREG(st.st_mode))) {
    fail(PLAT_ERR_ACCESS_DENIED);
    return nullptr;
  }
  // Only a regular file reads as usual from here: anything else would wait.
  if (no_wait && S_ISREG(st.st_mode) &&
      fcntl(file->fd.get(), F_SETFL, fcntl(file->fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    fail(io_error(errno));
    return nullptr;
  }
  if ((flags & PLAT_FILE_DELETE_ON_CLOSE) != 0 && unlinkat(dir, path, 0) != 0) {
    fail(dir == AT_FDCWD ? path_error(errno, path) : plat_error_from_errno(errno));
    return nullptr;
  }
  plat_handle handle = create_handle(std::move(file));
  if (handle != nullptr) plat_set_last_error(PLAT_ERR_SUCCESS);
  return handle;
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

plat_handle plat_file_create_unnamed(const char* folder, plat_file_access access, uint32_t flags) {
  if (folder == nullptr || folder[0] == '\0') {
    fail(PLAT_ERR_INVALID_PARAMETER);
    return nullptr;
  }
  return create_unnamed_at(AT_FDCWD, folder, access, flags);
}

bool plat_file_link(plat_handle handle, const char* path) {
  auto file = file_from(handle);
  if (!file) return fail(PLAT_ERR_INVALID_HANDLE);
  if (path == nullptr || path[0] == '\0') return fail(PLAT_ERR_INVALID_PARAMETER);
  return link_at(file->fd.get(), AT_FDCWD, path);
}

bool plat_file_claim(plat_handle handle) {
  auto file = file_from(handle);
  if (!file) return fail(PLAT_ERR_INVALID_HANDLE);
  if (lock_file(file->fd.get(), LOCK_SH) == 0) return true;
  int err = errno;
  // The work goes on unclaimed: a sweep cannot lock the file either, so it never removes it.
  if (locks_unavailable(err)) return true;
  return fail(err == EWOULDBLOCK ? PLAT_ERR_LOCK_VIOLATION : plat_error_from_errno(err));
}

bool plat_temp_file_claimed(const char* prefix, std::string* path, plat_handle* claim) {
  if (prefix == nullptr || std::strchr(prefix, '/') != nullptr || path == nullptr ||
      claim == nullptr)
    return fail(PLAT_ERR_INVALID_PARAMETER);
  *claim = nullptr;
  std::string folder = plat_temp_folder();
  auto fresh_name = [&] {
    return entry_of(folder, prefix + unique_chars() + std::string(k_temp_suffix));
  };
  // Claimed while it has no name yet: no sweep can ever see it unclaimed.
  plat_unique_handle file(
      plat_file_create_unnamed(folder.c_str(), plat_file_access::read_write, 0));
  if (file) {
    if (!plat_file_claim(file.get())) return false;
    for (int i = 0; i < k_unique_name_tries; ++i) {
      std::string name = fresh_name();
      if (plat_file_link(file.get(), name.c_str())) {
        *path = std::move(name);
        *claim = file.release();
        return true;
      }
      if (plat_last_error() != PLAT_ERR_FILE_EXISTS) break;
    }
    file.reset();
  } else if (plat_last_error() != PLAT_ERR_NOT_SUPPORTED) {
    return false;
  }
  // A file system without unnamed files: the name comes first and the claim a moment later,
  // checked to be on the file that still has the name.
  for (int i = 0; i < k_unique_name_tries; ++i) {
    std::string name = fresh_name();
    file.reset(plat_file_open(name.c_str(), plat_file_access::read_write,
                              plat_file_disposition::create_new, 0));
    if (!file) {
      if (plat_last_error() != PLAT_ERR_FILE_EXISTS) return false;
      continue;
    }
    if (!plat_file_claim(file.get())) {
      // Held by a sweep, which deletes it: another name. Any other refusal is final.
      if (plat_last_error() == PLAT_ERR_LOCK_VIOLATION) continue;
      uint32_t error = plat_last_error();
      plat_delete_file(name.c_str());
      return fail(error);
    }
    struct stat named {};
    struct stat own {};
    if (stat(name.c_str(), &named) == 0 && fstat(file_from(file.get())->fd.get(), &own) == 0 &&
        same_file(named, own)) {
      *path = std::move(name);
      *claim = file.release();
      return true;
    }
    // A sweep took the name away before the claim came: another name.
  }
  return fail(PLAT_ERR_FILE_EXISTS);
}

int plat_remove_unclaimed_files(const char* folder,
                                const std::function<std::string(std::string_view)>& covered_by) {
  if (folder == nullptr || folder[0] == '\0') return 0;
  plat_unique_handle held(plat_folder_open(folder));
  return held ? plat_remove_unclaimed_files(held.get(), covered_by) : 0;
}

int plat_remove_unclaimed_files(plat_handle folder,
                                const std::function<std::string(std::string_view)>& covered_by) {
  int dir = folder_fd(file_from(folder));
  if (dir < 0) return 0;
  // Each claimed name with the names its claim covers.
  std::map<std::string, std::vector<std::string>> covered;
  plat_unique_fd listing(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (DIR* listed = listing ? fdopendir(listing.get()) : nullptr) {
    // The listing's descriptor is the stream's now, closed with it.
    static_cast<void>(listing.release());
    while (dirent* entry = readdir(listed)) {
      std::string claimed = covered_by(entry->d_name);
      if (!claimed.empty()) covered[claimed].emplace_back(entry->d_name);
    }
    closedir(listed);
  }
  int removed = 0;
  for (const auto& [claimed, names] : covered) {
    // The claimed file held, its companions go first and it goes last, as its owner deletes
    // them. With the claimed file gone, each companion must be held itself.
    struct stat held {};
    bool gone = fstatat(dir, claimed.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    plat_unique_fd claim;
    if (!gone) claim = held_for_removal(dir, claimed, &held);
    if (!claim && !gone) continue;
    for (const std::string& name : names) {
      if (name == claimed) continue;
      struct stat companion {};
      if (claim) {
        if (sweepable(dir, name, &companion) && unlinkat(dir, name.c_str(), 0) == 0) removed++;
      } else if (plat_unique_fd own = held_for_removal(dir, name, &companion);
                 own && remove_held(dir, name, companion)) {
        removed++;
      }
    }
    if (claim && remove_held(dir, claimed, held)) removed++;
  }
  return removed;
}

int plat_remove_unclaimed_temp_files(const char* folder, const char* prefix) {
  if (prefix == nullptr || prefix[0] == '\0') return 0;
  std::string own(prefix);
  return plat_remove_unclaimed_files(
      folder, [&own](std::string_view name) { return claimed_temp_name(name, own); });
}

plat_handle plat_file_open(const char* path, plat_file_access access,
                           plat_file_disposition disposition, uint32_t flags) {
  if (path == nullptr || path[0] == '\0') {
    fail(PLAT_ERR_INVALID_PARAMETER);
    return nullptr;
  }
  return open_at(AT_FDCWD, path, access, disposition, flags, true);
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

namespace {

// Writes every byte through put(bytes, count, written), one call of what is left at a time, again
// after a signal; *done says how far it came.
template <class Put>
bool write_whole(const void* buffer, uint32_t size, uint32_t* done, Put put) {
  uint32_t written = 0;
  const auto* bytes = static_cast<const char*>(buffer);
  while (written < size) {
    ssize_t n = put(bytes + written, size - written, written);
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

}  // namespace

bool plat_file_write(plat_handle handle, const void* buffer, uint32_t size, uint32_t* done) {
  if (done != nullptr) *done = 0;
  auto file = file_from(handle);
  if (!file) return fail(PLAT_ERR_INVALID_HANDLE);
  if (buffer == nullptr && size > 0) return fail(PLAT_ERR_INVALID_PARAMETER);
  int fd = file->fd.get();
  return write_whole(buffer, size, done, [fd](const char* bytes, uint32_t count, uint32_t) {
    return write(fd, bytes, count);
  });
}

bool plat_file_write_at(plat_handle handle, uint64_t offset, const void* buffer, uint32_t size,
                        uint32_t* done) {
  if (done != nullptr) *done = 0;
  auto file = file_from(handle);
  if (!file) return fail(PLAT_ERR_INVALID_HANDLE);
  if ((buffer == nullptr && size > 0) ||
      offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - size)
    return fail(PLAT_ERR_INVALID_PARAMETER);
  int fd = file->fd.get();
  return write_whole(buffer, size, done,
                     [fd, offset](const char* bytes, uint32_t count, uint32_t written) {
                       return pwrite(fd, bytes, count, static_cast<off_t>(offset + written));
                     });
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

bool plat_file_set_end(plat_handle handle) {
  auto file = file_from(handle);
  if (!file) return fail(PLAT_ERR_INVALID_HANDLE);
  off_t here = lseek(file->fd.get(), 0, SEEK_CUR);
  if (here < 0 || ftruncate(file->fd.get(), here) != 0) return fail(io_error(errno));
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

bool plat_full_path(const char* path, std::string* full) {
  if (full == nullptr) return fail(PLAT_ERR_INVALID_PARAMETER);
  std::string name;
  plat_unique_handle folder(plat_folder_open_for(path, &name));
  std::string at;
  if (!folder || !plat_folder_path(folder.get(), &at)) return false;
  *full = name.empty() ? at : entry_of(at, name);
  return true;
}

size_t plat_name_max(const char* folder) {
  long limit = folder != nullptr ? pathconf(folder, _PC_NAME_MAX) : -1;
  return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

plat_handle plat_folder_open(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    fail(PLAT_ERR_INVALID_PARAMETER);
    return nullptr;
  }
  // Held for looking names up only: a folder the user may search but not list is held too.
  plat_unique_fd fd(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    fail(errno == ENOTDIR  ? PLAT_ERR_DIRECTORY
         : errno == ENOENT ? PLAT_ERR_PATH_NOT_FOUND
                           : plat_error_from_errno(errno));
    return nullptr;
  }
  return handle_of(std::move(fd));
}

plat_handle plat_folder_open_for(const char* path, std::string* name) {
  if (path == nullptr || path[0] == '\0' || name == nullptr) {
    fail(PLAT_ERR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string current = without_trailing_slash(path);
  // A relative path, and a link's relative target, from where it is written.
  plat_unique_fd from;
  for (int links = 0; links <= k_max_links; ++links) {
    std::string last = name_part(current);
    bool folder_itself = last.empty() || last == "." || last == "..";
    plat_unique_fd held(openat(from ? from.get() : AT_FDCWD,
                               (folder_itself ? current : folder_part(current)).c_str(),
                               O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!held) {
      fail(errno == ENOENT || errno == ENOTDIR ? PLAT_ERR_PATH_NOT_FOUND
                                               : plat_error_from_errno(errno));
      return nullptr;
    }
    if (folder_itself) {
      name->clear();
      return handle_of(std::move(held));
    }
    struct stat st;
    if (fstatat(held.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Nothing there (a name too long for the system cannot be there either): writing makes it.
      if (errno != ENOENT && errno != ENAMETOOLONG) {
        fail(plat_error_from_errno(errno));
        return nullptr;
      }
      st.st_mode = 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      *name = std::move(last);
      return handle_of(std::move(held));
    }
    std::string target;
    if (int err = read_link_at(held.get(), last.c_str(), &target); err != 0) {
      fail(plat_error_from_errno(err));
      return nullptr;
    }
    current = without_trailing_slash(target.c_str());
    from = std::move(held);
  }
  fail(plat_error_from_errno(ELOOP));
  return nullptr;
}

bool plat_folder_path(plat_handle folder, std::string* path) {
  int fd = folder_fd(file_from(folder));
  if (fd < 0) return false;
  if (path == nullptr) return fail(PLAT_ERR_INVALID_PARAMETER);
  std::string text;
  if (int err = read_link_at(AT_FDCWD, descriptor_path(fd).c_str(), &text); err != 0)
    return fail(plat_error_from_errno(err));
  // The system names a folder deleted, or out of this process's reach, with no path from the
  // root; and the folder may move while its path is read.
  if (text.empty() || text[0] != '/' || !plat_folder_is_at(folder, text.c_str()))
    return fail(PLAT_ERR_PATH_NOT_FOUND);
  *path = std::move(text);
  return true;
}

bool plat_folder_is_at(plat_handle folder, const char* path) {
  int fd = folder_fd(file_from(folder));
  if (fd < 0) return false;
  if (path == nullptr || path[0] != '/') return fail(PLAT_ERR_INVALID_PARAMETER);
  // Each part looked up in the one before, none followed if it is a link.
  plat_unique_fd at(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string_view rest(path);
  while (at && !rest.empty()) {
    size_t slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    at.reset(openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!at) return fail(PLAT_ERR_PATH_NOT_FOUND);
  struct stat there;
  struct stat held;
  if (fstat(at.get(), &there) != 0 || fstat(fd, &held) != 0) return fail(io_error(errno));
  return same_file(there, held) ? true : fail(PLAT_ERR_PATH_NOT_FOUND);
}

bool plat_folder_entry_info(plat_handle folder, const char* name, plat_file_info* info) {
  int dir = folder_fd(file_from(folder));
  if (dir < 0) return false;
  if (!is_entry_name(name) || info == nullptr) return fail(PLAT_ERR_INVALID_PARAMETER);
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(plat_error_from_errno(errno));
  fill_info(name, st, info);
  info->is_link = S_ISLNK(st.st_mode);
  return true;
}

bool plat_handle_info(plat_handle handle, plat_file_info* info) {
  int fd = folder_fd(file_from(handle));
  if (fd < 0) return false;
  if (info == nullptr) return fail(PLAT_ERR_INVALID_PARAMETER);
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(io_error(errno));
  fill_info("", st, info);
  return true;
}

plat_handle plat_folder_create_unnamed(plat_handle folder, plat_file_access access,
                                       uint32_t flags) {
  int dir = folder_fd(file_from(folder));
  return dir < 0 ? nullptr : create_unnamed_at(dir, ".", access, flags);
}

plat_handle plat_folder_file_open(plat_handle folder, const char* name, plat_file_access access,
                                  plat_file_disposition disposition, uint32_t flags) {
  int dir = folder_fd(file_from(folder));
  if (dir < 0) return nullptr;
  if (!is_entry_name(name)) {
    fail(PLAT_ERR_INVALID_PARAMETER);
    return nullptr;
  }
  return open_at(dir, name, access, disposition, flags, false);
}

bool plat_folder_link_file(plat_handle folder, const char* name, plat_handle file) {
  int dir = folder_fd(file_from(folder));
  if (dir < 0) return false;
  auto linked = file_from(file);
  if (!linked) return fail(PLAT_ERR_INVALID_HANDLE);
  if (!is_entry_name(name)) return fail(PLAT_ERR_INVALID_PARAMETER);
  return link_at(linked->fd.get(), dir, name);
}

bool plat_folder_move_file(plat_handle folder, const char* from, const char* to) {
  int dir = folder_fd(file_from(folder));
  if (dir < 0) return false;
  if (!is_entry_name(from) || !is_entry_name(to)) return fail(PLAT_ERR_INVALID_PARAMETER);
  if (renameat(dir, from, dir, to) != 0) return fail(plat_error_from_errno(errno));
  return true;
}

bool plat_folder_move_file_new(plat_handle folder, const char* from, const char* to) {
  int dir = folder_fd(file_from(folder));
  if (dir < 0) return false;
  if (!is_entry_name(from) || !is_entry_name(to)) return fail(PLAT_ERR_INVALID_PARAMETER);
  if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return fail(PLAT_ERR_FILE_EXISTS);
  // A file system that cannot refuse a taken name in the same step.
  if (err == EINVAL || err == ENOSYS) return fail(PLAT_ERR_NOT_SUPPORTED);
  return fail(plat_error_from_errno(err));
}

bool plat_folder_delete_file(plat_handle folder, const char* name, const plat_file_info& file) {
  plat_file_info now;
  if (!plat_folder_entry_info(folder, name, &now)) return false;
  if (!plat_same_file(now, file)) return fail(PLAT_ERR_FILE_NOT_FOUND);
  if (now.is_folder) return fail(PLAT_ERR_ACCESS_DENIED);
  if (unlinkat(file_from(folder)->fd.get(), name, 0) != 0)
    return fail(plat_error_from_errno(errno));
  return true;
}

bool plat_file_reserve(plat_handle handle, uint64_t size) {
  auto file = file_from(handle);
  if (!file) return fail(PLAT_ERR_INVALID_HANDLE);
  if (size == 0) return true;
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    return fail(PLAT_ERR_DISK_FULL);
  int fd = file->fd.get();
  // Where every block is written anew, nothing can be set aside for the blocks the file has:
  // the disk must have room for all of it. Blocks freed lately count once the file system has
  // written its work (btrfs holds them until then).
  if (writes_blocks_anew(fd) && !has_room(fd, size)) {
    syncfs(fd);
    if (!has_room(fd, size)) return fail(PLAT_ERR_DISK_FULL);
  }
  int rc;
  while ((rc = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size))) != 0 &&
         errno == EINTR) {
  }
  if (rc == 0) return true;
  int err = errno;
  if (err == EOPNOTSUPP || err == ENOSYS) return true;
  // What was set aside before the refusal goes back.
  plat_file_unreserve(handle);
  return fail(io_error(err));
}

bool plat_file_unreserve(plat_handle handle) {
  auto file = file_from(handle);
  if (!file) return fail(PLAT_ERR_INVALID_HANDLE);
  // Cutting the file to its own size drops the space beyond its end.
  struct stat st;
  if (fstat(file->fd.get(), &st) != 0 || ftruncate(file->fd.get(), st.st_size) != 0)
    return fail(io_error(errno));
  return true;
}

bool plat_file_take_access_of(plat_handle handle, plat_handle folder, const char* name,
                              const plat_file_info& replaced) {
  auto file = file_from(handle);
  if (!file) return fail(PLAT_ERR_INVALID_HANDLE);
  int dir = folder_fd(file_from(folder));
  if (dir < 0) return false;
  if (!is_entry_name(name)) return fail(PLAT_ERR_INVALID_PARAMETER);
  // The file as it is now, held without opening it (a device is never opened): every look at it
  // below is at this one file, and only once it is the file described.
  plat_unique_fd held(openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!held) return fail(errno == ENOENT ? PLAT_ERR_FILE_NOT_FOUND : plat_error_from_errno(errno));
  struct stat st;
  if (fstat(held.get(), &st) != 0) return fail(io_error(errno));
  if (static_cast<uint64_t>(st.st_dev) != replaced.volume ||
      static_cast<uint64_t>(st.st_ino) != replaced.index || !S_ISREG(st.st_mode))
    return fail(PLAT_ERR_FILE_NOT_FOUND);
  std::string path = descriptor_path(held.get());
  if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
    return fail(plat_error_from_errno(errno));
  // The group first: a change of group may clear set-id bits, and those are not carried over to
  // a file of new content anyway. A group the process may not give is left as it is.
  struct stat own;
  if (fstat(file->fd.get(), &own) != 0) return fail(io_error(errno));
  if (own.st_gid != st.st_gid) (void)fchown(file->fd.get(), static_cast<uid_t>(-1), st.st_gid);
  // The access control list before the mode bits, which then stay the file's own exactly.
  if (!take_access_list(file->fd.get(), path.c_str())) return false;
  if (fchmod(file->fd.get(), st.st_mode & 0777) != 0) return fail(io_error(errno));
  return true;
}
