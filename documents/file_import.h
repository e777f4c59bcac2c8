// File import into the document store: one file on disk becomes pages of the store. TIFF files
// are split into single-page TIFF files without decoding and stored unchanged (old-style JPEG
// pages as plain JPEG files), within what a file's pages may store (documents/file_allowance.h):
// a page that does not fit so is stored without the repeated values its pixels do not need, or is
// decoded once and stored anew, or is refused with its reason; a page whose record libtiff reads
// otherwise, or whose strips would cost serving far more than its size, is stored anew; other
// images are decoded by Leptonica and stored as PNG (1-bit, or a side too long for a JPEG) or JPEG;
// a page that cannot be stored so is posted with why and skipped; PDF documents take the PDF roads
// when a PDF library is loaded. Every stored page and every failure is posted on the pulse stream;
// a file that gave pages gets an import record. Every page is sized from its header before
// anything decodes it, by what its decoding and storing take (documents/image_header.h): one that
// would cost more than PAGE_DECODED_MAX_BYTES is posted as an error for its page and skipped, and
// the pages after it still come; so is a TIFF page whose directory reads but whose data do not
// (they lie past the file's end; they do not decode), with that reason (libtiff's words for data
// that do not decode). A TIFF whose chain of directories comes back to one it has passed, or
// reaches a page whose directory cannot be read (a file cut short), ends there: the pages before
// are kept with the file's record, and an unreadable-page event names the page that would have
// followed (6).
//
// Results: 0 the file gave pages and its record was added; 1 invalid arguments or a failure
// whose text is in the error buffer; 2 out of memory; 3 a missing argument; 6 the file or one of
// its pages could not be imported and the reason was posted. Codes of the store, the TIFF
// utilities (negative) and the PDF libraries pass through unchanged.
#pragma once

#include "documents/bitonal_png.h"
#include "documents/document_store.h"
#include "platform/types.h"

#include <leptonica/allheaders.h>

#include <memory>

#include <cstdint>

struct Pix;
struct tiff_chain_end;

// The PDF options of a request, as bound: zero fields take their defaults in the import.
struct pdf_options {
  int32_t dpi;
  int32_t bpp;     // 1 or 8
  int32_t images;  // PDF_IMAGES_*
};

inline constexpr int32_t PDF_IMAGES_FULLPAGE = 1;
inline constexpr int32_t PDF_IMAGES_ANY = 2;
inline constexpr int32_t PDF_IMAGES_RASTERISE = 3;
inline constexpr int32_t PDF_IMAGES_RASTERISE_FULLPAGE = 4;
inline constexpr int32_t PDF_DEFAULT_DPI = 200;
inline constexpr int32_t PDF_DEFAULT_BPP = 8;

// The size of the split stream that receives one page at a time.
inline constexpr uint32_t IMPORT_TIFF_STREAM_SIZE = 1048576;

// The longest path a file is imported from: the import's records keep paths in fields of 260
// characters, and name their file whole. A longer one is posted as an error of its own ("The
// filename or extension is too long.", 6) and nothing of it is read.
inline constexpr size_t IMPORT_PATH_MAX = 259;

// 1 when the file opens for reading and is a TIFF whose first directory reads, else 0.
int is_tiff_file(const char* path);
int is_tiff_file_handle(plat_handle file);

// Where the import of a file that was cut short goes on (the reading process that read it ended
// in a page): the first page to read, and the pages of the file stored before it, which count
// against the budget, toward the file's record and against what the file's pages may store as if
// this import had stored them. The pages before the first are passed over without being decoded
// (only what each names is listed); a file whose pages cannot be passed over so ends with an
// unreadable-page event for the first page.
struct import_resume {
  int first_page = 1;
  int stored_before = 0;
  uint64_t stored_bytes_before = 0;  // what the pages stored before took in the store
};

// The page budget is a page count: negative means unlimited, 0 is refused. *pages (required)
// receives the pages of the file stored (those before a resume included); *hit_max is set to 1
// when the budget stopped this file after the max-pages event was posted.
int acquire_tiff_file(int method, const char* appref, const char* path, plat_handle file,
                      int max_pages, int* pages, int* hit_max, const pdf_options* options,
                      char* error, const import_resume* resume = nullptr);
int acquire_file(int method, const char* appref, const char* path, int max_pages, int* pages,
                 int* hit_max, const pdf_options* options, char* error,
                 const import_resume* resume = nullptr);
