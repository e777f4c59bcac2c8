// The stand-in VisImage imaging kit (libvisimage.so, "VisImage.DLL"), built over Leptonica. It
// exports exactly the 33 functions below; the program binds them by name at start-up.
//
// A kit image is an opaque handle made by vk_load_memory and released by vk_free. It holds one
// page; every operation changes it in place. Pixel values as the kit hands them out: in 1-bit
// images a 0 bit is black and a 1 bit white; rows of raster data start with the leftmost pixel
// in the most significant bit of their first byte.
//
// Results: the operations answer 0 on success and one of the VK_ERROR_* codes otherwise. The 18
// exports marked "not provided" are there to be bound only: this stand-in does not implement
// them and each answers -1 without touching its arguments.
#pragma once

#include <cstdint>

struct vk_image;

// Operation results.
inline constexpr int32_t VK_OK = 0;
inline constexpr int32_t VK_ERROR_ARGUMENT = 1;   // no image, or an argument out of range
inline constexpr int32_t VK_ERROR_DEPTH = 2;      // the operation does not take this depth
inline constexpr int32_t VK_ERROR_MEMORY = 3;     // the image work failed (out of memory)
inline constexpr int32_t VK_NOT_PROVIDED = -1;    // the 18 bound-only exports
inline constexpr int32_t VK_SAVE_PNG = 48;        // vk_save_memory's one save type
inline constexpr int32_t VK_LOAD_UNREADABLE = 1;  // vk_load_memory: not PNG, JPEG, one-page TIFF
inline constexpr int32_t VK_LOAD_ARGUMENT = 2;    // vk_load_memory: no bytes, or flags not 0
inline constexpr int32_t VK_LOAD_MEMORY = 3;      // vk_load_memory: out of memory
inline constexpr int32_t VK_SAVE_TOO_SMALL = -3;  // vk_save_memory: the buffer cannot hold it
inline constexpr int32_t VK_SKEW_RANGE_DEGREES = 15;  // vk_skew_angle searches -15 to +15

