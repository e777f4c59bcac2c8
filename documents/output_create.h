// output/create: a named TIFF or PDF document built from pages of the reservation's store, in
// the order the request lists them, optionally with a text stamped on each page. Three roads:
// G4 TIFF pages copied into a TIFF output without decoding; pages decoded, stamped and appended
// to a TIFF output; pages decoded, stamped and added to the PDF writer.
#pragma once

#include "service/request_binder.h"
#include "service/request_context.h"

#include <leptonica/allheaders.h>

#include <cstdint>

struct tiff_chain_end;

// The bound "stamping" object.
struct stamping_info {
  char* text;  // template of every page without a page text of its own; may be absent
  key_value_map map;
  float xpos;  // inches; STAMP_CENTRE_MARK until the checker turns it into centred
  float ypos;
  int32_t page_text_count;  // 0 without "pages"
  char** page_texts;        // one per images entry; absent or empty entries take text
  int32_t xmargin;          // pixels
  int32_t ymargin;
  int32_t height_option;  // STAMP_HEIGHT_*
  int32_t width_option;   // STAMP_WIDTH_*
  int32_t centred;
};

struct saveoutput_request {
  int32_t image_count;
  int32_t* images;  // 1-based page numbers
  int32_t format;   // OUTPUT_FORMAT_TIFF or OUTPUT_FORMAT_PDF (0 until the checker)
  char* name;
  int32_t jpeg_quality;
  stamping_info* stamping;
  int32_t overwrite;
  char* appref;
};

// "xpos":"center" until saveoutput_request_checker sets centred: the smallest positive normal
// float, which no caller means as inches.
inline constexpr float STAMP_CENTRE_MARK = 1.17549435e-38f;
inline constexpr int32_t OUTPUT_DEFAULT_JPEG_QUALITY = 60;

enum : int32_t {
  STAMP_HEIGHT_NONE = 0,
  STAMP_HEIGHT_EXTEND_BELOW = 1,
  STAMP_HEIGHT_EXTEND_ABOVE = 2,
};
enum : int32_t {
  STAMP_WIDTH_NONE = 0,
  STAMP_WIDTH_RESIZE_TEXT = 1,
  STAMP_WIDTH_EXTEND_LEFT = 2,
  STAMP_WIDTH_EXTEND_RIGHT = 3,
  STAMP_WIDTH_EXTEND_CENTRED = 4,
};

// What stamp_text_on_page needs of the stamp, copied once per request.
struct stamp_placement {
  float xpos;
  float ypos;
  int32_t centred;
  int32_t width_option;
  int32_t height_option;
  int32_t xmargin;
  int32_t ymargin;
};

// The member checkers and converters of the two descriptors, and the request checker.
int parse_stamping_info(const char* request, const char* member, const void* value, int is_json,
                        void* destination, mem_cache* string_mem, mem_cache* other_mem,
                        char* error);
int saveoutput_format_option(const char* request, const char* member, const void* value,
                             int is_json, void* destination, mem_cache* string_mem,
                             mem_cache* other_mem, char* error);
int jpeg_quality_checker(const char* request, const char* member, const void* value, int is_json,
                         mem_cache* string_mem, mem_cache* other_mem, char* error);
int convert_stamping_xpos(const char* request, const char* member, const void* value, int is_json,
                          void* destination, mem_cache* string_mem, mem_cache* other_mem,
                          char* error);
int convert_stamping_width_option(const char* request, const char* member, const void* value,
                                  int is_json, void* destination, mem_cache* string_mem,
                                  mem_cache* other_mem, char* error);
int convert_stamping_height_option(const char* request, const char* member, const void* value,
                                   int is_json, void* destination, mem_cache* string_mem,
                                   mem_cache* other_mem, char* error);
int saveoutput_request_checker(const char* request, const void* source, int is_json,
                               void* structure, int unused, char* error);

// The handler (request processor): 0 with the answer in the response, or a code with its text.
// request is the bound saveoutput_request.
int quillscan_saveoutput(request_context* context, void* request, request_status* status,
                         api_response* response);
// The answer: success with name, page count and the file's whole size, or failure with text.
void saveoutput_response(const request_status* status, const char* name, int num_pages,
                         uint64_t size, const char* description, api_response* response);

// Appends one page to the TIFF file at path (made anew for the first page): 0, 1 on failure with
// its text. The image library codes the page in memory and the page copier writes it, every write
// checked: the library's own file writer takes a write that failed for a success. chain_end is
// kept for the file from its first page on (append_buffer_to_tiff).
int write_to_tiff(const char* path, PIX* page, int32_t jpeg_quality, int first_page, char* error,
                  tiff_chain_end* chain_end = nullptr);
// Adds one page to the open PDF: 0, 1 or the writer glue's code, with its text.
int write_to_pdf(PIX* page, char* error, int32_t jpeg_quality);
