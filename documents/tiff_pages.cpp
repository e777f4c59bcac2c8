// TIFF structures read and rewritten by hand: header, directory chain, entries, out-of-line
// values and strips. Image data is copied byte for byte, never decoded.
#include "documents/tiff_pages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

constexpr uint16_t k_tag_strip_offsets = 273;
constexpr uint16_t k_tag_strip_byte_counts = 279;
constexpr uint16_t k_tag_jpeg_interchange = 513;
constexpr uint16_t k_tag_jpeg_interchange_length = 514;
constexpr uint16_t k_type_short = 3;
constexpr uint16_t k_type_long = 4;
constexpr uint32_t k_copy_piece = 16384;

// Bytes of one value of a field type; unknown types count as bytes and are copied unchanged.
uint32_t type_size(uint16_t type) {
  switch (type) {
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
      return 4;
    case 5:
    case 10:
    case 12:
      return 8;
    default:
      return 1;
  }
}

// The unit that byte order reverses: rationals are pairs of 32-bit numbers.
uint32_t swap_unit(uint16_t type) {
  switch (type) {
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
    case 5:
    case 10:
      return 4;
    case 12:
      return 8;
    default:
      return 1;
  }
}

void swap_values(uint8_t* p, uint64_t n, uint16_t type) {
  uint32_t unit = swap_unit(type);
  if (unit == 1) {
    return;
  }
  for (uint64_t i = 0; i + unit <= n; i += unit) {
    std::reverse(p + i, p + i + unit);
  }
}

