// What tests reach inside the text images: how many glyph decodes have run in the process.
#pragma once

int text_image_glyph_decodes_for_tests();