// One file of an import task: the TIFF road for files that are TIFF (is_tiff_file), else
// acquire_file. A TIFF file that cannot be opened is posted as unreadable (6); a name that leads
// to anything but a regular file (a pipe, a device, a socket, a folder) is posted as "not a
// regular file" (6) without being opened.
int import_one_file(int method, const char* appref, const char* path, int max_pages, int* pages,
                    int* hit_max, const pdf_options* options, char* error,
                    const import_resume* resume = nullptr);

// What a page record's bits_per_sample counts: the imports give the stored image's bits per
// pixel (32 for colour), scans the bits of one sample (8 for colour).
enum class page_bits { per_pixel, per_sample };

// How a road stores its decoded pages: the function named in failure texts, PNG or else JPEG of
// that quality (0: the encoder's default), and what bits_per_sample counts.
struct page_storing {
  const char* function;
  bool png;
  int jpeg_quality;
  page_bits bits;
};

// A page encoded as the store keeps it: the store's own 1-bit PNG, or what Leptonica wrote.
struct encoded_page {
  struct leptonica_release {
    void operator()(l_uint8* bytes) const { lept_free(bytes); }
  };
  png_bytes png;
  std::unique_ptr<l_uint8, leptonica_release> leptonica;
  size_t size = 0;
  const void* data() const;
};

// Encodes a decoded image as PNG or JPEG (other depths and colour tables become the 8-bit gray or
// 24-bit colour the JPEG holds, before the encoder sees them; a page with a side longer than a JPEG
// may have, JPEG_PAGE_SIDE_MAX, is kept as a PNG of that form) and fills the record to describe
// the page as stored, whatever the image was: 0, or 1 with a text when there is no image. A page
// that cannot be kept so is the page's own failure, PAGE_NOT_SERVED (page_serving.h) with why, so
// that no road stores it and an import goes on with its next page: "image too long to store: ..."
// for a side longer than PNG_PAGE_SIDE_MAX, "<function> error <code> pixWriteMemPng: the PNG
// encoder failed on ...: <why>" when its encoder gives no page (the libraries' first words), and
// "image too large to serve: ..." when serving the encoded page would pass the page budget.
int encode_page_image(Pix* image, const page_storing& how, document_info* record,
                      encoded_page* page, char* error);
// How the imports store a decoded image: PNG for 1-bit images, JPEG of quality 100 for the others
// (PNG for those too long for a JPEG).
page_storing imported_page_storing(Pix* image);
// The imports' road: the image encoded as above and stored through the import sink. 0; 1;
// PAGE_NOT_SERVED with nothing stored (the caller posts its text as the page's event and goes on);
// the store's codes.
int import_page_image(Pix* image, char* error);

// The same for the service's own pages (scans, transforms), stored in the store at once;
// new_index, when given, receives the new page's index (taken under the store's lock). 0; 1;
// PAGE_NOT_SERVED with nothing stored; the codes of add_new_document.
int store_page_image(Pix* image, const page_storing& how, document_info* info, char* error,
                     int32_t* new_index = nullptr);
int have_acquired_file_image(Pix* image, document_info* info, char* error,
                             int32_t* new_index = nullptr);

// Imports run on the TWAIN thread while their reservation may end (the stream dropped, the token
// expired, the service stopping): 1 with the reason once it has, so that the page that would
// follow is not stored and the file ends as when a release closed the store under it; else 0.
int import_interrupted(char* error);

// Writes the first page of the TIFF bytes as a new file (first_page set) or appends it.
// 0; 1; 2. chain_end, when given, is kept by the caller for the one file it builds, from its first
// page on: each append then finds the file's last page without reading the pages before it.
int append_buffer_to_tiff(const void* bytes, uint32_t length, const char* path, int first_page,
                          char* error, tiff_chain_end* chain_end = nullptr);

// The PDF roads (documents/pdf_import.cpp). The page count: 0 with *usable set when a loaded PDF
// library can read the file, *password_needed when it needs a password (the kit counts no pages
// for it). The import of a PDF file by the mode of its options and the libraries loaded.
int get_pdf_page_count(const char* path, const char* password, int* usable, int* password_needed,
                       char* error);
int acquire_pdf_file(int method, const char* appref, const char* path, const char* password,
                     int max_pages, int* pages, int* hit_max, const pdf_options* options,
                     char* error, const import_resume* resume = nullptr);
