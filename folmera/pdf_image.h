// Image classification and the TIFF files made from page images: CCITT data wrapped as stored,
// everything else written as uncompressed 8-bit gray or RGB.
#pragma once

#include "folmera/folmera.h"

#include <cstdint>

struct folmera_pdf;
struct pdfFile;
struct pdfInputStream;
struct pdfValue;

enum pdfImageClass : int32_t {
  PDFIMAGE_CLASS_NONE = 0,
  PDFIMAGE_CLASS_CCITT = 1,
  PDFIMAGE_CLASS_DCT = 2,
  PDFIMAGE_CLASS_GRAY_1BIT = 3,
  PDFIMAGE_CLASS_GRAY = 4,
  PDFIMAGE_CLASS_RGB = 5,
  PDFIMAGE_CLASS_CMYK = 6,
  PDFIMAGE_CLASS_INDEXED = 7,
  PDFIMAGE_CLASS_MASKED = 8,
};

// Prefix filters before an image's own filter.
inline constexpr int32_t PDFIMAGE_PREFIX_NONE = 0;
inline constexpr int32_t PDFIMAGE_PREFIX_FLATE = 1;
inline constexpr int32_t PDFIMAGE_PREFIX_LZW = 2;

// What the reader holds for one image while it makes its TIFF never passes this many bytes: the
// TIFF, with the JPEG data and libjpeg's memory for a DCT image, or with the decoding stages'
// buffers for the others.
inline constexpr uint64_t PDF_IMAGE_MAX_BYTES = FOLMERA_IMAGE_MAX_BYTES;

inline constexpr uint32_t PDF_TIFF_DATA_OFFSET = 222;
inline constexpr uint32_t PDF_TIFF_RGB_DATA_OFFSET = 228;

struct pdfImageRecord {
  int32_t width;
  int32_t height;
  int32_t bits_per_component;
  int32_t samples;
  int32_t x_resolution;  // pixels per inch, 0 unknown (written as 200)
  int32_t y_resolution;
};

int image_has_mask(const pdfValue* image);
// The class; *colour_space is the value used, to be freed by the caller when *fetched is set.
int32_t classify_pdf_image(pdfFile* document, pdfValue* image, pdfValue** colour_space,
                           int32_t* fetched, int32_t* prefix);
int32_t create_bw_tiffbuffer(pdfFile* document, pdfValue* image, const pdfImageRecord* record,
                             uint8_t** tiff, uint32_t* size);
int32_t create_indexed_bw_tiffbuffer(const uint8_t* data, uint32_t data_size,
                                     const pdfImageRecord* record, const uint8_t* palette,
                                     uint8_t** tiff, uint32_t* size);
// data_size bytes of pixels; bytes the image needs beyond them are 0.
int32_t create_jpeg_tiff(const uint8_t* pixels, uint64_t data_size, const pdfImageRecord* record,
                         uint8_t** tiff, uint32_t* size);
int32_t pdf_decompress_jpeg(const uint8_t* data, uint32_t size, int32_t colour_transform,
                            uint8_t** pixels, uint32_t* pixel_size, pdfImageRecord* record);
void image_resolution(folmera_pdf* pdf, pdfImageRecord* record);
int32_t round_resolution(int32_t value);
// The TIFF of the loaded image of the handle; NULL on failure. caller: the export's name.
uint8_t* pdf_image_tiff(folmera_pdf* pdf, const char* caller, uint32_t* size);
// The reader that holds a stream's stored data, when Length bytes from its data offset lie
// inside that file; else a recorded failure.
int32_t stored_data_reader(pdfFile* document, const pdfValue* image, const char* caller,
                           pdfInputStream** reader);
// 64-bit product of the three, or 0 when a factor is not positive or it exceeds the cap.
uint64_t image_bytes(int64_t width, int64_t height, int64_t samples);
