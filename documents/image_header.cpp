#include "documents/image_header.h"

#include "service/error_text.h"
#include "twain/request_helpers.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// What libpng spends on each row it keeps besides its bytes: the row pointer and the heap's own
// bookkeeping of the row's block.
constexpr uint64_t k_png_row_overhead = 24;
// Chunks before a PNG's image data that are read to find its palette and transparency.
constexpr int k_png_chunks = 4096;
// OpenJPEG reads a file through a buffer of this size.
constexpr uint64_t k_jp2_stream_buffer = 1 << 20;
// libtiff cuts a single uncompressed strip into strips of about this size when it reads.
constexpr uint64_t k_tiff_chopped_strip = 8192;

uint32_t little16(const uint8_t* at) { return static_cast<uint32_t>(at[0] | at[1] << 8); }
uint32_t little32(const uint8_t* at) {
  return little16(at) | static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}
uint32_t big16(const uint8_t* at) { return static_cast<uint32_t>(at[0] << 8 | at[1]); }
uint32_t big32(const uint8_t* at) { return big16(at) << 16 | big16(at + 2); }

// The bytes of a file or of a buffer, read at an offset; every read is checked against the size.
// A file is read through a window, as the readers walk it in small steps.
struct byte_source {
  int fd = -1;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  mutable std::vector<uint8_t> window;
  mutable uint64_t window_at = 0;

  bool read(uint64_t offset, void* out, uint64_t count) const {
    if (offset > size || count > size - offset) return false;
    if (count == 0) return true;
    if (data != nullptr) {
      std::memcpy(out, data + offset, count);
      return true;
    }
    if (count <= k_window) {
      if (window.empty() || offset < window_at || offset + count > window_at + window.size()) {
        window.resize(std::min<uint64_t>(k_window, size - offset));
        if (!read_file(offset, window.data(), window.size())) {
          window.clear();
          return false;
        }
        window_at = offset;
      }
      std::memcpy(out, window.data() + (offset - window_at), count);
      return true;
    }
    return read_file(offset, out, count);
  }

 private:
  static constexpr uint64_t k_window = 65536;

  bool read_file(uint64_t offset, void* out, uint64_t count) const {
    auto* to = static_cast<uint8_t*>(out);
    while (count > 0) {
      ssize_t got = pread(fd, to, count, static_cast<off_t>(offset));
      if (got <= 0) return false;
      to += got;
      offset += static_cast<uint64_t>(got);
      count -= static_cast<uint64_t>(got);
    }
    return true;
  }
};

struct file_source {
  byte_source source;
  explicit file_source(const char* path) {
    source.fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (source.fd >= 0 && fstat(source.fd, &status) == 0 && S_ISREG(status.st_mode))
      source.size = static_cast<uint64_t>(status.st_size);
  }
  ~file_source() {
    if (source.fd >= 0) close(source.fd);
  }
  file_source(const file_source&) = delete;
  file_source& operator=(const file_source&) = delete;
  bool ok() const { return source.fd >= 0 && source.size > 0; }
};

// Where the decoder reads from: a file it streams (pixRead), or a buffer it is handed.
enum class held { streamed, buffer };

// What a parser learns of a page; the store's part and the total are added at the end.
struct page_form {
  uint32_t width = 0;
  uint32_t height = 0;
  int depth = 0;
  bool colormap = false;
  bool colour = false;
  page_cost cost{};
};

void finish(int format, page_form form, image_header* header) {
  *header = image_header{};
  header->format = format;
  header->width = form.width;
  header->height = form.height;
  header->depth = form.depth;
  header->colormap = form.colormap;
  header->colour = form.colour;
  form.cost.image = image_bytes(form.width, form.height, static_cast<uint64_t>(form.depth));
  form.cost.store = store_bytes(form.width, form.height, form.depth, form.colormap, form.colour);
  header->cost = form.cost;
  header->cost_bytes = page_cost_peak(form.cost);
}

// What pixRemoveColormap (based on the source) makes of a table: 32-bit colour, 8-bit gray, or
// for 1-bit images the 1-bit image itself.
int without_table(int depth, bool colour) { return colour ? 32 : depth == 1 ? 1 : 8; }

// ---- PNG: libpng keeps every row of the image (Leptonica reads a PNG whole), 16-bit samples cut
// to 8; Leptonica makes 32-bit images of colour, gray with alpha and of any transparency.

