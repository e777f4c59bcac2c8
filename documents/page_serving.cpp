#include "documents/page_serving.h"

#include "service/error_text.h"

#include <leptonica/allheaders.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

// After <cstdio>: libjpeg's header needs FILE and size_t declared.
#include <jpeglib.h>

namespace {

// What every decoder holds whatever the page: its state, tables and a few rows (zlib's window, the
// LZW and fax tables, libjpeg's and libpng's structures).
constexpr uint64_t k_codec_bytes = uint64_t{1} << 20;
// libjpeg's rows a column holds beside the coefficients: the rows of an MCU row through its
// upsampling and colour conversion, a few times over.
constexpr uint64_t k_jpeg_row_bytes_per_column_sample = 64;
// A JPEG block of coefficients: 64 of 2 bytes.
constexpr uint64_t k_jpeg_block_bytes = 128;
// libtiff refuses a JPEG strip whose decoding would have libjpeg allocate more than this (the
// coefficients of a strip of several scans), unless the process's environment lifts it.
constexpr uint64_t k_tiff_libjpeg_most = uint64_t{100} << 20;
// libpng's allocation of each row of the image, and its pointer.
constexpr uint64_t k_png_row_overhead = 32;

// The encoded page a writer makes, at its worst, in eighths of a byte a pixel: G4 within six bits
// (a page of isolated pixels takes four), LZW and JPEG of gray within two bytes (noise at quality
// 100 takes 1.9), JPEG of colour within two and a half (noise at quality 100 takes 2.3, its
// chroma at a quarter).
constexpr uint64_t k_g4_encoded_eighths = 6;
constexpr uint64_t k_gray_encoded_eighths = 16;
constexpr uint64_t k_colour_encoded_eighths = 20;
// What a writer holds of the encoded page: the buffer it grows it in (made anew twice as large
// and the bytes copied over, so twice its bytes once grown), and its bytes once more in libtiff's
// output buffer or in the PDF writer's own copy.
constexpr uint64_t k_encoded_copies = 3;

uint64_t pixels_of(const stored_page_form& form) { return cost_times(form.width, form.height); }

uint64_t max_of(std::initializer_list<uint64_t> values) { return std::max(values); }

// ---- JPEG, as libjpeg reads it for Leptonica's decoder ----

struct jpeg_failure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<jpeg_failure*>(info->err)->jump, 1);
}

void jpeg_silent(j_common_ptr) {}

int read_jpeg_form(const uint8_t* bytes, uint32_t size, stored_page_form* form, char* error) {
  jpeg_decompress_struct info;
  jpeg_failure failure;
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  failure.manager.output_message = jpeg_silent;
  if (setjmp(failure.jump) != 0) {
    char text[JMSG_LENGTH_MAX] = "";
    failure.manager.format_message(reinterpret_cast<j_common_ptr>(&info), text);
    jpeg_destroy_decompress(&info);
    error_text_set(error, "the JPEG page does not read: %s", text);
    return 1;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes, size);
  jpeg_read_header(&info, TRUE);
  form->width = info.image_width;
  form->height = info.image_height;
  const auto components = static_cast<uint64_t>(info.num_components);
  // Leptonica keeps one component as 8-bit gray, three or four (RGB, CMYK) as 32-bit colour.
  form->depth = components == 1 ? 8 : 32;
  form->colour = components != 1;
  // A page of several scans (progressive, or one component a scan) is decoded through a buffer
  // of every block of the image, as libjpeg sizes it.
  uint64_t coefficients = 0;
  if (jpeg_has_multiple_scans(&info)) {
    for (int i = 0; i < info.num_components; ++i) {
      const jpeg_component_info& c = info.comp_info[i];
      uint64_t columns = cost_ceil_div(c.width_in_blocks, c.h_samp_factor) * c.h_samp_factor;
      uint64_t rows = cost_ceil_div(c.height_in_blocks, c.v_samp_factor) * c.v_samp_factor;
      coefficients =
          cost_add(coefficients, cost_times(cost_times(columns, rows), k_jpeg_block_bytes));
    }
  }
  jpeg_destroy_decompress(&info);
  uint64_t rows =
      cost_times(cost_times(form->width, components), k_jpeg_row_bytes_per_column_sample);
  form->decoding = cost_add(cost_add(form_image_bytes(*form, form->depth), coefficients),
                            cost_add(rows, k_codec_bytes));
  return 0;
}

