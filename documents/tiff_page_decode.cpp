#include "documents/tiff_page_decode.h"

#include "documents/page_cost.h"
#include "documents/tiff_source.h"

#include <leptonica/allheaders.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Leptonica reads no page wider or taller than this.
constexpr uint32_t k_largest_side = 1u << 20;

struct tiff_close {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using tiff_ptr = std::unique_ptr<TIFF, tiff_close>;

struct pix_release {
  void operator()(Pix* pix) const {
    Pix* doomed = pix;
    pixDestroy(&doomed);
  }
};
using pix_ptr = std::unique_ptr<Pix, pix_release>;

// libtiff's complaints about a page are counted, then handed on to the program's handlers, which
// let a few of each page or request pass and count the rest (documents/library_messages.h).
int count_complaint(TIFF*, void* data, const char*, const char*, va_list) {
  ++*static_cast<uint32_t*>(data);
  return 0;
}

// libtiff at a page's first directory; it stays where it is while open.
struct opened_page {
  tiff_view view;
  tiff_ptr tif;
  uint32_t complaints = 0;

  // Mode "r", as Leptonica opens a page: libtiff cuts a single uncompressed strip into pieces. A
  // buffer's strips are read where they lie.
  bool open(const byte_source& in) {
    if (!attach_tiff_view(in, 0, &view)) return false;
    view.mapped = in.data != nullptr;
    tif.reset(open_tiff_view(&view, "r", count_complaint, &complaints, PAGE_DECODED_MAX_BYTES));
    return tif != nullptr;
  }
};

// What pixReadFromTiffStream reads of a directory before it reads pixels.
struct page_fields {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t bits = 1;
  uint16_t samples = 1;
  uint16_t compression = COMPRESSION_NONE;
  int depth = 0;         // of the image made: the bits of one sample, else 32
  int32_t scanline = 0;  // libtiff's row, as Leptonica takes it before it reads
};

void read_fields(TIFF* tif, page_fields* fields) {
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &fields->bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &fields->samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &fields->compression);
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &fields->width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &fields->height);
  fields->depth = fields->samples == 1 ? fields->bits : 32;
  fields->scanline = static_cast<int32_t>(TIFFScanlineSize(tif));
}

// Leptonica's check that libtiff's row holds the samples it expects: as many bytes, or about half
// or two thirds as many (subsampled YCbCr).
bool scanline_fits(const page_fields& fields) {
  const int32_t packed =
      static_cast<int32_t>((uint64_t{fields.bits} * fields.samples * fields.width + 7) / 8);
  const int32_t row = fields.scanline;
  return row == packed || std::abs(2 * row - packed) <= 8 || std::abs(3 * row - 2 * packed) <= 8;
}

// A JPEG-compressed YCbCr page given as RGB by libjpeg: rows of three samples a pixel. The colour
// mode is left as it was.
bool ycbcr_gives_rgb_rows(TIFF* tif, uint32_t width) {
  int mode = JPEGCOLORMODE_RAW;
  TIFFGetField(tif, TIFFTAG_JPEGCOLORMODE, &mode);
  if (TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB) != 1) return false;
  const bool whole = TIFFScanlineSize64(tif) == uint64_t{width} * 3;
  TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, mode);
  return whole;
}

// The resolution as getTiffStreamResolution reads it, in pixels an inch; false when the page
// gives none Leptonica takes.
bool page_resolution(TIFF* tif, l_int32* x, l_int32* y) {
  uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  float fx = 0, fy = 0;
  const bool found_x = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &fx) != 0;
  const bool found_y = TIFFGetField(tif, TIFFTAG_YRESOLUTION, &fy) != 0;
  if (!found_x && !found_y) return false;
  if ((found_x && std::isnan(fx)) || (found_y && std::isnan(fy))) return false;
  if (!found_x) fx = fy;
  if (!found_y) fy = fx;
  constexpr float k_largest = static_cast<float>(1L << 29);
  if (fx < 0 || fx > k_largest || fy < 0 || fy > k_largest) return false;
  if (unit == RESUNIT_CENTIMETER) {
    *x = static_cast<l_int32>(2.54 * fx + 0.5);
    *y = static_cast<l_int32>(2.54 * fy + 0.5);
  } else {
    *x = static_cast<l_int32>(fx);
    *y = static_cast<l_int32>(fy);
  }
  return true;
}

