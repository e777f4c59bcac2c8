// Kinds of valid files that real producers write, each judged by an outside tool: CCITT data
// whose DecodeParms leave K out (libtiff against `pdfimages -tiff`), palettes written as
// hexadecimal strings with blanks (img2pdf; Leptonica against the PNG), inline images
// (Ghostscript and written pages; `pdfimages -list` and `-png`), images whose Length leads
// nowhere, DeviceGray images of every depth and images stored without a filter (`pdfimages
// -png`, tiffinfo).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tiffio.h>
#include <zlib.h>

#include "folmera_test_document.h"
#include "folmera_test_images.h"
#include "folmera_test_library.h"
#include "folmera_test_oracle.h"

using namespace folmera_test;

namespace {

// One page drawing `content` with the image XObjects /Im1, /Im2... as objects 5, 6...
std::string one_page(const std::string& path, const std::string& content,
                     const std::vector<std::string>& images) {
  pdf_fixture_writer writer;
  std::string names;
  for (size_t i = 0; i < images.size(); ++i)
    names += "/Im" + std::to_string(i + 1) + " " + std::to_string(5 + i) + " 0 R ";
  writer.object(1, 0, "<< /Type /Catalog /Pages 2 0 R >>");
  writer.object(2, 0, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  writer.object(3, 0,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                "/Resources << /XObject << " +
                    names + ">> >> >>");
  writer.object(4, 0, stream_object("", content));
  for (size_t i = 0; i < images.size(); ++i) writer.object(static_cast<int>(5 + i), 0, images[i]);
  writer.end_revision("/Root 1 0 R");
  write_file(path, writer.bytes());
  return path;
}

// A bi-level test pattern, rows of (width + 7) / 8 bytes, 1 for black.
std::string bilevel_pattern(int width, int height) {
  const size_t row = static_cast<size_t>((width + 7) / 8);
  std::string bits(row * static_cast<size_t>(height), '\0');
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if ((x / 3 + y / 2) % 3 == 0 || x == y)
        bits[static_cast<size_t>(y) * row + static_cast<size_t>(x / 8)] |=
            static_cast<char>(0x80 >> (x % 8));
  return bits;
}

// The pattern coded by libtiff as modified Huffman with byte-aligned rows (TIFF compression 2),
// the strip as stored.
std::string modified_huffman(const std::string& folder, int width, int height,
                             const std::string& bits) {
  const std::string path = folder + "/mh.tif";
  TIFF* out = TIFFOpen(path.c_str(), "w");
  if (!out) return "";
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLE);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, height);
  const size_t row = static_cast<size_t>((width + 7) / 8);
  for (int y = 0; y < height; ++y) {
    std::string line = bits.substr(static_cast<size_t>(y) * row, row);
    TIFFWriteScanline(out, line.data(), static_cast<uint32_t>(y), 0);
  }
  TIFFClose(out);
  return folmera_test::first_raw_strip(path);
}

// The pixels of a decoded bi-level TIFF with 1 for black, whatever its photometric says.
std::string black_bits(const decoded_tiff& d) {
  std::string bits = d.pixels;
  if (d.photometric == PHOTOMETRIC_MINISBLACK)
    for (char& c : bits) c = static_cast<char>(~c);
  // Bits past the width in each row are padding.
  const size_t row = (d.width + 7) / 8;
  const int spare = static_cast<int>(row * 8 - d.width);
  if (spare && row)
    for (size_t at = row - 1; at < bits.size(); at += row)
      bits[at] = static_cast<char>(bits[at] & (0xff << spare));
  return bits;
}