uint16_t get16(const uint8_t* p, bool big) {
  return big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

uint32_t get32(const uint8_t* p, bool big) {
  return big ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]
             : uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

void put16(uint8_t* p, uint16_t v, bool big) {
  uint8_t hi = static_cast<uint8_t>(v >> 8), lo = static_cast<uint8_t>(v);
  p[0] = big ? hi : lo;
  p[1] = big ? lo : hi;
}

void put32(uint8_t* p, uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) {
    p[big ? 3 - i : i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

uint64_t round_even(uint64_t n) { return (n + 1) & ~uint64_t{1}; }

// A strip table as last read from its place in the file: pages that name one table (writers that
// share values, or a file made to repeat them) have it read once.
struct strip_table_read {
  uint32_t offset = 0;
  uint32_t count = 0;
  uint16_t type = 0;
  bool held = false;
  std::vector<uint32_t> values;
};

// A table opened for reading, with its byte order, first directory and size. Every size taken
// from the file is checked against `size` before it is allocated or read.
struct tiff_file {
  tiff_io_ops* ops = nullptr;
  bool big = false;
  uint32_t first_ifd = 0;
  uint64_t size = 0;
  // Entries of these tags are left out of the pages written.
  std::span<const uint16_t> drop{};
  // The strip offsets and byte counts read last.
  mutable strip_table_read offsets_read{};
  mutable strip_table_read counts_read{};

  bool drops(uint16_t tag) const { return std::find(drop.begin(), drop.end(), tag) != drop.end(); }
};

bool read_at(const tiff_file& f, uint64_t offset, void* buffer, uint64_t count) {
  if (offset > UINT32_MAX || count > UINT32_MAX ||
      f.ops->seek(f.ops, static_cast<int64_t>(offset), 0) != 0) {
    return false;
  }
  return count == 0 || f.ops->read(f.ops, buffer, static_cast<uint32_t>(count)) == count;
}

// One 12-byte directory entry; the value field stays in the file's order.
struct raw_entry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  uint8_t field[4];
  uint64_t size;  // type size x count, never wrapped
};

raw_entry decode_entry(const uint8_t* p, bool big) {
  raw_entry e{};
  e.tag = get16(p, big);
  e.type = get16(p + 2, big);
  e.count = get32(p + 4, big);
  std::memcpy(e.field, p + 8, 4);
  e.size = uint64_t{type_size(e.type)} * e.count;
  return e;
}

// A single inline value as a number of its type.
uint32_t inline_number(const raw_entry& e, bool big) {
  switch (type_size(e.type)) {
    case 1:
      return e.field[0];
    case 2:
      return get16(e.field, big);
    default:
      return get32(e.field, big);
  }
}

enum class entry_kind {
  strip_offsets,
  strip_byte_counts,
  out_of_line,
  jpeg_offset,
  jpeg_length,
  inline_value
};

// One rule for reading and for writing, so that a page's layout and its directory agree.
entry_kind classify(const raw_entry& e) {
  if (e.tag == k_tag_strip_offsets) return entry_kind::strip_offsets;
  if (e.tag == k_tag_strip_byte_counts) return entry_kind::strip_byte_counts;
  if (e.size > 4) return entry_kind::out_of_line;
  if (e.count == 1 && (e.type == k_type_short || e.type == k_type_long)) {
    if (e.tag == k_tag_jpeg_interchange) return entry_kind::jpeg_offset;
    if (e.tag == k_tag_jpeg_interchange_length) return entry_kind::jpeg_length;
  }
  return entry_kind::inline_value;
}

// One run of source bytes that a page's data copies, in the order it is written.
struct data_copy {
  uint32_t source;
  uint32_t length;
};

struct tiff_page_record {
  uint16_t entry_count = 0;    // in the source's directory
  uint16_t written_count = 0;  // written: those the source's table does not drop
  std::vector<bool> dropped;   // per entry of the source's directory; empty: none
  uint32_t ifd_offset = 0;
  uint64_t value_bytes = 0;  // out-of-line bytes as written, each value rounded to even
  uint32_t copied_value_count = 0;
  uint32_t strip_count = 0;
  std::vector<uint32_t> strip_byte_counts;
  std::vector<uint32_t> strip_offsets;
  uint32_t new_ifd_offset = 0;
  uint32_t next_ifd_offset = 0;
  std::vector<uint32_t> new_strip_offsets;
  uint32_t jpeg_offset = 0;
  uint32_t jpeg_length = 0;
  uint32_t new_jpeg_offset = 0;
  bool single_strip_interchange = false;
  // The page's data as written: strips whose bytes overlap or repeat share one copy of them.
  std::vector<data_copy> copies;
  // Some of the page's data lies past the source's end: the page cannot be written.
  bool data_outside = false;
  // Its out-of-line values, the strip tables among them, and the source bytes of each.
  std::vector<tiff_value_run> value_runs;

  bool separate_interchange() const {
    return jpeg_length != 0 && jpeg_offset != 0 && !single_strip_interchange;
  }
};

int read_tiff_header(tiff_file& f) {
  uint8_t b[8];
  if (!read_at(f, 0, b, 8)) {
    return TIFF_ERR_READ;
  }
  f.big = b[0] == 0x4D && b[1] == 0x4D;
  if (get16(b + 2, f.big) != 42) {
    return TIFF_ERR_OPEN;
  }
  f.first_ifd = get32(b + 4, f.big);
  return 0;
}

int write_tiff_header(tiff_io_ops* ops, const char* name) {
  if (ops->open(ops, name, "wb") != 0) {
    return TIFF_ERR_OPEN;
  }
  static const uint8_t header[8] = {0x49, 0x49, 42, 0, 8, 0, 0, 0};
  return ops->write(ops, header, 8) == 8 ? 0 : TIFF_ERR_WRITE;
}

// Opens a source or destination for reading and takes its size and header.
int open_tiff_file(tiff_io_ops* ops, const char* name, const char* mode, tiff_file& f) {
  f.ops = ops;
  if (ops->open(ops, name, mode) != 0) {
    return TIFF_ERR_OPEN;
  }
  if (ops->seek(ops, 0, 2) != 0) {
    return TIFF_ERR_READ;
  }
  f.size = ops->tell(ops);
  return read_tiff_header(f);
}

// The directories a walk has passed: a chain that comes back to one ends there.
struct chain_walk {
  std::unordered_set<uint32_t> seen;
};

// Reads the directory pointer at `at`: 1 when it is 0, 0 with `ifd` set, or a failure.
int read_dir_pointer(const tiff_file& f, chain_walk& walk, uint64_t at, uint32_t* ifd) {
  uint8_t b[4];
  if (!read_at(f, at, b, 4)) {
    return TIFF_ERR_READ;
  }
  *ifd = get32(b, f.big);
  if (*ifd == 0) {
    return 1;
  }
  return walk.seen.insert(*ifd).second ? 0 : TIFF_ERR_LOOP;
}

int read_entry_count(const tiff_file& f, uint32_t ifd, uint16_t* count) {
  uint8_t b[2];
  if (!read_at(f, ifd, b, 2)) {
    return TIFF_ERR_READ;
  }
  *count = get16(b, f.big);
  return *count == 0 ? TIFF_ERR_FEW_PAGES : 0;
}

uint64_t next_pointer_at(uint32_t ifd, uint16_t entry_count) {
  return uint64_t{ifd} + 2 + 12ull * entry_count;
}

// Reaches the n-th directory counted from the pointer at `position` (position := its offset),
// or with n = 0 walks to the end (position := the last directory's next pointer). `passed`
// counts the directories walked over; a walk to the end that loops gives TIFF_ERR_LOOP with the
// directories before the loop passed.
int find_tiff_directory(const tiff_file& f, chain_walk& walk, uint64_t* position, int n,
                        int* passed) {
  *passed = 0;
  uint32_t ifd = 0;
  int rc = read_dir_pointer(f, walk, *position, &ifd);
  if (rc != 0) {
    return rc == 1 ? TIFF_ERR_NO_DIRECTORY : rc;
  }
  while (n == 0 || *passed < n - 1) {
    uint16_t count = 0;
    if ((rc = read_entry_count(f, ifd, &count)) != 0) {
      return rc;
    }
    uint64_t next_at = next_pointer_at(ifd, count);
    rc = read_dir_pointer(f, walk, next_at, &ifd);
    if (rc == TIFF_ERR_LOOP && n == 0) {
      ++*passed;
      return rc;
    }
    if (rc < 0) {
      return rc;
    }
    ++*passed;
    if (rc == 1) {
      if (n != 0) {
        return TIFF_ERR_FEW_PAGES;
      }
      *position = next_at;
      return 0;
    }
  }
  *position = ifd;
  return 0;
}

int count_pages(const tiff_file& f, int* pages) {
  chain_walk walk;
  uint64_t position = 4;
  return find_tiff_directory(f, walk, &position, 0, pages);
}

// A strip table of SHORT or LONG values, inline or out of line. One out of line that is the table
// read last in its place is taken from there: a source is not changed while it is read.
int read_strip_table(const tiff_file& f, const raw_entry& e, strip_table_read& last,
                     std::vector<uint32_t>& values) {
  if (e.type != k_type_short && e.type != k_type_long) {
    return TIFF_ERR_READ;
  }
  std::vector<uint8_t> bytes;
  const uint8_t* p = e.field;
  if (e.size > 4) {
    uint32_t offset = get32(e.field, f.big);
    if (offset + e.size > f.size) {
      return TIFF_ERR_READ;
    }
    if (last.held && last.offset == offset && last.count == e.count && last.type == e.type) {
      values = last.values;
      return 0;
    }
    bytes.resize(e.size);
    if (!read_at(f, offset, bytes.data(), e.size)) {
      return TIFF_ERR_READ;
    }
    p = bytes.data();
  }
  values.resize(e.count);
  for (uint32_t i = 0; i < e.count; ++i) {
    values[i] = e.type == k_type_short ? get16(p + 2 * i, f.big) : get32(p + 4 * i, f.big);
  }
  if (e.size > 4) {
    // A copy that runs out of memory leaves nothing held.
    last.held = false;
    last.values = values;
    last.offset = get32(e.field, f.big);
    last.count = e.count;
    last.type = e.type;
    last.held = true;
  }
  return 0;
}

// Whether a page copy goes on when the out-of-line value of `tag` cannot be read; an empty slot
// goes on.
bool tolerates(const tiff_file& f, uint16_t tag) {
  return f.ops->tolerate_tag_error == nullptr ||
         f.ops->tolerate_tag_error(f.ops, tag, TIFF_ERR_READ) != 0;
}

int read_entries(const tiff_file& f, uint32_t ifd, uint16_t count, std::vector<uint8_t>& raw) {
  raw.resize(12u * count);
  return read_at(f, uint64_t{ifd} + 2, raw.data(), raw.size()) ? 0 : TIFF_ERR_READ;
}

int read_page_record(const tiff_file& f, uint32_t ifd, tiff_page_record& rec) {
  rec = tiff_page_record{};
  rec.ifd_offset = ifd;
  int rc = read_entry_count(f, ifd, &rec.entry_count);
  std::vector<uint8_t> raw;
  if (rc != 0 || (rc = read_entries(f, ifd, rec.entry_count, raw)) != 0) {
    return rc;
  }
  // What the page's out-of-line values claim in the source: more than the source holds is a
  // broken file, found before anything is allocated for it.
  uint64_t source_bytes = 0;
  bool have_offsets = false, have_counts = false;
  // A value past the source's end is a record cut short, unless the table tolerates it; once one
  // is tolerated, the copy writes it and every later value as zeros.
  bool tolerated = false;
  rec.written_count = rec.entry_count;
  for (uint16_t i = 0; i < rec.entry_count; ++i) {
    raw_entry e = decode_entry(raw.data() + 12 * i, f.big);
    if (!f.drop.empty() && f.drops(e.tag)) {
      if (rec.dropped.empty()) rec.dropped.resize(rec.entry_count);
      rec.dropped[i] = true;
      --rec.written_count;
      continue;
    }
    if (e.size > 4) {
      source_bytes += e.size;
      if (source_bytes > f.size) {
        return TIFF_ERR_READ;
      }
      const uint64_t at = get32(e.field, f.big);
      rec.value_runs.push_back({e.tag, {at, at + e.size}});
    }
    switch (classify(e)) {
      case entry_kind::strip_offsets:
        if (have_offsets || (rc = read_strip_table(f, e, f.offsets_read, rec.strip_offsets)) != 0) {
          return have_offsets ? TIFF_ERR_READ : rc;
        }
        have_offsets = true;
        rec.strip_count = e.count;
        if (e.count > 1) rec.value_bytes += 4ull * e.count;
        break;
      case entry_kind::strip_byte_counts:
        if (have_counts ||
            (rc = read_strip_table(f, e, f.counts_read, rec.strip_byte_counts)) != 0) {
          return have_counts ? TIFF_ERR_READ : rc;
        }
        have_counts = true;
        if (e.count > 1) rec.value_bytes += 4ull * e.count;
        break;
      case entry_kind::out_of_line:
        if (!tolerated && uint64_t{get32(e.field, f.big)} + e.size > f.size) {
          if (!tolerates(f, e.tag)) return TIFF_ERR_READ;
          tolerated = true;
        }
        rec.value_bytes += round_even(e.size);
        ++rec.copied_value_count;
        break;
      case entry_kind::jpeg_offset:
        rec.jpeg_offset = inline_number(e, f.big);
        break;
      case entry_kind::jpeg_length:
        rec.jpeg_length = inline_number(e, f.big);
        break;
      case entry_kind::inline_value:
        break;
    }
  }
  // Every strip needs its byte count; data past the source's end is the page's own loss.
  if (rec.strip_byte_counts.size() != rec.strip_offsets.size()) {
    return TIFF_ERR_READ;
  }
  for (uint32_t s = 0; s < rec.strip_count; ++s) {
    rec.data_outside =
        rec.data_outside || uint64_t{rec.strip_offsets[s]} + rec.strip_byte_counts[s] > f.size;
  }
  rec.data_outside = rec.data_outside ||
                     (rec.jpeg_offset != 0 && uint64_t{rec.jpeg_offset} + rec.jpeg_length > f.size);
  rec.single_strip_interchange = rec.jpeg_offset != 0 && rec.strip_count == 1 &&
                                 rec.strip_offsets[0] == rec.jpeg_offset &&
                                 rec.strip_byte_counts[0] == rec.jpeg_length;
  return 0;
}

// What a page is written from in the source, each run within it.
struct page_source_runs {
  std::vector<byte_range> runs;  // everything: directory, values, interchange data, strips
  std::vector<byte_range> data;  // interchange data and strips
  std::vector<tiff_value_run> values;

  tiff_page_source view() const { return {runs, data, values}; }
};

// Fills `source` for the page: its directory, its out-of-line values (the strip tables among them),
// its JPEG interchange data and its strips, sorted and merged.
void list_page_source(const tiff_file& f, const tiff_page_record& rec, page_source_runs& source) {
  auto within = [&](uint64_t from, uint64_t length) {
    return byte_range{std::min(from, f.size), std::min(from + length, f.size)};
  };
  // Strips that follow one another, or repeat the one before, make one run as they come, so that
  // only strips apart from each other take a run each.
  auto add = [](std::vector<byte_range>& runs, byte_range run) {
    if (run.to <= run.from) return;
    if (!runs.empty() && run.from >= runs.back().from && run.from <= runs.back().to) {
      runs.back().to = std::max(runs.back().to, run.to);
    } else {
      runs.push_back(run);
    }
  };
  source.data.clear();
  if (rec.jpeg_offset != 0) add(source.data, within(rec.jpeg_offset, rec.jpeg_length));
  for (uint32_t s = 0; s < rec.strip_count; ++s)
    add(source.data, within(rec.strip_offsets[s], rec.strip_byte_counts[s]));
  merge_byte_ranges(source.data);
  source.values.clear();
  for (const tiff_value_run& v : rec.value_runs)
    source.values.push_back({v.tag, within(v.run.from, v.run.to - v.run.from)});
  source.runs.assign(source.data.begin(), source.data.end());
  add(source.runs, within(rec.ifd_offset,
                          next_pointer_at(rec.ifd_offset, rec.entry_count) + 4 - rec.ifd_offset));
  for (const tiff_value_run& v : source.values) add(source.runs, v.run);
  merge_byte_ranges(source.runs);
}

// Calls body(record, page) with the record of each page first..last (last >= first) in turn,
// walking the chain once and holding one record at a time.
template <typename Body>
int for_each_page_record(const tiff_file& f, int first, int last, Body body) {
  chain_walk walk;
  uint64_t position = 4;
  int passed = 0;
  int rc = find_tiff_directory(f, walk, &position, first, &passed);
  uint32_t ifd = static_cast<uint32_t>(position);
  tiff_page_record record;
  for (int page = first; rc == 0; ++page) {
    if ((rc = read_page_record(f, ifd, record)) != 0 || (rc = body(record, page)) != 0 ||
        page == last) {
      break;
    }
    rc = read_dir_pointer(f, walk, next_pointer_at(ifd, record.entry_count), &ifd);
    if (rc == 1) {
      rc = TIFF_ERR_FEW_PAGES;
    }
  }
  return rc;
}

// Records of pages first..last (last >= first), each page's data within the source.
int read_page_records(const tiff_file& f, int first, int last,
                      std::vector<tiff_page_record>& records) {
  return for_each_page_record(f, first, last, [&records](const tiff_page_record& record, int) {
    if (record.data_outside) return TIFF_ERR_READ;
    records.push_back(record);
    return 0;
  });
}

// Places a page's data from *position: its separate JPEG interchange data, then its strips. Where
// no two of them share a byte they follow each other in that order. Where some overlap or repeat,
// each run of source bytes they share is written once, where the first of them would go, and
// every one points into it: what a page copies never passes what the source holds.
int layout_page_data(tiff_page_record& rec, uint64_t* position) {
  const bool interchange = rec.separate_interchange();
  const size_t count = rec.strip_count + (interchange ? 1 : 0);
  auto offset_of = [&](size_t i) {
    return interchange ? (i == 0 ? rec.jpeg_offset : rec.strip_offsets[i - 1])
                       : rec.strip_offsets[i];
  };
  auto length_of = [&](size_t i) {
    return interchange ? (i == 0 ? rec.jpeg_length : rec.strip_byte_counts[i - 1])
                       : rec.strip_byte_counts[i];
  };
  auto place = [&](size_t i, uint64_t at) {
    auto new_offset = static_cast<uint32_t>(at);
    if (interchange && i == 0) {
      rec.new_jpeg_offset = new_offset;
      return;
    }
    rec.new_strip_offsets[interchange ? i - 1 : i] = new_offset;
    if (rec.single_strip_interchange) rec.new_jpeg_offset = new_offset;
  };
  auto advance = [position](uint64_t n) {
    *position += n;
    return *position <= UINT32_MAX;
  };
  rec.copies.clear();
  std::vector<uint32_t> order;
  for (size_t i = 0; i < count; ++i) {
    if (length_of(i) != 0) order.push_back(static_cast<uint32_t>(i));
  }
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return offset_of(a) != offset_of(b) ? offset_of(a) < offset_of(b) : a < b;
  });
  bool shared = false;
  uint64_t end = 0;
  for (size_t k = 0; k < order.size() && !shared; ++k) {
    shared = k > 0 && offset_of(order[k]) < end;
    end = std::max(end, uint64_t{offset_of(order[k])} + length_of(order[k]));
  }
  if (!shared) {
    for (size_t i = 0; i < count; ++i) {
      place(i, *position);
      if (length_of(i) != 0) rec.copies.push_back({offset_of(i), length_of(i)});
      if (!advance(length_of(i))) return TIFF_ERR_WRITE;
    }
    return 0;
  }
  // The runs of bytes that overlapping pieces make, each with the first piece that lies in it.
  struct run {
    uint64_t from, to;
    uint32_t first;
    uint64_t at;
  };
  std::vector<run> runs;
  std::vector<uint32_t> run_of(count, 0);
  for (uint32_t i : order) {
    uint64_t from = offset_of(i), to = from + length_of(i);
    if (runs.empty() || from >= runs.back().to) {
      runs.push_back({from, to, i, 0});
    } else {
      runs.back().to = std::max(runs.back().to, to);
      runs.back().first = std::min(runs.back().first, i);
    }
    run_of[i] = static_cast<uint32_t>(runs.size() - 1);
  }
  std::vector<uint32_t> written(runs.size());
  for (uint32_t r = 0; r < runs.size(); ++r) written[r] = r;
  std::sort(written.begin(), written.end(),
            [&](uint32_t a, uint32_t b) { return runs[a].first < runs[b].first; });
  const uint64_t start = *position;
  for (uint32_t r : written) {
    runs[r].at = *position;
    rec.copies.push_back(
        {static_cast<uint32_t>(runs[r].from), static_cast<uint32_t>(runs[r].to - runs[r].from)});
    if (!advance(runs[r].to - runs[r].from)) return TIFF_ERR_WRITE;
  }
  for (size_t i = 0; i < count; ++i) {
    const run& r = runs[run_of[i]];
    place(i, length_of(i) == 0 ? start : r.at + (offset_of(i) - r.from));
  }
  return 0;
}