// A turn of the image as an orientation asks it: flips, then a quarter turn (1 clockwise, -1
// counter-clockwise).
struct page_turn {
  bool flip_rows;     // top to bottom
  bool flip_columns;  // left to right
  int quarter;
};
// Leptonica's turns for rows read as they are stored, by orientation 1 to 8.
constexpr page_turn k_row_turns[8] = {{false, false, 0}, {false, true, 0},  {true, true, 0},
                                      {true, false, 0},  {false, true, -1}, {false, false, 1},
                                      {false, true, 1},  {false, false, -1}};
// Leptonica's turns after libtiff's RGBA reader, which has flipped the raster itself.
constexpr page_turn k_raster_turns[8] = {{false, false, 0}, {false, false, 0}, {false, false, 0},
                                         {false, false, 0}, {false, true, -1}, {false, true, 1},
                                         {true, false, 1},  {false, true, -1}};
// The flips libtiff's RGBA reader makes to give the raster from its top left.
constexpr page_turn k_raster_flips[8] = {{false, false, 0}, {false, true, 0},  {true, true, 0},
                                         {true, false, 0},  {false, false, 0}, {false, true, 0},
                                         {true, true, 0},   {true, false, 0}};

// The image turned as the page's orientation says, as Leptonica turns it; the RGB rows turned as
// they would come out of libtiff's RGBA reader. nullptr when a turn fails.
Pix* turn_page(TIFF* tif, pix_ptr pix, bool as_raster) {
  uint16_t orientation = 0;
  if (!TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) || orientation < 1 || orientation > 8)
    return pix.release();
  page_turn turn = (as_raster ? k_raster_turns : k_row_turns)[orientation - 1];
  if (as_raster) {
    // libtiff's flips come first; flips commute, so each pair is one flip or none.
    const page_turn& flips = k_raster_flips[orientation - 1];
    turn.flip_rows = turn.flip_rows != flips.flip_rows;
    turn.flip_columns = turn.flip_columns != flips.flip_columns;
  }
  if (turn.flip_rows && pixFlipTB(pix.get(), pix.get()) == nullptr) return nullptr;
  if (turn.flip_columns && pixFlipLR(pix.get(), pix.get()) == nullptr) return nullptr;
  if (turn.quarter != 0) return pixRotate90(pix.get(), turn.quarter);
  return pix.release();
}

