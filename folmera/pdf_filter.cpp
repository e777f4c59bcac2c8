/*
 * Decodes PDF stream data through a chain of pdfFilter stages: each stage pushes its output to the
 * next through write, finish flushes what it still holds, and destroy frees its state.
 * prepare_stream_filters reads a stream's Filter and DecodeParms and allocates one array. The
 * array holds an optional decryption stage first, then the decoding stages in order, then a zeroed
 * last slot for a sink such as the growing buffer or the sample sink. run_filters links the stages
 * and gives them one shared error record. It feeds the stream's bytes from the reader into the
 * first stage, then finishes every stage but the last, front to back. The first recorded failure
 * wins, and a sample sink that has all it needs ends the run early with success.
 */
#include "folmera/pdf_filter.h"

#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_security.h"
#include "folmera/pdf_stream.h"
#include "folmera/pdf_value.h"

namespace {

// One known filter: its full name, an optional short name, its id, and whether this file can
// decode it (1) or not (0).
struct filter_row {
  const char* name;
  const char* abbreviation;
  int32_t id;
  int32_t supported;
};

constexpr filter_row k_filter_table[] = {
    {"ASCIIHexDecode", "AHx", 1, 0}, {"ASCII85Decode", "A85", 2, 1},
    {"LZWDecode", "LZW", 3, 1},      {"FlateDecode", "Fl", 4, 1},
    {"RunLengthDecode", "RL", 5, 0}, {"CCITTFaxDecode", "CCF", 6, 0},
    {"JBIG2Decode", nullptr, 7, 0},  {"DCTDecode", "DCT", 8, 0},
    {"JPXDecode", nullptr, 9, 0},    {"Crypt", nullptr, 10, 1},
};

// A later stage's failure comes back through the stages before it unchanged.
int32_t recorded_code(const pdfFilter* stage) { return stage->error ? stage->error->code : 0; }

// The last stage has no next stage, and empty output is never forwarded, so a write call always
// sees some bytes.
int32_t pass_on(pdfFilter* stage, uint8_t* bytes, uint32_t length) {
  if (!stage->next || !stage->next->write || length == 0) return 0;
  return stage->next->write(stage->next, bytes, length);
}

// The destroy used by stages whose state holds no further allocations.
void free_state(pdfFilter* stage) {
  pdf_free(stage->state);
  stage->state = nullptr;
}

// ---- ASCII85 ----

struct ascii85_state {
  // Decoded bytes waiting to be passed on; fill counts them.
  uint8_t out[1024];
  uint32_t fill;
  // Digits of the group in progress, with count of them. Unused places hold 'u', so a short final
  // group is padded with the highest digit.
  uint8_t group[5];
  int32_t count;
  uint8_t bytes[4];
  int32_t end;  // 0 data, 1 after "~", 2 after "~>"
};

// Passes on all buffered output and empties the buffer.
int32_t ascii85_flush(pdfFilter* stage, ascii85_state* s) {
  int32_t status = pass_on(stage, s->out, s->fill);
  s->fill = 0;
  return status;
}

// Turns the five digits into one base-85 value and appends its first n bytes, most significant
// first. The buffer is flushed first whenever four more bytes would not fit. Afterwards the group
// is reset to 'u' padding.
int32_t ascii85_emit(pdfFilter* stage, ascii85_state* s, int n) {
  if (s->fill + 4 > sizeof s->out) {
    if (int32_t status = ascii85_flush(stage, s)) return status;
  }
  uint32_t value = 0;
  // Example: the group "!!!!#" has digits 0,0,0,0,2, so the value is 2 and the output bytes are 00
  // 00 00 02.
  for (int i = 0; i < 5; ++i) value = value * 85 + static_cast<uint32_t>(s->group[i] - 33);
  for (int i = 0; i < n; ++i) s->out[s->fill++] = static_cast<uint8_t>(value >> (24 - 8 * i));
  s->count = 0;
  memset(s->group, 'u', sizeof s->group);
  return 0;
}

int32_t ascii85_write(pdfFilter* stage, uint8_t* bytes, uint32_t length) {
  if (int32_t code = recorded_code(stage)) return code;
  auto* s = static_cast<ascii85_state*>(stage->state);
  // Whitespace is skipped anywhere, and any input after "~>" is ignored.
  for (uint32_t i = 0; i < length && s->end != 2; ++i) {
    uint8_t c = bytes[i];
    if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') continue;
    // A '~' only arms the end marker; the '>' that follows completes it.
    if (c == '~') {
      s->end = 1;
    } else if (c == '>' && s->end == 1) {
      s->end = 2;
    } else if (c >= '!' && c <= 'u') {
      s->group[s->count++] = c;
      if (s->count == 5) {
        if (int32_t status = ascii85_emit(stage, s, 4)) return status;
      }
    } else if (c == 'z') {
      // 'z' stands for four zero bytes and is accepted only between groups; a group of '!' digits
      // decodes to 0.
      if (s->count != 0)
        return filter_fail(stage, PDFERR_GENERAL, "%d : 'z' unexpected at this pos", s->count);
      memset(s->group, '!', sizeof s->group);
      if (int32_t status = ascii85_emit(stage, s, 4)) return status;
    } else {
      return filter_fail(stage, PDFERR_GENERAL, "%d : invalid character in ascii85", c);
    }
  }
  return 0;
}

// A trailing group of k characters yields k-1 bytes, with the missing digits taken from the 'u'
// padding. Example: three characters give two bytes, and a lone character gives none.
int32_t ascii85_finish(pdfFilter* stage) {
  if (int32_t code = recorded_code(stage)) return code;
  auto* s = static_cast<ascii85_state*>(stage->state);
  if (s->count > 0) {
    int n = s->count - 1;
    if (int32_t status = ascii85_emit(stage, s, n)) return status;
  }
  return ascii85_flush(stage, s);
}

// ---- LZW ----

constexpr int k_lzw_table_size = 4096;
constexpr int k_lzw_out_size = 4096;

// A table string, stored as its prefix code plus one last byte. It also keeps the total length and
// the first byte, so new entries and output can be built without walking the chain.
struct lzw_entry {
  int16_t prefix;
  uint16_t length;
  uint8_t last;
  uint8_t first;
};

struct lzw_state {
  uint32_t bits;  // bits read and not yet taken, right-aligned
  int32_t bit_count;
  int32_t end_seen;
  // With 1, codes widen one entry sooner than with 0.
  int32_t early_change;
  int32_t width;
  // Once next_free passes this value, the code width grows.
  int32_t threshold;
  // The last code decoded, or -1 right after a reset; in that state the next code must be a
  // literal byte.
  int32_t previous;
  int32_t next_free;
  lzw_entry table[k_lzw_table_size];
  uint8_t out[k_lzw_out_size];
  uint32_t fill;
};

// Codes 256 (clear) and 257 (end of data) are reserved, so the first free entry is 258. Added
// entries get all their fields rewritten, so old entries need no wiping. Example: with
// early_change 1 the threshold is 510.
void lzw_clear(lzw_state* s) {
  s->width = 9;
  s->next_free = 258;
  s->previous = -1;
  s->threshold = 511 - s->early_change;
}

int32_t lzw_flush(pdfFilter* stage, lzw_state* s) {
  int32_t status = pass_on(stage, s->out, s->fill);
  s->fill = 0;
  return status;
}

// Adds the entry made of the previous string plus the first byte of this code's string, then
// writes out this code's string. A code equal to next_free names the string being added, whose
// last byte is the previous string's own first byte.
int32_t lzw_code(pdfFilter* stage, lzw_state* s, int32_t code) {
  // Code 256 resets the width and the free position and writes no output.
  if (code == 256 || s->next_free > s->threshold) {
    lzw_clear(s);
    return 0;
  }
  if (code > s->next_free || (s->previous < 0 && code >= s->next_free))
    return filter_fail(stage, PDFERR_GENERAL, "out of range code");
  if (s->previous >= 0) {
    const lzw_entry& p = s->table[s->previous];
    lzw_entry& added = s->table[s->next_free];
    added.prefix = static_cast<int16_t>(s->previous);
    added.length = static_cast<uint16_t>(p.length + 1);
    added.first = p.first;
    added.last = code == s->next_free ? p.first : s->table[code].first;
    ++s->next_free;
    // Example with early_change 1: adding entry 510 makes next_free 511, which is past 510, so the
    // width becomes 10 and the threshold 1021. With early_change 0 the switch comes at 512, with
    // threshold 1023. The width stops at 12.
    if (s->next_free > s->threshold && s->width < 12) {
      ++s->width;
      s->threshold = (1 << s->width) - s->early_change - 1;
    }
  }
  const lzw_entry& entry = s->table[code];
  if (entry.length > k_lzw_table_size - 1)
    return filter_fail(stage, PDFERR_GENERAL, "code length exceeds MAX_LENGTH");
  // Flushes first so the whole string fits. A one-byte string always fits, because the flush below
  // keeps fill under the buffer size.
  if (entry.length > 1 && s->fill + entry.length >= k_lzw_out_size) {
    if (int32_t status = lzw_flush(stage, s)) return status;
  }
  int32_t at = code;
  // The prefix chain yields bytes from last to first, so the string is written from its end
  // backwards.
  for (int i = entry.length - 1; i >= 0; --i) {
    s->out[s->fill + static_cast<uint32_t>(i)] = s->table[at].last;
    at = s->table[at].prefix;
  }
  s->fill += entry.length;
  if (s->fill == k_lzw_out_size) {
    if (int32_t status = lzw_flush(stage, s)) return status;
  }
  s->previous = code;
  return 0;
}

int32_t lzw_write(pdfFilter* stage, uint8_t* bytes, uint32_t length) {
  auto* s = static_cast<lzw_state*>(stage->state);
  if (s->end_seen) return length ? filter_fail(stage, PDFERR_GENERAL, "Already at EOI") : 0;
  for (uint32_t i = 0; i < length; ++i) {
    // Bits are taken most significant first. At most 11 bits are left over plus 8 new ones, so the
    // 32-bit holder cannot overflow.
    s->bits = (s->bits << 8) | bytes[i];
    s->bit_count += 8;
    while (s->bit_count >= s->width) {
      int32_t code =
          static_cast<int32_t>((s->bits >> (s->bit_count - s->width)) & ((1u << s->width) - 1));
      s->bit_count -= s->width;
      s->bits &= (1u << s->bit_count) - 1;
      // After the end code, any later input byte is an error; unread bits of the current byte are
      // dropped.
      if (code == 257) {
        s->end_seen = 1;
        if (i + 1 < length) return filter_fail(stage, PDFERR_GENERAL, "EOI reached but data left");
        return 0;
      }
      if (int32_t status = lzw_code(stage, s, code)) return status;
    }
  }
  return 0;
}

int32_t lzw_finish(pdfFilter* stage) {
  auto* s = static_cast<lzw_state*>(stage->state);
  // A stream that stops without the end code fails rather than handing on partial output.
  if (!s->end_seen) return filter_fail(stage, PDFERR_GENERAL, "LZW not seen EOI");
  return lzw_flush(stage, s);
}

// ---- PNG predictors ----

struct png_state {
  // 10 to 14 force one row type for every row; 15 lets each row choose its own type.
  int32_t predictor;
  int32_t columns;
  int32_t colors;
  // At least 1 byte: the left neighbour lies this many bytes back, even when there are fewer than
  // 8 bits per pixel.
  int32_t bytes_per_pixel;
  int32_t row_length;
  uint8_t* input;  // row being built, type byte first
  uint8_t* row;    // decoded row
  // The decoded row above. It is zeroed at the start, so the first row sees zeros above it.
  uint8_t* previous;
  int32_t have;  // bytes of the row being built
};

// Returns whichever of left (a), above (b) and upper-left (c) is closest to a+b-c, with ties going
// to a and then b. Example: a=10, b=20, c=15 gives p=15 and distances 5, 5 and 0, so c is chosen.
int paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

int32_t png_decode_row(pdfFilter* stage, png_state* s) {
  int type = s->input[0];
  // The type byte must be 0 to 4, and unless the predictor is 15 it must equal the predictor minus
  // 10. Example: predictor 12 accepts only type 2.
  if ((s->predictor != 15 && type + 10 != s->predictor) || type > 4)
    return filter_fail(stage, PDFERR_GENERAL, "Invalid code %d predictor %d", type + 10,
                       s->predictor);
  const uint8_t* x = s->input + 1;
  const int bpp = s->bytes_per_pixel;
  // a and c come from the decoded current row and the row above; positions before the first whole
  // pixel use 0. The cast makes each sum wrap modulo 256.
  for (int i = 0; i < s->row_length; ++i) {
    int a = i >= bpp ? s->row[i - bpp] : 0;
    int b = s->previous[i];
    int c = i >= bpp ? s->previous[i - bpp] : 0;
    int add = 0;
    switch (type) {
      case 1:
        add = a;
        break;
      case 2:
        add = b;
        break;
      case 3:
        add = (a + b) / 2;
        break;
      case 4:
        add = paeth(a, b, c);
        break;
      default:
        break;
    }
    s->row[i] = static_cast<uint8_t>(x[i] + add);
  }
  int32_t status = pass_on(stage, s->row, static_cast<uint32_t>(s->row_length));
  // After the row is passed on, row and previous swap, so the decoded row becomes the row above
  // without any copying.
  uint8_t* t = s->previous;
  s->previous = s->row;
  s->row = t;
  return status;
}

// The three rows are made when the first data comes, so that what a chain would take can be
// weighed before it takes it.
int32_t png_rows(pdfFilter* stage, png_state* s) {
  if (s->input) return 0;
  const size_t row = static_cast<size_t>(s->row_length) + 1;
  s->input = static_cast<uint8_t*>(pdf_calloc(row, 1));
  s->row = static_cast<uint8_t*>(pdf_calloc(row, 1));
  s->previous = static_cast<uint8_t*>(pdf_calloc(row, 1));
  if (s->input && s->row && s->previous) return 0;
  return filter_fail(stage, PDFERR_MEMORY, "error allocating png_data size is %d",
                     static_cast<int>(sizeof(png_state) + 3 * row));
}

// Gathers input into whole rows of row_length+1 bytes across write calls; each complete row is
// decoded and passed on at once.
int32_t png_write(pdfFilter* stage, uint8_t* bytes, uint32_t length) {
  if (int32_t code = recorded_code(stage)) return code;
  auto* s = static_cast<png_state*>(stage->state);
  if (int32_t status = png_rows(stage, s)) return status;
  const int32_t full = s->row_length + 1;
  while (length > 0) {
    uint32_t take = static_cast<uint32_t>(full - s->have);
    if (take > length) take = length;
    memcpy(s->input + s->have, bytes, take);
    s->have += static_cast<int32_t>(take);
    bytes += take;
    length -= take;
    if (s->have == full) {
      s->have = 0;
      if (int32_t status = png_decode_row(stage, s)) return status;
    }
  }
  return 0;
}

int32_t png_finish(pdfFilter* stage) {
  if (int32_t code = recorded_code(stage)) return code;
  auto* s = static_cast<png_state*>(stage->state);
  if (s->have == 0) return 0;
  // The missing bytes are what the row before left in the input buffer.
  s->have = 0;
  return png_decode_row(stage, s);
}

// ---- Flate ----

constexpr uInt k_flate_out_size = 16384;
// What inflateInit and the first inflate allocate: the inflate state and the 32 KiB window.
constexpr uint64_t k_zlib_state_bytes = 8192 + 32768;
// Any other stage (decryption, the table sinks) keeps a small fixed record.
constexpr uint64_t k_other_stage_bytes = 4096;

// out collects inflated bytes. last keeps inflate's latest return value, so later calls know
// whether the end of the data was reached.
struct flate_state {
  z_stream stream;
  uint8_t out[k_flate_out_size];
  int32_t last;
};

voidpf zlib_alloc(voidpf, uInt items, uInt size) {
  // The product is formed in size_t, so it is not cut to the width of uInt.
  return pdf_malloc(static_cast<size_t>(items) * static_cast<size_t>(size));
}

void zlib_free(voidpf, voidpf memory) { pdf_free(memory); }

// Passes on what inflate wrote and resets the output window to its full size.
int32_t flate_flush(pdfFilter* stage, flate_state* s) {
  uint32_t n = k_flate_out_size - s->stream.avail_out;
  s->stream.next_out = s->out;
  s->stream.avail_out = k_flate_out_size;
  return pass_on(stage, s->out, n);
}

int32_t flate_write(pdfFilter* stage, uint8_t* bytes, uint32_t length) {
  if (int32_t code = recorded_code(stage)) return code;
  auto* s = static_cast<flate_state*>(stage->state);
  // Once the end of the deflate data is reached, any further input is ignored.
  if (s->last == Z_STREAM_END) return 0;
  s->stream.next_in = bytes;
  s->stream.avail_in = length;
  while (s->stream.avail_in > 0) {
    int r = inflate(&s->stream, Z_NO_FLUSH);
    s->last = r;
    // A stream that asks for a preset dictionary cannot be decoded and would never progress.
    if (r == Z_NEED_DICT || (r < 0 && !(r == Z_BUF_ERROR && s->stream.avail_out > 0)))
      return filter_fail(stage, r, "%d returned by inflate in flush call", r);
    // A full output window is flushed before inflating more.
    if (s->stream.avail_out == 0) {
      if (int32_t status = flate_flush(stage, s)) return status;
    }
    if (r == Z_STREAM_END) break;
    // Z_BUF_ERROR with output room left means the input is used up; decoding resumes on the next
    // write.
    if (r == Z_BUF_ERROR) break;
  }
  // Clears the input pointers so zlib holds no pointer into the caller's buffer after this call.
  s->stream.next_in = nullptr;
  s->stream.avail_in = 0;
  return 0;
}

// Calls inflate with Z_FINISH until the end is reached. Z_BUF_ERROR is accepted only when the
// output window is full, so data that ends early fails instead of looping.
int32_t flate_finish(pdfFilter* stage) {
  if (int32_t code = recorded_code(stage)) return code;
  auto* s = static_cast<flate_state*>(stage->state);
  while (s->last != Z_STREAM_END) {
    int r = inflate(&s->stream, Z_FINISH);
    s->last = r;
    if (r == Z_NEED_DICT || (r < 0 && !(r == Z_BUF_ERROR && s->stream.avail_out == 0)))
      return filter_fail(stage, r, "%d returned by inflate in finish call", r);
    if (s->stream.avail_out == 0) {
      if (int32_t status = flate_flush(stage, s)) return status;
    }
  }
  // Passes on the last, partly filled output window.
  return flate_flush(stage, s);
}

void flate_destroy(pdfFilter* stage) {
  if (auto* s = static_cast<flate_state*>(stage->state)) inflateEnd(&s->stream);
  free_state(stage);
}

void png_destroy(pdfFilter* stage) {
  if (auto* s = static_cast<png_state*>(stage->state)) {
    pdf_free(s->input);
    pdf_free(s->row);
    pdf_free(s->previous);
  }
  free_state(stage);
}

// ---- Buffer sink ----

struct buffer_state {
  uint8_t* buffer;
  uint32_t capacity;
  uint32_t fill;
  // No write may take the buffer's total past this many bytes.
  uint64_t limit;
};

// No stream decodes to 2 GiB or more; a bigger capacity means damage or a decompression bomb.
constexpr uint64_t k_max_sink_capacity = 0x7fffffffu;

int32_t buffer_write(pdfFilter* stage, uint8_t* bytes, uint32_t length) {
  auto* s = static_cast<buffer_state*>(stage->state);
  if (static_cast<uint64_t>(s->fill) + length > s->limit)
    return filter_fail(stage, PDFERR_GENERAL, "decoded data beyond %llu bytes",
                       static_cast<unsigned long long>(s->limit));
  // The test uses >=, so fill always stays below capacity. A write larger than the capacity adds
  // twice its length; otherwise the capacity doubles. Example: capacity 1024 and fill 1000 with a
  // 100-byte write give 2048, and with a 5000-byte write give 11024.
  if (static_cast<uint64_t>(s->fill) + length >= s->capacity) {
    uint64_t capacity = length > s->capacity ? s->capacity + 2ull * length : 2ull * s->capacity;
    // Never beyond what the limit lets the sink hold.
    if (capacity > s->limit + 1) capacity = s->limit + 1;
    if (capacity > k_max_sink_capacity)
      return filter_fail(stage, PDFERR_MEMORY, "error realloc %llu bytes",
                         static_cast<unsigned long long>(capacity));
    void* grown = pdf_realloc(s->buffer, capacity);
    if (!grown)
      return filter_fail(stage, PDFERR_MEMORY, "error realloc %d bytes",
                         static_cast<int>(capacity));
    s->buffer = static_cast<uint8_t*>(grown);
    // The checks above keep the capacity within 32 bits.
    s->capacity = static_cast<uint32_t>(capacity);
  }
  memcpy(s->buffer + s->fill, bytes, length);
  s->fill += length;
  return 0;
}

int32_t buffer_finish(pdfFilter*) { return 0; }

// Hands out the buffer and the count of bytes filled; a stage without state yields null and 0.
void buffer_result(pdfFilter* stage, uint8_t** bytes, uint32_t* length) {
  auto* s = static_cast<buffer_state*>(stage->state);
  if (bytes) *bytes = s ? s->buffer : nullptr;
  if (length) *length = s ? s->fill : 0;
}

void buffer_destroy(pdfFilter* stage) {
  if (auto* s = static_cast<buffer_state*>(stage->state)) pdf_free(s->buffer);
  free_state(stage);
}

// ---- Sample sink ----

struct sample_state {
  // destination is used only when no converter is set.
  pdfSampleSink* sink;
  uint8_t* row;  // a row being gathered, with a converter
  uint32_t have;
};

// Gathers whole rows for the converter; a row that arrives whole is converted in place.
void sample_rows(sample_state* s, const uint8_t* bytes, uint64_t length) {
  pdfSampleSink* sink = s->sink;
  const uint32_t row = sink->row_bytes;
  // The index of the row now being gathered. Example: row 10, taken 25 and have 5 give row 2.
  uint64_t y = (sink->taken - s->have) / row;
  while (length > 0) {
    // A whole row that starts at a row boundary is converted straight from the input, without
    // being copied.
    if (s->have == 0 && length >= row) {
      sink->convert(sink->context, bytes, row, y++);
      bytes += row;
      length -= row;
      continue;
    }
    uint32_t take = static_cast<uint32_t>(length < row - s->have ? length : row - s->have);
    memcpy(s->row + s->have, bytes, take);
    s->have += take;
    bytes += take;
    length -= take;
    if (s->have == row) {
      sink->convert(sink->context, s->row, row, y++);
      s->have = 0;
    }
  }
}

// Takes only what the sink's limit leaves room for. When it cuts the input, it sets more and the
// shared satisfied flag and returns PDF_SINK_SATISFIED. The stages before it return that status
// unchanged, and run_filters treats it as success.
int32_t sample_write(pdfFilter* stage, uint8_t* bytes, uint32_t length) {
  auto* s = static_cast<sample_state*>(stage->state);
  pdfSampleSink* sink = s->sink;
  const uint64_t room = sink->limit - sink->taken;
  const uint64_t take = length < room ? length : room;
  if (take > 0) {
    if (sink->convert)
      sample_rows(s, bytes, take);
    else
      memcpy(sink->destination + sink->taken, bytes, take);
    sink->taken += take;
  }
  if (take == length) return 0;
  sink->more = 1;
  // The error record is absent when the stage is driven outside run_filters.
  if (stage->error) stage->error->satisfied = 1;
  return PDF_SINK_SATISFIED;
}

int32_t sample_finish(pdfFilter*) { return 0; }

void sample_destroy(pdfFilter* stage) {
  if (auto* s = static_cast<sample_state*>(stage->state)) pdf_free(s->row);
  free_state(stage);
}

// Returns the entry only if it exists and is an integer; otherwise it returns null.
const pdfValue* integer_entry(const pdfValue* parms, const char* key) {
  return parms ? pdf_dictionary_get_kind(parms, key, PDFTYPE_INTEGER) : nullptr;
}

// A missing Predictor, or a Predictor of 1, means there is no predictor stage.
bool has_predictor(const pdfValue* parms) {
  const pdfValue* predictor = integer_entry(parms, "Predictor");
  return predictor && predictor->u.integer != 1;
}

}  // namespace

