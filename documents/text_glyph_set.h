// The glyph set of the text images, carried in the program: a little-endian TIFF of 95 one-bit
// CCITT G4 pages, page k the glyph of character 32 + k, each 25 pixels wide and at most 38 high,
// at 300 dpi. Made by scripts/make_text_glyphs.
#pragma once

#include <cstddef>

extern const unsigned char TEXT_GLYPH_SET[];
extern const size_t TEXT_GLYPH_SET_SIZE;