int read_png(const byte_source& in, page_form* form) {
  uint8_t head[33];
  if (!in.read(0, head, sizeof head) || std::memcmp(head + 12, "IHDR", 4) != 0) return 1;
  uint32_t width = big32(head + 16), height = big32(head + 20);
  int bits = head[24], type = head[25];
  int channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
  if (width == 0 || height == 0 || bits < 1 || bits > 16) return 1;
  bool transparency = false, colour = false;
  // The chunks before the image data: the palette and the transparency. A file of more chunks
  // than any image has is taken to hold both.
  int chunks = 0;
  for (uint64_t at = 33; at + 8 <= in.size;) {
    if (++chunks > k_png_chunks) {
      transparency = colour = true;
      break;
    }
    uint8_t chunk[8];
    if (!in.read(at, chunk, sizeof chunk)) break;
    uint32_t length = big32(chunk);
    if (std::memcmp(chunk + 4, "IDAT", 4) == 0 || std::memcmp(chunk + 4, "IEND", 4) == 0) break;
    if (std::memcmp(chunk + 4, "tRNS", 4) == 0) transparency = true;
    if (std::memcmp(chunk + 4, "PLTE", 4) == 0 && length <= 768) {
      uint8_t palette[768];
      if (in.read(at + 8, palette, length)) {
        for (uint32_t i = 0; i + 2 < length; i += 3)
          colour = colour || palette[i] != palette[i + 1] || palette[i] != palette[i + 2];
      }
    }
    at += 12 + uint64_t{length};
  }
  form->width = width;
  form->height = height;
  uint64_t row_bits = cost_times(width, static_cast<uint64_t>(channels) * std::min(bits, 8));
  uint64_t file_row =
      cost_add(cost_ceil_div(cost_times(width, static_cast<uint64_t>(channels) * bits), 8), 1);
  form->cost.decoder =
      cost_add(cost_times(height, cost_add(cost_ceil_div(row_bits, 8), k_png_row_overhead)),
               cost_times(2, file_row));
  int first = channels == 1 ? std::min(bits, 8) : 32;
  if (channels == 1 && transparency) {
    // The image is made first, then made again at 32 bits with its alpha.
    form->cost.decoder = cost_add(form->cost.decoder, image_bytes(width, height, first));
    form->depth = 32;
  } else if (type == 3 && first == 1) {
    form->cost.decoder = cost_add(form->cost.decoder, image_bytes(width, height, 1));
    form->depth = without_table(1, colour);
  } else {
    form->depth = first;
    form->colormap = type == 3;
    form->colour = colour;
  }
  return 0;
}

// ---- JPEG: libjpeg holds a whole-image coefficient buffer (2 bytes a sample, each component at
// its sampling, in whole blocks of its MCU) when the file has several scans (progressive, or
// components in scans of their own); otherwise a few rows of MCUs.

int read_jpeg(const byte_source& in, page_form* form) {
  uint8_t head[2];
  if (!in.read(0, head, 2) || head[0] != 0xFF || head[1] != 0xD8) return 1;
  struct component {
    int h, v;
  };
  std::vector<component> components;
  uint32_t width = 0, height = 0;
  bool progressive = false;
  int scan_components = 0;
  for (uint64_t at = 2; at + 4 <= in.size;) {
    uint8_t marker[4];
    if (!in.read(at, marker, 2)) break;
    if (marker[0] != 0xFF || marker[1] == 0xFF) {  // bytes libjpeg skips, or fill
      at += 1;
      continue;
    }
    if (marker[1] == 0x01 || (marker[1] >= 0xD0 && marker[1] <= 0xD8)) {
      at += 2;
      continue;
    }
    if (marker[1] == 0xD9 || !in.read(at + 2, marker + 2, 2)) break;
    uint32_t length = big16(marker + 2);
    if (length < 2) return 1;
    uint8_t segment[8 + 3 * 255] = {};
    uint32_t wanted = std::min<uint32_t>(length - 2, sizeof segment);
    bool frame = marker[1] >= 0xC0 && marker[1] <= 0xCF && marker[1] != 0xC4 && marker[1] != 0xC8 &&
                 marker[1] != 0xCC;
    if (frame && components.empty()) {
      if (!in.read(at + 4, segment, wanted) || wanted < 6) return 1;
      height = big16(segment + 1);
      width = big16(segment + 3);
      int count = segment[5];
      if (count == 0 || wanted < 6u + 3u * static_cast<uint32_t>(count)) return 1;
      for (int c = 0; c < count; ++c) {
        int sampling = segment[6 + 3 * c + 1];
        components.push_back({std::max(sampling >> 4, 1), std::max(sampling & 15, 1)});
      }
      progressive =
          marker[1] == 0xC2 || marker[1] == 0xC6 || marker[1] == 0xCA || marker[1] == 0xCE;
    }
    if (marker[1] == 0xDA) {
      if (in.read(at + 4, segment, 1)) scan_components = segment[0];
      break;
    }
    at += 2 + uint64_t{length};
  }
  if (components.empty() || width == 0 || height == 0) return 1;
  int count = static_cast<int>(components.size());
  int most_h = 1, most_v = 1;
  for (const component& c : components) {
    most_h = std::max(most_h, c.h);
    most_v = std::max(most_v, c.v);
  }
  form->width = width;
  form->height = height;
  form->depth = count == 1 ? 8 : 32;
  uint64_t padded = cost_ceil_div(width, 8u * most_h) * 8u * most_h;
  // The MCU rows of sequential decoding, with their context and the upsampled rows, and
  // Leptonica's row of samples.
  uint64_t working =
      cost_add(cost_times(cost_times(padded, 3u * 8u * most_v), count), cost_times(width, count));
  if (progressive || (count > 1 && scan_components < count)) {
    for (const component& c : components) {
      uint64_t blocks_wide = cost_ceil_div(cost_ceil_div(cost_times(width, c.h), most_h), 8);
      uint64_t blocks_high = cost_ceil_div(cost_ceil_div(cost_times(height, c.v), most_v), 8);
      blocks_wide = cost_ceil_div(blocks_wide, c.h) * c.h;
      blocks_high = cost_ceil_div(blocks_high, c.v) * c.v;
      working = cost_add(working, cost_times(cost_times(blocks_wide, blocks_high), 128));
    }
  }
  form->cost.decoder = working;
  return 0;
}

