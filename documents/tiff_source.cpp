/*
 * Presents a byte_source to libtiff and to a stdio stream as a read-only, seekable file whose
 * first bytes come from a header copy kept in the view, so the first-directory pointer can be
 * changed without touching the source. attach_tiff_view must fill the view before either opener is
 * used. Reads from libtiff's callbacks and from the cookie stream all go through tiff_view_read
 * and move the one position the view holds, and both seek through view_seek.
 */
#include "documents/tiff_source.h"

#include <algorithm>
#include <cstring>

namespace {

// Reads an unsigned number of `size` bytes in the file's byte order: bytes 2A 00 give 42
// little-endian, 00 2A give 42 big-endian.
uint64_t get(const uint8_t* at, int size, bool big) {
  uint64_t value = 0;
  for (int i = 0; i < size; ++i) value |= uint64_t{at[big ? size - 1 - i : i]} << (8 * i);
  return value;
}

void put(uint8_t* at, uint64_t value, int size, bool big) {
  for (int i = 0; i < size; ++i)
    at[big ? size - 1 - i : i] = static_cast<uint8_t>(value >> (8 * i));
}

// A result below 0 or past INT64_MAX is refused and leaves the position as it was; a position past
// the end is kept, and reads there return 0 bytes.
bool view_seek(tiff_view* view, int64_t offset, int whence) {
  int64_t base = whence == SEEK_CUR   ? static_cast<int64_t>(view->position)
                 : whence == SEEK_END ? static_cast<int64_t>(view->in->size)
                                      : 0;
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return false;
  view->position = static_cast<uint64_t>(base + offset);
  return true;
}

// A failed source read reaches libtiff as -1, the end of the source as 0.
tmsize_t lt_view_read(thandle_t handle, void* buffer, tmsize_t count) {
  if (count <= 0) return 0;
  return static_cast<tmsize_t>(
      tiff_view_read(static_cast<tiff_view*>(handle), buffer, static_cast<uint64_t>(count)));
}
// Nothing can be written through a view: every write reports 0 bytes.
tmsize_t lt_view_write(thandle_t, void*, tmsize_t) { return 0; }
// The cast to int64_t turns an unsigned offset back into a negative one; a refused seek answers
// (toff_t)-1.
toff_t lt_view_seek(thandle_t handle, toff_t offset, int whence) {
  auto* view = static_cast<tiff_view*>(handle);
  if (!view_seek(view, static_cast<int64_t>(offset), whence)) return static_cast<toff_t>(-1);
  return view->position;
}
int lt_view_close(thandle_t) { return 0; }
toff_t lt_view_size(thandle_t handle) { return static_cast<tiff_view*>(handle)->in->size; }
// Only a buffer is mapped, and only its strips are read through the map: libtiff has read the
// header (the view's own) before it maps.
int lt_view_map(thandle_t handle, void** base, toff_t* size) {
  auto* view = static_cast<tiff_view*>(handle);
  if (!view->mapped || view->in->data == nullptr) return 0;
  *base = const_cast<uint8_t*>(view->in->data);
  *size = view->in->size;
  return 1;
}
void lt_view_unmap(thandle_t, void*, toff_t) {}

ssize_t cookie_read(void* cookie, char* buffer, size_t count) {
  int64_t got = tiff_view_read(static_cast<tiff_view*>(cookie), buffer, count);
  return got < 0 ? -1 : static_cast<ssize_t>(got);
}
// fopencookie's seek must write the resulting position back into *offset.
int cookie_seek(void* cookie, off64_t* offset, int whence) {
  auto* view = static_cast<tiff_view*>(cookie);
  if (!view_seek(view, *offset, whence)) return -1;
  *offset = static_cast<off64_t>(view->position);
  return 0;
}
// Closing the stream leaves the view and its source to the caller.
int cookie_close(void*) { return 0; }

}  // namespace

bool attach_tiff_view(const byte_source& in, uint64_t directory, tiff_view* view) {
  view->in = &in;
  view->position = 0;
  // A source shorter than 16 bytes keeps only what it has; a classic header needs 8, a BigTIFF one
  // 16.
  view->head_size = std::min<uint64_t>(in.size, sizeof view->head);
  if (view->head_size < 8 || !in.read(0, view->head, view->head_size)) return false;
  const uint8_t* head = view->head;
  if (!(head[0] == 'I' && head[1] == 'I') && !(head[0] == 'M' && head[1] == 'M')) return false;
  view->big_endian = head[0] == 'M';
  uint64_t magic = get(head + 2, 2, view->big_endian);
  view->bigtiff = magic == 43;
  if (magic != 42 && !view->bigtiff) return false;
  if (view->bigtiff && view->head_size < 16) return false;
  // The pointer goes at byte 4 (4 bytes) in a classic header, at byte 8 (8 bytes) in a BigTIFF
  // one, in the file's order: directory 0x1000 in a little-endian classic file makes bytes 4..7
  // read 00 10 00 00.
  if (directory != 0) {
    if (!view->bigtiff && directory > UINT32_MAX) return false;
    put(view->head + (view->bigtiff ? 8 : 4), directory, view->bigtiff ? 8 : 4, view->big_endian);
  }
  return true;
}

int64_t tiff_view_read(tiff_view* view, void* buffer, uint64_t count) {
  const byte_source& in = *view->in;
  if (view->position >= in.size) return 0;
  uint64_t n = std::min(count, in.size - view->position);
  auto* to = static_cast<uint8_t*>(buffer);
  uint64_t from_head = 0;
  // Header bytes come from the view's copy, so the changed pointer is what is read: at position
  // 12, asking 10 with a 16-byte head, 4 come from the copy and 6 from source offset 16. The
  // position moves only when the read succeeds.
  if (view->position < view->head_size) {
    from_head = std::min(n, view->head_size - view->position);
    std::memcpy(to, view->head + view->position, from_head);
  }
  if (!in.read(view->position + from_head, to + from_head, n - from_head)) return -1;
  view->position += n;
  return static_cast<int64_t>(n);
}

TIFF* open_tiff_view(tiff_view* view, const char* mode, TIFFErrorHandlerExtR handler,
                     void* handler_data, uint64_t most_at_once) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options, handler, handler_data);
  TIFFOpenOptionsSetWarningHandlerExtR(options, handler, handler_data);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(most_at_once));
  TIFF* tif = TIFFClientOpenExt("page", mode, view, lt_view_read, lt_view_write, lt_view_seek,
                                lt_view_close, lt_view_size, lt_view_map, lt_view_unmap, options);
  TIFFOpenOptionsFree(options);
  return tif;
}

FILE* open_tiff_view_stream(tiff_view* view) {
  cookie_io_functions_t io{cookie_read, nullptr, cookie_seek, cookie_close};
  return fopencookie(view, "r", io);
}
