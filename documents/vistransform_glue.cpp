/*
 * Binds the imaging kit's exports into one file-wide table at start-up and wraps each kit
 * operation the service uses. Initialisation unloads any earlier library, loads the kit, binds
 * every row of k_function_rows into a local table, and copies that table into the shared one only
 * when all rows are found, so vistransform_available turns true only after a full bind. Each
 * wrapper loads the page bytes into a kit_image that frees itself on every return and applies its
 * operation; the fills and the pixel count walk raster rows themselves. The wrappers that return
 * an image clear their outputs first, then hand the image to vistransform_save_image, which writes
 * it as PNG into a heap buffer sized from png_size_bound and doubled after each failed save.
 */
#include "documents/vistransform_glue.h"

#include "documents/library_exports.h"
#include "platform/error_text.h"
#include "platform/library.h"
#include "service/error_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The shared table, written only by VisTransformInitInstance and vistransform_unload and read by
// every wrapper; its entry points stay null until a full bind succeeds.
vistransform_functions functions{};

// Each row pairs an export name with the member of vistransform_functions its address is bound
// into; the macro is undefined after the array, and a row more than VISTRANSFORM_FUNCTION_COUNT
// would not compile.
#define VISTRANSFORM_ROW(export_name, member) \
  LIBRARY_EXPORT(vistransform_functions, export_name, member)

// The exports in the order they are bound.
const library_export k_function_rows[VISTRANSFORM_FUNCTION_COUNT] = {
    VISTRANSFORM_ROW(vk_free, free),
    VISTRANSFORM_ROW(vk_deskew, deskew),
    VISTRANSFORM_ROW(vk_skew_angle, skew_angle),
    VISTRANSFORM_ROW(vk_count_pixels, count_pixels),
    VISTRANSFORM_ROW(vk_despeckle, despeckle),
    VISTRANSFORM_ROW(vk_remove_lines, remove_lines),
    VISTRANSFORM_ROW(vk_save_file, save_file),
    VISTRANSFORM_ROW(vk_save_memory, save_memory),
    VISTRANSFORM_ROW(vk_load_memory, load_memory),
    VISTRANSFORM_ROW(vk_rotate, rotate),
    VISTRANSFORM_ROW(vk_info, info),
    VISTRANSFORM_ROW(vk_read_row, read_row),
    VISTRANSFORM_ROW(vk_write_row, write_row),
    VISTRANSFORM_ROW(vk_row_bytes, row_bytes),
    VISTRANSFORM_ROW(vk_to_256, to_256),
    VISTRANSFORM_ROW(vk_to_16, to_16),
    VISTRANSFORM_ROW(vk_to_bw, to_bw),
    VISTRANSFORM_ROW(vk_to_8bit, to_8bit),
    VISTRANSFORM_ROW(vk_copy, copy),
    VISTRANSFORM_ROW(vk_to_24bit, to_24bit),
    VISTRANSFORM_ROW(vk_to_gray, to_gray),
    VISTRANSFORM_ROW(vk_resize, resize),
    VISTRANSFORM_ROW(vk_resize_gray, resize_gray),
    VISTRANSFORM_ROW(vk_runs_to_raster, runs_to_raster),
    VISTRANSFORM_ROW(vk_raster_to_runs, raster_to_runs),
    VISTRANSFORM_ROW(vk_is_run_coded, is_run_coded),
    VISTRANSFORM_ROW(vk_brightness, brightness),
    VISTRANSFORM_ROW(vk_contrast, contrast),
    VISTRANSFORM_ROW(vk_dilate, dilate),
    VISTRANSFORM_ROW(vk_erode, erode),
    VISTRANSFORM_ROW(vk_smooth, smooth),
    VISTRANSFORM_ROW(vk_sharpen, sharpen),
    VISTRANSFORM_ROW(vk_remove_border, remove_border),
};

#undef VISTRANSFORM_ROW

