/*
 * Turns the "level" member of image/info into a number, and computes the black-pixel share of a
 * stored 1-bit page. The converter takes either a JSON string value or plain C text.
 * image_black_percent copies the whole stored page into one heap buffer and asks page serving
 * whether the imaging kit may decode it. Only then does it count the black pixels and divide by
 * the record's width times length.
 */
#include "documents/image_info_level.h"

#include "documents/page_serving.h"
#include "documents/vistransform_glue.h"
#include "service/error_text.h"
#include "service/json/json_value.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr char k_blackpixelcount[] = "blackpixelcount";

}  // namespace

int imageinfo_level(const char* /*request*/, const char* /*member*/, const void* value, int is_json,
                    void* destination, mem_cache* /*string_mem*/, mem_cache* /*other_mem*/,
                    char* error) {
  const char* text = nullptr;
  if (is_json) {
    const auto* json = static_cast<const json_value*>(value);
    if (json != nullptr && json->kind == json_kind::string)
      text = json->u.string != nullptr ? json->u.string->text : nullptr;
  } else {
    text = static_cast<const char*>(value);
  }
  // The match is exact and case-sensitive; a null text (absent, or a JSON value that is not a
  // string) falls to level none.
  int32_t level = text != nullptr && std::strcmp(text, k_blackpixelcount) == 0
                      ? IMAGEINFO_LEVEL_BLACKPIXELCOUNT
                      : IMAGEINFO_LEVEL_NONE;
  // The level is written before it is checked, so a rejected text still leaves 0 in the
  // destination.
  if (destination != nullptr) std::memcpy(destination, &level, sizeof level);
  if (level == IMAGEINFO_LEVEL_NONE) {
    error_text_set(error, "imageinfo_level : %s is not a valid level", text != nullptr ? text : "");
    return 4;
  }
  return 0;
}

int image_black_percent(int index, const document_info& info, uint32_t page_size, double* percent,
                        char* error) {
  *percent = -1.0;
  // A page that is not 1-bit returns 0 with -1.0 without reading the store.
  if (info.bits_per_sample != 1) return 0;
  std::unique_ptr<uint8_t, decltype(&std::free)> page(
      static_cast<uint8_t*>(std::malloc(page_size != 0 ? page_size : 1)), std::free);
  if (page == nullptr) {
    error_text_set(error, "quillscan_imageinfo error allocating image buffer %d bytes",
                   static_cast<int>(page_size));
    return 2;
  }
  if (int rc = get_document(index, page.get(), page_size, error); rc != 0) {
    error_text_set(error, "quillscan_imageinfo failed to get document buffer");
    return rc;
  }
  // The record says 1-bit; what is counted is what the bytes decode to.
  const int serving = check_page_serving(info, page.get(), page_size, page_size, error, nullptr,
                                         page_decoder::imaging_kit);
  // Serving code 1 means over the budget; any other nonzero serving code is reported below as a
  // count failure.
  if (serving == 1) return PAGE_NOT_SERVED;
  int64_t black = 0;
  if (serving != 0 || vistransform_countBlackPixels(page.get(), page_size, &black, error) != 0) {
    error_text_set(error, "quillscan_imageinfo error failed to get the black pixel count");
    return 2;
  }
  // The area comes from the stored record, not the decoded bytes: 50000 black pixels on a 2000 x
  // 1000 page give 2.5; a zero area gives -1.0.
  double area = static_cast<double>(info.length) * static_cast<double>(info.width);
  *percent = area > 0 ? static_cast<double>(black) / area * 100.0 : -1.0;
  return 0;
}
