/*
 * Tests the JPEG marker scanner and the extraction of old-style JPEG TIFF pages into standalone
 * JPEG files. The scanner tests run hand-built marker sequences through a memory reader and check
 * one result code per table row. The extraction tests build TIFFs with the fixtures, split one
 * page out as the import does, call ojpeg_tiff_to_jpeg and compare its output with the libjpeg
 * JPEG the page was made from. One test decodes that output with djpeg, so the tool must be on the
 * path.
 */
#include "documents/jpeg_markers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/documents/tiff_fixtures.h"
#include "tests/documents/tiff_test_support.h"

namespace {

using fixtures::bytes;

int scan(const bytes& data) {
  // The reader points into data from position 0, so data must outlive the scan.
  jpeg_mem_reader r{data.data(), data.size(), 0};
  return scan_jpeg_markers(&r);
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const bytes k_soi = {0xFF, 0xD8};
const bytes k_eoi = {0xFF, 0xD9};
// A one-component 8 x 8 baseline frame header, and a start of scan.
const bytes k_sof0 = {0xFF, 0xC0, 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x11, 0};
// Length 8: one component with selector 1 and tables 0, spectral range 0 to 63, no approximation.
const bytes k_sos = {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0};

TEST(JpegScan, MarkerTable) {
  bytes jpeg = fixtures::make_jpeg(16, 16);
  // Length 20 is 2 length bytes, 1 class and index byte, 16 code counts (one code of length 1) and
  // the single value 5.
  bytes dht = {0xFF, 0xC4, 0, 20, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  // Length 67 is 2 + 1 + 64: table 0 with 8-bit entries.
  bytes dqt = cat({{0xFF, 0xDB, 0, 67, 0x00}, bytes(64, 1)});
  bytes jfif = {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  // Rows are checked on their own, and their names carry the case. In the bad rows: "frame length
  // off" gives 12 where one component needs 11; "Huffman codes past segment" counts 9 codes but
  // holds one value; "quantisation table cut" asks for 16-bit entries (128 bytes) but has 64; APP0
  // length 7 is shorter than the JFIF header.
  struct row {
    const char* name;
    bytes data;
    int result;
  } rows[] = {
      {"libjpeg header", jpeg, JPEG_SCAN_HEADER_OK},
      {"hand-made header", cat({k_soi, jfif, dqt, k_sof0, dht, k_sos}), JPEG_SCAN_HEADER_OK},
      {"fill bytes and stuffed bytes",
       cat({k_soi, {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xFF}, {0xDA, 0, 2}}), JPEG_SCAN_HEADER_OK},
      {"restart and standalone markers", cat({k_soi, {0xFF, 0xD0, 0xFF, 0x01, 0xFF, 0xD8}, k_sos}),
       JPEG_SCAN_HEADER_OK},
      {"end of image first", cat({k_soi, k_eoi}), JPEG_SCAN_END},
      {"two frame headers", cat({k_soi, k_sof0, k_sof0, k_sos}), JPEG_SCAN_BAD},
      {"unknown marker", cat({k_soi, {0xFF, 0x02}}), JPEG_SCAN_UNKNOWN_MARKER},
      {"not a JPEG", {0xFF, 0xD9, 0xFF, 0xD8}, JPEG_SCAN_BAD},
      {"empty", {}, JPEG_SCAN_BAD},
      {"data ends", cat({k_soi, {0x00, 0x11}}), JPEG_SCAN_BAD},
      {"segment ends early", cat({k_soi, {0xFF, 0xFE, 0, 40, 1, 2}}), JPEG_SCAN_BAD},
      {"lossless frame", cat({k_soi, {0xFF, 0xC3}, bytes(k_sof0.begin() + 2, k_sof0.end()), k_sos}),
       JPEG_SCAN_BAD},
      {"arithmetic frame",
       cat({k_soi, {0xFF, 0xC9}, bytes(k_sof0.begin() + 2, k_sof0.end()), k_sos}),
       JPEG_SCAN_HEADER_OK},
      {"frame without lines",
       cat({k_soi, {0xFF, 0xC0, 0, 11, 8, 0, 0, 0, 8, 1, 1, 0x11, 0}, k_sos}), JPEG_SCAN_BAD},
      {"frame length off",
       cat({k_soi, {0xFF, 0xC0, 0, 12, 8, 0, 8, 0, 8, 1, 1, 0x11, 0, 0}, k_sos}), JPEG_SCAN_BAD},
      {"Huffman class 0x14",
       cat({k_soi, {0xFF, 0xC4, 0, 20, 0x14}, bytes(dht.begin() + 5, dht.end()), k_sos}),
       JPEG_SCAN_BAD},
      {"Huffman codes past segment",
       cat({k_soi, {0xFF, 0xC4, 0, 20, 0x00, 9}, bytes(dht.begin() + 6, dht.end()), k_sos}),
       JPEG_SCAN_BAD},
      {"Huffman bytes left over",
       cat({k_soi, {0xFF, 0xC4, 0, 21}, bytes(dht.begin() + 4, dht.end()), {0}, k_sos}),
       JPEG_SCAN_BAD},
      {"quantisation index 4", cat({k_soi, {0xFF, 0xDB, 0, 67, 0x04}, bytes(64, 1), k_sos}),
       JPEG_SCAN_BAD},
      {"quantisation table cut", cat({k_soi, {0xFF, 0xDB, 0, 67, 0x10}, bytes(64, 1), k_sos}),
       JPEG_SCAN_BAD},
      {"APP0 not JFIF",
       cat({k_soi, {0xFF, 0xE0, 0, 16, 'J', 'F', 'X', 'X', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}, k_sos}),
       JPEG_SCAN_BAD},
      {"APP0 too short", cat({k_soi, {0xFF, 0xE0, 0, 7, 'J', 'F', 'I', 'F', 0}, k_sos}),
       JPEG_SCAN_BAD},
      {"APP1 and comment skipped", cat({k_soi, {0xFF, 0xE1, 0, 4, 1, 2, 0xFF, 0xFE, 0, 2}, k_sos}),
       JPEG_SCAN_HEADER_OK},
  };
  // The row name is added to any failure so that the case can be found.
  for (const auto& r : rows) EXPECT_EQ(scan(r.data), r.result) << r.name;
}

TEST(JpegScan, SegmentLengthsBelowTwoAreRefused) {
  // Each would otherwise move the reader back onto its own marker.
  for (uint8_t marker : {0xFE, 0xE1, 0xE0, 0xC4, 0xDB, 0xC0, 0xDA, 0xCC}) {
    for (uint8_t length : {0, 1}) {
      // The bad segment sits before a sound frame header and scan, so only its length can make the
      // result BAD.
      bytes data = cat({k_soi, {0xFF, marker, 0, length}, k_sof0, k_sos});
      EXPECT_EQ(scan(data), JPEG_SCAN_BAD) << std::hex << int{marker} << " length " << int{length};
    }
  }
}

// As the expected values show, whence 0 is an absolute offset, 1 counts from the current position
// and 2 counts back from the end and stops at 0. A read at or past the end gives 0 bytes, and a
// read near it gives only what is left.
TEST(JpegScan, ReaderNeverPassesTheEnd) {
  bytes data = {1, 2, 3, 4};
  jpeg_mem_reader r{data.data(), data.size(), 0};
  uint8_t buffer[8];
  EXPECT_EQ(jpeg_reader_seek(&r, 10, 0), 10u);
  EXPECT_EQ(jpeg_reader_read(&r, buffer, 8), 0u);
  EXPECT_EQ(jpeg_reader_seek(&r, 1, 2), 3u);
  EXPECT_EQ(jpeg_reader_read(&r, buffer, 8), 1u);
  EXPECT_EQ(buffer[0], 4);
  EXPECT_EQ(jpeg_reader_seek(&r, 9, 2), 0u);
  EXPECT_EQ(jpeg_reader_seek(&r, 2, 1), 2u);
}

// An old-style JPEG page: a JPEG from libjpeg cut at the end of its scan header into
// interchange data and strip, or given whole as the interchange data that is its one strip.
fixtures::page ojpeg_page(const bytes& jpeg, fixtures::jpeg_data form, uint16_t compression = 6) {
  fixtures::page p;
  // Width 48, length 32, three 8-bit samples, compression as given (6 by default), YCbCr
  // photometric and 32 rows per strip, so the whole image is one strip.
  p.tags = {{256, 4, {48}}, {257, 4, {32}}, {258, 3, {8, 8, 8}}, {259, 3, {compression}},
            {262, 3, {6}},  {277, 3, {3}},  {278, 4, {32}}};
  p.jpeg = form;
  if (form == fixtures::jpeg_data::separate) {
    // The interchange data keeps everything up to the end of the scan header, and the strip holds
    // the scan data after it.
    size_t cut = fixtures::scan_data_offset(jpeg);
    p.interchange.assign(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(cut));
    p.strips = {bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(cut), jpeg.end())};
  } else {
    p.strips = {jpeg};
  }
  return p;
}

struct extracted {
  int rc;
  bytes jpeg;
};

extracted extract(const bytes& tiff, int page = 1) {
  // The callee allocates the output, and it is released with std::free. If no buffer comes back
  // the JPEG stays empty.
  uint8_t* out = nullptr;
  size_t length = 0;
  int rc = ojpeg_tiff_to_jpeg(tiff.data(), tiff.size(), page, &out, &length);
  extracted e{rc, {}};
  if (out != nullptr) {
    e.jpeg.assign(out, out + length);
    std::free(out);
  }
  return e;
}

// The page as the import hands it over: split out of its file first.
bytes split_single(const bytes& tiff, int page = 1) {
  // Splitting the range page..page gives exactly one page, or an empty result after a failed
  // expectation.
  tiff_test::split_result r = tiff_test::split_bytes(tiff, page, page);
  EXPECT_EQ(r.rc, 0);
  return r.pages.empty() ? bytes{} : r.pages[0];
}

TEST(OjpegExtract, InterchangeDataFollowedByItsStrip) {
  bytes jpeg = fixtures::make_jpeg(48, 32);
  size_t cut = fixtures::scan_data_offset(jpeg);
  ASSERT_NE(cut, std::string::npos);
  // Big-endian source, page 2 of 2, so that the split does the placing.
  bytes src = fixtures::build_tiff(true, {fixtures::plain_page(16, 2, {1, 2, 3, 4}),
                                          ojpeg_page(jpeg, fixtures::jpeg_data::separate)})
                  .data;
  // The page is rewritten as a single page, so its offsets no longer match the source file.
  bytes page = split_single(src, 2);
  extracted e = extract(page);
  ASSERT_EQ(e.rc, 0);
  // Header plus scan data is the whole JPEG, so no bytes may be added or lost when the two are
  // joined.
  EXPECT_EQ(e.jpeg.size(), cut + (jpeg.size() - cut));
  ASSERT_GE(e.jpeg.size(), 2u);
  EXPECT_EQ(e.jpeg[0], 0xFF);
  EXPECT_EQ(e.jpeg[1], 0xD8);
  EXPECT_EQ(e.jpeg, jpeg);

  fixtures::temp_dir dir;
  fixtures::write_file(dir.file("page.jpg"), e.jpeg);
  std::string out;
  EXPECT_EQ(fixtures::run("djpeg -outfile '" + dir.file("page.ppm").string() + "' '" +
                              dir.file("page.jpg").string() + "'",
                          &out),
            0)
      << out;
  // 48 x 32 x 3 = 4608 pixel bytes, plus the PPM header, so a larger file means a full decode.
  EXPECT_GT(fixtures::read_file(dir.file("page.ppm")).size(), 48u * 32 * 3);
}

// Little-endian, with the interchange data covering the whole JPEG and serving as its only strip.
TEST(OjpegExtract, InterchangeDataThatIsItsStrip) {
  bytes jpeg = fixtures::make_jpeg(48, 32);
  bytes page = split_single(
      fixtures::build_tiff(false, {ojpeg_page(jpeg, fixtures::jpeg_data::single_strip)}).data);
  extracted e = extract(page);
  ASSERT_EQ(e.rc, 0);
  EXPECT_EQ(e.jpeg, jpeg);
}

TEST(OjpegExtract, RefusedPages) {
  bytes jpeg = fixtures::make_jpeg(48, 32);
  // The patch is made on a copy. Offsets count from the marker's 0xFF byte: 1 is the marker code,
  // and 4 is the first byte after the length.
  auto patched = [&](uint8_t marker, size_t at, std::initializer_list<uint8_t> with) {
    bytes j = jpeg;
    size_t pos = fixtures::find_marker(j, marker);
    EXPECT_NE(pos, std::string::npos);
    std::copy(with.begin(), with.end(), j.begin() + static_cast<std::ptrdiff_t>(pos + at));
    return j;
  };
  fixtures::page no_interchange = ojpeg_page(jpeg, fixtures::jpeg_data::single_strip);
  no_interchange.jpeg = fixtures::jpeg_data::none;
  fixtures::page two_strips = ojpeg_page(jpeg, fixtures::jpeg_data::separate);
  // The scan data is split between two strips, which the extraction refuses.
  bytes scan_data = two_strips.strips[0];
  size_t half = scan_data.size() / 2;
  two_strips.strips = {
      bytes(scan_data.begin(), scan_data.begin() + static_cast<std::ptrdiff_t>(half)),
      bytes(scan_data.begin() + static_cast<std::ptrdiff_t>(half), scan_data.end())};

  struct row {
    const char* name;
    fixtures::page page;
    int rc;
  } rows[] = {
      {"Compression 7", ojpeg_page(jpeg, fixtures::jpeg_data::separate, 7), OJPEG_ERR_NOT_OJPEG},
      {"Compression 1", ojpeg_page(jpeg, fixtures::jpeg_data::separate, 1), OJPEG_ERR_NOT_OJPEG},
      {"Compression 6 without 513", no_interchange, OJPEG_ERR_UNUSABLE},
      {"APP0 not JFIF",
       ojpeg_page(patched(0xE0, 4, {'J', 'F', 'X', 'X'}), fixtures::jpeg_data::separate),
       OJPEG_ERR_UNUSABLE},
      {"lossless frame", ojpeg_page(patched(0xC0, 1, {0xC3}), fixtures::jpeg_data::separate),
       OJPEG_ERR_UNUSABLE},
      {"Huffman class 0x14", ojpeg_page(patched(0xC4, 4, {0x14}), fixtures::jpeg_data::separate),
       OJPEG_ERR_UNUSABLE},
      {"two strips", two_strips, OJPEG_ERR_UNUSABLE},
  };
  for (const auto& r : rows) {
    bytes page = split_single(fixtures::build_tiff(false, {r.page}).data);
    ASSERT_FALSE(page.empty()) << r.name;
    EXPECT_EQ(extract(page).rc, r.rc) << r.name;
  }

  // A sound JPEG header at 513, but no 514.
  fixtures::page no_length = ojpeg_page(jpeg, fixtures::jpeg_data::single_strip);
  no_length.jpeg = fixtures::jpeg_data::none;
  // A placeholder value, patched below once the split page's layout is known.
  no_length.tags.push_back({513, 4, {0}});
  bytes page = split_single(fixtures::build_tiff(false, {no_length}).data);
  // The split page's first directory is read at offset 8, little-endian.
  std::vector<tiff_test::dir_entry> dir = tiff_test::read_directory(page, 8, false);
  uint32_t strip_at = tiff_test::find_entry(dir, 273)->value;
  for (size_t i = 0; i < dir.size(); ++i) {
    // Each entry takes 12 bytes after the 2-byte count, and its value field is at +8. This aims
    // 513 at the strip start.
    if (dir[i].tag == 513) fixtures::put32(page, 8 + 2 + 12 * i + 8, strip_at, false);
  }
  EXPECT_EQ(extract(page).rc, OJPEG_ERR_UNUSABLE);
  // With 514 of the strip's length it would have been taken.
  no_length.jpeg = fixtures::jpeg_data::single_strip;
  no_length.tags.pop_back();
  EXPECT_EQ(extract(split_single(fixtures::build_tiff(false, {no_length}).data)).rc, 0);
}

TEST(OjpegExtract, BrokenFilesAndPageNumbers) {
  bytes jpeg = fixtures::make_jpeg(48, 32);
  fixtures::built two =
      fixtures::build_tiff(false, {ojpeg_page(jpeg, fixtures::jpeg_data::single_strip),
                                   fixtures::plain_page(16, 2, {1, 2, 3, 4})});
  EXPECT_EQ(extract(two.data, 1).rc, 0);
  EXPECT_EQ(extract(two.data, 2).rc, OJPEG_ERR_NOT_OJPEG);
  // On the last page the chain has ended, so any page number past it is reported on that page.
  EXPECT_EQ(extract(two.data, 9).rc, OJPEG_ERR_NOT_OJPEG);  // the chain ended: the last page
  // Page 2's next pointer now leads back to page 1, so the chain loops and page 9 is never
  // reached.
  fixtures::put32(two.data, two.next_pointer_at[1], two.ifd_offsets[0], false);
  EXPECT_EQ(extract(two.data, 9).rc, OJPEG_ERR_UNUSABLE);

  // Each row is a little-endian header that breaks at a different point: no directory, an offset
  // of 0x1000 into 8 bytes, zero entries, or three entries promised but only 2 bytes given.
  struct row {
    const char* name;
    bytes data;
  } rows[] = {
      {"empty", {}},
      {"header only", {0x49, 0x49, 42, 0, 0, 0, 0, 0}},
      {"directory past the end", {0x49, 0x49, 42, 0, 0x00, 0x10, 0, 0}},
      {"no entries", {0x49, 0x49, 42, 0, 8, 0, 0, 0, 0, 0}},
      {"entries cut", {0x49, 0x49, 42, 0, 8, 0, 0, 0, 3, 0, 1, 1, 3, 0}},
  };
  for (const auto& r : rows) EXPECT_EQ(extract(r.data).rc, OJPEG_ERR_UNUSABLE) << r.name;
  uint8_t* out = nullptr;
  // Null data with a nonzero size and a null length pointer.
  EXPECT_EQ(ojpeg_tiff_to_jpeg(nullptr, 100, 1, &out, nullptr), OJPEG_ERR_UNUSABLE);
}

}  // namespace
