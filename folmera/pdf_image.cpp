/*
 * Turns the loaded image of a folmera_pdf handle into a single-strip little-endian TIFF in memory,
 * and decodes JPEG data into bare pixels for other callers. pdf_image_tiff reads the image's size,
 * takes its resolution from XMP metadata or else from the CTM, classifies it by Filter and
 * ColorSpace, and hands it to one builder per class. DCT data is decoded by libjpeg into the TIFF,
 * CCITT data is copied under a fax header, and other samples are decoded through
 * read_pdf_stream_samples, converted row by row where needed. Sizes are checked against
 * PDF_IMAGE_MAX_BYTES before the image-sized buffer is allocated.
 */
#include "folmera/pdf_image.h"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_filter.h"
#include "folmera/pdf_handle.h"
#include "folmera/pdf_pages.h"
#include "folmera/pdf_stream.h"
#include "folmera/pdf_value.h"
#include "folmera/pdf_xmp.h"

namespace {

// TIFF field types: SHORT is 2 bytes, LONG 4, RATIONAL two LONGs.
constexpr uint16_t k_tiff_short = 3;
constexpr uint16_t k_tiff_long = 4;
constexpr uint16_t k_tiff_rational = 5;
// Must equal the number of put_entry calls in new_tiff; 16 entries of 12 bytes fill bytes 10 to
// 201.
constexpr int k_tiff_entries = 16;

// The 16 directory entries, in tag order, with the values every builder starts from.
struct tiff_tags {
  uint32_t width = 0;
  uint32_t length = 0;
  // Defaults: 8 bits a sample, no compression (1), BlackIsZero (1), one sample; builders override
  // what differs.
  uint16_t bits = 8;
  uint16_t compression = 1;
  uint16_t photometric = 1;
  uint16_t samples = 1;
  // Every builder sets this to the length, so the whole image is one strip.
  uint32_t rows_per_strip = 0;
  uint32_t strip_bytes = 0;
};

// Little-endian, matching the "II" byte order of the header.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes one 12-byte entry and advances p. A single SHORT sits in the first two bytes of the value
// field with the other two zeroed; anything else is a 4-byte value or an offset.
void put_entry(uint8_t*& p, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
  put16(p, tag);
  put16(p + 2, type);
  put32(p + 4, count);
  if (type == k_tiff_short && count == 1) {
    put16(p + 8, static_cast<uint16_t>(value));
    put16(p + 10, 0);
  } else {
    put32(p + 8, value);
  }
  p += 12;
}

// A zero-filled TIFF of one strip: header, directory and resolutions; data follows at the
// returned offset.
uint8_t* new_tiff(const tiff_tags& t, const pdfImageRecord& record, uint32_t* size,
                  uint32_t* data_offset) {
  const bool rgb = t.samples == 3;
  // Three BitsPerSample shorts do not fit an entry's 4-byte value, so for RGB the entry points at
  // PDF_TIFF_DATA_OFFSET where they are written, and the data moves to PDF_TIFF_RGB_DATA_OFFSET.
  const uint32_t offset = rgb ? PDF_TIFF_RGB_DATA_OFFSET : PDF_TIFF_DATA_OFFSET;
  const uint64_t total = static_cast<uint64_t>(offset) + t.strip_bytes;
  // Zero-filled, so samples the decoder never writes read as zero.
  auto* file = static_cast<uint8_t*>(pdf_calloc(1, total));
  if (!file) return nullptr;
  // "II", 42 and an offset of 8: a little-endian TIFF whose only directory starts right after the
  // header.
  memcpy(file, "II", 2);
  put16(file + 2, 42);
  put32(file + 4, 8);
  // Entry count at byte 8 and entries from byte 10, in ascending tag order.
  put16(file + 8, k_tiff_entries);
  uint8_t* p = file + 10;
  put_entry(p, 254, k_tiff_long, 1, 0);
  put_entry(p, 256, k_tiff_long, 1, t.width);
  put_entry(p, 257, k_tiff_long, 1, t.length);
  if (rgb)
    put_entry(p, 258, k_tiff_short, 3, PDF_TIFF_DATA_OFFSET);
  else
    put_entry(p, 258, k_tiff_short, 1, t.bits);
  put_entry(p, 259, k_tiff_short, 1, t.compression);
  put_entry(p, 262, k_tiff_short, 1, t.photometric);
  put_entry(p, 266, k_tiff_short, 1, 1);
  put_entry(p, 273, k_tiff_long, 1, offset);
  put_entry(p, 274, k_tiff_short, 1, 1);
  put_entry(p, 277, k_tiff_short, 1, t.samples);
  put_entry(p, 278, k_tiff_long, 1, t.rows_per_strip);
  put_entry(p, 279, k_tiff_long, 1, t.strip_bytes);
  // XResolution and YResolution are rationals kept outside the directory, at bytes 206 and 214.
  put_entry(p, 282, k_tiff_rational, 1, 206);
  put_entry(p, 283, k_tiff_rational, 1, 214);
  put_entry(p, 284, k_tiff_short, 1, 1);
  put_entry(p, 296, k_tiff_short, 1, 2);
  // A next-directory offset of zero at byte 202, right after the 16 entries, ends the file's
  // directories.
  put32(file + 202, 0);
  // Numerator, then denominator 1; a resolution of 0 in the record becomes 200, in the inch unit
  // tag 296 sets.
  put32(file + 206, static_cast<uint32_t>(record.x_resolution ? record.x_resolution : 200));
  put32(file + 210, 1);
  put32(file + 214, static_cast<uint32_t>(record.y_resolution ? record.y_resolution : 200));
  put32(file + 218, 1);
  // Three 8s for the RGB BitsPerSample array, at the offset its entry names.
  if (rgb)
    for (int i = 0; i < 3; ++i) put16(file + PDF_TIFF_DATA_OFFSET + 2 * i, 8);
  *size = static_cast<uint32_t>(total);
  *data_offset = offset;
  return file;
}

// StripByteCounts, the twelfth entry of the directory, for data that came out shorter.
void set_strip_bytes(uint8_t* file, uint32_t bytes) { put32(file + 10 + 11 * 12 + 8, bytes); }

// False for null and for non-names, so callers may pass an entry that might be missing.
bool name_is(const pdfValue* value, const char* text) {
  return value && value->kind == PDFTYPE_NAME && strcmp(value->u.name->text, text) == 0;
}

// A colour space that classification may have fetched: freed when it was.
struct colour_space_holder {
  // Set by classify_pdf_image; fetched is 1 only when the colour space came through a reference,
  // and only then is it freed.
  pdfValue* value = nullptr;
  int32_t fetched = 0;
  ~colour_space_holder() { release(); }
  // Lets indexed_tiff free the space early; the destructor then finds nothing left to free.
  void release() {
    if (fetched) free_pdf_value(value);
    value = nullptr;
    fetched = 0;
  }
};

// Reads Length bytes stored at the stream's data offset, as they are.
int32_t read_stored_bytes(pdfFile* document, const pdfValue* image, uint8_t* destination,
                          const char* caller) {
  pdfInputStream* reader = nullptr;
  // stored_data_reader has checked that offset plus Length lies within the file, so destination
  // must hold exactly Length bytes.
  if (int32_t status = stored_data_reader(document, image, caller, &reader)) return status;
  const pdfStream* stream = image->u.stream;
  read_stream_block(reader, static_cast<uint32_t>(stream->length),
                    static_cast<uint32_t>(stream->data_offset), destination);
  // An error the read already recorded is returned as it is; otherwise the reader's code is
  // recorded as an I/O error.
  if (reader->error) {
    int32_t recorded = pdf_get_error(nullptr);
    return recorded
               ? recorded
               : pdf_set_error(PDFERR_IO, caller, "error %d reading stream data", reader->error);
  }
  return 0;
}

// Runs read with the stream's Filter entry standing for `filter` for the time of the read.
template <typename Read>
int32_t with_filter(pdfValue* image, pdfValue* filter, Read read) {
  // The stream must have a Filter entry, since it is dereferenced. The swapped-in value stays the
  // caller's, and the original is put back after the read whatever it returned.
  pdfDictionary* dictionary = image->u.stream->dictionary;
  pdfDictEntry* entry = find_dictentry(dictionary->entries, dictionary->count, "Filter");
  pdfValue* saved = entry->value;
  entry->value = filter;
  int32_t status = read();
  entry->value = saved;
  return status;
}

int32_t read_with_filter(pdfFile* document, pdfValue* image, pdfValue* filter, uint8_t** data,
                         uint32_t* size, uint64_t limit) {
  return with_filter(image, filter,
                     [&] { return read_pdf_stream(document, image, data, size, limit); });
}

// Decodes the stream through its first filter only, to at most limit bytes; a DecodeParms array
// then gives that filter its first element.
int32_t read_through_prefix(pdfFile* document, pdfValue* image, uint8_t** data, uint32_t* size,
                            uint64_t limit) {
  // Called only for a two-element Filter array, which classify_pdf_image checked; its first
  // element is Flate or LZW.
  pdfValue* filter = pdf_stream_get(image, "Filter");
  return read_with_filter(document, image, filter->u.array->items[0], data, size, limit);
}

// The data of an encrypted document's DCT or CCITT stream, decrypted but not decoded.
int32_t read_decrypted(pdfFile* document, pdfValue* image, uint8_t** data, uint32_t* size,
                       uint64_t limit) {
  // A null Filter during the read means no decoding, leaving decryption as the only step; the null
  // is freed once the entry is restored.
  pdfValue* none = new_pdf_null(0, 0);
  if (!none) return pdf_get_error(nullptr);
  int32_t status = read_with_filter(document, image, none, data, size, limit);
  free_pdf_value(none);
  return status;
}

// libjpeg's error exit jumps back to the decoder.
struct jpeg_failure {
  // manager must come first so the err pointer libjpeg holds can be cast back to the whole struct.
  jpeg_error_mgr manager;
  jmp_buf jump;
};

// libjpeg expects error_exit not to return; jumping back to decode_jpeg's setjmp replaces the
// default, which exits the process.
void jpeg_error_exit(j_common_ptr cinfo) {
  auto* failure = reinterpret_cast<jpeg_failure*>(cinfo->err);
  longjmp(failure->jump, 1);
}

// Swallows warnings and trace messages.
void jpeg_quiet(j_common_ptr, int) {}

// Decode [1 0]: the samples run from white to black.
bool decode_inverted(const pdfValue* image) {
  // Only the first element is checked: a two-element Decode starting with 1 or 1.0 counts as
  // inverted; a missing or other array does not.
  const pdfValue* decode = pdf_stream_get_kind(image, "Decode", PDFTYPE_ARRAY);
  if (!decode || decode->u.array->count != 2) return false;
  const pdfValue* first = decode->u.array->items[0];
  return (first->kind == PDFTYPE_INTEGER && first->u.integer == 1) ||
         (first->kind == PDFTYPE_REAL && first->u.real == 1.0f);
}

int32_t set_bw_tiff_tags(pdfFile* document, pdfValue* image, const pdfImageRecord* record,
                         tiff_tags* t) {
  // Starts from the record, then lets DecodeParms override: Columns sets the width, Rows the
  // length, K the CCITT scheme and BlackIs1 the photometric value.
  const char* fn = "set_bw_tiff_tags";
  const bool inverted = decode_inverted(image);
  // Without BlackIs1 the photometric value is 0, or 1 under an inverted Decode.
  t->photometric = inverted ? 1 : 0;
  t->width = static_cast<uint32_t>(record->width);
  t->length = t->rows_per_strip = static_cast<uint32_t>(record->height);
  pdfValue* parms = pdf_stream_get(image, "DecodeParms");
  if (!parms) return pdf_set_error(PDFERR_GENERAL, fn, "DecodeParams is NULL");
  if (parms->kind == PDFTYPE_ARRAY) {
    if (parms->u.array->count < 1 || parms->u.array->items[0]->kind != PDFTYPE_DICTIONARY)
      return pdf_set_error(PDFERR_GENERAL, fn,
                           "DecodeParams is array but element 0 is not a dictionary");
    parms = parms->u.array->items[0];
  } else if (parms->kind != PDFTYPE_DICTIONARY) {
    return pdf_set_error(PDFERR_GENERAL, fn, "DecodeParams is neither array nor dictionary");
  }
  // References inside DecodeParms are resolved first, so the loop below sees direct values.
  if (int32_t status = resolve_references(document, parms, 1, 0, fn)) return status;
  // K is 0 when DecodeParms leave it out: modified Huffman, not uncompressed data.
  t->compression = 2;
  const pdfDictionary* dictionary = parms->u.dictionary;
  for (int32_t i = 0; i < dictionary->count; ++i) {
    const char* key = dictionary->entries[i].key->text;
    const pdfValue* value = dictionary->entries[i].value;
    // Reals are truncated toward zero before becoming unsigned.
    auto as_integer = [](const pdfValue* v) {
      return v->kind == PDFTYPE_REAL ? static_cast<uint32_t>(static_cast<int32_t>(v->u.real))
                                     : static_cast<uint32_t>(v->u.integer);
    };
    if (strcmp(key, "K") == 0) {
      // Not an integer: no TIFF, and nothing to say about it.
      if (value->kind != PDFTYPE_INTEGER) return PDFERR_GENERAL;
      // TIFF compression 4 (Group 4) for negative K, 3 (Group 3) for positive, 2 for zero; K = -1
      // gives 4.
      t->compression = value->u.integer < 0 ? 4 : value->u.integer > 0 ? 3 : 2;
    } else if (strcmp(key, "Columns") == 0 &&
               (value->kind == PDFTYPE_INTEGER || value->kind == PDFTYPE_REAL)) {
      t->width = as_integer(value);
    } else if (strcmp(key, "Rows") == 0 &&
               (value->kind == PDFTYPE_INTEGER || value->kind == PDFTYPE_REAL)) {
      t->length = t->rows_per_strip = as_integer(value);
    } else if (strcmp(key, "BlackIs1") == 0) {
      // true swaps the default choice and false keeps it; an inverted Decode has already swapped
      // that default.
      if (value->kind == PDFTYPE_TRUE)
        t->photometric = inverted ? 0 : 1;
      else if (value->kind == PDFTYPE_FALSE)
        t->photometric = inverted ? 1 : 0;
      else
        return pdf_set_error(PDFERR_GENERAL, fn, "BlackIs1 is not a boolean");
    }
  }
  // The fax data is copied still coded, so the strip holds exactly the stored Length.
  t->strip_bytes = static_cast<uint32_t>(image->u.stream->length);
  return 0;
}

// Limits the value to 0..255.
uint8_t clamp_byte(int value) {
  return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// Samples are scaled to 0..1 for cmyk_to_rgb and back; the product is truncated, not rounded.
void cmyk_pixel(const uint8_t* cmyk, uint8_t* rgb) {
  float in[4], out[3];
  for (int i = 0; i < 4; ++i) in[i] = static_cast<float>(cmyk[i] / 255.0);
  cmyk_to_rgb(in, out);
  for (int i = 0; i < 3; ++i) rgb[i] = static_cast<uint8_t>(255 * out[i]);
}

// Room for a JPEG's markers (tables, profiles, thumbnails) beside its coded samples.
constexpr uint64_t k_jpeg_marker_room = uint64_t{16} << 20;
// libjpeg's own tables and state, whatever the image's size.
constexpr uint64_t k_jpeg_fixed_bytes = uint64_t{256} << 10;

// What the JPEG decoder makes: a TIFF whose data the rows are decoded into, or the bare pixels.
struct jpeg_target {
  // true: rows go into a TIFF made here; false: a bare buffer of pixel_bytes.
  bool tiff;
  uint64_t max_pixels;  // the frame may hold no more pixels; 0: any
};

// Ceiling division, b non-zero: divide_up(13, 8) is 2 and round_up(13, 8) is 16.
uint64_t divide_up(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
uint64_t round_up(uint64_t a, uint64_t b) { return divide_up(a, b) * b; }

// What libjpeg holds to decode the frame, as its header describes it, beside the pixels handed
// out: a progressive or multi-scan image keeps the coefficients of the whole image (two bytes a
// sample, each component padded to whole blocks of its sampling factors); every image keeps a
// few row groups of each component and of the output, and fixed tables.
uint64_t jpeg_decoder_bytes(j_decompress_ptr cinfo) {
  // Example: a 100 x 50 gray image, sampling 1 x 1, single scan: the component is 13 blocks wide,
  // so 13*8*1*8*2 = 1664 bytes of row groups, plus 100*4*1*8*2 = 6400 for output rows, plus the
  // fixed 256 KiB. Progressive adds 13*7*64*2 = 11648.
  const bool whole_image = jpeg_has_multiple_scans(cinfo);
  int max_h = 1, max_v = 1;
  for (int c = 0; c < cinfo->num_components; ++c) {
    if (cinfo->comp_info[c].h_samp_factor > max_h) max_h = cinfo->comp_info[c].h_samp_factor;
    if (cinfo->comp_info[c].v_samp_factor > max_v) max_v = cinfo->comp_info[c].v_samp_factor;
  }
  uint64_t total = k_jpeg_fixed_bytes;
  for (int c = 0; c < cinfo->num_components; ++c) {
    const uint64_t h = static_cast<uint64_t>(cinfo->comp_info[c].h_samp_factor);
    const uint64_t v = static_cast<uint64_t>(cinfo->comp_info[c].v_samp_factor);
    const uint64_t wide = round_up(
        divide_up(static_cast<uint64_t>(cinfo->image_width) * h, static_cast<uint64_t>(max_h) * 8),
        h);
    const uint64_t high = round_up(
        divide_up(static_cast<uint64_t>(cinfo->image_height) * v, static_cast<uint64_t>(max_v) * 8),
        v);
    if (whole_image) total += wide * high * 64 * 2;
    total += wide * 8 * v * 8 * 2;
  }
  total += static_cast<uint64_t>(cinfo->image_width) * 4 * static_cast<uint64_t>(max_v) * 8 * 2;
  return total;
}

// Decodes JPEG data into 8-bit gray or RGB (CMYK converted row by row), straight into the TIFF
// or the pixel buffer it hands out. The frame is sized from its header before libjpeg allocates
// anything for the image: the data, the decoder's memory and the output together stay within the
// cap, and libjpeg is held to what is left for it.
int32_t decode_jpeg(const uint8_t* data, uint32_t size, int32_t colour_transform,
                    const jpeg_target& target, pdfImageRecord* record, uint8_t** out,
                    uint32_t* out_size) {
  // Failures are recorded under pdf_decompress_jpeg whichever entry point called.
  const char* fn = "pdf_decompress_jpeg";
  *out = nullptr;
  *out_size = 0;
  jpeg_decompress_struct cinfo;
  jpeg_failure failure;
  // Released on every path; volatile so that the values survive the jump back.
  uint8_t* volatile buffer = nullptr;
  uint8_t* volatile cmyk_row = nullptr;
  // The error manager is in place before jpeg_create_decompress, so any library failure from here
  // on lands at the setjmp below.
  cinfo.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_error_exit;
  failure.manager.emit_message = jpeg_quiet;
  // A non-zero return means libjpeg failed and jumped here: the decoder and both buffers are
  // released and a general error recorded.
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&cinfo);
    pdf_free(buffer);
    pdf_free(cmyk_row);
    *out_size = 0;
    return pdf_set_error(PDFERR_GENERAL, fn, "JPEG library error");
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  // Without JFIF, three components are YCbCr or RGB as the Adobe marker's transform says, else as
  // DecodeParms' ColorTransform, where -1 (absent) counts as 1; any non-zero transform means
  // YCbCr.
  if (!cinfo.saw_JFIF_marker && cinfo.num_components == 3) {
    int transform = cinfo.saw_Adobe_marker ? cinfo.Adobe_transform
                                           : (colour_transform == -1 ? 1 : colour_transform);
    cinfo.jpeg_color_space = transform != 0 ? JCS_YCbCr : JCS_RGB;
  }
  // Gray stays gray, RGB and YCbCr come out as RGB, and CMYK is read as CMYK and converted below;
  // other spaces are refused.
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_RGB:
    case JCS_YCbCr:
      cinfo.out_color_space = JCS_RGB;
      break;
    case JCS_CMYK:
      cinfo.out_color_space = JCS_CMYK;
      break;
    default:
      jpeg_destroy_decompress(&cinfo);
      return pdf_set_error(PDFERR_IO, fn, "Only grayscale and color images supported");
  }
  const uint32_t width = cinfo.image_width;
  const uint32_t height = cinfo.image_height;
  const int components = cinfo.out_color_space == JCS_GRAYSCALE ? 1
                         : cinfo.out_color_space == JCS_RGB     ? 3
                                                                : 4;
  // CMYK ends as 3 samples a pixel after conversion, while components counts what libjpeg writes.
  const int samples = components == 1 ? 1 : 3;
  const uint64_t frame_pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  // Example: a dictionary of 100 x 100 allows at most 10000 pixels, so a 200 x 100 frame is
  // refused before anything is allocated.
  if (target.max_pixels && frame_pixels > target.max_pixels) {
    jpeg_destroy_decompress(&cinfo);
    return pdf_set_error(PDFERR_GENERAL, fn,
                         "JPEG frame of %u x %u is larger than the image's %d x %d", width, height,
                         record->width, record->height);
  }
  // Zero when a dimension is zero or the bytes pass the cap, which the check below turns into a
  // failure.
  const uint64_t pixel_bytes = image_bytes(width, height, samples);
  const uint64_t out_bytes =
      pixel_bytes +
      (target.tiff ? (samples == 3 ? PDF_TIFF_RGB_DATA_OFFSET : PDF_TIFF_DATA_OFFSET) : 0);
  const uint64_t row_bytes = components == 4 ? static_cast<uint64_t>(width) * 4 : 0;
  // held is what stays allocated through the decode: the compressed input, the output with any
  // TIFF header, and one CMYK row.
  const uint64_t held = static_cast<uint64_t>(size) + out_bytes + row_bytes;
  const uint64_t cost = held + jpeg_decoder_bytes(&cinfo);
  if (pixel_bytes == 0 || cost > PDF_IMAGE_MAX_BYTES) {
    jpeg_destroy_decompress(&cinfo);
    return pdf_set_error(PDFERR_GENERAL, fn,
                         "JPEG image of %u x %u takes %llu bytes to decode, more than %llu", width,
                         height, static_cast<unsigned long long>(cost),
                         static_cast<unsigned long long>(PDF_IMAGE_MAX_BYTES));
  }
  // libjpeg refuses whole-image buffers beyond what is left; it has no backing store to spill to.
  cinfo.mem->max_memory_to_use = static_cast<long>(PDF_IMAGE_MAX_BYTES - held);
  // The record takes the frame's own size, which may be smaller than the dictionary's.
  record->width = static_cast<int32_t>(width);
  record->height = static_cast<int32_t>(height);
  record->bits_per_component = 8;
  record->samples = samples;
  uint8_t* pixels = nullptr;
  // Both targets are zero-filled, so rows the decoder never writes stay zero.
  if (target.tiff) {
    tiff_tags t;
    t.width = width;
    t.length = t.rows_per_strip = height;
    t.samples = static_cast<uint16_t>(samples);
    t.photometric = samples == 3 ? 2 : 1;
    t.strip_bytes = static_cast<uint32_t>(pixel_bytes);
    uint32_t offset = 0;
    buffer = new_tiff(t, *record, out_size, &offset);
    if (buffer) pixels = buffer + offset;
  } else {
    buffer = static_cast<uint8_t*>(pdf_calloc(1, pixel_bytes));
    pixels = buffer;
    *out_size = static_cast<uint32_t>(pixel_bytes);
  }
  if (components == 4) cmyk_row = static_cast<uint8_t*>(pdf_malloc(row_bytes));
  // cmyk_row is needed only for four components.
  if (!buffer || (components == 4 && !cmyk_row)) {
    jpeg_destroy_decompress(&cinfo);
    pdf_free(buffer);
    pdf_free(cmyk_row);
    *out_size = 0;
    return PDFERR_MEMORY;
  }
  jpeg_start_decompress(&cinfo);
  // jpeg_start_decompress settles the output geometry; any mismatch with what was sized above is
  // refused so rows stay inside the buffer.
  if (cinfo.output_width != width || cinfo.output_height != height ||
      cinfo.output_components != components) {
    jpeg_destroy_decompress(&cinfo);
    pdf_free(buffer);
    pdf_free(cmyk_row);
    *out_size = 0;
    return pdf_set_error(PDFERR_GENERAL, fn, "JPEG output of %u x %u is not its frame",
                         cinfo.output_width, cinfo.output_height);
  }
  const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(samples);
  const bool adobe = cinfo.saw_Adobe_marker;
  // Up to 16 rows a call, each pointing straight into the output, stride bytes apart.
  constexpr JDIMENSION k_rows_at_once = 16;
  JSAMPROW rows[k_rows_at_once];
  while (cinfo.output_scanline < height) {
    const JDIMENSION y = cinfo.output_scanline;
    if (components != 4) {
      // Example: height 40 with 32 rows done asks for the last 8.
      const JDIMENSION n = height - y < k_rows_at_once ? height - y : k_rows_at_once;
      for (JDIMENSION i = 0; i < n; ++i) rows[i] = pixels + stride * (y + i);
      jpeg_read_scanlines(&cinfo, rows, n);
      continue;
    }
    rows[0] = cmyk_row;
    // A call that returns no row leaves output_scanline where it was, and the loop asks again.
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) continue;
    // Inverted CMYK when an Adobe marker is there.
    uint8_t* rgb = pixels + stride * y;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = cmyk_row + 4 * static_cast<size_t>(x);
      // With an Adobe marker the samples are stored inverted, so a channel is c*k/255; otherwise
      // (255-c)(255-k)/255. Example: plain c = 0, k = 0 gives 255, white.
      int k = p[3];
      for (int c = 0; c < 3; ++c)
        rgb[3 * x + c] =
            adobe ? clamp_byte(p[c] * k / 255) : clamp_byte((255 - p[c]) * (255 - k) / 255);
    }
  }
  // The CMYK row is freed and the buffer handed to the caller, who owns it from here.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  pdf_free(cmyk_row);
  *out = buffer;
  return 0;
}

