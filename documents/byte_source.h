// The bytes of a page or a file, read at an offset: a file, a buffer, or a page kept elsewhere and
// read a piece at a time through a reader (a stored page, from the document store). Every read is
// checked against the size. A file or a reader's page is read through a few blocks kept at once,
// as the readers walk it in small steps, often in two places by turns (a TIFF page's directory and
// its strips); larger reads go straight through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Reads count bytes of the page at offset into out: true when every one was read.
using byte_reader = bool (*)(void* state, uint64_t offset, void* out, uint64_t count);

// The blocks a file or a reader's page is read through, and what they hold at once at the most.
inline constexpr uint64_t BYTE_SOURCE_BLOCK = 16384;
inline constexpr size_t BYTE_SOURCE_BLOCKS = 8;
inline constexpr uint64_t BYTE_SOURCE_HELD_BYTES = BYTE_SOURCE_BLOCK * BYTE_SOURCE_BLOCKS;

struct byte_source {
  int fd = -1;                    // a file, read with pread
  const uint8_t* data = nullptr;  // or a buffer
  byte_reader reader = nullptr;   // or a reader and its state
  void* reader_state = nullptr;
  uint64_t size = 0;
  mutable uint64_t bytes_read = 0;  // from the file or the reader

  // The source of a buffer.
  static byte_source of_memory(const uint8_t* bytes, uint64_t count);
  // A buffer read as a page kept elsewhere is, a piece at a time through a reader (a TIFF page's
  // strips are then copied as a stored page's are, never read where they lie).
  static byte_source in_pieces(const uint8_t* bytes, uint64_t count);

  bool read(uint64_t offset, void* out, uint64_t count) const;

 private:
  struct block {
    uint64_t at = 0;
    std::vector<uint8_t> bytes;
    uint64_t used = 0;  // when it last served a read
  };
  mutable std::vector<block> blocks;
  mutable uint64_t reads = 0;

  const block* block_at(uint64_t at) const;
  bool read_through(uint64_t offset, void* out, uint64_t count) const;
};