// Only the first failure in a chain is recorded, together with the kind of the stage that failed.
// Later calls return the code already recorded, so every stage reports the same failure. Without a
// record, the given code is returned.
int32_t filter_fail(pdfFilter* stage, int32_t code, const char* format, ...) {
  pdfFilterError* error = stage ? stage->error : nullptr;
  if (!error || error->code != 0) return error ? error->code : code;
  error->source = stage->kind;
  error->code = code;
  va_list args;
  va_start(args, format);
  vsnprintf(error->text, sizeof error->text, format, args);
  va_end(args);
  return code;
}

// Matches the full or the short name exactly. Returns 0 for a null or unknown name.
int32_t filter_id(const char* name) {
  if (!name) return 0;
  for (const filter_row& row : k_filter_table) {
    if (strcmp(name, row.name) == 0 || (row.abbreviation && strcmp(name, row.abbreviation) == 0))
      return row.id;
  }
  return 0;
}

int32_t filter_supported(int32_t id) {
  for (const filter_row& row : k_filter_table) {
    if (row.id == id) return row.supported;
  }
  return 0;
}

// Flate with a Predictor other than 1 takes two slots, the flate stage and then the predictor
// stage; every other filter takes one.
int32_t filter_stage_count(const pdfValue* parms, int32_t id) {
  return id == PDFFILTER_FLATE && has_predictor(parms) ? 2 : 1;
}

