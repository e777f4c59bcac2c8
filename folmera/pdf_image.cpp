#include "folmera/pdf_image.h"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_handle.h"
#include "folmera/pdf_pages.h"
#include "folmera/pdf_stream.h"
#include "folmera/pdf_value.h"
#include "folmera/pdf_xmp.h"

namespace {

constexpr uint16_t k_tiff_short = 3;
constexpr uint16_t k_tiff_long = 4;
constexpr uint16_t k_tiff_rational = 5;
constexpr int k_tiff_entries = 16;

// The 16 directory entries, in tag order, with the values every builder starts from.
struct tiff_tags {
  uint32_t width = 0;
  uint32_t length = 0;
  uint16_t bits = 8;
  uint16_t compression = 1;
  uint16_t photometric = 1;
  uint16_t samples = 1;
  uint32_t rows_per_strip = 0;
  uint32_t strip_bytes = 0;
};

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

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
  const uint32_t offset = rgb ? PDF_TIFF_RGB_DATA_OFFSET : PDF_TIFF_DATA_OFFSET;
  const uint64_t total = static_cast<uint64_t>(offset) + t.strip_bytes;
  auto* file = static_cast<uint8_t*>(pdf_calloc(1, total));
  if (!file) return nullptr;
  memcpy(file, "II", 2);
  put16(file + 2, 42);
  put32(file + 4, 8);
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
  put_entry(p, 282, k_tiff_rational, 1, 206);
  put_entry(p, 283, k_tiff_rational, 1, 214);
  put_entry(p, 284, k_tiff_short, 1, 1);
  put_entry(p, 296, k_tiff_short, 1, 2);
  put32(file + 202, 0);
  put32(file + 206, static_cast<uint32_t>(record.x_resolution ? record.x_resolution : 200));
  put32(file + 210, 1);
  put32(file + 214, static_cast<uint32_t>(record.y_resolution ? record.y_resolution : 200));
  put32(file + 218, 1);
  if (rgb)
    for (int i = 0; i < 3; ++i) put16(file + PDF_TIFF_DATA_OFFSET + 2 * i, 8);
  *size = static_cast<uint32_t>(total);
  *data_offset = offset;
  return file;
}

bool name_is(const pdfValue* value, const char* text) {
  return value && value->kind == PDFTYPE_NAME && strcmp(value->u.name->text, text) == 0;
}

// A colour space that classification may have fetched: freed when it was.
struct colour_space_holder {
  pdfValue* value = nullptr;
  int32_t fetched = 0;
  ~colour_space_holder() { release(); }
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
  if (int32_t status = stored_data_reader(document, image, caller, &reader)) return status;
  const pdfStream* stream = image->u.stream;
  read_stream_block(reader, static_cast<uint32_t>(stream->length),
                    static_cast<uint32_t>(stream->data_offset), destination);
  if (reader->error) {
    int32_t recorded = pdf_get_error(nullptr);
    return recorded
               ? recorded
               : pdf_set_error(PDFERR_IO, caller, "error %d reading stream data", reader->error);
  }
  return 0;
}

// Reads the stream with its Filter entry standing for `filter` for the time of the read.
int32_t read_with_filter(pdfFile* document, pdfValue* image, pdfValue* filter, uint8_t** data,
                         uint32_t* size) {
  pdfDictionary* dictionary = image->u.stream->dictionary;
  pdfDictEntry* entry = find_dictentry(dictionary->entries, dictionary->count, "Filter");
  pdfValue* saved = entry->value;
  entry->value = filter;
  int32_t status = read_pdf_stream(document, image, data, size);
  entry->value = saved;
  return status;
}

// Decodes the stream through its first filter only; a DecodeParms array then gives that filter
// its first element.
int32_t read_through_prefix(pdfFile* document, pdfValue* image, uint8_t** data, uint32_t* size) {
  pdfValue* filter = pdf_stream_get(image, "Filter");
  return read_with_filter(document, image, filter->u.array->items[0], data, size);
}

// The data of an encrypted document's DCT or CCITT stream, decrypted but not decoded.
int32_t read_decrypted(pdfFile* document, pdfValue* image, uint8_t** data, uint32_t* size) {
  pdfValue* none = new_pdf_null(0, 0);
  if (!none) return pdf_get_error(nullptr);
  int32_t status = read_with_filter(document, image, none, data, size);
  free_pdf_value(none);
  return status;
}