// Places the IFD blocks of all pages from `start`, then each page's data. A file that would
// pass 4 GiB - 1 cannot be written.
int layout_pages(std::span<tiff_page_record> records, uint64_t start) {
  uint64_t position = start;
  auto advance = [&position](uint64_t n) {
    position += n;
    return position <= UINT32_MAX;
  };
  for (size_t i = 0; i < records.size(); ++i) {
    tiff_page_record& rec = records[i];
    rec.new_ifd_offset = static_cast<uint32_t>(position);
    if (i > 0) records[i - 1].next_ifd_offset = rec.new_ifd_offset;
    rec.next_ifd_offset = 0;
    if (!advance(6 + 12ull * rec.written_count + rec.value_bytes)) {
      return TIFF_ERR_WRITE;
    }
    rec.new_strip_offsets.assign(rec.strip_count, 0);
  }
  for (tiff_page_record& rec : records) {
    if (int rc = layout_page_data(rec, &position); rc != 0) return rc;
  }
  return 0;
}

// Writes one page's IFD block (entries, next pointer, out-of-line values) at the destination's
// current position, in the destination's byte order.
int write_page_directory(const tiff_file& src, tiff_io_ops* dst, const tiff_page_record& rec,
                         bool dst_big) {
  std::vector<uint8_t> raw;
  if (read_entries(src, rec.ifd_offset, rec.entry_count, raw) != 0) {
    return TIFF_ERR_READ;
  }
  const uint64_t entries_end = 2 + 12ull * rec.written_count;
  std::vector<uint8_t> block(entries_end + 4 + rec.value_bytes);
  put16(block.data(), rec.written_count, dst_big);

  struct pending_value {
    uint16_t tag, type;
    uint32_t source_offset;
    uint64_t size;
    uint64_t at;  // index in the block
  };
  std::vector<pending_value> pending;
  pending.reserve(rec.copied_value_count);
  uint64_t running = entries_end + 4;  // index in the block of the next value
  // The source is read twice; should it have changed in between, the block still never overflows.
  auto take = [&](uint64_t n) {
    if (running + n > block.size()) return false;
    running += n;
    return true;
  };
  uint16_t written = 0;
  for (uint16_t i = 0; i < rec.entry_count; ++i) {
    if (!rec.dropped.empty() && rec.dropped[i]) continue;
    if (written == rec.written_count) return TIFF_ERR_READ;
    raw_entry e = decode_entry(raw.data() + 12 * i, src.big);
    uint8_t* out = block.data() + 2 + 12 * written++;
    uint16_t type = e.type;
    uint8_t field[4];
    std::memcpy(field, e.field, 4);
    switch (entry_kind kind = classify(e)) {
      case entry_kind::strip_offsets:
      case entry_kind::strip_byte_counts: {
        const std::vector<uint32_t>& values =
            kind == entry_kind::strip_offsets ? rec.new_strip_offsets : rec.strip_byte_counts;
        if (values.size() != e.count) {
          return TIFF_ERR_READ;
        }
        type = k_type_long;
        std::memset(field, 0, 4);
        if (e.count == 1) {
          put32(field, values[0], dst_big);
        } else if (e.count > 1) {
          uint64_t at = running;
          if (!take(4ull * e.count)) return TIFF_ERR_READ;
          put32(field, static_cast<uint32_t>(rec.new_ifd_offset + at), dst_big);
          for (uint32_t s = 0; s < e.count; ++s)
            put32(block.data() + at + 4 * s, values[s], dst_big);
        }
        break;
      }
      case entry_kind::out_of_line: {
        uint64_t at = running;
        if (!take(round_even(e.size))) return TIFF_ERR_READ;
        pending.push_back({e.tag, e.type, get32(e.field, src.big), e.size, at});
        put32(field, static_cast<uint32_t>(rec.new_ifd_offset + at), dst_big);
        break;
      }
      case entry_kind::jpeg_offset:
        type = k_type_long;
        put32(field, rec.new_jpeg_offset, dst_big);
        break;
      case entry_kind::jpeg_length:
      case entry_kind::inline_value:
        if (src.big != dst_big) swap_values(field, e.size, e.type);
        break;
    }
    put16(out, e.tag, dst_big);
    put16(out + 2, type, dst_big);
    put32(out + 4, e.count, dst_big);
    std::memcpy(out + 8, field, 4);
  }
  put32(block.data() + entries_end, rec.next_ifd_offset, dst_big);

  // Once a value could not be read and that was tolerated, it and every later value stay zero.
  bool tolerated = false;
  for (const pending_value& v : pending) {
    if (tolerated) break;
    uint8_t* at = block.data() + v.at;
    if (!read_at(src, v.source_offset, at, v.size)) {
      int go_on = src.ops->tolerate_tag_error
                      ? src.ops->tolerate_tag_error(src.ops, v.tag, TIFF_ERR_READ)
                      : 1;
      if (go_on == 0) {
        return TIFF_ERR_READ;
      }
      std::memset(at, 0, v.size);
      tolerated = true;
    } else if (src.big != dst_big) {
      swap_values(at, v.size, v.type);
    }
  }
  return dst->write(dst, block.data(), static_cast<uint32_t>(block.size())) == block.size()
             ? 0
             : TIFF_ERR_WRITE;
}

