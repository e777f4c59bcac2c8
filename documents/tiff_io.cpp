// Memory streams, the stream table and the libtiff bridge.
#include "documents/tiff_io.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t k_default_capacity = 16384;
// The largest capacity that is still a multiple of 1024 in 32 bits.
constexpr uint64_t k_max_capacity = 0xFFFFFC00u;

uint64_t round_up_1024(uint64_t n) { return (n + 1023) & ~uint64_t{1023}; }

bool stream_open(const tiff_stream* s) { return s != nullptr && !(s->flags & TIFF_STREAM_CLOSED); }

// Grows the data so that `needed` bytes fit; the new part is zero-filled. Writes through a
// table grow at least twofold (the page split writes many small pieces); libtiff's writes grow
// to what is needed. A failure leaves the stream as it was.
bool stream_reserve(tiff_stream* s, uint64_t needed, bool geometric) {
  if (needed <= s->capacity) {
    return true;
  }
  uint64_t want =
      round_up_1024(geometric ? std::max<uint64_t>(needed, 2ull * s->capacity) : needed);
  if (want > k_max_capacity) {
    want = round_up_1024(needed);
  }
  if (want > k_max_capacity) {
    return false;
  }
  auto* grown = static_cast<uint8_t*>(std::realloc(s->data, want));
  if (grown == nullptr) {
    return false;
  }
  std::memset(grown + s->capacity, 0, want - s->capacity);
  s->data = grown;
  s->capacity = static_cast<uint32_t>(want);
  return true;
}

uint32_t stream_write_at(tiff_stream* s, const void* buffer, uint64_t count, bool geometric) {
  if (!stream_open(s) || !(s->flags & TIFF_STREAM_OWNED)) {
    return 0;
  }
  uint64_t end = uint64_t{s->position} + count;
  if (end > k_max_capacity || !stream_reserve(s, end, geometric)) {
    return 0;
  }
  if (count != 0) {
    std::memcpy(s->data + s->position, buffer, count);
  }
  s->position = static_cast<uint32_t>(end);
  s->size = std::max(s->size, s->position);
  return static_cast<uint32_t>(count);
}

// Never hands out bytes beyond the content, whatever the position.
uint32_t stream_read_at(tiff_stream* s, void* buffer, uint64_t count) {
  if (!stream_open(s) || s->position >= s->size) {
    return 0;
  }
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, s->size - s->position));
  std::memcpy(buffer, s->data + s->position, n);
  s->position += n;
  return n;
}

tiff_stream* ops_stream(tiff_io_ops* ops) { return static_cast<tiff_stream*>(ops->state); }

int stream_ops_attach(tiff_io_ops* ops, const char* name, const char*) {
  if (ops == nullptr) {
    return 1;
  }
  if (ops->state == nullptr) {
    ops->state = const_cast<char*>(name);
  }
  return 0;
}

int stream_ops_seek(tiff_io_ops* ops, int64_t offset, int origin) {
  tiff_stream* s = ops_stream(ops);
  if (!stream_open(s)) {
    return 1;
  }
  int64_t target;
  if (origin == 1) {
    target = int64_t{s->position} + offset;
  } else if (origin == 2) {
    target = offset > int64_t{s->size} ? 0 : int64_t{s->size} - offset;
  } else {
    target = std::min<int64_t>(offset, s->size);
  }
  if (target < 0 || target > int64_t{UINT32_MAX}) {
    return 1;
  }
  s->position = static_cast<uint32_t>(target);
  return 0;
}

uint32_t stream_ops_tell(tiff_io_ops* ops) {
  tiff_stream* s = ops_stream(ops);
  return stream_open(s) ? s->position : 0;
}

uint32_t stream_ops_read(tiff_io_ops* ops, void* buffer, uint32_t count) {
  return stream_read_at(ops_stream(ops), buffer, count);
}

uint32_t stream_ops_write(tiff_io_ops* ops, const void* buffer, uint32_t count) {
  return stream_write_at(ops_stream(ops), buffer, count, true);
}

int stream_ops_close(tiff_io_ops* ops) {
  if (tiff_stream* s = ops_stream(ops)) {
    s->flags |= TIFF_STREAM_CLOSED;
  }
  return 0;
}

// The procedures handed to libtiff. Positions are 32-bit: a seek beyond 4 GiB - 1 fails
// rather than landing on the low half.
tmsize_t lt_read(thandle_t h, void* buffer, tmsize_t count) {
  if (count <= 0) {
    return 0;
  }
  return stream_read_at(static_cast<tiff_stream*>(h), buffer, static_cast<uint64_t>(count));
}