// ---- GIF: Leptonica reads the file whole; the decoder fills a buffer of a byte a pixel for every
// frame before Leptonica makes the image of the first (its depth from its colour table).

// Skips a chain of GIF data sub-blocks from at; false when the data ends first.
bool skip_sub_blocks(const byte_source& in, uint64_t* at) {
  for (;;) {
    uint8_t size = 0;
    if (!in.read(*at, &size, 1)) return false;
    *at += 1 + uint64_t{size};
    if (size == 0) return true;
  }
}

int gif_depth(int colours) { return colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8; }

bool table_has_colour(const byte_source& in, uint64_t at, int colours) {
  std::vector<uint8_t> table(3 * static_cast<size_t>(colours));
  if (!in.read(at, table.data(), table.size())) return true;
  for (size_t i = 0; i + 2 < table.size(); i += 3)
    if (table[i] != table[i + 1] || table[i] != table[i + 2]) return true;
  return false;
}

int read_gif(const byte_source& in, page_form* form) {
  uint8_t screen[13];
  if (!in.read(0, screen, sizeof screen)) return 1;
  auto colours = [](uint8_t flags) { return (flags & 0x80) != 0 ? 2 << (flags & 7) : 0; };
  int global_colours = colours(screen[10]);
  uint64_t at = 13 + 3 * static_cast<uint64_t>(global_colours);
  bool first = true;
  uint64_t frames = 0;
  // The walk stops where the decoder would stop (a record it does not know, the file's end) and
  // as soon as the frames pass the cap.
  for (;;) {
    uint8_t record = 0;
    if (!in.read(at, &record, 1)) break;
    at += 1;
    if (record == 0x21) {  // an extension: its label, then its data
      at += 1;
      if (!skip_sub_blocks(in, &at)) break;
      continue;
    }
    if (record != 0x2C) break;  // the trailer, the file's end or damage
    uint8_t descriptor[9];
    if (!in.read(at, descriptor, sizeof descriptor)) break;
    at += sizeof descriptor;
    uint32_t width = little16(descriptor + 4);
    uint32_t height = little16(descriptor + 6);
    int local_colours = colours(descriptor[8]);
    frames = cost_add(frames, uint64_t{width} * height);
    if (first) {
      int table = local_colours != 0 ? local_colours : global_colours;
      form->width = width;
      form->height = height;
      form->depth = gif_depth(table);
      form->colormap = true;
      form->colour = local_colours != 0 ? table_has_colour(in, at, local_colours)
                                        : table_has_colour(in, 13, global_colours);
      first = false;
    }
    if (frames > PAGE_DECODED_MAX_BYTES) break;
    at += 3 * static_cast<uint64_t>(local_colours) + 1;  // the table, the code size
    if (!skip_sub_blocks(in, &at)) break;
  }
  if (first || form->width == 0 || form->height == 0) return 1;
  form->cost.input = in.size;
  form->cost.decoder = frames;
  return 0;
}

