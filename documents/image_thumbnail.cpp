#include "documents/image_thumbnail.h"

#include "documents/document_store.h"
#include "documents/library_messages.h"
#include "documents/page_serving.h"
#include "service/error_text.h"
#include "service/response_envelope.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// After <cstdio>: libjpeg's header needs FILE and size_t declared.
#include <jpeglib.h>

namespace {

constexpr l_int32 k_jpeg_quality = 0;  // the library's default, 75

struct pix_deleter {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using unique_pix = std::unique_ptr<PIX, pix_deleter>;

struct lept_deleter {
  void operator()(l_uint8* data) const { lept_free(data); }
};
using lept_bytes = std::unique_ptr<l_uint8, lept_deleter>;

// Answers the bytes from other_mem through the buffer source.
int answer_bytes(request_context* context, api_response* response, const char* content_type,
                 const void* bytes, size_t size) {
  auto* copy = static_cast<char*>(mem_cache_alloc(context->other_mem, size));
  if (copy == nullptr) {
    error_text_set(context->error, "quillscan_thumbnail error allocating %d bytes",
                   static_cast<int>(size));
    return 2;
  }
  if (copy != bytes) std::memcpy(copy, bytes, size);
  prepare_buffer_data_source(context, response);
  std::snprintf(response->content_type, sizeof response->content_type, "%s", content_type);
  response->buffer = copy;
  response->buffer_size = static_cast<uint32_t>(size);
  response->content_length = static_cast<uint32_t>(size);
  return 0;
}

// Encodes the image as JPEG and answers it: 0, or 1 and 2 with their texts (failure names the
// 1-based page number).
int answer_jpeg(request_context* context, api_response* response, PIX* image, int number) {
  l_uint8* jpeg = nullptr;
  size_t jpeg_size = 0;
  l_ok rc = pixWriteMemJpeg(&jpeg, &jpeg_size, image, k_jpeg_quality, 0);
  lept_bytes owner(jpeg);
  if (rc != 0 || jpeg == nullptr || jpeg_size == 0 || jpeg_size > UINT32_MAX) {
    error_text_set(context->error, "w3Tessivar_thumbnail : error write mem jpg page %d", number);
    return 1;
  }
  return answer_bytes(context, response, "image/jpeg", jpeg, jpeg_size);
}

// libjpeg's fatal errors jump back to the decode instead of ending the process. Its messages,
// the fatal one and the warnings (bad data it could decode past), go to the request's tally.
struct jpeg_failure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  library_messages_jpeg(info);
  std::longjmp(reinterpret_cast<jpeg_failure*>(info->err)->jump, 1);
}

// Sets up a decode of the bytes where they lie: the stored page is neither copied nor streamed.
// Called after the caller's setjmp, which libjpeg's failures return to.
void jpeg_read_from_memory(jpeg_decompress_struct* info, const uint8_t* page, size_t size) {
  jpeg_create_decompress(info);
  jpeg_mem_src(info, page, static_cast<unsigned long>(size));
}

void jpeg_set_failure(jpeg_decompress_struct* info, jpeg_failure* failure) {
  info->err = jpeg_std_error(&failure->manager);
  failure->manager.error_exit = jpeg_fail;
  failure->manager.output_message = library_messages_jpeg;
}

// The byte order of a 32-bit pixel in memory: red in the word's top byte, the spare byte at its
// bottom. libjpeg sets the spare byte to 0xff, which Leptonica's RGB image does not read.
constexpr J_COLOR_SPACE k_pixel_order =
    std::endian::native == std::endian::little ? JCS_EXT_ABGR : JCS_EXT_RGBA;
// Rows handed to libjpeg at a time (it gives at most this many per call).
constexpr int k_rows_per_read = 16;

// The page's comment, the last one in its header: Leptonica's reader keeps it as the image's
// text, which the scalers carry into the thumbnail. It lives until the decode finishes.
const jpeg_marker_struct* header_comment(const jpeg_decompress_struct& info) {
  const jpeg_marker_struct* comment = nullptr;
  for (const jpeg_marker_struct* marker = info.marker_list; marker != nullptr;
       marker = marker->next)
    if (marker->marker == JPEG_COM && marker->data_length > 0) comment = marker;
  return comment;
}

void keep_comment(const jpeg_marker_struct* comment, PIX* image) {
  if (comment == nullptr) return;
  // The text ends at its first zero byte, if any.
  std::string text(reinterpret_cast<const char*>(comment->data), comment->data_length);
  pixSetText(image, text.c_str());
}

// libjpeg's reduced sizes (its DCT scaling), largest reduction first.
constexpr int k_jpeg_reductions[] = {8, 4, 2};
// Above this factor the whole-page road sharpens what it scales; a page that small is decoded
// whole.
constexpr l_float32 k_largest_reduced_factor = 0.2f;
// Below this factor the whole-page road averages boxes of whole pixels (Leptonica's smoothing)
// instead of mapping areas, and so does the reduced road, with a box of at least this many
// reduced pixels, so that the box's size and place stay close to the whole page's.
constexpr l_float32 k_smoothing_factor = 0.02f;
constexpr int k_smallest_smoothing_box = 16;
// A thumbnail whose short side is below this is made in steps that keep each side's own factor:
// Leptonica's scalers reduce both sides by one box, which leaves a thin page (33 x 60000) a single
// pixel or nothing. A 1-bit page is first made gray with its short side this many pixels wide.
constexpr l_int32 k_thin_side = 16;
// The least factor one of those steps scales a side by: Leptonica maps areas down to it, and
// smooths by a square box below it.
constexpr l_float32 k_least_step = 0.05f;

// A side of the thumbnail, rounded as the scalers round it, and at least one pixel.
l_int32 thumbnail_side(l_int32 side, l_float32 factor) {
  return std::max<l_int32>(1, static_cast<l_int32>(factor * static_cast<l_float32>(side) + 0.5));
}

// The factor of one step of a side toward its size in the thumbnail.
l_float32 thin_step(l_int32 side, l_int32 target) {
  if (side == target) return 1.0f;
  return std::max(static_cast<l_float32>(target) / static_cast<l_float32>(side), k_least_step);
}

// The thumbnail of a thin page, width x height, from the page (or its reduced decode).
unique_pix scale_thin(PIX* image, l_int32 width, l_int32 height) {
  unique_pix current(pixClone(image));
  if (pixGetDepth(image) == 1) {
    const l_int32 short_side = std::min(pixGetWidth(image), pixGetHeight(image));
    const l_float32 to_gray =
        static_cast<l_float32>(k_thin_side) / static_cast<l_float32>(short_side);
    current.reset(to_gray < 1.0f ? pixScaleToGray(image, to_gray) : pixConvertTo8(image, 0));
  }
  // Each step lands on the size, or takes a side to a twentieth of what it was.
  while (current != nullptr) {
    const l_int32 w = pixGetWidth(current.get()), h = pixGetHeight(current.get());
    if (w == width && h == height) break;
    current.reset(pixScale(current.get(), thin_step(w, width), thin_step(h, height)));
    if (current != nullptr && pixGetWidth(current.get()) == w && pixGetHeight(current.get()) == h)
      return nullptr;
  }
  return current;
}

// A page decoded for its thumbnail, and the factors that scale it to the thumbnail's size.
struct thumbnail_source {
  unique_pix image;
  l_float32 scale_x;
  l_float32 scale_y;
  bool reduced;  // decoded at a reduced size
};

// The thumbnail's sides, from the page's stored description.
struct thumbnail_size {
  l_int32 width;
  l_int32 height;
};

thumbnail_size thumbnail_size_of(const document_info& info, l_float32 factor) {
  return {thumbnail_side(info.width, factor), thumbnail_side(info.length, factor)};
}

// A JPEG page is decoded at the smallest of libjpeg's reduced sizes that is not below the
// thumbnail's, the size the whole page would be scaled to: most of a whole decode goes into
// pixels the scaler then averages away. Other pages, and pages that small, are decoded whole.
thumbnail_source decode_for_thumbnail(const l_uint8* page, uint32_t size, int32_t encoding,
                                      l_float32 factor) {
  thumbnail_source source{nullptr, factor, factor, false};
  l_int32 width = 0, height = 0;
  if (encoding == DOCUMENT_ENCODING_JPEG && factor <= k_largest_reduced_factor &&
      thumbnail_jpeg_size(page, size, &width, &height) && width > 0 && height > 0) {
    // The thumbnail's size as the scaler rounds it.
    l_int32 target_width = thumbnail_side(width, factor);
    l_int32 target_height = thumbnail_side(height, factor);
    for (int reduction : k_jpeg_reductions) {
      if ((width + reduction - 1) / reduction < target_width ||
          (height + reduction - 1) / reduction < target_height ||
          (factor<k_smoothing_factor&& static_cast<l_float32>(reduction *
                                                              k_smallest_smoothing_box) *
                  factor> 1.0f))
        continue;
      source.image.reset(thumbnail_read_jpeg(page, size, reduction));
      if (source.image == nullptr) break;
      source.scale_x = static_cast<l_float32>(target_width) /
                       static_cast<l_float32>(pixGetWidth(source.image.get()));
      source.scale_y = static_cast<l_float32>(target_height) /
                       static_cast<l_float32>(pixGetHeight(source.image.get()));
      source.reduced = true;
      return source;
    }
  }
  source.image.reset(pixReadMem(page, size));
  return source;
}

// The thumbnail of a decoded page: a 1-bit page as 8-bit gray. A page decoded at a reduced size
// is scaled by the filter the whole-page road uses at its factor, without the sharpening that
// road leaves out at these factors too. A thin page's thumbnail is made in steps.
unique_pix scale_for_thumbnail(const thumbnail_source& source, l_float32 factor,
                               thumbnail_size size) {
  PIX* image = source.image.get();
  if (std::min(size.width, size.height) < k_thin_side)
    return scale_thin(image, size.width, size.height);
  if (pixGetDepth(image) == 1) return unique_pix(pixScaleToGray(image, factor));
  if (!source.reduced) return unique_pix(pixScale(image, factor, factor));
  if (factor < k_smoothing_factor)
    return unique_pix(pixScaleSmooth(image, source.scale_x, source.scale_y));
  return unique_pix(pixScaleGeneral(image, source.scale_x, source.scale_y, 0.0f, 0));
}

// A page that serving could not hold within the budget: a failure with the text, nothing decoded.
int thumbnail_refused(request_context* context, request_status* status, api_response* response) {
  return respond_failure_from_error(context, status, response);
}

// The thumbnail of a TIFF page, read from the store a piece at a time: the page at its own size
// when it is no larger than the thumbnail, else scaled.
int tiff_thumbnail(request_context* context, request_status* status, api_response* response,
                   const thumbnail_request_data* data) {
  const int index = data->number - 1;
  document_info info{};
  if (int rc = get_document_info(index, &info, sizeof info, context->error); rc != 0) return rc;
  // The record's size comes from outside: the bytes may decode to far more.
  const int serving =
      check_stored_page_serving(index, info, STORED_PAGE_PIECES_HELD, context->error);
  if (serving == 1) return thumbnail_refused(context, status, response);
  char decode_error[ERROR_TEXT_SIZE] = "";
  unique_pix image(serving == 0 ? decode_stored_tiff_page(index, decode_error) : nullptr);
  if (image == nullptr) {
    uint32_t page_size = 0;
    get_document_size(index, nullptr, &page_size, nullptr, nullptr, decode_error);
    error_text_set(context->error, "quillscan_thumbnail error loading image of size %d",
                   static_cast<int>(page_size));
    return 1;
  }
  unique_pix scaled;
  if (data->size >= info.width && data->size >= info.length) {
    scaled = std::move(image);
  } else {
    // The factor comes from the stored description, not from the decoded image.
    l_float32 factor = info.width >= info.length ? static_cast<l_float32>(data->size) / info.width
                                                 : static_cast<l_float32>(data->size) / info.length;
    thumbnail_source source{std::move(image), factor, factor, false};
    scaled = scale_for_thumbnail(source, factor, thumbnail_size_of(info, factor));
    if (scaled == nullptr) {
      error_text_set(context->error,
                     "quillscan_thumbnail error scaling image w %d h %d bpp %d scale %f",
                     info.width, info.length, info.bits_per_sample * info.samples_per_pixel,
                     static_cast<double>(factor));
      return 1;
    }
  }
  int rc = answer_jpeg(context, response, scaled.get(), data->number);
  if (rc == 0) status->status = REQUEST_SUCCESS;
  return rc;
}

}  // namespace