tmsize_t lt_write(thandle_t h, void* buffer, tmsize_t count) {
  if (count <= 0) {
    return 0;
  }
  return stream_write_at(static_cast<tiff_stream*>(h), buffer, static_cast<uint64_t>(count), false);
}

toff_t lt_seek(thandle_t h, toff_t offset, int origin) {
  auto* s = static_cast<tiff_stream*>(h);
  if (!stream_open(s)) {
    return 0;
  }
  uint64_t target;
  if (origin == SEEK_CUR) {
    target = s->position + offset;  // a negative offset arrives wrapped and wraps back
  } else if (origin == SEEK_END) {
    target = offset <= s->size ? s->size - offset : 0;
  } else {
    target = offset;
  }
  if (target > UINT32_MAX) {
    return static_cast<toff_t>(-1);
  }
  s->position = static_cast<uint32_t>(target);
  return target;
}

int lt_close(thandle_t h) {
  static_cast<tiff_stream*>(h)->flags |= TIFF_STREAM_CLOSED;
  return 0;
}

toff_t lt_size(thandle_t h) {
  auto* s = static_cast<tiff_stream*>(h);
  return stream_open(s) ? s->size : 0;
}

}  // namespace

void init_stream_ops(tiff_io_ops* ops, int read_only) {
  *ops = tiff_io_ops{};
  ops->open = stream_ops_attach;
  ops->seek = stream_ops_seek;
  ops->tell = stream_ops_tell;
  ops->read = stream_ops_read;
  ops->write = read_only ? nullptr : stream_ops_write;
  ops->close = stream_ops_close;
}

tiff_stream* tiff_stream_create(uint32_t capacity) {
  uint64_t cap = capacity == 0 ? k_default_capacity : round_up_1024(capacity);
  if (cap > k_max_capacity) {
    return nullptr;
  }
  auto* s = static_cast<tiff_stream*>(std::calloc(1, sizeof(tiff_stream)));
  if (s == nullptr) {
    return nullptr;
  }
  s->data = static_cast<uint8_t*>(std::calloc(cap, 1));
  if (s->data == nullptr) {
    std::free(s);
    return nullptr;
  }
  s->capacity = static_cast<uint32_t>(cap);
  s->flags = TIFF_STREAM_OWNED;
  return s;
}

tiff_stream* create_tiff_stream_write(uint32_t capacity) { return tiff_stream_create(capacity); }

tiff_stream* create_tiff_stream_read(const void* data, uint32_t length) {
  if (data == nullptr || length == 0) {
    return nullptr;
  }
  auto* s = static_cast<tiff_stream*>(std::calloc(1, sizeof(tiff_stream)));
  if (s == nullptr) {
    return nullptr;
  }
  // Never written through: writes need TIFF_STREAM_OWNED.
  s->data = static_cast<uint8_t*>(const_cast<void*>(data));
  s->capacity = length;
  s->size = length;
  return s;
}

void free_tiff_stream(tiff_stream* stream) {
  if (stream == nullptr) {
    return;
  }
  if (stream->flags & TIFF_STREAM_OWNED) {
    std::free(stream->data);
  }
  std::free(stream);
}

void reset_tiff_stream(tiff_stream* stream) {
  if (stream == nullptr) {
    return;
  }
  // A borrowed buffer is the caller's: never cleared. In an owned one every byte past the size is
  // still zero (writes raise the size to where they end), so clearing what was written zero-fills
  // it all: a page costs what it wrote, not what the largest page before it made the stream.
  if ((stream->flags & TIFF_STREAM_OWNED) && stream->data != nullptr) {
    std::memset(stream->data, 0, std::min(stream->size, stream->capacity));
  }
  stream->flags &= ~TIFF_STREAM_CLOSED;
  stream->size = 0;
  stream->position = 0;
}

uint8_t* tiff_stream_data(tiff_stream* stream) { return stream ? stream->data : nullptr; }

uint32_t tiff_stream_size(tiff_stream* stream) { return stream ? stream->size : 0; }

TIFF* open_tiff_stream(const char* name, tiff_stream* stream) {
  if (name == nullptr || stream == nullptr) {
    return nullptr;
  }
  const char* mode = (stream->flags & TIFF_STREAM_OWNED) ? "wmc" : "rmc";
  return TIFFClientOpen(name, mode, stream, lt_read, lt_write, lt_seek, lt_close, lt_size, nullptr,
                        nullptr);
}

void close_tiff_stream(TIFF* tif) {
  if (tif != nullptr) {
    TIFFClose(tif);
  }
}