// What pixReadFromTiffStream does with the pixels it read, then pixReadMemTiff: the resolution,
// the colour table (taken away at 1 bit) or the inversion its photometry asks, the orientation,
// the text and the input format.
Pix* finish_page(TIFF* tif, pix_ptr pix, const page_fields& fields, bool as_raster) {
  l_int32 x = 0, y = 0;
  if (page_resolution(tif, &x, &y)) {
    pixSetXRes(pix.get(), x);
    pixSetYRes(pix.get(), y);
  }
  uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
    if (fields.bits > 8) return nullptr;
    PIXCMAP* table = pixcmapCreate(fields.bits);
    if (table == nullptr) return nullptr;
    for (int i = 0; i < 1 << fields.bits; ++i)
      pixcmapAddColor(table, red[i] >> 8, green[i] >> 8, blue[i] >> 8);
    // The image owns the table, whether it takes it or not.
    if (pixSetColormap(pix.get(), table) != 0) return nullptr;
    if (fields.bits == 1) {
      pix.reset(pixRemoveColormap(pix.get(), REMOVE_CMAP_BASED_ON_SRC));
      if (pix == nullptr) return nullptr;
    }
  } else {
    uint16_t photometry = PHOTOMETRIC_MINISBLACK;
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometry)) {
      // Fax pages are white on black unless they say otherwise.
      const uint16_t c = fields.compression;
      photometry = c == COMPRESSION_CCITTFAX3 || c == COMPRESSION_CCITTFAX4 ||
                           c == COMPRESSION_CCITTRLE || c == COMPRESSION_CCITTRLEW
                       ? PHOTOMETRIC_MINISWHITE
                       : PHOTOMETRIC_MINISBLACK;
    }
    if ((fields.depth == 1 && photometry == PHOTOMETRIC_MINISBLACK) ||
        (fields.depth == 8 && photometry == PHOTOMETRIC_MINISWHITE))
      pixInvert(pix.get(), pix.get());
  }
  pix_ptr turned(turn_page(tif, std::move(pix), as_raster));
  if (turned == nullptr) return nullptr;
  char* text = nullptr;
  TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text);
  if (text != nullptr) pixSetText(turned.get(), text);
  pixSetInputFormat(turned.get(), IFF_TIFF);
  return turned.release();
}

// Rows as libtiff gives them, put into Leptonica's image as pixReadFromTiffStream puts them: one
// sample copied as it is (its words' byte order set afterwards), gray with alpha as 32-bit colour
// with the gray in red, green and blue, RGB as 32-bit colour.
struct page_rows {
  Pix* image = nullptr;
  l_uint32* data = nullptr;
  size_t words = 0;     // a row of the image
  size_t scanline = 0;  // what libtiff gives of a row
  uint32_t width = 0;
  uint16_t samples = 1;
  bool rgb = false;
  std::vector<uint8_t> line;  // Leptonica's row buffer, zeroed beyond what libtiff writes

  bool make(const page_fields& fields, tiff_page_road road, size_t row_bytes) {
    image = pixCreate(static_cast<l_int32>(fields.width), static_cast<l_int32>(fields.height),
                      fields.depth);
    if (image == nullptr) return false;
    if (fields.samples == 2) pixSetSpp(image, 4);
    data = pixGetData(image);
    words = static_cast<size_t>(pixGetWpl(image));
    scanline = row_bytes;
    width = fields.width;
    samples = fields.samples;
    rgb = road == tiff_page_road::rgb;
    line.assign(std::max(4 * words, scanline), 0);
    return true;
  }

  void put(uint32_t y) {
    l_uint32* row = data + y * words;
    const uint8_t* from = line.data();
    if (rgb) {
      for (uint32_t x = 0; x < width; ++x, from += 3)
        row[x] = l_uint32{from[0]} << L_RED_SHIFT | l_uint32{from[1]} << L_GREEN_SHIFT |
                 l_uint32{from[2]} << L_BLUE_SHIFT;
    } else if (samples == 1) {
      std::memcpy(row, from, std::min(scanline, 4 * words));
    } else {
      for (uint32_t x = 0; x < width; ++x, from += 2) {
        l_uint32* pixel = row + x;
        SET_DATA_BYTE(pixel, COLOR_RED, from[0]);
        SET_DATA_BYTE(pixel, COLOR_GREEN, from[0]);
        SET_DATA_BYTE(pixel, COLOR_BLUE, from[0]);
        SET_DATA_BYTE(pixel, L_ALPHA_CHANNEL, from[1]);
      }
    }
  }

  // Leptonica keeps one sample in its words' order.
  void finish(const page_fields& fields) {
    if (fields.samples != 1) return;
    if (fields.bits <= 8)
      pixEndianByteSwap(image);
    else
      pixEndianTwoByteSwap(image);
  }
};