// Tags of an uncompressed TIFF of 8-bit samples (1 or 3) for the record; a recorded failure when
// the depth is not 8 or the pixels would pass the cap.
int32_t eight_bit_tags(const pdfImageRecord* record, tiff_tags* t) {
  // Failures are recorded under create_jpeg_tiff whichever builder called.
  const char* fn = "create_jpeg_tiff";
  if (record->bits_per_component != 8)
    return pdf_set_error(PDFERR_PARAMETER, fn, "BitsPerSample is not 8");
  // Any count other than 3 is treated as one sample.
  const int32_t samples = record->samples == 3 ? 3 : 1;
  const uint64_t length = image_bytes(record->width, record->height, samples);
  if (length == 0)
    return pdf_set_error(PDFERR_GENERAL, fn, "image of %d x %d is not valid", record->width,
                         record->height);
  t->width = static_cast<uint32_t>(record->width);
  t->length = t->rows_per_strip = static_cast<uint32_t>(record->height);
  t->samples = static_cast<uint16_t>(samples);
  t->photometric = samples == 3 ? 2 : 1;
  t->strip_bytes = static_cast<uint32_t>(length);
  return 0;
}

// Tags of a bi-level TIFF for the record, black where a sample is black_value.
int32_t bilevel_tags(const pdfImageRecord* record, uint8_t black_value, tiff_tags* t) {
  // Rows are padded to whole bytes: width 10 needs 2 bytes a row, so 10 x 5 takes 10 bytes.
  const uint64_t length =
      image_bytes((static_cast<int64_t>(record->width) + 7) / 8, record->height, 1);
  if (length == 0)
    return pdf_set_error(PDFERR_GENERAL, "create_indexed_bw_tiffbuffer",
                         "image of %d x %d is not valid", record->width, record->height);
  t->width = static_cast<uint32_t>(record->width);
  t->length = t->rows_per_strip = static_cast<uint32_t>(record->height);
  t->bits = 1;
  // A black value of 0 gives photometric 1; any other gives 0.
  t->photometric = black_value == 0 ? 1 : 0;
  t->strip_bytes = static_cast<uint32_t>(length);
  return 0;
}

