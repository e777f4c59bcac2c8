// Page surgery on TIFF files without decoding: split a file into single pages, copy or append
// pages, list the tags of pages; and the one decoder road, read_tiff_page_raw, through libtiff.
//
// Results: 0, or TIFF_ERR_* below; a callback's own non-zero answer ends an operation and is
// returned unchanged. Pages are numbered from 1; a first page below 1 is taken as 1, a last page
// of 0 or less means the file's last page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <tiffio.h>

#include "documents/byte_ranges.h"
#include "documents/image_header.h"
#include "documents/tiff_io.h"

inline constexpr int TIFF_ERR_OPEN = -1;          // cannot open, or not a TIFF
inline constexpr int TIFF_ERR_READ = -2;          // source seek/read failed, or a broken structure
inline constexpr int TIFF_ERR_MEMORY = -3;        // out of memory
inline constexpr int TIFF_ERR_WRITE = -4;         // destination seek/write failed
inline constexpr int TIFF_ERR_ARGUMENT = -5;      // page range, missing callback, empty filter
inline constexpr int TIFF_ERR_NO_DIRECTORY = -6;  // a directory pointer is 0 where one was needed
inline constexpr int TIFF_ERR_FEW_PAGES = -7;     // a directory without entries, or too few pages
// A directory chain comes back to a directory it has passed. A split of every page still writes
// the pages before the loop, then ends with it.
inline constexpr int TIFF_ERR_LOOP = -8;
// A split of every page reached a page whose records cannot be read: its directory, out-of-line
// values or strip tables lie past the source's end (a file cut short, a chain that points out of
// it) or are broken. The pages before it are written, and the split ends with it.
inline constexpr int TIFF_ERR_UNREADABLE_PAGE = -9;

// read_tiff_page_raw only.
inline constexpr int TIFF_RAW_LAYOUT = -10;  // no RowsPerStrip, or planes stored separately
inline constexpr int TIFF_RAW_UNDECODABLE = -11;
inline constexpr int TIFF_RAW_NO_PAGE = -12;

// The size of the name buffer a split hands its page callback.
inline constexpr size_t TIFF_PAGE_NAME_SIZE = 260;

// One directory entry as a callback sees it, in host order. `value` is the single inline value
// as a number of its type, the 4 value bytes (each element in host order) for several inline
// values, or the file offset of an out-of-line value.
struct tiff_tag_entry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint32_t value;
};

// Called before each page of a split is written: fills `name` (the destination table opens
// the page under it; a stream table ignores it); 0 writes the page, non-zero stops. A page whose
// records read but whose data (strips, JPEG interchange data) lie past the source's end is not
// written: a split of every page calls for it with `name` nullptr (name_size 0), and 0 goes on
// with the next page.
using tiff_page_callback = int (*)(const char* source_name, int page, char* name, size_t name_size,
                                   void* data);
// An out-of-line value of a page's directory (the strip tables among them) and the source bytes it
// is read from, within the source.
struct tiff_value_run {
  uint16_t tag;
  byte_range run;
};
// What a page is written from in its source, each run within the source: `runs`, sorted and
// merged, holds all of it (its directory, its out-of-line values, its JPEG interchange data and
// its strips); `data`, sorted and merged, its JPEG interchange data and strips alone; `values` each
// out-of-line value in the directory's order.
struct tiff_page_source {
  std::span<const byte_range> runs;
  std::span<const byte_range> data;
  std::span<const tiff_value_run> values;
};
// Called after a page of a split is written, and after a page whose data lie outside the source
// was called for (it is not written), and for each page a listing reports. 0 goes on; non-zero
// stops with that result.
using tiff_page_runs_callback = int (*)(int page, const tiff_page_source& source, void* data);
// Called for each admitted entry; `value` holds the out-of-line bytes in host order, or is
// nullptr when the value is inline. 0 goes on.
using tiff_tag_callback = int (*)(void* data, const tiff_tag_entry* entry, const void* value,
                                  int page);

// Writes pages first..last of the source as a new little-endian TIFF.
int copy_tiff_pages(tiff_io_ops* source, const char* source_name, int first_page, int last_page,
                    tiff_io_ops* destination, const char* destination_name);
// Where the directory chain of a TIFF that is built by appends ends, as the last append into it
// left it, so that the next append into the same file links its pages there without walking the
// chain again: a file of n pages would otherwise be read n times over. It is used only while the
// file still is as that append left it (its length and byte order, the last directory's entry
// count, and its next pointer still 0); else the append walks the chain. It belongs to the one file
// its holder builds, and a failed append forgets it.
struct tiff_chain_end {
  uint32_t size = 0;  // the file's length after the append; 0 when nothing is known
  uint32_t last_ifd = 0;
  uint32_t link_at = 0;  // the last directory's next pointer
  bool big = false;
};

// Appends pages first..last of the source to an existing TIFF, in that file's byte order.
// chain_end, when given, is where the last append into this file left its chain, and receives
// where this one leaves it.
int append_tiff_pages(tiff_io_ops* source, const char* source_name, int first_page, int last_page,
                      tiff_io_ops* destination, const char* destination_name,
                      tiff_chain_end* chain_end = nullptr);
// Writes each page of the range as its own little-endian TIFF through the destination table.
// A range (last_page above 0) is read whole before its first page is written; a split of every
// page writes each page as soon as its records read, and ends at the first page they do not
// (TIFF_ERR_LOOP, TIFF_ERR_UNREADABLE_PAGE) with the pages before written. *page_count receives
// the pages written when the split ends without a failure or with one of those two.
// runs_callback, when given, is called after each page is written (with callback_data).
int split_tiff_pages(tiff_io_ops* source, const char* source_name, int first_page, int last_page,
                     tiff_page_callback page_callback, void* callback_data,
                     tiff_io_ops* destination, int* page_count,
                     tiff_page_runs_callback runs_callback = nullptr);
// Writes the first page of the source as a new little-endian TIFF without the entries whose tags
// `drop` lists (their values are not written either); everything else as copy_tiff_pages writes it.
int copy_tiff_page_without(tiff_io_ops* source, const char* source_name,
                           std::span<const uint16_t> drop, tiff_io_ops* destination,
                           const char* destination_name);
// What each page of the range is written from, as a split would write it, without writing it.
int list_tiff_page_runs(tiff_io_ops* source, const char* source_name, int first_page, int last_page,
                        tiff_page_runs_callback callback, void* callback_data);
// Reports the entries of each page of the range; `filter` (nullptr for every tag) admits only
// the tags it lists.
int enumerate_tiff_tags(tiff_io_ops* ops, const char* name, int first_page, int last_page,
                        const uint16_t* filter, int filter_length, tiff_tag_callback callback,
                        void* callback_data);

// A whole page decoded into one buffer (the caller frees `buffer` with std::free).
struct tiff_raw_page {
  uint8_t* buffer;
  size_t buffer_size;
  size_t scanline_size;
  uint32_t width;
  uint32_t length;
  uint16_t bits_per_sample;
  uint16_t samples_per_pixel;
  uint16_t photometric;
  uint16_t orientation;
};

// Pages above this many decoded bytes are refused as out of memory.
inline constexpr uint64_t TIFF_RAW_PAGE_LIMIT = PAGE_DECODED_MAX_BYTES;

int read_tiff_page_raw(TIFF* tif, int page, tiff_raw_page* out);