int copy_range(const tiff_file& src, uint32_t offset, uint32_t length, tiff_io_ops* dst,
               std::vector<uint8_t>& buffer) {
  if (src.ops->seek(src.ops, offset, 0) != 0) {
    return TIFF_ERR_READ;
  }
  while (length > 0) {
    uint32_t piece = std::min(length, k_copy_piece);
    if (src.ops->read(src.ops, buffer.data(), piece) != piece) {
      return TIFF_ERR_READ;
    }
    if (dst->write(dst, buffer.data(), piece) != piece) {
      return TIFF_ERR_WRITE;
    }
    length -= piece;
  }
  return 0;
}

int copy_page_data(const tiff_file& src, const tiff_page_record& rec, tiff_io_ops* dst) {
  std::vector<uint8_t> buffer(k_copy_piece);
  int rc = 0;
  for (size_t i = 0; rc == 0 && i < rec.copies.size(); ++i) {
    rc = copy_range(src, rec.copies[i].source, rec.copies[i].length, dst, buffer);
  }
  return rc;
}

bool can_read(const tiff_io_ops* ops) {
  return ops != nullptr && ops->open && ops->seek && ops->tell && ops->read && ops->close;
}

bool can_write(const tiff_io_ops* ops) {
  return ops != nullptr && ops->open && ops->write && ops->close;
}

