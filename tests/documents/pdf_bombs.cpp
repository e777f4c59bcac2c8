/*
 * Builds, in memory, the bomb, structure and scan PDF files the import tests read. Each bomb kind
 * makes one image stream object whose declared or embedded size far exceeds its data. bomb_pdf
 * then puts that image on a Letter page, either alone or between two 40 x 40 RGB pages. Structure
 * kinds write cross-reference data or page trees whose counts claim far more objects than the file
 * holds, or patch a classic table's header after writing. The scan is a real 600 dpi gradient JPEG
 * on an A4 page, optionally with a line of text over it.
 */
#include "tests/documents/pdf_bombs.h"

#include "folmera_test_document.h"
#include "tests/documents/pdf_fixtures.h"

#include <leptonica/allheaders.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pdf_bombs {

namespace {

using pdf_fixtures::pix_ptr;

// Copies a buffer that a Leptonica writer allocated into a string and frees it with lept_free, so
// the caller only ever owns the string.
std::string leptonica_bytes(l_uint8* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  lept_free(data);
  return bytes;
}

// A 16 x 16 gray progressive JPEG whose frame header says 40000 x 40000.
std::string progressive_dct_image() {
  pix_ptr gray(pixCreate(16, 16, 8));
  l_uint8* data = nullptr;
  size_t size = 0;
  // Progressive encoding (last argument 1) at quality 75; a failed encode yields an empty image
  // string.
  if (pixWriteMemJpeg(&data, &size, gray.get(), 75, 1) != 0) return {};
  std::string jpeg = leptonica_bytes(data, size);
  // 0xFF 0xC2 is the JPEG progressive start-of-frame marker; without it there is no frame header
  // to patch, so the result is empty.
  size_t frame = jpeg.find("\xFF\xC2");
  if (frame == std::string::npos) return {};
  // Marker, length, precision, then height and width.
  for (size_t at : {frame + 5, frame + 7}) {
    // Big-endian: 40000 >> 8 is 156 and 40000 & 0xFF is 64, so both fields read 40000 while the
    // scan data still covers only 16 x 16 pixels.
    jpeg[at] = static_cast<char>(40000 >> 8);
    jpeg[at + 1] = static_cast<char>(40000 & 0xFF);
  }
  // The dictionary declares 40000 x 40000 as well, so dictionary and frame header agree.
  return folmera_test::stream_object(
      "/Type /XObject /Subtype /Image /Width 40000 /Height 40000 /ColorSpace /DeviceGray "
      "/BitsPerComponent 8 /Filter /DCTDecode",
      jpeg);
}

// The page information of a 131072 x 120000 page, and an immediate generic region of the 100 x 100
// image the dictionary declares, MMR-coded (G4 data).
std::string jbig2_page_image() {
  pix_ptr black(pixCreate(100, 100, 1));
  pixSetAll(black.get());
  // The region stays 100 x 100 at the page origin while the page-information segment declares
  // 131072 x 120000.
  std::string stream = pdf_fixtures::jbig2_page_stream(black.get(), 131072, 120000);
  // An empty stream means the G4 encoding failed; the empty image is passed on as it is.
  if (stream.empty()) return {};
  return folmera_test::stream_object(
      "/Type /XObject /Subtype /Image /Width 100 /Height 100 /ColorSpace /DeviceGray "
      "/BitsPerComponent 1 /Filter /JBIG2Decode",
      stream);
}

// Every row white and the same as the one before: one vertical-mode bit a row.
std::string ccitt_white_image() {
  // /K -1 selects pure two-dimensional coding; 200000 / 8 = 25000 bytes of 0xFF hold 200000 set
  // bits, one for each row, where a plain 1-bit bitmap of this size would take 5 GB.
  return folmera_test::stream_object(
      "/Type /XObject /Subtype /Image /Width 200000 /Height 200000 /ColorSpace /DeviceGray "
      "/BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 200000 /Rows "
      "200000 >>",
      std::string(200000 / 8, '\xFF'));
}

// An RGB image of 40 x 40 (Flate), as the small pages around a bomb draw it.
std::string small_image(int n) {
  pix_ptr pix = pdf_fixtures::fixture_rgb_image(40, 40, n);
  std::string samples;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      l_int32 r = 0, g = 0, b = 0;
      pixGetRGBPixel(pix.get(), x, y, &r, &g, &b);
      // Three bytes per pixel in row order, 4800 bytes for 40 x 40, deflated for /FlateDecode.
      samples += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
    }
  return folmera_test::stream_object(
      "/Type /XObject /Subtype /Image /Width 40 /Height 40 /ColorSpace /DeviceRGB "
      "/BitsPerComponent 8 /Filter /FlateDecode",
      folmera_test::deflate(samples));
}

}  // namespace

std::string bomb_pdf(bomb kind, bool alone) {
  std::string image;
  switch (kind) {
    case bomb::progressive_dct:
      image = progressive_dct_image();
      break;
    case bomb::jbig2_page:
      image = jbig2_page_image();
      break;
    case bomb::ccitt_white:
      image = ccitt_white_image();
      break;
  }
  // 612 x 792 points is Letter; the neighbour pages use n 1 and 3, so their blue levels differ.
  folmera_test::image_page page{612, 792, image};
  if (alone) return folmera_test::image_pages_pdf({page});
  return folmera_test::image_pages_pdf(
      {{144, 144, small_image(1)}, page, {144, 144, small_image(3)}});
}

