// The stand-in Rasterel PDF kit over poppler's C++ interface (rendering) and Leptonica
// (thresholding); this file maps the kit's calling contract (kits/rasterel_kit.h) onto them.
//
// Poppler 22.12 has pitfalls the kit steps around: document::pages() on a locked document
// crashes, so the lock is tested first; format_mono takes its rows as (width + 7) / 8 bytes while
// the renderer pads rows to 4 bytes, so 1-bit pages are rendered gray and thresholded instead; a
// failed allocation comes back as a 1 × 1 image without a word, so every page is checked against
// the size its box gives, and pages too large are refused before rendering.
//
// A test build compiles the same file into a fixture kit: RASTEREL_FIXTURE_NO_SET_PASSWORDS leaves
// out the last export.
#include "kits/rasterel_kit.h"

#include <leptonica/allheaders.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#define RASTEREL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr double k_points_per_inch = 72.0;
constexpr l_int32 k_black_below = 128;
// A rendered side may differ from the box's by the renderer's rounding.
constexpr int k_side_tolerance = 1;

rk_page_callback_fn page_callback = nullptr;
rk_warning_callback_fn warning_callback = nullptr;
std::string user_password;
std::string owner_password;

void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* format, ...) {
  if (warning_callback == nullptr) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  warning_callback(text);
}

void forward_poppler_message(const std::string& message, void* /*closure*/) {
  if (warning_callback != nullptr) warning_callback(message.c_str());
}

// Poppler writes its messages to standard error unless told otherwise; they belong to the
// warning callback.
void route_poppler_messages() {
  poppler::set_debug_error_function(forward_poppler_message, nullptr);
}

struct pix_release {
  void operator()(PIX* pix) const {
    PIX* doomed = pix;
    pixDestroy(&doomed);
  }
};
using pix_ptr = std::unique_ptr<PIX, pix_release>;

// The document, or none (the reason warned of). It may be locked: the caller tests the lock
// before anything else.
std::unique_ptr<poppler::document> open_document(const char* path) {
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_file(path, owner_password, user_password));
  if (document == nullptr) warn("%s is not a readable pdf file", path);
  return document;
}

// The page's size in pixels at the dpi, as the renderer lays it out (a page turned by a quarter
// comes out turned).
void expected_size(const poppler::page& page, int32_t dpi, double* width, double* height) {
  poppler::rectf box = page.page_rect();
  *width = std::floor(box.width() * dpi / k_points_per_inch + 0.5);
  *height = std::floor(box.height() * dpi / k_points_per_inch + 0.5);
  poppler::page::orientation_enum turn = page.orientation();
  if (turn == poppler::page::landscape || turn == poppler::page::seascape)
    std::swap(*width, *height);
}

bool near(int side, double expected) { return std::fabs(side - expected) <= k_side_tolerance; }

// Colour rows: poppler pads each row to 4 bytes; the rows are packed in place.
const uint8_t* pack_colour_rows(poppler::image& image) {
  auto* data = reinterpret_cast<uint8_t*>(image.data());
  if (data == nullptr) return nullptr;
  size_t row_bytes = static_cast<size_t>(image.width()) * RK_COLOUR_BYTES_PER_PIXEL;
  size_t stride = static_cast<size_t>(image.bytes_per_row());
  for (int y = 1; y < image.height(); ++y)
    std::memmove(data + y * row_bytes, data + y * stride, row_bytes);
  return data;
}

// 1-bit rows from a gray rendering: Leptonica thresholds it (black below 128), and the bits are
// turned round to 1 = white, most significant bit first, (width + 7) / 8 bytes a row.
std::unique_ptr<uint8_t[]> bitonal_rows(poppler::image gray) {
  int width = gray.width();
  int height = gray.height();
  pix_ptr eight(pixCreateNoInit(width, height, 8));
  if (eight == nullptr) return nullptr;
  const auto* source = reinterpret_cast<const uint8_t*>(gray.const_data());
  size_t stride = static_cast<size_t>(gray.bytes_per_row());
  l_uint32* lines = pixGetData(eight.get());
  l_int32 words_per_line = pixGetWpl(eight.get());
  // The bytes go in in memory order; the swap brings them into Leptonica's word order.
  for (int y = 0; y < height; ++y)
    std::memcpy(lines + static_cast<size_t>(y) * words_per_line, source + y * stride, width);
  gray = poppler::image();
  pixEndianByteSwap(eight.get());
  pix_ptr one(pixThresholdToBinary(eight.get(), k_black_below));
  eight.reset();
  if (one == nullptr) return nullptr;
  pixInvert(one.get(), one.get());
  pixEndianByteSwap(one.get());
  size_t row_bytes = (static_cast<size_t>(width) + 7) / 8;
  std::unique_ptr<uint8_t[]> rows(new (std::nothrow) uint8_t[row_bytes * height]);
  if (rows == nullptr) return nullptr;
  const l_uint32* bits = pixGetData(one.get());
  l_int32 bit_words = pixGetWpl(one.get());
  for (int y = 0; y < height; ++y)
    std::memcpy(rows.get() + y * row_bytes, bits + static_cast<size_t>(y) * bit_words, row_bytes);
  return rows;
}