// A first page below 1 is 1; a last page above 0 but below the first is refused.
bool normalise_range(int* first, int* last) {
  *first = std::max(*first, 1);
  return !(*last > 0 && *last < *first);
}

// Opens the source and reads the records of the range; `last` becomes the real last page.
int read_source_pages(tiff_io_ops* source, const char* name, int first, int* last, tiff_file& f,
                      std::vector<tiff_page_record>& records) {
  int rc = open_tiff_file(source, name, "rb", f);
  if (rc == 0 && *last <= 0) {
    rc = count_pages(f, last);
    if (rc == 0 && *last < first) rc = TIFF_ERR_ARGUMENT;
  }
  return rc != 0 ? rc : read_page_records(f, first, *last, records);
}

// For each strip of the directory libtiff is at, the first strip that reads the same bytes of the
// file (itself when none before does); empty when no two strips read the same bytes. Old-style
// JPEG strips are pieces of one stream, never alike.
std::vector<uint32_t> repeated_strips(TIFF* tif, uint32_t strips) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression == COMPRESSION_OJPEG || strips < 2) return {};
  struct strip_bytes {
    uint64_t offset, count;
    uint32_t strip;
    bool operator<(const strip_bytes& other) const {
      return offset != other.offset ? offset < other.offset
             : count != other.count ? count < other.count
                                    : strip < other.strip;
    }
  };
  std::vector<strip_bytes> sorted(strips);
  for (uint32_t s = 0; s < strips; ++s)
    sorted[s] = {TIFFGetStrileOffset(tif, s), TIFFGetStrileByteCount(tif, s), s};
  std::sort(sorted.begin(), sorted.end());
  std::vector<uint32_t> first;
  for (uint32_t k = 1; k < strips; ++k) {
    const strip_bytes& here = sorted[k];
    const strip_bytes& before = sorted[k - 1];
    if (here.offset != before.offset || here.count != before.count) continue;
    if (first.empty()) {
      first.resize(strips);
      for (uint32_t s = 0; s < strips; ++s) first[s] = s;
    }
    first[here.strip] = first[before.strip];
  }
  return first;
}

