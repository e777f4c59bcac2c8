// The Rasterel kit glue: loads and binds the PDF rasteriser kit ("rasterel.dll") at start-up,
// counts the pages of PDF files and rasterises page ranges, handing every page to the caller as
// a Leptonica image; the kit's warnings go to a sink.
//
// The glue renders in the process that calls it: in the service that is the reading process
// (documents/reading_glue.h), which the system holds to the page budget in memory and to a
// processor time per page, so that whatever a page's images declare, a page that needs more ends
// that process, not the service.
//
// One state for the whole process and no lock: counts and rasterisings run one at a time, on the
// TWAIN thread (the imports). Results: 0; 1 with a text; 3 for a missing argument; a rasterising
// also passes the kit's own non-zero result on. Texts go into the caller's ERROR_TEXT_SIZE buffer.
#pragma once

#include "kits/rasterel_kit.h"
#include "platform/types.h"

#include <cstdint>
#include <string>

struct Pix;

inline constexpr const char* RASTEREL_LIBRARY_NAME = "rasterel.dll";
inline constexpr int PDFRASTER_MAX_DPI = 400;

// The kit's entry points, bound by name in this order.
struct pdfraster_functions {
  plat_module library;  // nullptr while the kit is not loaded
  decltype(&rk_page_count) page_count;
  decltype(&rk_convert) convert;
  decltype(&rk_set_page_callback) set_page_callback;
  decltype(&rk_set_warning_callback) set_warning_callback;
  decltype(&rk_set_passwords) set_passwords;
};

// Where the kit's warnings go: (file name, page number, operation name, text).
using pdfraster_warning_sink = int (*)(const char* file_name, int page, const char* operation,
                                       const char* text);
// The caller's page callback: 0 to go on, non-zero when the page failed. The image is destroyed
// when the callback returns.
using pdfraster_page_handler = int (*)(const char* file_name, int page, Pix* image, void* data);

// Start-up: folder nullptr looks only in the kit folder (plat_kit_folder), "" searches by name.
// 0 with *available 1 (loaded and bound) or 0 (the kit is not there: rasterising is off); 1 with
// a text when the kit is there but cannot be loaded or lacks an export; 3 without a buffer.
int pdfraster_init(const char* folder, pdfraster_warning_sink sink, int* available, char* error);
void pdfraster_unload();
// The library, or nullptr with the Windows error of the attempt in *windows_error.
plat_module load_pdfraster_library(const char* folder, uint32_t* windows_error);
// 0 when all five were found, 1 at the first one missing.
int bind_pdfraster_functions(plat_module library, pdfraster_functions* table);

// *count := the kit's count: above 0 the pages, 0 locked (a password is needed), below 0 not a
// readable PDF. 0; 1 when the kit is not loaded; 3.
int pdf_page_count(const char* path, const char* password, int* count, char* error);

// Rasterises pages first to last (the kit stops at the document's end) at dpi (1 to 400), 1-bit
// (bpp 1) or colour (bpp 8, 32-bit images), every page given to callback with the dpi as its
// resolution. 0; 1 with a text when a page failed on the program's side (the callback refused it,
// its image could not be made or would pass the page budget: later pages are not rendered); 3; or
// the kit's result (a page larger than the kit renders: "page too large to convert: ...").
int pdf_rasterise(const char* path, const char* password, int first_page, int last_page, int dpi,
                  int bpp, pdfraster_page_handler callback, void* data, char* error);
// After a pdf_rasterise that failed: the page that could not be rendered or taken, whose failure
// costs only that page (the caller may go on with the next one), or 0 when the failure concerns
// the document or the caller's callback.
int pdfraster_failed_page();

// Whether the kit is loaded and bound.
bool pdfraster_available();
// The file the kit was loaded from; empty while it is not loaded.
std::string pdfraster_library_path();
// 1 when the kit is loaded and 1 <= dpi <= 400, else 0.
int pdfraster_dpi_valid(int dpi);

// The glue's callbacks that the kit calls (installed by pdfraster_init).
int32_t pdfraster_page_callback(int32_t width, int32_t height, int32_t bytes_per_pixel,
                                const uint8_t* rows);
int32_t pdfraster_warning_callback(const char* text);