// ---- PNG, as libpng reads it for Leptonica's decoder ----

struct png_source {
  const uint8_t* bytes;
  size_t size;
  size_t at;
  char* error;
};

void png_read_bytes(png_structp png, png_bytep out, size_t length) {
  auto* source = static_cast<png_source*>(png_get_io_ptr(png));
  if (length > source->size - source->at) png_error(png, "the page ends early");
  std::memcpy(out, source->bytes + source->at, length);
  source->at += length;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp text) {
  auto* source = static_cast<png_source*>(png_get_io_ptr(png));
  if (source != nullptr) error_text_set(source->error, "the PNG page does not read: %s", text);
  png_longjmp(png, 1);
}

void png_silent(png_structp, png_const_charp) {}

// Whether a colour table holds a colour that is not a gray.
bool png_palette_colour(png_structp png, png_infop info) {
  png_colorp palette = nullptr;
  int count = 0;
  if (png_get_PLTE(png, info, &palette, &count) == 0 || palette == nullptr) return false;
  for (int i = 0; i < count; ++i)
    if (palette[i].red != palette[i].green || palette[i].green != palette[i].blue) return true;
  return false;
}

int read_png_form(const uint8_t* bytes, uint32_t size, stored_page_form* form, char* error) {
  constexpr size_t k_signature = 8;
  if (size < k_signature || png_sig_cmp(bytes, 0, k_signature) != 0) {
    error_text_set(error, "the PNG page does not read: no PNG signature");
    return 1;
  }
  png_source source{bytes, size, 0, error};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_silent);
  if (png == nullptr) {
    error_text_set(error, "the PNG page does not read: no memory for libpng");
    return 1;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    if (info == nullptr) error_text_set(error, "the PNG page does not read: no memory for libpng");
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    return 1;
  }
  png_set_read_fn(png, &source, png_read_bytes);
  png_read_info(png, info);
  // Leptonica has libpng read 16-bit samples as 8-bit ones, the whole image at once, a row an
  // allocation.
  png_set_strip_16(png);
  png_read_update_info(png, info);
  form->width = png_get_image_width(png, info);
  form->height = png_get_image_height(png, info);
  const uint64_t row_bytes = png_get_rowbytes(png, info);
  const int channels = png_get_channels(png, info);
  const int bits = png_get_bit_depth(png, info);
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  const bool palette = png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE;
  const bool palette_colour = palette && png_palette_colour(png, info);
  png_destroy_read_struct(&png, &info, nullptr);

  const uint64_t rows = cost_times(form->height, cost_add(row_bytes, k_png_row_overhead));
  // One sample: its own depth; more (gray with alpha, colour): 32-bit.
  const int first = channels == 1 ? bits : 32;
  form->depth = first;
  form->colormap = palette;
  form->colour = channels > 2 || palette_colour;
  uint64_t copies = 0;
  if (channels == 1 && transparency) {
    // A page with a transparent colour becomes 32-bit with alpha, made beside the first image.
    form->depth = 32;
    form->colormap = false;
    form->colour = true;
    copies = form_image_bytes(*form, 32);
  } else if (first == 1 && palette) {
    // A 1-bit page loses its table: 1-bit for two grays, 32-bit colour otherwise, a copy.
    form->depth = palette_colour ? 32 : 1;
    form->colormap = false;
    copies = form_image_bytes(*form, form->depth);
  }
  form->decoding =
      cost_add(cost_add(rows, form_image_bytes(*form, first)), cost_add(copies, k_codec_bytes));
  return 0;
}

// ---- TIFF, as libtiff reads it for Leptonica's decoder ----