// Bytes that TIFFReadEncodedStrip gives for a strip into `room` bytes: its rows, the last strip
// of a page holding what is left of them.
uint64_t strip_rows_bytes(TIFF* tif, uint32_t strip, uint32_t length, uint32_t rows_per_strip,
                          uint64_t room) {
  uint32_t rows = std::min(rows_per_strip, length);
  uint32_t per_plane = rows == 0 ? 0 : length / rows + (length % rows != 0 ? 1 : 0);
  if (per_plane == 0) return 0;
  uint64_t first_row = uint64_t{strip % per_plane} * rows;
  uint64_t left = length > first_row ? length - first_row : 0;
  uint64_t bytes = TIFFVStripSize64(tif, static_cast<uint32_t>(std::min<uint64_t>(left, rows)));
  return std::min(bytes, room);
}

// The first failure wins; a destination that fails to close has lost what was written.
int close_destination(tiff_io_ops* dst, int rc) {
  int closed = dst->close(dst);
  return rc == 0 && closed != 0 ? TIFF_ERR_WRITE : rc;
}

template <typename Body>
int guard_memory(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return TIFF_ERR_MEMORY;
  }
}

}  // namespace

int copy_tiff_pages(tiff_io_ops* source, const char* source_name, int first_page, int last_page,
                    tiff_io_ops* destination, const char* destination_name) {
  if (!can_read(source) || !can_write(destination) || !normalise_range(&first_page, &last_page)) {
    return TIFF_ERR_ARGUMENT;
  }
  int rc = guard_memory([&] {
    tiff_file src;
    std::vector<tiff_page_record> records;
    int rc = read_source_pages(source, source_name, first_page, &last_page, src, records);
    if (rc == 0) rc = write_tiff_header(destination, destination_name);
    if (rc == 0) rc = layout_pages(records, 8);
    for (size_t i = 0; rc == 0 && i < records.size(); ++i) {
      rc = write_page_directory(src, destination, records[i], false);
    }
    for (size_t i = 0; rc == 0 && i < records.size(); ++i) {
      rc = copy_page_data(src, records[i], destination);
    }
    return rc;
  });
  source->close(source);
  return close_destination(destination, rc);
}

int copy_tiff_page_without(tiff_io_ops* source, const char* source_name,
                           std::span<const uint16_t> drop, tiff_io_ops* destination,
                           const char* destination_name) {
  if (!can_read(source) || !can_write(destination)) {
    return TIFF_ERR_ARGUMENT;
  }
  int rc = guard_memory([&] {
    tiff_file src;
    src.drop = drop;
    std::vector<tiff_page_record> records;
    int last = 1;
    int rc = read_source_pages(source, source_name, 1, &last, src, records);
    if (rc == 0) rc = write_tiff_header(destination, destination_name);
    if (rc == 0) rc = layout_pages(records, 8);
    if (rc == 0) rc = write_page_directory(src, destination, records[0], false);
    if (rc == 0) rc = copy_page_data(src, records[0], destination);
    return rc;
  });
  source->close(source);
  return close_destination(destination, rc);
}

namespace {

// The next pointer of the destination's last directory, where appended pages are linked in. The
// end an earlier append left is taken while the file is still as it left it, which a few bytes
// tell; else the chain is walked from the header.
int find_chain_end(const tiff_file& dst, uint32_t size, const tiff_chain_end* known,
                   uint64_t* link_at) {
  if (known != nullptr && known->size != 0 && known->size == size && known->big == dst.big) {
    uint16_t count = 0;
    uint8_t next[4];
    if (read_entry_count(dst, known->last_ifd, &count) == 0 &&
        next_pointer_at(known->last_ifd, count) == known->link_at &&
        read_at(dst, known->link_at, next, 4) && get32(next, dst.big) == 0) {
      *link_at = known->link_at;
      return 0;
    }
  }
  chain_walk walk;
  *link_at = 4;
  int pages = 0;
  return find_tiff_directory(dst, walk, link_at, 0, &pages);
}

}  // namespace

