// The page a scanner hands over in a native transfer, a packed device-independent bitmap (the
// header, the colour table or channel masks, then the rows), as a Leptonica image.
#pragma once

#include <cstddef>

struct Pix;

// The image of a DIB of size bytes, or nullptr with the reason in error (512 bytes). Nothing in
// the block is trusted: the header, the table and the rows are checked against the block's size.
// 1-bit images come back binary, 4- and 8-bit ones colour-mapped, 16- to 32-bit ones as RGB.
Pix* dib_to_pix(const void* dib, size_t size, char* error);