std::string structure_pdf(structure kind) {
  using folmera_test::first_xref_entries;
  using folmera_test::xref_entry;
  using folmera_test::xref_index;
  constexpr long k_max_size = 8388607;
  // /W [1 4 2] makes every entry 7 bytes: a 1-byte type, a 4-byte second field and a 2-byte third
  // field.
  const std::string size = "/Size " + std::to_string(k_max_size) + " /W [1 4 2] ";
  std::vector<std::pair<long, long>> ranges;
  switch (kind) {
    case structure::index_ranges_overlap:
    case structure::index_ranges_beyond_size:
      for (long i = 0; i < 8; ++i)
        ranges.emplace_back(kind == structure::index_ranges_overlap ? i : i * k_max_size,
                            k_max_size);
      // The eight ranges declare 8 x 8388607 = 67108856 entries, while the entry bytes come from
      // first_xref_entries.
      return folmera_test::xref_stream_pdf(size + xref_index(ranges), first_xref_entries);
    case structure::many_object_streams: {
      constexpr int k_entries = 1000000;
      // xref_stream_pdf supplies the offsets of the written objects; offsets[1] to offsets[3] must
      // exist.
      auto entries = [](const std::vector<size_t>& offsets) {
        std::string data = xref_entry(0, 0, 3, 255, 1);
        for (int object = 1; object <= 3; ++object)
          data += xref_entry(1, static_cast<uint32_t>(offsets[object]), 3, 0, 1);
        data += xref_entry(1, 0, 3, 0, 1);  // object 4, the XRef stream
        // Objects 5 to 1000004 are type-2 entries, each passing its own object number as its
        // second field.
        for (int object = 5; object < k_entries + 5; ++object)
          data += xref_entry(2, static_cast<uint32_t>(object), 3, 0, 1);
        return data;
      };
      // /W [1 3 1] gives 5-byte entries; Size 1000005 covers objects 0 to 1000004.
      return folmera_test::xref_stream_pdf("/Size " + std::to_string(k_entries + 5) + " /W [1 3 1]",
                                           entries);
    }
    case structure::repeated_kids: {
      auto kids = [](int object) {
        std::string text = "[";
        for (int i = 0; i < 1000; ++i) text += std::to_string(object) + " 0 R ";
        return text + "]";
      };
      folmera_test::pdf_fixture_writer writer;
      writer.object(1, 0, folmera_test::ONE_PAGE_CATALOG);
      // Object 2 lists object 3 a thousand times, and object 3 lists page 4 a thousand times, so a
      // walk that follows every reference reaches 1000 x 1000 leaves from a single page.
      writer.object(2, 0, "<< /Type /Pages /Kids " + kids(3) + " /Count 1000000 >>");
      writer.object(3, 0, "<< /Type /Pages /Parent 2 0 R /Kids " + kids(4) + " /Count 1000 >>");
      writer.object(4, 0, "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 144 72] >>");
      writer.end_revision("/Root 1 0 R /Size 1000001");
      return writer.bytes();
    }
    case structure::declared_subsection: {
      folmera_test::pdf_fixture_writer writer;
      writer.object(1, 0, folmera_test::ONE_PAGE_CATALOG);
      writer.object(2, 0, folmera_test::ONE_PAGE_PAGES);
      writer.object(3, 0, folmera_test::ONE_PAGE_PAGE);
      writer.end_revision("/Root 1 0 R");
      std::string bytes = writer.bytes();
      // The table starts where it did: startxref still leads to it.
      size_t header = bytes.find("xref\n0 4\n");
      // The 9-byte header becomes 16 bytes, moving everything after it by 7; if the header is not
      // found, the file is returned unpatched.
      if (header != std::string::npos) bytes.replace(header, 9, "xref\n0 33000000\n");
      return bytes;
    }
  }
  return {};
}

std::string a4_scan_pdf(bool with_text) {
  pix_ptr scan = pdf_fixtures::gradient_page(A4_SCAN_WIDTH, A4_SCAN_HEIGHT, true);
  // At 600 dpi, 4960 pixels is 4960 / 600 x 72 = 595.2 points and 7016 pixels is 841.92.
  pixSetResolution(scan.get(), 600, 600);
  l_uint8* data = nullptr;
  size_t size = 0;
  // Baseline JPEG (last argument 0) at quality 85; a failed create or encode returns an empty
  // string.
  if (scan == nullptr || pixWriteMemJpeg(&data, &size, scan.get(), 85, 0) != 0) return {};
  std::string jpeg = leptonica_bytes(data, size);
  // A4 in points: 595 x 842 (the scan at 600 dpi is 595.2 x 841.9).
  std::string content = "q 595.2 0 0 841.92 0 0 cm /Im1 Do Q\n";
  std::string resources = "/XObject << /Im1 5 0 R >>";
  if (with_text) {
    // Font F1 at 12 points, 72 points from the left and 770 up, so the line sits near the top of
    // the scan.
    content += "BT /F1 12 Tf 72 770 Td (Invoice 2024-117, recognised text over the scan) Tj ET\n";
    resources += " /Font << /F1 6 0 R >>";
  }
  folmera_test::pdf_fixture_writer writer;
  writer.object(1, 0, "<< /Type /Catalog /Pages 2 0 R >>");
  writer.object(2, 0, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  writer.object(3, 0,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.2 841.92] /Resources << " +
                    resources + " >> /Contents 4 0 R >>");
  writer.object(4, 0, folmera_test::stream_object("", content));
  writer.object(5, 0,
                folmera_test::stream_object(
                    "/Type /XObject /Subtype /Image /Width " + std::to_string(A4_SCAN_WIDTH) +
                        " /Height " + std::to_string(A4_SCAN_HEIGHT) +
                        " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                    jpeg));
  // Object 6 is written only when the resources name /F1, keeping the two in step.
  if (with_text) writer.object(6, 0, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  writer.end_revision("/Root 1 0 R");
  return writer.bytes();
}

}  // namespace pdf_bombs