struct tiff_memory {
  const uint8_t* bytes;
  toff_t size;
  toff_t at;
};

tmsize_t tiff_memory_read(thandle_t handle, void* out, tmsize_t length) {
  auto* file = static_cast<tiff_memory*>(handle);
  if (length <= 0 || file->at >= file->size) return 0;
  toff_t n = std::min<toff_t>(static_cast<toff_t>(length), file->size - file->at);
  std::memcpy(out, file->bytes + file->at, n);
  file->at += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t tiff_memory_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t tiff_memory_seek(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<tiff_memory*>(handle);
  toff_t base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? file->size : 0;
  file->at = base + offset;
  return file->at;
}

int tiff_memory_close(thandle_t) { return 0; }
toff_t tiff_memory_size(thandle_t handle) { return static_cast<tiff_memory*>(handle)->size; }
// Not mapped, as Leptonica reads it: libtiff copies each strip it reads.
int tiff_memory_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_memory_unmap(thandle_t, void*, toff_t) {}

int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct tiff_closer {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};

// Whether the page's colour table holds a colour that is not a gray.
bool tiff_colormap_colour(TIFF* tif, uint16_t bits) {
  uint16_t* red = nullptr;
  uint16_t* green = nullptr;
  uint16_t* blue = nullptr;
  if (bits > 16 || TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) != 1) return false;
  const uint32_t entries = uint32_t{1} << bits;
  for (uint32_t i = 0; i < entries; ++i)
    if (red[i] >> 8 != green[i] >> 8 || green[i] >> 8 != blue[i] >> 8) return true;
  return false;
}

int read_tiff_form(const uint8_t* bytes, uint32_t size, stored_page_form* form, char* error) {
  tiff_memory file{bytes, size, 0};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) {
    error_text_set(error, "the TIFF page does not read: no memory for libtiff");
    return 1;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_quiet, nullptr);
  // "r" with its strips cut up as Leptonica has libtiff read them (one large uncompressed strip
  // is read a few rows at a time).
  std::unique_ptr<TIFF, tiff_closer> tif(TIFFClientOpenExt(
      "stored page", "rm", &file, tiff_memory_read, tiff_memory_write, tiff_memory_seek,
      tiff_memory_close, tiff_memory_size, tiff_memory_map, tiff_memory_unmap, options));
  TIFFOpenOptionsFree(options);
  uint32_t width = 0;
  uint32_t height = 0;
  if (!tif || TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height) != 1) {
    error_text_set(error, "the TIFF page does not read: no image in its first directory");
    return 1;
  }
  uint16_t bits = 1;
  uint16_t samples = 1;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  TIFFGetField(tif.get(), TIFFTAG_ORIENTATION, &orientation);
  form->width = width;
  form->height = height;
  const uint64_t strip_rows = std::min(rows_per_strip, height);
  // The largest strip libtiff copies from the page before it decodes it: no more than the page.
  uint64_t raw = 0;
  for (uint32_t strip = 0, strips = TIFFNumberOfStrips(tif.get()); strip < strips; ++strip) {
    raw = std::max(raw, TIFFGetStrileByteCount(tif.get(), strip));
    if (raw >= size) break;
  }
  raw = std::min<uint64_t>(raw, size);
  // A decoded strip at its full samples (libtiff turns YCbCr into RGB for Leptonica).
  const uint64_t row_bytes = cost_ceil_div(cost_times(cost_times(width, samples), bits), 8);
  const uint64_t strip_bytes =
      std::max<uint64_t>(cost_times(strip_rows, row_bytes),
                         static_cast<uint64_t>(std::max<tmsize_t>(TIFFStripSize(tif.get()), 0)));
  uint64_t codec = cost_add(k_codec_bytes, cost_times(width, 16));
  if (compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG) {
    uint64_t coefficients = cost_times(
        cost_times(cost_times(cost_ceil_div(width, 16) * 16, cost_ceil_div(strip_rows, 16) * 16),
                   samples),
        2);
    codec = cost_add(codec, std::min(coefficients, k_tiff_libjpeg_most));
    codec =
        cost_add(codec, cost_times(cost_times(width, samples), k_jpeg_row_bytes_per_column_sample));
  }

  uint64_t held = cost_add(raw, codec);
  if (samples == 1) {
    // Read a row at a time into an image of the samples' own depth.
    form->depth = std::min<int>(bits, 32);
    const bool table = bits <= 8 && tiff_colormap_colour(tif.get(), bits);
    uint16_t* ignored = nullptr;
    const bool has_table =
        bits <= 16 && TIFFGetField(tif.get(), TIFFTAG_COLORMAP, &ignored, &ignored, &ignored) == 1;
    held = cost_add(held, form_image_bytes(*form, form->depth));
    held = cost_add(held, cost_times(row_bytes, 2));
    if (has_table && bits == 1) {
      // A 1-bit page loses its table: 1-bit for two grays, 32-bit colour otherwise, a copy.
      form->depth = table ? 32 : 1;
      form->colour = table;
      held = cost_add(held, form_image_bytes(*form, form->depth));
    } else if (has_table) {
      form->colormap = true;
      form->colour = table;
    }
  } else {
    // Gray with alpha a row at a time into 32-bit; colour through libtiff's 32-bit raster of the
    // whole image beside the image itself, one decoded strip at a time.
    form->depth = 32;
    form->colour = true;
    held = cost_add(held, form_image_bytes(*form, 32));
    if (samples == 2)
      held = cost_add(held, cost_times(row_bytes, 2));
    else
      held = cost_add(cost_add(held, cost_times(pixels_of(*form), 4)), strip_bytes);
  }
  // Orientations 5 to 8 turn the page a quarter: the image and its turned copy.
  if (orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT)
    held = cost_add(held, form_image_bytes(*form, form->depth));
  form->decoding = held;
  return 0;
}

