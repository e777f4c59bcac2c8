/*
 * Checks JPEG streams in memory and pulls the JPEG stream out of an old-style JPEG TIFF page. A
 * bounded reader, jpeg_mem_reader, never copies past its size, and every segment check reads its
 * big-endian length and then skips or checks exactly that many bytes. scan_jpeg_markers walks the
 * markers from start-of-image to start-of-scan and validates the frame, Huffman, quantisation and
 * JFIF segments. ojpeg_tiff_to_jpeg follows the TIFF directory chain to the page, reads four of
 * its entries and uses the scanner to check the header at the interchange offset. It then copies
 * the interchange data and the strip into a growing buffer that the caller takes over.
 */
#include "documents/jpeg_markers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace {

// A read that stops short at the end of the data counts as a failure.
bool read_exact(jpeg_mem_reader* r, void* buffer, size_t n) {
  return jpeg_reader_read(r, buffer, n) == n;
}

bool read_u8(jpeg_mem_reader* r, uint8_t* v) { return read_exact(r, v, 1); }

bool skip(jpeg_mem_reader* r, size_t n) {
  // The first test comes first because a seek can leave the position past the size, and then size
  // - position would wrap.
  if (r->position > r->size || n > r->size - r->position) {
    return false;
  }
  r->position += n;
  return true;
}

// A segment's length counts its own two bytes: anything below 2 is malformed, and would
// otherwise move the reader backwards.
bool read_segment_rest(jpeg_mem_reader* r, size_t* rest) {
  uint8_t b[2];
  if (!read_exact(r, b, 2)) {
    return false;
  }
  // For example, the bytes 0x00 0x11 give a length of 17, so 15 bytes follow.
  size_t length = size_t{b[0]} << 8 | b[1];
  if (length < 2) {
    return false;
  }
  *rest = length - 2;
  return true;
}

// Skips to the next marker: past data up to a 0xFF, over 0xFF fill bytes; 0xFF 0x00 is a
// stuffed data byte.
bool next_marker(jpeg_mem_reader* r, uint8_t* marker) {
  uint8_t b = 0;
  for (;;) {
    // Data bytes before a 0xFF are skipped, and any run of 0xFF fill bytes is then consumed.
    do {
      if (!read_u8(r, &b)) return false;
    } while (b != 0xFF);
    do {
      if (!read_u8(r, &b)) return false;
    } while (b == 0xFF);
    if (b != 0x00) {
      *marker = b;
      return true;
    }
  }
}

bool check_frame(jpeg_mem_reader* r) {
  size_t rest = 0;
  uint8_t h[6];
  if (!read_segment_rest(r, &rest) || !read_exact(r, h, 6)) {
    return false;
  }
  // h[0] is the sample precision and is not checked.
  unsigned lines = h[1] << 8 | h[2];
  unsigned samples = h[3] << 8 | h[4];
  unsigned components = h[5];
  // The length must fit the component count exactly; with 3 components it is 8 + 9 = 17, so rest
  // is 15, 6 bytes are read and 9 are skipped.
  if (lines == 0 || samples == 0 || components == 0 || rest + 2 != 8 + 3 * size_t{components}) {
    return false;
  }
  return skip(r, 3 * size_t{components});
}

bool check_huffman_tables(jpeg_mem_reader* r) {
  size_t rest = 0;
  if (!read_segment_rest(r, &rest)) {
    return false;
  }
  // Each table starts with 17 bytes: one id byte and 16 counts. If 1 to 16 bytes are left over,
  // the loop stops and the final rest == 0 test fails.
  while (rest > 16) {
    uint8_t id = 0, counts[16];
    if (!read_u8(r, &id) || !read_exact(r, counts, 16)) {
      return false;
    }
    rest -= 17;
    // Only classes 0 and 1 are accepted, each with destinations 0 to 3.
    if (!(id <= 0x03 || (id >= 0x10 && id <= 0x13))) {
      return false;
    }
    size_t codes = 0;
    for (uint8_t c : counts) codes += c;
    // Comparing codes with rest before subtracting keeps rest from wrapping below zero.
    if (codes > 256 || codes > rest || !skip(r, codes)) {
      return false;
    }
    rest -= codes;
  }
  return rest == 0;
}