int32_t init_ascii85_decode(pdfFilter* stage) {
  const char* fn = "init_ascii85_decode";
  if (!stage) return pdf_set_error(PDFERR_PARAMETER, fn, "filter is null");
  auto* s = static_cast<ascii85_state*>(pdf_calloc(1, sizeof(ascii85_state)));
  if (!s) return pdf_set_error(PDFERR_MEMORY, fn, "error allocating ascii85 state");
  // Preset to 'u' so that the padding rule in ascii85_finish also holds for the first group.
  memset(s->group, 'u', sizeof s->group);
  stage->kind = PDFSTAGE_ASCII85;
  stage->state = s;
  stage->write = ascii85_write;
  stage->finish = ascii85_finish;
  stage->destroy = free_state;
  return 0;
}

int32_t init_lzw_decode(pdfFilter* stage, const pdfValue* parms) {
  const char* fn = "init_lzw_decode";
  if (!stage) return pdf_set_error(PDFERR_PARAMETER, fn, "filter is null");
  auto* s = static_cast<lzw_state*>(pdf_calloc(1, sizeof(lzw_state)));
  if (!s) return pdf_set_error(PDFERR_MEMORY, fn, "error allocating lzw state");
  const pdfValue* early = integer_entry(parms, "EarlyChange");
  // EarlyChange defaults to 1, and any nonzero value counts as 1.
  s->early_change = early ? (early->u.integer != 0 ? 1 : 0) : 1;
  // A prefix of -1 ends a chain; codes 0 to 255 are the one-byte strings.
  for (int i = 0; i < k_lzw_table_size; ++i) s->table[i].prefix = -1;
  for (int i = 0; i < 256; ++i) {
    s->table[i].length = 1;
    s->table[i].first = s->table[i].last = static_cast<uint8_t>(i);
  }
  lzw_clear(s);
  stage->kind = PDFSTAGE_LZW;
  stage->state = s;
  stage->write = lzw_write;
  stage->finish = lzw_finish;
  stage->destroy = free_state;
  return 0;
}