class kinds_test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lib.loaded()); }

  // The TIFF buffer of an image, written to a file; empty when the export fails.
  std::string tiff_file(folmera_pdf* pdf, int page, int image, const std::string& name) {
    bool ok = false;
    std::string tiff = lib.buffer(pdf, page, image, PDFIMAGE_BUFFER_TIFF, &ok);
    EXPECT_TRUE(ok) << name << ": " << lib.error_text(pdf);
    if (!ok) return "";
    std::string path = folder.file(name + ".tif");
    write_file(path, tiff);
    return path;
  }

  // Page 1's analysis succeeds and its image list, sizes and depths are those of pdfimages;
  // each TIFF's pixels are those of `pdfimages -png`, and tiffinfo reads it.
  void check_page_against_pdfimages(const std::string& path, int expected_images) {
    library_pdf doc(lib, path);
    ASSERT_NE(doc.get(), nullptr) << path;
    int32_t text = 0, paths = 0, xobjects = 0;
    ASSERT_EQ(lib.analyse(doc.get(), 1, &text, &paths, &xobjects), 0)
        << path << ": " << lib.error_text(doc.get());
    std::vector<listed_image> listed = pdfimages_list(path, 1);
    ASSERT_EQ(listed.size(), static_cast<size_t>(expected_images)) << path;
    int32_t count = -1;
    ASSERT_EQ(lib.image_count(doc.get(), 1, &count), 0) << lib.error_text(doc.get());
    ASSERT_EQ(count, expected_images) << path;
    for (int image = 1; image <= count; ++image) {
      const listed_image& expected = listed[static_cast<size_t>(image - 1)];
      folmera_image_info info{};
      ASSERT_EQ(lib.image_info(doc.get(), 1, image, &info), 0) << lib.error_text(doc.get());
      EXPECT_EQ(info.width, expected.width) << path;
      EXPECT_EQ(info.height, expected.height) << path;
      EXPECT_EQ(info.bits_per_component, expected.bpc) << path;
      std::string tiff = tiff_file(doc.get(), 1, image, "image");
      if (tiff.empty()) continue;
      std::string listing;
      EXPECT_EQ(run_program({"tiffinfo", tiff}, &listing), 0) << path;
      leptonica_image ours = read_with_leptonica(read_file(tiff));
      leptonica_image judged = pdfimages_png(path, folder.path(), 1, expected.object);
      ASSERT_TRUE(ours.ok && judged.ok) << path;
      EXPECT_EQ(ours.width, judged.width) << path;
      EXPECT_TRUE(ours.rgb == judged.rgb) << path << " image " << image;
    }
  }

  folmera_library lib;
  temp_folder folder;
};

// K left out is K = 0: modified Huffman, TIFF compression 2, as libtiff and pdfimages decode it.
TEST_F(kinds_test, CcittWithoutK) {
  const int width = 37, height = 20;
  const std::string pattern = bilevel_pattern(width, height);
  const std::string strip = modified_huffman(folder.path(), width, height, pattern);
  ASSERT_FALSE(strip.empty());
  struct row {
    const char* parms;
    bool black_is_1;
  } rows[] = {
      {"/Columns 37 /Rows 20 /EncodedByteAlign true", false},
      {"/EncodedByteAlign true /BlackIs1 true /Columns 37 /Rows 20", true},
      {"/K 0 /Columns 37 /Rows 20 /EncodedByteAlign true", false},
  };
  for (const row& r : rows) {
    std::string path = one_page(
        folder.file("mh.pdf"), "q 37 0 0 20 0 0 cm /Im1 Do Q",
        {stream_object("/Type /XObject /Subtype /Image /Width 37 /Height 20 /BitsPerComponent 1 "
                       "/ColorSpace /DeviceGray /Filter /CCITTFaxDecode /DecodeParms << " +
                           std::string(r.parms) + " >>",
                       strip)});
    library_pdf doc(lib, path);
    ASSERT_NE(doc.get(), nullptr) << r.parms;
    std::string tiff = tiff_file(doc.get(), 1, 1, "ours");
    ASSERT_FALSE(tiff.empty()) << r.parms;
    decoded_tiff ours = read_tiff(tiff);
    ASSERT_TRUE(ours.ok) << r.parms;
    EXPECT_EQ(ours.compression, COMPRESSION_CCITTRLE) << r.parms;
    const std::string prefix = folder.file("judge");
    ASSERT_EQ(run_program({"pdfimages", "-tiff", path, prefix}), 0);
    decoded_tiff judged = read_tiff(prefix + "-000.tif");
    ASSERT_TRUE(judged.ok) << r.parms;
    ASSERT_EQ(judged.width, ours.width);
    ASSERT_EQ(judged.height, ours.height);
    EXPECT_TRUE(black_bits(ours) == black_bits(judged)) << r.parms;
    // BlackIs1 turns the coded black runs into white samples.
    decoded_tiff drawn;
    drawn.width = width;
    drawn.height = height;
    drawn.photometric = PHOTOMETRIC_MINISWHITE;
    drawn.pixels = pattern;
    if (r.black_is_1)
      for (char& c : drawn.pixels) c = static_cast<char>(~c);
    EXPECT_TRUE(black_bits(ours) == black_bits(drawn)) << r.parms;
  }
}