// A PNG of a raster is bounded by the raster with one filter byte a row, stored (uncompressed)
// deflate blocks with the zlib frame, one chunk frame per IDAT and the fixed chunks (header,
// palette, transparency, resolution, end). A kit that writes more, such as ancillary texts, gets
// larger buffers, a few times.
constexpr uint64_t k_png_fixed_chunks = 2048;
// The bound counts one chunk frame of 12 bytes (length, type, CRC) for every 8192 bytes of
// deflated data, plus one more frame.
constexpr uint64_t k_png_idat_size = 8192;
constexpr uint64_t k_png_chunk_frame = 12;
// The first buffer is the bound and is doubled after each failed save, so at most four sizes are
// tried, and fewer when a doubled size passes UINT32_MAX.
constexpr int k_save_attempts = 4;

// Adds one filter byte a row, then the stored-block overhead as shifted fractions plus 13, then
// the chunk frames and the fixed chunks. For row_bytes 100 and height 10: filtered 1010, the
// shifts give 0 so deflated is 1023, one frame of 12, plus 2048, giving 3083.
uint64_t png_size_bound(uint64_t row_bytes, uint64_t height) {
  uint64_t filtered = row_bytes * height + height;
  uint64_t deflated = filtered + (filtered >> 12) + (filtered >> 14) + (filtered >> 25) + 13;
  return deflated + (deflated / k_png_idat_size + 1) * k_png_chunk_frame + k_png_fixed_chunks;
}

// The kit image a wrapper loaded, released on every road out.
struct kit_image {
  vk_image* image = nullptr;
  kit_image() = default;
  // Frees only when both the image and the bound free entry are non-null; this also releases an
  // image the kit returned together with a nonzero load error.
  ~kit_image() {
    if (image != nullptr && functions.free != nullptr) functions.free(image);
  }
  // Copying is deleted, so one image is never freed twice.
  kit_image(const kit_image&) = delete;
  kit_image& operator=(const kit_image&) = delete;
};

// Deleter for buffers from std::malloc, matching the rule that callers release out buffers with
// std::free.
struct heap_buffer {
  void operator()(void* p) const { std::free(p); }
};

// What every operation does first: the kit must be there, and it must load the page.
int begin_operation(const char* name, const void* bytes, uint32_t size, kit_image* image,
                    char* error) {
  if (!vistransform_available()) {
    error_text_set(error, "%s : engine not initialised", name);
    return 1;
  }
  int32_t kit_error = 0;
  image->image = functions.load_memory(bytes, 0, size, &kit_error);
  // A non-null image with a nonzero kit error also fails; the image is already in *image, so the
  // caller's kit_image frees it.
  if (image->image == nullptr || kit_error != 0) {
    error_text_set(error, "%s : error loading image %d", name, kit_error);
    return 1;
  }
  return 0;
}

// Resets the outputs so a failing path leaves a null buffer and size 0; either pointer may be null
// here.
void clear_out(uint8_t** out, uint32_t* out_size) {
  if (out != nullptr) *out = nullptr;
  if (out_size != nullptr) *out_size = 0;
}

// Load, operate, save as PNG. failure_format takes the kit's code; nullptr leaves no text.
template <typename Operation>
int image_operation(const char* name, const void* bytes, uint32_t size, uint8_t** out,
                    uint32_t* out_size, const char* failure_format, char* error,
                    Operation operation) {
  // Cleared before anything can fail; the kit_image declared next is freed when this function
  // returns, after the PNG has been written into the heap buffer or the call failed.
  clear_out(out, out_size);
  kit_image image;
  if (begin_operation(name, bytes, size, &image, error) != 0) return 1;
  // Any nonzero return of the operation is a failure and becomes the %d of failure_format; with no
  // format the wrapper fails without writing text.
  if (int32_t rc = operation(image.image); rc != 0) {
    if (failure_format != nullptr) error_text_set(error, failure_format, rc);
    return 1;
  }
  return vistransform_save_image(image.image, name, out, out_size, error);
}