// Makes the TIFF the tags describe and decodes the image's stream into its data, through the
// sink as the caller set it (limit, and a converter that writes rows into *out). The TIFF is the
// only image-sized buffer: the stream is decoded no further than the sink's limit, and the TIFF
// with the decoding stages' buffers must fit the cap before anything is allocated for them. NULL
// with the failure recorded.
uint8_t* decoded_tiff(pdfFile* document, const pdfValue* image, const tiff_tags& t,
                      const pdfImageRecord& record, pdfSampleSink* sink, uint8_t** out,
                      const char* caller, uint32_t* size) {
  uint64_t decoding = 0;
  // stream_decoding_bytes gives what the filter stages hold while decoding; a converting sink adds
  // its own row buffer.
  if (stream_decoding_bytes(document, image, &decoding)) return nullptr;
  if (sink->convert) decoding += sink->row_bytes;
  const uint64_t tiff_bytes =
      static_cast<uint64_t>(t.samples == 3 ? PDF_TIFF_RGB_DATA_OFFSET : PDF_TIFF_DATA_OFFSET) +
      t.strip_bytes;
  // Everything live at once is summed first, so an oversized image fails before the TIFF is
  // allocated.
  if (tiff_bytes + decoding > PDF_IMAGE_MAX_BYTES) {
    pdf_set_error(PDFERR_GENERAL, caller,
                  "image of %d x %d takes %llu bytes with its decoding, more than %llu",
                  record.width, record.height,
                  static_cast<unsigned long long>(tiff_bytes + decoding),
                  static_cast<unsigned long long>(PDF_IMAGE_MAX_BYTES));
    return nullptr;
  }
  uint32_t offset = 0;
  uint8_t* file = new_tiff(t, record, size, &offset);
  if (!file) {
    pdf_set_error(PDFERR_MEMORY, caller, "Error allocating tiff buffer");
    return nullptr;
  }
  // The sink writes at the data offset; row converters get the same address through out.
  sink->destination = file + offset;
  if (out) *out = file + offset;
  // On failure the TIFF is freed and *size reset; the read has recorded why.
  if (read_pdf_stream_samples(document, image, sink) != 0) {
    pdf_free(file);
    *size = 0;
    return nullptr;
  }
  return file;
}

