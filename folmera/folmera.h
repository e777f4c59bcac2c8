// The PDF reader library's exported interface: thirteen functions over an opaque handle.
// Every buffer or text a function returns belongs to the caller, who gives it back with
// folmera_free_pdf_memory and the same handle before folmera_close_pdf.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define FOLMERA_API __attribute__((visibility("default")))
#else
#define FOLMERA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct folmera_pdf folmera_pdf;

typedef struct folmera_image_info {
  int32_t width;
  int32_t height;
  int32_t bits_per_component;  // 0 when absent or not an integer
  int32_t kind;                // PDFIMAGE_KIND_*
} folmera_image_info;

// The page box in inches.
typedef struct folmera_page_area {
  float x0;
  float y0;
  float x1;
  float y1;
} folmera_page_area;

enum {
  PDFIMAGE_KIND_UNSUPPORTED = 1,
  PDFIMAGE_KIND_CCITT = 2,
  PDFIMAGE_KIND_DCT = 3,
  PDFIMAGE_KIND_GRAY_1BIT = 4,
  PDFIMAGE_KIND_GRAY = 5,
  PDFIMAGE_KIND_RGB = 6,
  PDFIMAGE_KIND_CMYK = 7,
  PDFIMAGE_KIND_INDEXED = 8,
  PDFIMAGE_KIND_MASKED = 9,
};

// What one image costs the library at most, in bytes, while folmera_page_image_buffer makes its
// TIFF: everything it holds for the image at once stays within this figure, or the image is
// refused (NULL, with a last-error text) before any of it is allocated. That is the TIFF itself
// (header and pixels: its samples are decoded straight into it, never copied), and beside it
// - for a DCT image, the JPEG data and what libjpeg needs to decode the frame its header gives:
//   row buffers, and for a progressive or multi-scan image the coefficients of the whole image
//   (two bytes a sample); a frame that holds more pixels than the image's Width x Height is
//   refused, and libjpeg itself is held to the rest of the figure;
// - for the other images, the buffers of the decoding stages (zlib's state and window, LZW's
//   table, a predictor's rows); a stream is decoded no further than its image needs, however
//   much more it would give.
// The open document's own buffers (readers, parsers, cross-reference tables) come on top. A
// program may hold the images it takes in by other roads to the same figure; decoding the TIFF
// handed out costs the program its own memory besides.
#define FOLMERA_IMAGE_MAX_BYTES (UINT64_C(1) << 30)

// Buffer kinds of folmera_page_image_buffer.
enum {
  PDFIMAGE_BUFFER_RAW = 0,
  PDFIMAGE_BUFFER_DECODED = 1,
  PDFIMAGE_BUFFER_TIFF = 2,
};

// Why the last folmera_open_pdf returned NULL, which leaves no handle to ask folmera_last_error.
enum {
  PDFOPEN_OPENED = 0,      // it did not fail
  PDFOPEN_UNREADABLE = 1,  // not a document the library reads (or reading it failed)
  PDFOPEN_PASSWORD = 2,    // encrypted as the library decrypts, and the password given (none: the
                           // empty one) opens it neither as its user nor as its owner
  PDFOPEN_ENCRYPTION = 3,  // encrypted in a way the library does not decrypt: its Encrypt
                           // dictionary names a filter, version, revision or crypt filter it does
                           // not handle, or one it cannot read
};

FOLMERA_API folmera_pdf* folmera_open_pdf(const char* filename, const char* password);
FOLMERA_API int32_t folmera_close_pdf(folmera_pdf* pdf);
FOLMERA_API int32_t folmera_page_count(folmera_pdf* pdf, int32_t* count);
FOLMERA_API int32_t folmera_page_size(folmera_pdf* pdf, int32_t page, folmera_page_area* area);
FOLMERA_API int32_t folmera_page_analyse_contents(folmera_pdf* pdf, int32_t page, int32_t* has_text,
                                                  int32_t* has_paths, int32_t* has_xobjects);
FOLMERA_API int32_t folmera_page_image_count(folmera_pdf* pdf, int32_t page, int32_t* count);
FOLMERA_API int32_t folmera_page_image_info(folmera_pdf* pdf, int32_t page, int32_t image,
                                            folmera_image_info* info);
FOLMERA_API uint8_t* folmera_page_image_buffer(folmera_pdf* pdf, int32_t page, int32_t image,
                                               int32_t kind, int32_t* len);
FOLMERA_API char* folmera_page_image_metadata(folmera_pdf* pdf, int32_t page, int32_t image,
                                              int32_t* len);
FOLMERA_API char* folmera_page_image_dict(folmera_pdf* pdf, int32_t page, int32_t image,
                                          int32_t* len);
FOLMERA_API void folmera_free_pdf_memory(folmera_pdf* pdf, void* memory);
FOLMERA_API char* folmera_last_error(folmera_pdf* pdf);
// The last folmera_open_pdf's PDFOPEN_* and, when it failed, its last-error text ("function :
// message") copied into text, cut to size - 1 bytes and terminated (nothing is written without
// text or with size below 1). Kept until the next folmera_open_pdf.
FOLMERA_API int32_t folmera_open_failure(char* text, int32_t size);

#ifdef __cplusplus
}

static_assert(sizeof(folmera_image_info) == 16, "four 32-bit integers");
static_assert(offsetof(folmera_image_info, kind) == 12, "kind is the fourth field");
static_assert(sizeof(folmera_page_area) == 16, "four 32-bit floats");
static_assert(offsetof(folmera_page_area, y1) == 12, "y1 is the fourth field");
#endif
