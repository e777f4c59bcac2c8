// The thirteen exports: the handle check, the argument checks in their fixed order, the page
// image cache, the last-error text and why the last open failed.
#include <cstdio>
#include <cstring>
#include <new>

#include "folmera/folmera.h"
#include "folmera/pdf_alloc.h"
#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_handle.h"
#include "folmera/pdf_image.h"
#include "folmera/pdf_page_images.h"
#include "folmera/pdf_pages.h"
#include "folmera/pdf_security.h"
#include "folmera/pdf_stream.h"
#include "folmera/pdf_value.h"

namespace {

// The text every export records when the handle check fails; the exports that return a status
// return the code pdf_set_error gives back, and the others return NULL.
constexpr char k_invalid_handle[] = "pdf parameter is not valid";
// Takes the page count first and the asked page second: a 3-page file asked for page 4 gives "File
// has 3 pages. Invalid page 4".
constexpr char k_invalid_page[] = "File has %d pages. Invalid page %d\n";
constexpr char k_invalid_image[] = "Page has %d images. Invalid image %d\n";

// The tag is written only after the handle's memory is allocated, and it is reset to 0 before that
// memory is freed, both in folmera_close_pdf and in a failed open.
bool valid_handle(const folmera_pdf* pdf) { return pdf && pdf->tag == FOLMERA_HANDLE_TAG; }

// Pages are numbered from 1: with 3 pages, 1 to 3 pass and 0 and 4 fail; a document with no pages
// refuses every number.
bool valid_page(const folmera_pdf* pdf, int32_t page) {
  return page >= 1 && page <= pdf->document.page_count;
}

// Returns pdf_set_error's status, so an export can return this call directly.
int32_t page_failure(const folmera_pdf* pdf, const char* fn, int32_t page) {
  return pdf_set_error(PDFERR_PARAMETER, fn, k_invalid_page, pdf->document.page_count, page);
}

// The page and output-length checks of the three exports that hand out a buffer, in their order;
// false with the error recorded.
bool page_and_length_ok(const folmera_pdf* pdf, const char* fn, int32_t page, const int32_t* len) {
  // The page is checked before len, so a bad page with a null len reports the page.
  if (!valid_page(pdf, page)) {
    page_failure(pdf, fn, page);
    return false;
  }
  if (!len) {
    pdf_set_error(PDFERR_PARAMETER, fn, "len is null");
    return false;
  }
  return true;
}

// Makes the page the cached one and loads the image: what the four image exports share after
// their own checks.
int32_t load_image(folmera_pdf* pdf, const char* fn, int32_t page, int32_t image) {
  // On a cache miss, folmera_page_image_count drops the old page's cache and builds this page's;
  // its count output is discarded because image_count holds the same figure afterwards.
  if (pdf->cached_page != page) {
    int32_t count = 0;
    if (int32_t status = folmera_page_image_count(pdf, page, &count)) return status;
  }
  // Images are numbered from 1 within the cached page: with 2 images, image 3 gives "Page has 2
  // images. Invalid image 3", and a page without images refuses every number.
  if (image < 1 || image > pdf->image_count)
    return pdf_set_error(PDFERR_PARAMETER, fn, k_invalid_image, pdf->image_count, image);
  // Its status is returned unchanged; the loaded image is what loaded_value and loaded_image refer
  // to afterwards.
  return read_page_image(image, pdf);
}

// What the last folmera_open_pdf left for folmera_open_failure; one for the process, as the
// last-error record is.
struct open_outcome {
  // A PDFOPEN_* value; zero-initialised as a global, so it reads PDFOPEN_OPENED before any open.
  int32_t reason;
  // Room for the function name, the " : " separator and the message; snprintf cuts anything
  // longer.
  char text[PDF_ERROR_NAME_SIZE + PDF_ERROR_MESSAGE_SIZE + 3];
};

// Shared by every handle and overwritten by each folmera_open_pdf, so a second open's outcome
// replaces the first's.
open_outcome last_open;

// Why an open failed, from what reading the document left in it before it is destroyed.
int32_t open_refusal(const pdfFile& document) {
  // The checks run in order: a password that fails comes first, then an Encrypt dictionary that
  // was not taken, and any other failure is reported as unreadable.
  if (document.password_state == PDFPASSWORD_NONE) return PDFOPEN_PASSWORD;
  // The Encrypt dictionary was found and not taken, or no password is checked for its revision.
  if (document.encrypted && document.password_state == PDFPASSWORD_NOT_ENCRYPTED)
    return PDFOPEN_ENCRYPTION;
  return PDFOPEN_UNREADABLE;
}

// Keeps the reason and the recorded error text, or an empty text when nothing was recorded;
// returns NULL so folmera_open_pdf can return it directly.
folmera_pdf* open_failed(int32_t reason) {
  last_open.reason = reason;
  last_open.text[0] = '\0';
  pdf_error_record record;
  if (pdf_get_error(&record) != 0)
    snprintf(last_open.text, sizeof last_open.text, "%s : %s", record.function, record.message);
  return nullptr;
}

// The PDF white-space characters, NUL included.
bool is_blank(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

// Takes NULL; image_count is still the old figure when the image objects are freed and is zeroed
// only afterwards; cached_page 0 matches no valid page, so the next image call rebuilds the cache.
void free_page_image_cache(folmera_pdf* pdf) {
  if (!pdf) return;
  free_pdf_value(pdf->loaded_value);
  pdf->loaded_value = nullptr;
  pdf->loaded_image = 0;
  free_image_xobjects(pdf->images, pdf->image_count);
  pdf->images = nullptr;
  pdf_free(pdf->ctms);
  pdf->ctms = nullptr;
  pdf->image_count = 0;
  pdf->cached_page = 0;
}

// Reads the loaded image's dictionary; Width and Height must be integer entries above zero, and
// the outputs are written only when both pass.
int32_t get_image_dimensions(folmera_pdf* pdf, const char* caller, int32_t* width, int32_t* height,
                             int32_t* bits) {
  const pdfValue* image = pdf->loaded_value;
  const pdfValue* w = pdf_object_get_kind(image, "Width", PDFTYPE_INTEGER);
  if (!w)
    return pdf_set_error(PDFERR_GENERAL, caller, "Width not available in image %d of page %d",
                         pdf->loaded_image, pdf->cached_page);
  const pdfValue* h = pdf_object_get_kind(image, "Height", PDFTYPE_INTEGER);
  if (!h)
    return pdf_set_error(PDFERR_GENERAL, caller, "Height not avallable in image %d of page %d",
                         pdf->loaded_image, pdf->cached_page);
  // Only the builders that size a pixel buffer cap the size, each at its own bytes a pixel: a
  // description or wrapped fax data needs no such buffer.
  if (w->u.integer <= 0 || h->u.integer <= 0)
    return pdf_set_error(PDFERR_GENERAL, caller,
                         "Image size %d x %d of image %d of page %d is not valid", w->u.integer,
                         h->u.integer, pdf->loaded_image, pdf->cached_page);
  // An absent or non-integer BitsPerComponent gives 0.
  const pdfValue* b = pdf_object_get_kind(image, "BitsPerComponent", PDFTYPE_INTEGER);
  *width = w->u.integer;
  *height = h->u.integer;
  *bits = b ? b->u.integer : 0;
  return 0;
}

// Reads the stream that the loaded image's Metadata entry refers to, decoded within limit; the
// outputs are cleared first, so any failure leaves NULL and 0, and a direct (non-reference)
// Metadata entry is refused like a missing one.
int32_t folmera_page_image_ctm(folmera_pdf* pdf, uint8_t** metadata, uint32_t* size,
                               uint64_t limit) {
  const char* fn = "folmera_page_image_ctm";
  *metadata = nullptr;
  *size = 0;
  const pdfValue* reference = pdf_object_get_kind(pdf->loaded_value, "Metadata", PDFTYPE_REFERENCE);
  if (!reference)
    return pdf_set_error(PDFERR_GENERAL, fn, "Image %d on Page %d does not have Meta data",
                         pdf->loaded_image, pdf->cached_page);
  int32_t number = reference->u.reference->object_number;
  uint16_t generation = reference->u.reference->generation;
  pdfValue* object = nullptr;
  if (int32_t status = get_pdf_value(&pdf->document, fn, number, generation, 1, &object))
    return status;
  int32_t status = 0;
  // A missing object and an object that is not a stream both fail with the same message.
  if (!object || object->kind != PDFTYPE_STREAM)
    status =
        pdf_set_error(PDFERR_GENERAL, fn, "Meta object %d %d is not a stream", number, generation);
  else
    status = read_pdf_stream(&pdf->document, object, metadata, size, limit);
  // The fetched object is released on both paths; the metadata buffer goes to the caller.
  free_pdf_value(object);
  return status;
}

// Classes 1 to 8 map one step up onto kinds 2 to 9: class 1 gives PDFIMAGE_KIND_CCITT (2) and
// class 8 gives 9; class 0 and anything else give PDFIMAGE_KIND_UNSUPPORTED.
int32_t image_kind_from_class(int32_t image_class) {
  return image_class >= 1 && image_class <= 8 ? image_class + 1 : PDFIMAGE_KIND_UNSUPPORTED;
}

// Cuts trailing blanks and then the closing "stream" or "endobj" word, or else one last character,
// and starts at the first '<', or failing that the first '['. Example: "1 0 obj\n<</W
// 5>>\nstream\n" (24 bytes) loses its last blank, then "stream" (end 17), and starts at index 8,
// giving "<</W 5>>\n" with length 9. Needs t[n] writable.
uint32_t trim_object_text(char* t, uint32_t n) {
  uint32_t end = n;
  while (end > 0 && is_blank(t[end - 1])) --end;
  // Empty or all-blank text is left as it is.
  if (end == 0) return n;
  const char c = t[end - 1];
  const uint32_t before = end - 1;
  if (c == 'm' || c == 'j') {
    // Text of fewer than six characters ending in 'm' or 'j' cannot hold the word and is returned
    // whole.
    if (before < 5) return n;
    const char* word = c == 'm' ? "stream" : "endobj";
    end = memcmp(t + end - 6, word, 6) == 0 ? end - 6 : end - 1;
  } else {
    end -= 1;
  }
  uint32_t start = 0;
  // '[' is searched for only when no '<' lies before end; with neither, the text starts at index
  // 0.
  const void* angle = memchr(t, '<', end);
  const void* bracket = angle ? nullptr : memchr(t, '[', end);
  if (angle)
    start = static_cast<uint32_t>(static_cast<const char*>(angle) - t);
  else if (bracket)
    start = static_cast<uint32_t>(static_cast<const char*>(bracket) - t);
  // memmove because the source and destination overlap.
  memmove(t, t + start, end - start);
  t[end - start] = '\0';
  return end - start;
}

extern "C" {

FOLMERA_API folmera_pdf* folmera_open_pdf(const char* filename, const char* password) {
  const char* fn = "folmera_open_pdf";
  // Cleared first so that the text folmera_open_failure keeps comes only from this open.
  pdf_clear_error();
  if (!filename || !*filename) {
    pdf_set_error(PDFERR_PARAMETER, fn, "filename is null or blank");
    return open_failed(PDFOPEN_UNREADABLE);
  }
  // Zero-filled, so cached_page is 0 and every cache pointer is null before the first image call.
  auto* pdf = static_cast<folmera_pdf*>(pdf_calloc(1, sizeof(folmera_pdf)));
  if (!pdf) {
    pdf_set_error(PDFERR_MEMORY, fn, "memory allocation failure");
    return open_failed(PDFOPEN_UNREADABLE);
  }
  pdf->tag = FOLMERA_HANDLE_TAG;
  // A failure in either reading stage is classified from the document before destroy_document
  // discards the password state it is read from.
  if (init_pdffile(&pdf->document, filename, password) != 0 || build_pages(&pdf->document) != 0) {
    const int32_t reason = open_refusal(pdf->document);
    destroy_document(&pdf->document);
    pdf->tag = 0;
    pdf_free(pdf);
    return open_failed(reason);
  }
  // A successful open resets the outcome to PDFOPEN_OPENED with an empty text.
  last_open = open_outcome{};
  return pdf;
}

FOLMERA_API int32_t folmera_close_pdf(folmera_pdf* pdf) {
  pdf_clear_error();
  if (!valid_handle(pdf))
    return pdf_set_error(PDFERR_PARAMETER, "folmera_close_pdf", k_invalid_handle);
  // The image cache is released before the document it was built from.
  free_page_image_cache(pdf);
  destroy_document(&pdf->document);
  // Cleared after teardown, so a successful close leaves no recorded error.
  pdf_clear_error();
  pdf->tag = 0;
  pdf_free(pdf);
  return 0;
}

FOLMERA_API int32_t folmera_page_count(folmera_pdf* pdf, int32_t* count) {
  const char* fn = "folmera_page_count";
  pdf_clear_error();
  if (!valid_handle(pdf)) return pdf_set_error(PDFERR_PARAMETER, fn, k_invalid_handle);
  if (!count) return pdf_set_error(PDFERR_PARAMETER, fn, "count is null");
  *count = pdf->document.page_count;
  return 0;
}

FOLMERA_API int32_t folmera_page_size(folmera_pdf* pdf, int32_t page, folmera_page_area* area) {
  const char* fn = "folmera_page_size";
  pdf_clear_error();
  if (!valid_handle(pdf)) return pdf_set_error(PDFERR_PARAMETER, fn, k_invalid_handle);
  if (!area) return pdf_set_error(PDFERR_PARAMETER, fn, "area parameter is NULL");
  // The message takes the page first and the count second, the reverse of k_invalid_page; area is
  // left untouched on failure.
  if (!valid_page(pdf, page))
    return pdf_set_error(PDFERR_PARAMETER, fn, "%d : invalid page number. file has %d pages", page,
                         pdf->document.page_count);
  const pdfPage& row = pdf->document.pages[page - 1];
  // Converts the box to inches: points times user_unit over 72, so a 612 x 792 box at unit 1 gives
  // 8.5 x 11.
  const double unit = row.user_unit;
  area->x0 = static_cast<float>(row.box.x0 * unit / 72.0);
  area->y0 = static_cast<float>(row.box.y0 * unit / 72.0);
  area->x1 = static_cast<float>(row.box.x1 * unit / 72.0);
  area->y1 = static_cast<float>(row.box.y1 * unit / 72.0);
  return 0;
}

FOLMERA_API int32_t folmera_page_analyse_contents(folmera_pdf* pdf, int32_t page, int32_t* has_text,
                                                  int32_t* has_paths, int32_t* has_xobjects) {
  const char* fn = "folmera_page_analyse_contents";
  pdf_clear_error();
  if (!valid_handle(pdf)) return pdf_set_error(PDFERR_PARAMETER, fn, k_invalid_handle);
  if (!has_text || !has_paths || !has_xobjects)
    return pdf_set_error(PDFERR_PARAMETER, fn,
                         "has_text == NULL || has_paths == NULL || has_xobjects == NULL");
  *has_text = *has_paths = *has_xobjects = 0;
  if (!valid_page(pdf, page)) return page_failure(pdf, fn, page);
  // One counter for each PDFCAT_* category; calloc starts them all at 0.
  auto* counters = static_cast<int32_t*>(pdf_calloc(PDF_OPERATOR_CATEGORIES, sizeof(int32_t)));
  if (!counters)
    return pdf_set_error(PDFERR_MEMORY, fn, "Error allocating %d bytes",
                         static_cast<int>(PDF_OPERATOR_CATEGORIES * sizeof(int32_t)));
  int32_t flag = 0;
  int32_t status = analyse_page_operations(pdf, page, counters, PDF_OPERATOR_CATEGORIES, &flag);
  if (status == 0) {
    *has_text = flag || counters[PDFCAT_TEXT_SHOWING] > 0 ? 1 : 0;
    *has_paths = counters[PDFCAT_PATH_PAINTING] > 0 ? 1 : 0;
    *has_xobjects = counters[PDFCAT_XOBJECT] > 0 ? 1 : 0;
  }
  // Freed on both success and failure; the outputs are written only on success.
  pdf_free(counters);
  return status;
}

FOLMERA_API int32_t folmera_page_image_count(folmera_pdf* pdf, int32_t page, int32_t* count) {
  const char* fn = "folmera_page_image_count";
  pdf_clear_error();
  if (!valid_handle(pdf)) return pdf_set_error(PDFERR_PARAMETER, fn, k_invalid_handle);
  if (!count) return pdf_set_error(PDFERR_PARAMETER, fn, "count is null");
  *count = 0;
  if (!valid_page(pdf, page)) return page_failure(pdf, fn, page);
  // Only one page's images are cached; a repeat call for that page answers from the cache, and
  // asking for another page drops it.
  if (pdf->cached_page == page) {
    *count = pdf->image_count;
    return 0;
  }
  free_page_image_cache(pdf);
  if (int32_t status = build_page_images(pdf, page)) return status;
  *count = pdf->image_count;
  return 0;
}

FOLMERA_API int32_t folmera_page_image_info(folmera_pdf* pdf, int32_t page, int32_t image,
                                            folmera_image_info* info) {
  const char* fn = "folmera_page_image_info";
  pdf_clear_error();
  if (!valid_handle(pdf)) return pdf_set_error(PDFERR_PARAMETER, fn, k_invalid_handle);
  if (!valid_page(pdf, page)) return page_failure(pdf, fn, page);
  if (!info) return pdf_set_error(PDFERR_PARAMETER, fn, "info is null");
  *info = {};
  if (int32_t status = load_image(pdf, fn, page, image)) return status;
  if (!pdf->loaded_value)
    return pdf_set_error(PDFERR_GENERAL, fn, "Image value is null page %d image %d\n", page, image);
  // An image with a mask is reported as masked without being classified.
  int32_t image_class = PDFIMAGE_CLASS_MASKED;
  if (!image_has_mask(pdf->loaded_value)) {
    pdfValue* space = nullptr;
    int32_t fetched = 0, prefix = 0;
    image_class = classify_pdf_image(&pdf->document, pdf->loaded_value, &space, &fetched, &prefix);
    // The colour space is freed only when the classifier reports that it fetched it.
    if (fetched) free_pdf_value(space);
    // Class 0 is a failure only when an error was recorded; otherwise it maps to
    // PDFIMAGE_KIND_UNSUPPORTED.
    if (image_class == 0 && pdf_get_error(nullptr) != 0) return pdf_get_error(nullptr);
  }
  info->kind = image_kind_from_class(image_class);
  int32_t width = 0, height = 0, bits = 0;
  if (int32_t status = get_image_dimensions(pdf, fn, &width, &height, &bits)) return status;
  info->width = width;
  info->height = height;
  info->bits_per_component = bits;
  return 0;
}

FOLMERA_API uint8_t* folmera_page_image_buffer(folmera_pdf* pdf, int32_t page, int32_t image,
                                               int32_t kind, int32_t* len) {
  const char* fn = "folmera_page_image_buffer";
  pdf_clear_error();
  if (!valid_handle(pdf)) {
    pdf_set_error(PDFERR_PARAMETER, fn, k_invalid_handle);
    return nullptr;
  }
  // The unsigned cast turns a negative kind into a huge value (-1 becomes 0xFFFFFFFF), so one
  // comparison refuses anything below 0 or above 2.
  if (static_cast<uint32_t>(kind) > PDFIMAGE_BUFFER_TIFF) {
    pdf_set_error(PDFERR_PARAMETER, fn, "Kind %d is not valid", kind);
    return nullptr;
  }
  if (!page_and_length_ok(pdf, fn, page, len)) return nullptr;
  if (load_image(pdf, fn, page, image)) return nullptr;
  pdfValue* value = pdf->loaded_value;
  // Raw and decoded data exist only for a stream; a dictionary has no data to read.
  if (kind != PDFIMAGE_BUFFER_TIFF && (!value || value->kind != PDFTYPE_STREAM)) {
    pdf_set_error(PDFERR_GENERAL, fn, "image %d of page %d is not a stream", image, page);
    return nullptr;
  }
  if (kind == PDFIMAGE_BUFFER_RAW) {
    // The stored bytes are returned undecoded: length bytes read from data_offset.
    const int32_t length = value->u.stream->length;
    pdfInputStream* reader = nullptr;
    if (stored_data_reader(&pdf->document, value, fn, &reader)) return nullptr;
    auto* buffer = static_cast<uint8_t*>(pdf_malloc(static_cast<size_t>(length)));
    if (!buffer) {
      pdf_set_error(PDFERR_MEMORY, fn, "Error allocating %d bytes", length);
      return nullptr;
    }
    *len = length;
    read_stream_block(reader, static_cast<uint32_t>(length),
                      static_cast<uint32_t>(value->u.stream->data_offset), buffer);
    if (reader->error) {
      pdf_free(buffer);
      *len = 0;
      // The generic read text is recorded only when nothing more specific was recorded first.
      if (pdf_get_error(nullptr) == 0)
        pdf_set_error(PDFERR_IO, fn, "error %d reading stream data", reader->error);
      return nullptr;
    }
    return buffer;
  }
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  if (kind == PDFIMAGE_BUFFER_DECODED) {
    if (read_pdf_stream(&pdf->document, value, &buffer, &size)) return nullptr;
    // len is signed 32-bit, so a decoded size from 0x80000000 upward is refused rather than turned
    // negative.
    if (size > 0x7fffffffu) {
      pdf_free(buffer);
      pdf_set_error(PDFERR_GENERAL, fn, "decoded size %u is too large", size);
      return nullptr;
    }
  } else {
    // pdf_image_tiff records its own error on failure.
    buffer = pdf_image_tiff(pdf, fn, &size);
    if (!buffer) return nullptr;
  }
  *len = static_cast<int32_t>(size);
  return buffer;
}

FOLMERA_API char* folmera_page_image_metadata(folmera_pdf* pdf, int32_t page, int32_t image,
                                              int32_t* len) {
  const char* fn = "folmera_page_image_metadata";
  pdf_clear_error();
  if (!valid_handle(pdf)) {
    pdf_set_error(PDFERR_PARAMETER, fn, k_invalid_handle);
    return nullptr;
  }
  if (!page_and_length_ok(pdf, fn, page, len)) return nullptr;
  if (load_image(pdf, fn, page, image)) return nullptr;
  uint8_t* metadata = nullptr;
  uint32_t size = 0;
  // Called with its default limit.
  if (folmera_page_image_ctm(pdf, &metadata, &size)) return nullptr;
  // len is size plus the terminator, so the largest accepted size, 0x7FFFFFFE, gives a len of
  // 0x7FFFFFFF.
  if (size >= 0x7fffffffu) {
    pdf_free(metadata);
    pdf_set_error(PDFERR_GENERAL, fn, "metadata of %u bytes is too large", size);
    return nullptr;
  }
  // The copy adds a terminator; unlike the dictionary export's len, this len counts it.
  auto* text = static_cast<char*>(pdf_malloc(static_cast<size_t>(size) + 1));
  if (!text) {
    pdf_free(metadata);
    pdf_set_error(PDFERR_MEMORY, fn, "error allocating buffer of size %d", static_cast<int>(size));
    return nullptr;
  }
  if (size) memcpy(text, metadata, size);
  text[size] = '\0';
  pdf_free(metadata);
  *len = static_cast<int32_t>(size + 1);
  return text;
}

FOLMERA_API char* folmera_page_image_dict(folmera_pdf* pdf, int32_t page, int32_t image,
                                          int32_t* len) {
  const char* fn = "folmera_page_image_dict";
  pdf_clear_error();
  if (!valid_handle(pdf)) {
    pdf_set_error(PDFERR_PARAMETER, fn, k_invalid_handle);
    return nullptr;
  }
  if (!page_and_length_ok(pdf, fn, page, len)) return nullptr;
  // The fetch note belongs to the image only when this call loaded it.
  if (pdf->cached_page == page && image == pdf->loaded_image) {
    free_pdf_value(pdf->loaded_value);
    pdf->loaded_value = nullptr;
    pdf->loaded_image = 0;
  }
  if (load_image(pdf, fn, page, image)) return nullptr;
  pdfFile* document = &pdf->document;
  // The object's text is read back from the file: fetch_consumed bytes at fetch_offset, through
  // the reader the fetch used.
  const uint32_t consumed = document->fetch_consumed;
  pdfInputStream* reader =
      document->fetch_from_scratch ? &document->scratch_reader : &document->reader_a;
  // The extra byte holds the terminator, which trim_object_text needs at text[consumed].
  auto* text = static_cast<char*>(pdf_malloc(static_cast<size_t>(consumed) + 1));
  if (!text) {
    pdf_set_error(PDFERR_MEMORY, fn, "error allocating meta data");
    return nullptr;
  }
  if (consumed) {
    read_stream_block(reader, consumed, document->fetch_offset, reinterpret_cast<uint8_t*>(text));
    if (reader->error) {
      pdf_free(text);
      if (pdf_get_error(nullptr) == 0)
        pdf_set_error(PDFERR_IO, fn, "error %d reading object text", reader->error);
      return nullptr;
    }
  }
  text[consumed] = '\0';
  *len = static_cast<int32_t>(trim_object_text(text, consumed));
  return text;
}

FOLMERA_API void folmera_free_pdf_memory(folmera_pdf* pdf, void* memory) {
  pdf_clear_error();
  // Nothing is freed without a valid handle, or for NULL.
  if (memory && valid_handle(pdf)) pdf_free(memory);
}

// Does not clear the error record, so repeated calls return the same text; NULL means no valid
// handle, no recorded error, or no memory.
FOLMERA_API char* folmera_last_error(folmera_pdf* pdf) {
  if (!valid_handle(pdf)) return nullptr;
  pdf_error_record record;
  if (pdf_get_error(&record) == 0) return nullptr;
  // Four extra bytes: three for " : " and one for the terminator.
  size_t size = strlen(record.function) + strlen(record.message) + 4;
  auto* text = static_cast<char*>(pdf_malloc(size));
  if (!text) return nullptr;
  snprintf(text, size, "%s : %s", record.function, record.message);
  return text;
}

FOLMERA_API int32_t folmera_open_failure(char* text, int32_t size) {
  pdf_clear_error();
  // A size of 1 writes only the terminator; the call also clears the error record.
  if (text && size > 0) snprintf(text, static_cast<size_t>(size), "%s", last_open.text);
  return last_open.reason;
}

}  // extern "C"
