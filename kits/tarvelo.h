// The image-to-PDF writer (libtarvelo.so): builds one PDF at a time from whole coded pages that go
// into the file unchanged, CCITT G4 pages of TIFF files and baseline JPEG files, one page each,
// in the order added. Nothing is written before tvw_make_file, which creates the file itself
// (never over an existing one). The same pages give the same bytes: the file carries no dates
// and no random identifiers.
//
// Functions that return a number return 0 or one of the TVW_ERR_* numbers.
#pragma once

#include <stdint.h>

#if defined(__GNUC__)
#define TARVELO_API __attribute__((visibility("default")))
#else
#define TARVELO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tvw_document tvw_document;

// The one mode there is: image pages, each page as large as its image at its resolution.
#define TVW_MODE_IMAGE_PAGES 1

enum {
  TVW_OK = 0,
  TVW_ERR_ARGUMENT = 1,    // no document, no data, a size or page number out of range
  TVW_ERR_MODE = 2,        // a mode other than TVW_MODE_IMAGE_PAGES
  TVW_ERR_BUSY = 3,        // another document is open
  TVW_ERR_MEMORY = 4,      // out of memory
  TVW_ERR_NOT_TIFF = 5,    // the TIFF data cannot be read
  TVW_ERR_NO_PAGE = 6,     // the TIFF data has no page of that number
  TVW_ERR_NOT_G4 = 7,      // a TIFF page that is not 1-bit, one sample, CCITT G4
  TVW_ERR_STRIPS = 8,      // a TIFF page in more than one strip, or none
  TVW_ERR_NOT_JPEG = 9,    // the JPEG data cannot be read
  TVW_ERR_JPEG_KIND = 10,  // a JPEG that is not baseline 8-bit gray, RGB or CMYK
  TVW_ERR_NO_PAGES = 11,   // tvw_make_file with no page added
  TVW_ERR_EXISTS = 12,     // the file exists already
  TVW_ERR_CREATE = 13,     // the file cannot be created (errno says why)
  TVW_ERR_WRITE = 14,      // writing the file failed (the file is removed; errno says why)
  TVW_ERR_MADE = 15,       // the file was made already
  TVW_ERR_TOO_LARGE = 16   // the PDF would pass the size its cross-reference table can address
};

// A new document for the PDF file at path (not created yet); NULL with *error_number set when it
// cannot be made (error_number may be NULL).
TARVELO_API tvw_document* tvw_new_file(int32_t mode, const char* path, int32_t* error_number);
// Adds page_count pages of a TIFF file in memory from page first_page (1 the first directory).
TARVELO_API int32_t tvw_add_tiff_pages(tvw_document* document, const void* data, int32_t size,
                                       int32_t first_page, int32_t page_count);
// Adds one page: a JPEG file in memory.
TARVELO_API int32_t tvw_add_jpeg(tvw_document* document, const void* data, int32_t size);
// Creates the file (exclusively, readable by the owner only) and writes the PDF into it.
TARVELO_API int32_t tvw_make_file(tvw_document* document);
// Ends the document (made or not) and clears the caller's handle.
TARVELO_API void tvw_end_file(tvw_document** document);

#ifdef __cplusplus
}

using tvw_new_file_fn = tvw_document* (*)(int32_t, const char*, int32_t*);
using tvw_add_tiff_pages_fn = int32_t (*)(tvw_document*, const void*, int32_t, int32_t, int32_t);
using tvw_add_jpeg_fn = int32_t (*)(tvw_document*, const void*, int32_t);
using tvw_make_file_fn = int32_t (*)(tvw_document*);
using tvw_end_file_fn = void (*)(tvw_document**);
#endif
