// Stamping the pages of an output: the template variables of each page, where the text goes on
// the page, and the text image pasted there, with the page grown or the text shrunk as the
// request's options say.
#pragma once

#include "documents/output_create.h"
#include "service/key_value_pair.h"
#include "service/request_binder.h"
#include "service/request_context.h"

#include <leptonica/allheaders.h>

#include <cstdint>

// The page variables follow the caller's pairs: SRCPAGE and PAGE (10-byte values, set for each
// page), then PAGECOUNT.
inline constexpr int STAMP_PAGE_VARIABLE_COUNT = 3;
inline constexpr int STAMP_PAGE_VALUE_SIZE = 10;

// Bits of get_stamp_position's result.
inline constexpr int STAMP_X_OFF_PAGE = 0x1;
inline constexpr int STAMP_Y_OFF_PAGE = 0x2;

// The caller's pairs, then the page variables, from the context's string_mem: 0, or 2 with the
// text in the context's error buffer.
int update_key_value_map(const key_value_map* map, request_context* context, key_value_pair** pairs,
                         int page_count);
// Writes the stored page number into SRCPAGE and the position in the output into PAGE; pairs
// is what update_key_value_map gave for a map of caller_count pairs.
void set_page_variables(key_value_pair* pairs, int caller_count, int page_number, int position);

// The stamp's top-left corner on the page: 0, or STAMP_X_OFF_PAGE / STAMP_Y_OFF_PAGE.
int get_stamp_position(PIX* page, float xpos, float ypos, int* x, int* y);
// A copy scaled on both axes by target_width / width; none without an image, width or target.
PIX* scale_text_image(PIX* text, int target_width);
// An 8-bit colormap whose used entries are all gray loses the colours of its unused entries
// (they become black), so that removing it gives a gray page.
void keep_gray_colormap(PIX* page);
// Stamps the expanded text on *page: 0, or 1 with the text in error. The page may be replaced by
// a new image (the old one is destroyed).
int stamp_text_on_page(PIX** page, const char* text, const stamp_placement* placement, char* error);
