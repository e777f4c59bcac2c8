// Text images: short texts rendered into 1-bit images from the program's own glyph set (one
// glyph per printable ASCII character, cells of 25 x 38 pixels at 300 dpi), for stamping outputs
// and annotating pages. Glyphs are decoded on first use and kept until free_text_images.
#pragma once

#include <leptonica/allheaders.h>

inline constexpr int TEXT_IMAGE_CELL_WIDTH = 25;
inline constexpr int TEXT_IMAGE_CELL_HEIGHT = 38;
inline constexpr int TEXT_IMAGE_TOP_MARGIN = 4;
inline constexpr int TEXT_IMAGE_RESOLUTION = 300;

// 0, or 12 when the glyph cache cannot be allocated.
int initialise_text_images();
// Destroys every cached glyph; the cache is gone afterwards (every glyph is then none).
void free_text_images();
// The cached glyph of a character 32 to 126, decoded on first use; none for other bytes or
// without a cache. The caller must not destroy it.
PIX* get_text_glyph(unsigned char character);
// Width and height of the text's cells (without the top margin); 0 and 0 for a missing or
// empty text. A CR, an LF or a CR LF ends a line; a final line end adds no line.
void measure_text_image(const char* text, int* width, int* height);
// A new 1-bit 300-dpi image of the text (the caller destroys it), or none. Bytes without a glyph
// take a blank cell.
PIX* create_text_image(const char* text);
// The resolution a page's text image is made at for a page of that resolution: below 72 dpi, 96.
int page_text_resolution(int resolution);
// The text image matched to a page: converted to the page's depth (8, 16 or 32 bits; a page of
// 8 bits with a colormap gets a colormapped one) and scaled to its resolution (below 72 dpi
// taken as 96). None for a page of 2 or 4 bits, or when anything fails.
PIX* create_page_text_image(PIX* page, const char* text);
