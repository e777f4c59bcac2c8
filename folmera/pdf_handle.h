// The handle behind folmera_pdf: the open document and the image list of one page.
#pragma once

#include <cstdint>

#include "folmera/folmera.h"
#include "folmera/pdf_document.h"
#include "folmera/pdf_pages.h"

struct pdfValue;

inline constexpr uint32_t FOLMERA_HANDLE_TAG = 0x21504446;  // "FDP!" in memory order

struct folmera_pdf {
  uint32_t tag;
  pdfFile document;
  int32_t cached_page;  // 1-based page whose image list is held, 0 when none
  pdfImageXObject* images;
  pdfMatrix* ctms;  // one per image: the CTM at its first Do
  int32_t image_count;
  int32_t loaded_image;  // 1-based, 0 when none
  pdfValue* loaded_value;
};

// Frees the image list and the loaded image; no page is cached afterwards.
void free_page_image_cache(folmera_pdf* pdf);

// Width, Height and BitsPerComponent of the loaded image, as direct integers; failures are
// recorded under the caller's name.
int32_t get_image_dimensions(folmera_pdf* pdf, const char* caller, int32_t* width, int32_t* height,
                             int32_t* bits);

// The decoded Metadata stream of the loaded image (caller frees with pdf_free); with a limit, a
// stream that decodes to more fails once it passes it.
int32_t folmera_page_image_ctm(folmera_pdf* pdf, uint8_t** metadata, uint32_t* size,
                               uint64_t limit = 0);

// Kind 1..9 of folmera_image_info from a classification result.
int32_t image_kind_from_class(int32_t image_class);

// Cuts a fetched object's source text down to its dictionary; returns the new length.
uint32_t trim_object_text(char* text, uint32_t length);
