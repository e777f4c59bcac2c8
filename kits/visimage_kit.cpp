// The stand-in VisImage imaging kit over Leptonica: every image operation is Leptonica's but the
// line removal's morphology, whose work must not grow with the numbers asked
// (kits/bitonal_morph.h); this file maps the kit's calling contract onto them
// (kits/visimage_kit.h).
//
// Test builds compile the same file into fixture kits: VISIMAGE_FIXTURE_NO_REMOVE_BORDER leaves
// out the last export, VISIMAGE_FIXTURE_SKEW_VARIABLE makes vk_skew_angle answer the angles listed
// in QUILL_SCAN_TEST_KIT_SKEW, one per call.
#include "kits/visimage_kit.h"

#include "kits/bitonal_morph.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#define VISIMAGE_EXPORT extern "C" __attribute__((visibility("default")))

struct vk_image {
  PIX* pix;
};

namespace {

constexpr uint32_t k_max_side = 65535;
constexpr l_int32 k_png_deflate_level = 1;
constexpr float k_skew_sweep_delta = 1.0f;
constexpr float k_skew_min_search_delta = 0.01f;
constexpr int k_skew_sweep_reduction = 4;
constexpr int k_skew_search_reduction = 2;
// Below this score ratio Leptonica's own deskew leaves a page alone.
constexpr float k_skew_min_confidence = 3.0f;
constexpr float k_degrees_to_radians = 3.14159265358979f / 180.0f;

// Destroys a Leptonica image when the scope ends unless it was released.
struct pix_holder {
  PIX* pix;
  explicit pix_holder(PIX* p) : pix(p) {}
  ~pix_holder() {
    if (pix != nullptr) pixDestroy(&pix);
  }
  pix_holder(const pix_holder&) = delete;
  pix_holder& operator=(const pix_holder&) = delete;
  PIX* release() {
    PIX* p = pix;
    pix = nullptr;
    return p;
  }
};

bool is_bitonal(const vk_image* image) {
  return image != nullptr && image->pix != nullptr && pixGetDepth(image->pix) == 1;
}

// The image takes over the result of an operation; the page keeps its resolution.
int32_t replace(vk_image* image, PIX* result) {
  if (result == nullptr) return VK_ERROR_MEMORY;
  if (result != image->pix) {
    pixCopyResolution(result, image->pix);
    pixDestroy(&image->pix);
    image->pix = result;
  }
  return VK_OK;
}

// Gray-scale and colour operations take 8-bit gray or 32-bit colour; anything else is turned into
// one of them first.
PIX* gray_or_colour(PIX* pix) {
  if (pixGetColormap(pix) != nullptr) return pixRemoveColormap(pix, REMOVE_CMAP_BASED_ON_SRC);
  int depth = pixGetDepth(pix);
  if (depth == 8 || depth == 32) return pixClone(pix);
  return pixConvertTo8(pix, 0);
}

float find_skew(PIX* pix) {
  float angle = 0.0f;
  float confidence = 0.0f;
  if (pixFindSkewSweepAndSearch(pix, &angle, &confidence, k_skew_sweep_reduction,
                                k_skew_search_reduction, static_cast<float>(VK_SKEW_RANGE_DEGREES),
                                k_skew_sweep_delta, k_skew_min_search_delta) != 0)
    return 0.0f;
  if (confidence < k_skew_min_confidence || !std::isfinite(angle)) return 0.0f;
  return angle;
}

// Clears the specks of one colour (value 1 black, 0 white): the components of that colour
// (8-connected for black, 4-connected for white, as each connects against the other) whose
// bounding box is at most speck x speck pixels take the other colour. A component is searched
// from its first pixel in raster order only while it still fits in a speck: the search ends at a
// pixel that would make it larger, or that an earlier search met in a larger component. Beside
// the image this holds the marks of the pixels searched and one speck's pixels, whatever the page
// holds, and every pixel is searched once.
bool clear_specks(PIX* pix, l_int32 speck, int value, int connectivity) {
  struct step {
    l_int32 dx, dy;
  };
  static constexpr step k_eight[] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0},
                                     {1, 0},   {-1, 1}, {0, 1},  {1, 1}};
  static constexpr step k_four[] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
  const step* steps = connectivity == 8 ? k_eight : k_four;
  const int step_count = connectivity == 8 ? 8 : 4;
  const l_int32 w = pixGetWidth(pix);
  const l_int32 h = pixGetHeight(pix);
  pix_holder marks(pixCreate(w, h, 1));
  if (marks.pix == nullptr) return false;
  const l_int32 wpl = pixGetWpl(pix);
  l_uint32* data = pixGetData(pix);
  l_uint32* seen = pixGetData(marks.pix);
  auto has_value = [&](l_int32 x, l_int32 y) {
    return (GET_DATA_BIT(data + y * wpl, x) != 0) == (value != 0);
  };
  auto is_seen = [&](l_int32 x, l_int32 y) { return GET_DATA_BIT(seen + y * wpl, x) != 0; };
  // This search's pixels, and which of the square of side 2 speck + 1 around its first they are.
  struct point {
    l_int32 x, y;
  };
  std::vector<point> found;
  const l_int32 side = 2 * speck + 1;
  std::vector<uint8_t> mine(static_cast<size_t>(side) * side, 0);
  found.reserve(static_cast<size_t>(speck) * speck + 1);
  auto search = [&](l_int32 x0, l_int32 y0) {
    found.clear();
    found.push_back({x0, y0});
    SET_DATA_BIT(seen + y0 * wpl, x0);
    mine[static_cast<size_t>(speck) * side + speck] = 1;
    l_int32 left = x0, right = x0, top = y0, bottom = y0;
    bool large = false;
    for (size_t i = 0; i < found.size() && !large; ++i) {
      for (int k = 0; k < step_count; ++k) {
        const l_int32 x = found[i].x + steps[k].dx;
        const l_int32 y = found[i].y + steps[k].dy;
        if (x < 0 || y < 0 || x >= w || y >= h || !has_value(x, y)) continue;
        const l_int32 lx = x - x0 + speck, ly = y - y0 + speck;
        const bool near = lx >= 0 && ly >= 0 && lx < side && ly < side;
        if (near && mine[static_cast<size_t>(ly) * side + lx] != 0) continue;
        if (is_seen(x, y)) {
          large = true;
          break;
        }
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
        if (right - left + 1 > speck || bottom - top + 1 > speck) {
          large = true;
          break;
        }
        SET_DATA_BIT(seen + y * wpl, x);
        mine[static_cast<size_t>(ly) * side + lx] = 1;
        found.push_back({x, y});
      }
    }
    for (const point& p : found) {
      mine[static_cast<size_t>(p.y - y0 + speck) * side + (p.x - x0 + speck)] = 0;
      if (large) continue;
      if (value != 0)
        CLEAR_DATA_BIT(data + p.y * wpl, p.x);
      else
        SET_DATA_BIT(data + p.y * wpl, p.x);
    }
  };
  const l_int32 spare = wpl * 32 - w;
  const l_uint32 last_mask = spare > 0 ? ~0u << spare : ~0u;
  for (l_int32 y = 0; y < h; ++y) {
    for (l_int32 i = 0; i < wpl; ++i) {
      l_uint32 word = data[y * wpl + i];
      l_uint32 candidates = (value != 0 ? word : ~word) & ~seen[y * wpl + i];
      if (i == wpl - 1) candidates &= last_mask;
      while (candidates != 0) {
        const int bit = __builtin_clz(candidates);
        candidates &= ~(0x80000000u >> bit);
        const l_int32 x = i * 32 + bit;
        // An earlier search from this word may have met it.
        if (is_seen(x, y) || !has_value(x, y)) continue;
        // A neighbour before it that kept its colour was met by a search that found a larger
        // component: this is the same one.
        const bool joined =
            (x > 0 && has_value(x - 1, y)) ||
            (y > 0 && (has_value(x, y - 1) ||
                       (connectivity == 8 && ((x > 0 && has_value(x - 1, y - 1)) ||
                                              (x + 1 < w && has_value(x + 1, y - 1))))));
        if (joined)
          SET_DATA_BIT(seen + y * wpl, x);
        else
          search(x, y);
      }
    }
  }
  return true;
}