bool thumbnail_jpeg_size(const uint8_t* page, size_t size, int32_t* width, int32_t* height) {
  if (page == nullptr || width == nullptr || height == nullptr) return false;
  jpeg_decompress_struct info;
  jpeg_failure failure;
  jpeg_set_failure(&info, &failure);
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_read_from_memory(&info, page, size);
  jpeg_read_header(&info, TRUE);
  *width = static_cast<int32_t>(info.image_width);
  *height = static_cast<int32_t>(info.image_height);
  jpeg_destroy_decompress(&info);
  return true;
}

Pix* thumbnail_read_jpeg(const uint8_t* page, size_t size, int reduction) {
  if (page == nullptr || (reduction != 1 && reduction != 2 && reduction != 4 && reduction != 8))
    return nullptr;
  jpeg_decompress_struct info;
  jpeg_failure failure;
  PIX* volatile made = nullptr;
  jpeg_set_failure(&info, &failure);
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_decompress(&info);
    PIX* partial = made;
    pixDestroy(&partial);
    return nullptr;
  }
  jpeg_read_from_memory(&info, page, size);
  jpeg_save_markers(&info, JPEG_COM, 0xffff);
  jpeg_read_header(&info, TRUE);
  // Taken now: the decode goes on to save the comments between the scans of a progressive page,
  // which Leptonica's reader never sees.
  const jpeg_marker_struct* comment = header_comment(info);
  const bool gray = info.out_color_space == JCS_GRAYSCALE;
  if (!gray && info.out_color_space != JCS_RGB) {
    // CMYK, YCCK and the rest, rare on pages: Leptonica's conversions as they are.
    jpeg_destroy_decompress(&info);
    return pixReadMemJpeg(page, size, 0, reduction, nullptr, 0);
  }
  if (!gray) info.out_color_space = k_pixel_order;
  info.scale_num = 1;
  info.scale_denom = static_cast<unsigned int>(reduction);
  jpeg_start_decompress(&info);
  const auto width = static_cast<l_int32>(info.output_width);
  const auto height = static_cast<l_int32>(info.output_height);
  // libjpeg writes every byte of a colour row; a gray row leaves the padding of its last word.
  PIX* image = gray ? pixCreate(width, height, 8) : pixCreateNoInit(width, height, 32);
  if (image == nullptr) {
    jpeg_destroy_decompress(&info);
    return nullptr;
  }
  made = image;
  keep_comment(comment, image);
  l_uint32* data = pixGetData(image);
  const size_t words_per_line = static_cast<size_t>(pixGetWpl(image));
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[k_rows_per_read];
    const JDIMENSION first = info.output_scanline;
    const JDIMENSION count =
        std::min<JDIMENSION>(k_rows_per_read, info.output_height - info.output_scanline);
    for (JDIMENSION i = 0; i < count; ++i)
      rows[i] = reinterpret_cast<JSAMPROW>(data + (first + i) * words_per_line);
    // Like Leptonica's reader, a page that libjpeg warns about before its last row (damaged
    // data it would decode past) is refused.
    if (jpeg_read_scanlines(&info, rows, count) == 0 || info.err->num_warnings > 0) {
      jpeg_destroy_decompress(&info);
      pixDestroy(&image);
      return nullptr;
    }
  }
  jpeg_finish_decompress(&info);
  // Gray samples went in in byte order; Leptonica keeps them in its words' order.
  if (gray) pixEndianByteSwap(image);
  pixSetInputFormat(image, IFF_JFIF_JPEG);
  if (info.density_unit == 1) {  // dots per inch
    pixSetResolution(image, info.X_density, info.Y_density);
  } else if (info.density_unit == 2) {  // dots per centimetre, rounded as Leptonica does
    pixSetResolution(image,
                     static_cast<l_int32>(static_cast<l_float32>(info.X_density) * 2.54 + 0.5),
                     static_cast<l_int32>(static_cast<l_float32>(info.Y_density) * 2.54 + 0.5));
  }
  jpeg_destroy_decompress(&info);
  return image;
}