// Filled by the kit's info call; the 16-bit fields cap width and height at 65535.
struct bitmap_info {
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t bits_per_pixel = 0;
};

// The rectangle checks of both fills; text_prefix names the wrapper.
int check_rectangle(const vistransform_rect& r, const bitmap_info& info, const char* name,
                    char* error) {
  // Bounds are inclusive and must lie inside the image: with width 100, left 0 and right 99 pass,
  // right 100 fails, and a one-pixel-wide rectangle has left equal to right.
  if (r.left < 0 || r.right >= info.width || r.left > r.right) {
    error_text_set(error, "%s : error invalid left, right coordinates", name);
    return 1;
  }
  if (r.top < 0 || r.bottom >= info.height || r.top > r.bottom) {
    error_text_set(error, "%s : error invalid top, bottom coordinates", name);
    return 1;
  }
  return 0;
}

// The common beginning of the operations that walk the raster, and the kit's description of it.
int begin_raster_operation(const char* name, const void* bytes, uint32_t size, kit_image* image,
                           bitmap_info* info, char* error) {
  if (begin_operation(name, bytes, size, image, error) != 0) return 1;
  if (int32_t rc = functions.info(image->image, &info->width, &info->height, &info->bits_per_pixel);
      rc != 0) {
    error_text_set(error, "%s : error retrieving bitmap info %d", name, rc);
    return 1;
  }
  return 0;
}

// One raster row of the image, every byte set to fill.
std::unique_ptr<uint8_t, heap_buffer> row_buffer(int32_t row_bytes, uint8_t fill) {
  // A row size of zero or less gives nullptr, which the callers report as an allocation failure.
  if (row_bytes <= 0) return nullptr;
  std::unique_ptr<uint8_t, heap_buffer> row(static_cast<uint8_t*>(std::malloc(row_bytes)));
  if (row) std::memset(row.get(), fill, row_bytes);
  return row;
}

}  // namespace

// load_memory is tested as well as the library because a failed bind sets the library while every
// entry point stays null; begin_operation relies on this before its first kit call.
bool vistransform_available() {
  return functions.library != nullptr && functions.load_memory != nullptr;
}

plat_module load_visimage_library(const char* folder, uint32_t* windows_error) {
  return load_optional_library(VISIMAGE_LIBRARY_NAME, folder, library_search::by_name,
                               windows_error);
}

int bind_vistransform_functions(plat_module library, vistransform_functions* table) {
  return bind_library_exports(library, k_function_rows, table);
}

// Unloads first, so a repeated call never holds two libraries; *available is 1 on every path
// except the kit not being installed.
int VisTransformInitInstance(const char* folder, int* available, char* error) {
  vistransform_unload();
  if (available != nullptr) *available = 1;
  uint32_t windows_error = 0;
  plat_module library = load_visimage_library(folder, &windows_error);
  if (library != nullptr) {
    vistransform_functions table{};
    // The local table is copied in only after a complete bind, so a failure leaves no half-filled
    // entry points in functions.
    if (bind_vistransform_functions(library, &table) != 0) {
      // Kept loaded for the unload, but with no entry point to call.
      functions.library = library;
      error_text_set(error, "VisTransformInitInstance error getting function addresses");
      return 1;
    }
    table.library = library;
    functions = table;
    return 0;
  }
  // A missing module is not an error: the call succeeds with *available 0 and the table empty, so
  // every wrapper then reports the engine not initialised.
  if (windows_error == PLAT_ERR_MOD_NOT_FOUND) {
    if (available != nullptr) *available = 0;
    return 0;
  }
  error_text_set(error, "VisTransformInitInstance error loading dll %ld %s",
                 static_cast<long>(windows_error), system_error_text(windows_error));
  return 1;
}

// Resetting the whole table also clears the entry points, which vistransform_available and
// kit_image's destructor test.
void vistransform_unload() {
  if (functions.library != nullptr) plat_free_library(functions.library);
  functions = vistransform_functions{};
}

