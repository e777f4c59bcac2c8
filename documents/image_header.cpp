#include "documents/image_header.h"

#include "documents/jpeg_markers.h"
#include "documents/library_messages.h"
#include "documents/tiff_page_decode.h"
#include "documents/tiff_source.h"
#include "service/error_text.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// What libpng spends on each row it keeps besides its bytes: the row pointer and the heap's own
// bookkeeping of the row's block.
constexpr uint64_t k_png_row_overhead = 24;
// OpenJPEG reads a file through a buffer of this size.
constexpr uint64_t k_jp2_stream_buffer = 1 << 20;

uint32_t little16(const uint8_t* at) { return static_cast<uint32_t>(at[0] | at[1] << 8); }
uint32_t little32(const uint8_t* at) {
  return little16(at) | static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}
uint32_t big16(const uint8_t* at) { return static_cast<uint32_t>(at[0] << 8 | at[1]); }
uint32_t big32(const uint8_t* at) { return big16(at) << 16 | big16(at + 2); }
// A number of `size` bytes in the file's order.
uint64_t file_number(const uint8_t* at, int size, bool big) {
  uint64_t value = 0;
  for (int i = 0; i < size; ++i) value |= uint64_t{at[big ? size - 1 - i : i]} << (8 * i);
  return value;
}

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

// ---- PNG, read by libpng, which decodes it: its header and the chunks before the image data (the
// palette, the transparency). libpng keeps every row of the image (Leptonica reads a PNG whole),
// 16-bit samples cut to 8; Leptonica makes 32-bit images of colour, gray with alpha and of any
// transparency.

struct png_fields {
  uint32_t width = 0;
  uint32_t height = 0;
  int bits = 0;
  int type = 0;
  bool transparency = false;
  bool colour = false;
};

// libpng reads through this, and fails through a long jump (its own way) on anything it refuses;
// what it says goes to the tally, as the decode's will.
struct png_reader {
  const byte_source* in;
  uint64_t position;
};

void png_read_bytes(png_structp png, png_bytep out, size_t count) {
  auto* reader = static_cast<png_reader*>(png_get_io_ptr(png));
  if (!reader->in->read(reader->position, out, count)) png_error(png, "the file ends");
  reader->position += count;
}

// The header's fields; a long jump out of libpng lands here with nothing but the pointers the
// caller holds.
int png_header_guarded(png_structp png, png_infop info, png_fields* fields) {
  if (setjmp(png_jmpbuf(png)) != 0) return 1;
  png_read_info(png, info);
  fields->width = png_get_image_width(png, info);
  fields->height = png_get_image_height(png, info);
  fields->bits = png_get_bit_depth(png, info);
  fields->type = png_get_color_type(png, info);
  fields->transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_colorp palette = nullptr;
  int entries = 0;
  if (png_get_PLTE(png, info, &palette, &entries) != 0 && palette != nullptr) {
    for (int i = 0; i < entries; ++i)
      fields->colour =
          fields->colour || palette[i].red != palette[i].green || palette[i].red != palette[i].blue;
  }
  return 0;
}

int read_png_fields(const byte_source& in, png_fields* fields) {
  png_structp png = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, nullptr, library_messages_png_error, library_messages_png_warning);
  if (png == nullptr) return 1;
  png_infop info = png_create_info_struct(png);
  png_reader reader{&in, 0};
  int rc = 1;
  if (info != nullptr) {
    png_set_read_fn(png, &reader, png_read_bytes);
    rc = png_header_guarded(png, info, fields);
  }
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  return rc;
}

}  // namespace

uint64_t png_decoder_bytes(uint32_t width, uint32_t height, int bits, int channels) {
  uint64_t row_bits = cost_times(width, static_cast<uint64_t>(channels) * std::min(bits, 8));
  uint64_t file_row =
      cost_add(cost_ceil_div(cost_times(width, static_cast<uint64_t>(channels) * bits), 8), 1);
  return cost_add(cost_times(height, cost_add(cost_ceil_div(row_bits, 8), k_png_row_overhead)),
                  cost_times(2, file_row));
}