// A gray operation applied to each colour channel of a 32-bit image in turn, in place: one
// channel and what the operation holds for it at a time. The image is plain colour afterwards.
template <typename Operation>
bool each_channel(PIX* pix, Operation operation) {
  for (l_int32 channel : {COLOR_RED, COLOR_GREEN, COLOR_BLUE}) {
    pix_holder plane(pixGetRGBComponent(pix, channel));
    if (plane.pix == nullptr) return false;
    pix_holder done(operation(plane.pix));
    if (done.pix == nullptr || pixSetRGBComponent(pix, done.pix, channel) != 0) return false;
  }
  pixSetSpp(pix, 3);
  return true;
}

// Writes into the caller's buffer and notes whether it was too small.
struct buffer_sink {
  uint8_t* at;
  size_t size;
  size_t used;
  bool overflow;
};

ssize_t write_to_sink(void* cookie, const char* data, size_t count) {
  auto* sink = static_cast<buffer_sink*>(cookie);
  if (count > sink->size - sink->used) {
    sink->overflow = true;
    return -1;
  }
  std::memcpy(sink->at + sink->used, data, count);
  sink->used += count;
  return static_cast<ssize_t>(count);
}

// Black pixels (1 bits) of each byte value, for the counts; kept in the kit, which may be unloaded.
struct pixel_sums {
  l_int32 of[256];
  pixel_sums() {
    for (int v = 0; v < 256; ++v) of[v] = __builtin_popcount(static_cast<unsigned>(v));
  }
};