int vistransform_save_image(vk_image* image, const char* name, uint8_t** out, uint32_t* out_size,
                            char* error) {
  clear_out(out, out_size);
  bitmap_info info;
  int32_t row_bytes = -1;
  if (!vistransform_available() || image == nullptr ||
      functions.info(image, &info.width, &info.height, &info.bits_per_pixel) < 0 ||
      (row_bytes = functions.row_bytes(image)) < 0) {
    error_text_set(error, "%s : error getting bitmapInfo", name);
    return 1;
  }
  // Only the kit's row size and the height feed the first buffer size; the width and depth are
  // read but not used for it.
  uint64_t size = png_size_bound(static_cast<uint64_t>(row_bytes), info.height);
  // For a bound of 3083 the sizes tried are 3083, 6166, 12332 and 24664 bytes; each failed buffer
  // is freed as it leaves scope, and any negative result from save_memory moves on to the doubled
  // size.
  for (int attempt = 0; attempt < k_save_attempts && size <= UINT32_MAX; ++attempt, size *= 2) {
    std::unique_ptr<uint8_t, heap_buffer> buffer(static_cast<uint8_t*>(std::malloc(size)));
    if (!buffer) {
      error_text_set(error, "%s : error allocating memory %d", name, static_cast<int>(size));
      return 1;
    }
    int32_t written =
        functions.save_memory(buffer.get(), image, VK_SAVE_PNG, static_cast<uint32_t>(size));
    // Ownership passes to the caller; *out_size is the byte count save_memory returned, not the
    // buffer's size.
    if (written >= 0) {
      *out = buffer.release();
      *out_size = static_cast<uint32_t>(written);
      return 0;
    }
  }
  error_text_set(error, "%s : error saving image to buffer", name);
  return 1;
}

uint64_t vistransform_png_buffer_bytes(uint32_t width, uint32_t height, int bits_per_pixel) {
  // The row is rounded up to whole bytes: width 2550 at 1 bit gives (2550 + 7) / 8 = 319 bytes.
  // The same bound as the first save buffer, but taken from the given width rather than the kit's
  // row size.
  uint64_t row_bits = uint64_t{width} * static_cast<uint64_t>(bits_per_pixel);
  return png_size_bound((row_bits + 7) / 8, height);
}

int vistransform_deskew(const void* bytes, uint32_t size, uint8_t** out, uint32_t* out_size,
                        char* error) {
  return image_operation("vistransform_deskew", bytes, size, out, out_size,
                         "vistransform_deskew : error deskewing image %d", error,
                         [](vk_image* image) { return functions.deskew(image); });
}

int vistranform_skewdetect(const void* bytes, uint32_t size, double* angle, char* error) {
  kit_image image;
  if (begin_operation("vistranform_skewdetect", bytes, size, &image, error) != 0) return 1;
  // The angle is passed on as the kit returns it, and the call returns 0 whatever it is; angle is
  // left unwritten when null.
  double skew = functions.skew_angle(image.image);
  if (angle != nullptr) *angle = skew;
  return 0;
}

int vistransform_despeckle(const void* bytes, uint32_t size, uint8_t** out, uint32_t* out_size,
                           int quality, int mode, char* error) {
  return image_operation(
      "vistransform_despeckle", bytes, size, out, out_size,
      "vistransform_despeckle : error despeckling image %d", error,
      [=](vk_image* image) { return functions.despeckle(image, quality, mode); });
}

int vistransform_lineremoval(const void* bytes, uint32_t size, uint8_t** out, uint32_t* out_size,
                             int min_length, int max_thickness, int direction, int reattach,
                             char* error) {
  return image_operation(
      "vistransform_lineremoval", bytes, size, out, out_size,
      "vistransform_lineremoval : error removing lines %d", error, [=](vk_image* image) {
        return functions.remove_lines(image, min_length, max_thickness, direction, reattach);
      });
}