// The samples of a row, high bits first, as far as the row's bytes go: put (x, sample). A
// 16-bit sample gives its high byte.
template <typename Put>
void unpack_row(const uint8_t* row, uint32_t length, uint32_t width, int bits, Put put) {
  // A 16-bit sample is read with an 8-bit step at a 16-bit stride, which yields its high byte.
  // Example: bits 4, x 3 gives bit 12, byte 1, shift 0: the low nibble of the second byte.
  const int step = bits == 16 ? 8 : bits;
  const uint32_t mask = (1u << step) - 1;
  for (uint32_t x = 0; x < width; ++x) {
    const uint64_t bit = static_cast<uint64_t>(x) * static_cast<uint64_t>(bits);
    const uint64_t at = bit / 8;
    // A short row ends early; the remaining pixels keep their zero.
    if (at >= length) return;
    const auto shift = static_cast<int>(8 - step - static_cast<int>(bit % 8));
    put(x, (static_cast<uint32_t>(row[at]) >> shift) & mask);
  }
}

// Rows of the stream become rows of the TIFF's data, converted on the way.
struct row_target {
  // Set by decoded_tiff to the TIFF's data once it exists.
  uint8_t* out;
  uint32_t width;
  int bits;
  // Gray
  bool inverted;
  // Indexed
  const uint8_t* palette;
  uint32_t entries;
  int32_t base;  // components of a palette entry: 1, 3 or 4
};