l_int32* pixel_sum_table() {
  static pixel_sums table;
  return table.of;
}

#ifdef VISIMAGE_FIXTURE_SKEW_VARIABLE
// The next of the comma-separated angles of QUILL_SCAN_TEST_KIT_SKEW, in turn, starting over
// after the last; false without the variable.
bool fixture_skew(double* skew) {
  static unsigned calls = 0;
  const char* list = std::getenv("QUILL_SCAN_TEST_KIT_SKEW");
  if (list == nullptr || list[0] == '\0') return false;
  unsigned count = 1;
  for (const char* p = list; *p != '\0'; ++p) count += *p == ',' ? 1 : 0;
  unsigned wanted = calls++ % count;
  const char* at = list;
  for (unsigned i = 0; i < wanted; ++i) at = std::strchr(at, ',') + 1;
  *skew = std::strtod(at, nullptr);
  return true;
}
#endif

}  // namespace

VISIMAGE_EXPORT int32_t vk_free(vk_image* image) {
  if (image != nullptr) {
    if (image->pix != nullptr) pixDestroy(&image->pix);
    std::free(image);
  }
  return VK_OK;
}

VISIMAGE_EXPORT vk_image* vk_load_memory(const void* bytes, int32_t flags, uint32_t size,
                                         int32_t* error) {
  int32_t ignored;
  if (error == nullptr) error = &ignored;
  *error = VK_LOAD_ARGUMENT;
  if (bytes == nullptr || size == 0 || flags != 0) return nullptr;
  *error = VK_LOAD_UNREADABLE;
  // The format test reads a fixed header; a shorter file cannot be an image anyway.
  constexpr uint32_t k_header = 16;
  if (size < k_header) return nullptr;
  const auto* data = static_cast<const l_uint8*>(bytes);
  l_int32 format = IFF_UNKNOWN;
  if (findFileFormatBuffer(data, &format) != 0) return nullptr;
  PIX* pix = nullptr;
  if (format == IFF_PNG) {
    pix = pixReadMemPng(data, size);
  } else if (format == IFF_JFIF_JPEG) {
    pix = pixReadMemJpeg(data, size, 0, 1, nullptr, 0);
  } else if (L_FORMAT_IS_TIFF(format)) {
    size_t next = 0;
    pix = pixReadMemFromMultipageTiff(data, size, &next);
    if (pix != nullptr && next != 0) pixDestroy(&pix);  // a page of several
  }
  if (pix == nullptr) return nullptr;
  // Black is 0 in every 1-bit kit image, whatever colour table the file had.
  if (pixGetDepth(pix) == 1 && pixGetColormap(pix) != nullptr) {
    PIX* plain = pixRemoveColormap(pix, REMOVE_CMAP_TO_BINARY);
    if (plain != nullptr) pixCopyResolution(plain, pix);
    pixDestroy(&pix);
    pix = plain;
    if (pix == nullptr) return nullptr;
  }
  pix_holder page(pix);
  auto* image = static_cast<vk_image*>(std::calloc(1, sizeof(vk_image)));
  if (image == nullptr) {
    *error = VK_LOAD_MEMORY;
    return nullptr;
  }
  image->pix = page.release();
  *error = 0;
  return image;
}