bool check_quantisation_tables(jpeg_mem_reader* r) {
  size_t rest = 0;
  if (!read_segment_rest(r, &rest)) {
    return false;
  }
  while (rest > 0) {
    uint8_t id = 0;
    if (!read_u8(r, &id) || (id & 0x0F) > 3) {
      return false;
    }
    rest -= 1;
    // An id below 16 means one byte per entry, so the table is 64 bytes; any higher id gives 128.
    size_t table = id < 16 ? 64 : 128;
    if (table > rest || !skip(r, table)) {
      return false;
    }
    rest -= table;
  }
  return true;
}

bool check_jfif(jpeg_mem_reader* r) {
  size_t rest = 0;
  uint8_t h[14];
  if (!read_segment_rest(r, &rest) || rest < 14 || !read_exact(r, h, 14)) {
    return false;
  }
  // The comparison covers five bytes, so the terminating zero after "JFIF" must be present as
  // well.
  return std::memcmp(h, "JFIF", 5) == 0 && skip(r, rest - 14);
}

bool skip_segment(jpeg_mem_reader* r) {
  size_t rest = 0;
  return read_segment_rest(r, &rest) && skip(r, rest);
}

// The growable output of the extraction.
struct jpeg_out {
  uint8_t* bytes = nullptr;
  size_t capacity = 0;
  size_t size = 0;

  ~jpeg_out() { std::free(bytes); }
  // Room for `count` more bytes at the end: grows to what is needed, rounded to 1024.
  bool reserve(size_t count) {
    if (size + count <= capacity) return true;
    // The size rounds up to a multiple of 1024, so size 16384 with count 32768 becomes 49152; the
    // new tail is zeroed.
    size_t want = (size + count + 1023) & ~size_t{1023};
    auto* grown = static_cast<uint8_t*>(std::realloc(bytes, want));
    if (grown == nullptr) return false;
    std::memset(grown + capacity, 0, want - capacity);
    bytes = grown;
    capacity = want;
    return true;
  }
};

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

bool read_le16_at(jpeg_mem_reader* r, size_t at, uint16_t* v) {
  uint8_t b[2];
  // The seek is not checked; reading from past the end gives 0 bytes, so the read fails instead.
  jpeg_reader_seek(r, at, 0);
  if (!read_exact(r, b, 2)) return false;
  *v = le16(b);
  return true;
}

bool read_le32_at(jpeg_mem_reader* r, size_t at, uint32_t* v) {
  uint8_t b[4];
  jpeg_reader_seek(r, at, 0);
  if (!read_exact(r, b, 4)) return false;
  *v = le32(b);
  return true;
}

struct ojpeg_entry {
  bool present = false;
  uint16_t type = 0;
  uint32_t count = 0;
  uint32_t value = 0;  // a single SHORT or BYTE as its number, else the 32-bit field
};

// Each entry is 12 bytes: the tag, the type, the count and then the value or offset field. Only
// the first entry with the tag is used.
ojpeg_entry find_entry(const uint8_t* entries, uint16_t count, uint16_t tag) {
  ojpeg_entry e;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* p = entries + 12 * i;
    if (le16(p) != tag) continue;
    e.present = true;
    e.type = le16(p + 2);
    e.count = le32(p + 4);
    bool single_short = e.count == 1 && (e.type == 3 || e.type == 8);
    bool single_byte = e.count == 1 && (e.type == 1 || e.type == 6 || e.type == 7);
    e.value = single_short ? le16(p + 8) : single_byte ? p[8] : le32(p + 8);
    break;
  }
  return e;
}

}  // namespace

size_t jpeg_reader_seek(jpeg_mem_reader* r, size_t offset, int origin) {
  if (origin == 1) {
    // A forward seek stops at SIZE_MAX instead of wrapping, and later reads there return 0.
    r->position = offset > SIZE_MAX - r->position ? SIZE_MAX : r->position + offset;
  } else if (origin == 2) {
    r->position = offset > r->size ? 0 : r->size - offset;
  } else {
    r->position = offset;
  }
  return r->position;
}

