// Why a file that Leptonica did not decode gave no image, for the text its failure is posted with:
// pixRead says only that it read nothing, whether the file is missing, empty or damaged.
#pragma once

#include <cstddef>
#include <cstdint>

// The reason, into reason (size bytes): "the file is missing (%ld) %s" or "the file cannot be
// opened (%ld) %s" with the system's error, "the file is empty", "the JPEG data are corrupt (...)"
// with libjpeg's words, or the decoder's own message (libjpeg's or libpng's); empty when none of
// these says more (a file that is no image Leptonica knows).
//
// With pixels, the file's header was read and passed the cost cap (image_header.h), and its image
// is decoded again, a row at a time, up to its decoder's first complaint: at most the work and
// less than the memory of the decode that failed. Without, only its header is read.
void decode_failure_reason(const char* path, bool pixels, char* reason, size_t size);

// The same of a JPEG in memory, as Leptonica reads a buffer: "the JPEG data are corrupt (...)" or
// libjpeg's own message; empty when libjpeg reads it without a complaint.
void jpeg_failure_reason(const uint8_t* jpeg, size_t jpeg_size, bool pixels, char* reason,
                         size_t size);
