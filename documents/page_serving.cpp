#include "documents/page_serving.h"

#include "documents/image_header.h"
#include "service/error_text.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <initializer_list>

namespace {

// What an encoder holds whatever the page: its state, tables and a few rows (zlib's window, the
// LZW and fax tables, libpng's structures).
constexpr uint64_t k_codec_bytes = uint64_t{1} << 20;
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
  // The page is read as Leptonica decodes it from memory, by the header reader every page from
  // outside is priced with: libjpeg, libpng and libtiff read their own headers.
  image_header header{};
  if (read_image_header_mem(data, size, &header) != 0) {
    error_text_set(error, "the %s page does not read: its decoder refuses its header",
                   encoding_name(encoding));
    return 1;
  }
  form->width = header.width;
  form->height = header.height;
  form->depth = header.depth;
  form->colormap = header.colormap;
  form->colour = header.colour;
  // Beside the encoded page (what a road holds of it is counted by the road): what the decoder
  // holds beyond the page's bytes, its working memory and the image.
  uint64_t beyond_page = header.cost.input > size ? header.cost.input - size : 0;
  form->decoding = cost_add(cost_add(beyond_page, header.cost.decoder), header.cost.image);
  return 0;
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
                       char* error, stored_page_form* form) {
  stored_page_form read;
  if (form == nullptr) form = &read;
  if (read_stored_page_form(record.encoding, bytes, size, form, error) != 0) return 2;
  const uint64_t cost = page_serving_bytes(*form, held);
  if (cost <= PAGE_DECODED_MAX_BYTES) return 0;
  page_too_large_text("serve", *form, cost, error);
  return 1;
}

int page_too_large_to_serve(const document_info& record, const void* bytes, uint32_t size,
                            char* error) {
  return check_page_serving(record, bytes, size, size, error) == 0 ? 0 : 1;
}