// Bytes of a row, padded to a whole byte: 10 pixels of 1 bit make 2 bytes, of 4 bits 5.
uint64_t row_bytes_of(uint32_t width, int bits, int components) {
  return (static_cast<uint64_t>(width) * static_cast<uint64_t>(bits) *
              static_cast<uint64_t>(components) +
          7) /
         8;
}

// Converts one CMYK row to RGB at row y; a short row converts only the pixels it fully holds.
void cmyk_row(void* context, const uint8_t* row, uint32_t length, uint64_t y) {
  const auto* t = static_cast<const row_target*>(context);
  uint8_t* out = t->out + y * t->width * 3;
  const uint32_t pixels = length / 4 < t->width ? length / 4 : t->width;
  for (uint32_t x = 0; x < pixels; ++x) cmyk_pixel(row + 4 * x, out + 3 * x);
}

void gray_row(void* context, const uint8_t* row, uint32_t length, uint64_t y) {
  const auto* t = static_cast<const row_target*>(context);
  uint8_t* out = t->out + y * t->width;
  // Example: 2 bits gives top 3, so sample 2 becomes 170; at 8 or 16 bits top is 255 and values
  // pass unchanged.
  const uint32_t top = t->bits >= 8 ? 255 : (1u << t->bits) - 1;
  unpack_row(row, length, t->width, t->bits, [&](uint32_t x, uint32_t sample) {
    const uint32_t value = sample * 255 / top;
    out[x] = static_cast<uint8_t>(t->inverted ? 255 - value : value);
  });
}

// Each index becomes its entry: gray over DeviceGray, RGB over the other bases; an index past
// the palette reads as entry 0.
void indexed_row(void* context, const uint8_t* row, uint32_t length, uint64_t y) {
  // The output has 1 byte a pixel over DeviceGray and 3 otherwise; four-component entries go
  // through cmyk_pixel.
  const auto* t = static_cast<const row_target*>(context);
  const int32_t n = t->base;
  uint8_t* out = t->out + y * t->width * (n == 1 ? 1 : 3);
  unpack_row(row, length, t->width, t->bits, [&](uint32_t x, uint32_t index) {
    if (index >= t->entries) index = 0;
    const uint8_t* entry = t->palette + static_cast<size_t>(index) * static_cast<size_t>(n);
    if (n == 1)
      out[x] = entry[0];
    else if (n == 3)
      memcpy(out + 3 * x, entry, 3);
    else
      cmyk_pixel(entry, out + 3 * x);
  });
}

// DeviceRGB: the decoded samples are the TIFF's data.
uint8_t* rgb_tiff(pdfFile* document, const pdfValue* image, pdfImageRecord* record,
                  const char* caller, uint32_t* size) {
  // No converter: decoding stops at the strip size and samples land in the TIFF as they are, so
  // eight_bit_tags lets only 8-bit data through.
  record->samples = 3;
  tiff_tags t;
  if (eight_bit_tags(record, &t)) return nullptr;
  pdfSampleSink sink{};
  sink.limit = t.strip_bytes;
  return decoded_tiff(document, image, t, *record, &sink, nullptr, caller, size);
}

uint8_t* cmyk_tiff(pdfFile* document, const pdfValue* image, pdfImageRecord* record,
                   const char* caller, uint32_t* size) {
  record->samples = 3;
  tiff_tags t;
  if (eight_bit_tags(record, &t)) return nullptr;
  // Decoding reads 4 bytes a pixel and writes 3; example: width 100 takes 400 stream bytes a row
  // for 300 TIFF bytes.
  row_target target{};
  target.width = static_cast<uint32_t>(record->width);
  pdfSampleSink sink{};
  sink.row_bytes = static_cast<uint32_t>(row_bytes_of(target.width, 8, 4));
  sink.limit = static_cast<uint64_t>(sink.row_bytes) * static_cast<uint64_t>(record->height);
  sink.convert = cmyk_row;
  sink.context = &target;
  return decoded_tiff(document, image, t, *record, &sink, &target.out, caller, size);
}

// DeviceGray: one bit as a bi-level TIFF, other depths as 8-bit gray.
uint8_t* gray_tiff(pdfFile* document, const pdfValue* image, pdfImageRecord* record,
                   const char* caller, uint32_t* size) {
  // Failures are recorded under folmera_page_image_buffer.
  const char* fn = "folmera_page_image_buffer";
  const int32_t bits = record->bits_per_component;
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) {
    pdf_set_error(PDFERR_GENERAL, fn, "bitspercomponent not handled");
    return nullptr;
  }
  const bool inverted = decode_inverted(image);
  record->samples = 1;
  tiff_tags t;
  pdfSampleSink sink{};
  // 1-bit data is decoded straight into a bi-level TIFF with no conversion.
  if (bits == 1) {
    // Black is 0, or 1 under Decode [1 0].
    if (bilevel_tags(record, inverted ? 255 : 0, &t)) return nullptr;
    sink.limit = t.strip_bytes;
    return decoded_tiff(document, image, t, *record, &sink, nullptr, caller, size);
  }
  // An 8-bit copy sizes the TIFF, so the caller's record keeps its depth unless the TIFF is made.
  pdfImageRecord gray = *record;
  gray.bits_per_component = 8;
  if (eight_bit_tags(&gray, &t)) return nullptr;
  // 8-bit samples with no inversion already are the TIFF's data.
  if (bits == 8 && !inverted) {
    sink.limit = t.strip_bytes;
    return decoded_tiff(document, image, t, gray, &sink, nullptr, caller, size);
  }
  row_target target{};
  target.width = static_cast<uint32_t>(record->width);
  target.bits = bits;
  target.inverted = inverted;
  sink.row_bytes = static_cast<uint32_t>(row_bytes_of(target.width, bits, 1));
  sink.limit = static_cast<uint64_t>(sink.row_bytes) * static_cast<uint64_t>(record->height);
  sink.convert = gray_row;
  sink.context = &target;
  uint8_t* tiff = decoded_tiff(document, image, t, gray, &sink, &target.out, caller, size);
  // The caller's record now says 8 bits, matching the TIFF.
  if (tiff) record->bits_per_component = 8;
  return tiff;
}

