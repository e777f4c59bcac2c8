// The "level" of image/info: how much more than the page description it answers. Level 1
// ("blackpixelcount") adds the share of black pixels of a 1-bit page.
#pragma once

#include "documents/document_store.h"
#include "service/mem_cache.h"

#include <cstdint>

inline constexpr int32_t IMAGEINFO_LEVEL_NONE = 0;
inline constexpr int32_t IMAGEINFO_LEVEL_BLACKPIXELCOUNT = 1;

// Converter of "level": "blackpixelcount" (case counts) gives 1, any other text 0 and code 4.
int imageinfo_level(const char* request, const char* member, const void* value, int is_json,
                    void* destination, mem_cache* string_mem, mem_cache* other_mem, char* error);

// The black pixels of page index as a percentage of its area (-1.0 for a page that is not
// 1-bit): 0, or 2 with the text (a store failure returns its own code); PAGE_NOT_SERVED
// (page_serving.h) with the text, nothing decoded, when the kit's decoding of it would pass the
// page budget.
int image_black_percent(int index, const document_info& info, uint32_t page_size, double* percent,
                        char* error);
