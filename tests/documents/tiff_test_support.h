// Drivers for the page operations over memory streams, and a reader of written directories.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "documents/tiff_io.h"
#include "documents/tiff_pages.h"
#include "tests/documents/tiff_fixtures.h"

namespace tiff_test {

using fixtures::bytes;

// Appends the low byte, then the high byte (little-endian): 0x1234 appends 0x34 then 0x12.
inline void le16(bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Byte i is v shifted right by 8*i, so 0x01020304 appends 04 03 02 01.
inline void le32(bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Lets a unique_ptr release a stream through free_tiff_stream when its owner leaves scope.
struct stream_deleter {
  void operator()(tiff_stream* s) const { free_tiff_stream(s); }
};
using stream_ptr = std::unique_ptr<tiff_stream, stream_deleter>;

// A stream table that counts its opens (the table is the first member, so the callback finds
// its record from the table it receives).
struct counted_ops {
  // ops must stay the first member, because open casts the table pointer it receives back to the
  // whole record.
  tiff_io_ops ops;
  int opens;
  // The table's own open, saved by init before open replaces it.
  int (*inner_open)(tiff_io_ops*, const char*, const char*);

  // Counts the open, then forwards to the saved open with the same table pointer and arguments.
  static int open(tiff_io_ops* ops, const char* name, const char* mode) {
    auto* self = reinterpret_cast<counted_ops*>(ops);
    ++self->opens;
    return self->inner_open(ops, name, mode);
  }
  // Order matters here: init_stream_ops fills the table first, then the table's own open is saved
  // before being replaced, so the counting open forwards to it; saving after the replacement would
  // make open call itself without end. The count starts at zero on each init.
  void init(tiff_stream* stream, bool read_only) {
    init_stream_ops(&ops, read_only ? 1 : 0);
    ops.state = stream;
    opens = 0;
    inner_open = ops.open;
    ops.open = open;
  }
};

// A read-only stream over a copy of the bytes.
class source_stream {
 public:
  // data_ is declared before stream_, so the copy exists before the stream is created over it and
  // is destroyed after the stream.
  explicit source_stream(const bytes& data) : data_(data.empty() ? bytes{0} : data) {
    // An empty source is a one-byte stream with nothing in it.
    stream_.reset(create_tiff_stream_read(data_.data(), static_cast<uint32_t>(data_.size())));
    if (data.empty()) stream_->size = 0;
    // The table is set up last, because its state must point at the stream just created.
    table_.init(stream_.get(), true);
  }
  tiff_io_ops* ops() { return &table_.ops; }
  int opens() const { return table_.opens; }

 private:
  bytes data_;
  stream_ptr stream_;
  counted_ops table_{};
};

// An owning stream, optionally holding bytes already.
class output_stream {
 public:
  // Initial bytes go through the table's own write, and the seek then returns to offset zero so a
  // following writer or appender starts with these bytes in place.
  explicit output_stream(const bytes& initial = {}) : stream_(tiff_stream_create(0)) {
    table_.init(stream_.get(), false);
    if (!initial.empty()) {
      table_.ops.write(&table_.ops, initial.data(), static_cast<uint32_t>(initial.size()));
      table_.ops.seek(&table_.ops, 0, 0);
    }
  }
  tiff_io_ops* ops() { return &table_.ops; }
  int opens() const { return table_.opens; }
  tiff_stream* stream() { return stream_.get(); }
  // Copies exactly the size bytes the stream holds, not its capacity.
  bytes contents() const { return bytes(stream_->data, stream_->data + stream_->size); }

 private:
  // The table's state points at stream_; being declared later, the table is destroyed first.
  stream_ptr stream_;
  counted_ops table_{};
};

struct split_result {
  int rc = 0;
  // Stays -1 unless split_tiff_pages sets it through the pointer split_bytes passes.
  int count = -1;
  std::vector<int> calls;     // page numbers the callback saw
  std::vector<int> nameless;  // those it saw without a name: pages not written
  std::vector<bytes> pages;
};

struct split_state {
  split_result* result;
  output_stream* out;
  int stop_on_call;
};

// Takes the page the previous call's page left in the stream, then clears it for the next.
inline int collect_page(const char*, int page, char* name, size_t name_size, void* data) {
  // Each call sees the bytes written for the previous page. On the first call nothing has been
  // written, so no page is collected.
  auto* st = static_cast<split_state*>(data);
  st->result->calls.push_back(page);
  if (name == nullptr) st->result->nameless.push_back(page);
  if (st->out->stream()->size > 0) st->result->pages.push_back(st->out->contents());
  // With stop_on_call 2, the second call returns 123456 before resetting, so the page it just
  // collected stays in the stream.
  if (st->stop_on_call != 0 && static_cast<int>(st->result->calls.size()) == st->stop_on_call)
    return 123456;
  // Emptied so that the next call, or split_bytes at the end, sees only the next page's bytes.
  reset_tiff_stream(st->out->stream());
  if (name != nullptr) std::snprintf(name, name_size, "page%d.tif", page);
  return 0;
}

// Accepts every page and names none.
inline int record_page(const char*, int, char*, size_t, void*) { return 0; }

inline split_result split_bytes(const bytes& src, int first = 1, int last = 0,
                                int stop_on_call = 0) {
  split_result r;
  source_stream source(src);
  output_stream out;
  split_state st{&r, &out, stop_on_call};
  r.rc = split_tiff_pages(source.ops(), "source.tif", first, last, collect_page, &st, out.ops(),
                          &r.count);
  // No callback follows the last page, so its bytes are taken here; after a stop at 123456 the
  // stream still holds a page collect_page already took, so it is skipped.
  if (r.rc != 123456 && out.stream()->size > 0) r.pages.push_back(out.contents());
  return r;
}

struct copy_result {
  int rc;
  bytes out;
};

using tolerate_fn = int (*)(tiff_io_ops*, uint16_t, int);

inline copy_result copy_bytes(const bytes& src, int first, int last,
                              tolerate_fn tolerate = nullptr) {
  source_stream source(src);
  // Set on the source table before copying, so the copy reads through it; nullptr leaves none.
  source.ops()->tolerate_tag_error = tolerate;
  output_stream out;
  int rc = copy_tiff_pages(source.ops(), "source.tif", first, last, out.ops(), "out.tif");
  return {rc, out.contents()};
}

inline copy_result append_bytes(const bytes& src, int first, int last, const bytes& dest) {
  source_stream source(src);
  // The output starts holding dest, so the pages are appended to an existing file.
  output_stream out(dest);
  int rc = append_tiff_pages(source.ops(), "source.tif", first, last, out.ops(), "out.tif");
  return {rc, out.contents()};
}
using append_result = copy_result;

// Directory entries of a written file.
struct dir_entry {
  uint16_t tag, type;
  uint32_t count, value;
};

// Reads the entry count at ifd, then 12-byte entries from ifd+2: with ifd 8, entry 0 is at 10 and
// entry 1 at 22. A single SHORT (type 3, count 1) is read as 16 bits from the value field; every
// other entry gets the field's 32 bits, inline value or offset alike.
inline std::vector<dir_entry> read_directory(const bytes& d, uint32_t ifd, bool big) {
  std::vector<dir_entry> out;
  uint16_t n = fixtures::get16(d, ifd, big);
  for (uint16_t i = 0; i < n; ++i) {
    size_t at = ifd + 2 + 12u * i;
    dir_entry e{fixtures::get16(d, at, big), fixtures::get16(d, at + 2, big),
                fixtures::get32(d, at + 4, big), 0};
    e.value = e.type == 3 && e.count == 1 ? fixtures::get16(d, at + 8, big)
                                          : fixtures::get32(d, at + 8, big);
    out.push_back(e);
  }
  return out;
}

// Returns the first entry with the tag, or nullptr; the pointer is valid only while the vector is
// unchanged.
inline const dir_entry* find_entry(const std::vector<dir_entry>& entries, uint16_t tag) {
  for (const dir_entry& e : entries)
    if (e.tag == tag) return &e;
  return nullptr;
}

// LONG values (RATIONALs as their two halves) of an entry, inline or out of line.
inline std::vector<uint32_t> long_values(const bytes& d, const dir_entry& e, bool big) {
  // A RATIONAL counts two LONGs per value, so count 1 gives n = 2, read at e.value and e.value +
  // 4. Only n = 1 is taken inline from the entry; count 0 gives an empty vector.
  uint32_t n = e.type == 5 ? 2 * e.count : e.count;
  std::vector<uint32_t> v;
  if (n == 1) return {e.value};
  for (uint32_t i = 0; i < n; ++i) v.push_back(fixtures::get32(d, e.value + 4 * i, big));
  return v;
}

struct tag_log {
  struct seen_tag {
    int page;
    tiff_tag_entry entry;
    // Whether the callback was given a value pointer at all.
    bool had_bytes;
    std::vector<uint32_t> bytes;   // LONG or RATIONAL values
    std::vector<uint16_t> shorts;  // SHORT values
  };
  std::vector<seen_tag> seen;
  size_t stop_after = 0;
  // Keeps the stream alive while the table returned by source is in use; each call to source
  // destroys the previous stream.
  std::unique_ptr<source_stream> src;

  tiff_io_ops& source(const fixtures::bytes& data) {
    src = std::make_unique<source_stream>(data);
    return *src->ops();
  }
  const seen_tag* find(uint16_t tag) const {
    for (const seen_tag& s : seen)
      if (s.entry.tag == tag) return &s;
    return nullptr;
  }
};

// Copies LONG and RATIONAL values (type 4 or 5) as 32-bit words and SHORT values (type 3) as
// 16-bit ones. Other types keep only the entry.
inline int record_tag(void* data, const tiff_tag_entry* entry, const void* value, int page) {
  auto* log = static_cast<tag_log*>(data);
  tag_log::seen_tag s{page, *entry, value != nullptr, {}, {}};
  if (value != nullptr) {
    if (entry->type == 4 || entry->type == 5) {
      uint32_t n = entry->type == 5 ? 2 * entry->count : entry->count;
      s.bytes.resize(n);
      std::memcpy(s.bytes.data(), value, 4u * n);
    } else if (entry->type == 3) {
      s.shorts.resize(entry->count);
      std::memcpy(s.shorts.data(), value, 2u * entry->count);
    }
  }
  log->seen.push_back(s);
  // A stop_after of 0 never stops; with 2, the first call returns 0 and the second 77.
  return log->stop_after != 0 && log->seen.size() == log->stop_after ? 77 : 0;
}

// Page i is 16 pixels wide and 2 + i rows high, with a strip of 2 bytes per row filled with i*31 +
// k*7 truncated to a byte. So page 1 has height 3 and strip bytes 31, 38, 45, 52, 59, 66, which
// keeps every page distinct.
inline bytes plain_pages(int n) {
  std::vector<fixtures::page> pages;
  for (int i = 0; i < n; ++i) {
    uint32_t height = 2 + static_cast<uint32_t>(i);
    bytes strip(2 * height);
    for (size_t k = 0; k < strip.size(); ++k) strip[k] = static_cast<uint8_t>(i * 31 + k * 7);
    pages.push_back(fixtures::plain_page(16, height, strip));
  }
  return fixtures::build_tiff(false, pages).data;
}
inline bytes three_plain_pages() { return plain_pages(3); }
inline bytes four_plain_pages() { return plain_pages(4); }

struct raw_result {
  int rc;
  tiff_raw_page page;
  bytes pixels;
};

inline raw_result raw_page(const bytes& tiff, int page) {
  // rc stays TIFF_ERR_OPEN when the stream cannot be opened.
  raw_result r{TIFF_ERR_OPEN, {}, {}};
  stream_ptr s(create_tiff_stream_read(tiff.data(), static_cast<uint32_t>(tiff.size())));
  TIFF* tif = open_tiff_stream("raw", s.get());
  if (tif == nullptr) return r;
  r.rc = read_tiff_page_raw(tif, page, &r.page);
  // The pixels are copied out and the buffer is freed and nulled, so the returned page holds no
  // pointer to freed memory.
  if (r.page.buffer != nullptr) {
    r.pixels.assign(r.page.buffer, r.page.buffer + r.page.buffer_size);
    std::free(r.page.buffer);
    r.page.buffer = nullptr;
  }
  // Closed here, before s's deleter frees the stream at return.
  close_tiff_stream(tif);
  return r;
}

}  // namespace tiff_test
