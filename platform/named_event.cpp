#include "platform/named_event.h"

#include "platform/error_text.h"
#include "platform/kernel.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using namespace plat_kernel;

constexpr size_t k_max_name = 260;
constexpr char k_suffix[] = ".event";

// The name as a file name: letters, digits, '-', '_' and '.' stay, every other byte becomes %XX,
// so that no name can reach outside the folder or collide with another.
bool file_name_for(const char* name, std::string* file) {
  static const char hex[] = "0123456789ABCDEF";
  file->clear();
  for (const char* p = name; *p != '\0'; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      *file += static_cast<char>(c);
    } else {
      *file += '%';
      *file += hex[c >> 4];
      *file += hex[c & 15];
    }
  }
  *file += k_suffix;
  return file->size() <= NAME_MAX;
}

uint32_t fail(uint32_t error) {
  plat_set_last_error(error);
  return error;
}

// One watcher thread for the process: every write to an event file in a watched IPC folder wakes
// the waiters, which read the states again.
struct ipc_watcher {
  std::mutex mutex;
  int fd = -1;
};

ipc_watcher& watcher() {
  static ipc_watcher* w = new ipc_watcher;  // the thread uses it until the process ends
  return *w;
}

void watch_loop(int fd) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Some name changed: every thread sleeping on a named event looks at its states again.
    wake_list wakes;
    guard lock(lock_mutex());
    wakes.add_shared_sleepers();
  }
}

bool watch_folder(const std::string& folder) {
  ipc_watcher& w = watcher();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (w.fd < 0) {
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) return false;
    try {
      std::thread(watch_loop, fd).detach();
    } catch (const std::system_error& e) {
      close(fd);
      errno = e.code().value();
      return false;
    }
    w.fd = fd;
  }
  // Adding the same folder again only renews its watch.
  return inotify_add_watch(w.fd, folder.c_str(), IN_MODIFY | IN_ONLYDIR) >= 0;
}

// Held while a process decides whether a name has a holder and takes or drops its own hold, so
// that two processes creating the same name at once cannot both find it new.
class creation_lock {
 public:
  explicit creation_lock(const std::string& folder) {
    std::string path = folder + "/.lock";
    fd_.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_) return;
    while (flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_.reset();
        return;
      }
    }
  }
  // Closing the descriptor drops the lock.
  bool held() const { return static_cast<bool>(fd_); }

 private:
  plat_unique_fd fd_;
};

struct named_event_object final : object {
  plat_unique_fd fd;
  std::string folder;
  std::string path;

  bool shared_between_processes() const override { return true; }

  // The file's state byte, mapped: a wait looks at it without a system call under the kernel
  // lock, and sees a write by any process at once. The file never shrinks below its one byte.
  const volatile char* state_byte = nullptr;

  void map_state() {
    void* at = mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (at != MAP_FAILED) state_byte = static_cast<const volatile char*>(at);
  }

  bool signalled(uint32_t) const override {
    if (state_byte != nullptr) return *state_byte == '1';
    char state = '0';
    return pread(fd.get(), &state, 1, 0) == 1 && state == '1';
  }

  uint32_t set_state(bool set) override {
    const char state = set ? '1' : '0';
    if (pwrite(fd.get(), &state, 1, 0) != 1) return plat_error_from_errno(errno);
    return PLAT_ERR_SUCCESS;
  }

  ~named_event_object() override {
    if (state_byte != nullptr) munmap(const_cast<char*>(state_byte), 1);
    // The last holder removes the file, so that the folder keeps only live names; a file left by
    // a killed process is harmless and is taken over by the next creator.
    if (!fd) return;
    creation_lock lock(folder);
    if (lock.held() && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) unlink(path.c_str());
  }
};

plat_handle open_named_event(const char* name, bool create, bool initially_set, bool* existed) {
  if (existed != nullptr) *existed = false;
  if (name == nullptr || name[0] == '\0') {
    fail(PLAT_ERR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string file;
  if (std::strlen(name) > k_max_name || !file_name_for(name, &file)) {
    fail(PLAT_ERR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  auto event = std::make_shared<named_event_object>();
  if (!plat_ipc_folder(&event->folder)) return nullptr;
  if (!watch_folder(event->folder)) {
    plat_set_last_error_from_errno(errno);
    return nullptr;
  }
  event->path = event->folder + "/" + file;

  bool found;
  {
    creation_lock lock(event->folder);
    if (!lock.held()) {
      plat_set_last_error_from_errno(errno);
      return nullptr;
    }
    event->fd.reset(
        open(event->path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600));
    if (!event->fd) {
      plat_set_last_error_from_errno(errno);
      return nullptr;
    }
    if (flock(event->fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // Nobody holds the name: whatever the file says is left over from a process that died.
      if (!create) {
        unlink(event->path.c_str());
        event->fd.reset();
        fail(PLAT_ERR_FILE_NOT_FOUND);
        return nullptr;
      }
      if (event->set_state(initially_set) != PLAT_ERR_SUCCESS ||
          ftruncate(event->fd.get(), 1) != 0) {
        plat_set_last_error_from_errno(errno);
        unlink(event->path.c_str());
        event->fd.reset();
        return nullptr;
      }
      found = false;
    } else if (errno == EWOULDBLOCK) {
      found = true;
    } else {
      plat_set_last_error_from_errno(errno);
      event->fd.reset();
      return nullptr;
    }
    // Only a process holding the creation lock ever takes the exclusive lock, so turning it into
    // a shared one (or taking a shared one beside other holders) cannot race with anyone.
    if (flock(event->fd.get(), LOCK_SH | LOCK_NB) != 0) {
      plat_set_last_error_from_errno(errno);
      event->fd.reset();
      return nullptr;
    }
    struct stat st {};
    if (fstat(event->fd.get(), &st) == 0 && st.st_size >= 1) event->map_state();
  }
  plat_handle handle = create_handle(event);
  if (handle == nullptr) return nullptr;
  if (existed != nullptr) *existed = found;
  plat_set_last_error(found ? PLAT_ERR_ALREADY_EXISTS : PLAT_ERR_SUCCESS);
  return handle;
}

}  // namespace

bool plat_ipc_folder(std::string* folder) {
  if (folder == nullptr) {
    fail(PLAT_ERR_INVALID_PARAMETER);
    return false;
  }
  const char* dir = std::getenv("QUILL_SCAN_IPC_DIR");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (dir != nullptr && dir[0] != '\0') {
    *folder = dir;
  } else if (runtime != nullptr && runtime[0] != '\0') {
    *folder = std::string(runtime) + "/quill_scan";
  } else {
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/quill_scan-%u", static_cast<unsigned>(geteuid()));
    *folder = path;
  }
  while (folder->size() > 1 && folder->back() == '/') folder->pop_back();
  if (mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) {
    plat_set_last_error(errno == ENOENT ? PLAT_ERR_PATH_NOT_FOUND : plat_error_from_errno(errno));
    return false;
  }
  struct stat st;
  if (lstat(folder->c_str(), &st) != 0) {
    plat_set_last_error_from_errno(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fail(PLAT_ERR_ACCESS_DENIED);
    return false;
  }
  return true;
}

plat_handle plat_named_event_create(const char* name, bool initially_set, bool* existed) {
  return open_named_event(name, true, initially_set, existed);
}

plat_handle plat_named_event_open(const char* name) {
  return open_named_event(name, false, false, nullptr);
}
