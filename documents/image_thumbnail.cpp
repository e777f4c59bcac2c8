#include "documents/image_thumbnail.h"

#include "documents/document_store.h"
#include "service/error_text.h"

#include <leptonica/allheaders.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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

// A page decoded for its thumbnail, and the factors that scale it to the thumbnail's size.
struct thumbnail_source {
  unique_pix image;
  l_float32 scale_x;
  l_float32 scale_y;
  bool reduced;  // decoded at a reduced size
};

// A JPEG page is decoded at the smallest of libjpeg's reduced sizes that is not below the
// thumbnail's, the size the whole page would be scaled to: most of a whole decode goes into
// pixels the scaler then averages away. Other pages, and pages that small, are decoded whole.
thumbnail_source decode_for_thumbnail(const l_uint8* page, uint32_t size, int32_t encoding,
                                      l_float32 factor) {
  thumbnail_source source{nullptr, factor, factor, false};
  l_int32 width = 0, height = 0;
  if (encoding == DOCUMENT_ENCODING_JPEG && factor <= k_largest_reduced_factor &&
      readHeaderMemJpeg(page, size, &width, &height, nullptr, nullptr, nullptr) == 0 && width > 0 &&
      height > 0) {
    // The thumbnail's size as the scaler rounds it.
    l_int32 target_width = static_cast<l_int32>(factor * static_cast<l_float32>(width) + 0.5);
    l_int32 target_height = static_cast<l_int32>(factor * static_cast<l_float32>(height) + 0.5);
    for (int reduction : k_jpeg_reductions) {
      if ((width + reduction - 1) / reduction < target_width ||
          (height + reduction - 1) / reduction < target_height ||
          (factor<k_smoothing_factor&& static_cast<l_float32>(reduction *
                                                              k_smallest_smoothing_box) *
                  factor> 1.0f))
        continue;
      source.image.reset(pixReadMemJpeg(page, size, 0, reduction, nullptr, 0));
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
// road leaves out at these factors too.
unique_pix scale_for_thumbnail(const thumbnail_source& source, l_float32 factor) {
  PIX* image = source.image.get();
  if (pixGetDepth(image) == 1) return unique_pix(pixScaleToGray(image, factor));
  if (!source.reduced) return unique_pix(pixScale(image, factor, factor));
  if (factor < k_smoothing_factor)
    return unique_pix(pixScaleSmooth(image, source.scale_x, source.scale_y));
  return unique_pix(pixScaleGeneral(image, source.scale_x, source.scale_y, 0.0f, 0));
}

}  // namespace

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
      unique_pix image(pixReadMem(page, page_size));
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
    source = decode_for_thumbnail(page.get(), page_size, info.encoding, factor);
    if (source.image == nullptr) {
      error_text_set(context->error, "quillscan_thumbnail error loading image of size %d",
                     static_cast<int>(page_size));
      return 1;
    }
  }
  unique_pix scaled = scale_for_thumbnail(source, factor);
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
