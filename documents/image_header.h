// What a page from outside costs before it is decoded, and the cap on that cost. A small file can
// declare an image of many gigabytes (its pixels compress to nothing, or are not there at all);
// the decoders allocate for what is declared before they find out, and they allocate more than
// the image: whole-image rows, coefficients, samples, frames and copies. Every page from outside
// is sized here from its header first, by what its decoder and the store will hold at once, and
// refused above the cap. This is the one place that decides what a page costs; every road asks
// it. A header is read by the library that decodes it wherever that library can read one without
// decoding (libtiff, libjpeg, libpng), so that no second parser can disagree with the decoder.
#pragma once

#include "documents/byte_source.h"
#include "documents/document_store.h"
#include "documents/page_cost.h"

#include <cstddef>
#include <cstdint>

struct Pix;

// One page as its header declares it, with what it costs.
struct image_header {
  int format;  // Leptonica's IFF_* of the file
  uint32_t width;
  uint32_t height;
  int depth;      // bits per pixel of the image as decoded, after Leptonica's own conversions
  bool colormap;  // the decoded image keeps a colour table
  bool colour;    // that table holds a colour other than gray
  page_cost cost;
  uint64_t cost_bytes;  // what is held at once at the most: page_cost_peak of cost
  // TIFF: this directory's offset, and the next directory's offset as the file holds it (0: none).
  uint64_t directory;
  uint64_t next_directory;
  // A split TIFF page (read_split_page_header) that is stored decoded and encoded anew, not as it
  // is: two of its strips share bytes of the file, or a JPEG strip is not a sequential JPEG, or
  // as its facts say (split_page_facts).
  bool stored_anew;
  // TIFF: some strip of the directory lies past the file's end, or runs past it.
  bool strips_outside;
};

// What the import knows of a split TIFF page beside its bytes; either fact has the page stored
// anew.
struct split_page_facts {
  // The page as it came does not fit what the file's pages may still store
  // (documents/file_allowance.h): it is stored anew.
  bool repeats_stored_bytes = false;
  // The page's record as the import's own walk of its tags reads it (the last of a repeated tag),
  // or none. libtiff, which decodes the page, takes the first: a page that libtiff reads otherwise
  // in a field that chooses how the page is served and checked (its size, bits per sample,
  // samples per pixel, compression) would be served by a record that its decoding contradicts.
  const document_info* record = nullptr;
};

// The first page of a file, from its header only (never decoding its pixels), as pixRead decodes
// it and the store keeps it: 0, or 1 when the file is no image Leptonica reads or its header
// cannot be read.
int read_image_header(const char* path, image_header* header);
// The same for an image in memory that Leptonica decodes from there (the TIFF the PDF reader hands
// out, a stored TIFF page the imaging kit reads, the JPEG of an old-style JPEG page), the buffer
// counted as held, and for a TIFF libtiff's copy of each strip as it decodes it (Leptonica's
// stream over memory maps nothing, as a page read a piece at a time); its first page.
int read_image_header_mem(const uint8_t* data, size_t size, image_header* header);
// The TIFF directory at offset (0: the first) as pixReadFromMultipageTiff decodes it, with the
// directory's own offset and the next one as the file holds it: 0, or 1 when it cannot be read
// (libtiff refuses it). The directory is read alone, wherever it lies in the chain.
int read_tiff_directory_header(const char* path, uint64_t offset, image_header* header);

// The pages of a TIFF file after its first, one after the other as its chain of directories holds
// them: one open file, libtiff reading each directory once in turn, and Leptonica decoding each
// page from that same file, so that a walk of n pages reads n directories. Every directory passed
// is remembered: one met again ends the walk.
struct tiff_walk;
// A walk from the page that `first` describes (as read_image_header gave it); nullptr when out of
// memory. A file that no longer reads still gives a walk, whose next page cannot be read.
tiff_walk* open_tiff_walk(const char* path, const image_header& first);
void close_tiff_walk(tiff_walk* walk);
// 1 when the chain goes on after the page last given, else 0.
int tiff_walk_more(const tiff_walk* walk);
// The next page's header: 0, or 1 when it cannot be read (libtiff refuses its directory, or the
// chain comes back to a directory it has passed); the walk then ends.
int next_tiff_page(tiff_walk* walk, image_header* header);
// The page last given, decoded by Leptonica; nullptr when it cannot be decoded.
Pix* decode_tiff_page(tiff_walk* walk);
// The bytes the walk has read from its file so far.
uint64_t tiff_walk_bytes_read(const tiff_walk* walk);
// A stored TIFF page as the decoder of stored pages reads it (tiff_page_decode.h): from a buffer,
// held whole (input), whose strips libtiff reads where they lie; from a page read a piece at a
// time, whose strips libtiff copies one at a time, each whole (input: at the most twice the
// largest, as libtiff grows the copy), the pieces counted by whoever reads them. 0, or 1 when
// libtiff does not read its directory or the decoder refuses the page.
int read_tiff_page_header(const byte_source& page, image_header* header);
// A single-page TIFF in memory as the TIFF road holds it, split from a file: stored as it is,
// decoded once by the decoder of stored pages to prove that it decodes as it will be served; or,
// when two of its strips share bytes of the file, a JPEG strip is not a sequential JPEG or its
// facts say so (stored_anew), decoded once into one buffer (a strip that repeats decoded once),
// made into the image and stored as decoded pages are, the page still held.
int read_split_page_header(const uint8_t* data, size_t size, image_header* header,
                           const split_page_facts& facts = {});
// The JPEG made of an old-style JPEG page: decoded by Leptonica only to describe it, stored as it
// is, while the page it was made of (page_size bytes) is still held; or, stored anew, decoded to be
// encoded again.
int read_ojpeg_header(const uint8_t* jpeg, size_t jpeg_size, size_t page_size, image_header* header,
                      bool stored_anew = false);

// What libpng holds while Leptonica decodes a PNG of width x height, of `channels` samples of
// `bits` each: every row of the image (16-bit samples cut to 8) and two rows of the file, beside
// the image Leptonica makes.
uint64_t png_decoder_bytes(uint32_t width, uint32_t height, int bits, int channels);

// True for the TIFF formats of Leptonica (IFF_TIFF, its compressions and IFF_TIFF_JPEG).
bool is_tiff_format(int format);

// 1 with a text that says so in error when the page would cost more than the cap, else 0.
int image_too_large(const image_header& header, char* error);
