// What libtiff and Leptonica read a TIFF through: a byte_source (a file, a buffer, a stored page
// read a piece at a time) seen through a header whose first-directory pointer may name another
// directory. libtiff then reads that directory as the file's first, without walking the chain
// from the start to find it as TIFFSetSubDirectory does on a handle of its own.
#pragma once

#include "documents/byte_source.h"

#include <cstdint>
#include <cstdio>

#include <tiffio.h>

struct tiff_view {
  const byte_source* in = nullptr;
  uint64_t position = 0;
  uint8_t head[16] = {};  // the header as libtiff sees it
  uint64_t head_size = 0;
  bool big_endian = false;
  bool bigtiff = false;
  bool mapped = false;  // libtiff reads a buffer's strips where they lie instead of copying them
};

// The header, with the first directory at `directory` unless that is 0; false when the bytes are
// no TIFF header (libtiff would refuse them too).
bool attach_tiff_view(const byte_source& in, uint64_t directory, tiff_view* view);

// Bytes from the position, the header as the view has it; fewer at the end, -1 on a failed read.
int64_t tiff_view_read(tiff_view* view, void* buffer, uint64_t count);

// libtiff over the view (which stays where it is while open), at the view's first directory, with
// handlers of the opener's own for libtiff's errors and warnings (both given handler_data), and
// what it may allocate at once (its strip tables among it). A view marked mapped over a buffer
// lets libtiff read strips in place. nullptr when libtiff refuses the file.
TIFF* open_tiff_view(tiff_view* view, const char* mode, TIFFErrorHandlerExtR handler,
                     void* handler_data, uint64_t most_at_once);

// A stdio stream over the view, for Leptonica's readers that take one (pixReadStreamTiff); the
// caller closes it with fclose. nullptr when it cannot be made.
FILE* open_tiff_view_stream(tiff_view* view);
