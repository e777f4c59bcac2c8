/*
 * Keeps the server's URL reservations in a plain text file, one prefix per line, and gives read,
 * add, delete and indexed-query access to it. Reading loads the whole file and splits it into
 * trimmed lines, skipping empty ones; a missing file reads as an empty list. Every add or delete
 * goes through edit_store. It checks the prefix (add only), creates the parent folders and takes
 * an exclusive flock on a side "<store>.lock" file. It then reads the store, edits the list in
 * memory and writes it back through a temporary file renamed over the store. The query rereads the
 * store on every call, so an index refers to the file as it is at that moment.
 */
#include "platform/url_reservations.h"

#include "platform/error_text.h"
#include "platform/url_split.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Strips trailing CR, blanks and tabs and leading blanks and tabs, so CRLF files and indented
// lines still yield bare prefixes; an all-blank line comes out empty and read_store skips it.
std::string_view trim(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

uint32_t read_store(const std::string& path, std::vector<std::string>& prefixes) {
  prefixes.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A store that does not exist yet is an empty list with result 0, so reads before the first add
  // succeed; any other open failure returns the mapped errno.
  if (fd < 0) return errno == ENOENT ? 0 : plat_error_from_errno(errno);
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    // A read interrupted by a signal is retried rather than reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      uint32_t rc = plat_error_from_errno(errno);
      close(fd);
      return rc;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  std::string_view rest = text;
  while (!rest.empty()) {
    // The last line may lack a newline: find gives npos, substr takes the rest and the loop then
    // stops; "a/\r\n\nb/" yields "a/" and "b/".
    size_t end = rest.find('\n');
    std::string_view line = trim(rest.substr(0, end));
    if (!line.empty()) prefixes.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}

// Creates the folders above path (mode 0700, as a per-user configuration folder).
uint32_t make_parent_folders(const std::string& path) {
  // The search starts at index 1 to skip the leading slash, so "/h/.config/q/urlacl" creates "/h",
  // "/h/.config" and "/h/.config/q", never the store itself; a folder that already exists is not
  // an error.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string folder = path.substr(0, pos);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return plat_error_from_errno(errno);
  }
  return 0;
}

uint32_t write_store(const std::string& path, const std::vector<std::string>& prefixes) {
  std::string text;
  for (const auto& p : prefixes) text.append(p).push_back('\n');
  // The text goes to "<store>.tmp" first and rename then replaces the store in one step, so a
  // reader sees the old file or the new one, never a partial one; each failure path unlinks the
  // temporary file.
  std::string temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return plat_error_from_errno(errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      uint32_t rc = plat_error_from_errno(errno);
      close(fd);
      unlink(temp.c_str());
      return rc;
    }
    done += static_cast<size_t>(n);
  }
  // The data is flushed to disk before the rename makes the store name point at it; a failing
  // close counts as a write failure too.
  if (fsync(fd) != 0 || close(fd) != 0) {
    uint32_t rc = plat_error_from_errno(errno);
    unlink(temp.c_str());
    return rc;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    uint32_t rc = plat_error_from_errno(errno);
    unlink(temp.c_str());
    return rc;
  }
  return 0;
}

// Holds an exclusive lock on "<store>.lock" for one read-modify-write of the store.
class store_lock {
 public:
  // The lock lives on a separate file because the store itself is replaced by rename, and a lock
  // held on the old store would not cover the new one. flock blocks until other holders release it
  // and is retried on EINTR; on failure error_ holds the code, and the caller must check error()
  // before touching the store.
  explicit store_lock(const std::string& path) {
    fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = plat_error_from_errno(errno);
      return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error_ = plat_error_from_errno(errno);
      return;
    }
  }
  // Closing the descriptor releases the flock, so the lock lasts until the end of the scope that
  // holds the object.
  ~store_lock() {
    if (fd_ >= 0) close(fd_);
  }
  // Copying is deleted so the one descriptor is closed exactly once.
  store_lock(const store_lock&) = delete;
  store_lock& operator=(const store_lock&) = delete;
  uint32_t error() const { return error_; }

 private:
  int fd_ = -1;
  uint32_t error_ = 0;
};

enum class edit { add, remove };

