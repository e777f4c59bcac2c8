#include "documents/page_serving.h"

#include "documents/image_header.h"
#include "documents/tiff_page_decode.h"
#include "service/error_text.h"

#include <leptonica/allheaders.h>

#include <algorithm>

namespace {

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

// The PNG of an image for image/get at its worst: its rows with their filter bytes, in deflate's
// stored blocks.
uint64_t png_worst_bytes(const stored_page_form& form) {
  uint64_t bits = form.depth == 32 ? 32 : static_cast<uint64_t>(form.depth);
  return cost_times(form.height, cost_add(cost_ceil_div(cost_times(form.width, bits), 8), 1));
}

}  // namespace

uint64_t form_image_bytes(const stored_page_form& form, int depth) {
  return image_bytes(form.width, form.height, static_cast<uint64_t>(depth));
}

int form_working_depth(const stored_page_form& form) {
  if (form.depth == 1 && !form.colormap) return 1;
  return form.colour || form.depth == 32 ? 32 : 8;
}

namespace {

void take_header(const image_header& header, stored_page_form* form) {
  form->width = header.width;
  form->height = header.height;
  form->depth = header.depth;
  form->colormap = header.colormap;
  form->colour = header.colour;
}

void decoder_refuses(int32_t encoding, char* error) {
  error_text_set(error, "the %s page does not read: its decoder refuses its header",
                 encoding_name(encoding));
}

// A stored page read from the store a piece at a time.
struct stored_pieces {
  int index = 0;
  char error[ERROR_TEXT_SIZE] = "";
};

bool read_stored_piece(void* state, uint64_t offset, void* out, uint64_t count) {
  auto* pieces = static_cast<stored_pieces*>(state);
  auto* to = static_cast<uint8_t*>(out);
  while (count > 0) {
    if (offset > UINT32_MAX) return false;
    auto length = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
    if (read_document_bytes(pieces->index, to, &length, static_cast<uint32_t>(offset),
                            pieces->error) != 0 ||
        length == 0)
      return false;
    to += length;
    offset += length;
    count -= length;
  }
  return true;
}

// The page index of the store as a source read a piece at a time; it stays where it is.
struct stored_page_source {
  stored_pieces pieces;
  byte_source source;

  int open(int index, char* error) {
    uint32_t size = 0;
    if (int rc = get_document_size(index, nullptr, &size, nullptr, nullptr, error); rc != 0)
      return rc;
    pieces.index = index;
    source.reader = read_stored_piece;
    source.reader_state = &pieces;
    source.size = size;
    return 0;
  }
};

}  // namespace

int read_stored_page_form(int32_t encoding, const void* bytes, uint32_t size,
                          stored_page_form* form, char* error, page_decoder decoder) {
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
  // The page is read as its decoder reads it from memory, by the header reader every page from
  // outside is priced with: libjpeg, libpng and libtiff read their own headers. A TIFF page is
  // decoded by the decoder of stored pages, or by Leptonica in the imaging kit.
  image_header header{};
  const bool own_tiff = encoding == DOCUMENT_ENCODING_TIFF && decoder == page_decoder::service;
  if ((own_tiff ? read_tiff_page_header(byte_source::of_memory(data, size), &header)
                : read_image_header_mem(data, size, &header)) != 0) {
    decoder_refuses(encoding, error);
    return 1;
  }
  take_header(header, form);
  // Beside the encoded page (what a road holds of it is counted by the road): what the decoder
  // holds beyond the page's bytes, its working memory and the image.
  uint64_t beyond_page = header.cost.input > size ? header.cost.input - size : 0;
  form->decoding = cost_add(cost_add(beyond_page, header.cost.decoder), header.cost.image);
  return 0;
}

int read_stored_tiff_form(const byte_source& page, stored_page_form* form, char* error) {
  *form = stored_page_form{};
  form->encoding = DOCUMENT_ENCODING_TIFF;
  uint8_t head[12] = {};
  l_int32 format = IFF_UNKNOWN;
  if (!page.read(0, head, sizeof head) || findFileFormatBuffer(head, &format) != 0 ||
      !L_FORMAT_IS_TIFF(format)) {
    error_text_set(error, "the stored page is not the %s its record says",
                   encoding_name(DOCUMENT_ENCODING_TIFF));
    return 1;
  }
  image_header header{};
  if (read_tiff_page_header(page, &header) != 0) {
    decoder_refuses(DOCUMENT_ENCODING_TIFF, error);
    return 1;
  }
  take_header(header, form);
  // Nothing of the page is held but the pieces, which the road counts: libtiff's copies of its
  // strips are the decoder's.
  form->decoding = cost_add(cost_add(header.cost.input, header.cost.decoder), header.cost.image);
  return 0;
}

uint64_t serving_road_bytes(const stored_page_form& form, uint64_t held, serving_road road,
                            uint64_t encoded) {
  const bool at_worst = encoded == SERVING_ENCODED_AT_WORST;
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
  const uint64_t written = at_worst ? cost_times(pixels, encoded_eighths) / 8 : encoded;
  const uint64_t writing = cost_add(copy, cost_times(written, k_encoded_copies));
  const uint64_t output = cost_add(cost_add(image, conversion), writing);
  // image/get's PNG in the buffer its encoder grows it in (an eighth more at the most).
  const uint64_t png = at_worst ? png_worst_bytes(form) : encoded;
  const uint64_t png_encoding = cost_add(cost_add(png, png / 8), CODEC_BYTES);
  // Stamping keeps a page without its colour table, then makes it anew with a border.
  const uint64_t stamped = form.colormap ? working : image;
  uint64_t making = 0;
  switch (road) {
    case serving_road::image_get:
      making = cost_add(image, png_encoding);
      break;
    case serving_road::thumbnail:
      making = cost_add(image, conversion);
      break;
    case serving_road::black_count:
      making = image;
      break;
    case serving_road::output:
      making = output;
      break;
    case serving_road::stamped_output:
      making = std::max(output, cost_times(stamped, 2));
      break;
  }
  return cost_add(held, std::max(form.decoding, making));
}