// Renders one page and hands it to the page callback: 0, RK_STOP from the callback, or an error.
int32_t convert_page(const poppler::document& document, int number, int32_t mode, int32_t dpi) {
  std::unique_ptr<poppler::page> page(document.create_page(number - 1));
  if (page == nullptr) {
    warn("page %d cannot be read", number);
    return RK_ERROR_RENDER;
  }
  double width = 0, height = 0;
  expected_size(*page, dpi, &width, &height);
  if (width * height > RK_MAX_PAGE_PIXELS || width < 1 || height < 1) {
    warn("page %d is %.0f x %.0f pixels at %d dpi, more than the %.0f allowed or empty", number,
         width, height, dpi, RK_MAX_PAGE_PIXELS);
    return RK_ERROR_PAGE_SIZE;
  }
  poppler::page_renderer renderer;
  renderer.set_render_hints(0);
  renderer.set_image_format(mode == RK_MODE_COLOUR ? poppler::image::format_rgb24
                                                   : poppler::image::format_gray8);
  poppler::image image = renderer.render_page(page.get(), dpi, dpi);
  if (!image.is_valid() || !near(image.width(), width) || !near(image.height(), height)) {
    warn("page %d rendered as %d x %d pixels instead of %.0f x %.0f", number, image.width(),
         image.height(), width, height);
    return RK_ERROR_RENDER;
  }
  int32_t w = image.width();
  int32_t h = image.height();
  int32_t answer = 0;
  if (mode == RK_MODE_COLOUR) {
    const uint8_t* rows = pack_colour_rows(image);
    if (rows == nullptr) return RK_ERROR_MEMORY;
    answer = page_callback(w, h, RK_COLOUR_BYTES_PER_PIXEL, rows);
  } else {
    std::unique_ptr<uint8_t[]> rows = bitonal_rows(std::move(image));
    if (rows == nullptr) {
      warn("page %d: no memory for its 1-bit rows", number);
      return RK_ERROR_MEMORY;
    }
    answer = page_callback(w, h, RK_BITONAL_BYTES_PER_PIXEL, rows.get());
  }
  if (answer == RK_STOP || answer == 0) return answer;
  return RK_ERROR_CALLBACK;
}

int32_t convert(const char* path, int32_t mode, int32_t dpi, int32_t first_page,
                int32_t last_page) {
  if (path == nullptr || path[0] == '\0' || (mode != RK_MODE_COLOUR && mode != RK_MODE_BITONAL) ||
      dpi < 1 || last_page < first_page)
    return RK_ERROR_ARGUMENT;
  if (page_callback == nullptr) return RK_ERROR_CALLBACK;
  std::unique_ptr<poppler::document> document = open_document(path);
  if (document == nullptr) return RK_ERROR_OPEN;
  if (document->is_locked()) {
    warn("%s is locked: the password does not open it", path);
    return RK_ERROR_LOCKED;
  }
  int count = document->pages();
  if (first_page < 1 || first_page > count) {
    warn("page %d is outside the document's %d pages", first_page, count);
    return RK_ERROR_RANGE;
  }
  int last = last_page < count ? last_page : count;
  for (int number = first_page; number <= last; ++number) {
    int32_t rc = convert_page(*document, number, mode, dpi);
    if (rc == RK_STOP) return 0;
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

RASTEREL_EXPORT int32_t rk_page_count(const char* path) {
  if (path == nullptr || path[0] == '\0') return RK_COUNT_UNREADABLE;
  route_poppler_messages();
  try {
    std::unique_ptr<poppler::document> document = open_document(path);
    if (document == nullptr) return RK_COUNT_UNREADABLE;
    if (document->is_locked()) return 0;
    int count = document->pages();
    return count > 0 ? count : RK_COUNT_UNREADABLE;
  } catch (...) {
    return RK_COUNT_UNREADABLE;
  }
}

RASTEREL_EXPORT int32_t rk_convert(const char* path, const char* /*output_name*/, int32_t mode,
                                   int32_t /*quality*/, int32_t dpi, int32_t first_page,
                                   int32_t last_page) {
  route_poppler_messages();
  try {
    return convert(path, mode, dpi, first_page, last_page);
  } catch (const std::bad_alloc&) {
    warn("out of memory");
    return RK_ERROR_MEMORY;
  } catch (...) {
    return RK_ERROR_RENDER;
  }
}

RASTEREL_EXPORT int32_t rk_set_page_callback(rk_page_callback_fn callback) {
  page_callback = callback;
  return 0;
}

RASTEREL_EXPORT int32_t rk_set_warning_callback(rk_warning_callback_fn callback) {
  warning_callback = callback;
  return 0;
}

#ifndef RASTEREL_FIXTURE_NO_SET_PASSWORDS
RASTEREL_EXPORT int32_t rk_set_passwords(const char* user, const char* owner) {
  try {
    user_password.assign(user != nullptr ? user : "");
    owner_password.assign(owner != nullptr ? owner : "");
  } catch (...) {
    return RK_ERROR_MEMORY;
  }
  return 0;
}
#endif