int32_t init_flate_decode(pdfFilter* stage) {
  const char* fn = "init_flate_decode";
  if (!stage) return pdf_set_error(PDFERR_PARAMETER, fn, "filter is null");
  auto* s = static_cast<flate_state*>(pdf_calloc(1, sizeof(flate_state)));
  if (!s) return pdf_set_error(PDFERR_MEMORY, fn, "error allocating flate state");
  // zlib's own state and window come from the library's allocations too.
  s->stream.zalloc = zlib_alloc;
  s->stream.zfree = zlib_free;
  int r = inflateInit(&s->stream);
  if (r != Z_OK) {
    pdf_free(s);
    return pdf_set_error(PDFERR_GENERAL, fn, "%d error from inflateInit", r);
  }
  s->stream.next_out = s->out;
  s->stream.avail_out = k_flate_out_size;
  stage->kind = PDFSTAGE_FLATE;
  stage->state = s;
  stage->write = flate_write;
  stage->finish = flate_finish;
  stage->destroy = flate_destroy;
  return 0;
}

// Predictor and Columns must both be present as integers. Colors defaults to 1 and
// BitsPerComponent to 8.
int32_t init_png_decode(pdfFilter* stage, const pdfValue* parms) {
  const char* fn = "init_png_decode";
  if (!stage) return pdf_set_error(PDFERR_PARAMETER, fn, "filter is null");
  if (!parms) return pdf_set_error(PDFERR_PARAMETER, fn, "pngoptions is null");
  const pdfValue* predictor = pdf_dictionary_get(parms, "Predictor");
  if (!predictor) return pdf_set_error(PDFERR_PARAMETER, fn, "Predictor not available");
  if (predictor->kind != PDFTYPE_INTEGER)
    return pdf_set_error(PDFERR_PARAMETER, fn, "Predictor is not integer but %d", predictor->kind);
  const pdfValue* columns = pdf_dictionary_get(parms, "Columns");
  if (!columns) return pdf_set_error(PDFERR_PARAMETER, fn, "Columns is not available");
  if (columns->kind != PDFTYPE_INTEGER)
    return pdf_set_error(PDFERR_PARAMETER, fn, "Columns is not integer but %d", columns->kind);
  const pdfValue* colors = integer_entry(parms, "Colors");
  const pdfValue* bits = integer_entry(parms, "BitsPerComponent");
  int64_t n_colors = colors ? colors->u.integer : 1, n_bits = bits ? bits->u.integer : 8;
  int64_t n_columns = columns->u.integer;
  // Rows are bounded so that the three row buffers stay small and nothing overflows.
  if (n_colors < 1 || n_colors > 32 || n_bits < 1 || n_bits > 16 || n_columns < 1 ||
      n_columns > (1 << 24))
    return pdf_set_error(PDFERR_PARAMETER, fn,
                         "Colors %lld BitsPerComponent %lld Columns %lld not valid",
                         static_cast<long long>(n_colors), static_cast<long long>(n_bits),
                         static_cast<long long>(n_columns));
  auto* s = static_cast<png_state*>(pdf_calloc(1, sizeof(png_state)));
  if (!s)
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating png_data size is %d",
                         static_cast<int>(sizeof(png_state)));
  // Any predictor value is stored here; png_decode_row rejects each row whose type does not fit
  // it.
  s->predictor = predictor->u.integer;
  s->columns = static_cast<int32_t>(n_columns);
  s->colors = static_cast<int32_t>(n_colors);
  // Example: Colors 3, BitsPerComponent 8 and Columns 100 give 3 bytes per pixel and 300-byte
  // rows; Colors 1, BitsPerComponent 1 and Columns 10 give 1 and 2. At the bounds a row is 2^30
  // bytes, so row_length+1 fits in int32.
  s->bytes_per_pixel = static_cast<int32_t>((n_colors * n_bits + 7) / 8);
  s->row_length = static_cast<int32_t>((n_colors * n_bits * n_columns + 7) / 8);
  stage->state = s;
  stage->destroy = png_destroy;
  stage->kind = PDFSTAGE_PREDICTOR;
  stage->write = png_write;
  stage->finish = png_finish;
  return 0;
}