int vistransform_dilate(const void* bytes, uint32_t size, uint8_t** out, uint32_t* out_size,
                        char* error) {
  return image_operation("vistransform_dilate", bytes, size, out, out_size, nullptr, error,
                         [](vk_image* image) { return functions.dilate(image); });
}

int vistransform_erode(const void* bytes, uint32_t size, uint8_t** out, uint32_t* out_size,
                       char* error) {
  return image_operation("vistransform_erode", bytes, size, out, out_size, nullptr, error,
                         [](vk_image* image) { return functions.erode(image); });
}

int vistransform_smooth(const void* bytes, uint32_t size, uint8_t** out, uint32_t* out_size,
                        int smoothness, char* error) {
  return image_operation("vistransform_smooth", bytes, size, out, out_size, nullptr, error,
                         [=](vk_image* image) { return functions.smooth(image, smoothness); });
}

// Horizontal 5 with vertical 0 gives 1; both nonzero give 3.
int line_removal_direction(int horizontal, int vertical) {
  return (horizontal != 0 ? 1 : 0) | (vertical != 0 ? 2 : 0);
}

// Column x is bit 7 - x % 8 of byte x / 8. For x0 3 and x1 12, byte 0 gets 0xFF >> 3 = 0x1F
// (columns 3 to 7) and byte 1 gets 0xFF << 3 cut to 0xF8 (columns 8 to 12). Negative or reversed
// ranges change nothing.
void fill_raster_rows(uint8_t* row, int32_t x0, int32_t x1, int colour) {
  if (row == nullptr || x0 < 0 || x1 < x0) return;
  int32_t first = x0 / 8;
  int32_t last = x1 / 8;
  auto first_mask = static_cast<uint8_t>(0xFFu >> (x0 % 8));
  auto last_mask = static_cast<uint8_t>(0xFFu << (7 - x1 % 8));
  auto apply = [&](int32_t at, uint8_t mask) {
    row[at] =
        colour != 0 ? static_cast<uint8_t>(row[at] | mask) : static_cast<uint8_t>(row[at] & ~mask);
  };
  // Both ends fall in one byte, so the masks are intersected: x0 2 and x1 5 give 0x3F & 0xFC =
  // 0x3C.
  if (first == last) {
    apply(first, static_cast<uint8_t>(first_mask & last_mask));
    return;
  }
  apply(first, first_mask);
  // Whole bytes between the two end bytes are set or cleared in one memset.
  if (last - first > 1) std::memset(row + first + 1, colour != 0 ? 0xFF : 0x00, last - first - 1);
  apply(last, last_mask);
}

int vistransform_fill_colour(const void* bytes, uint32_t size, uint8_t** out, uint32_t* out_size,
                             const vistransform_rect* rects, int count, int colour, char* error) {
  constexpr const char* k_name = "vistransform_fill_colour";
  clear_out(out, out_size);
  kit_image image;
  bitmap_info info;
  if (begin_raster_operation(k_name, bytes, size, &image, &info, error) != 0) return 1;
  // A null array is treated as no rectangles rather than read.
  if (count > 0 && rects == nullptr) count = 0;
  int32_t lowest_top = INT32_MAX;
  int32_t highest_bottom = -1;
  // Every rectangle is checked before any row is touched, so one bad rectangle fails the call with
  // no row written; the loop also finds the band of rows that any rectangle covers.
  for (int i = 0; i < count; ++i) {
    if (check_rectangle(rects[i], info, k_name, error) != 0) return 1;
    lowest_top = std::min(lowest_top, rects[i].top);
    highest_bottom = std::max(highest_bottom, rects[i].bottom);
  }
  int32_t row_bytes = functions.row_bytes(image.image);
  auto row = row_buffer(row_bytes, 0);
  if (!row) {
    error_text_set(error, "%s : error unable to allocate memory %d", k_name, row_bytes);
    return 1;
  }
  // With no rectangles lowest_top stays INT32_MAX and highest_bottom -1, so no row is read and the
  // page is saved as loaded. Each row in the band is read once, painted by every rectangle
  // covering it, and written back only if one did; the kit's row argument is y + 1.
  for (int32_t y = lowest_top; y <= highest_bottom; ++y) {
    functions.read_row(image.image, y + 1, row.get(), row_bytes);
    bool filled = false;
    for (int i = 0; i < count; ++i) {
      if (y < rects[i].top || y > rects[i].bottom) continue;
      fill_raster_rows(row.get(), rects[i].left, rects[i].right, colour);
      filled = true;
    }
    if (filled) functions.write_row(image.image, y + 1, row.get(), row_bytes);
  }
  return vistransform_save_image(image.image, k_name, out, out_size, error);
}

