// The stand-in Rasterel PDF kit (librasterel.so, "rasterel.dll"), built over poppler's C++
// interface and Leptonica. It exports exactly the five functions below; the program binds them by
// name at start-up.
//
// The kit counts the pages of a PDF and rasterises a range of pages, handing each page in order
// to the installed page callback as rows in memory, top row first and without padding:
// - mode RK_MODE_COLOUR: 3 bytes a pixel (red, green, blue), 3 × width bytes a row;
// - mode RK_MODE_BITONAL: 1 bit a pixel, (width + 7) / 8 bytes a row, the leftmost pixel in the
//   most significant bit, 1 = white.
// Pages are rendered without antialiasing, so a 1-bit page is the gray rendering thresholded at
// 128. No file is ever written. Messages of the kit and of poppler go to the warning callback,
// and nowhere when none is installed.
#pragma once

#include <cstdint>

// The page callback: one page's rows, valid during the call. Its answer RK_STOP ends the
// conversion as a success; any other non-zero answer ends it as a failure.
using rk_page_callback_fn = int32_t (*)(int32_t width, int32_t height, int32_t bytes_per_pixel,
                                        const uint8_t* rows);
// The warning callback: one message; its answer is ignored.
using rk_warning_callback_fn = int32_t (*)(const char* text);

inline constexpr int32_t RK_MODE_COLOUR = 1;
inline constexpr int32_t RK_MODE_BITONAL = 5;
// Bytes per pixel the page callback is given: 3 for colour rows, 0 (less than one) for 1-bit rows.
inline constexpr int32_t RK_COLOUR_BYTES_PER_PIXEL = 3;
inline constexpr int32_t RK_BITONAL_BYTES_PER_PIXEL = 0;
inline constexpr int32_t RK_STOP = 12345678;
// The largest page the kit renders, in pixels at the dpi asked.
inline constexpr double RK_MAX_PAGE_PIXELS = 268435456.0;

// Results of rk_convert (0 is success).
inline constexpr int32_t RK_ERROR_ARGUMENT = 1;   // no path, mode, dpi or range out of bounds
inline constexpr int32_t RK_ERROR_OPEN = 2;       // not a readable PDF
inline constexpr int32_t RK_ERROR_LOCKED = 3;     // the passwords do not open it
inline constexpr int32_t RK_ERROR_RANGE = 4;      // the first page lies outside the document
inline constexpr int32_t RK_ERROR_PAGE_SIZE = 5;  // a page above RK_MAX_PAGE_PIXELS
inline constexpr int32_t RK_ERROR_RENDER = 6;     // a page did not render whole
inline constexpr int32_t RK_ERROR_MEMORY = 7;     // the rows could not be made
inline constexpr int32_t RK_ERROR_CALLBACK = 8;   // no page callback, or it refused a page
// Result of rk_page_count for a file that is not a readable PDF (0 means locked).
inline constexpr int32_t RK_COUNT_UNREADABLE = -1;

extern "C" {

// The page count; RK_COUNT_UNREADABLE for a file that is not a readable PDF (or has no pages);
// 0 when the passwords do not unlock it.
int32_t rk_page_count(const char* path);

// Rasterises pages first to min(last, page count) at dpi in the mode, each handed to the page
// callback. output_name and quality are accepted and not used. 0, or an RK_ERROR_* code.
int32_t rk_convert(const char* path, const char* output_name, int32_t mode, int32_t quality,
                   int32_t dpi, int32_t first_page, int32_t last_page);

// Installs the callbacks (none uninstalls); always 0.
int32_t rk_set_page_callback(rk_page_callback_fn callback);
int32_t rk_set_warning_callback(rk_warning_callback_fn callback);

// The user and owner passwords of the next counts and conversions (none: the empty text); 0.
int32_t rk_set_passwords(const char* user_password, const char* owner_password);
}
