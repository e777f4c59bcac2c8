/*
 * Reads bytes of a file, a buffer or a reader's page through one bounds-checked read. A buffer is
 * copied from directly. A file (pread) or a reader goes through block_at, a small cache of aligned
 * blocks where the reads counter picks the least lately used one to replace. A read larger than a
 * block skips the cache and goes through read_through. bytes_read counts only what came from the
 * file or the reader.
 */
#include "documents/byte_source.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

bool read_buffer_piece(void* state, uint64_t offset, void* out, uint64_t count) {
  // read has already kept offset and count within size before any call reaches here.
  std::memcpy(out, static_cast<const uint8_t*>(state) + offset, count);
  return true;
}

}  // namespace

byte_source byte_source::of_memory(const uint8_t* bytes, uint64_t count) {
  byte_source memory;
  memory.data = bytes;
  memory.size = bytes != nullptr ? count : 0;
  return memory;
}

byte_source byte_source::in_pieces(const uint8_t* bytes, uint64_t count) {
  byte_source pieces;
  pieces.reader = read_buffer_piece;
  pieces.reader_state = const_cast<uint8_t*>(bytes);
  pieces.size = bytes != nullptr ? count : 0;
  return pieces;
}

bool byte_source::read(uint64_t offset, void* out, uint64_t count) const {
  // Written as a subtraction so that offset + count cannot overflow.
  if (offset > size || count > size - offset) return false;
  if (count == 0) return true;
  if (data != nullptr) {
    std::memcpy(out, data + offset, count);
    return true;
  }
  if (count > BYTE_SOURCE_BLOCK) return read_through(offset, out, count);
  auto* to = static_cast<uint8_t*>(out);
  while (count > 0) {
    // A read may span two blocks: offset 16380 with count 10 takes 4 bytes from block 0, then 6
    // from block 16384.
    const block* held = block_at(offset - offset % BYTE_SOURCE_BLOCK);
    if (held == nullptr) return false;
    uint64_t n = std::min(count, held->bytes.size() - (offset - held->at));
    std::memcpy(to, held->bytes.data() + (offset - held->at), n);
    to += n;
    offset += n;
    count -= n;
  }
  return true;
}

// The block at `at` (a multiple of the block size below the size), read when it is not held; the
// one least lately used makes room for it.
const byte_source::block* byte_source::block_at(uint64_t at) const {
  ++reads;
  for (block& held : blocks) {
    if (held.at == at && !held.bytes.empty()) {
      held.used = reads;
      return &held;
    }
  }
  if (blocks.size() < BYTE_SOURCE_BLOCKS) blocks.emplace_back();
  block* room = &blocks.front();
  for (block& held : blocks)
    if (held.bytes.empty() || held.used < room->used) room = &held;
  room->bytes.resize(std::min(BYTE_SOURCE_BLOCK, size - at));
  room->at = at;
  room->used = reads;
  if (!read_through(at, room->bytes.data(), room->bytes.size())) {
    // An emptied block is never matched by the lookup above and is the first taken for room.
    room->bytes.clear();
    return nullptr;
  }
  return room;
}

bool byte_source::read_through(uint64_t offset, void* out, uint64_t count) const {
  if (reader != nullptr) {
    if (!reader(reader_state, offset, out, count)) return false;
    bytes_read += count;
    return true;
  }
  auto* to = static_cast<uint8_t*>(out);
  while (count > 0) {
    ssize_t got = pread(fd, to, count, static_cast<off_t>(offset));
    // A short pread is continued; an error or end of file fails the whole read.
    if (got <= 0) return false;
    bytes_read += static_cast<uint64_t>(got);
    to += got;
    offset += static_cast<uint64_t>(got);
    count -= static_cast<uint64_t>(got);
  }
  return true;
}