// A limit of 0 means the 2 GiB cap. The initial capacity is cut to limit+1, so the buffer never
// starts larger than the limit allows.
int32_t init_buffer_filter(pdfFilter* stage, uint32_t initial_size, uint64_t limit) {
  const char* fn = "init_buffer_filter";
  if (!stage) return pdf_set_error(PDFERR_PARAMETER, fn, "filter is null");
  auto* s = static_cast<buffer_state*>(pdf_calloc(1, sizeof(buffer_state)));
  if (!s) return pdf_set_error(PDFERR_MEMORY, fn, "error allocating streambuffer_data");
  s->limit = limit ? limit : k_max_sink_capacity;
  s->capacity = initial_size ? initial_size : PDF_SINK_CAPACITY;
  if (s->capacity > s->limit) s->capacity = static_cast<uint32_t>(s->limit + 1);
  s->buffer = static_cast<uint8_t*>(pdf_calloc(s->capacity, 1));
  if (!s->buffer) {
    pdf_free(s);
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating buffer of size");
  }
  stage->kind = PDFSTAGE_BUFFER;
  stage->state = s;
  stage->write = buffer_write;
  stage->finish = buffer_finish;
  stage->result = buffer_result;
  stage->destroy = buffer_destroy;
  return 0;
}

int32_t init_sample_sink(pdfFilter* stage, pdfSampleSink* sink) {
  const char* fn = "init_sample_sink";
  if (!stage) return pdf_set_error(PDFERR_PARAMETER, fn, "filter is null");
  // A sink needs either a converter or a destination, and a converter needs a nonzero row size.
  if (!sink || (!sink->convert && !sink->destination) || (sink->convert && sink->row_bytes == 0))
    return pdf_set_error(PDFERR_PARAMETER, fn, "sink is not valid");
  auto* s = static_cast<sample_state*>(pdf_calloc(1, sizeof(sample_state)));
  if (!s) return pdf_set_error(PDFERR_MEMORY, fn, "error allocating sample sink");
  if (sink->convert) {
    s->row = static_cast<uint8_t*>(pdf_malloc(sink->row_bytes));
    if (!s->row) {
      pdf_free(s);
      return pdf_set_error(PDFERR_MEMORY, fn, "error allocating a row of %u bytes",
                           sink->row_bytes);
    }
  }
  // Resets the counters so the same sink can be run again.
  sink->taken = 0;
  sink->more = 0;
  s->sink = sink;
  stage->kind = PDFSTAGE_SAMPLES;
  stage->state = s;
  stage->write = sample_write;
  stage->finish = sample_finish;
  stage->destroy = sample_destroy;
  return 0;
}