uint8_t* dct_tiff(pdfFile* document, pdfValue* image, int32_t prefix, pdfImageRecord* record,
                  const char* caller, uint32_t* size) {
  // -1 when DecodeParms has no integer ColorTransform, leaving the choice to decode_jpeg.
  int32_t transform = -1;
  const pdfValue* parms = pdf_stream_get_kind(image, "DecodeParms", PDFTYPE_DICTIONARY);
  if (const pdfValue* ct = pdf_dictionary_get_kind(parms, "ColorTransform", PDFTYPE_INTEGER))
    transform = ct->u.integer;
  // The frame may not hold more pixels than the dictionary says, and the data no more than such
  // an image takes: two bytes for each sample of four components, and room for markers.
  if (record->width <= 0 || record->height <= 0) {
    pdf_set_error(PDFERR_GENERAL, caller, "image of %d x %d is not valid", record->width,
                  record->height);
    return nullptr;
  }
  const uint64_t pixels =
      static_cast<uint64_t>(record->width) * static_cast<uint64_t>(record->height);
  // Example: 100 x 100 allows 80000 bytes plus 16 MiB of markers, capped at PDF_IMAGE_MAX_BYTES.
  uint64_t data_limit = pixels * 8 + k_jpeg_marker_room;
  if (data_limit > PDF_IMAGE_MAX_BYTES) data_limit = PDF_IMAGE_MAX_BYTES;
  uint8_t* data = nullptr;
  uint32_t data_size = 0;
  // Prefixed data is decoded through its first filter, an encrypted document's data is decrypted,
  // and otherwise the stored bytes are read as they lie.
  if (prefix != PDFIMAGE_PREFIX_NONE) {
    if (read_through_prefix(document, image, &data, &data_size, data_limit)) return nullptr;
  } else if (document->encrypted) {
    if (read_decrypted(document, image, &data, &data_size, data_limit)) return nullptr;
  } else {
    int32_t length = image->u.stream->length;
    pdfInputStream* reader = nullptr;
    if (stored_data_reader(document, image, caller, &reader)) return nullptr;
    // The reader's bounds check runs first; then Length must be positive and within data_limit.
    if (length <= 0 || static_cast<uint64_t>(length) > data_limit) {
      pdf_set_error(PDFERR_GENERAL, caller, "image data of %d bytes is not valid", length);
      return nullptr;
    }
    data = static_cast<uint8_t*>(pdf_malloc(static_cast<size_t>(length)));
    if (!data) {
      pdf_set_error(PDFERR_MEMORY, caller, "Error allocating %d bytes", length);
      return nullptr;
    }
    if (read_stored_bytes(document, image, data, caller)) {
      pdf_free(data);
      return nullptr;
    }
    data_size = static_cast<uint32_t>(length);
  }
  jpeg_target target{};
  target.tiff = true;
  // The frame may not hold more pixels than the dictionary declares.
  target.max_pixels = pixels;
  uint8_t* tiff = nullptr;
  // decode_jpeg rewrites the record to the frame's size, 8 bits and its sample count.
  int32_t status = decode_jpeg(data, data_size, transform, target, record, &tiff, size);
  pdf_free(data);
  if (status) {
    *size = 0;
    return nullptr;
  }
  return tiff;
}

uint8_t* indexed_tiff(pdfFile* document, const pdfValue* image, colour_space_holder& space,
                      pdfImageRecord* record, const char* caller, uint32_t* size) {
  const char* fn = "folmera_page_image_buffer";
  const pdfValue* base = space.value->u.array->items[1];
  // Any base besides gray or RGB is CMYK, as classification admits only those three.
  int32_t n = name_is(base, "DeviceGray") ? 1 : name_is(base, "DeviceRGB") ? 3 : 4;
  record->samples = n;
  uint8_t* palette = nullptr;
  uint32_t palette_size = 0;
  int32_t status = indexed_colour_space_table(document, space.value, n, &palette, &palette_size);
  // The colour space is freed as soon as the palette is built, whether or not that worked.
  space.release();
  if (status) return nullptr;
  const int32_t bits = record->bits_per_component;
  uint8_t* tiff = nullptr;
  pdfSampleSink sink{};
  tiff_tags t;
  if (bits == 1) {
    // One bit over a colour base is taken as bi-level only when the data is exactly that size.
    if (bilevel_tags(record, palette[0], &t) == 0) {
      sink.limit = t.strip_bytes;
      tiff = decoded_tiff(document, image, t, *record, &sink, nullptr, caller, size);
      // Checked only for colour bases: more or less data than the bi-level size means the depth
      // does not match the palette.
      if (tiff && n > 1 && (sink.more || sink.taken != sink.limit)) {
        pdf_free(tiff);
        tiff = nullptr;
        *size = 0;
        pdf_set_error(PDFERR_GENERAL, fn,
                      "mismatched in numcomponents in index table and bitspercomponent");
      }
    }
    pdf_free(palette);
    return tiff;
  }
  // Depths under 8 other than 4 are refused here and depths over 8 below; 4 and 8 are expanded.
  if (bits != 4 && bits < 8) {
    pdf_set_error(PDFERR_GENERAL, fn, "bitspercomponent not handled");
  } else if (bits > 8) {
    // Deeper indices would be read one a byte into samples that the TIFF refuses.
    pdf_set_error(PDFERR_PARAMETER, "create_jpeg_tiff", "BitsPerSample is not 8");
  } else {
    pdfImageRecord expanded = *record;
    expanded.bits_per_component = 8;
    expanded.samples = n == 1 ? 1 : 3;
    if (eight_bit_tags(&expanded, &t) == 0) {
      row_target target{};
      target.width = static_cast<uint32_t>(record->width);
      target.bits = bits;
      target.palette = palette;
      // Whole entries only: a 10-byte RGB table gives 3 entries.
      target.entries = palette_size / static_cast<uint32_t>(n);
      target.base = n;
      sink.row_bytes = static_cast<uint32_t>(row_bytes_of(target.width, bits, 1));
      sink.limit = static_cast<uint64_t>(sink.row_bytes) * static_cast<uint64_t>(record->height);
      sink.convert = indexed_row;
      sink.context = &target;
      tiff = decoded_tiff(document, image, t, expanded, &sink, &target.out, caller, size);
      // Only on success does the record become 8-bit with 1 or 3 samples.
      if (tiff) *record = expanded;
    }
  }
  pdf_free(palette);
  return tiff;
}
}  // namespace

// Hands back the reader and checks that the stored bytes exist: a reader with a stream,
// non-negative offset and Length, and offset plus Length within the file's size, summed in 64
// bits.
int32_t stored_data_reader(pdfFile* document, const pdfValue* image, const char* caller,
                           pdfInputStream** reader) {
  *reader = stream_reader(document, image);
  const pdfStream* stream = image->u.stream;
  if (!*reader || !(*reader)->stream || stream->data_offset < 0 || stream->length < 0)
    return pdf_set_error(PDFERR_GENERAL, caller, "stream data is not available");
  // A Length from the file must not make a buffer for bytes the file does not hold.
  if (static_cast<uint64_t>(stream->data_offset) + static_cast<uint64_t>(stream->length) >
      (*reader)->stream->size)
    return pdf_set_error(PDFERR_GENERAL, caller,
                         "stream data of %d bytes at %d lies beyond the end of its file",
                         stream->length, stream->data_offset);
  return 0;
}

// Zero for any non-positive argument or a size past PDF_IMAGE_MAX_BYTES, so callers test one
// value. Example: 1000 x 1000 x 3 gives 3000000 when within the cap.
uint64_t image_bytes(int64_t width, int64_t height, int64_t samples) {
  if (width <= 0 || height <= 0 || samples <= 0) return 0;
  // Each factor is below 2^31, so the first product cannot wrap in 64 bits.
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  // Bounding the pixel count first keeps the product with samples from wrapping.
  if (pixels > PDF_IMAGE_MAX_BYTES) return 0;
  const uint64_t bytes = pixels * static_cast<uint64_t>(samples);
  return bytes > PDF_IMAGE_MAX_BYTES ? 0 : bytes;
}

// 1 when any of Mask, ImageMask or SMask is present, whatever its value.
int image_has_mask(const pdfValue* image) {
  return pdf_object_get(image, "Mask") || pdf_object_get(image, "ImageMask") ||
                 pdf_object_get(image, "SMask")
             ? 1
             : 0;
}

