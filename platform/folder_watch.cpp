#include "platform/folder_watch.h"

#include "platform/error_text.h"
#include "platform/kernel.h"
#include "platform/unique_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

using namespace plat_kernel;

// More pending changes than this overflow the batch. The system's buffer holds far fewer; the
// limit only keeps a reader that never reads from growing without end.
constexpr size_t k_max_batch = 4096;

constexpr uint32_t k_watched = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

struct folder_watch_object final : object {
  plat_unique_fd inotify;
  plat_unique_fd wake;  // an eventfd: a write ends the reader thread
  std::thread reader;

  // Under the lock.
  std::vector<plat_folder_change> pending;
  bool overflowed = false;
  bool broken = false;

  bool signalled(uint32_t) const override { return !pending.empty() || overflowed || broken; }

  ~folder_watch_object() override {
    if (reader.joinable()) {
      uint64_t one = 1;
      ssize_t ignored = write(wake.get(), &one, sizeof one);
      (void)ignored;
      reader.join();
    }
  }

  void add(uint32_t action, const char* name) {
    if (overflowed) return;
    // Writes come in many small pieces; one entry per run of them is enough.
    if (!pending.empty() && pending.back().action == action && pending.back().name == name) return;
    if (pending.size() >= k_max_batch) {
      pending.clear();
      overflowed = true;
      return;
    }
    pending.push_back({action, name});
  }

  bool wait_readable(int timeout_ms) {
    pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
      int n = poll(fds, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && (fds[0].revents & POLLIN) != 0 && fds[1].revents == 0;
    }
  }

  void run() {
    alignas(inotify_event) char buffer[65536];
    // The old name of a rename waits here for its new name, which comes as the next event;
    // without one, the file left the folder.
    std::string moved_from;
    uint32_t moved_cookie = 0;
    bool have_moved_from = false;

    for (;;) {
      pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      ssize_t n = read(inotify.get(), buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;

      wake_list wakes;
      {
        guard lock(lock_mutex());
        auto flush_moved_from = [&] {
          if (have_moved_from) add(PLAT_FILE_ACTION_REMOVED, moved_from.c_str());
          have_moved_from = false;
        };
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          if ((e->mask & IN_Q_OVERFLOW) != 0) {
            have_moved_from = false;
            pending.clear();
            overflowed = true;
            continue;
          }
          if ((e->mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
            broken = true;
            continue;
          }
          if ((e->mask & IN_ISDIR) != 0 || e->len == 0) continue;
          const char* name = e->name;
          if ((e->mask & IN_MOVED_TO) != 0) {
            if (have_moved_from && moved_cookie == e->cookie) {
              add(PLAT_FILE_ACTION_RENAMED_OLD_NAME, moved_from.c_str());
              add(PLAT_FILE_ACTION_RENAMED_NEW_NAME, name);
              have_moved_from = false;
            } else {
              flush_moved_from();
              add(PLAT_FILE_ACTION_ADDED, name);
            }
            continue;
          }
          flush_moved_from();
          if ((e->mask & IN_MOVED_FROM) != 0) {
            moved_from = name;
            moved_cookie = e->cookie;
            have_moved_from = true;
          } else if ((e->mask & IN_CREATE) != 0) {
            add(PLAT_FILE_ACTION_ADDED, name);
          } else if ((e->mask & IN_DELETE) != 0) {
            add(PLAT_FILE_ACTION_REMOVED, name);
          } else if ((e->mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
            add(PLAT_FILE_ACTION_MODIFIED, name);
          }
        }
        // The new name of a rename is queued with the old one; give it a moment before deciding
        // that the file moved out.
        if (have_moved_from) {
          lock.unlock();
          bool more = wait_readable(2);
          lock.lock();
          if (!more) flush_moved_from();
        }
        wakes.add(*this);
      }
    }
  }
};

}  // namespace

plat_handle plat_folder_watch_open(const char* folder) {
  if (folder == nullptr || folder[0] == '\0') {
    plat_set_last_error(PLAT_ERR_INVALID_PARAMETER);
    return nullptr;
  }
  auto watch = std::make_shared<folder_watch_object>();
  watch->inotify.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  watch->wake.reset(eventfd(0, EFD_CLOEXEC));
  if (!watch->inotify || !watch->wake) {
    plat_set_last_error_from_errno(errno);
    return nullptr;
  }
  if (inotify_add_watch(watch->inotify.get(), folder, k_watched) < 0) {
    int err = errno;
    plat_set_last_error(err == ENOTDIR  ? PLAT_ERR_DIRECTORY
                        : err == ENOENT ? PLAT_ERR_PATH_NOT_FOUND
                                        : plat_error_from_errno(err));
    return nullptr;
  }
  try {
    watch->reader = std::thread([w = watch.get()] { w->run(); });
  } catch (const std::system_error& e) {
    plat_set_last_error(plat_error_from_errno(e.code().value()));
    return nullptr;
  }
  return create_handle(std::move(watch));
}

bool plat_folder_watch_read(plat_handle handle, std::vector<plat_folder_change>* batch) {
  if (batch == nullptr) {
    plat_set_last_error(PLAT_ERR_INVALID_PARAMETER);
    return false;
  }
  batch->clear();
  // Declared before the lock: should the handle be closed meanwhile, the watch ends (joining its
  // reader, which takes the lock) only after the lock was let go.
  std::shared_ptr<folder_watch_object> watch;
  uint32_t error = PLAT_ERR_SUCCESS;
  {
    guard lock(lock_mutex());
    watch = lookup_as<folder_watch_object>(handle);
    if (!watch) {
      error = PLAT_ERR_INVALID_HANDLE;
    } else {
      batch->swap(watch->pending);
      watch->overflowed = false;
      if (watch->broken && batch->empty()) error = PLAT_ERR_ACCESS_DENIED;
    }
  }
  if (error != PLAT_ERR_SUCCESS) {
    plat_set_last_error(error);
    return false;
  }
  return true;
}