uint32_t edit_store(edit what, std::string_view prefix, char* error, size_t error_size) {
  char scratch[512];
  // Without a caller buffer, messages go to a local scratch array so the snprintf calls below need
  // no null checks.
  if (error == nullptr || error_size == 0) {
    error = scratch;
    error_size = sizeof(scratch);
  }
  error[0] = '\0';
  // Echoed prefixes are cut to 400 characters so the surrounding message still fits the documented
  // 512-character buffer.
  int shown = static_cast<int>(prefix.size() > 400 ? 400 : prefix.size());
  plat_url_parts parts;
  if (what == edit::add) {
    // Only additions are validated; a delete takes any text, so even a malformed line already in
    // the file can be removed.
    uint32_t rc = plat_url_prefix_check(prefix, parts, error, error_size);
    if (rc != 0) return rc;
  }
  std::string path = plat_urlacl_store_path();
  // Formats "<doing> <path>: (<code>) <system text>" into error and passes the code through.
  auto fail = [&](uint32_t rc, const char* doing) {
    std::snprintf(error, error_size, "%s %s: (%lu) %s", doing, path.c_str(),
                  static_cast<unsigned long>(rc), system_error_text(rc));
    return rc;
  };
  if (uint32_t rc = make_parent_folders(path); rc != 0)
    return fail(rc, "cannot create the folder of");
  // The lock is taken before the read and held through the write, so two concurrent edits run one
  // after the other and neither drops the other's change.
  store_lock lock(path);
  if (lock.error() != 0) return fail(lock.error(), "cannot lock");
  std::vector<std::string> prefixes;
  if (uint32_t rc = read_store(path, prefixes); rc != 0) return fail(rc, "cannot read");

  size_t found = prefixes.size();
  // Matching ignores ASCII letter case; if the file holds duplicates, found ends at the last match
  // and a delete removes only that one.
  for (size_t i = 0; i < prefixes.size(); i++)
    if (plat_ascii_iequals(prefixes[i], prefix)) found = i;
  if (what == edit::add) {
    if (found != prefixes.size()) {
      std::snprintf(error, error_size, "%.*s is already reserved", shown, prefix.data());
      return PLAT_ERR_ALREADY_EXISTS;
    }
    prefixes.emplace_back(prefix);
  } else {
    if (found == prefixes.size()) {
      std::snprintf(error, error_size, "%.*s is not reserved", shown, prefix.data());
      return PLAT_ERR_FILE_NOT_FOUND;
    }
    prefixes.erase(prefixes.begin() + static_cast<std::ptrdiff_t>(found));
  }
  if (uint32_t rc = write_store(path, prefixes); rc != 0) return fail(rc, "cannot write");
  return 0;
}

}  // namespace

// A non-empty QUILL_SCAN_URLACL is used as given; XDG_CONFIG_HOME only when it is absolute;
// otherwise HOME, and with HOME unset the path starts at "/.config".
std::string plat_urlacl_store_path() {
  const char* store = std::getenv("QUILL_SCAN_URLACL");
  if (store != nullptr && store[0] != '\0') return store;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/quill_scan/urlacl";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/quill_scan/urlacl";
}

uint32_t plat_urlacl_read(std::vector<std::string>& prefixes) {
  return read_store(plat_urlacl_store_path(), prefixes);
}

uint32_t plat_urlacl_add(std::string_view prefix, char* error, size_t error_size) {
  return edit_store(edit::add, prefix, error, error_size);
}

uint32_t plat_urlacl_delete(std::string_view prefix, char* error, size_t error_size) {
  return edit_store(edit::remove, prefix, error, error_size);
}

uint32_t plat_http_query_url_reservation(uint32_t index, void* buffer, uint32_t size,
                                         uint32_t* needed) {
  // The record is written straight into the buffer, so the buffer must be aligned for it; a null
  // buffer is accepted only with size 0, which serves to learn the size needed.
  if (needed == nullptr || (buffer == nullptr && size != 0) ||
      reinterpret_cast<uintptr_t>(buffer) % alignof(plat_url_reservation) != 0)
    return PLAT_ERR_INVALID_PARAMETER;
  std::vector<std::string> prefixes;
  if (uint32_t rc = plat_urlacl_read(prefixes); rc != 0) return rc;
  if (index >= prefixes.size()) return PLAT_ERR_NO_MORE_ITEMS;
  const std::string& prefix = prefixes[index];
  // The record plus the prefix and its NUL: a 30-character prefix needs 16 + 30 + 1 = 47 bytes
  // where the record is 16 bytes. *needed is set before the size check, so a too-small call still
  // reports it.
  size_t total = sizeof(plat_url_reservation) + prefix.size() + 1;
  if (total > UINT32_MAX) return PLAT_ERR_INVALID_DATA;
  *needed = static_cast<uint32_t>(total);
  if (size < total) return PLAT_ERR_INSUFFICIENT_BUFFER;
  auto* record = static_cast<plat_url_reservation*>(buffer);
  char* text = static_cast<char*>(buffer) + sizeof(plat_url_reservation);
  std::memcpy(text, prefix.data(), prefix.size());
  text[prefix.size()] = '\0';
  // prefix points into the caller's buffer, so it stays valid only as long as that buffer does.
  record->prefix = text;
  record->prefix_length = static_cast<uint32_t>(prefix.size());
  return 0;
}