// The outputs are reset first. CCITT and DCT are decided from the filter alone; other images need
// Flate, LZW or no filter and a supported colour space.
int32_t classify_pdf_image(pdfFile* document, pdfValue* image, pdfValue** colour_space,
                           int32_t* fetched, int32_t* prefix) {
  const char* fn = "classify_pdf_image";
  *colour_space = nullptr;
  *fetched = 0;
  *prefix = PDFIMAGE_PREFIX_NONE;
  if (!image || image->kind != PDFTYPE_STREAM) {
    pdf_set_error(PDFERR_GENERAL, fn, "expected stream value have %d type instead",
                  image ? image->kind : 0);
    return PDFIMAGE_CLASS_NONE;
  }
  // Samples stored without a filter (as qpdf --qdf writes them) are read like decoded ones.
  const pdfValue* filter = pdf_stream_get(image, "Filter");
  if (filter && filter->kind == PDFTYPE_ARRAY) {
    const pdfArray* list = filter->u.array;
    if (list->count == 0)
      return pdf_set_error(PDFERR_GENERAL, fn, "image stream Filter key is not NAME or ARRAY"),
             PDFIMAGE_CLASS_NONE;
    if (list->count > 2)
      return pdf_set_error(PDFERR_GENERAL, fn,
                           "image stream Filter ARRAY has more than 2 elements"),
             PDFIMAGE_CLASS_NONE;
    if (list->items[0]->kind != PDFTYPE_NAME)
      return pdf_set_error(PDFERR_GENERAL, fn, "image stream Filter ARRAY element 0 is not NAME"),
             PDFIMAGE_CLASS_NONE;
    // A one-element array is read as the bare name.
    if (list->count == 1) {
      filter = list->items[0];
    } else {
      // With two elements the first must be Flate or LZW and becomes the prefix; the second
      // decides the class.
      if (name_is(list->items[0], "FlateDecode"))
        *prefix = PDFIMAGE_PREFIX_FLATE;
      else if (name_is(list->items[0], "LZWDecode"))
        *prefix = PDFIMAGE_PREFIX_LZW;
      else
        return pdf_set_error(PDFERR_GENERAL, fn,
                             "image stream Filter ARRAY[2] element 0 is neither Flate/LZW"),
               PDFIMAGE_CLASS_NONE;
      if (list->items[1]->kind != PDFTYPE_NAME)
        return pdf_set_error(PDFERR_GENERAL, fn, "image stream Filter ARRAY element 1 is not NAME"),
               PDFIMAGE_CLASS_NONE;
      filter = list->items[1];
    }
  } else if (filter && filter->kind != PDFTYPE_NAME) {
    return pdf_set_error(PDFERR_GENERAL, fn, "image stream Filter key is not NAME or ARRAY"),
           PDFIMAGE_CLASS_NONE;
  }
  // Returned before ColorSpace is read, so *colour_space stays null for these.
  if (name_is(filter, "CCITTFaxDecode")) return PDFIMAGE_CLASS_CCITT;
  if (name_is(filter, "DCTDecode")) return PDFIMAGE_CLASS_DCT;
  if (filter && !name_is(filter, "FlateDecode") && !name_is(filter, "LZWDecode"))
    return pdf_set_error(PDFERR_GENERAL, fn, "Support only for CCITT, DCT, LZW and Flate filters"),
           PDFIMAGE_CLASS_NONE;
  pdfValue* space = pdf_stream_get(image, "ColorSpace");
  if (!space)
    return pdf_set_error(PDFERR_GENERAL, fn, "ColorSpace entry not available"), PDFIMAGE_CLASS_NONE;
  // A referenced colour space is fetched and marked, so the caller frees it.
  if (space->kind == PDFTYPE_REFERENCE) {
    pdfValue* object = nullptr;
    if (int32_t status = get_pdf_value(document, fn, space->u.reference->object_number,
                                       space->u.reference->generation, 1, &object))
      return status;
    if (!object)
      return pdf_set_error(PDFERR_GENERAL, fn, "ColorSpace entry not available"),
             PDFIMAGE_CLASS_NONE;
    space = object;
    *fetched = 1;
  }
  *colour_space = space;
  // *colour_space is already set, so a fetched value reaches the caller even when a check below
  // fails.
  if (space->kind == PDFTYPE_NAME) {
    const char* name = space->u.name->text;
    if (strcmp(name, "DeviceGray") == 0) {
      const pdfValue* bits = pdf_stream_get(image, "BitsPerComponent");
      if (!bits)
        return pdf_set_error(PDFERR_GENERAL, fn, "BitsPerComponent entry not available"),
               PDFIMAGE_CLASS_NONE;
      if (bits->kind != PDFTYPE_INTEGER)
        return pdf_set_error(PDFERR_GENERAL, fn, "BitsPerComponent is not integer but %d",
                             bits->kind),
               PDFIMAGE_CLASS_NONE;
      // BitsPerComponent 1 makes the bi-level class; any other integer the general gray class.
      return bits->u.integer == 1 ? PDFIMAGE_CLASS_GRAY_1BIT : PDFIMAGE_CLASS_GRAY;
    }
    if (strcmp(name, "DeviceRGB") == 0) return PDFIMAGE_CLASS_RGB;
    if (strcmp(name, "DeviceCMYK") == 0) return PDFIMAGE_CLASS_CMYK;
    return pdf_set_error(PDFERR_GENERAL, fn, "%s : unsupported ColorSpace", name),
           PDFIMAGE_CLASS_NONE;
  }
  if (space->kind == PDFTYPE_ARRAY) {
    const pdfArray* array = space->u.array;
    // An Indexed array holds the name, base, highest index and lookup table.
    if (array->count < 4)
      return pdf_set_error(PDFERR_GENERAL, fn, "%d : ColourSpace array count; expected at least 4",
                           array->count),
             PDFIMAGE_CLASS_NONE;
    const pdfValue* first = array->items[0];
    if (first->kind != PDFTYPE_NAME)
      return pdf_set_error(PDFERR_GENERAL, fn,
                           "Expected NAME have ColourSpace first entry of type %d", first->kind),
             PDFIMAGE_CLASS_NONE;
    if (strcmp(first->u.name->text, "Indexed") != 0)
      return pdf_set_error(PDFERR_GENERAL, fn, "Expected ColourSpace entry as Indexed; have %s",
                           first->u.name->text),
             PDFIMAGE_CLASS_NONE;
    const pdfValue* second = array->items[1];
    if (second->kind != PDFTYPE_NAME)
      return pdf_set_error(PDFERR_GENERAL, fn,
                           "Expected NAME have ColourSpace second entry of type %d", second->kind),
             PDFIMAGE_CLASS_NONE;
    if (name_is(second, "DeviceRGB") || name_is(second, "DeviceGray") ||
        name_is(second, "DeviceCMYK"))
      return PDFIMAGE_CLASS_INDEXED;
    return pdf_set_error(PDFERR_GENERAL, fn,
                         "Expected ColourSpace DeviceCMYK, DeviceRGB or DeviceGray; have %s",
                         second->u.name->text),
           PDFIMAGE_CLASS_NONE;
  }
  return pdf_set_error(PDFERR_GENERAL, fn, "Unsupported image type with ColorSpace of type %d",
                       space->kind),
         PDFIMAGE_CLASS_NONE;
}

int32_t create_bw_tiffbuffer(pdfFile* document, pdfValue* image, const pdfImageRecord* record,
                             uint8_t** tiff, uint32_t* size) {
  const char* fn = "create_bw_tiffbuffer";
  if (!document || !image || image->kind != PDFTYPE_STREAM || !record || !tiff || !size)
    return pdf_set_error(PDFERR_PARAMETER, fn, "input parameters are null");
  *tiff = nullptr;
  *size = 0;
  tiff_tags t;
  // set_bw_tiff_tags leaves this at one bit a sample.
  t.bits = 1;
  if (int32_t status = set_bw_tiff_tags(document, image, record, &t)) return status;
  const int32_t length = image->u.stream->length;
  pdfInputStream* reader = nullptr;
  if (int32_t status = stored_data_reader(document, image, fn, &reader)) return status;
  // Length must be positive and fit with the header under the cap.
  if (length <= 0 || static_cast<uint64_t>(length) + PDF_TIFF_DATA_OFFSET > PDF_IMAGE_MAX_BYTES)
    return pdf_set_error(PDFERR_GENERAL, fn, "image data of %d bytes is not valid", length);
  uint32_t offset = 0;
  uint8_t* file = new_tiff(t, *record, size, &offset);
  if (!file) return pdf_set_error(PDFERR_MEMORY, fn, "Error allocating buffer");
  int32_t status = 0;
  if (document->encrypted) {
    // An encrypted document's fax data is decrypted straight into the TIFF; it may come out
    // shorter than Length.
    pdfSampleSink sink{};
    sink.destination = file + offset;
    sink.limit = t.strip_bytes;
    pdfValue* none = new_pdf_null(0, 0);
    status = none ? with_filter(image, none,
                                [&] { return read_pdf_stream_samples(document, image, &sink); })
                  : pdf_get_error(nullptr);
    free_pdf_value(none);
    if (status == 0) {
      // StripByteCounts and the returned size shrink to what was read; the buffer keeps its
      // allocated length.
      set_strip_bytes(file, static_cast<uint32_t>(sink.taken));
      *size = offset + static_cast<uint32_t>(sink.taken);
    }
  } else {
    // Unencrypted fax data is copied as stored, exactly Length bytes.
    status = read_stored_bytes(document, image, file + offset, fn);
  }
  if (status) {
    pdf_free(file);
    *size = 0;
    return status;
  }
  *tiff = file;
  return 0;
}

