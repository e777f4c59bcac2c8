// image/transform: one of seventeen operations applied to a stored page of the reservation's
// document store; the result is stored as a new page at the end of the store and described in
// the answer. Leptonica does rotation, cropping, inversion, depth changes, brightness, contrast,
// sharpening and border removal; the VisImage kit (vistransform_glue.h) deskew, despeckle, line
// removal, dilation, erosion, smoothing and the fills; the text annotation pastes a text image.
#pragma once

#include "documents/document_store.h"
#include "service/request_binder.h"

#include <leptonica/allheaders.h>

#include <cstddef>
#include <cstdint>

struct api_response;
struct request_context;
struct request_status;

enum transform_operation_code : int32_t {
  TRANSFORM_ROTATE = 1,
  TRANSFORM_DESKEW = 2,
  TRANSFORM_DESPECKLE = 3,
  TRANSFORM_EXTRACT = 4,
  TRANSFORM_INVERT = 5,
  TRANSFORM_REMOVE_LINES = 6,
  TRANSFORM_BPP = 7,
  TRANSFORM_BRIGHTNESS = 8,
  TRANSFORM_CONTRAST = 9,
  TRANSFORM_DILATE = 10,
  TRANSFORM_ERODE = 11,
  TRANSFORM_SMOOTH = 12,
  TRANSFORM_SHARP = 13,
  TRANSFORM_REMOVE_BORDER = 14,
  TRANSFORM_FILLCOLOR = 15,
  TRANSFORM_FILLCOLOR_OUTSIDE = 16,
  TRANSFORM_TEXT_ANNOTATION = 17,
};

// The bound request; a member not given is 0 or nullptr. transform_request writes the defaults.
struct transform_request_data {
  int32_t number;
  int32_t operation;  // transform_operation_code
  int32_t angle;
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
  int32_t horz_lines;
  int32_t vert_lines;
  int32_t bpp;
  int32_t despeckle_quality;
  int32_t despeckle_mode;
  int32_t remove_lines_minlength;
  int32_t remove_lines_maxthickness;
  int32_t remove_line_reattach_symbols;
  int32_t deskew_max_angle;
  int32_t dither_arg;  // accepted, used by no operation
  int32_t brightness;
  int32_t contrast;
  int32_t smoothness;
  int32_t min_width;
  int32_t min_height;
  int32_t colour;
  char* text_annotation;
  char* appref;
};

// The description of the new page and its number.
struct transform_answer {
  document_info info;
  int32_t image_index;
};

// A page-dependent refusal ("failure" with a description): 127 characters and the end.
inline constexpr size_t TRANSFORM_MESSAGE_SIZE = 128;

// The members of the "image/transform" descriptor, in declaration order.
inline constexpr int TRANSFORM_REQUEST_MEMBER_COUNT = 25;
extern const request_member TRANSFORM_REQUEST_MEMBERS[TRANSFORM_REQUEST_MEMBER_COUNT];

// Converter of "operation": the code of one of the seventeen names (case counts), else 4.
int transform_operation(const char* request, const char* member, const void* value, int is_json,
                        void* destination, mem_cache* string_mem, mem_cache* other_mem,
                        char* error);
// Request checker: page number, the operation's own members and defaults, the area check.
int transform_request(const char* request, const void* source, int is_json, void* structure,
                      int unused, char* error);

// The handler of image/transform (method 23).
int quillscan_transform(request_context* context, void* parsed, request_status* status,
                        api_response* response);

// Applies the request's operation to page P (decoded from bytes, its stored form, described by
// info). 0 with *result, a reference the caller releases (a new image, or another reference to P
// itself for the text annotation and a border removal of nothing), or 0 with a message and no
// image, or a failure code with its text in error.
int transform_page(PIX* page, const transform_request_data* request, const void* bytes,
                   uint32_t size, const document_info* info, PIX** result, char* message,
                   char* error);
// The same for an operation of the imaging kit, which takes the page's stored bytes only: depth is
// the page's as it decodes (the bitonal operations take 1 only).
int transform_kit_page(int depth, const transform_request_data* request, const void* bytes,
                       uint32_t size, const document_info* info, PIX** result, char* message,
                       char* error);
// A VisImage operation (deskew, despeckle, remove_lines, dilate, erode, smooth, the fills) on the
// page's stored bytes, its PNG result decoded: 0 with an image, 0 with a message (deskew only),
// or the glue's code with its text.
int vistransform_apply(const void* bytes, uint32_t size, const transform_request_data* request,
                       PIX** image, char* message, char* error);

// Pastes text image T onto P at (x, y), in place: where the text is black the page shows black
// (a scaled text's grays too, on gray pages), where it is white the page stays as it was, with or
// without a colour table; pixels outside P are not painted. 1-, 8-, 16-, 24- and 32-bit pages.
void paste_text_image(PIX* page, int32_t x, int32_t y, PIX* text);
// 8- and 16-bit pages; a colour table gets the text's grays as entries while it has room.
void paste_text_pixels_gray(PIX* page, int32_t x, int32_t y, PIX* text);
void paste_text_pixels_rgb(PIX* page, int32_t x, int32_t y, PIX* text);

// The answer: the envelope and "description" for a failure, else the new page's description and
// "image_index".
void transform_response(const transform_answer* answer, api_response* response,
                        const request_status* status, const char* message);