// The page read a row at a time from libtiff.
tiff_page_decoding read_rows(TIFF* tif, const page_fields& fields, tiff_page_road road) {
  tiff_page_decoding out;
  if (road == tiff_page_road::rgb) {
    uint16_t photometric = PHOTOMETRIC_RGB;
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    if (photometric == PHOTOMETRIC_YCBCR)
      TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  const tmsize_t scanline = TIFFScanlineSize(tif);
  page_rows rows;
  if (scanline <= 0 || !rows.make(fields, road, static_cast<size_t>(scanline))) {
    out.result = scanline <= 0 ? TIFF_RAW_UNDECODABLE : TIFF_ERR_MEMORY;
    return out;
  }
  pix_ptr image(rows.image);
  for (uint32_t y = 0; y < fields.height; ++y) {
    if (TIFFReadScanline(tif, rows.line.data(), y, 0) < 0) {
      out.result = TIFF_RAW_UNDECODABLE;
      return out;
    }
    rows.put(y);
  }
  rows.finish(fields);
  out.image = finish_page(tif, std::move(image), fields, road == tiff_page_road::rgb);
  if (out.image == nullptr) out.result = TIFF_RAW_UNDECODABLE;
  return out;
}

// Leptonica's own reader over the source: from a buffer as pixReadMemTiff reads it, else through
// a stream over the source.
Pix* leptonica_page(const byte_source& in) {
  if (in.data != nullptr) return pixReadMemTiff(in.data, in.size, 0);
  tiff_view view;
  if (!attach_tiff_view(in, 0, &view)) return nullptr;
  FILE* stream = open_tiff_view_stream(&view);
  if (stream == nullptr) return nullptr;
  Pix* page = pixReadStreamTiff(stream, 0);
  std::fclose(stream);
  if (page != nullptr) pixSetInputFormat(page, IFF_TIFF);
  return page;
}

using decoded_rows = std::unique_ptr<uint8_t, decltype(&std::free)>;

// The page of a directory that read_tiff_page_raw decoded into one buffer (`decoded`, let go once
// its rows are in the image), made into the image.
tiff_page_decoding rows_of_raw(TIFF* tif, const page_fields& fields, tiff_page_road road,
                               const tiff_raw_page& raw, decoded_rows& decoded) {
  tiff_page_decoding out;
  page_rows rows;
  if (!rows.make(fields, road, raw.scanline_size)) {
    out.result = TIFF_ERR_MEMORY;
    return out;
  }
  pix_ptr image(rows.image);
  for (uint32_t y = 0; y < fields.height; ++y) {
    std::memcpy(rows.line.data(), raw.buffer + size_t{y} * raw.scanline_size, raw.scanline_size);
    rows.put(y);
  }
  decoded.reset();
  rows.finish(fields);
  out.image = finish_page(tif, std::move(image), fields, road == tiff_page_road::rgb);
  if (out.image == nullptr) out.result = TIFF_RAW_UNDECODABLE;
  return out;
}

template <typename Body>
tiff_page_decoding guard_memory(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    tiff_page_decoding out;
    out.result = TIFF_ERR_MEMORY;
    return out;
  }
}

// The road's decoding of an opened page; nothing for Leptonica's road, which the caller takes.
tiff_page_decoding decode_rows_road(TIFF* tif, tiff_page_road road) {
  tiff_page_decoding out;
  if (road == tiff_page_road::refused) {
    out.result = TIFF_RAW_LAYOUT;
    return out;
  }
  page_fields fields;
  read_fields(tif, &fields);
  return read_rows(tif, fields, road);
}

}  // namespace

