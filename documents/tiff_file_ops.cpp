// The file tables: tiff_io_ops over the platform layer's files, whose failures carry Windows
// error numbers. Positions are 32-bit: a move beyond 4 GiB - 1 fails and leaves the position.
#include "documents/tiff_io.h"

#include <cstdint>
#include <string_view>

#include "platform/files.h"
#include "platform/sync.h"

namespace {

// The one tag whose unreadable value a page copy from a file lets pass.
constexpr uint16_t k_tolerated_tag = 32934;

// The table's state holds its file handle, or null when it has none.
plat_handle file_of(const tiff_io_ops* ops) { return static_cast<plat_handle>(ops->state); }

int file_open(tiff_io_ops* ops, const char* name, const char* mode) {
  // A table holds one file: one still open from an earlier use is closed, not leaked.
  if (plat_handle earlier = file_of(ops)) {
    plat_close_handle(earlier);
  }
  ops->state = nullptr;
  if (name == nullptr || mode == nullptr) {
    return -1;
  }
  std::string_view m(mode);
  plat_handle file = nullptr;
  // Any mode other than "rb", "r+b" or "wb" leaves file null, so open returns -1.
  if (m == "rb") {
    file = plat_file_open(name, plat_file_access::read, plat_file_disposition::open_existing, 0);
  } else if (m == "r+b") {
    file =
        plat_file_open(name, plat_file_access::read_write, plat_file_disposition::open_always, 0);
  } else if (m == "wb") {
    file = plat_file_open(name, plat_file_access::write, plat_file_disposition::create_always, 0);
  }
  if (file == nullptr) {
    return -1;
  }
  ops->state = file;
  return 0;
}

// Origins 0, 1 and 2 measure from the start, the current position and the end. Both the position
// and the size are read first, so either failing fails the move.
int file_move(tiff_io_ops* ops, int64_t offset, int origin) {
  plat_handle file = file_of(ops);
  uint64_t here = 0, size = 0;
  if (file == nullptr || origin < 0 || origin > 2 ||
      !plat_file_seek(file, 0, plat_seek_origin::current, &here) || !plat_file_size(file, &size)) {
    return 1;
  }
  int64_t base = origin == 0   ? 0
                 : origin == 1 ? static_cast<int64_t>(here)
                               : static_cast<int64_t>(size);
  // Rejects sums that would overflow int64_t before adding.
  if ((offset > 0 && base > INT64_MAX - offset) || (offset < 0 && base < INT64_MIN - offset)) {
    return 1;
  }
  int64_t target = base + offset;
  // A base of 4294967000 plus 1000 exceeds UINT32_MAX, so the move fails and the position is
  // untouched.
  if (target < 0 || target > int64_t{UINT32_MAX}) {
    return 1;
  }
  return plat_file_seek(file, target, plat_seek_origin::begin, nullptr) ? 0 : 1;
}

uint32_t file_position(tiff_io_ops* ops) {
  uint64_t here = 0;
  plat_handle file = file_of(ops);
  if (file == nullptr || !plat_file_seek(file, 0, plat_seek_origin::current, &here) ||
      here > UINT32_MAX) {
    // UINT32_MAX marks failure, including a position past 32 bits.
    return UINT32_MAX;
  }
  return static_cast<uint32_t>(here);
}

uint32_t file_read(tiff_io_ops* ops, void* buffer, uint32_t count) {
  uint32_t done = 0;
  plat_handle file = file_of(ops);
  // Returns the count actually read; with no handle or a failed read it returns 0.
  return file != nullptr && plat_file_read(file, buffer, count, &done) ? done : 0;
}

uint32_t file_write(tiff_io_ops* ops, const void* buffer, uint32_t count) {
  uint32_t done = 0;
  plat_handle file = file_of(ops);
  return file != nullptr && plat_file_write(file, buffer, count, &done) ? done : 0;
}

int file_close(tiff_io_ops* ops) {
  plat_handle file = file_of(ops);
  // Clearing state first makes a second close return 0. A failed close returns the platform error
  // number.
  ops->state = nullptr;
  if (file == nullptr || plat_close_handle(file)) {
    return 0;
  }
  return static_cast<int>(plat_last_error());
}

void* file_duplicate(tiff_io_ops* ops, int rewind) {
  plat_handle copy = nullptr;
  plat_handle file = file_of(ops);
  if (file == nullptr || !plat_duplicate_handle(file, &copy)) {
    return nullptr;
  }
  // Only rewind == 1 seeks the copy to the start. The caller owns the returned copy.
  if (rewind == 1 && !plat_file_seek(copy, 0, plat_seek_origin::begin, nullptr)) {
    plat_close_handle(copy);
    return nullptr;
  }
  return copy;
}

// Answers 1 only for tag 32934; other tags, and the page argument, do not matter.
int file_tolerates(tiff_io_ops*, uint16_t tag, int) { return tag == k_tolerated_tag ? 1 : 0; }

// The read table works on a handle its caller opened and closes.
int file_rewind(tiff_io_ops* ops) {
  plat_handle file = file_of(ops);
  return file != nullptr && plat_file_seek(file, 0, plat_seek_origin::begin, nullptr) ? 0 : -1;
}

// The read table's close leaves the caller's handle open.
int file_keep_open(tiff_io_ops* ops) { return file_of(ops) != nullptr ? 0 : -1; }

void init_file_ops(tiff_io_ops* ops) {
  *ops = tiff_io_ops{};
  ops->tell = file_position;
  ops->duplicate = file_duplicate;
  ops->tolerate_tag_error = file_tolerates;
}

}  // namespace

void init_file_read_ops(tiff_io_ops* ops, void* file) {
  init_file_ops(ops);
  ops->state = file;
  // Open ignores the name and mode and only rewinds the handle the caller gave.
  ops->open = [](tiff_io_ops* t, const char*, const char*) { return file_rewind(t); };
  ops->seek = file_move;
  ops->read = file_read;
  ops->close = file_keep_open;
}

void init_file_write_ops(tiff_io_ops* ops) {
  init_file_ops(ops);
  ops->open = file_open;
  ops->write = file_write;
  ops->close = file_close;
}

void init_file_update_ops(tiff_io_ops* ops) {
  init_file_ops(ops);
  ops->open = file_open;
  ops->seek = file_move;
  ops->read = file_read;
  ops->write = file_write;
  ops->close = file_close;
}