const char* encoding_name(int32_t encoding) {
  switch (encoding) {
    case DOCUMENT_ENCODING_JPEG:
      return "JPEG";
    case DOCUMENT_ENCODING_PNG:
      return "PNG";
    case DOCUMENT_ENCODING_TIFF:
      return "TIFF";
    default:
      return "unknown";
  }
}

// The PNG of an image for image/get: its rows with their filter bytes, in deflate's stored blocks
// at the worst, and the encoder's growing buffer.
uint64_t png_bytes(const stored_page_form& form) {
  uint64_t bits = form.depth == 32 ? 32 : static_cast<uint64_t>(form.depth);
  uint64_t rows =
      cost_times(form.height, cost_add(cost_ceil_div(cost_times(form.width, bits), 8), 1));
  return cost_add(cost_add(rows, rows / 8), k_codec_bytes);
}

}  // namespace

uint64_t form_image_bytes(const stored_page_form& form, int depth) {
  return image_bytes(form.width, form.height, static_cast<uint64_t>(depth));
}

int form_working_depth(const stored_page_form& form) {
  if (form.depth == 1 && !form.colormap) return 1;
  return form.colour || form.depth == 32 ? 32 : 8;
}

int read_stored_page_form(int32_t encoding, const void* bytes, uint32_t size,
                          stored_page_form* form, char* error) {
  *form = stored_page_form{};
  form->encoding = encoding;
  const auto* data = static_cast<const uint8_t*>(bytes);
  // The roads pick their decoder by the record, or by what the bytes begin with (the thumbnail,
  // the imaging kit): the bytes must be what the record says.
  l_int32 format = IFF_UNKNOWN;
  constexpr uint32_t k_format_bytes = 12;
  if (data == nullptr || size < k_format_bytes || findFileFormatBuffer(data, &format) != 0)
    format = IFF_UNKNOWN;
  bool matches = (encoding == DOCUMENT_ENCODING_JPEG && format == IFF_JFIF_JPEG) ||
                 (encoding == DOCUMENT_ENCODING_PNG && format == IFF_PNG) ||
                 (encoding == DOCUMENT_ENCODING_TIFF && L_FORMAT_IS_TIFF(format));
  if (!matches) {
    error_text_set(error, "the stored page is not the %s its record says", encoding_name(encoding));
    return 1;
  }
  switch (encoding) {
    case DOCUMENT_ENCODING_JPEG:
      return read_jpeg_form(data, size, form, error);
    case DOCUMENT_ENCODING_PNG:
      return read_png_form(data, size, form, error);
    default:
      return read_tiff_form(data, size, form, error);
  }
}