// ---- BMP: Leptonica reads the file whole; up to 8 bits it keeps the colour table, beyond it
// makes 32-bit colour. A negative height means rows from the top.

int read_bmp(const byte_source& in, page_form* form) {
  uint8_t head[54] = {};
  if (!in.read(0, head, 30)) return 1;
  uint32_t info_size = little32(head + 14);
  uint32_t width = 0, height = 0, bits = 0, used = 0;
  if (info_size == 12) {
    width = little16(head + 18);
    height = little16(head + 20);
    bits = little16(head + 24);
  } else {
    auto magnitude = [](uint32_t value) { return (value & 0x80000000u) != 0 ? ~value + 1 : value; };
    width = magnitude(little32(head + 18));
    height = magnitude(little32(head + 22));
    bits = little16(head + 28);
    if (in.read(0, head, sizeof head)) used = little32(head + 46);
  }
  if (width == 0 || height == 0 || bits == 0) return 1;
  form->width = width;
  form->height = height;
  form->cost.input = in.size;
  if (bits <= 8) {
    form->depth = static_cast<int>(stored_depth(static_cast<int>(bits), 1));
    form->colormap = true;
    uint32_t colours = used != 0 && used <= 256 ? used : 1u << bits;
    uint32_t entry = info_size == 12 ? 3 : 4;
    std::vector<uint8_t> table(size_t{colours} * entry);
    form->colour = true;
    if (in.read(14 + uint64_t{info_size}, table.data(), table.size())) {
      form->colour = false;
      for (size_t i = 0; i + 2 < table.size(); i += entry)
        form->colour = form->colour || table[i] != table[i + 1] || table[i] != table[i + 2];
    }
  } else {
    form->depth = 32;
  }
  return 0;
}

// ---- WebP: Leptonica reads the file whole and has it decoded into its 32-bit image; a lossless
// image is decoded into an ARGB copy of its own first, and an alpha plane takes a byte a pixel
// (and another while it is decoded losslessly).