size_t jpeg_reader_read(jpeg_mem_reader* r, void* buffer, size_t count) {
  if (r->position >= r->size) {
    return 0;
  }
  size_t n = std::min(count, r->size - r->position);
  std::memcpy(buffer, r->bytes + r->position, n);
  r->position += n;
  return n;
}

int scan_jpeg_markers(jpeg_mem_reader* r, uint8_t* frame) {
  // *frame is cleared first, so it is still 0 on any path that meets no frame marker.
  if (frame != nullptr) *frame = 0;
  uint8_t soi[2];
  if (!read_exact(r, soi, 2) || soi[0] != 0xFF || soi[1] != 0xD8) {
    return JPEG_SCAN_BAD;
  }
  bool frame_seen = false;
  for (;;) {
    uint8_t marker = 0;
    if (!next_marker(r, &marker)) {
      return JPEG_SCAN_BAD;
    }
    bool ok = true;
    switch (marker) {
      // These markers carry no length, so nothing follows them to skip. A repeated 0xD8 is
      // accepted as well.
      case 0x01:
      case 0xD0:
      case 0xD1:
      case 0xD2:
      case 0xD3:
      case 0xD4:
      case 0xD5:
      case 0xD6:
      case 0xD7:
      case 0xD8:
        break;
      case 0xC0:
      case 0xC1:
      case 0xC2:
      case 0xC9:
      case 0xCA:
        // A second frame marker fails the scan, but *frame still records it.
        ok = !frame_seen && check_frame(r);
        frame_seen = true;
        if (frame != nullptr) *frame = marker;
        break;
      case 0xC3:
      case 0xC5:
      case 0xC6:
      case 0xC7:
      case 0xC8:
      case 0xCB:
      case 0xCD:
      case 0xCE:
      case 0xCF:
        return JPEG_SCAN_BAD;  // lossless, hierarchical and arithmetic frames
      case 0xC4:
        ok = check_huffman_tables(r);
        break;
      case 0xDB:
        ok = check_quantisation_tables(r);
        break;
      case 0xE0:
        ok = check_jfif(r);
        break;
      case 0xCC:
      case 0xDC:
      case 0xDD:
      case 0xFE:
        ok = skip_segment(r);
        break;
      case 0xD9:
        return JPEG_SCAN_END;
      case 0xDA: {
        size_t rest = 0;
        // Only the scan's length is read, so the reader stops just after it, inside the scan
        // header.
        return read_segment_rest(r, &rest) ? JPEG_SCAN_HEADER_OK : JPEG_SCAN_BAD;
      }
      default:
        // Application segments 0xE1 to 0xEF are skipped unchecked; any other marker ends the scan
        // as unknown.
        if (marker >= 0xE1 && marker <= 0xEF) {
          ok = skip_segment(r);
          break;
        }
        return JPEG_SCAN_UNKNOWN_MARKER;
    }
    if (!ok) {
      return JPEG_SCAN_BAD;
    }
  }
}

// Why an old-style JPEG page gives no JPEG stream, for the event of the page.
constexpr const char* k_ojpeg_directory = "its directory cannot be read";
constexpr const char* k_ojpeg_not_ojpeg = "it is not an old-style JPEG page";
constexpr const char* k_ojpeg_no_interchange = "it has no JPEG interchange data";
constexpr const char* k_ojpeg_bad_header =
    "its JPEG interchange data do not begin with a JPEG header that reads";
constexpr const char* k_ojpeg_strips = "its JPEG data do not lie in one strip after the header";
constexpr const char* k_ojpeg_empty = "its JPEG data are empty";