int append_tiff_pages(tiff_io_ops* source, const char* source_name, int first_page, int last_page,
                      tiff_io_ops* destination, const char* destination_name,
                      tiff_chain_end* chain_end) {
  // Forgotten until this append has succeeded: after a failure the file is not as it was left.
  const tiff_chain_end known = chain_end != nullptr ? *chain_end : tiff_chain_end{};
  if (chain_end != nullptr) *chain_end = tiff_chain_end{};
  if (!can_read(source) || !can_read(destination) || !can_write(destination) ||
      !normalise_range(&first_page, &last_page)) {
    return TIFF_ERR_ARGUMENT;
  }
  tiff_chain_end left{};
  int rc = guard_memory([&] {
    tiff_file src;
    std::vector<tiff_page_record> records;
    int rc = read_source_pages(source, source_name, first_page, &last_page, src, records);
    if (rc != 0) return rc;
    tiff_file dst;
    dst.ops = destination;
    dst.size = UINT32_MAX;
    if (destination->open(destination, destination_name, "r+b") != 0) return TIFF_ERR_OPEN;
    if (destination->seek(destination, 0, 0) != 0) return TIFF_ERR_WRITE;
    if ((rc = read_tiff_header(dst)) != 0) return rc;
    if (destination->seek(destination, 0, 2) != 0) return TIFF_ERR_WRITE;
    uint32_t end = destination->tell(destination);
    uint64_t link_at = 4;
    if ((rc = find_chain_end(dst, end, chain_end != nullptr ? &known : nullptr, &link_at)) != 0)
      return rc;
    uint8_t link[4];
    put32(link, end, dst.big);
    if (destination->seek(destination, static_cast<int64_t>(link_at), 0) != 0 ||
        destination->write(destination, link, 4) != 4) {
      return TIFF_ERR_WRITE;
    }
    if ((rc = layout_pages(records, end)) != 0) return rc;
    if (destination->seek(destination, 0, 2) != 0) return TIFF_ERR_WRITE;
    for (size_t i = 0; rc == 0 && i < records.size(); ++i) {
      rc = write_page_directory(src, destination, records[i], dst.big);
    }
    for (size_t i = 0; rc == 0 && i < records.size(); ++i) {
      rc = copy_page_data(src, records[i], destination);
    }
    if (rc == 0 && !records.empty()) {
      const tiff_page_record& last = records.back();
      const uint32_t size = destination->tell(destination);
      if (size != UINT32_MAX)
        left = {size, last.new_ifd_offset,
                static_cast<uint32_t>(next_pointer_at(last.new_ifd_offset, last.written_count)),
                dst.big};
    }
    return rc;
  });
  source->close(source);
  rc = close_destination(destination, rc);
  if (rc == 0 && chain_end != nullptr) *chain_end = left;
  return rc;
}

int split_tiff_pages(tiff_io_ops* source, const char* source_name, int first_page, int last_page,
                     tiff_page_callback page_callback, void* callback_data,
                     tiff_io_ops* destination, int* page_count,
                     tiff_page_runs_callback runs_callback) {
  if (page_count != nullptr) {
    *page_count = 0;
  }
  if (page_callback == nullptr || !can_read(source) || !can_write(destination) ||
      !normalise_range(&first_page, &last_page)) {
    return TIFF_ERR_ARGUMENT;
  }
  int rc = guard_memory([&] {
    tiff_file src;
    int rc = open_tiff_file(source, source_name, "rb", src);
    if (rc != 0) return rc;
    int written = 0;
    page_source_runs runs;
    auto report_runs = [&](const tiff_page_record& rec, int page) {
      if (runs_callback == nullptr) return 0;
      list_page_source(src, rec, runs);
      return runs_callback(page, runs.view(), callback_data);
    };
    auto write_page = [&](tiff_page_record& rec, int page) {
      if (rec.data_outside) {
        int rc = page_callback(source_name, page, nullptr, 0, callback_data);
        return rc != 0 ? rc : report_runs(rec, page);
      }
      char name[TIFF_PAGE_NAME_SIZE] = {};
      int rc = page_callback(source_name, page, name, sizeof name, callback_data);
      if (rc != 0) return rc;
      name[sizeof name - 1] = '\0';
      rc = write_tiff_header(destination, name);
      if (rc == 0) rc = layout_pages(std::span(&rec, 1), 8);
      if (rc == 0) rc = write_page_directory(src, destination, rec, false);
      if (rc == 0) rc = copy_page_data(src, rec, destination);
      if ((rc = close_destination(destination, rc)) != 0) return rc;
      ++written;
      return report_runs(rec, page);
    };
    if (last_page > 0) {
      // A range is read whole first: every page's record is read, and so checked, before the
      // first page is written, but one at a time, as a page's strip tables can be as large as
      // the file, and every page can name them.
      rc = for_each_page_record(src, first_page, last_page, [](const tiff_page_record& rec, int) {
        return rec.data_outside ? TIFF_ERR_READ : 0;
      });
      if (rc == 0) rc = for_each_page_record(src, first_page, last_page, write_page);
    } else {
      // Every page: the chain is walked first for its length, then each page is written as soon
      // as its record reads; the first page that cannot be read ends the file there, as a loop
      // does, with the pages before it written.
      int end = count_pages(src, &last_page);
      if (end != 0 && end != TIFF_ERR_LOOP && end != TIFF_ERR_NO_DIRECTORY)
        end = TIFF_ERR_UNREADABLE_PAGE;
      if (last_page < first_page) return end != 0 ? end : TIFF_ERR_ARGUMENT;
      bool page_failed = false;  // a failure of the page's own (its callback, its copy)
      rc = for_each_page_record(src, first_page, last_page, [&](tiff_page_record& rec, int page) {
        int rc = write_page(rec, page);
        page_failed = rc != 0;
        return rc;
      });
      if (rc != 0 && !page_failed) rc = TIFF_ERR_UNREADABLE_PAGE;
      if (rc == 0) rc = end;
    }
    if (page_count != nullptr &&
        (rc == 0 || rc == TIFF_ERR_LOOP || rc == TIFF_ERR_UNREADABLE_PAGE)) {
      *page_count = written;
    }
    return rc;
  });
  source->close(source);
  return rc;
}

int list_tiff_page_runs(tiff_io_ops* source, const char* source_name, int first_page, int last_page,
                        tiff_page_runs_callback callback, void* callback_data) {
  if (callback == nullptr || !can_read(source) || !normalise_range(&first_page, &last_page)) {
    return TIFF_ERR_ARGUMENT;
  }
  int rc = guard_memory([&] {
    tiff_file src;
    int rc = open_tiff_file(source, source_name, "rb", src);
    if (rc == 0 && last_page <= 0) rc = count_pages(src, &last_page);
    if (rc != 0) return rc;
    if (last_page < first_page) return TIFF_ERR_ARGUMENT;
    page_source_runs runs;
    return for_each_page_record(src, first_page, last_page,
                                [&](const tiff_page_record& rec, int page) {
                                  list_page_source(src, rec, runs);
                                  return callback(page, runs.view(), callback_data);
                                });
  });
  source->close(source);
  return rc;
}

