// The I/O tables through which the TIFF utilities read and write without decoding, the growable
// memory stream, and the bridge that hands a stream to libtiff.
#pragma once

#include <cstdint>

#include <tiffio.h>

// One table of callbacks over a file or a memory stream. Every callback receives the table
// first. An empty slot (nullptr) means the table cannot do that.
struct tiff_io_ops {
  // The file handle (files) or the tiff_stream (streams) the table works on.
  void* state;
  // 0 on success. Files: by name and mode ("rb", "r+b", "wb"); streams: the tiff_stream passed
  // in place of the name is attached when none is yet, the mode is ignored.
  int (*open)(tiff_io_ops* ops, const char* name, const char* mode);
  // origin 0 from the start, 1 from the current position, 2 from the end; 0 on success.
  int (*seek)(tiff_io_ops* ops, int64_t offset, int origin);
  uint32_t (*tell)(tiff_io_ops* ops);
  // Bytes transferred; 0 at the end or on failure.
  uint32_t (*read)(tiff_io_ops* ops, void* buffer, uint32_t count);
  uint32_t (*write)(tiff_io_ops* ops, const void* buffer, uint32_t count);
  // 0 on success (files: else the Windows error number of the failed close).
  int (*close)(tiff_io_ops* ops);
  // A second handle on the same file (at 0 when rewind is 1); nullptr on failure.
  void* (*duplicate)(tiff_io_ops* ops, int rewind);
  // Asked when the out-of-line value of a tag cannot be read; non-zero lets a page copy go on.
  // An empty slot counts as non-zero.
  int (*tolerate_tag_error)(tiff_io_ops* ops, uint16_t tag, int code);
};

// Read-only table over a file the caller opened (the handle stays open after close).
void init_file_read_ops(tiff_io_ops* ops, void* file);
// Tables that open a file by name: write only, and read-write.
void init_file_write_ops(tiff_io_ops* ops);
void init_file_update_ops(tiff_io_ops* ops);
// Table over a tiff_stream; the caller attaches the stream (state, or open with the stream as
// the name). A read-only table has no write slot.
void init_stream_ops(tiff_io_ops* ops, int read_only);

inline constexpr uint32_t TIFF_STREAM_OWNED = 1;    // owns data and may be written
inline constexpr uint32_t TIFF_STREAM_CLOSED = 16;  // reads, writes, seeks do nothing

struct tiff_stream {
  uint8_t* data;
  uint32_t capacity;
  uint32_t position;
  uint32_t size;  // high-water mark of writes, or the wrapped length
  uint32_t flags;
};

// A new owning stream, zero-filled; capacity 0 means 16384, others round up to 1024.
tiff_stream* tiff_stream_create(uint32_t capacity);
tiff_stream* create_tiff_stream_write(uint32_t capacity);
// A stream over the caller's bytes, neither copied nor owned; nullptr for no data or length 0.
tiff_stream* create_tiff_stream_read(const void* data, uint32_t length);
void free_tiff_stream(tiff_stream* stream);
// Empty, open and zero-filled again, keeping the allocation; only what was written is cleared.
void reset_tiff_stream(tiff_stream* stream);
uint8_t* tiff_stream_data(tiff_stream* stream);
uint32_t tiff_stream_size(tiff_stream* stream);

// libtiff over a stream: writing ("wmc") when the stream owns its data, else reading ("rmc").
TIFF* open_tiff_stream(const char* name, tiff_stream* stream);
void close_tiff_stream(TIFF* tif);