namespace {

int read_png(const byte_source& in, page_form* form) {
  png_fields fields;
  if (read_png_fields(in, &fields) != 0 || fields.width == 0 || fields.height == 0) return 1;
  uint32_t width = fields.width, height = fields.height;
  int bits = fields.bits, type = fields.type;
  int channels = type == PNG_COLOR_TYPE_RGB          ? 3
                 : type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                 : type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                                                     : 1;
  form->width = width;
  form->height = height;
  form->cost.decoder = png_decoder_bytes(width, height, bits, channels);
  int first = channels == 1 ? std::min(bits, 8) : 32;
  if (channels == 1 && fields.transparency) {
    // The image is made first, then made again at 32 bits with its alpha.
    form->cost.decoder = cost_add(form->cost.decoder, image_bytes(width, height, first));
    form->depth = 32;
  } else if (type == PNG_COLOR_TYPE_PALETTE && first == 1) {
    form->cost.decoder = cost_add(form->cost.decoder, image_bytes(width, height, 1));
    form->depth = without_table(1, fields.colour);
  } else {
    form->depth = first;
    form->colormap = type == PNG_COLOR_TYPE_PALETTE;
    form->colour = fields.colour;
  }
  return 0;
}

// ---- JPEG, read by libjpeg, which decodes it: the frame and whether the scans come in several
// passes (progressive, or components in scans of their own), as libjpeg decides it when it reads
// the header. libjpeg then holds a whole-image coefficient buffer (2 bytes a sample, each
// component at its sampling, in whole blocks of its MCU); otherwise a few rows of MCUs.

struct jpeg_reader {
  jpeg_source_mgr manager;  // first: libjpeg hands it back
  const byte_source* in;
  uint64_t position;
  JOCTET buffer[4096];
};

struct jpeg_failure {
  jpeg_error_mgr manager;  // first: libjpeg hands it back
  std::jmp_buf jump;
};

void jpeg_start_source(j_decompress_ptr) {}
void jpeg_end_source(j_decompress_ptr) {}

boolean jpeg_fill(j_decompress_ptr cinfo) {
  auto* reader = reinterpret_cast<jpeg_reader*>(cinfo->src);
  const byte_source& in = *reader->in;
  uint64_t n = reader->position < in.size
                   ? std::min<uint64_t>(sizeof reader->buffer, in.size - reader->position)
                   : 0;
  if (n == 0 || !in.read(reader->position, reader->buffer, n)) {
    // At the end, as libjpeg's own sources do: an end of image, which ends the header.
    reader->buffer[0] = 0xFF;
    reader->buffer[1] = JPEG_EOI;
    n = 2;
  } else {
    reader->position += n;
  }
  reader->manager.next_input_byte = reader->buffer;
  reader->manager.bytes_in_buffer = n;
  return TRUE;
}

void jpeg_skip(j_decompress_ptr cinfo, long count) {
  auto* reader = reinterpret_cast<jpeg_reader*>(cinfo->src);
  if (count <= 0) return;
  auto skip = static_cast<uint64_t>(count);
  if (skip <= reader->manager.bytes_in_buffer) {
    reader->manager.next_input_byte += skip;
    reader->manager.bytes_in_buffer -= skip;
    return;
  }
  reader->position += skip - reader->manager.bytes_in_buffer;
  reader->manager.bytes_in_buffer = 0;
}

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  library_messages_jpeg(cinfo);
  std::longjmp(reinterpret_cast<jpeg_failure*>(cinfo->err)->jump, 1);
}

// jpeg_read_header; a long jump out of libjpeg lands here with nothing but the pointers the caller
// holds.
int jpeg_header_guarded(j_decompress_ptr cinfo, jpeg_failure* failure, jpeg_reader* reader) {
  if (setjmp(failure->jump) != 0) return 1;
  jpeg_create_decompress(cinfo);
  cinfo->src = &reader->manager;
  return jpeg_read_header(cinfo, TRUE) == JPEG_HEADER_OK ? 0 : 1;
}

