// What the pages of one file may take in the store, whatever road each goes by (stored as it came,
// stored anew for its repeats or for reasons of its own, on a fresh or a resumed import): each
// byte of the file once, and beyond that an allowance of FILE_ALLOWANCE_TIMES x max(the file's
// size, FILE_ALLOWANCE_LEAST). One file's pages thus take at most
// (FILE_ALLOWANCE_TIMES + 1) x max(its size, FILE_ALLOWANCE_LEAST), each with its record.
//
// Every page of the file, stored or not, names the bytes it is written from (its directory, its
// values, its data): a page that names bytes no page before it named brings room of its own, one
// that names them again takes from the allowance. What a page may take is known before anything
// of it is decoded, from what the pages before it named and took; a resumed import that names the
// pages before it and counts what they took decides every page after them as a fresh import does.
#pragma once

#include "documents/byte_ranges.h"
#include "documents/document_store.h"

#include <cstdint>
#include <span>

inline constexpr uint64_t FILE_ALLOWANCE_LEAST = uint64_t{1} << 20;
inline constexpr uint64_t FILE_ALLOWANCE_TIMES = 3;
// What the store keeps beside a page's bytes: its record.
inline constexpr uint64_t FILE_ALLOWANCE_PAGE_FRAME = sizeof(document_info);

class file_allowance {
 public:
  explicit file_allowance(uint64_t file_size);
  // What the pages may take beyond each byte of the file once.
  uint64_t beyond() const { return beyond_; }
  // Pages of the file stored before a resume: how many, and their bytes.
  void count_stored(uint64_t pages, uint64_t bytes);
  // The bytes of `runs` that pages before named.
  uint64_t repeated(std::span<const byte_range> runs) const;
  // The bytes that `runs` name and pages before did not.
  uint64_t fresh(std::span<const byte_range> runs) const;
  // What a page written from `runs` may take in the store, beside its record.
  uint64_t room(std::span<const byte_range> runs) const;
  // A page of `bytes` stored; it fits room().
  void take(uint64_t bytes);
  // A page passed, stored or not: what it names is named from now on.
  void name(std::span<const byte_range> runs);
  // What the pages stored take, their records included, and what the pages named.
  uint64_t taken() const { return taken_; }
  uint64_t named() const { return named_.bytes(); }

 private:
  uint64_t beyond_;
  uint64_t taken_ = 0;
  byte_ranges named_;
};
