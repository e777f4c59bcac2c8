// The page table of an open document, page resources, and the small helpers of the image code:
// Indexed palettes, CMYK to RGB, matrices and rectangles.
#pragma once

#include <cstdint>

struct pdfFile;
struct pdfValue;

struct pdfRect {
  float x0;
  float y0;
  float x1;
  float y1;
};

// a b c d e f, as PDF writes them.
struct pdfMatrix {
  float a;
  float b;
  float c;
  float d;
  float e;
  float f;
};

struct pdfContentRef {
  int32_t object_number;
  int32_t generation;
};

struct pdfPage {
  int32_t object_number;
  int32_t generation;
  int32_t index;  // 1-based
  int32_t rotate;
  int32_t content_count;  // -1 without Contents
  pdfContentRef* contents;
  // 0, 0, 0: the Resources are the page object's own inline dictionary.
  int32_t resources_number;
  int32_t resources_generation;
  int32_t resources_by_reference;
  pdfRect box;
  int32_t user_unit;
};

struct pdfPageAttributes {
  int32_t resources_number;
  int32_t resources_generation;
  int32_t resources_by_reference;
  int32_t rotate;
  pdfRect media_box;
  pdfRect crop_box;
};

// One image XObject a page's Resources name.
struct pdfImageXObject {
  char* name;
  int32_t kind;
  int32_t object_number;
  int32_t generation;
};

inline constexpr int32_t PDF_IMAGE_XOBJECT_KIND = 5;

int32_t get_pages_object(pdfFile* document, pdfValue** pages);
int32_t build_pages(pdfFile* document);
void free_page_table(pdfFile* document);
int32_t resources_for_page(pdfFile* document, const pdfPage* page, pdfValue** resources,
                           pdfValue** holder);
int32_t get_page_image_xobjects(pdfFile* document, int32_t page_index, int32_t* count,
                                pdfImageXObject** entries);
void free_image_xobjects(pdfImageXObject* entries, int32_t count);
int32_t indexed_colour_space_table(pdfFile* document, const pdfValue* colour_space,
                                   int32_t components, uint8_t** table, uint32_t* size);
void multiply_matrix(pdfMatrix* out, const pdfMatrix* first, const pdfMatrix* second);
int matrix_from_array(pdfMatrix* out, const pdfValue* array);
void rectangle_from_array(pdfRect* out, const pdfValue* array);
void cmyk_to_rgb(const float cmyk[4], float rgb[3]);