int enumerate_tiff_tags(tiff_io_ops* ops, const char* name, int first_page, int last_page,
                        const uint16_t* filter, int filter_length, tiff_tag_callback callback,
                        void* callback_data) {
  if (callback == nullptr || (filter != nullptr && filter_length <= 0) || !can_read(ops) ||
      !normalise_range(&first_page, &last_page)) {
    return TIFF_ERR_ARGUMENT;
  }
  auto admitted = [&](uint16_t tag) {
    return filter == nullptr ||
           std::find(filter, filter + filter_length, tag) != filter + filter_length;
  };
  int rc = guard_memory([&] {
    tiff_file f;
    int rc = open_tiff_file(ops, name, "rb", f);
    if (rc != 0) return rc;
    chain_walk walk;
    uint64_t position = 4;
    int passed = 0;
    rc = find_tiff_directory(f, walk, &position, first_page, &passed);
    if (rc != 0) return rc == TIFF_ERR_FEW_PAGES ? TIFF_ERR_NO_DIRECTORY : rc;
    uint32_t ifd = static_cast<uint32_t>(position);
    std::vector<uint8_t> raw;
    for (int page = first_page;; ++page) {
      uint16_t count = 0;
      if ((rc = read_entry_count(f, ifd, &count)) != 0 ||
          (rc = read_entries(f, ifd, count, raw)) != 0) {
        return rc;
      }
      uint64_t largest = 0;
      for (uint16_t i = 0; i < count; ++i) {
        raw_entry e = decode_entry(raw.data() + 12 * i, f.big);
        if (!admitted(e.tag) || e.size <= 4) continue;
        if (e.size > f.size) return TIFF_ERR_READ;
        largest = std::max(largest, e.size);
      }
      std::vector<uint8_t> value(largest);
      for (uint16_t i = 0; i < count; ++i) {
        raw_entry e = decode_entry(raw.data() + 12 * i, f.big);
        if (!admitted(e.tag)) continue;
        tiff_tag_entry entry{e.tag, e.type, e.count, 0};
        const void* bytes = nullptr;
        if (e.size > 4) {
          entry.value = get32(e.field, f.big);
          if (!read_at(f, entry.value, value.data(), e.size)) return TIFF_ERR_READ;
          if (f.big) swap_values(value.data(), e.size, e.type);
          bytes = value.data();
        } else if (e.count == 1) {
          entry.value = inline_number(e, f.big);
        } else {
          if (f.big) swap_values(e.field, e.size, e.type);
          entry.value = get32(e.field, false);
        }
        if ((rc = callback(callback_data, &entry, bytes, page)) != 0) return rc;
      }
      if (last_page > 0 && page >= last_page) return 0;
      rc = read_dir_pointer(f, walk, next_pointer_at(ifd, count), &ifd);
      if (rc != 0) return rc == 1 ? 0 : rc;
    }
  });
  ops->close(ops);
  return rc;
}

int read_tiff_page_raw(TIFF* tif, int page, tiff_raw_page* out) {
  if (out != nullptr) {
    *out = tiff_raw_page{};
  }
  if (tif == nullptr || out == nullptr || page < 1) {
    return TIFF_ERR_ARGUMENT;
  }
  if (!TIFFSetDirectory(tif, static_cast<tdir_t>(page - 1))) {
    return TIFF_RAW_NO_PAGE;
  }
  uint32_t rows_per_strip = 0;
  uint16_t planar = 0;
  if (!TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip) ||
      !TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar) || planar != PLANARCONFIG_CONTIG) {
    return TIFF_RAW_LAYOUT;
  }
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &out->width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &out->length);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &out->bits_per_sample);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &out->samples_per_pixel);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &out->photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &out->orientation);
  if (out->photometric == PHOTOMETRIC_YCBCR) {
    // JPEG-compressed pages then decode to RGB.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  tmsize_t scanline = TIFFScanlineSize(tif);
  uint64_t size = scanline > 0 ? static_cast<uint64_t>(scanline) * out->length : 0;
  if (size > TIFF_RAW_PAGE_LIMIT) {
    return TIFF_ERR_MEMORY;
  }
  if (size == 0) {
    return TIFF_RAW_UNDECODABLE;
  }
  out->scanline_size = static_cast<size_t>(scanline);
  out->buffer = static_cast<uint8_t*>(std::calloc(size, 1));
  if (out->buffer == nullptr) {
    return TIFF_ERR_MEMORY;
  }
  out->buffer_size = size;
  // A strip that reads the same bytes as one decoded before decodes to the same rows: they are
  // copied rather than decoded again, as a page can name one costly strip any number of times.
  const uint32_t strips = TIFFNumberOfStrips(tif);
  const std::vector<uint32_t> first = repeated_strips(tif, strips);
  std::vector<std::pair<size_t, size_t>> decoded(first.size());  // where each landed, its bytes
  size_t at = 0;
  for (uint32_t strip = 0; strip < strips; ++strip) {
    tmsize_t got = -1;
    if (!first.empty() && first[strip] != strip) {
      auto [from, bytes] = decoded[first[strip]];
      uint64_t wanted = strip_rows_bytes(tif, strip, out->length, rows_per_strip, size - at);
      if (wanted > 0 && bytes >= wanted) {
        std::memcpy(out->buffer + at, out->buffer + from, wanted);
        got = static_cast<tmsize_t>(wanted);
      }
    }
    if (got < 0) {
      got = TIFFReadEncodedStrip(tif, strip, out->buffer + at, static_cast<tmsize_t>(size - at));
    }
    if (got <= 0) {
      std::free(out->buffer);
      out->buffer = nullptr;
      out->buffer_size = 0;
      return TIFF_RAW_UNDECODABLE;
    }
    if (!first.empty()) decoded[strip] = {at, static_cast<size_t>(got)};
    at += static_cast<size_t>(got);
  }
  return 0;
}