// libjpeg's error exit jumps back to the decoder.
struct jpeg_failure {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* failure = reinterpret_cast<jpeg_failure*>(cinfo->err);
  longjmp(failure->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

// Decode [1 0]: the samples run from white to black.
bool decode_inverted(const pdfValue* image) {
  const pdfValue* decode = pdf_stream_get_kind(image, "Decode", PDFTYPE_ARRAY);
  if (!decode || decode->u.array->count != 2) return false;
  const pdfValue* first = decode->u.array->items[0];
  return (first->kind == PDFTYPE_INTEGER && first->u.integer == 1) ||
         (first->kind == PDFTYPE_REAL && first->u.real == 1.0f);
}

int32_t set_bw_tiff_tags(pdfFile* document, pdfValue* image, const pdfImageRecord* record,
                         tiff_tags* t) {
  const char* fn = "set_bw_tiff_tags";
  const bool inverted = decode_inverted(image);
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
  if (int32_t status = resolve_references(document, parms, 1, 0, fn)) return status;
  // K is 0 when DecodeParms leave it out: modified Huffman, not uncompressed data.
  t->compression = 2;
  const pdfDictionary* dictionary = parms->u.dictionary;
  for (int32_t i = 0; i < dictionary->count; ++i) {
    const char* key = dictionary->entries[i].key->text;
    const pdfValue* value = dictionary->entries[i].value;
    auto as_integer = [](const pdfValue* v) {
      return v->kind == PDFTYPE_REAL ? static_cast<uint32_t>(static_cast<int32_t>(v->u.real))
                                     : static_cast<uint32_t>(v->u.integer);
    };
    if (strcmp(key, "K") == 0) {
      // Not an integer: no TIFF, and nothing to say about it.
      if (value->kind != PDFTYPE_INTEGER) return PDFERR_GENERAL;
      t->compression = value->u.integer < 0 ? 4 : value->u.integer > 0 ? 3 : 2;
    } else if (strcmp(key, "Columns") == 0 &&
               (value->kind == PDFTYPE_INTEGER || value->kind == PDFTYPE_REAL)) {
      t->width = as_integer(value);
    } else if (strcmp(key, "Rows") == 0 &&
               (value->kind == PDFTYPE_INTEGER || value->kind == PDFTYPE_REAL)) {
      t->length = t->rows_per_strip = as_integer(value);
    } else if (strcmp(key, "BlackIs1") == 0) {
      if (value->kind == PDFTYPE_TRUE)
        t->photometric = inverted ? 0 : 1;
      else if (value->kind == PDFTYPE_FALSE)
        t->photometric = inverted ? 1 : 0;
      else
        return pdf_set_error(PDFERR_GENERAL, fn, "BlackIs1 is not a boolean");
    }
  }
  t->strip_bytes = static_cast<uint32_t>(image->u.stream->length);
  return 0;
}

uint8_t clamp_byte(int value) {
  return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
}

void cmyk_pixel(const uint8_t* cmyk, uint8_t* rgb) {
  float in[4], out[3];
  for (int i = 0; i < 4; ++i) in[i] = static_cast<float>(cmyk[i] / 255.0);
  cmyk_to_rgb(in, out);
  for (int i = 0; i < 3; ++i) rgb[i] = static_cast<uint8_t>(255 * out[i]);
}

// The uncompressed TIFF of 8-bit pixels with the record's samples; NULL when it fails.
uint8_t* finish_tiff(const uint8_t* pixels, uint64_t data_size, const pdfImageRecord* record,
                     uint32_t* size) {
  uint8_t* tiff = nullptr;
  if (create_jpeg_tiff(pixels, data_size, record, &tiff, size) != 0) {
    pdf_free(tiff);
    *size = 0;
    return nullptr;
  }
  return tiff;
}

uint8_t* finish_rgb_tiff(const uint8_t* pixels, uint64_t data_size, pdfImageRecord* record,
                         uint32_t* size) {
  record->samples = 3;
  return finish_tiff(pixels, data_size, record, size);
}

// Calls put (pixel, sample) for each sample of rows of 1, 2, 4, 8 or 16 bits a sample, high
// bits first, every row starting on a byte boundary, as far as the data goes. A 16-bit sample
// gives its high byte.
template <typename Put>
void unpack_samples(const uint8_t* data, uint64_t size, const pdfImageRecord& record, int bits,
                    Put put) {
  const auto width = static_cast<uint64_t>(record.width);
  const auto height = static_cast<uint64_t>(record.height);
  const uint64_t row_bytes = (width * static_cast<uint64_t>(bits) + 7) / 8;
  const int step = bits == 16 ? 8 : bits;
  const uint32_t mask = (1u << step) - 1;
  for (uint64_t y = 0; y < height; ++y) {
    for (uint64_t x = 0; x < width; ++x) {
      const uint64_t bit = x * static_cast<uint64_t>(bits);
      const uint64_t at = y * row_bytes + bit / 8;
      if (at >= size) return;
      const auto shift = static_cast<int>(8 - step - static_cast<int>(bit % 8));
      put(y * width + x, (static_cast<uint32_t>(data[at]) >> shift) & mask);
    }
  }
}

// DeviceGray: one bit as a bi-level TIFF, other depths as 8-bit gray.
uint8_t* gray_tiff(pdfFile* document, const pdfValue* image, pdfImageRecord* record,
                   uint32_t* size) {
  const char* fn = "folmera_page_image_buffer";
  const int32_t bits = record->bits_per_component;
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) {
    pdf_set_error(PDFERR_GENERAL, fn, "bitspercomponent not handled");
    return nullptr;
  }
  uint8_t* decoded = nullptr;
  uint32_t decoded_size = 0;
  if (read_pdf_stream(document, image, &decoded, &decoded_size)) return nullptr;
  const bool inverted = decode_inverted(image);
  uint8_t* tiff = nullptr;
  record->samples = 1;
  if (bits == 1) {
    // A one-entry palette says which value is black.
    const uint8_t black[1] = {static_cast<uint8_t>(inverted ? 255 : 0)};
    if (create_indexed_bw_tiffbuffer(decoded, decoded_size, record, black, &tiff, size) != 0) {
      pdf_free(tiff);
      tiff = nullptr;
    }
  } else if (bits == 8 && !inverted) {
    tiff = finish_tiff(decoded, decoded_size, record, size);
  } else {
    const uint64_t gray_size = image_bytes(record->width, record->height, 1);
    auto* gray = gray_size ? static_cast<uint8_t*>(pdf_calloc(1, gray_size)) : nullptr;
    if (!gray) {
      pdf_set_error(PDFERR_MEMORY, fn, "error allocating gray buffer");
    } else {
      const uint32_t top = bits >= 8 ? 255 : (1u << bits) - 1;
      unpack_samples(decoded, decoded_size, *record, bits, [&](uint64_t pixel, uint32_t sample) {
        const uint32_t value = sample * 255 / top;
        gray[pixel] = static_cast<uint8_t>(inverted ? 255 - value : value);
      });
      record->bits_per_component = 8;
      tiff = finish_tiff(gray, gray_size, record, size);
    }
    pdf_free(gray);
  }
  pdf_free(decoded);
  return tiff;
}

uint8_t* dct_tiff(pdfFile* document, pdfValue* image, int32_t prefix, pdfImageRecord* record,
                  const char* caller, uint32_t* size) {
  int32_t transform = -1;
  const pdfValue* parms = pdf_stream_get_kind(image, "DecodeParms", PDFTYPE_DICTIONARY);
  if (const pdfValue* ct = pdf_dictionary_get_kind(parms, "ColorTransform", PDFTYPE_INTEGER))
    transform = ct->u.integer;
  uint8_t* data = nullptr;
  uint32_t data_size = 0;
  if (prefix != PDFIMAGE_PREFIX_NONE) {
    if (read_through_prefix(document, image, &data, &data_size)) return nullptr;
  } else if (document->encrypted) {
    if (read_decrypted(document, image, &data, &data_size)) return nullptr;
  } else {
    int32_t length = image->u.stream->length;
    pdfInputStream* reader = nullptr;
    if (stored_data_reader(document, image, caller, &reader)) return nullptr;
    if (length <= 0 || static_cast<uint64_t>(length) > PDF_IMAGE_MAX_BYTES) {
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
  uint8_t* pixels = nullptr;
  uint32_t pixel_size = 0;
  int32_t status = pdf_decompress_jpeg(data, data_size, transform, &pixels, &pixel_size, record);
  pdf_free(data);
  if (status) return nullptr;
  uint8_t* tiff = nullptr;
  if (create_jpeg_tiff(pixels, pixel_size, record, &tiff, size) != 0) {
    pdf_free(tiff);
    tiff = nullptr;
    *size = 0;
  }
  pdf_free(pixels);
  return tiff;
}

uint8_t* cmyk_tiff(pdfFile* document, const pdfValue* image, pdfImageRecord* record,
                   uint32_t* size) {
  uint8_t* decoded = nullptr;
  uint32_t decoded_size = 0;
  if (read_pdf_stream(document, image, &decoded, &decoded_size)) return nullptr;
  uint64_t pixels = image_bytes(record->width, record->height, 1);
  uint64_t rgb_size = image_bytes(record->width, record->height, 3);
  auto* rgb = rgb_size ? static_cast<uint8_t*>(pdf_calloc(1, rgb_size)) : nullptr;
  if (!rgb) {
    pdf_free(decoded);
    pdf_set_error(PDFERR_MEMORY, "folmera_page_image_buffer", "error alloacting rgb buffer");
    return nullptr;
  }
  uint64_t available = decoded_size / 4;
  for (uint64_t i = 0; i < pixels && i < available; ++i) cmyk_pixel(decoded + 4 * i, rgb + 3 * i);
  pdf_free(decoded);
  uint8_t* tiff = finish_rgb_tiff(rgb, rgb_size, record, size);
  pdf_free(rgb);
  return tiff;
}

uint8_t* indexed_tiff(pdfFile* document, const pdfValue* image, colour_space_holder& space,
                      pdfImageRecord* record, uint32_t* size) {
  const char* fn = "folmera_page_image_buffer";
  const pdfValue* base = space.value->u.array->items[1];
  int32_t n = name_is(base, "DeviceGray") ? 1 : name_is(base, "DeviceRGB") ? 3 : 4;
  record->samples = n;
  uint8_t* palette = nullptr;
  uint32_t palette_size = 0;
  int32_t status = indexed_colour_space_table(document, space.value, n, &palette, &palette_size);
  space.release();
  if (status) return nullptr;
  uint8_t* indices = nullptr;
  uint32_t index_size = 0;
  if (read_pdf_stream(document, image, &indices, &index_size)) {
    pdf_free(palette);
    return nullptr;
  }
  const uint32_t entries = palette_size / static_cast<uint32_t>(n);
  uint8_t* tiff = nullptr;
  const uint64_t packed =
      image_bytes((static_cast<int64_t>(record->width) + 7) / 8, record->height, 1);
  if (n > 1 && record->bits_per_component == 1) {
    if (packed == index_size) {
      n = 1;
    } else {
      pdf_set_error(PDFERR_GENERAL, fn,
                    "mismatched in numcomponents in index table and bitspercomponent");
      n = 0;
    }
  }
  const int32_t bits = record->bits_per_component;
  if (n == 1 && bits == 1) {
    if (create_indexed_bw_tiffbuffer(indices, index_size, record, palette, &tiff, size) != 0) {
      pdf_free(tiff);
      tiff = nullptr;
    }
  } else if (n > 0) {
    // Each index becomes its entry: gray over DeviceGray, RGB over the other bases.
    const int32_t samples = n == 1 ? 1 : 3;
    const uint64_t pixels_size = image_bytes(record->width, record->height, samples);
    auto* pixels = pixels_size ? static_cast<uint8_t*>(pdf_calloc(1, pixels_size)) : nullptr;
    if (!pixels) {
      pdf_set_error(PDFERR_MEMORY, fn, "error allocating rgb buffer");
    } else if (bits != 4 && bits < 8) {
      pdf_set_error(PDFERR_GENERAL, fn, "bitspercomponent not handled");
    } else {
      // Deeper indices are read one a byte; the TIFF then refuses the depth.
      unpack_samples(
          indices, index_size, *record, bits == 4 ? 4 : 8, [&](uint64_t pixel, uint32_t index) {
            if (index >= entries) index = 0;
            const uint8_t* entry = palette + static_cast<size_t>(index) * static_cast<size_t>(n);
            if (n == 1)
              pixels[pixel] = entry[0];
            else if (n == 3)
              memcpy(pixels + 3 * pixel, entry, 3);
            else
              cmyk_pixel(entry, pixels + 3 * pixel);
          });
      if (bits == 4) record->bits_per_component = 8;
      record->samples = samples;
      tiff = finish_tiff(pixels, pixels_size, record, size);
    }
    pdf_free(pixels);
  }
  pdf_free(indices);
  pdf_free(palette);
  return tiff;
}

}  // namespace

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

uint64_t image_bytes(int64_t width, int64_t height, int64_t samples) {
  if (width <= 0 || height <= 0 || samples <= 0) return 0;
  // Each factor is below 2^31, so the first product cannot wrap in 64 bits.
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (pixels > PDF_IMAGE_MAX_BYTES) return 0;
  const uint64_t bytes = pixels * static_cast<uint64_t>(samples);
  return bytes > PDF_IMAGE_MAX_BYTES ? 0 : bytes;
}

int image_has_mask(const pdfValue* image) {
  return pdf_object_get(image, "Mask") || pdf_object_get(image, "ImageMask") ||
                 pdf_object_get(image, "SMask")
             ? 1
             : 0;
}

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
    if (list->count == 1) {
      filter = list->items[0];
    } else {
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
  if (name_is(filter, "CCITTFaxDecode")) return PDFIMAGE_CLASS_CCITT;
  if (name_is(filter, "DCTDecode")) return PDFIMAGE_CLASS_DCT;
  if (filter && !name_is(filter, "FlateDecode") && !name_is(filter, "LZWDecode"))
    return pdf_set_error(PDFERR_GENERAL, fn, "Support only for CCITT, DCT, LZW and Flate filters"),
           PDFIMAGE_CLASS_NONE;
  pdfValue* space = pdf_stream_get(image, "ColorSpace");
  if (!space)
    return pdf_set_error(PDFERR_GENERAL, fn, "ColorSpace entry not available"), PDFIMAGE_CLASS_NONE;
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
      return bits->u.integer == 1 ? PDFIMAGE_CLASS_GRAY_1BIT : PDFIMAGE_CLASS_GRAY;
    }
    if (strcmp(name, "DeviceRGB") == 0) return PDFIMAGE_CLASS_RGB;
    if (strcmp(name, "DeviceCMYK") == 0) return PDFIMAGE_CLASS_CMYK;
    return pdf_set_error(PDFERR_GENERAL, fn, "%s : unsupported ColorSpace", name),
           PDFIMAGE_CLASS_NONE;
  }
  if (space->kind == PDFTYPE_ARRAY) {
    const pdfArray* array = space->u.array;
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
  t.bits = 1;
  if (int32_t status = set_bw_tiff_tags(document, image, record, &t)) return status;
  const int32_t length = image->u.stream->length;
  pdfInputStream* reader = nullptr;
  if (int32_t status = stored_data_reader(document, image, fn, &reader)) return status;
  if (length <= 0 || static_cast<uint64_t>(length) > PDF_IMAGE_MAX_BYTES)
    return pdf_set_error(PDFERR_GENERAL, fn, "image data of %d bytes is not valid", length);
  // An encrypted document's fax data is decrypted first; its length may differ from Length.
  uint8_t* decrypted = nullptr;
  uint32_t decrypted_size = 0;
  if (document->encrypted) {
    if (int32_t status = read_decrypted(document, image, &decrypted, &decrypted_size))
      return status;
    t.strip_bytes = decrypted_size;
  }
  uint32_t offset = 0;
  uint8_t* file = new_tiff(t, *record, size, &offset);
  if (!file) {
    pdf_free(decrypted);
    return pdf_set_error(PDFERR_MEMORY, fn, "Error allocating buffer");
  }
  if (document->encrypted) {
    if (decrypted_size) memcpy(file + offset, decrypted, decrypted_size);
    pdf_free(decrypted);
  } else if (int32_t status = read_stored_bytes(document, image, file + offset, fn)) {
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
  const uint64_t length =
      image_bytes((static_cast<int64_t>(record->width) + 7) / 8, record->height, 1);
  if (length == 0)
    return pdf_set_error(PDFERR_GENERAL, fn, "image of %d x %d is not valid", record->width,
                         record->height);
  tiff_tags t;
  t.width = static_cast<uint32_t>(record->width);
  t.length = t.rows_per_strip = static_cast<uint32_t>(record->height);
  t.bits = 1;
  t.photometric = palette[0] == 0 ? 1 : 0;
  t.strip_bytes = static_cast<uint32_t>(length);
  uint32_t offset = 0;
  uint8_t* file = new_tiff(t, *record, size, &offset);
  if (!file)
    return pdf_set_error(PDFERR_MEMORY, fn, "error allocating buffer of size %d",
                         static_cast<int>(length));
  memcpy(file + offset, data, length < data_size ? length : data_size);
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
  if (record->bits_per_component != 8)
    return pdf_set_error(PDFERR_PARAMETER, fn, "BitsPerSample is not 8");
  const int32_t samples = record->samples == 3 ? 3 : 1;
  const uint64_t length = image_bytes(record->width, record->height, samples);
  if (length == 0)
    return pdf_set_error(PDFERR_GENERAL, fn, "image of %d x %d is not valid", record->width,
                         record->height);
  tiff_tags t;
  t.width = static_cast<uint32_t>(record->width);
  t.length = t.rows_per_strip = static_cast<uint32_t>(record->height);
  t.samples = static_cast<uint16_t>(samples);
  t.photometric = samples == 3 ? 2 : 1;
  t.strip_bytes = static_cast<uint32_t>(length);
  uint32_t offset = 0;
  uint8_t* file = new_tiff(t, *record, size, &offset);
  if (!file) return pdf_set_error(PDFERR_MEMORY, fn, "Error allocating tiff buffer");
  memcpy(file + offset, pixels, length < data_size ? length : data_size);
  *tiff = file;
  return 0;
}

int32_t pdf_decompress_jpeg(const uint8_t* data, uint32_t size, int32_t colour_transform,
                            uint8_t** pixels, uint32_t* pixel_size, pdfImageRecord* record) {
  const char* fn = "pdf_decompress_jpeg";
  if (!data || size == 0 || !pixels || !pixel_size || !record) return PDFERR_PARAMETER;
  *pixels = nullptr;
  *pixel_size = 0;
  record->width = record->height = record->bits_per_component = 0;
  jpeg_decompress_struct cinfo;
  jpeg_failure failure;
  // Released on every path; volatile so that the values survive the jump back.
  uint8_t* volatile buffer = nullptr;
  uint8_t* volatile cmyk = nullptr;
  JSAMPROW* volatile rows = nullptr;
  cinfo.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_error_exit;
  failure.manager.emit_message = jpeg_quiet;
  if (setjmp(failure.jump)) {
    jpeg_destroy_decompress(&cinfo);
    pdf_free(buffer);
    pdf_free(cmyk);
    pdf_free(rows);
    return pdf_set_error(PDFERR_GENERAL, fn, "JPEG library error");
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  if (!cinfo.saw_JFIF_marker && cinfo.num_components == 3) {
    int transform = cinfo.saw_Adobe_marker ? cinfo.Adobe_transform
                                           : (colour_transform == -1 ? 1 : colour_transform);
    cinfo.jpeg_color_space = transform != 0 ? JCS_YCbCr : JCS_RGB;
  }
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
  jpeg_start_decompress(&cinfo);
  const int components = cinfo.output_components;
  const uint64_t bytes = image_bytes(cinfo.output_width, cinfo.output_height, components);
  if (bytes == 0) {
    jpeg_destroy_decompress(&cinfo);
    return pdf_set_error(PDFERR_GENERAL, fn, "JPEG image of %u x %u is too large",
                         cinfo.output_width, cinfo.output_height);
  }
  record->width = static_cast<int32_t>(cinfo.output_width);
  record->height = static_cast<int32_t>(cinfo.output_height);
  record->bits_per_component = 8;
  record->samples = components == 1 ? 1 : 3;
  const size_t stride = static_cast<size_t>(cinfo.output_width) * static_cast<size_t>(components);
  buffer = static_cast<uint8_t*>(pdf_calloc(1, bytes));
  rows = static_cast<JSAMPROW*>(pdf_malloc(sizeof(JSAMPROW) * cinfo.output_height));
  if (!buffer || !rows) {
    jpeg_destroy_decompress(&cinfo);
    pdf_free(buffer);
    pdf_free(rows);
    return PDFERR_MEMORY;
  }
  for (JDIMENSION y = 0; y < cinfo.output_height; ++y) rows[y] = buffer + stride * y;
  while (cinfo.output_scanline < cinfo.output_height)
    jpeg_read_scanlines(&cinfo, rows + cinfo.output_scanline,
                        cinfo.output_height - cinfo.output_scanline);
  jpeg_finish_decompress(&cinfo);
  const bool adobe = cinfo.saw_Adobe_marker;
  jpeg_destroy_decompress(&cinfo);
  pdf_free(rows);
  rows = nullptr;
  uint64_t out_size = bytes;
  if (components == 4) {
    const uint64_t count =
        static_cast<uint64_t>(record->width) * static_cast<uint64_t>(record->height);
    cmyk = buffer;
    buffer = static_cast<uint8_t*>(pdf_malloc(count * 3));
    if (!buffer) {
      pdf_free(cmyk);
      return PDFERR_MEMORY;
    }
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t* p = cmyk + 4 * i;
      int k = p[3];
      for (int c = 0; c < 3; ++c)
        buffer[3 * i + c] =
            adobe ? clamp_byte(p[c] * k / 255) : clamp_byte((255 - p[c]) * (255 - k) / 255);
    }
    pdf_free(cmyk);
    out_size = count * 3;
  }
  *pixels = buffer;
  *pixel_size = static_cast<uint32_t>(out_size);
  return 0;
}

int32_t round_resolution(int32_t v) {
  if (v == 72 || v == 75 || v == 96) return v;
  int32_t r = v % 50;
  if (r == 0) return v;
  if (r > 10) return (v + 49) / 50 * 50;
  return (v + 15) / 50 * 50;
}

namespace {

int32_t resolution_from_scale(int32_t pixels, float scale) {
  float extent = std::fabs(scale);
  if (extent == 0) return 0;
  float quotient = static_cast<float>(static_cast<int64_t>(pixels) * 72) / extent;
  if (!std::isfinite(quotient) || quotient >= 2147483647.0f) return 0;
  return round_resolution(static_cast<int32_t>(quotient));
}

}  // namespace

void image_resolution(folmera_pdf* pdf, pdfImageRecord* record) {
  uint8_t* metadata = nullptr;
  uint32_t size = 0;
  if (folmera_page_image_ctm(pdf, &metadata, &size) == 0) {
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
  record->x_resolution = resolution_from_scale(record->width, ctm.a);
  record->y_resolution = resolution_from_scale(record->height, ctm.d);
}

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
  uint8_t* tiff = nullptr;
  switch (image_class) {
    case PDFIMAGE_CLASS_DCT:
      return dct_tiff(document, image, prefix, &record, caller, size);
    case PDFIMAGE_CLASS_CCITT:
      if (prefix != PDFIMAGE_PREFIX_NONE) {
        pdf_set_error(PDFERR_GENERAL, caller, "CCITT with prefixed filter not supported");
        return nullptr;
      }
      if (create_bw_tiffbuffer(document, image, &record, &tiff, size) != 0) return nullptr;
      return tiff;
    case PDFIMAGE_CLASS_RGB: {
      uint8_t* decoded = nullptr;
      uint32_t decoded_size = 0;
      if (read_pdf_stream(document, image, &decoded, &decoded_size)) return nullptr;
      tiff = finish_rgb_tiff(decoded, decoded_size, &record, size);
      pdf_free(decoded);
      return tiff;
    }
    case PDFIMAGE_CLASS_CMYK:
      return cmyk_tiff(document, image, &record, size);
    case PDFIMAGE_CLASS_GRAY_1BIT:
    case PDFIMAGE_CLASS_GRAY:
      return gray_tiff(document, image, &record, size);
    case PDFIMAGE_CLASS_INDEXED:
      return indexed_tiff(document, image, space, &record, size);
    default:
      return nullptr;
  }
}