extern "C" {

// 1. Releases the image (nothing for none). Always 0.
int32_t vk_free(vk_image* image);

// 2. Straightens the page: rotates it by the angle vk_skew_angle finds (white brought in, size
// kept); a page without a confident angle stays as it is. 1-bit images only.
int32_t vk_deskew(vk_image* image);

// 3. The page's skew in degrees, signed, searched over -15 to +15: rotating the page by this angle
// (positive clockwise) straightens its text lines. 0.0 when no angle is found with confidence (a
// blank page, a page without lines), for any depth but 1, and for no image.
double vk_skew_angle(vk_image* image);

// 4. The number of pixels of the colour (0 black, 1 white) in row `row` (from 0) between the two
// columns, both included. 1-bit images only. Negative for no image, another depth, or a row or
// column range outside the image.
int32_t vk_count_pixels(vk_image* image, int32_t row, int32_t first_column, int32_t last_column,
                        int32_t colour);

// 5. Removes black specks: connected black components (8-connected) that fit in a square of side
// 1 + quality / 10 pixels. Quality 0 to 100; mode 1 black specks, mode 2 also white specks
// (holes of that size inside black areas are filled). 1-bit images only.
int32_t vk_despeckle(vk_image* image, int32_t quality, int32_t mode);

// 6. Removes straight black lines: runs of black at least min_length pixels long and at most
// max_thickness pixels thick, horizontal (direction 1), vertical (2) or both (3). Any length and
// thickness are taken: a length below 1 is 1, and a thickness below 1 removes nothing. With
// reattach non-zero, the pixels of a removed line that join strokes crossing it (black on both
// sides) are kept, so that characters cut by a rule stay whole. 1-bit images only. The work does
// not grow with min_length or max_thickness.
int32_t vk_remove_lines(vk_image* image, int32_t min_length, int32_t max_thickness,
                        int32_t direction, int32_t reattach);

// 7. Not provided.
int32_t vk_save_file(const char* path, vk_image* image, int32_t type);

// 8. Writes the image into the buffer as a file of the save type; only VK_SAVE_PNG (48) is known:
// a PNG that keeps the depth and the resolution. The bytes written, or negative: -1 for a bad
// argument or an unknown type, -2 when encoding fails, VK_SAVE_TOO_SMALL when the file does not fit
// in buffer_size bytes (nothing is written then).
int32_t vk_save_memory(void* buffer, vk_image* image, int32_t type, uint32_t buffer_size);

// 9. An image from a file held in memory: PNG, JPEG or a one-page TIFF, with its resolution. flags
// must be 0. None, with *error VK_LOAD_UNREADABLE for any other content (other formats, TIFF files
// of several pages, damaged files), VK_LOAD_ARGUMENT or VK_LOAD_MEMORY; *error 0 with an image.
vk_image* vk_load_memory(const void* bytes, int32_t flags, uint32_t size, int32_t* error);

// 10. Not provided.
int32_t vk_rotate(vk_image* image, double angle);

// 11. Width, height and bits per pixel (1, 2, 4, 8, 16 or 32). 0, or -1 for no image or a side
// above 65535 pixels (the outs then stay as they were). Any out may be nullptr.
int32_t vk_info(vk_image* image, uint16_t* width, uint16_t* height, uint16_t* bits_per_pixel);

// 12. Copies raster row `row` (from 1: the top row is row 1) of a 1-bit image into the buffer:
// vk_row_bytes bytes, 0 bits black. 0, or VK_ERROR_ARGUMENT for no image, a row outside the image
// or a buffer shorter than a row; VK_ERROR_DEPTH for another depth.
int32_t vk_read_row(vk_image* image, int32_t row, void* buffer, int32_t length);

// 13. Replaces raster row `row` (from 1) of a 1-bit image from the buffer, laid out as vk_read_row
// gives it; bits beyond the last column are ignored. Results as vk_read_row.
int32_t vk_write_row(vk_image* image, int32_t row, const void* buffer, int32_t length);

// 14. Bytes of one raster row: (width x bits per pixel + 7) / 8; -1 for no image.
int32_t vk_row_bytes(vk_image* image);

// 15 to 28. Not provided.
int32_t vk_to_256(vk_image* image);
int32_t vk_to_16(vk_image* image);
int32_t vk_to_bw(vk_image* image, int32_t threshold);
int32_t vk_to_8bit(vk_image* image);
int32_t vk_copy(vk_image* image, vk_image** copy);
int32_t vk_to_24bit(vk_image* image);
int32_t vk_to_gray(vk_image* image);
int32_t vk_resize(vk_image* image, int32_t width, int32_t height);
int32_t vk_resize_gray(vk_image* image, int32_t width, int32_t height);
int32_t vk_runs_to_raster(vk_image* image);
int32_t vk_raster_to_runs(vk_image* image);
int32_t vk_is_run_coded(vk_image* image);
int32_t vk_brightness(vk_image* image, int32_t amount);
int32_t vk_contrast(vk_image* image, int32_t amount);

// 29. Grows black by one pixel in every direction (a 3 x 3 square): in 1-bit images black pixels
// spread, in gray and colour images each pixel takes the darkest value around it (per colour
// component). Every depth; images of 2, 4 or 16 bits, and images with a colour table, become 8-bit
// gray or 32-bit colour first.
int32_t vk_dilate(vk_image* image);

// 30. Shrinks black by one pixel in every direction, the opposite of vk_dilate (each pixel takes
// the lightest value around it). Depths as vk_dilate.
int32_t vk_erode(vk_image* image);

// 31. Smooths the page; smoothness 0 to 100. 1-bit images are closed then opened with a square of
// side 2h + 1 (filling notches and pinholes, then removing spurs), gray and colour images are
// averaged over a (2h + 1) square, where the half-width h = 1 + smoothness / 50. Depths as
// vk_dilate for the non-1-bit road.
int32_t vk_smooth(vk_image* image, int32_t smoothness);

// 32, 33. Not provided.
int32_t vk_sharpen(vk_image* image, int32_t amount);
int32_t vk_remove_border(vk_image* image, int32_t width);

}  // extern "C"