int vistransform_fill_colour_outside(const void* bytes, uint32_t size, uint8_t** out,
                                     uint32_t* out_size, const vistransform_rect* rect, int colour,
                                     char* error) {
  constexpr const char* k_name = "vistransform_fill_colour_outside";
  clear_out(out, out_size);
  kit_image image;
  bitmap_info info;
  if (begin_raster_operation(k_name, bytes, size, &image, &info, error) != 0) return 1;
  if (info.bits_per_pixel != 1) {
    error_text_set(error, "%s : error bpp != 1", k_name);
    return 1;
  }
  // A null rectangle becomes all -1, which check_rectangle rejects with the left, right text.
  vistransform_rect r = rect != nullptr ? *rect : vistransform_rect{-1, -1, -1, -1};
  if (check_rectangle(r, info, k_name, error) != 0) return 1;
  int32_t row_bytes = functions.row_bytes(image.image);
  auto row = row_buffer(row_bytes, 0);
  // One row already set to the fill, written over every row above and below the rectangle without
  // reading them.
  auto whole = row_buffer(row_bytes, colour != 0 ? 0xFF : 0x00);
  if (!row || !whole) {
    error_text_set(error, "%s : error unable to allocate memory %d", k_name, row_bytes);
    return 1;
  }
  for (int32_t y = 0; y < r.top; ++y)
    functions.write_row(image.image, y + 1, whole.get(), row_bytes);
  // Rows inside the rectangle keep its columns and get only the columns to its left and right
  // filled.
  for (int32_t y = r.top; y <= r.bottom; ++y) {
    functions.read_row(image.image, y + 1, row.get(), row_bytes);
    if (r.left > 0) fill_raster_rows(row.get(), 0, r.left - 1, colour);
    if (r.right < info.width - 1) fill_raster_rows(row.get(), r.right + 1, info.width - 1, colour);
    functions.write_row(image.image, y + 1, row.get(), row_bytes);
  }
  for (int32_t y = r.bottom + 1; y < info.height; ++y)
    functions.write_row(image.image, y + 1, whole.get(), row_bytes);
  return vistransform_save_image(image.image, k_name, out, out_size, error);
}

int vistransform_countBlackPixels(const void* bytes, uint32_t size, int64_t* count, char* error) {
  constexpr const char* k_name = "vistransform_countBlackPixels";
  if (count != nullptr) *count = 0;
  kit_image image;
  bitmap_info info;
  if (begin_raster_operation(k_name, bytes, size, &image, &info, error) != 0) return 1;
  if (info.bits_per_pixel != 1) {
    error_text_set(error, "%s : error not 1 BPP", k_name);
    return 1;
  }
  // 64 bits, so even a 65535 by 65535 page of black pixels fits.
  int64_t sum = 0;
  for (int32_t y = 0; y < info.height; ++y) {
    int32_t black = functions.count_pixels(image.image, y, 0, info.width - 1, 0);
    // A kit failure would otherwise subtract from the sum.
    if (black < 0) {
      error_text_set(error, "%s : error counting row %d (%d)", k_name, y, black);
      return 1;
    }
    sum += black;
  }
  // *count stays 0 on every failure, since it is written only after all rows were counted.
  if (count != nullptr) *count = sum;
  return 0;
}