int32_t create_indexed_bw_tiffbuffer(const uint8_t* data, uint32_t data_size,
                                     const pdfImageRecord* record, const uint8_t* palette,
                                     uint8_t** tiff, uint32_t* size) {
  const char* fn = "create_indexed_bw_tiffbuffer";
  if (!data || !record || !palette || !tiff || !size)
    return pdf_set_error(PDFERR_PARAMETER, fn, "Null parameters");
  *tiff = nullptr;
  *size = 0;
  tiff_tags t;
  if (int32_t status = bilevel_tags(record, palette[0], &t)) return status;
  uint32_t offset = 0;
  uint8_t* file = new_tiff(t, *record, size, &offset);
  if (!file)
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating buffer of size %d",
                         static_cast<int>(t.strip_bytes));
  // Copies the lesser of strip size and data_size; missing bytes stay zero.
  memcpy(file + offset, data, t.strip_bytes < data_size ? t.strip_bytes : data_size);
  *tiff = file;
  return 0;
}

int32_t create_jpeg_tiff(const uint8_t* pixels, uint64_t data_size, const pdfImageRecord* record,
                         uint8_t** tiff, uint32_t* size) {
  const char* fn = "create_jpeg_tiff";
  if (!pixels || !record || !tiff || !size)
    return pdf_set_error(PDFERR_PARAMETER, fn, "Null parameters");
  *tiff = nullptr;
  *size = 0;
  tiff_tags t;
  if (int32_t status = eight_bit_tags(record, &t)) return status;
  uint32_t offset = 0;
  uint8_t* file = new_tiff(t, *record, size, &offset);
  if (!file) return pdf_set_error(PDFERR_MEMORY, fn, "Error allocating tiff buffer");
  // Copies the lesser of strip size and data_size; missing bytes stay zero.
  memcpy(file + offset, pixels, t.strip_bytes < data_size ? t.strip_bytes : data_size);
  *tiff = file;
  return 0;
}

int32_t pdf_decompress_jpeg(const uint8_t* data, uint32_t size, int32_t colour_transform,
                            uint8_t** pixels, uint32_t* pixel_size, pdfImageRecord* record) {
  // The record is zeroed so a failure leaves no stale size; no pixel limit applies here.
  if (!data || size == 0 || !pixels || !pixel_size || !record) return PDFERR_PARAMETER;
  *pixels = nullptr;
  *pixel_size = 0;
  record->width = record->height = record->bits_per_component = 0;
  return decode_jpeg(data, size, colour_transform, jpeg_target{false, 0}, record, pixels,
                     pixel_size);
}

// Examples: 72, 75 and 96 stay; 300 stays; 310 (remainder 10) becomes 300; 320 (remainder 20)
// becomes 350; 290 (remainder 40) becomes 300.
int32_t round_resolution(int32_t v) {
  if (v == 72 || v == 75 || v == 96) return v;
  int32_t r = v % 50;
  if (r == 0) return v;
  if (r > 10) return (v + 49) / 50 * 50;
  return (v + 15) / 50 * 50;
}

namespace {

// The most of an image's XMP metadata read for its resolution.
constexpr uint64_t k_metadata_limit = uint64_t{4} << 20;

// Pixels per inch from the drawn size in points: 1700 pixels at a scale of 612 give 122400/612 =
// 200. A zero scale or a non-finite or oversized quotient gives 0.
int32_t resolution_from_scale(int32_t pixels, float scale) {
  float extent = std::fabs(scale);
  if (extent == 0) return 0;
  float quotient = static_cast<float>(static_cast<int64_t>(pixels) * 72) / extent;
  if (!std::isfinite(quotient) || quotient >= 2147483647.0f) return 0;
  return round_resolution(static_cast<int32_t>(quotient));
}

}  // namespace

// The image's XMP metadata wins when it parses and holds a resolution; otherwise the recorded
// error is cleared and the CTM at the image's first Do is used. loaded_image must be 1 or more.
void image_resolution(folmera_pdf* pdf, pdfImageRecord* record) {
  uint8_t* metadata = nullptr;
  uint32_t size = 0;
  // A packet is a few KiB; one that decodes to more than the limit is not read to its end, and
  // the resolution then comes from the page.
  if (folmera_page_image_ctm(pdf, &metadata, &size, k_metadata_limit) == 0) {
    pdfXmpTiffInfo info{};
    int32_t status = parse_pdf_xmpmeta(reinterpret_cast<const char*>(metadata), size, &info);
    pdf_free(metadata);
    if (status == 0 && info.found) {
      record->x_resolution = info.x_resolution;
      record->y_resolution = info.y_resolution;
      return;
    }
  }
  pdf_clear_error();
  const pdfMatrix& ctm = pdf->ctms[pdf->loaded_image - 1];
  // Only a and d are read, so a placement whose a is 0 gives 0, which new_tiff turns into 200.
  record->x_resolution = resolution_from_scale(record->width, ctm.a);
  record->y_resolution = resolution_from_scale(record->height, ctm.d);
}

// Dimensions, then resolution, then class: the record carries the resolution into each builder's
// TIFF. The returned buffer is the caller's; a fetched colour space is freed when space goes out
// of scope.
uint8_t* pdf_image_tiff(folmera_pdf* pdf, const char* caller, uint32_t* size) {
  pdfFile* document = &pdf->document;
  pdfValue* image = pdf->loaded_value;
  pdfImageRecord record{};
  if (get_image_dimensions(pdf, caller, &record.width, &record.height, &record.bits_per_component))
    return nullptr;
  image_resolution(pdf, &record);
  colour_space_holder space;
  int32_t prefix = 0;
  int32_t image_class = classify_pdf_image(document, image, &space.value, &space.fetched, &prefix);
  switch (image_class) {
    case PDFIMAGE_CLASS_DCT:
      return dct_tiff(document, image, prefix, &record, caller, size);
    case PDFIMAGE_CLASS_CCITT: {
      if (prefix != PDFIMAGE_PREFIX_NONE) {
        pdf_set_error(PDFERR_GENERAL, caller, "CCITT with prefixed filter not supported");
        return nullptr;
      }
      uint8_t* tiff = nullptr;
      if (create_bw_tiffbuffer(document, image, &record, &tiff, size) != 0) return nullptr;
      return tiff;
    }
    case PDFIMAGE_CLASS_RGB:
      return rgb_tiff(document, image, &record, caller, size);
    case PDFIMAGE_CLASS_CMYK:
      return cmyk_tiff(document, image, &record, caller, size);
    case PDFIMAGE_CLASS_GRAY_1BIT:
    case PDFIMAGE_CLASS_GRAY:
      return gray_tiff(document, image, &record, caller, size);
    case PDFIMAGE_CLASS_INDEXED:
      return indexed_tiff(document, image, space, &record, caller, size);
    default:
      // Classification failed and has recorded why.
      return nullptr;
  }
}