// img2pdf writes the palette in place as a hexadecimal string: with blanks between the entries
// from its own writer, without them through pikepdf.
TEST_F(kinds_test, PalettePngs) {
  struct row {
    int bits;
    const char* engine;
  } rows[] = {{4, "internal"}, {8, "internal"}, {4, "pikepdf"}, {8, "pikepdf"}};
  for (const row& r : rows) {
    const std::string name = std::to_string(r.bits) + r.engine;
    const std::string png = make_packed_png(23, 9, r.bits, true);
    write_file(folder.file(name + ".png"), png);
    const std::string pdf = folder.file(name + ".pdf");
    ASSERT_EQ(run_program({"img2pdf", "--engine", r.engine, folder.file(name + ".png"), "-o", pdf}),
              0);
    library_pdf doc(lib, pdf);
    ASSERT_NE(doc.get(), nullptr) << name;
    int32_t text = 0, paths = 0, xobjects = 0;
    ASSERT_EQ(lib.analyse(doc.get(), 1, &text, &paths, &xobjects), 0)
        << name << ": " << lib.error_text(doc.get());
    EXPECT_EQ(xobjects, 1);
    std::vector<listed_image> listed = pdfimages_list(pdf);
    ASSERT_EQ(listed.size(), 1u) << name;
    EXPECT_EQ(listed[0].color, "index");
    int32_t count = 0;
    ASSERT_EQ(lib.image_count(doc.get(), 1, &count), 0) << lib.error_text(doc.get());
    ASSERT_EQ(count, 1) << name;
    folmera_image_info info{};
    ASSERT_EQ(lib.image_info(doc.get(), 1, 1, &info), 0) << lib.error_text(doc.get());
    EXPECT_EQ(info.kind, PDFIMAGE_KIND_INDEXED);
    EXPECT_EQ(info.width, listed[0].width);
    EXPECT_EQ(info.height, listed[0].height);
    EXPECT_EQ(info.bits_per_component, listed[0].bpc);
    const std::string tiff = tiff_file(doc.get(), 1, 1, name);
    ASSERT_FALSE(tiff.empty());
    leptonica_image ours = read_with_leptonica(read_file(tiff));
    leptonica_image source = read_with_leptonica(png);
    ASSERT_TRUE(ours.ok && source.ok) << name;
    EXPECT_EQ(ours.width, source.width);
    EXPECT_TRUE(ours.rgb == source.rgb) << name;
  }
}