int read_jpeg(const byte_source& in, page_form* form) {
  jpeg_decompress_struct cinfo{};
  jpeg_failure failure{};
  cinfo.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  failure.manager.output_message = library_messages_jpeg;
  jpeg_reader reader{};
  reader.manager.init_source = jpeg_start_source;
  reader.manager.fill_input_buffer = jpeg_fill;
  reader.manager.skip_input_data = jpeg_skip;
  reader.manager.resync_to_restart = jpeg_resync_to_restart;
  reader.manager.term_source = jpeg_end_source;
  reader.in = &in;
  int rc = jpeg_header_guarded(&cinfo, &failure, &reader);
  if (rc == 0 && (cinfo.image_width == 0 || cinfo.image_height == 0)) rc = 1;
  if (rc == 0) {
    uint32_t width = cinfo.image_width, height = cinfo.image_height;
    int count = cinfo.num_components;
    form->width = width;
    form->height = height;
    form->depth = count == 1 ? 8 : 32;
    uint64_t padded = cost_ceil_div(width, 8u * cinfo.max_h_samp_factor) * 8u *
                      static_cast<uint64_t>(cinfo.max_h_samp_factor);
    // The MCU rows of sequential decoding, with their context and the upsampled rows, and
    // Leptonica's row of samples.
    uint64_t working =
        cost_add(cost_times(cost_times(padded, 3u * 8u * cinfo.max_v_samp_factor), count),
                 cost_times(width, count));
    if (jpeg_has_multiple_scans(&cinfo)) {
      for (int c = 0; c < count; ++c) {
        const jpeg_component_info& component = cinfo.comp_info[c];
        uint64_t wide = cost_ceil_div(component.width_in_blocks, component.h_samp_factor) *
                        component.h_samp_factor;
        uint64_t high = cost_ceil_div(component.height_in_blocks, component.v_samp_factor) *
                        component.v_samp_factor;
        working = cost_add(working, cost_times(cost_times(wide, high), 128));
      }
    }
    form->cost.decoder = working;
  }
  jpeg_destroy_decompress(&cinfo);
  return rc;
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

// ---- TIFF, read by libtiff, which decodes it: the fields of a directory as libtiff takes them
// (whatever their type, the first of a repeated tag, after its own checks and its cutting of a
// single uncompressed strip), and the next directory as the file holds it.

// libtiff's own complaints about a header belong to the file, not to the service's output.
int quiet_tiff(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct tiff_close {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};

// libtiff over a view, at the view's first directory.
struct tiff_reader {
  tiff_view view;
  std::unique_ptr<TIFF, tiff_close> tif;
};

// Opens reader (which stays where it is while open) on the directory at `directory` (0: the
// first). Mode "r" cuts a single uncompressed strip as Leptonica's reading does; "rc" keeps it
// whole as the TIFF road's proof does. What libtiff allocates to read a directory (its strip
// tables) stays within what a page may cost; a directory that would need more is not read.
bool open_tiff(const byte_source& in, uint64_t directory, const char* mode, tiff_reader* reader) {
  if (!attach_tiff_view(in, directory, &reader->view)) return false;
  reader->tif.reset(
      open_tiff_view(&reader->view, mode, quiet_tiff, nullptr, PAGE_DECODED_MAX_BYTES));
  return reader->tif != nullptr;
}

struct tiff_directory {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bits = 1;
  uint32_t samples = 1;
  uint32_t compression = 1;
  uint32_t photometric = 0;
  uint32_t orientation = 1;
  uint64_t rows_per_strip = UINT32_MAX;
  uint64_t strip_bytes = 0;    // every byte of the file that some strip reads, each once
  uint64_t largest_strip = 0;  // the largest one
  uint64_t strips = 0;
  bool strips_share = false;                      // some byte of the file is read by two strips
  bool strips_outside = false;                    // some strip lies or runs past the file's end
  tiff_page_road road = tiff_page_road::refused;  // how the decoder of stored pages reads it
  bool bits_reversed = false;  // FillOrder 2: libtiff reverses a strip's bits in a copy of it
  uint32_t ycbcr_rows = 1;     // the rows of a YCbCr block (its vertical subsampling)
  bool colormap = false;
  bool colour = false;
  uint64_t offset = 0;
  uint64_t next = 0;
};

// The next-directory pointer of the directory at offset, as libtiff reads it after the entries.
uint64_t next_directory(const tiff_view& view, uint64_t offset) {
  int count_size = view.bigtiff ? 8 : 2;
  int entry_size = view.bigtiff ? 20 : 12;
  int pointer_size = view.bigtiff ? 8 : 4;
  uint8_t field[8];
  if (!view.in->read(offset, field, static_cast<uint64_t>(count_size))) return 0;
  uint64_t count = file_number(field, count_size, view.big_endian);
  if (count > 65535) return 0;
  uint64_t at = offset + static_cast<uint64_t>(count_size) + count * entry_size;
  if (!view.in->read(at, field, static_cast<uint64_t>(pointer_size))) return 0;
  return file_number(field, pointer_size, view.big_endian);
}

// The ranges of the file that the strips (or tiles) read, each as far as the file holds it
// (libtiff takes a count too short for a strip's rows as long as the rows need): the largest one,
// and every byte that some strip reads, each once however many strips name it.
void strip_ranges(TIFF* tif, uint32_t strips, uint64_t file_size, tiff_directory* dir) {
  dir->strips = strips;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(strips);
  for (uint32_t s = 0; s < strips; ++s) {
    uint64_t at = TIFFGetStrileOffset(tif, s);
    const uint64_t count = TIFFGetStrileByteCount(tif, s);
    dir->strips_outside = dir->strips_outside || at > file_size || count > file_size - at;
    if (at >= file_size) continue;
    uint64_t bytes = std::min(count, file_size - at);
    dir->largest_strip = std::max(dir->largest_strip, bytes);
    if (bytes != 0) ranges.emplace_back(at, at + bytes);
  }
  std::sort(ranges.begin(), ranges.end());
  uint64_t end = 0;
  for (const auto& [from, to] : ranges) {
    dir->strips_share = dir->strips_share || from < end;
    uint64_t start = std::max(from, end);
    if (to > start) dir->strip_bytes += to - start;
    end = std::max(end, to);
  }
}

int read_tiff_fields(const tiff_reader& reader, tiff_directory* dir) {
  *dir = tiff_directory{};
  TIFF* tif = reader.tif.get();
  uint32_t width = 0, height = 0, rows = UINT32_MAX;
  uint16_t bits = 1, samples = 1, compression = 1, photometric = 0, orientation = 1;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0)
    return 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  dir->width = width;
  dir->height = height;
  dir->bits = bits;
  dir->samples = samples;
  dir->compression = compression;
  dir->photometric = photometric;
  dir->orientation = orientation;
  dir->rows_per_strip = rows;
  strip_ranges(tif, TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif),
               reader.view.in->size, dir);
  uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) && red != nullptr &&
      green != nullptr && blue != nullptr) {
    // libtiff holds 2^bits entries of each; Leptonica takes their high bytes.
    dir->colormap = true;
    uint32_t entries = bits <= 16 ? 1u << bits : 0;
    for (uint32_t e = 0; e < entries && !dir->colour; ++e)
      dir->colour = red[e] >> 8 != green[e] >> 8 || red[e] >> 8 != blue[e] >> 8;
  }
  uint16_t fill_order = FILLORDER_MSB2LSB, block_columns = 2, block_rows = 2;
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fill_order);
  dir->bits_reversed = fill_order != FILLORDER_MSB2LSB;
  if (photometric == PHOTOMETRIC_YCBCR &&
      TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &block_columns, &block_rows))
    dir->ycbcr_rows = std::max<uint16_t>(block_rows, 1);
  dir->road = tiff_page_road_of(tif);
  dir->offset = TIFFCurrentDirOffset(tif);
  dir->next = TIFFLastDirectory(tif) ? 0 : next_directory(reader.view, dir->offset);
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

