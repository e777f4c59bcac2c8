// The VisImage imaging kit glue: loads and binds the kit ("VisImage.DLL") at start-up and wraps
// each operation the service uses. A wrapper takes a page's stored bytes (PNG, JPEG or one-page
// TIFF), lets the kit load them, applies the operation and hands the changed page back as a PNG
// in a heap buffer that the caller frees with std::free.
//
// Wrappers return 0 or 1 and write their failure text into the caller's ERROR_TEXT_SIZE buffer.
// Only the request processor thread calls them; the table is written at start-up before requests
// are served and cleared at shutdown after the threads ended.
#pragma once

#include "kits/visimage_kit.h"
#include "platform/types.h"

#include <cstddef>
#include <cstdint>

// The kit's entry points, bound by name in this order.
struct vistransform_functions {
  plat_module library;  // nullptr while the kit is not loaded
  decltype(&vk_free) free;
  decltype(&vk_deskew) deskew;
  decltype(&vk_skew_angle) skew_angle;
  decltype(&vk_count_pixels) count_pixels;
  decltype(&vk_despeckle) despeckle;
  decltype(&vk_remove_lines) remove_lines;
  decltype(&vk_save_file) save_file;
  decltype(&vk_save_memory) save_memory;
  decltype(&vk_load_memory) load_memory;
  decltype(&vk_rotate) rotate;
  decltype(&vk_info) info;
  decltype(&vk_read_row) read_row;
  decltype(&vk_write_row) write_row;
  decltype(&vk_row_bytes) row_bytes;
  decltype(&vk_to_256) to_256;
  decltype(&vk_to_16) to_16;
  decltype(&vk_to_bw) to_bw;
  decltype(&vk_to_8bit) to_8bit;
  decltype(&vk_copy) copy;
  decltype(&vk_to_24bit) to_24bit;
  decltype(&vk_to_gray) to_gray;
  decltype(&vk_resize) resize;
  decltype(&vk_resize_gray) resize_gray;
  decltype(&vk_runs_to_raster) runs_to_raster;
  decltype(&vk_raster_to_runs) raster_to_runs;
  decltype(&vk_is_run_coded) is_run_coded;
  decltype(&vk_brightness) brightness;
  decltype(&vk_contrast) contrast;
  decltype(&vk_dilate) dilate;
  decltype(&vk_erode) erode;
  decltype(&vk_smooth) smooth;
  decltype(&vk_sharpen) sharpen;
  decltype(&vk_remove_border) remove_border;
};

inline constexpr int VISTRANSFORM_FUNCTION_COUNT = 33;
inline constexpr const char* VISIMAGE_LIBRARY_NAME = "VisImage.DLL";

// A fill rectangle in pixels, both ends included.
struct vistransform_rect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

// Start-up: folder nullptr searches as the system does (QUILL_SCAN_KIT_DIR alone when it is set).
// 0 with *available 1 (loaded and bound) or 0 (the kit is not installed: its features are off);
// 1 with a text when the kit is there but cannot be loaded, or lacks an export (it then stays
// loaded until vistransform_unload).
int VisTransformInitInstance(const char* folder, int* available, char* error);
// The library, or nullptr with the Windows error of the last attempt in *windows_error.
plat_module load_visimage_library(const char* folder, uint32_t* windows_error);
// 0 when all 33 were found, 1 at the first one missing.
int bind_vistransform_functions(plat_module library, vistransform_functions* table);
void vistransform_unload();
// Whether the kit is loaded and bound.
bool vistransform_available();

// The operations. The out buffer is the changed page as PNG (std::free), its size in *out_size.
int vistransform_deskew(const void* bytes, uint32_t size, uint8_t** out, uint32_t* out_size,
                        char* error);
int vistranform_skewdetect(const void* bytes, uint32_t size, double* angle, char* error);
int vistransform_despeckle(const void* bytes, uint32_t size, uint8_t** out, uint32_t* out_size,
                           int quality, int mode, char* error);
int vistransform_lineremoval(const void* bytes, uint32_t size, uint8_t** out, uint32_t* out_size,
                             int min_length, int max_thickness, int direction, int reattach,
                             char* error);
int vistransform_dilate(const void* bytes, uint32_t size, uint8_t** out, uint32_t* out_size,
                        char* error);
int vistransform_erode(const void* bytes, uint32_t size, uint8_t** out, uint32_t* out_size,
                       char* error);
int vistransform_smooth(const void* bytes, uint32_t size, uint8_t** out, uint32_t* out_size,
                        int smoothness, char* error);
// Colour 0 paints black, any other value white. 1-bit pages only (not tested here).
int vistransform_fill_colour(const void* bytes, uint32_t size, uint8_t** out, uint32_t* out_size,
                             const vistransform_rect* rects, int count, int colour, char* error);
// Fills every pixel outside the rectangle.
int vistransform_fill_colour_outside(const void* bytes, uint32_t size, uint8_t** out,
                                     uint32_t* out_size, const vistransform_rect* rect, int colour,
                                     char* error);
// The black pixels of a whole 1-bit page.
int vistransform_countBlackPixels(const void* bytes, uint32_t size, int64_t* count, char* error);

// Helpers. The kit image as PNG into a heap buffer (name: the wrapper, for the texts).
int vistransform_save_image(vk_image* image, const char* name, uint8_t** out, uint32_t* out_size,
                            char* error);
// The buffer vistransform_save_image gives the kit first for an image of that size and depth: the
// bound of its PNG, which the kit's PNG of a Leptonica image stays within.
uint64_t vistransform_png_buffer_bytes(uint32_t width, uint32_t height, int bits_per_pixel);
// 1 horizontal only, 2 vertical only, 3 both, 0 neither.
int line_removal_direction(int horizontal, int vertical);
// Sets (colour not 0) or clears (colour 0) columns x0 to x1, both included, of one 1-bit raster
// row laid out as the kit gives it (leftmost pixel in the most significant bit).
void fill_raster_rows(uint8_t* row, int32_t x0, int32_t x1, int colour);
