// The PDF reader glue: loads and binds the PDF reader library ("folmera.dll") at start-up and
// offers the imports a small view of the one PDF document that stays open for the whole process:
// open it and count its pages, tell what a page draws, count a page's images and hand out one
// image at a time as a TIFF file in memory.
//
// The imports call it on the TWAIN thread, while the end of a reservation closes the document on
// whichever thread ends it: every operation takes the glue's lock, so a close waits for the
// operation in progress, and an import whose document was closed between two calls is told "no
// pdf file available". Results: 0; 1 with a text; 3 for a missing argument. Texts go into the
// caller's ERROR_TEXT_SIZE buffer.
#pragma once

#include "folmera/folmera.h"
#include "platform/types.h"

#include <cstdint>
#include <string>

inline constexpr const char* FOLMERA_LIBRARY_NAME = "folmera.dll";

// The library's exports the program uses, bound by name in this order.
struct folmera_functions {
  plat_module library;  // nullptr while the library is not loaded
  decltype(&folmera_open_pdf) open_pdf;
  decltype(&folmera_last_error) last_error;
  decltype(&folmera_free_pdf_memory) free_pdf_memory;
  decltype(&folmera_page_count) page_count;
  decltype(&folmera_page_image_count) page_image_count;
  decltype(&folmera_page_image_buffer) page_image_buffer;
  decltype(&folmera_close_pdf) close_pdf;
  decltype(&folmera_page_analyse_contents) page_analyse_contents;
  decltype(&folmera_open_failure) open_failure;
};

// Why the reader did not open a document, as it tells it.
enum class folmera_refusal {
  none,        // it opened, or the glue refused before asking (no library, the reservation ended)
  unreadable,  // not a document the reader reads
  password,    // no password it was given opens it
  encryption,  // encrypted in a way the reader does not decrypt
};

// Start-up: folder nullptr searches by name, then beside the executable (QUILL_SCAN_KIT_DIR
// alone when it is set); "" searches by name only. 0 with *available 1 (loaded and bound) or 0
// (not there: the reader's features are off); 1 with a text when the library is there but cannot
// be loaded or lacks an export; 3 without a buffer.
int folmera_init(const char* folder, int* available, char* error);
// Closes the document, frees the library and clears the state.
void folmera_unload();
// The library, or nullptr with the Windows error of the last attempt in *windows_error.
plat_module load_folmera_library(const char* folder, uint32_t* windows_error);
// 0 when all nine were found, 1 at the first one missing.
int bind_folmera_functions(plat_module library, folmera_functions* table);

// Closes the open document and opens path (password: none for the imports); *count := its page
// count. An open that failed says why in *refusal, when asked for, and with the library's text
// after the glue's in the error.
int folmera_get_page_count(const char* path, const char* password, int* count,
                           folmera_refusal* refusal, char* error);
// What the page draws: images (XObjects), lines (paths) and data (text).
int folmera_analyse_page(int page, int* has_images, int* has_lines, int* has_data, char* error);
// The page's images; the page becomes the counted page, whose images folmera_get_image hands out.
int folmera_image_count(int page, int* count, char* error);
// Image number image (from 1) of the counted page as a TIFF file in memory, valid until the next
// call of this operation, folmera_free_image_buffer or a close. A caller that reads the buffer
// while another thread may close the document holds a folmera_document_hold meanwhile.
int folmera_get_image(int page, int image, uint8_t** buffer, uint32_t* size, char* error);
// Releases the buffer handed out last.
void folmera_free_image_buffer();
// Closes the open document and frees its last image buffer; nothing when none is open. Called
// under the document store's lock when a reservation ends.
void folmera_close_document();
// Whether the library is loaded and bound.
bool folmera_available();
// The file the library was loaded from; empty while it is not loaded.
std::string folmera_library_path();
// Whether a document is open (counted, and not closed since).
bool folmera_document_available();
// "%s : %s" (context, the library's last error text), or the context alone without one.
void folmera_error_text(char* error, const char* context);

// Keeps the open document, and the image buffer handed out, from being closed by another thread
// while it lives. The glue's operations may be called meanwhile on the same thread.
class folmera_document_hold {
 public:
  folmera_document_hold();
  ~folmera_document_hold();
  folmera_document_hold(const folmera_document_hold&) = delete;
  folmera_document_hold& operator=(const folmera_document_hold&) = delete;
};