// The image Leptonica makes of a directory, and what it holds beside the image it reads into
// (`working`, from the reading of its rows) while it makes it: a 1-bit colour table is taken away
// at once; orientations 5 to 8 rotate the image into a copy.
void tiff_image_form(const tiff_directory& dir, uint64_t working, page_form* form) {
  form->width = dir.width;
  form->height = dir.height;
  int depth = dir.samples == 1 ? static_cast<int>(dir.bits) : 32;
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

// The directory as pixReadFromTiffStream decodes it: one or two samples a row at a time into the
// image, three or four through an RGBA raster of its own (4 bytes a pixel) a strip at a time (the
// strips as libtiff reads them).
void leptonica_tiff(const tiff_directory& dir, page_form* form) {
  int depth = dir.samples == 1 ? static_cast<int>(dir.bits) : 32;
  uint64_t working = image_bytes(dir.width, 1, static_cast<uint64_t>(std::max(depth, 1)));
  if (dir.samples >= 3) {
    uint64_t strip =
        cost_times(tiff_row_bytes(dir), std::min<uint64_t>(dir.rows_per_strip, dir.height));
    working = cost_add(cost_times(uint64_t{dir.width} * dir.height, 4), strip);
  }
  tiff_image_form(dir, working, form);
}

// What libjpeg holds to decode one JPEG strip: the rows of MCUs it works through with their
// context and upsampled rows, and, as a strip whose scans come in several passes would, the
// coefficients of the whole strip (2 bytes a sample, in whole MCUs), which the directory cannot
// rule out.
uint64_t jpeg_strip_bytes(const tiff_directory& dir) {
  const uint64_t components = tiff_decoded_samples(dir);
  const uint64_t wide = cost_times(cost_ceil_div(dir.width, 16), 16);
  const uint64_t high =
      cost_times(cost_ceil_div(std::min<uint64_t>(dir.rows_per_strip, dir.height), 16), 16);
  const uint64_t rows = cost_times(cost_times(wide, 3u * 8u * dir.ycbcr_rows), components);
  const uint64_t coefficients = cost_times(cost_times(wide, high), cost_times(components, 2));
  return cost_add(rows, coefficients);
}

// How libtiff has a page's strips while it decodes them: where they lie in a buffer it maps, else
// a copy of each in turn (this libtiff reads a strip's bytes whole, not a few rows at a time),
// which it grows as it reads (TIFF_STRIP_COPIES).
enum class strips_held { in_place, copied };

uint64_t strip_copy_bytes(const tiff_directory& dir, strips_held strips) {
  if (strips == strips_held::copied) return cost_times(dir.largest_strip, TIFF_STRIP_COPIES);
  // A buffer's strips are copied only to reverse their bits, in one allocation.
  return dir.bits_reversed ? dir.largest_strip : 0;
}

// The directory as the decoder of stored pages (tiff_page_decode.h) decodes it: on the row roads
// the image, Leptonica's row buffer, the codec's state and a JPEG strip's decoder beside it; on
// Leptonica's road what Leptonica holds. The strips as libtiff has them count as input.
void stored_tiff(const tiff_directory& dir, strips_held strips, page_form* form) {
  if (dir.road == tiff_page_road::leptonica) {
    leptonica_tiff(dir, form);
    form->cost.decoder = cost_add(form->cost.decoder, CODEC_BYTES);
  } else {
    const int depth = dir.samples == 1 ? static_cast<int>(dir.bits) : 32;
    const uint64_t row = image_bytes(dir.width, 1, static_cast<uint64_t>(depth));
    uint64_t working = cost_add(std::max(row, tiff_row_bytes(dir)), CODEC_BYTES);
    if (dir.compression == COMPRESSION_JPEG) working = cost_add(working, jpeg_strip_bytes(dir));
    tiff_image_form(dir, working, form);
  }
  form->cost.input = strip_copy_bytes(dir, strips);
}

// The page of the directory the reader is at, as Leptonica decodes it.
int size_tiff_page(const tiff_reader& reader, held where, int format, image_header* header) {
  tiff_directory dir;
  if (read_tiff_fields(reader, &dir) != 0) return 1;
  page_form form;
  leptonica_tiff(dir, &form);
  // A buffer is held whole, and libtiff copies each strip out of it (Leptonica's stream over
  // memory maps nothing); from a file, the strips of the page come into memory as they decode
  // (libtiff maps the file Leptonica opens by name), each byte once.
  form.cost.input = where == held::buffer
                        ? cost_add(reader.view.in->size, strip_copy_bytes(dir, strips_held::copied))
                        : dir.strip_bytes;
  finish(format, form, header);
  header->directory = dir.offset;
  header->next_directory = dir.next;
  header->strips_outside = dir.strips_outside;
  return 0;
}

int read_tiff_at(const byte_source& in, uint64_t offset, held where, image_header* header,
                 int format) {
  tiff_reader reader;
  if (!open_tiff(in, offset, "r", &reader)) return 1;
  return size_tiff_page(reader, where, format, header);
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

int read_tiff_page_header(const byte_source& page, image_header* header) {
  if (header == nullptr) return 1;
  *header = image_header{};
  tiff_reader reader;
  tiff_directory dir;
  if (!open_tiff(page, 0, "r", &reader) || read_tiff_fields(reader, &dir) != 0 ||
      dir.road == tiff_page_road::refused)
    return 1;
  const bool in_memory = page.data != nullptr;
  page_form form;
  stored_tiff(dir, in_memory ? strips_held::in_place : strips_held::copied, &form);
  // A buffer is held whole beside what libtiff copies of it.
  if (in_memory) form.cost.input = cost_add(form.cost.input, page.size);
  finish(IFF_TIFF, form, header);
  header->directory = dir.offset;
  header->next_directory = dir.next;
  return 0;
}

namespace {

// What finding the strips that repeat others keeps of each strip: its offset, count and number
// sorted, the first strip like it, and where its rows landed.
constexpr uint64_t k_repeat_entry_bytes = 48;

// Whether every strip of a JPEG-compressed page is a sequential JPEG, its frame a baseline or an
// extended sequential one (a strip in several scans holds its coefficients whole and is decoded
// once for each).
bool jpeg_strips_sequential(TIFF* tif, const byte_source& page) {
  const uint32_t strips = TIFFNumberOfStrips(tif);
  for (uint32_t s = 0; s < strips; ++s) {
    uint64_t at = TIFFGetStrileOffset(tif, s);
    if (at >= page.size) return false;
    jpeg_mem_reader strip{
        page.data + at,
        static_cast<size_t>(std::min(TIFFGetStrileByteCount(tif, s), page.size - at)), 0};
    uint8_t frame = 0;
    if (scan_jpeg_markers(&strip, &frame) != JPEG_SCAN_HEADER_OK ||
        (frame != 0xC0 && frame != 0xC1))
      return false;
  }
  return true;
}

}  // namespace

namespace {

// Whether libtiff reads the directory as the record says in every field that chooses how the page
// is served and checked. A record without compression (the tag is not there) is uncompressed, as
// libtiff takes it.
bool record_agrees(const document_info& record, const tiff_directory& dir) {
  const uint32_t compression =
      record.compression == 0 ? COMPRESSION_NONE : static_cast<uint32_t>(record.compression);
  return static_cast<uint32_t>(record.width) == dir.width &&
         static_cast<uint32_t>(record.length) == dir.height &&
         static_cast<uint32_t>(record.bits_per_sample) == dir.bits &&
         static_cast<uint32_t>(record.samples_per_pixel) == dir.samples &&
         compression == dir.compression;
}

}  // namespace

int read_split_page_header(const uint8_t* data, size_t size, image_header* header,
                           const split_page_facts& facts) {
  if (data == nullptr || header == nullptr) return 1;
  *header = image_header{};
  const byte_source memory = byte_source::of_memory(data, size);
  tiff_reader reader;
  tiff_directory dir;
  if (!open_tiff(memory, 0, "r", &reader) || read_tiff_fields(reader, &dir) != 0 ||
      dir.road == tiff_page_road::refused)
    return 1;
  const bool anew =
      dir.strips_share || facts.repeats_stored_bytes ||
      (facts.record != nullptr && !record_agrees(*facts.record, dir)) ||
      (dir.compression == COMPRESSION_JPEG && !jpeg_strips_sequential(reader.tif.get(), memory));
  page_form form;
  stored_tiff(dir, strips_held::in_place, &form);
  form.cost.input = cost_add(form.cost.input, size);
  if (anew && dir.road != tiff_page_road::leptonica) {
    // Decoded whole into one buffer first, strip by strip, then made into the image; which strips
    // repeat which, and where each landed, are kept meanwhile.
    form.cost.decoder = cost_add(form.cost.decoder, cost_times(tiff_row_bytes(dir), dir.height));
    form.cost.decoder = cost_add(form.cost.decoder, cost_times(dir.strips, k_repeat_entry_bytes));
  }
  finish(IFF_TIFF, form, header);
  if (anew) {
    // The page's bytes stay held while its image is stored (store_bytes counts a page too long for
    // a JPEG as the PNG it is kept as).
    header->cost.store = cost_add(header->cost.store, size);
  } else {
    // Stored as it is: only decoded, to prove that it decodes as it will be served.
    header->cost.store = 0;
  }
  header->cost_bytes = page_cost_peak(header->cost);
  header->stored_anew = anew;
  header->directory = dir.offset;
  header->next_directory = dir.next;
  return 0;
}

int read_ojpeg_header(const uint8_t* jpeg, size_t jpeg_size, size_t page_size, image_header* header,
                      bool stored_anew) {
  if (read_image_header_mem(jpeg, jpeg_size, header) != 0) return 1;
  header->cost.input = cost_add(header->cost.input, page_size);
  if (!stored_anew) header->cost.store = 0;
  header->stored_anew = stored_anew;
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

bool is_tiff_format(int format) {
  switch (format) {
    case IFF_TIFF:
    case IFF_TIFF_PACKBITS:
    case IFF_TIFF_RLE:
    case IFF_TIFF_G3:
    case IFF_TIFF_G4:
    case IFF_TIFF_LZW:
    case IFF_TIFF_ZIP:
    case IFF_TIFF_JPEG:
      return true;
    default:
      return false;
  }
}

struct tiff_walk {
  explicit tiff_walk(const char* path) : file(path) {}
  file_source file;
  tiff_reader reader;  // libtiff at the page last given
  bool readable = false;
  uint64_t next = 0;  // the next directory as the file holds it; 0 at the chain's end
  std::unordered_set<uint64_t> seen;
};

tiff_walk* open_tiff_walk(const char* path, const image_header& first) {
  auto* walk = new (std::nothrow) tiff_walk(path != nullptr ? path : "");
  if (walk == nullptr) return nullptr;
  walk->next = first.next_directory;
  walk->readable =
      walk->file.ok() && open_tiff(walk->file.source, first.directory, "r", &walk->reader);
  if (walk->readable) {
    walk->seen.insert(TIFFCurrentDirOffset(walk->reader.tif.get()));
    tiff_directory dir;
    if (read_tiff_fields(walk->reader, &dir) == 0) walk->next = dir.next;
  }
  return walk;
}

void close_tiff_walk(tiff_walk* walk) { delete walk; }

int tiff_walk_more(const tiff_walk* walk) { return walk != nullptr && walk->next != 0 ? 1 : 0; }

int next_tiff_page(tiff_walk* walk, image_header* header) {
  if (walk == nullptr || header == nullptr) return 1;
  *header = image_header{};
  uint64_t offset = walk->next;
  walk->next = 0;
  TIFF* tif = walk->readable ? walk->reader.tif.get() : nullptr;
  // libtiff follows the chain from the directory it is at; it also refuses a directory it has
  // read before, and so does the walk, which remembers them itself.
  if (tif == nullptr || offset == 0 || walk->seen.count(offset) != 0 || !TIFFReadDirectory(tif) ||
      !walk->seen.insert(TIFFCurrentDirOffset(tif)).second ||
      size_tiff_page(walk->reader, held::streamed, IFF_TIFF, header) != 0) {
    walk->readable = false;
    return 1;
  }
  walk->next = header->next_directory;
  return 0;
}

Pix* decode_tiff_page(tiff_walk* walk) {
  if (walk == nullptr || !walk->readable) return nullptr;
  // Leptonica reads a TIFF from a stdio stream: this one reads the walk's file through a view
  // whose header names the page to decode, so that Leptonica reads that directory as the first.
  tiff_view view;
  if (!attach_tiff_view(walk->file.source, TIFFCurrentDirOffset(walk->reader.tif.get()), &view))
    return nullptr;
  FILE* stream = open_tiff_view_stream(&view);
  if (stream == nullptr) return nullptr;
  Pix* page = pixReadStreamTiff(stream, 0);
  std::fclose(stream);
  return page;
}

uint64_t tiff_walk_bytes_read(const tiff_walk* walk) {
  return walk != nullptr ? walk->file.source.bytes_read : 0;
}
