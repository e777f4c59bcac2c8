/*
 * Builds TIFF and JPEG byte images for the document tests and judges results with libtiff.
 * build_tiff lays out hand-specified pages, so tests can place strips and tag values anywhere,
 * even outside the file. libtiff_file writes well-formed files through libtiff from image plans
 * whose pixels come from plan_pixels. relayout_tiff, page_places and strips_outside read a
 * little-endian file back and move or damage its parts. decode_pages and page_count reopen bytes
 * through libtiff in a temporary directory, and the JPEG helpers make a JPEG with libjpeg and walk
 * or edit its marker segments.
 */
#include "tests/documents/tiff_fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <sys/wait.h>

#include <jpeglib.h>
#include <tiffio.h>

namespace fixtures {

namespace {

// Appends the low size bytes of value: 0x0102 with size 2 gives 01 02 big-endian and 02 01
// little-endian.
void put(bytes& out, uint64_t value, unsigned size, bool big) {
  for (unsigned i = 0; i < size; ++i) {
    unsigned shift = 8 * (big ? size - 1 - i : i);
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

// Bytes per element of a field type; any type not listed counts as one byte.
unsigned element_size(uint16_t type) {
  switch (type) {
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
      return 4;
    case 5:
    case 10:
    case 12:
      return 8;
    default:
      return 1;
  }
}

// Types 5 and 10 store each element as two 32-bit values, so each entry of values takes 4 bytes;
// type 12 joins each pair high word first into 8 bytes and drops an odd last value.
bytes encode_values(const tag& t, bool big) {
  bytes out;
  if (t.type == 5 || t.type == 10) {
    for (uint32_t v : t.values) put(out, v, 4, big);
  } else if (t.type == 12) {
    for (size_t i = 0; i + 1 < t.values.size(); i += 2) {
      put(out, uint64_t{t.values[i]} << 32 | t.values[i + 1], 8, big);
    }
  } else {
    for (uint32_t v : t.values) put(out, v, element_size(t.type), big);
  }
  return out;
}

// For pair types the count is half the values: {300, 1} as type 5 is one element.
uint32_t element_count(const tag& t) {
  bool pairs = t.type == 5 || t.type == 10 || t.type == 12;
  return static_cast<uint32_t>(pairs ? t.values.size() / 2 : t.values.size());
}

void pad_even(bytes& data) {
  if (data.size() % 2) data.push_back(0);
}

}  // namespace

// Overwrites four bytes in place; data must already reach at + 4.
void put32(bytes& data, size_t at, uint32_t value, bool big) {
  bytes b;
  put(b, value, 4, big);
  std::copy(b.begin(), b.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
}

// Like get16, reads through at(), so a short buffer throws out_of_range instead of reading past
// the end.
uint32_t get32(const bytes& d, size_t at, bool big) {
  uint32_t v = 0;
  for (unsigned i = 0; i < 4; ++i) v |= uint32_t{d.at(at + i)} << (8 * (big ? 3 - i : i));
  return v;
}

uint16_t get16(const bytes& d, size_t at, bool big) {
  return static_cast<uint16_t>(big ? d.at(at) << 8 | d.at(at + 1) : d.at(at + 1) << 8 | d.at(at));
}

// Each page is laid out as optional interchange bytes, its strips, a pad to even, its directory,
// then that directory's out-of-line values. The header's first-directory pointer starts at 0, and
// link_at names the pointer slot to patch with the next directory's offset: 4 in the header at
// first, then the previous page's next-pointer slot.
built build_tiff(bool big, const std::vector<page>& pages) {
  built b;
  bytes& d = b.data;
  d.push_back(big ? 0x4D : 0x49);
  d.push_back(big ? 0x4D : 0x49);
  put(d, 42, 2, big);
  put(d, 0, 4, big);
  size_t link_at = 4;
  for (const page& p : pages) {
    uint32_t interchange_offset = 0, interchange_length = 0;
    if (p.jpeg == jpeg_data::separate) {
      interchange_offset = static_cast<uint32_t>(d.size());
      interchange_length = static_cast<uint32_t>(p.interchange.size());
      d.insert(d.end(), p.interchange.begin(), p.interchange.end());
    }
    std::vector<uint32_t> offsets, counts;
    for (const bytes& s : p.strips) {
      offsets.push_back(static_cast<uint32_t>(d.size()));
      counts.push_back(static_cast<uint32_t>(s.size()));
      d.insert(d.end(), s.begin(), s.end());
    }
    // With single_strip the interchange tags point at the first strip itself, and no separate copy
    // is written.
    if (p.jpeg == jpeg_data::single_strip) {
      interchange_offset = offsets.at(0);
      interchange_length = counts.at(0);
    }
    pad_even(d);

    std::vector<tag> tags = p.tags;
    // Pages with strip_tables false bring their own 273 and 279 entries, which may point anywhere.
    if (p.strip_tables) {
      tags.push_back({273, p.strip_table_type, offsets});
      tags.push_back({279, p.strip_table_type, counts});
    }
    if (p.jpeg != jpeg_data::none) {
      tags.push_back({513, 4, {interchange_offset}});
      tags.push_back({514, 4, {interchange_length}});
    }
    // Entries go out in ascending tag order; stable_sort keeps duplicate numbers in the order
    // given.
    std::stable_sort(tags.begin(), tags.end(),
                     [](const tag& a, const tag& b) { return a.number < b.number; });

    uint32_t ifd = static_cast<uint32_t>(d.size());
    put32(d, link_at, ifd, big);
    b.ifd_offsets.push_back(ifd);
    bytes dir, values;
    put(dir, tags.size(), 2, big);
    // Values start after the count, the 12-byte entries and the next pointer: a directory at 100
    // with 3 tags puts them at 142.
    uint32_t values_at = ifd + 2 + 12 * static_cast<uint32_t>(tags.size()) + 4;
    for (const tag& t : tags) {
      put(dir, t.number, 2, big);
      put(dir, t.type, 2, big);
      // A raw_field is written verbatim, with raw_count if set, and no value bytes, letting a test
      // point a tag at any offset.
      if (t.raw_field) {
        put(dir, t.raw_count.value_or(element_count(t)), 4, big);
        put(dir, *t.raw_field, 4, big);
        continue;
      }
      bytes v = encode_values(t, big);
      put(dir, element_count(t), 4, big);
      // Values up to four bytes sit inline, zero-padded; longer ones go to values at an offset,
      // each padded to even length.
      if (v.size() <= 4) {
        v.resize(4, 0);
        dir.insert(dir.end(), v.begin(), v.end());
      } else {
        put(dir, values_at + values.size(), 4, big);
        values.insert(values.end(), v.begin(), v.end());
        pad_even(values);
      }
    }
    // dir lacks the next pointer here, so ifd + dir.size() is that slot's offset.
    link_at = ifd + dir.size();
    b.next_pointer_at.push_back(static_cast<uint32_t>(link_at));
    put(dir, 0, 4, big);
    d.insert(d.end(), dir.begin(), dir.end());
    d.insert(d.end(), values.begin(), values.end());
  }
  return b;
}

page plain_page(uint32_t width, uint32_t height, const bytes& strip) {
  page p;
  p.tags = {
      {256, 4, {width}}, {257, 4, {height}}, {258, 3, {1}},      {259, 3, {1}},
      {262, 3, {0}},     {278, 4, {height}}, {282, 5, {300, 1}}, {283, 5, {300, 1}},
  };
  p.strips = {strip};
  return p;
}

// Strip count rounds up: height 10 with 4 rows per strip gives 3. Every strip offset is at and
// every count is count, so all strips name the same bytes. build_tiff puts the first page's data
// straight after the 8-byte header, so callers pass at = 8 and give data only to page 0.
page gray_strips_at(uint32_t width, uint32_t height, uint32_t rows_per_strip, uint16_t compression,
                    uint32_t at, uint32_t count, const bytes& data) {
  uint32_t strips = (height + rows_per_strip - 1) / rows_per_strip;
  page p;
  p.tags = {{256, 4, {width}},
            {257, 4, {height}},
            {258, 3, {8}},
            {259, 3, {compression}},
            {262, 3, {1}},
            {273, 4, std::vector<uint32_t>(strips, at)},
            {277, 3, {1}},
            {278, 4, {rows_per_strip}},
            {279, 4, std::vector<uint32_t>(strips, count)}};
  p.strip_tables = false;
  if (!data.empty()) p.strips = {data};
  return p;
}

// Both strip tables of every page are entries 2-byte values at offset 8, where page 0 writes
// table. Each even byte is 8, so every little-endian value is 8 and each strip is 8 bytes at
// offset 8: entries 3 starts 08 00 08 00 08 00 then zeros.
bytes pages_naming_one_table(int pages, uint32_t entries) {
  bytes table(4 * size_t{entries}, 0);
  for (uint32_t i = 0; i < entries; ++i) table[2 * i] = 8;
  std::vector<page> all;
  for (int p = 0; p < pages; ++p) {
    page one;
    one.tags = {{256, 4, {8}}, {257, 4, {entries}}, {258, 3, {8}},
                {259, 3, {1}}, {262, 3, {1}},       {273, 3, {}, entries, 8},
                {277, 3, {1}}, {278, 4, {1}},       {279, 3, {}, entries, 8}};
    one.strip_tables = false;
    if (p == 0) one.strips = {table};
    all.push_back(one);
  }
  return build_tiff(false, all).data;
}

// A gradient x * 128 / side + y * 64 / side, below 192 so it fits a byte; side 4 at x 1, y 1 gives
// 32 + 16 = 48.
bytes smooth_gray(uint32_t side) {
  bytes rows(size_t{side} * side);
  for (size_t i = 0; i < rows.size(); ++i)
    rows[i] = static_cast<uint8_t>(i % side * 128 / side + i / side * 64 / side);
  return rows;
}

// Three xorshift steps per sample from a fixed seed, keeping the top byte, so equal sides give
// equal bytes.
bytes noise_gray(uint32_t side) {
  bytes rows(size_t{side} * side);
  uint32_t state = 2463534242u;
  for (uint8_t& sample : rows) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    sample = static_cast<uint8_t>(state >> 24);
  }
  return rows;
}

// Half a noise image becomes one block at offset 8; with side / 2 rows per strip each page has
// strips all naming it, e.g. side 8 gives 32 bytes and 2 strips.
bytes pages_naming_one_strip_twice(int pages, uint32_t side) {
  bytes half = noise_gray(side);
  half.resize(half.size() / 2);
  std::vector<page> all;
  for (int p = 0; p < pages; ++p)
    all.push_back(gray_strips_at(side, side, side / 2, 1, 8, static_cast<uint32_t>(half.size()),
                                 p == 0 ? half : bytes{}));
  return build_tiff(false, all).data;
}

// One strip of all rows, written once with page 0 at offset 8 and named by every page.
bytes pages_naming_one_strip(int pages, uint32_t side) {
  const bytes rows = smooth_gray(side);
  std::vector<page> all;
  for (int p = 0; p < pages; ++p)
    all.push_back(gray_strips_at(side, side, side, 1, 8, static_cast<uint32_t>(rows.size()),
                                 p == 0 ? rows : bytes{}));
  return build_tiff(false, all).data;
}

// ---- libtiff-written files ----

temp_dir::temp_dir() {
  // TMPDIR is used when set and non-empty; mkdtemp rewrites the X characters in place, hence the
  // mutable buffer.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quill_tiff_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Errors go into ec, so the destructor never throws.
temp_dir::~temp_dir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Truncates any existing file; write failures are not reported.
void write_file(const std::filesystem::path& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

bytes read_file(const std::filesystem::path& path) {
  // In one read: a byte at a time, a page of hundreds of MB takes the sanitized build minutes.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // A missing file or a failed read gives an empty result, the same as an empty file.
  if (!in) return {};
  bytes data(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return in ? data : bytes{};
}

// Returns the rchar field of Linux /proc/self/io, the bytes this process has read, or 0 when the
// file or field is absent.
uint64_t process_bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value)
    if (name == "rchar:") return value;
  return 0;
}

// Runs command through the shell with stderr merged into the output; returns the exit status, or
// -1 if the pipe fails or the command did not exit normally.
int run(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// G4 pages are one bit per pixel, most significant bit first, in rows of (width + 7) / 8 bytes,
// with 4-by-3 cells flipped by seed: x 5, y 0, seed 0 sets 0x04 in byte 0. Other pages are 8-bit
// samples, plane by plane when separate_planes is set, else interleaved.
bytes plan_pixels(const image_plan& s) {
  bytes px;
  if (s.compression == codec::g4) {
    uint32_t row_bytes = (s.width + 7) / 8;
    px.assign(size_t{row_bytes} * s.height, 0);
    for (uint32_t y = 0; y < s.height; ++y)
      for (uint32_t x = 0; x < s.width; ++x)
        if (((x / 4 + y / 3 + s.seed) & 1) != 0)
          px[y * row_bytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return px;
  }
  auto sample = [&](uint32_t x, uint32_t y, uint32_t c) {
    if (s.compression == codec::jpeg_ycbcr) {  // smooth, so that the lossy round trip stays close
      return static_cast<uint8_t>(c == 0 ? x * 3 + s.seed : c == 1 ? y * 4 : 128 + (x + y) / 2);
    }
    return static_cast<uint8_t>(x * 3 + y * 5 + c * 70 + s.seed * 17);
  };
  if (s.separate_planes) {
    for (uint32_t c = 0; c < s.samples; ++c)
      for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x) px.push_back(sample(x, y, c));
  } else {
    for (uint32_t y = 0; y < s.height; ++y)
      for (uint32_t x = 0; x < s.width; ++x)
        for (uint32_t c = 0; c < s.samples; ++c) px.push_back(sample(x, y, c));
  }
  return px;
}

// Writes through libtiff, "wb" big-endian or "wl" little-endian; read_file runs before dir is
// removed.
bytes libtiff_file(bool big, const std::vector<image_plan>& pages) {
  temp_dir dir;
  std::string path = dir.file("made.tif").string();
  TIFF* tif = TIFFOpen(path.c_str(), big ? "wb" : "wl");
  if (tif == nullptr) throw std::runtime_error("TIFFOpen failed");
  for (const image_plan& s : pages) {
    bool bilevel = s.compression == codec::g4;
    bool jpeg = s.compression == codec::jpeg_ycbcr;
    // JPEG pages always get three samples, and written carries that count so plan_pixels sizes
    // rows to match.
    uint16_t samples = jpeg ? 3 : s.samples;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG,
                 s.separate_planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 200.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_SOFTWARE, "quill tests");
    uint16_t photometric = bilevel        ? PHOTOMETRIC_MINISWHITE
                           : samples == 3 ? PHOTOMETRIC_RGB
                           : s.palette    ? PHOTOMETRIC_PALETTE
                                          : PHOTOMETRIC_MINISBLACK;
    if (!s.icc.empty())
      TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(s.icc.size()), s.icc.data());
    if (s.palette) {
      std::vector<uint16_t> red(256), green(256), blue(256);
      for (uint32_t i = 0; i < 256; ++i) {
        red[i] = static_cast<uint16_t>(i * 257);
        green[i] = static_cast<uint16_t>((255 - i) * 257);
        blue[i] = static_cast<uint16_t>((i * 7 % 256) * 257);
      }
      TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
    }
    uint16_t compression = COMPRESSION_NONE;
    switch (s.compression) {
      case codec::none:
        break;
      case codec::lzw:
        compression = COMPRESSION_LZW;
        break;
      case codec::deflate:
        compression = COMPRESSION_ADOBE_DEFLATE;
        break;
      case codec::g4:
        compression = COMPRESSION_CCITTFAX4;
        break;
      case codec::jpeg_ycbcr:
        compression = COMPRESSION_JPEG;
        photometric = PHOTOMETRIC_YCBCR;
        break;
    }
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    // With JPEGCOLORMODE_RGB libtiff accepts RGB scanlines and converts them to YCbCr itself.
    if (jpeg) {
      TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
      TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    // rows_per_strip 0 means one strip for the whole page.
    uint32_t rows = s.rows_per_strip ? s.rows_per_strip : s.height;
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
    image_plan written = s;
    written.samples = samples;
    bytes px = plan_pixels(written);
    // Width 10 gives 2 bytes bilevel, 30 for three interleaved samples, 10 per separate plane;
    // planes follow each other in px.
    size_t row_bytes =
        bilevel ? (s.width + 7) / 8 : size_t{s.width} * (s.separate_planes ? 1 : samples);
    uint16_t planes = s.separate_planes ? samples : 1;
    for (uint16_t plane = 0; plane < planes; ++plane) {
      for (uint32_t y = 0; y < s.height; ++y) {
        uint8_t* row = px.data() + (size_t{plane} * s.height + y) * row_bytes;
        if (TIFFWriteScanline(tif, row, y, plane) != 1)
          throw std::runtime_error("TIFFWriteScanline failed");
      }
    }
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return read_file(path);
}

namespace {

// One entry with its value bytes copied out, whether inline or behind an offset.
struct relaid_entry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  bytes value;  // its value bytes, inline or out of line
};

struct relaid_page {
  std::vector<relaid_entry> entries;
  std::vector<bytes> strips;
};

constexpr uint16_t k_strip_offsets = 273;
constexpr uint16_t k_strip_byte_counts = 279;

uint32_t value_of(const bytes& data, size_t at, uint16_t type) {
  return type == 3 ? get16(data, at, false) : get32(data, at, false);
}

// Follows the little-endian directory chain from the header until a zero link or 100000 pages.
// Values of up to four bytes come from the entry, longer ones from the stored offset, and one past
// the end throws. The 273 and 279 tables must match in length, and each strip's bytes are copied
// so the page can be placed anywhere.
std::vector<relaid_page> read_relaid_pages(const bytes& tiff) {
  std::vector<relaid_page> pages;
  uint32_t ifd = get32(tiff, 4, false);
  while (ifd != 0 && pages.size() < 100000) {
    relaid_page page;
    uint16_t count = get16(tiff, ifd, false);
    std::vector<uint32_t> offsets, byte_counts;
    for (uint16_t i = 0; i < count; ++i) {
      size_t at = ifd + 2 + 12u * i;
      relaid_entry e{
          get16(tiff, at, false), get16(tiff, at + 2, false), get32(tiff, at + 4, false), {}};
      size_t size = size_t{element_size(e.type)} * e.count;
      size_t from = size > 4 ? get32(tiff, at + 8, false) : at + 8;
      if (from + size > tiff.size()) throw std::runtime_error("relayout_tiff: value outside");
      e.value.assign(tiff.begin() + static_cast<std::ptrdiff_t>(from),
                     tiff.begin() + static_cast<std::ptrdiff_t>(from + size));
      std::vector<uint32_t>* table = e.tag == k_strip_offsets       ? &offsets
                                     : e.tag == k_strip_byte_counts ? &byte_counts
                                                                    : nullptr;
      if (table != nullptr)
        for (uint32_t k = 0; k < e.count; ++k)
          table->push_back(value_of(e.value, size_t{element_size(e.type)} * k, e.type));
      page.entries.push_back(std::move(e));
    }
    if (offsets.size() != byte_counts.size()) throw std::runtime_error("relayout_tiff: strips");
    for (size_t k = 0; k < offsets.size(); ++k)
      page.strips.emplace_back(tiff.begin() + offsets[k],
                               tiff.begin() + offsets[k] + byte_counts[k]);
    pages.push_back(std::move(page));
    ifd = get32(tiff, ifd + 2 + 12u * count, false);
  }
  return pages;
}

}  // namespace

// Two passes: positions for every strip, directory and out-of-line value are chosen first, then
// the file is allocated and filled. With directories_first all directories sit back to back from
// offset 8: two pages of 10 entries put them at 8 and 134, as each takes 2 + 120 + 4 bytes.
// Otherwise each page is strips, a pad to even, directory, then values. Output is always
// little-endian.
bytes relayout_tiff(const bytes& tiff, const layout& how) {
  std::vector<relaid_page> pages = read_relaid_pages(tiff);
  // Strip offsets as LONG, filled in once the strips have their places.
  for (relaid_page& page : pages)
    for (relaid_entry& e : page.entries)
      if (e.tag == k_strip_offsets) {
        // As 4-byte values, two or more strip offsets no longer fit inline and move out of line.
        e.type = 4;
        e.value.assign(size_t{4} * e.count, 0);
      }
  auto directory_size = [](const relaid_page& page) { return 2 + 12 * page.entries.size() + 4; };
  // Places first, then the bytes.
  uint64_t position = 8;
  std::vector<uint64_t> directory_at(pages.size());
  if (how.directories_first)
    for (size_t p = 0; p < pages.size(); ++p) {
      directory_at[p] = position;
      position += directory_size(pages[p]);
    }
  std::vector<std::vector<uint64_t>> strip_at(pages.size()), value_at(pages.size());
  std::vector<std::pair<const relaid_entry*, uint64_t>> written_values;
  for (size_t p = 0; p < pages.size(); ++p) {
    relaid_page& page = pages[p];
    for (const bytes& strip : page.strips) {
      strip_at[p].push_back(position);
      position += strip.size();
    }
    position += position & 1;
    if (!how.directories_first) {
      directory_at[p] = position;
      position += directory_size(page);
    }
    for (relaid_entry& e : page.entries) {
      // This page's strip positions are known now, so offsets are set before the value is compared
      // or placed.
      if (e.tag == k_strip_offsets)
        for (uint32_t k = 0; k < e.count; ++k)
          put32(e.value, 4 * size_t{k}, static_cast<uint32_t>(strip_at[p][k]), false);
      uint64_t at = 0;
      if (e.value.size() > 4) {
        // With share_values, a value matching an earlier one in tag, type and bytes reuses its
        // place; an empty shared_tags allows this for every tag.
        const bool shared =
            how.share_values &&
            (how.shared_tags.empty() || std::find(how.shared_tags.begin(), how.shared_tags.end(),
                                                  e.tag) != how.shared_tags.end());
        auto same = std::find_if(written_values.begin(), written_values.end(), [&](const auto& w) {
          return shared && w.first->tag == e.tag && w.first->type == e.type &&
                 w.first->value == e.value;
        });
        if (same != written_values.end()) {
          at = same->second;
        } else {
          at = position;
          // No entries are added after this, so the stored pointer stays valid.
          written_values.emplace_back(&e, at);
          position += e.value.size() + (e.value.size() & 1);
        }
      }
      // Inline values record 0 and are copied into the entry below.
      value_at[p].push_back(at);
    }
  }
  bytes out(position, 0);
  out[0] = 'I';
  out[1] = 'I';
  out[2] = 42;
  put32(out, 4, static_cast<uint32_t>(directory_at.empty() ? 0 : directory_at[0]), false);
  for (size_t p = 0; p < pages.size(); ++p) {
    const relaid_page& page = pages[p];
    for (size_t k = 0; k < page.strips.size(); ++k)
      std::copy(page.strips[k].begin(), page.strips[k].end(),
                out.begin() + static_cast<std::ptrdiff_t>(strip_at[p][k]));
    size_t at = directory_at[p];
    out[at] = static_cast<uint8_t>(page.entries.size());
    out[at + 1] = static_cast<uint8_t>(page.entries.size() >> 8);
    for (size_t i = 0; i < page.entries.size(); ++i) {
      const relaid_entry& e = page.entries[i];
      size_t entry = at + 2 + 12 * i;
      out[entry] = static_cast<uint8_t>(e.tag);
      out[entry + 1] = static_cast<uint8_t>(e.tag >> 8);
      out[entry + 2] = static_cast<uint8_t>(e.type);
      out[entry + 3] = static_cast<uint8_t>(e.type >> 8);
      put32(out, entry + 4, e.count, false);
      if (e.value.size() > 4) {
        put32(out, entry + 8, static_cast<uint32_t>(value_at[p][i]), false);
        std::copy(e.value.begin(), e.value.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(value_at[p][i]));
      } else {
        std::copy(e.value.begin(), e.value.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(entry + 8));
      }
    }
    // The last page's next pointer is 0.
    put32(out, at + 2 + 12 * page.entries.size(),
          static_cast<uint32_t>(p + 1 < pages.size() ? directory_at[p + 1] : 0), false);
  }
  return out;
}

std::vector<image_plan> three_lzw_plans() {
  std::vector<image_plan> plans;
  for (uint32_t seed = 1; seed <= 3; ++seed)
    plans.push_back({.compression = codec::lzw, .rows_per_strip = 16, .seed = seed});
  return plans;
}

bytes three_lzw_pages() { return libtiff_file(false, three_lzw_plans()); }

// Per directory: start, end past the next pointer, lowest strip offset, and where each strip
// offset is stored. One offset is read from the entry, several from the table it points to, as
// 4-byte values; the walk stops at a zero link or 1000 pages.
std::vector<page_place> page_places(const bytes& tiff) {
  std::vector<page_place> places;
  for (uint32_t at = get32(tiff, 4, false); at != 0 && places.size() < 1000;) {
    uint16_t entries = get16(tiff, at, false);
    page_place place{at, at + 2 + 12u * entries + 4, 0, {}};
    for (uint16_t i = 0; i < entries; ++i) {
      size_t entry = at + 2 + 12u * i;
      if (get16(tiff, entry, false) != 273) continue;
      uint32_t count = get32(tiff, entry + 4, false);
      for (uint32_t s = 0; s < count; ++s) {
        size_t value_at = count == 1 ? entry + 8 : get32(tiff, entry + 8, false) + 4u * s;
        uint32_t offset = get32(tiff, value_at, false);
        place.data = s == 0 ? offset : std::min(place.data, offset);
        place.strip_offsets_at.push_back(static_cast<uint32_t>(value_at));
      }
    }
    places.push_back(place);
    at = get32(tiff, place.directory_end - 4, false);
  }
  return places;
}

// With last_only only the last offset moves, to ten bytes before the end, so a longer strip
// overruns the file; otherwise offset i becomes size + 8 + 1000 * i, so a 5000-byte file gets
// 5008, 6008 and so on.
bytes strips_outside(const bytes& tiff, size_t page, bool last_only) {
  bytes moved = tiff;
  const std::vector<uint32_t> at = page_places(tiff).at(page).strip_offsets_at;
  const auto size = static_cast<uint32_t>(tiff.size());
  for (size_t i = last_only && !at.empty() ? at.size() - 1 : 0; i < at.size(); ++i)
    put32(moved, at[i], last_only ? size - 10 : size + 8 + 1000 * static_cast<uint32_t>(i), false);
  return moved;
}

namespace {
// libtiff over a temp copy, so that the judge shares no code with what it judges.
template <typename Fn>
void with_libtiff(const bytes& tiff, Fn fn) {
  temp_dir dir;
  write_file(dir.file("judge.tif"), tiff);
  TIFF* tif = TIFFOpen(dir.file("judge.tif").c_str(), "r");
  // When libtiff cannot open the bytes fn never runs, leaving decode_pages empty and page_count at
  // -1.
  if (tif == nullptr) return;
  fn(tif);
  TIFFClose(tif);
}
}  // namespace

// Joins each page's decoded strips; a short last strip adds only the n bytes returned, and any
// failing strip empties the whole result. YCbCr pages are asked for RGB to compare with what
// libtiff_file wrote.
std::vector<bytes> decode_pages(const bytes& tiff) {
  std::vector<bytes> pages;
  with_libtiff(tiff, [&](TIFF* tif) {
    do {
      uint16_t photometric = 0;
      TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
      if (photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      bytes page;
      tmsize_t strip_size = TIFFStripSize(tif);
      bytes buffer(static_cast<size_t>(strip_size));
      for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
        tmsize_t n = TIFFReadEncodedStrip(tif, s, buffer.data(), strip_size);
        if (n <= 0) {
          pages.clear();
          return;
        }
        page.insert(page.end(), buffer.begin(), buffer.begin() + n);
      }
      pages.push_back(std::move(page));
    } while (TIFFReadDirectory(tif));
  });
  return pages;
}

int page_count(const bytes& tiff) {
  int n = -1;
  with_libtiff(tiff, [&](TIFF* tif) { n = TIFFNumberOfDirectories(tif); });
  return n;
}

// ---- JPEG ----

bytes make_jpeg(uint32_t width, uint32_t height, bool progressive, int restart_rows) {
  // Compresses an RGB gradient at quality 90 into memory; restart_rows sets the restart interval
  // in rows.
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  jpeg_mem_dest(&c, &out, &out_size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  c.restart_in_rows = restart_rows;
  jpeg_start_compress(&c, TRUE);
  bytes row(size_t{width} * 3);
  while (c.next_scanline < height) {
    uint32_t y = c.next_scanline;
    for (uint32_t x = 0; x < width; ++x) {
      row[3 * x] = static_cast<uint8_t>(x * 4);
      row[3 * x + 1] = static_cast<uint8_t>(y * 6);
      row[3 * x + 2] = static_cast<uint8_t>(255 - x * 2);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  bytes jpeg(out, out + out_size);
  jpeg_destroy_compress(&c);
  // jpeg_mem_dest allocated the buffer with malloc, so free releases it after the copy.
  std::free(out);
  return jpeg;
}

// Turns the first RST0 marker in the scan data into RST3, breaking the restart sequence; returns
// empty bytes when none is found.
bytes with_first_restart_renumbered(const bytes& jpeg) {
  bytes renumbered = jpeg;
  // In the scan data a 0xFF byte is followed by 0 (stuffed) or by a marker.
  for (size_t at = scan_data_offset(jpeg); at + 1 < renumbered.size(); ++at) {
    if (renumbered[at] == 0xFF && renumbered[at + 1] == 0xD0) {
      renumbered[at + 1] = 0xD3;
      return renumbered;
    }
  }
  return {};
}

// Walks header segments after the two-byte start marker; each length is big-endian and counts
// itself, so a segment at 2 with length 16 leads to 20. Stops at start of scan and returns npos if
// the marker was not found before it.
size_t find_marker(const bytes& j, uint8_t marker) {
  size_t pos = 2;
  while (pos + 4 <= j.size() && j[pos] == 0xFF) {
    if (j[pos + 1] == marker) return pos;
    if (j[pos + 1] == 0xDA) break;
    pos += 2 + (size_t{j[pos + 2]} << 8 | j[pos + 3]);
  }
  return std::string::npos;
}

// Scan data begins right after the start-of-scan segment, its length included.
size_t scan_data_offset(const bytes& j) {
  size_t sos = find_marker(j, 0xDA);
  return sos == std::string::npos ? sos : sos + 2 + (size_t{j[sos + 2]} << 8 | j[sos + 3]);
}

// Inserts count zero bytes before the last two bytes; inputs under two bytes come back unchanged.
bytes with_bytes_before_end(const bytes& jpeg, size_t count) {
  bytes out = jpeg;
  if (out.size() >= 2) out.insert(out.end() - 2, count, 0);
  return out;
}

// Header segments up to the scan data become the separately stored interchange bytes, and the scan
// data the only strip.
page ojpeg_page(const bytes& jpeg, uint32_t width, uint32_t height) {
  page ojpeg;
  ojpeg.tags = {{256, 4, {width}}, {257, 4, {height}}, {258, 3, {8, 8, 8}}, {259, 3, {6}},
                {262, 3, {6}},     {277, 3, {3}},      {278, 4, {height}}};
  ojpeg.jpeg = jpeg_data::separate;
  size_t cut = scan_data_offset(jpeg);
  ojpeg.interchange.assign(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(cut));
  ojpeg.strips = {bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(cut), jpeg.end())};
  return ojpeg;
}

}  // namespace fixtures