// Inline images are passed over whole; the page's image XObjects are listed as pdfimages lists
// them.
TEST_F(kinds_test, InlineImagesBesideXObjects) {
  const std::string ps = folder.file("inline.ps");
  write_file(ps,
             "%!PS\n"
             "gsave 72 72 translate 72 72 scale 4 4 8 [4 0 0 -4 0 4] "
             "{<00ff00ff11223344556677889900aabb>} image grestore\n"
             "gsave 200 200 translate 300 200 scale 150 100 8 [150 0 0 -100 0 100] "
             "{<00102030405060708090a0b0c0d0e0f0ff45454545e9>} image grestore\n"
             "gsave 200 500 translate 100 100 scale 64 64 1 [64 0 0 -64 0 64] "
             "{<f00f0ff0aa55>} image grestore\n"
             "showpage\n");
  const std::string gs_pdf = folder.file("gs.pdf");
  ASSERT_EQ(run_program({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                         "-dAutoFilterGrayImages=false", "-dGrayImageFilter=/FlateEncode", "-o",
                         gs_pdf, ps}),
            0);
  std::string listing;
  ASSERT_EQ(run_program({"pdfimages", "-list", gs_pdf}, &listing), 0);
  ASSERT_NE(listing.find("[inline]"), std::string::npos) << listing;
  check_page_against_pdfimages(gs_pdf, 1);
  // Data that looks like text, EI inside words, and a blank before EI that is not the end.
  const std::string data = std::string("(\0%<EI>EI\n", 10) + " EIx\xff" + "EI)";
  ASSERT_EQ(data.size(), 18u);
  std::string content = "q 30 0 0 20 0 0 cm BI /W 6 /H 3 /BPC 8 /CS /G ID " + data +
                        "\nEI Q q 100 0 0 50 0 0 cm /Im1 Do Q BI /W 1 /H 1 /BPC 8 /CS /RGB "
                        "/F /AHx ID 00ff00> EI";
  std::string pixels;
  for (int i = 0; i < 4 * 2 * 3; ++i) pixels += static_cast<char>(i * 10);
  std::string written = one_page(
      folder.file("written.pdf"), content,
      {stream_object("/Type /XObject /Subtype /Image /Width 4 /Height 2 /BitsPerComponent 8 "
                     "/ColorSpace /DeviceRGB /Filter /FlateDecode",
                     deflate(pixels))});
  ASSERT_EQ(run_program({"pdfimages", "-list", written}, &listing), 0);
  ASSERT_NE(listing.find("[inline]"), std::string::npos) << listing;
  check_page_against_pdfimages(written, 1);
}

// The list needs only the images' dictionaries: a Length that leads nowhere fails the requests
// for that image's data, not the page.
TEST_F(kinds_test, ImageWithBrokenLength) {
  std::string pixels(2 * 2 * 3, '\x40');
  std::string good = stream_object(
      "/Type /XObject /Subtype /Image /Width 2 /Height 2 /BitsPerComponent 8 "
      "/ColorSpace /DeviceRGB /Filter /FlateDecode",
      deflate(pixels));
  auto broken = [](int missing) {
    return "<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /BitsPerComponent 8 "
           "/ColorSpace /DeviceGray /Length " +
           std::to_string(missing) + " 0 R >>\nstream\nabcd\nendstream";
  };
  struct row {
    const char* content;
    int32_t count;
  } rows[] = {{"q 2 0 0 2 0 0 cm /Im1 Do Q", 1}, {"/Im2 Do /Im1 Do /Im3 Do", 3}};
  for (const row& r : rows) {
    std::string path =
        one_page(folder.file("length.pdf"), r.content, {good, broken(98), broken(99)});
    library_pdf doc(lib, path);
    ASSERT_NE(doc.get(), nullptr);
    int32_t text = 0, paths = 0, xobjects = 0, count = -1;
    ASSERT_EQ(lib.analyse(doc.get(), 1, &text, &paths, &xobjects), 0)
        << r.content << ": " << lib.error_text(doc.get());
    EXPECT_EQ(text, 0) << r.content;
    ASSERT_EQ(lib.image_count(doc.get(), 1, &count), 0)
        << r.content << ": " << lib.error_text(doc.get());
    ASSERT_EQ(count, r.count) << r.content;
    int good_image = count == 1 ? 1 : 2;
    bool ok = false;
    std::string tiff = lib.buffer(doc.get(), 1, good_image, PDFIMAGE_BUFFER_TIFF, &ok);
    ASSERT_TRUE(ok) << lib.error_text(doc.get());
    EXPECT_EQ(tiff.substr(228), pixels);
    if (count == 1) continue;
    folmera_image_info info{};
    EXPECT_NE(lib.image_info(doc.get(), 1, 1, &info), 0);
    const std::string failure = lib.error_text(doc.get());
    EXPECT_NE(failure.find("98 : length object is not in use"), std::string::npos) << failure;
    EXPECT_EQ(lib.buffer(doc.get(), 1, 3, PDFIMAGE_BUFFER_RAW, &ok), "");
    EXPECT_FALSE(ok);
    // The failures leave the page and its other image as they were.
    EXPECT_EQ(lib.buffer(doc.get(), 1, good_image, PDFIMAGE_BUFFER_DECODED, &ok), pixels);
  }
}