int read_webp(const byte_source& in, page_form* form) {
  uint8_t head[12];
  if (!in.read(0, head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WEBP", 4) != 0)
    return 1;
  bool lossless = false, alpha = false, sized = false;
  uint32_t width = 0, height = 0;
  for (uint64_t at = 12; at + 8 <= in.size;) {
    uint8_t chunk[20] = {};
    if (!in.read(at, chunk, 8)) break;
    uint32_t length = little32(chunk + 4);
    uint64_t data = at + 8;
    if (std::memcmp(chunk, "VP8X", 4) == 0 && in.read(data, chunk + 8, 10)) {
      alpha = (chunk[8] & 0x10) != 0;
      width = 1 + (little32(chunk + 12) & 0xFFFFFF);
      height = 1 + (little32(chunk + 15) & 0xFFFFFF);
      sized = true;
    } else if (std::memcmp(chunk, "ALPH", 4) == 0) {
      alpha = true;
    } else if (std::memcmp(chunk, "VP8L", 4) == 0) {
      lossless = true;
      if (!sized && in.read(data, chunk + 8, 5) && chunk[8] == 0x2F) {
        uint32_t bits = little32(chunk + 9);
        width = 1 + (bits & 0x3FFF);
        height = 1 + (bits >> 14 & 0x3FFF);
        alpha = (bits >> 28 & 1) != 0;
        sized = true;
      }
      break;
    } else if (std::memcmp(chunk, "VP8 ", 4) == 0) {
      if (!sized && in.read(data, chunk + 8, 10)) {
        width = little16(chunk + 14) & 0x3FFF;
        height = little16(chunk + 16) & 0x3FFF;
        sized = true;
      }
      break;
    }
    at = data + length + (length & 1);
  }
  if (!sized || width == 0 || height == 0) return 1;
  form->width = width;
  form->height = height;
  form->depth = 32;
  form->cost.input = in.size;
  uint64_t pixels = uint64_t{width} * height;
  // Lossless: the ARGB copy and its cache rows; lossy: the macroblock rows.
  form->cost.decoder = lossless ? cost_add(cost_times(pixels, 4), cost_times(width, 4 * 17))
                                : cost_times(cost_ceil_div(width, 16) * 16, 3 * 32);
  if (alpha && !lossless) form->cost.decoder = cost_add(form->cost.decoder, cost_times(pixels, 2));
  return 0;
}

// ---- JPEG 2000: OpenJPEG holds an int32 a sample of every component (another tile's worth when
// there are several tiles; a subsampled component is made full size), and the tile's codestream.

int read_siz(const byte_source& in, uint64_t at, page_form* form) {
  uint8_t siz[40];
  if (!in.read(at, siz, sizeof siz) || siz[0] != 0xFF || siz[1] != 0x51) return 1;
  const uint8_t* p = siz + 4;
  uint64_t x = big32(p + 2), y = big32(p + 6), x0 = big32(p + 10), y0 = big32(p + 14);
  uint64_t tile_w = big32(p + 18), tile_h = big32(p + 22), tile_x0 = big32(p + 26),
           tile_y0 = big32(p + 30);
  uint32_t count = big16(p + 34);
  if (x <= x0 || y <= y0 || count == 0 || count > 16384 || tile_w == 0 || tile_h == 0) return 1;
  std::vector<uint8_t> components(3 * size_t{count});
  if (!in.read(at + sizeof siz, components.data(), components.size())) return 1;
  form->width = static_cast<uint32_t>(std::min<uint64_t>(x - x0, UINT32_MAX));
  form->height = static_cast<uint32_t>(std::min<uint64_t>(y - y0, UINT32_MAX));
  form->depth = count == 1 ? 8 : 32;
  uint64_t tiles = cost_times(cost_ceil_div(x - std::min(x, tile_x0), tile_w),
                              cost_ceil_div(y - std::min(y, tile_y0), tile_h));
  uint64_t samples = 0, tile_samples = 0;
  bool subsampled = false;
  for (uint32_t c = 0; c < count; ++c) {
    uint64_t dx = std::max<uint8_t>(components[3 * c + 1], 1);
    uint64_t dy = std::max<uint8_t>(components[3 * c + 2], 1);
    subsampled = subsampled || dx > 1 || dy > 1;
    samples = cost_add(samples, cost_times(cost_ceil_div(x, dx) - cost_ceil_div(x0, dx),
                                           cost_ceil_div(y, dy) - cost_ceil_div(y0, dy)));
    tile_samples =
        cost_add(tile_samples, cost_times(cost_ceil_div(tile_w, dx), cost_ceil_div(tile_h, dy)));
  }
  uint64_t working = samples;
  if (tiles > 1) working = cost_add(working, tile_samples);
  if (subsampled)
    working = cost_add(working, cost_times(uint64_t{form->width} * form->height, count));
  form->cost.decoder = cost_times(working, 4);
  form->cost.input = cost_add(in.size, k_jp2_stream_buffer);
  return 0;
}

int read_jp2(const byte_source& in, page_form* form) {
  uint8_t head[12];
  if (!in.read(0, head, sizeof head)) return 1;
  if (head[0] == 0xFF && head[1] == 0x4F) return read_siz(in, 2, form);
  // Boxes: length, type, then a 64-bit length when the first is 1; the codestream is "jp2c".
  for (uint64_t at = 0; at + 8 <= in.size;) {
    uint8_t box[16];
    if (!in.read(at, box, 8)) return 1;
    uint64_t length = big32(box), header = 8;
    if (length == 1) {
      if (!in.read(at + 8, box + 8, 8)) return 1;
      length = uint64_t{big32(box + 8)} << 32 | big32(box + 12);
      header = 16;
    }
    if (std::memcmp(box + 4, "jp2c", 4) == 0) return read_siz(in, at + header + 2, form);
    if (length == 0 || length < header) return 1;
    at += length;
  }
  return 1;
}

// ---- TIFF, read by hand (classic and BigTIFF): the directory's tags that say what decoding it
// takes, and the next directory as the file holds it.

struct tiff_layout {
  bool big_endian = false;
  bool bigtiff = false;
  uint64_t first = 0;
};

struct tiff_directory {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits = 1;
  uint32_t samples = 1;
  uint32_t compression = 1;
  uint32_t photometric = 0;
  uint32_t planar = 1;
  uint32_t orientation = 1;
  uint64_t rows_per_strip = UINT32_MAX;
  uint64_t strips = 0;
  uint64_t strip_bytes = 0;    // all of them
  uint64_t largest_strip = 0;  // the largest one
  bool tiled = false;
  bool colormap = false;
  bool colour = false;
  uint64_t offset = 0;
  uint64_t next = 0;
};

uint64_t get(const uint8_t* at, int size, bool big) {
  uint64_t value = 0;
  for (int i = 0; i < size; ++i) value |= uint64_t{at[big ? size - 1 - i : i]} << (8 * i);
  return value;
}

int tiff_type_size(uint32_t type) {
  switch (type) {
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;
    case 5:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18:
      return 8;
    default:
      return 1;
  }
}

int read_tiff_layout(const byte_source& in, tiff_layout* layout) {
  uint8_t head[16];
  if (!in.read(0, head, 8)) return 1;
  if (!(head[0] == 'I' && head[1] == 'I') && !(head[0] == 'M' && head[1] == 'M')) return 1;
  layout->big_endian = head[0] == 'M';
  uint64_t magic = get(head + 2, 2, layout->big_endian);
  if (magic == 42) {
    layout->first = get(head + 4, 4, layout->big_endian);
  } else if (magic == 43) {
    if (!in.read(0, head, 16) || get(head + 4, 2, layout->big_endian) != 8) return 1;
    layout->bigtiff = true;
    layout->first = get(head + 8, 8, layout->big_endian);
  } else {
    return 1;
  }
  return layout->first == 0 ? 1 : 0;
}

// Calls each(value) for the values of an entry, read in pieces; false when they cannot be read.
template <typename Each>
bool tiff_values(const byte_source& in, const tiff_layout& layout, const uint8_t* entry,
                 Each each) {
  int field = layout.bigtiff ? 8 : 4;
  uint32_t type = static_cast<uint32_t>(get(entry + 2, 2, layout.big_endian));
  uint64_t count = get(entry + 4, layout.bigtiff ? 8 : 4, layout.big_endian);
  const uint8_t* inline_values = entry + (layout.bigtiff ? 12 : 8);
  int size = tiff_type_size(type);
  if (type != 1 && type != 3 && type != 4 && type != 16) return false;
  uint64_t bytes = cost_times(count, static_cast<uint64_t>(size));
  if (bytes <= static_cast<uint64_t>(field)) {
    for (uint64_t i = 0; i < count; ++i)
      each(get(inline_values + i * size, size, layout.big_endian));
    return true;
  }
  uint64_t at = get(inline_values, field, layout.big_endian);
  if (at > in.size || bytes > in.size - at) return false;
  uint8_t piece[4096];
  for (uint64_t done = 0; done < bytes;) {
    uint64_t n = std::min<uint64_t>(sizeof piece, bytes - done);
    if (!in.read(at + done, piece, n)) return false;
    for (uint64_t i = 0; i + size <= n; i += size) each(get(piece + i, size, layout.big_endian));
    done += n;
  }
  return true;
}

int read_tiff_dir(const byte_source& in, const tiff_layout& layout, uint64_t offset,
                  tiff_directory* dir) {
  *dir = tiff_directory{};
  dir->offset = offset;
  int count_size = layout.bigtiff ? 8 : 2;
  int entry_size = layout.bigtiff ? 20 : 12;
  int pointer_size = layout.bigtiff ? 8 : 4;
  uint8_t head[8];
  if (!in.read(offset, head, static_cast<uint64_t>(count_size))) return 1;
  uint64_t count = get(head, count_size, layout.big_endian);
  if (count == 0 || count > 65535) return 1;
  std::vector<uint8_t> entries(count * static_cast<uint64_t>(entry_size) + pointer_size);
  if (!in.read(offset + count_size, entries.data(), entries.size())) return 1;
  dir->next = get(entries.data() + count * entry_size, pointer_size, layout.big_endian);
  bool have_width = false, have_height = false;
  bool table_read = false;
  uint64_t table_entries = 0;
  std::vector<uint64_t> table;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* entry = entries.data() + i * entry_size;
    uint32_t tag = static_cast<uint32_t>(get(entry, 2, layout.big_endian));
    uint64_t first = 0;
    bool any = false;
    auto take_first = [&](uint64_t value) {
      if (!any) first = value;
      any = true;
    };
    switch (tag) {
      case 256:
      case 257:
      case 258:
      case 259:
      case 262:
      case 274:
      case 277:
      case 278:
      case 284:
        if (!tiff_values(in, layout, entry, take_first) || !any) break;
        switch (tag) {
          case 256:
            dir->width = static_cast<uint32_t>(first);
            have_width = true;
            break;
          case 257:
            dir->height = static_cast<uint32_t>(first);
            have_height = true;
            break;
          case 258:
            dir->bits = static_cast<uint32_t>(first);
            break;
          case 259:
            dir->compression = static_cast<uint32_t>(first);
            break;
          case 262:
            dir->photometric = static_cast<uint32_t>(first);
            break;
          case 274:
            dir->orientation = static_cast<uint32_t>(first);
            break;
          case 277:
            dir->samples = static_cast<uint32_t>(first);
            break;
          case 278:
            dir->rows_per_strip = first;
            break;
          default:  // 284
            dir->planar = static_cast<uint32_t>(first);
            break;
        }
        break;
      case 322:
      case 323:
        dir->tiled = true;
        break;
      case 279:
      case 325:  // strip or tile byte counts
        tiff_values(in, layout, entry, [dir](uint64_t bytes) {
          dir->strips += 1;
          dir->strip_bytes = cost_add(dir->strip_bytes, bytes);
          dir->largest_strip = std::max(dir->largest_strip, bytes);
        });
        break;
      case 320:  // red, then green, then blue, 16 bits each; Leptonica takes the high bytes
        dir->colormap = true;
        table.clear();
        if (tiff_values(in, layout, entry, [&table](uint64_t v) {
              if (table.size() < 3 * 65536) table.push_back(v >> 8);
            })) {
          table_entries = table.size() / 3;
          table_read = true;
        }
        break;
      default:
        break;
    }
  }
  if (!have_width || !have_height || dir->width == 0 || dir->height == 0) return 1;
  dir->colour = dir->colormap;
  if (table_read) {
    dir->colour = false;
    for (uint64_t e = 0; e < table_entries; ++e)
      dir->colour = dir->colour || table[e] != table[table_entries + e] ||
                    table[e] != table[2 * table_entries + e];
  }
  dir->strip_bytes = std::min(dir->strip_bytes, in.size);
  dir->largest_strip = std::min(dir->largest_strip, in.size);
  return 0;
}

// Samples of a pixel as libtiff decodes them (JPEG-compressed YCbCr comes out as RGB), and the
// bytes of a row.
uint32_t tiff_decoded_samples(const tiff_directory& dir) {
  return dir.compression == 7 && dir.photometric == 6 ? 3 : std::min<uint32_t>(dir.samples, 64);
}
uint64_t tiff_row_bytes(const tiff_directory& dir) {
  return cost_ceil_div(cost_times(dir.width, cost_times(tiff_decoded_samples(dir), dir.bits)), 8);
}

// The directory as pixReadFromTiffStream decodes it: one or two samples a row at a time into the
// image, three or four through an RGBA raster of its own (4 bytes a pixel) a strip at a time (a
// single uncompressed strip is cut small as it is read); a 1-bit colour table is taken away at
// once; orientations 5 to 8 rotate the image into a copy.
void leptonica_tiff(const tiff_directory& dir, page_form* form) {
  form->width = dir.width;
  form->height = dir.height;
  uint64_t pixels = uint64_t{dir.width} * dir.height;
  int depth = dir.samples == 1 ? static_cast<int>(dir.bits) : 32;
  uint64_t row = tiff_row_bytes(dir);
  uint64_t working = image_bytes(dir.width, 1, static_cast<uint64_t>(std::max(depth, 1)));
  if (dir.samples >= 3) {
    uint64_t strip = dir.compression == 1 && dir.strips <= 1
                         ? std::max(row, k_tiff_chopped_strip)
                         : cost_times(row, std::min<uint64_t>(dir.rows_per_strip, dir.height));
    working = cost_add(cost_times(pixels, 4), strip);
  }
  form->depth = depth;
  if (dir.colormap && dir.samples == 1 && dir.bits <= 8) {
    if (dir.bits == 1) {
      working = cost_add(working, image_bytes(dir.width, dir.height, 1));
      form->depth = without_table(1, dir.colour);
    } else {
      form->colormap = true;
      form->colour = dir.colour;
    }
  }
  if (dir.orientation >= 5 && dir.orientation <= 8)
    working =
        cost_add(working, image_bytes(dir.width, dir.height, static_cast<uint64_t>(form->depth)));
  form->cost.decoder = working;
}

int read_tiff_at(const byte_source& in, uint64_t offset, held where, image_header* header,
                 int format) {
  tiff_layout layout;
  if (read_tiff_layout(in, &layout) != 0) return 1;
  tiff_directory dir;
  if (read_tiff_dir(in, layout, offset == 0 ? layout.first : offset, &dir) != 0) return 1;
  page_form form;
  leptonica_tiff(dir, &form);
  // Read from a file, the strips of the page come into memory as they decode; a buffer is
  // held whole.
  form.cost.input = where == held::buffer ? in.size : dir.strip_bytes;
  finish(format, form, header);
  header->directory = dir.offset;
  header->next_directory = dir.next;
  return 0;
}

// ---- Formats whose decoder holds nothing beyond the image: Leptonica's own header reader.

int read_plain(const byte_source& in, const char* path, int format, page_form* form) {
  l_int32 width = 0, height = 0, bits = 0, samples = 0, colour_map = 0, found = format;
  int rc = in.data != nullptr
               ? pixReadHeaderMem(in.data, in.size, &found, &width, &height, &bits, &samples,
                                  &colour_map)
               : pixReadHeader(path, &found, &width, &height, &bits, &samples, &colour_map);
  if (rc != 0 || width <= 0 || height <= 0) return 1;
  form->width = static_cast<uint32_t>(width);
  form->height = static_cast<uint32_t>(height);
  form->depth = stored_depth(bits, samples);
  form->colormap = colour_map != 0;
  form->colour = form->colormap;
  // Leptonica's serialised images are read whole.
  if (format == IFF_SPIX) form->cost.input = in.size;
  return 0;
}

int read_header(const byte_source& in, const char* path, held where, int format,
                image_header* header) {
  *header = image_header{};
  if (is_tiff_format(format)) return read_tiff_at(in, 0, where, header, format);
  page_form form;
  int rc = 1;
  switch (format) {
    case IFF_PNG:
      rc = read_png(in, &form);
      break;
    case IFF_JFIF_JPEG:
      rc = read_jpeg(in, &form);
      break;
    case IFF_GIF:
      rc = read_gif(in, &form);
      break;
    case IFF_BMP:
      rc = read_bmp(in, &form);
      break;
    case IFF_WEBP:
      rc = read_webp(in, &form);
      break;
    case IFF_JP2:
      rc = read_jp2(in, &form);
      break;
    case IFF_PNM:
    case IFF_SPIX:
      rc = read_plain(in, path, format, &form);
      break;
    default:
      return 1;
  }
  if (rc != 0) return 1;
  if (where == held::buffer) form.cost.input = std::max(form.cost.input, in.size);
  finish(format, form, header);
  return 0;
}

}  // namespace

