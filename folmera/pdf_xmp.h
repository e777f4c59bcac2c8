// A small event-driven XML reader, and the XMP listener that collects an image's tiff:
// properties from its metadata packet. Prefixes are compared as written.
#pragma once

#include <cstdint>

enum xmlElementEvent : int32_t { XML_START_TAG = 0, XML_END_TAG = 1, XML_EMPTY_TAG = 2 };

// Results of xml_reader_parse; a callback's own non-zero result stops the parse and is returned.
inline constexpr int32_t XML_OK = 0;
inline constexpr int32_t XML_OUT_OF_MEMORY = 1;
inline constexpr int32_t XML_SYNTAX_ERROR = 2;

// attributes: name, value, name, value, ..., NULL; or NULL when the tag has none.
using xml_element_callback = int32_t (*)(void* user, const char* name,
                                         const char* const* attributes, int32_t event);
using xml_text_callback = int32_t (*)(void* user, const char* characters, uint32_t length);
using xml_comment_callback = int32_t (*)(void* user, const char* characters, uint32_t length,
                                         int32_t flag);
using xml_destroy_callback = void (*)(void* user);

struct xml_reader {
  void* user;
  xml_element_callback element;
  xml_text_callback text;
  xml_comment_callback comment;
  xml_destroy_callback destroy;
  // The current tag's name, attribute names and values, each zero-terminated; kept as offsets
  // so that growing the buffer moves them along.
  char* names;
  uint32_t capacity;
  uint32_t used;
  uint32_t element_name;
  int32_t event;
  uint32_t* pair_offsets;      // name, value, name, value...
  const char** pair_pointers;  // the same as pointers for the callback, NULL-terminated
  int32_t pair_capacity;       // pairs
  int32_t stored;              // names and values stored
  int32_t have_pairs;
  char entity[8];
  int32_t entity_length;
  int32_t state;
  int32_t return_state;
  int32_t utf8_expected;
  int32_t utf8_seen;
  uint32_t lines;
  uint32_t characters;
};

xml_reader* xml_reader_create(void* user, xml_element_callback element, xml_text_callback text);
// length 0: up to the terminator.
int32_t xml_reader_parse(xml_reader* reader, const char* text, uint32_t length);
void xml_reader_destroy(xml_reader* reader);

inline constexpr int32_t PDF_XMP_MAX_DEPTH = 32;
inline constexpr int32_t PDF_XMP_BITS_VALUES = 8;

struct pdfXmpTiffInfo {
  int32_t found;  // 1 when a non-zero tiff:ImageWidth was seen
  int32_t compression;
  int32_t image_length;
  int32_t image_width;
  int32_t orientation;
  int32_t photometric;
  int32_t planar_configuration;
  int32_t resolution_unit;
  int32_t x_resolution;
  int32_t y_resolution;
  int32_t samples_per_pixel;
  int32_t bits_per_sample[PDF_XMP_BITS_VALUES];
};

int32_t parse_pdf_xmpmeta(const char* text, uint32_t length, pdfXmpTiffInfo* info);
