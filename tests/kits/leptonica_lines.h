// The line removal as the imaging kit made it with Leptonica's brick calls before it had its own
// morphology (kits/bitonal_morph.h): what the kit's results are compared with, and timed beside.
#pragma once

#include <leptonica/allheaders.h>

// A new image: the page less its lines of each direction asked (1 rows, 2 columns, 3 both), the
// strokes across them put back with reattach; none when Leptonica fails.
PIX* leptonica_remove_lines(PIX* pix, int min_length, int max_thickness, int direction,
                            bool reattach);