VISIMAGE_EXPORT int32_t vk_info(vk_image* image, uint16_t* width, uint16_t* height,
                                uint16_t* bits_per_pixel) {
  if (image == nullptr || image->pix == nullptr) return -1;
  l_int32 w = 0, h = 0, d = 0;
  pixGetDimensions(image->pix, &w, &h, &d);
  if (w <= 0 || h <= 0 || static_cast<uint32_t>(w) > k_max_side ||
      static_cast<uint32_t>(h) > k_max_side)
    return -1;
  if (width != nullptr) *width = static_cast<uint16_t>(w);
  if (height != nullptr) *height = static_cast<uint16_t>(h);
  if (bits_per_pixel != nullptr) *bits_per_pixel = static_cast<uint16_t>(d);
  return VK_OK;
}

VISIMAGE_EXPORT int32_t vk_row_bytes(vk_image* image) {
  if (image == nullptr || image->pix == nullptr) return -1;
  int64_t bits = static_cast<int64_t>(pixGetWidth(image->pix)) * pixGetDepth(image->pix);
  int64_t bytes = (bits + 7) / 8;
  return bytes > INT32_MAX ? -1 : static_cast<int32_t>(bytes);
}

VISIMAGE_EXPORT int32_t vk_read_row(vk_image* image, int32_t row, void* buffer, int32_t length) {
  if (image == nullptr || image->pix == nullptr || buffer == nullptr) return VK_ERROR_ARGUMENT;
  if (!is_bitonal(image)) return VK_ERROR_DEPTH;
  int32_t bytes = vk_row_bytes(image);
  if (row < 1 || row > pixGetHeight(image->pix) || length < bytes) return VK_ERROR_ARGUMENT;
  const l_uint32* line = pixGetData(image->pix) + (row - 1) * pixGetWpl(image->pix);
  auto* out = static_cast<uint8_t*>(buffer);
  for (int32_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(~GET_DATA_BYTE(line, i));
  // Bits beyond the last column read as white, whatever the image's padding holds.
  int spare = bytes * 8 - pixGetWidth(image->pix);
  if (spare > 0) out[bytes - 1] |= static_cast<uint8_t>((1u << spare) - 1);
  return VK_OK;
}

VISIMAGE_EXPORT int32_t vk_write_row(vk_image* image, int32_t row, const void* buffer,
                                     int32_t length) {
  if (image == nullptr || image->pix == nullptr || buffer == nullptr) return VK_ERROR_ARGUMENT;
  if (!is_bitonal(image)) return VK_ERROR_DEPTH;
  int32_t bytes = vk_row_bytes(image);
  if (row < 1 || row > pixGetHeight(image->pix) || length < bytes) return VK_ERROR_ARGUMENT;
  l_uint32* line = pixGetData(image->pix) + (row - 1) * pixGetWpl(image->pix);
  const auto* in = static_cast<const uint8_t*>(buffer);
  for (int32_t i = 0; i < bytes; ++i) SET_DATA_BYTE(line, i, static_cast<uint8_t>(~in[i]));
  int spare = bytes * 8 - pixGetWidth(image->pix);
  if (spare > 0) {
    auto last = static_cast<uint8_t>(GET_DATA_BYTE(line, bytes - 1) & ~((1u << spare) - 1));
    SET_DATA_BYTE(line, bytes - 1, last);
  }
  return VK_OK;
}

VISIMAGE_EXPORT int32_t vk_count_pixels(vk_image* image, int32_t row, int32_t first_column,
                                        int32_t last_column, int32_t colour) {
  if (!is_bitonal(image) || (colour != 0 && colour != 1)) return -1;
  l_int32 w = pixGetWidth(image->pix);
  if (row < 0 || row >= pixGetHeight(image->pix) || first_column < 0 ||
      last_column < first_column || last_column >= w)
    return -1;
  int32_t span = last_column - first_column + 1;
  BOX* box = boxCreate(first_column, row, span, 1);
  if (box == nullptr) return -1;
  l_int32 black = 0;
  l_ok rc = pixCountPixelsInRect(image->pix, box, &black, pixel_sum_table());
  boxDestroy(&box);
  if (rc != 0) return -1;
  return colour == 0 ? black : span - black;
}

VISIMAGE_EXPORT int32_t vk_save_memory(void* buffer, vk_image* image, int32_t type,
                                       uint32_t buffer_size) {
  if (buffer == nullptr || image == nullptr || image->pix == nullptr || type != VK_SAVE_PNG)
    return -1;
  // The kit's files are read back at once by their caller: fast deflate beats small files.
  pixSetZlibCompression(image->pix, k_png_deflate_level);
  // Straight into the caller's buffer: the kit holds no copy of the file.
  buffer_sink sink{static_cast<uint8_t*>(buffer), std::min<size_t>(buffer_size, INT32_MAX), 0,
                   false};
  FILE* stream = fopencookie(&sink, "wb", {nullptr, write_to_sink, nullptr, nullptr});
  if (stream == nullptr) return -2;
  bool written = pixWriteStreamPng(stream, image->pix, 0.0f) == 0;
  written = std::fclose(stream) == 0 && written;
  if (sink.overflow) return VK_SAVE_TOO_SMALL;
  return written ? static_cast<int32_t>(sink.used) : -2;
}

VISIMAGE_EXPORT double vk_skew_angle(vk_image* image) {
#ifdef VISIMAGE_FIXTURE_SKEW_VARIABLE
  if (double skew = 0.0; fixture_skew(&skew)) return skew;
#endif
  if (!is_bitonal(image)) return 0.0;
  return find_skew(image->pix);
}

VISIMAGE_EXPORT int32_t vk_deskew(vk_image* image) {
  if (image == nullptr || image->pix == nullptr) return VK_ERROR_ARGUMENT;
  if (!is_bitonal(image)) return VK_ERROR_DEPTH;
  float angle = find_skew(image->pix);
  if (angle == 0.0f) return VK_OK;
  return replace(image, pixRotate(image->pix, angle * k_degrees_to_radians, L_ROTATE_AREA_MAP,
                                  L_BRING_IN_WHITE, 0, 0));
}

VISIMAGE_EXPORT int32_t vk_despeckle(vk_image* image, int32_t quality, int32_t mode) {
  if (image == nullptr || image->pix == nullptr || quality < 0 || quality > 100 ||
      (mode != 1 && mode != 2))
    return VK_ERROR_ARGUMENT;
  if (!is_bitonal(image)) return VK_ERROR_DEPTH;
  l_int32 speck = 1 + quality / 10;
  // What is larger than a speck in either direction stays; in mode 2 white specks (white
  // connects through edges only, the counterpart of black connecting through corners too) are
  // filled as well.
  pix_holder kept(pixCopy(nullptr, image->pix));
  if (kept.pix == nullptr || !clear_specks(kept.pix, speck, 1, 8)) return VK_ERROR_MEMORY;
  if (mode == 2 && !clear_specks(kept.pix, speck, 0, 4)) return VK_ERROR_MEMORY;
  return replace(image, kept.release());
}

VISIMAGE_EXPORT int32_t vk_remove_lines(vk_image* image, int32_t min_length, int32_t max_thickness,
                                        int32_t direction, int32_t reattach) {
  if (image == nullptr || image->pix == nullptr || direction < 1 || direction > 3)
    return VK_ERROR_ARGUMENT;
  if (!is_bitonal(image)) return VK_ERROR_DEPTH;
  // Any length and thickness are taken: every run is at least one pixel long, and no line is
  // thinner than one pixel, so that a thickness below 1 leaves the page as it is.
  if (max_thickness < 1) return VK_OK;
  // In place, with work that does not grow with the numbers asked (kits/bitonal_morph.h).
  if (!bmorph_remove_lines(image->pix, std::max<int32_t>(min_length, 1), max_thickness, direction,
                           reattach != 0, nullptr))
    return VK_ERROR_MEMORY;
  return VK_OK;
}

namespace {

enum class morph_kind { dilate, erode, smooth };

int32_t morph(vk_image* image, morph_kind kind, int32_t smoothness) {
  if (image == nullptr || image->pix == nullptr) return VK_ERROR_ARGUMENT;
  l_int32 half = 1 + smoothness / 50;
  l_int32 side = 2 * half + 1;
  if (is_bitonal(image)) {
    PIX* pix = image->pix;
    switch (kind) {
      case morph_kind::dilate:
        return replace(image, pixDilateBrick(nullptr, pix, 3, 3));
      case morph_kind::erode:
        return replace(image, pixErodeBrick(nullptr, pix, 3, 3));
      case morph_kind::smooth: {
        pix_holder closed(pixCloseSafeBrick(nullptr, pix, side, side));
        if (closed.pix == nullptr) return VK_ERROR_MEMORY;
        return replace(image, pixOpenBrick(nullptr, closed.pix, side, side));
      }
    }
  }
  pix_holder work(gray_or_colour(image->pix));
  if (work.pix == nullptr) return VK_ERROR_MEMORY;
  // Black is the low value: growing black takes the minimum around each pixel.
  auto gray = [kind, half](PIX* plane) {
    switch (kind) {
      case morph_kind::dilate:
        return pixErodeGray(plane, 3, 3);
      case morph_kind::erode:
        return pixDilateGray(plane, 3, 3);
      case morph_kind::smooth:
        break;
    }
    return pixBlockconvGray(plane, nullptr, half, half);
  };
  if (pixGetDepth(work.pix) != 32) return replace(image, gray(work.pix));
  // Colour a channel at a time, in the image itself (or in its conversion).
  if (!each_channel(work.pix, gray)) return VK_ERROR_MEMORY;
  if (work.pix == image->pix) return VK_OK;
  return replace(image, work.release());
}

}  // namespace

VISIMAGE_EXPORT int32_t vk_dilate(vk_image* image) { return morph(image, morph_kind::dilate, 0); }

VISIMAGE_EXPORT int32_t vk_erode(vk_image* image) { return morph(image, morph_kind::erode, 0); }

VISIMAGE_EXPORT int32_t vk_smooth(vk_image* image, int32_t smoothness) {
  if (smoothness < 0 || smoothness > 100) return VK_ERROR_ARGUMENT;
  return morph(image, morph_kind::smooth, smoothness);
}

// The exports this stand-in binds but does not provide.
VISIMAGE_EXPORT int32_t vk_save_file(const char*, vk_image*, int32_t) { return VK_NOT_PROVIDED; }
VISIMAGE_EXPORT int32_t vk_rotate(vk_image*, double) { return VK_NOT_PROVIDED; }
VISIMAGE_EXPORT int32_t vk_to_256(vk_image*) { return VK_NOT_PROVIDED; }
VISIMAGE_EXPORT int32_t vk_to_16(vk_image*) { return VK_NOT_PROVIDED; }
VISIMAGE_EXPORT int32_t vk_to_bw(vk_image*, int32_t) { return VK_NOT_PROVIDED; }
VISIMAGE_EXPORT int32_t vk_to_8bit(vk_image*) { return VK_NOT_PROVIDED; }
VISIMAGE_EXPORT int32_t vk_copy(vk_image*, vk_image**) { return VK_NOT_PROVIDED; }
VISIMAGE_EXPORT int32_t vk_to_24bit(vk_image*) { return VK_NOT_PROVIDED; }
VISIMAGE_EXPORT int32_t vk_to_gray(vk_image*) { return VK_NOT_PROVIDED; }
VISIMAGE_EXPORT int32_t vk_resize(vk_image*, int32_t, int32_t) { return VK_NOT_PROVIDED; }
VISIMAGE_EXPORT int32_t vk_resize_gray(vk_image*, int32_t, int32_t) { return VK_NOT_PROVIDED; }
VISIMAGE_EXPORT int32_t vk_runs_to_raster(vk_image*) { return VK_NOT_PROVIDED; }
VISIMAGE_EXPORT int32_t vk_raster_to_runs(vk_image*) { return VK_NOT_PROVIDED; }
VISIMAGE_EXPORT int32_t vk_is_run_coded(vk_image*) { return VK_NOT_PROVIDED; }
VISIMAGE_EXPORT int32_t vk_brightness(vk_image*, int32_t) { return VK_NOT_PROVIDED; }
VISIMAGE_EXPORT int32_t vk_contrast(vk_image*, int32_t) { return VK_NOT_PROVIDED; }
VISIMAGE_EXPORT int32_t vk_sharpen(vk_image*, int32_t) { return VK_NOT_PROVIDED; }
#ifndef VISIMAGE_FIXTURE_NO_REMOVE_BORDER
VISIMAGE_EXPORT int32_t vk_remove_border(vk_image*, int32_t) { return VK_NOT_PROVIDED; }
#endif
