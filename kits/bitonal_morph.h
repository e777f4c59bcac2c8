// Brick morphology of 1-bit Leptonica images whose work does not grow with the brick: each call
// visits every word of the image and every run of black pixels a fixed number of times, whatever
// its sizes. Each gives bit for bit what the Leptonica call named beside it gives, with
// Leptonica's default boundary convention (an erosion takes the pixels outside the image as OFF).
// Rows are worked on as runs of black pixels; columns a word at a time, by a window sliding over
// the rows (the window's AND or OR made of a prefix and a suffix in blocks of its size).
//
// Every call works on the image in place, or writes dst from src (same size, 1 bit); false when
// memory runs out, the image then left in an unknown state. The work, when given, is added to.
#pragma once

#include <leptonica/allheaders.h>

#include <cstdint>

struct bmorph_work {
  uint64_t words = 0;  // 32-bit words of image rows read or written
  uint64_t runs = 0;   // runs of black pixels met along rows
};

// pixErodeBrick (size, 1) and pixDilateBrick (size, 1).
bool bmorph_erode_rows(PIX* pix, int64_t size, bmorph_work* work);
bool bmorph_dilate_rows(PIX* pix, int64_t size, bmorph_work* work);
// pixErodeBrick (1, size) and pixDilateBrick (1, size).
bool bmorph_erode_columns(PIX* pix, int64_t size, bmorph_work* work);
bool bmorph_dilate_columns(PIX* pix, int64_t size, bmorph_work* work);
// pixOpenBrick (width, height).
bool bmorph_open_brick(PIX* pix, int64_t width, int64_t height, bmorph_work* work);
// pixCloseSafeBrick (size, 1) and pixCloseSafeBrick (1, size) of src into dst; for the columns
// dst and src are two images.
bool bmorph_close_rows(PIX* dst, PIX* src, int64_t size, bmorph_work* work);
bool bmorph_close_columns(PIX* dst, PIX* src, int64_t size, bmorph_work* work);

// The imaging kit's line removal (visimage_kit.h, vk_remove_lines), in place: the lines of each
// direction asked (1 rows, 2 columns, 3 both) are the runs of at least min_length pixels less
// the parts a brick thicker than max_thickness fits in; with reattach, the pixels of a removed
// line that a closing of the rest across the line (max_thickness + 1) fills are put back. Beside
// the image it holds four images of its size and a row at the most.
bool bmorph_remove_lines(PIX* pix, int64_t min_length, int64_t max_thickness, int direction,
                         bool reattach, bmorph_work* work);
