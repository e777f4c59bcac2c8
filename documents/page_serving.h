// What serving a stored page holds at once, and the refusal of a page that would hold more than the
// page budget. The roads that decode a stored page in the service are image/get of a TIFF page
// (answered as PNG), image/thumbnail, image/info's black pixel count (through the imaging kit),
// output/create (TIFF and PDF, stamped or not) and image/transform; each holds what it keeps of
// the encoded page, then what its decoder holds, then the image with what its road makes of it.
// A JPEG or PNG page is held whole; a TIFF page is read from the store a piece at a time by
// image/get, the thumbnail and output/create (the decoder of stored pages, tiff_page_decode.h),
// and held whole by image/transform and by the imaging kit (which reads it with Leptonica). The
// page is read from its bytes by the libraries that decode it (libjpeg, libpng, libtiff), never
// from its record alone: the record's numbers come from outside. Every road asks before it decodes
// a stored page, and a page is not stored unless it can be served.
#pragma once

#include "documents/byte_source.h"
#include "documents/document_store.h"
#include "documents/page_cost.h"

#include <cstdint>

struct Pix;

// The code of a road that refuses a page because serving it would hold more than the page
// budget, or (encode_page_image) because it cannot be kept as the store keeps pages, to be served
// at all: the text is in its error buffer, nothing was decoded, stored or changed, and the road
// answers a failure with the text (an import posts it as that page's event and goes on).
inline constexpr int PAGE_NOT_SERVED = 7;

// A stored page as its decoder reads it.
struct stored_page_form {
  int32_t encoding = 0;  // DOCUMENT_ENCODING_* of the bytes
  uint32_t width = 0;
  uint32_t height = 0;
  int depth = 0;          // Leptonica's depth of the decoded image, its own conversions done
  bool colormap = false;  // the decoded image keeps a colour table
  bool colour = false;    // colour pixels, or colours in the table
  uint64_t decoding = 0;  // held at once while it decodes, beside the encoded page: the decoder's
                          // buffers and the image (and the copies the decoder makes of it)
};

// Who decodes a page that a road holds whole: the service's own decoders, or the imaging kit,
// which reads a TIFF page with Leptonica's reader (an RGBA raster of a colour page beside it, and
// libtiff's copy of each strip, as the decoder of stored pages has it reading by pieces).
enum class page_decoder { service, imaging_kit };

// The page read by its decoder's library: 0 with the form; 1 with a text when the bytes are not a
// page of that encoding that the library reads (a road then decodes nothing).
int read_stored_page_form(int32_t encoding, const void* bytes, uint32_t size,
                          stored_page_form* form, char* error,
                          page_decoder decoder = page_decoder::service);
// A TIFF page read a piece at a time, as the decoder of stored pages reads it so: decoding counts
// libtiff's copy of each strip, not the pieces (the reader counts those as held).
int read_stored_tiff_form(const byte_source& page, stored_page_form* form, char* error);

// What a road holds of a TIFF page it reads from the store a piece at a time: the pieces it keeps.
inline constexpr uint64_t STORED_PAGE_PIECES_HELD = BYTE_SOURCE_HELD_BYTES;

// The bytes of a decoded image of the page's size at a depth.
uint64_t form_image_bytes(const stored_page_form& form, int depth);
// The form the page's image takes when a road turns it into what it encodes or scales: 1-bit
// stays, a colour table or another depth becomes 8-bit gray or 32-bit colour.
int form_working_depth(const stored_page_form& form);

// The roads that serve a stored page without changing it, by what each makes of the image.
enum class serving_road {
  image_get,       // a TIFF page answered as PNG
  thumbnail,       // the image scaled, through its working form
  black_count,     // the imaging kit's count of black pixels, a row at a time
  output,          // output/create's TIFF and PDF writers, through the working form
  stamped_output,  // the same with a stamp, which borders the page first
};
inline constexpr serving_road SERVING_ROADS[] = {serving_road::image_get, serving_road::thumbnail,
                                                 serving_road::black_count, serving_road::output,
                                                 serving_road::stamped_output};

// What one road holds at once at the most for the page: `held` (the encoded page the road keeps in
// memory meanwhile: its own size, or the larger buffer a road reads every page into) and the
// larger of its decoding and what that road makes of the image. `encoded` is what the road's
// encoder makes of the image (image/get's PNG, output/create's page), which a check cannot know
// before and counts at its worst (SERVING_ENCODED_AT_WORST); whoever has the answer can give it.
// The largest number past 64 bits.
inline constexpr uint64_t SERVING_ENCODED_AT_WORST = UINT64_MAX;
uint64_t serving_road_bytes(const stored_page_form& form, uint64_t held, serving_road road,
                            uint64_t encoded = SERVING_ENCODED_AT_WORST);
// The most any of those roads holds at once for the page.
uint64_t page_serving_bytes(const stored_page_form& form, uint64_t held);

// What storing a decoded image holds beside it, at its worst: its conversion to what the store
// encodes (8-bit gray or 32-bit colour for JPEG, or PNG for a page too long for a JPEG; a 1-bit
// page as PNG) and the encoded page in the buffer it grows in. `image` describes the image (its
// encoding and decoding are not used).
uint64_t page_storing_bytes(const stored_page_form& image);

// "image too large to <what>: W x H pixels at depth D take N bytes, more than the 1073741824
// allowed" into error (ERROR_TEXT_SIZE bytes).
void page_too_large_text(const char* what, const stored_page_form& form, uint64_t bytes,
                         char* error);

// The check of a road that decodes a stored page it holds whole: 0 within PAGE_DECODED_MAX_BYTES;
// 1 with page_too_large_text("serve", ...) when serving it would hold more; 2 with the reason when
// its bytes are not a page of the record's encoding that its decoder reads (the road answers as
// for a page that does not decode, without decoding it). held as for page_serving_bytes. form,
// when given, receives the page as its decoder reads it (with 0 and 1).
int check_page_serving(const document_info& record, const void* bytes, uint32_t size, uint64_t held,
                       char* error, stored_page_form* form = nullptr,
                       page_decoder decoder = page_decoder::service);
// The same for the TIFF page index that a road reads from the store a piece at a time, its form
// read from the store so too; held: the pieces and whatever else the road keeps meanwhile.
int check_stored_page_serving(int index, const document_info& record, uint64_t held, char* error);

// The check before a page is stored: 0 when every serving road holds at most
// PAGE_DECODED_MAX_BYTES for it, as each road reads it: a JPEG or PNG page whole; a TIFF page by
// pieces (image/get, the thumbnail, output/create), whole while image/transform decodes it, and
// whole by the imaging kit for a 1-bit record. 1 with the text otherwise: "image too large to
// serve: ..." (check_page_serving's 1), or why its bytes cannot be read as a page of the record's
// encoding (its 2). record.encoding names the decoder, record.bits_per_sample whether the
// imaging kit counts it; its other numbers are not used.
int page_too_large_to_serve(const document_info& record, const void* bytes, uint32_t size,
                            char* error);

// The stored TIFF page index decoded as serving decodes it, read from the store a piece at a time
// (never the whole page at once): the image, or nullptr with the reason in error.
Pix* decode_stored_tiff_page(int index, char* error);