// Hands a final partial row to the converter with its actual length, at row taken/row_bytes.
// Example: taken 25 and row_bytes 10 give row 2. Without a converter, have stays 0, so nothing
// happens.
void finish_sample_sink(pdfFilter* stage) {
  if (!stage || stage->kind != PDFSTAGE_SAMPLES || !stage->state) return;
  auto* s = static_cast<sample_state*>(stage->state);
  if (s->have == 0) return;
  pdfSampleSink* sink = s->sink;
  sink->convert(sink->context, s->row, s->have, sink->taken / sink->row_bytes);
  s->have = 0;
}

// Estimates the memory each stage holds, by kind. A predictor's three rows are counted from
// row_length even before png_rows has allocated them.
uint64_t filter_chain_bytes(const pdfFilter* stages, int32_t count) {
  uint64_t total = 0;
  for (int32_t i = 0; stages && i < count; ++i) {
    const pdfFilter& stage = stages[i];
    switch (stage.kind) {
      case PDFSTAGE_ASCII85:
        total += sizeof(ascii85_state);
        break;
      case PDFSTAGE_LZW:
        total += sizeof(lzw_state);
        break;
      case PDFSTAGE_FLATE:
        // zlib's own state and its 32 KiB window.
        total += sizeof(flate_state) + k_zlib_state_bytes;
        break;
      case PDFSTAGE_PREDICTOR:
        if (const auto* s = static_cast<const png_state*>(stage.state))
          total += sizeof(png_state) + 3 * (static_cast<uint64_t>(s->row_length) + 1);
        break;
      case PDFSTAGE_SAMPLES:
        if (const auto* s = static_cast<const sample_state*>(stage.state))
          total += sizeof(sample_state) + (s->row ? s->sink->row_bytes : 0);
        break;
      default:
        total += k_other_stage_bytes;
        break;
    }
  }
  return total;
}