uint64_t page_serving_bytes(const stored_page_form& form, uint64_t held) {
  const uint64_t pixels = pixels_of(form);
  const uint64_t image = form_image_bytes(form, form.depth);
  const int working_depth = form_working_depth(form);
  const uint64_t working = form_image_bytes(form, working_depth);
  // Scaling and encoding turn a colour table or another depth into the working form first.
  const uint64_t conversion = form.colormap || working_depth != form.depth ? working : 0;
  // What output/create's writers hold beside the image: the encoded page (a gray page on the LZW
  // road is first copied with a colour table).
  uint64_t encoded_eighths = k_colour_encoded_eighths;
  uint64_t copy = 0;
  if (working_depth == 1) {
    encoded_eighths = k_g4_encoded_eighths;
  } else if (working_depth == 8) {
    encoded_eighths = k_gray_encoded_eighths;
    copy = pixels;
  }
  const uint64_t writing =
      cost_add(copy, cost_times(cost_times(pixels, encoded_eighths) / 8, k_encoded_copies));
  // Stamping keeps a page without its colour table, then makes it anew with a border.
  const uint64_t stamped = form.colormap ? working : image;
  const uint64_t roads = max_of({
      cost_add(image, conversion),                     // the thumbnail's scaling
      cost_add(image, png_bytes(form)),                // image/get of a TIFF page
      cost_add(cost_add(image, conversion), writing),  // output/create
      cost_times(stamped, 2),                          // a stamp's border
  });
  return cost_add(held, std::max(form.decoding, roads));
}

uint64_t page_storing_bytes(const stored_page_form& image) {
  const uint64_t pixels = pixels_of(image);
  const int working_depth = form_working_depth(image);
  const uint64_t working = form_image_bytes(image, working_depth);
  if (working_depth == 1) {
    // The store's own PNG: the rows with their filter bytes, and the compressed bound of them.
    uint64_t rows = cost_times(image.height, cost_add(cost_ceil_div(image.width, 8), 1));
    return cost_add(cost_times(rows, 2), k_codec_bytes);
  }
  const uint64_t conversion = image.colormap || working_depth != image.depth ? working : 0;
  const uint64_t eighths = working_depth == 8 ? k_gray_encoded_eighths : k_colour_encoded_eighths;
  // JPEG at quality 100, in the buffer it grows in.
  return cost_add(cost_add(conversion, cost_times(cost_times(pixels, eighths) / 8, 2)),
                  k_codec_bytes);
}

void page_too_large_text(const char* what, const stored_page_form& form, uint64_t bytes,
                         char* error) {
  error_text_set(error,
                 "image too large to %s: %u x %u pixels at depth %d take %llu bytes, more than "
                 "the %llu allowed",
                 what, form.width, form.height, form.depth, static_cast<unsigned long long>(bytes),
                 static_cast<unsigned long long>(PAGE_DECODED_MAX_BYTES));
}

int check_page_serving(const document_info& record, const void* bytes, uint32_t size, uint64_t held,
                       char* error) {
  stored_page_form form;
  if (read_stored_page_form(record.encoding, bytes, size, &form, error) != 0) return 2;
  const uint64_t cost = page_serving_bytes(form, held);
  if (cost <= PAGE_DECODED_MAX_BYTES) return 0;
  page_too_large_text("serve", form, cost, error);
  return 1;
}

int page_too_large_to_serve(const document_info& record, const void* bytes, uint32_t size,
                            char* error) {
  return check_page_serving(record, bytes, size, size, error) == 0 ? 0 : 1;
}
