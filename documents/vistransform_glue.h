// The VisImage kit glue: document-image operations of the imaging kit on encoded pages.
#pragma once

#include <cstdint>

// Counts the black pixels of a 1-bit page (PNG, JPEG or TIFF bytes): 0 with the count, or 1
// with the text.
int vistransform_countBlackPixels(const void* bytes, uint32_t size, int64_t* count, char* error);