tiff_page_road tiff_page_road_of(TIFF* tif) {
  uint16_t format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  if (format != SAMPLEFORMAT_UINT || TIFFIsTiled(tif)) return tiff_page_road::refused;
  page_fields fields;
  read_fields(tif, &fields);
  if (fields.compression == COMPRESSION_OJPEG || fields.compression == COMPRESSION_WEBP)
    return tiff_page_road::refused;
  const uint16_t bits = fields.bits, samples = fields.samples;
  if ((bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) ||
      (samples == 2 && bits != 8) || samples < 1 || samples > 4)
    return tiff_page_road::refused;
  if (fields.width == 0 || fields.height == 0 || fields.width > k_largest_side ||
      fields.height > k_largest_side || !scanline_fits(fields))
    return tiff_page_road::refused;
  if (samples <= 2) return tiff_page_road::samples;
  uint16_t planar = PLANARCONFIG_CONTIG, extra = 0, photometric = 0;
  uint16_t* extra_kinds = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &extra_kinds);
  const bool photometric_given = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 0;
  if (samples != 3 || bits != 8 || planar != PLANARCONFIG_CONTIG || extra != 0 ||
      !photometric_given)
    return tiff_page_road::leptonica;
  if (photometric == PHOTOMETRIC_RGB && fields.scanline == static_cast<int32_t>(3 * fields.width))
    return tiff_page_road::rgb;
  if (photometric == PHOTOMETRIC_YCBCR && fields.compression == COMPRESSION_JPEG &&
      ycbcr_gives_rgb_rows(tif, fields.width))
    return tiff_page_road::rgb;
  return tiff_page_road::leptonica;
}

tiff_page_decoding decode_tiff_source(const byte_source& in) {
  return guard_memory([&] {
    tiff_page_decoding out;
    tiff_page_road road = tiff_page_road::refused;
    {
      opened_page page;
      if (!page.open(in)) {
        out.result = TIFF_ERR_OPEN;
        out.complaints = page.complaints;
        return out;
      }
      road = tiff_page_road_of(page.tif.get());
      if (road != tiff_page_road::leptonica) {
        out = decode_rows_road(page.tif.get(), road);
        out.complaints = page.complaints;
        return out;
      }
    }
    out.image = leptonica_page(in);
    if (out.image == nullptr) out.result = TIFF_RAW_UNDECODABLE;
    return out;
  });
}

Pix* decode_tiff_page_mem(const uint8_t* bytes, size_t size) {
  if (bytes == nullptr) return nullptr;
  return decode_tiff_source(byte_source::of_memory(bytes, size)).image;
}

tiff_page_decoding decode_tiff_page_once(const uint8_t* bytes, size_t size) {
  const byte_source in = byte_source::of_memory(bytes, size);
  return guard_memory([&] {
    tiff_page_decoding out;
    opened_page page;
    if (bytes == nullptr || !page.open(in)) {
      out.result = TIFF_ERR_OPEN;
      out.complaints = page.complaints;
      return out;
    }
    TIFF* tif = page.tif.get();
    const tiff_page_road road = tiff_page_road_of(tif);
    if (road == tiff_page_road::leptonica) {
      out.image = leptonica_page(in);
      if (out.image == nullptr) out.result = TIFF_RAW_UNDECODABLE;
      return out;
    }
    page_fields fields;
    read_fields(tif, &fields);
    uint16_t photometric = 0;
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    // read_tiff_page_raw has libjpeg give YCbCr as RGB, which only the RGB road reads so; it
    // takes no page without RowsPerStrip (one strip) or of planes stored apart: those are read
    // a row at a time, each strip once.
    tiff_raw_page raw{};
    int rc = road == tiff_page_road::refused ||
                     (road == tiff_page_road::samples && photometric == PHOTOMETRIC_YCBCR)
                 ? TIFF_RAW_LAYOUT
                 : read_tiff_page_raw(tif, 1, &raw);
    decoded_rows decoded(raw.buffer, &std::free);
    if (rc == TIFF_RAW_LAYOUT) {
      decoded.reset();
      if (!TIFFSetDirectory(tif, 0)) {
        out.result = TIFF_RAW_UNDECODABLE;
      } else {
        out = decode_rows_road(tif, road);
      }
    } else if (rc != 0) {
      out.result = rc;
    } else {
      out = rows_of_raw(tif, fields, road, raw, decoded);
    }
    out.complaints = page.complaints;
    return out;
  });
}