uint64_t page_serving_bytes(const stored_page_form& form, uint64_t held) {
  uint64_t most = 0;
  for (serving_road road : SERVING_ROADS)
    most = std::max(most, serving_road_bytes(form, held, road));
  return most;
}

uint64_t page_storing_bytes(const stored_page_form& image) {
  const uint64_t pixels = pixels_of(image);
  const int working_depth = form_working_depth(image);
  const uint64_t working = form_image_bytes(image, working_depth);
  if (working_depth == 1) {
    // The store's own PNG: the rows with their filter bytes, and the compressed bound of them.
    uint64_t rows = cost_times(image.height, cost_add(cost_ceil_div(image.width, 8), 1));
    return cost_add(cost_times(rows, 2), CODEC_BYTES);
  }
  const uint64_t conversion = image.colormap || working_depth != image.depth ? working : 0;
  if (too_long_for_jpeg(image.width, image.height)) {
    // Kept as PNG, at its worst its rows with their filter bytes (a sample a byte), in the buffer
    // it grows in.
    uint64_t rows = cost_add(cost_times(pixels, working_depth == 8 ? 1 : 3), image.height);
    return cost_add(cost_add(conversion, cost_times(rows, 2)), CODEC_BYTES);
  }
  const uint64_t eighths = working_depth == 8 ? k_gray_encoded_eighths : k_colour_encoded_eighths;
  // JPEG at quality 100, in the buffer it grows in.
  return cost_add(cost_add(conversion, cost_times(cost_times(pixels, eighths) / 8, 2)),
                  CODEC_BYTES);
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
                       char* error, stored_page_form* form, page_decoder decoder) {
  stored_page_form read;
  if (form == nullptr) form = &read;
  if (read_stored_page_form(record.encoding, bytes, size, form, error, decoder) != 0) return 2;
  const uint64_t cost = page_serving_bytes(*form, held);
  if (cost <= PAGE_DECODED_MAX_BYTES) return 0;
  page_too_large_text("serve", *form, cost, error);
  return 1;
}

int check_stored_page_serving(int index, const document_info& record, uint64_t held, char* error) {
  if (record.encoding != DOCUMENT_ENCODING_TIFF) {
    error_text_set(error, "the stored page is not the %s its record says",
                   encoding_name(DOCUMENT_ENCODING_TIFF));
    return 2;
  }
  stored_page_source page;
  if (int rc = page.open(index, error); rc != 0) return 2;
  stored_page_form form;
  if (read_stored_tiff_form(page.source, &form, error) != 0) return 2;
  const uint64_t cost = page_serving_bytes(form, held);
  if (cost <= PAGE_DECODED_MAX_BYTES) return 0;
  page_too_large_text("serve", form, cost, error);
  return 1;
}

int page_too_large_to_serve(const document_info& record, const void* bytes, uint32_t size,
                            char* error) {
  stored_page_form form;
  if (read_stored_page_form(record.encoding, bytes, size, &form, error) != 0) return 1;
  if (record.encoding != DOCUMENT_ENCODING_TIFF) {
    // Every road reads a JPEG or PNG page whole.
    const uint64_t cost = page_serving_bytes(form, size);
    if (cost <= PAGE_DECODED_MAX_BYTES) return 0;
    page_too_large_text("serve", form, cost, error);
    return 1;
  }
  // image/get, the thumbnail and output/create read a TIFF page from the store a piece at a
  // time, as this one is read here.
  stored_page_form by_pieces;
  if (read_stored_tiff_form(byte_source::in_pieces(static_cast<const uint8_t*>(bytes), size),
                            &by_pieces, error) != 0)
    return 1;
  uint64_t cost = page_serving_bytes(by_pieces, STORED_PAGE_PIECES_HELD);
  stored_page_form largest = by_pieces;
  // image/transform holds the page whole while it decodes it (what it makes of the image is its
  // own check's).
  if (uint64_t decoding = cost_add(size, form.decoding); decoding > cost) {
    cost = decoding;
    largest = form;
  }
  // The imaging kit counts the black pixels of a 1-bit page, decoding it with Leptonica.
  if (record.bits_per_sample == 1) {
    stored_page_form kit;
    if (read_stored_page_form(record.encoding, bytes, size, &kit, error,
                              page_decoder::imaging_kit) != 0)
      return 1;
    if (uint64_t kit_cost = page_serving_bytes(kit, size); kit_cost > cost) {
      cost = kit_cost;
      largest = kit;
    }
  }
  if (cost <= PAGE_DECODED_MAX_BYTES) return 0;
  page_too_large_text("serve", largest, cost, error);
  return 1;
}

Pix* decode_stored_tiff_page(int index, char* error) {
  stored_page_source page;
  if (page.open(index, error) != 0) return nullptr;
  tiff_page_decoding decoded = decode_tiff_source(page.source);
  if (decoded.image == nullptr) {
    if (page.pieces.error[0] != '\0')
      error_text_set(error, "%s", page.pieces.error);
    else
      error_text_set(error, "decode_stored_tiff_page : page %d does not decode (%d)", index + 1,
                     decoded.result);
  }
  return decoded.image;
}