// Takes the buffer away from the sink, so buffer_destroy no longer frees it; the caller then owns
// it.
uint8_t* detach_filter_buffer(pdfFilter* stage) {
  if (!stage || stage->kind != PDFSTAGE_BUFFER || !stage->state) return nullptr;
  auto* s = static_cast<buffer_state*>(stage->state);
  uint8_t* bytes = s->buffer;
  s->buffer = nullptr;
  return bytes;
}

// For Flate with a predictor, this also fills stage+1, so the caller must reserve
// filter_stage_count slots.
int32_t init_filter(int32_t id, pdfFilter* stage, const pdfValue* parms) {
  const char* fn = "init_filter";
  if (!stage) return pdf_set_error(PDFERR_PARAMETER, fn, "filter is null");
  switch (id) {
    case PDFFILTER_ASCII85:
      return init_ascii85_decode(stage);
    case PDFFILTER_LZW:
      return init_lzw_decode(stage, parms);
    case PDFFILTER_FLATE: {
      if (int32_t status = init_flate_decode(stage)) return status;
      return has_predictor(parms) ? init_png_decode(stage + 1, parms) : 0;
    }
    case PDFFILTER_CRYPT:
      return init_crypt_filter(stage);
    default:
      return pdf_set_error(PDFERR_GENERAL, fn, "Unsupported filter %d", id);
  }
}