// DeviceGray images of every depth get a TIFF: one bit bi-level, the others 8-bit gray.
TEST_F(kinds_test, GrayImagesOfEveryDepth) {
  std::vector<std::string> pdfs;
  for (int bits : {1, 2, 4, 8, 16}) {
    const std::string name = folder.file("gray" + std::to_string(bits));
    write_file(name + ".png", make_packed_png(29, 11, bits, false));
    ASSERT_EQ(run_program({"img2pdf", name + ".png", "-o", name + ".pdf"}), 0);
    pdfs.push_back(name + ".pdf");
  }
  // Ghostscript keeps an 8-bit and a 4-bit image as they are, Flate-coded.
  const std::string ps = folder.file("gray.ps");
  write_file(ps,
             "%!PS\n"
             "gsave 72 72 translate 300 200 scale 150 100 8 [150 0 0 -100 0 100] "
             "{<00102030405060708090a0b0c0d0e0f0ff45454545e9>} image grestore showpage\n"
             "gsave 72 72 translate 300 200 scale 151 99 4 [151 0 0 -99 0 99] "
             "{<0123456789abcdef fedcba 98765>} image grestore showpage\n");
  ASSERT_EQ(run_program({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                         "-dAutoFilterGrayImages=false", "-dGrayImageFilter=/FlateEncode", "-o",
                         folder.file("gs%d.pdf"), ps}),
            0);
  pdfs.push_back(folder.file("gs1.pdf"));
  pdfs.push_back(folder.file("gs2.pdf"));
  // Decode [1 0] reverses black and white.
  std::string samples;
  for (int i = 0; i < 16 * 3; ++i) samples += static_cast<char>(i * 5);
  for (int bits : {8, 1}) {
    const std::string data = bits == 8 ? samples : samples.substr(0, 6);
    pdfs.push_back(one_page(
        folder.file("decode" + std::to_string(bits) + ".pdf"), "q 16 0 0 3 0 0 cm /Im1 Do Q",
        {stream_object("/Type /XObject /Subtype /Image /Width 16 /Height 3 /BitsPerComponent " +
                           std::to_string(bits) +
                           " /ColorSpace /DeviceGray /Decode [1.0 0] /Filter /FlateDecode",
                       deflate(data))}));
  }
  for (const std::string& pdf : pdfs) {
    std::vector<listed_image> listed = pdfimages_list(pdf, 1);
    ASSERT_EQ(listed.size(), 1u) << pdf;
    EXPECT_EQ(listed[0].color, "gray") << pdf;
    check_page_against_pdfimages(pdf, 1);
    library_pdf doc(lib, pdf);
    folmera_image_info info{};
    ASSERT_EQ(lib.image_info(doc.get(), 1, 1, &info), 0);
    const bool bilevel = listed[0].bpc == 1;
    EXPECT_EQ(info.kind, bilevel ? PDFIMAGE_KIND_GRAY_1BIT : PDFIMAGE_KIND_GRAY) << pdf;
    decoded_tiff tiff = read_tiff(tiff_file(doc.get(), 1, 1, "depth"));
    EXPECT_EQ(tiff.bits, bilevel ? 1 : 8) << pdf;
    EXPECT_EQ(tiff.samples, 1) << pdf;
  }
}

// Samples stored without any filter, as qpdf --qdf writes every stream, are images too.
TEST_F(kinds_test, ImagesStoredWithoutFilter) {
  struct row {
    const char* name;
    std::string png;
  } rows[] = {{"rgb", make_png(30, 20)},
              {"palette", make_packed_png(30, 20, 4, true)},
              {"gray", make_packed_png(30, 20, 2, false)}};
  for (const row& r : rows) {
    const std::string name = folder.file(r.name);
    write_file(name + ".png", r.png);
    ASSERT_EQ(run_program({"img2pdf", name + ".png", "-o", name + ".pdf"}), 0);
    ASSERT_EQ(run_program(
                  {"qpdf", "--qdf", "--object-streams=disable", name + ".pdf", name + ".qdf.pdf"}),
              0);
    std::string listing;
    ASSERT_EQ(run_program({"pdfimages", "-list", name + ".qdf.pdf"}, &listing), 0);
    EXPECT_NE(listing.find(" image  "), std::string::npos) << listing;
    check_page_against_pdfimages(name + ".qdf.pdf", 1);
  }
}

}  // namespace