int thumbnail_request(const char* request, const void* /*source*/, int /*is_json*/, void* structure,
                      int /*unused*/, char* error) {
  auto* data = static_cast<thumbnail_request_data*>(structure);
  if (data == nullptr) return 3;
  if (int rc = check_image_number(request, data->number, error); rc != 0) return rc;
  if (data->size < THUMBNAIL_MIN_SIZE) {
    error_text_set(error, "thumbnail_request size cannot be less than %d", THUMBNAIL_MIN_SIZE);
    return 4;
  }
  if (data->size > THUMBNAIL_MAX_SIZE) {
    error_text_set(error, "thumbnail_request size cannot be greater than %d", THUMBNAIL_MAX_SIZE);
    return 4;
  }
  return 0;
}

int quillscan_thumbnail(request_context* context, void* request, request_status* status,
                        api_response* response) {
  if (int rc = check_handler_arguments("quillscan_thumbnail", missing_argument_text::plain, context,
                                       request, status, response);
      rc != 0)
    return rc;
  auto* data = static_cast<const thumbnail_request_data*>(request);
  status->appref = data->appref;
  const int index = data->number - 1;
  const int size = data->size;
  document_info info{};
  if (int rc = get_document_info(index, &info, sizeof info, context->error); rc != 0) return rc;
  uint32_t page_size = 0;
  if (int rc = get_document_size(index, nullptr, &page_size, nullptr, nullptr, context->error);
      rc != 0)
    return rc;

  if (info.encoding == DOCUMENT_ENCODING_TIFF)
    return tiff_thumbnail(context, status, response, data);
  if (size >= info.width && size >= info.length) {
    // No larger than the thumbnail: the page at its own size.
    auto* page = static_cast<l_uint8*>(mem_cache_alloc(context->other_mem, page_size));
    if (page == nullptr) {
      error_text_set(context->error, "quillscan_thumbnail error allocating %d bytes",
                     static_cast<int>(page_size));
      return 2;
    }
    if (int rc = get_document(index, page, page_size, context->error); rc != 0) return rc;
    int rc = 0;
    if (info.encoding == DOCUMENT_ENCODING_PNG) {
      rc = answer_bytes(context, response, "image/png", page, page_size);
    } else {
      // The record's size comes from outside: the bytes may decode to far more.
      const int serving = check_page_serving(info, page, page_size, page_size, context->error);
      if (serving == 1) return thumbnail_refused(context, status, response);
      unique_pix image(serving == 0 ? pixReadMem(page, page_size) : nullptr);
      if (image == nullptr) {
        error_text_set(context->error,
                       "w3Tessivar_thumbnail : error reading tiff image buffer size %d",
                       static_cast<int>(page_size));
        return 1;
      }
      rc = answer_jpeg(context, response, image.get(), data->number);
    }
    if (rc == 0) status->status = REQUEST_SUCCESS;
    return rc;
  }

  // The factor comes from the stored description, not from the decoded image.
  l_float32 factor = info.width >= info.length ? static_cast<l_float32>(size) / info.width
                                               : static_cast<l_float32>(size) / info.length;
  thumbnail_source source;
  {
    std::unique_ptr<l_uint8, decltype(&std::free)> page(
        static_cast<l_uint8*>(std::malloc(page_size != 0 ? page_size : 1)), std::free);
    if (page == nullptr) {
      error_text_set(context->error, "quillscan_thumbnail error allocating image buffer %d bytes",
                     static_cast<int>(page_size));
      return 2;
    }
    if (int rc = get_document(index, page.get(), page_size, context->error); rc != 0) return rc;
    const int serving = check_page_serving(info, page.get(), page_size, page_size, context->error);
    if (serving == 1) return thumbnail_refused(context, status, response);
    if (serving == 0) source = decode_for_thumbnail(page.get(), page_size, info.encoding, factor);
    if (source.image == nullptr) {
      error_text_set(context->error, "quillscan_thumbnail error loading image of size %d",
                     static_cast<int>(page_size));
      return 1;
    }
  }
  unique_pix scaled = scale_for_thumbnail(source, factor, thumbnail_size_of(info, factor));
  source.image.reset();
  if (scaled == nullptr) {
    error_text_set(context->error,
                   "quillscan_thumbnail error scaling image w %d h %d bpp %d scale %f", info.width,
                   info.length, info.bits_per_sample * info.samples_per_pixel,
                   static_cast<double>(factor));
    return 1;
  }
  int rc = answer_jpeg(context, response, scaled.get(), data->number);
  if (rc == 0) status->status = REQUEST_SUCCESS;
  return rc;
}