// On failure, or when there are no filters and no decryption, stages is null and count is 0.
int32_t prepare_stream_filters(pdfFile* document, const pdfValue* stream, int without_decryption,
                               pdfFilter** stages, int32_t* count) {
  const char* fn = "readstream prepare_stream_filters";
  if (!stages) return pdf_set_error(PDFERR_PARAMETER, fn, "filters is null");
  if (!count) return pdf_set_error(PDFERR_PARAMETER, fn, "count is null");
  if (!document) return pdf_set_error(PDFERR_PARAMETER, fn, "file is null");
  *stages = nullptr;
  *count = 0;
  if (!stream || stream->kind != PDFTYPE_STREAM)
    return pdf_set_error(PDFERR_PARAMETER, fn, "stream is null");
  const pdfValue* filter = pdf_stream_get(stream, "Filter");
  const pdfValue* parms = pdf_stream_get(stream, "DecodeParms");
  if (!parms) parms = pdf_stream_get(stream, "DP");

  // The filters in order, with their DecodeParms.
  constexpr int max_filters = 16;
  int32_t ids[max_filters];
  const pdfValue* filter_parms[max_filters];
  int filters = 0;
  int32_t decoding = 0;
  // Checks one filter name and appends it with its parms, counting the slots it will take. Crypt
  // is rejected in any position, and parms that are not a dictionary are dropped.
  auto check = [&](const pdfValue* name, int index, const pdfValue* p) -> int32_t {
    int32_t id = filter_id(name->u.name->text);
    if (!id) return pdf_set_error(PDFERR_GENERAL, fn, "Unsupported filter %s", name->u.name->text);
    if (!filter_supported(id))
      return pdf_set_error(PDFERR_GENERAL, fn, "Unsupported filter %s with id %d",
                           name->u.name->text, id);
    if (id == PDFFILTER_CRYPT)
      return pdf_set_error(PDFERR_GENERAL, fn,
                           index == 0 ? "Crypt filter in stream not yet supported"
                                      : "Crypt filter is not the first in pipeline");
    if (p && p->kind != PDFTYPE_DICTIONARY) p = nullptr;
    ids[filters] = id;
    filter_parms[filters++] = p;
    decoding += filter_stage_count(p, id);
    return 0;
  };
  // In the array form, DecodeParms must be an array of the same length, or absent.
  if (filter && filter->kind == PDFTYPE_ARRAY) {
    const pdfArray* list = filter->u.array;
    if (parms && parms->kind != PDFTYPE_ARRAY)
      return pdf_set_error(PDFERR_GENERAL, fn, "DecodeParms is not an array");
    if (parms && parms->u.array->count != list->count)
      return pdf_set_error(PDFERR_GENERAL, fn,
                           "DecodeParms count is %d mismatch with filter count %d",
                           parms->u.array->count, list->count);
    if (list->count > max_filters)
      return pdf_set_error(PDFERR_GENERAL, fn, "%d filters in pipeline", list->count);
    for (int i = 0; i < list->count; ++i) {
      if (list->items[i]->kind != PDFTYPE_NAME)
        return pdf_set_error(PDFERR_GENERAL, fn, "Element %d of Filters is not a name", i);
      if (int32_t status = check(list->items[i], i, parms ? parms->u.array->items[i] : nullptr))
        return status;
    }
  } else if (filter && filter->kind == PDFTYPE_NAME) {
    const pdfValue* p = parms;
    // In the single-name form, DecodeParms given as an array contributes its first item.
    if (p && p->kind == PDFTYPE_ARRAY) p = p->u.array->count > 0 ? p->u.array->items[0] : nullptr;
    if (int32_t status = check(filter, 0, p)) return status;
  } else if (filter && filter->kind != PDFTYPE_NULL) {
    return pdf_set_error(PDFERR_GENERAL, fn, "Filters is not Array, Name or Null but %d",
                         filter->kind);
  }
  // A document's metadata stays in clear when the Encrypt dictionary says so.
  bool clear_metadata = !document->crypt.encrypt_metadata && pdf_has_type(stream, "Metadata");
  int32_t decrypting = document->encrypted && !without_decryption && !clear_metadata ? 1 : 0;
  int32_t total = decoding + decrypting;
  if (total == 0) return 0;
  // One extra zeroed slot after the decoding stages is left for the sink, and the count returned
  // includes it. Example: an encrypted stream with Filter [/ASCII85Decode /FlateDecode] and
  // Predictor 12 in the second parms gives 1+1+2 = 4 stages plus the slot, 5 in all.
  auto* list =
      static_cast<pdfFilter*>(pdf_calloc(static_cast<size_t>(total) + 1, sizeof(pdfFilter)));
  if (!list) return pdf_set_error(PDFERR_MEMORY, fn, "allocating %d filters", total + 1);
  // Every slot, the sink's included, gets the stream's object number and generation.
  for (int32_t i = 0; i <= total; ++i) {
    list[i].document = document;
    list[i].object_number = stream->object_number;
    list[i].generation = stream->generation;
  }
  int32_t status = 0;
  int32_t at = 0;
  // Decryption comes first, so the decoding stages receive decrypted bytes.
  if (decrypting) status = init_crypt_filter(&list[at++]);
  for (int i = 0; i < filters && status == 0; ++i) {
    status = init_filter(ids[i], &list[at], filter_parms[i]);
    at += filter_stage_count(filter_parms[i], ids[i]);
  }
  // Slots that were never set up keep the null destroy from calloc, so only stages that were set
  // up release anything.
  if (status) {
    free_stream_filters(nullptr, list, total + 1);
    return status;
  }
  *stages = list;
  *count = total + 1;
  return 0;
}

// The error record is local to this call; a failure is turned into the process-wide error record
// through report.
int32_t run_filters(pdfCtx*, pdfFilter* stages, int32_t count, pdfInputStream* reader,
                    uint32_t data_offset, uint32_t data_length) {
  const char* fn = "run_filters";
  if (!stages || count <= 0 || !reader)
    return pdf_set_error(PDFERR_PARAMETER, fn, "filters or input is null");
  pdfFilterError error{};
  for (int32_t i = 0; i < count; ++i) {
    stages[i].error = &error;
    stages[i].next = i + 1 < count ? &stages[i + 1] : nullptr;
  }
  auto report = [&]() {
    return pdf_set_error(PDFERR_GENERAL, fn, "source %d code %d error %s", error.source, error.code,
                         error.text);
  };
  // A sink that holds all it needs ends the run: nothing more is read or decoded.
  auto satisfied = [&](int32_t status) {
    return status == PDF_SINK_SATISFIED && error.satisfied && error.code == 0;
  };
  reset_input_stream(reader);
  uint32_t done = 0;
  while (done < data_length) {
    // Each pass refills the reader at the absolute offset of the next unread byte and feeds at
    // most what remains of data_length.
    fill_input_stream(reader, PDF_SEEK_BEGIN, static_cast<int64_t>(data_offset) + done);
    // A recorded process error is returned. Otherwise the data is taken as ending here, and the
    // stages are finished with what they have.
    if (reader->error || reader->available == 0) {
      int32_t code = pdf_get_error(nullptr);
      if (code) return code;
      break;
    }
    uint32_t piece =
        reader->available < data_length - done ? reader->available : data_length - done;
    if (int32_t status = stages[0].write(&stages[0], reader->cursor, piece)) {
      if (satisfied(status)) return 0;
      return report();
    }
    done += piece;
  }
  // Finishing runs front to back, so each stage's flushed output reaches the next stage before
  // that stage finishes. The last slot, the sink, is not finished here.
  for (int32_t i = 0; i + 1 < count; ++i) {
    if (!stages[i].finish) continue;
    if (int32_t status = stages[i].finish(&stages[i])) {
      if (satisfied(status)) return 0;
      return report();
    }
  }
  // Catches a failure recorded by a stage whose own return value did not carry it.
  if (error.code) return report();
  return 0;
}

// Calls destroy on each stage that has one, then frees the array itself.
void free_stream_filters(pdfCtx*, pdfFilter* stages, int32_t count) {
  if (!stages) return;
  for (int32_t i = 0; i < count; ++i) {
    if (stages[i].destroy) stages[i].destroy(&stages[i]);
  }
  pdf_free(stages);
}