int read_image_header(const char* path, image_header* header) {
  if (path == nullptr || header == nullptr) return 1;
  *header = image_header{};
  file_source file(path);
  l_int32 format = IFF_UNKNOWN;
  if (!file.ok() || findFileFormat(path, &format) != 0) return 1;
  return read_header(file.source, path, held::streamed, format, header);
}

int read_image_header_mem(const uint8_t* data, size_t size, image_header* header) {
  if (data == nullptr || header == nullptr) return 1;
  *header = image_header{};
  l_int32 format = IFF_UNKNOWN;
  if (size < 12 || findFileFormatBuffer(data, &format) != 0) return 1;
  byte_source memory;
  memory.data = data;
  memory.size = size;
  return read_header(memory, nullptr, held::buffer, format, header);
}

int read_tiff_directory_header(const char* path, uint64_t offset, image_header* header) {
  if (path == nullptr || header == nullptr) return 1;
  *header = image_header{};
  file_source file(path);
  if (!file.ok()) return 1;
  return read_tiff_at(file.source, offset, held::streamed, header, IFF_TIFF);
}

int read_split_page_header(const uint8_t* data, size_t size, image_header* header) {
  if (data == nullptr || header == nullptr) return 1;
  *header = image_header{};
  byte_source memory;
  memory.data = data;
  memory.size = size;
  tiff_layout layout;
  tiff_directory dir;
  if (read_tiff_layout(memory, &layout) != 0 ||
      read_tiff_dir(memory, layout, layout.first, &dir) != 0)
    return 1;
  header->format = IFF_TIFF;
  header->width = dir.width;
  header->height = dir.height;
  header->depth = static_cast<int>(tiff_decoded_samples(dir) * std::min<uint32_t>(dir.bits, 64));
  header->directory = dir.offset;
  header->next_directory = dir.next;
  // The page and libtiff's copy of its largest strip; the whole page decoded.
  header->cost.input = cost_add(size, dir.largest_strip);
  header->cost.decoder = cost_times(tiff_row_bytes(dir), dir.height);
  header->cost_bytes = page_cost_peak(header->cost);
  return 0;
}

int read_ojpeg_header(const uint8_t* jpeg, size_t jpeg_size, size_t page_size,
                      image_header* header) {
  if (read_image_header_mem(jpeg, jpeg_size, header) != 0) return 1;
  header->cost.input = cost_add(header->cost.input, page_size);
  header->cost.store = 0;
  header->cost_bytes = page_cost_peak(header->cost);
  return 0;
}

int image_too_large(const image_header& header, char* error) {
  if (header.cost_bytes <= PAGE_DECODED_MAX_BYTES) return 0;
  error_text_set(error,
                 "image too large to decode: %u x %u pixels at depth %d take %llu bytes, more "
                 "than the %llu allowed",
                 header.width, header.height, header.depth,
                 static_cast<unsigned long long>(header.cost_bytes),
                 static_cast<unsigned long long>(PAGE_DECODED_MAX_BYTES));
  return 1;
}
