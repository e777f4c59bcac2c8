// Ranges of the bytes of one file, merged: what the stored pages of a TIFF file are written from
// (documents/file_import.cpp), so that a page is charged the bytes of the file it names again. The
// record is bounded: past BYTE_RANGES_MOST separate ranges, neighbouring ranges are joined, the
// bytes between them held too. It then holds more than was added, never less, so a page may be
// charged bytes between ranges that it does not repeat, never fewer than it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Bytes [from, to) of a file.
struct byte_range {
  uint64_t from;
  uint64_t to;
};

// The separate ranges a record keeps at the most (16 bytes each).
inline constexpr size_t BYTE_RANGES_MOST = 4096;

// Sorts ranges by their start and merges those that overlap or touch, in place; empty ones go.
void merge_byte_ranges(std::vector<byte_range>& ranges);

class byte_ranges {
 public:
  explicit byte_ranges(size_t most = BYTE_RANGES_MOST) : most_(most < 1 ? 1 : most) {}
  // How many bytes of `ranges` (sorted or not; a byte they name twice counted once) are held.
  uint64_t overlap_bytes(std::span<const byte_range> ranges) const;
  // Holds every byte of `ranges` from now on.
  void add(std::span<const byte_range> ranges);
  // The separate ranges held, and the bytes they hold.
  size_t count() const { return held_.size(); }
  uint64_t bytes() const { return bytes_; }

 private:
  // Joins neighbours until no more than most_ ranges are held.
  void bound();

  size_t most_;
  std::vector<byte_range> held_;  // sorted, separate
  uint64_t bytes_ = 0;
};