int ojpeg_tiff_to_jpeg(const uint8_t* bytes, size_t length, int page, uint8_t** out,
                       size_t* out_length, const char** why) {
  const char* ignored = nullptr;
  // *why always has a target, and each later step first sets the reason that applies if that step
  // fails.
  if (why == nullptr) why = &ignored;
  *why = k_ojpeg_directory;
  if (out == nullptr || out_length == nullptr) {
    return OJPEG_ERR_UNUSABLE;
  }
  *out = nullptr;
  *out_length = 0;
  // With null bytes the size is 0, so every read fails and the result is OJPEG_ERR_UNUSABLE.
  jpeg_mem_reader r{bytes, bytes ? length : 0, 0};
  jpeg_out buffer;
  if (!buffer.reserve(16384)) {
    *why = nullptr;
    return OJPEG_ERR_MEMORY;
  }

  // The page's directory; a chain that ends early leaves the last one, one that comes back
  // to a directory already passed is unusable.
  uint32_t ifd = 0;
  // The first directory's offset sits at byte 4 of the header.
  if (!read_le32_at(&r, 4, &ifd) || ifd == 0) {
    return OJPEG_ERR_UNUSABLE;
  }
  std::unordered_set<uint32_t> seen{ifd};
  uint16_t count = 0;
  // With page 1 or lower the loop does not run. Otherwise the next offset follows the entries;
  // with 10 entries it is at ifd + 122.
  for (int i = 1; i < page; ++i) {
    uint32_t next = 0;
    if (!read_le16_at(&r, ifd, &count) || count == 0 ||
        !read_le32_at(&r, ifd + 2 + 12 * size_t{count}, &next)) {
      return OJPEG_ERR_UNUSABLE;
    }
    if (next == 0) break;
    // The set of offsets already passed catches a chain that loops.
    if (!seen.insert(next).second) return OJPEG_ERR_UNUSABLE;
    ifd = next;
  }
  if (!read_le16_at(&r, ifd, &count) || count == 0) {
    return OJPEG_ERR_UNUSABLE;
  }
  uint8_t* entries = static_cast<uint8_t*>(std::malloc(12 * size_t{count}));
  if (entries == nullptr) {
    *why = nullptr;
    return OJPEG_ERR_MEMORY;
  }
  // read_le16_at left the reader just after the count, so the entries are read from ifd + 2.
  bool read = read_exact(&r, entries, 12 * size_t{count});
  ojpeg_entry compression = find_entry(entries, count, 259);
  ojpeg_entry interchange = find_entry(entries, count, 513);
  ojpeg_entry interchange_length = find_entry(entries, count, 514);
  ojpeg_entry strip_bytes = find_entry(entries, count, 279);
  // The entry copy is freed before the read result is tested, so both outcomes release it.
  std::free(entries);
  if (!read) {
    return OJPEG_ERR_UNUSABLE;
  }
  if (!compression.present || compression.value != 6) {
    *why = k_ojpeg_not_ojpeg;
    return OJPEG_ERR_NOT_OJPEG;
  }
  *why = k_ojpeg_no_interchange;
  if (!interchange.present) {
    return OJPEG_ERR_UNUSABLE;
  }
  jpeg_reader_seek(&r, interchange.value, 0);
  *why = k_ojpeg_bad_header;
  // Only the header is checked here; the copy below seeks back to the interchange offset.
  if (scan_jpeg_markers(&r) != JPEG_SCAN_HEADER_OK) {
    return OJPEG_ERR_UNUSABLE;
  }
  // With several strips the byte-count field is an offset, not a length.
  *why = k_ojpeg_strips;
  if (!interchange_length.present || !strip_bytes.present || strip_bytes.count != 1) {
    return OJPEG_ERR_UNUSABLE;
  }

  // The interchange data and the strip that follows it; the copy ends with the data.
  uint64_t left = uint64_t{interchange_length.value} + strip_bytes.value;
  jpeg_reader_seek(&r, interchange.value, 0);
  while (left > 0) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(left, 32768));
    if (!buffer.reserve(piece)) {
      *why = nullptr;
      return OJPEG_ERR_MEMORY;
    }
    size_t n = jpeg_reader_read(&r, buffer.bytes + buffer.size, piece);
    buffer.size += n;
    left -= n;
    // A short read means the input ended, and whatever was copied is kept.
    if (n < piece) break;
  }
  if (buffer.size == 0) {
    *why = k_ojpeg_empty;
    return OJPEG_ERR_UNUSABLE;  // lengths of 0: nothing that could be a JPEG file
  }
  *why = nullptr;
  *out = buffer.bytes;
  *out_length = buffer.size;
  // Clearing the pointer hands ownership to *out, so the destructor does not free it.
  buffer.bytes = nullptr;
  return 0;
}
