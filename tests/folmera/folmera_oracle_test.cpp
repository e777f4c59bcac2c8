// The exports against outside judges on files the usual tools make: img2pdf (one image a
// page: G4 TIFF, gray, RGB and CMYK JPEG, PNG with the PNG predictors, at six k_resolutions) and
// Ghostscript (text, clips, forms, inline and Flate images). Counts, sizes and depths are
// those of `pdfimages -list`; CCITT strips those of `pdfimages -ccitt`; DCT pixels those of
// djpeg; gray pixels those of `pdfimages -png`; kind 0 and 1 what qpdf gives; every TIFF is read
// back with libtiff.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <tiffio.h>
#include <zlib.h>

#include "folmera_test_document.h"
#include "folmera_test_library.h"
#include "folmera_test_oracle.h"

using namespace folmera_test;

namespace {

// Six resolutions, each given to img2pdf through --imgsize for every source image in
// Img2pdfImagesAtSixResolutions, so that test makes thirty single-page files.
constexpr int k_resolutions[] = {72, 96, 150, 200, 300, 600};

// Maps the x_ppi that pdfimages lists to the integer the TIFF's XResolution must truncate to. 72,
// 75, 96 and multiples of 50 pass unchanged. Otherwise a remainder above 10 rounds up and one of
// 10 or less rounds down: 149 leaves 49, so (149 + 49) / 50 * 50 = 150; 203 leaves 3, so (203 +
// 15) / 50 * 50 = 200, because 3 + 15 stays under 50.
int expected_resolution(int v) {
  if (v == 72 || v == 75 || v == 96) return v;
  int r = v % 50;
  if (r == 0) return v;
  return r > 10 ? (v + 49) / 50 * 50 : (v + 15) / 50 * 50;
}

// The exit status of pdfimages is not checked; only the listing's text decides, by a color column
// reading "cmyk" between blanks on that one page.
bool is_cmyk(const std::string& path, const std::string& page) {
  std::string output;
  run_program({"pdfimages", "-f", page, "-l", page, "-list", path}, &output);
  return output.find(" cmyk ") != std::string::npos;
}

// Each helper of this fixture shares the loaded library and one temporary folder. Judge outputs
// such as out.tif and judge-000.* are written under fixed names, so each check overwrites the
// last.
class oracle_test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lib.loaded()); }

  // Every page and image of the file against pdfimages, and every TIFF read back.
  void check_against_pdfimages(const std::string& path, int expected_pages) {
    // The helpers below run in a fixed order: this one walks pages and images, check_buffers
    // compares the buffers, and ask_judges picks an outside decoder by the image's kind.
    library_pdf doc(lib, path);
    ASSERT_NE(doc.get(), nullptr) << path;
    // Listed once for the whole file, then filtered per page. Image i of a page is matched to the
    // i-th listed entry of that page, so both must keep the same order.
    std::vector<listed_image> listed = pdfimages_list(path);
    int32_t pages = 0;
    ASSERT_EQ(lib.page_count(doc.get(), &pages), 0);
    ASSERT_EQ(pages, expected_pages);
    for (int page = 1; page <= pages; ++page) {
      std::vector<listed_image> on_page;
      for (const listed_image& image : listed)
        if (image.page == page) on_page.push_back(image);
      int32_t count = -1;
      ASSERT_EQ(lib.image_count(doc.get(), page, &count), 0) << lib.error_text(doc.get());
      // The count must equal the entries pdfimages gives for that page. An empty page expects zero
      // images and still passes.
      ASSERT_EQ(count, static_cast<int32_t>(on_page.size())) << path << " page " << page;
      for (int image = 1; image <= count; ++image) {
        const listed_image& expected = on_page[static_cast<size_t>(image - 1)];
        folmera_image_info info{};
        ASSERT_EQ(lib.image_info(doc.get(), page, image, &info), 0) << lib.error_text(doc.get());
        EXPECT_EQ(info.width, expected.width) << path;
        EXPECT_EQ(info.height, expected.height) << path;
        EXPECT_EQ(info.bits_per_component, expected.bpc) << path;
        check_buffers(doc.get(), path, page, image, expected, info);
      }
    }
  }

  // Raw bytes must match qpdf's stream data exactly, still encoded. Decoded bytes are compared
  // only when pdfimages lists the encoding as "image"; for other encodings only the TIFF is
  // checked.
  void check_buffers(folmera_pdf* pdf, const std::string& path, int page, int image,
                     const listed_image& expected, const folmera_image_info& info) {
    std::string object = std::to_string(expected.object);
    std::string raw;
    ASSERT_EQ(run_program({"qpdf", "--show-object=" + object, "--raw-stream-data", path}, &raw), 0);
    // The call without an ok flag returns the bytes alone; a failed export shows up as a mismatch
    // against qpdf's output.
    EXPECT_TRUE(lib.buffer(pdf, page, image, PDFIMAGE_BUFFER_RAW) == raw) << path << " raw";
    if (expected.encoding == "image") {
      std::string filtered;
      ASSERT_EQ(run_program({"qpdf", "--show-object=" + object, "--filtered-stream-data", path},
                            &filtered),
                0);
      EXPECT_TRUE(lib.buffer(pdf, page, image, PDFIMAGE_BUFFER_DECODED) == filtered)
          << path << " filtered";
    }
    bool ok = false;
    std::string tiff = lib.buffer(pdf, page, image, PDFIMAGE_BUFFER_TIFF, &ok);
    ASSERT_TRUE(ok) << path << ": " << lib.error_text(pdf);
    std::string tiff_path = folder.file("out.tif");
    write_file(tiff_path, tiff);
    // libtiff must read the TIFF back before its size and resolution are compared. The resolution
    // is cast to int, so 199.9 would count as 199.
    decoded_tiff decoded = read_tiff(tiff_path);
    ASSERT_TRUE(decoded.ok) << path;
    EXPECT_EQ(decoded.width, static_cast<uint32_t>(expected.width)) << path;
    EXPECT_EQ(decoded.height, static_cast<uint32_t>(expected.height)) << path;
    EXPECT_EQ(static_cast<int>(decoded.x_resolution), expected_resolution(expected.x_ppi)) << path;
    ask_judges(tiff_path, path, page, expected.object, info, decoded);
  }

  // Chooses a judge by kind. CCITT data is compared as stored, with the strip taken to begin at
  // byte 222 of the TIFF. DCT pixels are compared with djpeg's. Gray pixels are compared with
  // pdfimages -png through Leptonica. Any other kind gets no judge here.
  void ask_judges(const std::string& tiff_path, const std::string& path, int page, int object,
                  const folmera_image_info& info, const decoded_tiff& decoded) {
    std::string prefix = folder.file("judge");
    std::string number = std::to_string(page);
    if (info.kind == PDFIMAGE_KIND_CCITT) {
      ASSERT_EQ(run_program({"pdfimages", "-f", number, "-l", number, "-ccitt", path, prefix}), 0);
      // Only the first file pdfimages writes for that page, numbered 000, is read.
      std::string strip = read_file(prefix + "-000.ccitt");
      std::string tiff = read_file(tiff_path);
      EXPECT_TRUE(tiff.substr(222) == strip)
          << path << " ccitt " << tiff.size() << " " << strip.size();
      std::string listing;
      EXPECT_EQ(run_program({"tiffinfo", "-D", tiff_path}, &listing), 0) << path;
    } else if (info.kind == PDFIMAGE_KIND_DCT && decoded.samples != 0) {
      ASSERT_EQ(run_program({"pdfimages", "-f", number, "-l", number, "-j", path, prefix}), 0);
      std::string pnm;
      ASSERT_EQ(run_program({"djpeg", "-pnm", prefix + "-000.jpg"}, &pnm), 0) << path;
      std::string judged = pnm_pixels(pnm);
      ASSERT_EQ(decoded.pixels.size(), judged.size()) << path;
      // djpeg rounds its CMYK to RGB where the library truncates: one step apart at most.
      int tolerance = info.kind == PDFIMAGE_KIND_DCT && is_cmyk(path, number) ? 1 : 0;
      // Records the largest per-byte difference: 0 is required, or 1 when the page's image is
      // CMYK.
      int worst = 0;
      for (size_t i = 0; i < judged.size(); ++i)
        worst = std::max(worst, std::abs(static_cast<uint8_t>(decoded.pixels[i]) -
                                         static_cast<uint8_t>(judged[i])));
      EXPECT_LE(worst, tolerance) << path << " djpeg";
    } else if (info.kind == PDFIMAGE_KIND_GRAY || info.kind == PDFIMAGE_KIND_GRAY_1BIT) {
      leptonica_image judged = pdfimages_png(path, folder.path(), page, object);
      leptonica_image ours = read_with_leptonica(read_file(tiff_path));
      ASSERT_TRUE(judged.ok && ours.ok) << path;
      EXPECT_TRUE(ours.rgb == judged.rgb) << path << " gray";
    }
  }

  folmera_library lib;
  temp_folder folder;
};

// Five sources at six resolutions give thirty files, numbered by n. The G4 width, 1000 + dpi,
// differs at each resolution, so a mixed-up size would show.
TEST_F(oracle_test, Img2pdfImagesAtSixResolutions) {
  std::vector<std::string> singles;
  int n = 0;
  for (int dpi : k_resolutions) {
    struct source {
      std::string name;
      std::function<void(const std::string&)> make;
    } sources[] = {
        {"g4.tif", [&](const std::string& p) { write_g4_tiff(p, 1000 + dpi, 700, dpi); }},
        {"gray.jpg", [&](const std::string& p) { write_jpeg(p, 320, 200, 1); }},
        {"rgb.jpg", [&](const std::string& p) { write_jpeg(p, 333, 211, 3); }},
        {"cmyk.jpg", [&](const std::string& p) { write_jpeg(p, 120, 90, 4); }},
        {"rgb.png", [&](const std::string& p) { write_file(p, make_png(300, 180)); }},
    };
    for (const source& s : sources) {
      std::string image = folder.file(std::to_string(dpi) + s.name);
      s.make(image);
      std::string pdf = folder.file(std::to_string(++n) + ".pdf");
      // The size string names the resolution only; at 150 it reads "150dpix150dpi".
      std::string size = std::to_string(dpi) + "dpix" + std::to_string(dpi) + "dpi";
      ASSERT_EQ(run_program({"img2pdf", "--imgsize", size, image, "-o", pdf}), 0) << image;
      // Each file is checked on its own before all of them are merged below.
      check_against_pdfimages(pdf, 1);
      singles.push_back(pdf);
    }
  }
  // All of them as the pages of one document.
  std::vector<std::string> argv = {"qpdf", "--empty", "--pages"};
  // The thirty single files follow --pages; "--" ends the page list and the output file follows
  // it.
  argv.insert(argv.end(), singles.begin(), singles.end());
  argv.insert(argv.end(), {"--", folder.file("all.pdf")});
  ASSERT_EQ(run_program(argv), 0);
  // Every page of the merged file must still give the same counts, sizes, bytes and resolutions as
  // pdfimages.
  check_against_pdfimages(folder.file("all.pdf"), static_cast<int>(singles.size()));
}

// Five pages, one for each showpage: text, a clipped fill, a form drawn twice, an inline image,
// and a colorimage. The colorimage's procedure returns 15000 bytes each call for 150 × 100 RGB
// samples. The filter switches make Ghostscript store that image Flate-coded.
TEST_F(oracle_test, GhostscriptPages) {
  std::string ps = folder.file("pages.ps");
  write_file(ps,
             "%!PS\n"
             "/Helvetica findfont 24 scalefont setfont 72 700 moveto (Hello) show showpage\n"
             "newpath 100 100 moveto 300 100 lineto 300 300 lineto closepath clip 0 0 612 792 "
             "rectfill showpage\n"
             "/F << /FormType 1 /BBox [0 0 100 100] /Matrix [1 0 0 1 0 0] /PaintProc { pop 0 0 50 "
             "50 rectfill } >> def\n"
             "F execform 100 0 translate F execform showpage\n"
             "gsave 72 72 scale 4 4 8 [4 0 0 -4 0 4] {<00ff00ff11223344556677889900aabb>} image "
             "grestore showpage\n"
             "gsave 300 200 scale 150 100 8 [150 0 0 -100 0 100] {15000 string} false 3 colorimage "
             "grestore showpage\n");
  std::string pdf = folder.file("gs.pdf");
  ASSERT_EQ(run_program({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite",
                         "-dAutoFilterColorImages=false", "-dColorImageFilter=/FlateEncode",
                         "-dCompressPages=true", "-o", pdf, ps}),
            0);
  library_pdf doc(lib, pdf);
  ASSERT_NE(doc.get(), nullptr);
  int32_t pages = 0;
  ASSERT_EQ(lib.page_count(doc.get(), &pages), 0);
  ASSERT_EQ(pages, 5);
  struct row {
    int page, text, paths, xobjects;
  } rows[] = {
      {1, 1, 0, 0}, {2, 0, 1, 0}, {3, 1, 1, 1}};  // a form is drawn inside its BBox clip: re W n
  // Only pages 1 to 3 appear in this table; pages 4 and 5 are checked below.
  for (const row& r : rows) {
    int32_t text = -1, paths = -1, xobjects = -1;
    ASSERT_EQ(lib.analyse(doc.get(), r.page, &text, &paths, &xobjects), 0)
        << r.page << lib.error_text(doc.get());
    EXPECT_EQ(text, r.text) << r.page;
    EXPECT_EQ(paths, r.paths) << r.page;
    EXPECT_EQ(xobjects, r.xobjects) << r.page;
  }
  // An inline image's data is passed over: the page has no image to list.
  int32_t text = -1, paths = -1, xobjects = -1, count = -1;
  ASSERT_EQ(lib.analyse(doc.get(), 4, &text, &paths, &xobjects), 0) << lib.error_text(doc.get());
  // All three counts come back as 0 when the inline image is skipped, so their sum must be 0.
  EXPECT_EQ(text + paths + xobjects, 0);
  ASSERT_EQ(lib.image_count(doc.get(), 4, &count), 0) << lib.error_text(doc.get());
  EXPECT_EQ(count, 0);
  // The Flate image of the last page against pdfimages.
  std::vector<listed_image> listed = pdfimages_list(pdf);
  ASSERT_FALSE(listed.empty());
  const listed_image& last = listed.back();
  ASSERT_EQ(last.page, 5);
  ASSERT_EQ(lib.image_count(doc.get(), 5, &count), 0) << lib.error_text(doc.get());
  ASSERT_EQ(count, 1);
  folmera_image_info info{};
  ASSERT_EQ(lib.image_info(doc.get(), 5, 1, &info), 0) << lib.error_text(doc.get());
  EXPECT_EQ(info.width, last.width);
  EXPECT_EQ(info.height, last.height);
  EXPECT_EQ(info.kind, PDFIMAGE_KIND_RGB);
  // The same raw, decoded and TIFF checks as the img2pdf files, on page 5's Flate image.
  check_buffers(doc.get(), pdf, 5, 1, last, info);
}

// DCT and CCITT data of an encrypted document are decrypted before they are used; a Flate layer
// before DCT data is removed before libjpeg sees it. Each gives the TIFF of the plain image.
TEST_F(oracle_test, EncryptedAndPrefixedImages) {
  // A 1700 × 2200 G4 image at 200 dpi and a 640 × 480 RGB JPEG, each wrapped plain by img2pdf
  // before it is encrypted.
  std::string g4 = folder.file("g4.tif"), jpeg = folder.file("rgb.jpg");
  write_g4_tiff(g4, 1700, 2200, 200);
  write_jpeg(jpeg, 640, 480, 3);
  // Returns an empty string when the file will not open, and the caller's ASSERT_FALSE then stops
  // the test. A failed export only adds a failure and returns whatever buffer came back.
  auto first_tiff = [&](const std::string& pdf) {
    library_pdf doc(lib, pdf);
    EXPECT_NE(doc.get(), nullptr) << pdf;
    if (!doc.get()) return std::string();
    bool ok = false;
    std::string tiff = lib.buffer(doc.get(), 1, 1, PDFIMAGE_BUFFER_TIFF, &ok);
    EXPECT_TRUE(ok) << pdf << ": " << lib.error_text(doc.get());
    return tiff;
  };
  for (const std::string& image : {g4, jpeg}) {
    std::string plain = image + ".pdf";
    ASSERT_EQ(run_program({"img2pdf", image, "-o", plain}), 0);
    // The unencrypted file's TIFF is the reference. Each encrypted copy must give the same bytes,
    // resolution included, since qpdf keeps the page as it is.
    std::string expected = first_tiff(plain);
    ASSERT_FALSE(expected.empty());
    struct row {
      const char* name;
      std::vector<std::string> how;
    } rows[] = {{"rc4", {"128", "--use-aes=n"}},
                {"aes128", {"128", "--use-aes=y"}},
                {"aes256", {"256", "--force-R5"}}};
    for (const row& r : rows) {
      std::string encrypted = image + "." + r.name + ".pdf";
      // An empty user password with owner password "owner", so the library opens the file without
      // being given a password. The key length and options of each row follow.
      std::vector<std::string> argv = {"qpdf", "--allow-weak-crypto", "--encrypt", "", "owner"};
      argv.insert(argv.end(), r.how.begin(), r.how.end());
      argv.insert(argv.end(), {"--", plain, encrypted});
      ASSERT_EQ(run_program(argv), 0) << r.name;
      EXPECT_TRUE(first_tiff(encrypted) == expected) << image << " " << r.name;
    }
  }
  // The JPEG once more behind a Flate layer, with no parameters for either filter.
  std::string bytes = read_file(jpeg);
  // compressBound gives the worst-case size. compress lowers size to the bytes it wrote, and
  // resize trims to that. Its return code is not checked.
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size,
           reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()));
  packed.resize(size);
  // A hand-built five-object file: catalog, pages, page, content stream, and the JPEG wrapped in
  // Flate as object 5.
  pdf_fixture_writer writer;
  writer.object(1, 0, "<< /Type /Catalog /Pages 2 0 R >>");
  writer.object(2, 0, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  writer.object(3, 0,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 640 480] /Contents 4 0 R "
                "/Resources << /XObject << /Im0 5 0 R >> >> >>");
  const std::string content = "q 640 0 0 480 0 0 cm /Im0 Do Q";
  writer.object(
      4, 0,
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  // Two filters with [null null] parameters: Flate must be removed first so that libjpeg receives
  // the JPEG bytes.
  writer.object(5, 0,
                "<< /Type /XObject /Subtype /Image /Width 640 /Height 480 /BitsPerComponent 8 "
                "/ColorSpace /DeviceRGB "
                "/Filter [/FlateDecode /DCTDecode] /DecodeParms [null null] /Length " +
                    std::to_string(packed.size()) + " >>\nstream\n" + packed + "\nendstream");
  writer.end_revision("/Root 1 0 R");
  std::string prefixed = folder.file("prefixed.pdf");
  write_file(prefixed, writer.bytes());
  std::string tiff = first_tiff(prefixed);
  std::string plain_tiff = first_tiff(jpeg + ".pdf");
  // Equal sizes show the TIFF header has the same layout. The tail compared from byte 228 holds
  // the pixels in both files.
  ASSERT_EQ(tiff.size(), plain_tiff.size());
  // Only the resolution differs: 72 here, the JPEG's own in img2pdf's file.
  EXPECT_TRUE(tiff.substr(228) == plain_tiff.substr(228));
}

// A large-format drawing scanned at 600 dpi: 35000 pixels square, white but for a frame and a few
// ruled lines, so that G4 stores it in a few KB. Row y as libtiff takes it, 1 = black.
std::string drawing_row(int side, int y) {
  // (35000 + 7) / 8 = 4375 bytes, the same as TIFFScanlineSize for the width read back below.
  std::string row(static_cast<size_t>((side + 7) / 8), '\0');
  auto black = [&row](int x0, int x1) {
    for (int x = x0; x < x1; ++x)
      row[static_cast<size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
  };
  // The first and last 40 rows, and 8 rows in every 5000, are black across the whole width.
  if (y < 40 || y >= side - 40 || y % 5000 < 8) {
    black(0, side);
  } else {
    black(0, 40);
    black(side - 40, side);
    // At y = 1000 the black run covers x 7100 to 7119. The largest y, 34999, reaches x 10518, well
    // inside the width.
    black(7000 + y / 10, 7020 + y / 10);  // a slanted line
  }
  return row;
}

// The drawing's G4 data, one strip as libtiff encodes it.
std::string g4_drawing(const std::string& tiff_path, int side) {
  // The row generator makes libtiff encode the drawing without a full-image buffer. Only strip 0
  // is read back, as the whole stored G4 data.
  write_g4_tiff(tiff_path, side, side, 600, [side](int y) { return drawing_row(side, y); });
  TIFF* tiff = TIFFOpen(tiff_path.c_str(), "r");
  if (!tiff) return {};
  std::string strip(static_cast<size_t>(TIFFRawStripSize(tiff, 0)), '\0');
  // A failed read returns an empty string, which the test treats as failure.
  if (TIFFReadRawStrip(tiff, 0, strip.data(), static_cast<tmsize_t>(strip.size())) < 0)
    strip.clear();
  TIFFClose(tiff);
  return strip;
}

// Neither the description nor the wrap of CCITT data needs a pixel buffer: a drawing far larger
// than any buffer the library would make is described and handed out as its stored data.
TEST_F(oracle_test, ALargeBitonalDrawingIsDescribedAndWrapped) {
  constexpr int side = 35000;
  std::string data = g4_drawing(folder.file("drawing.tif"), side);
  ASSERT_FALSE(data.empty());
  // Under 64 KB proves G4 kept the mostly white page small, so handing out the stored data stays
  // cheap.
  ASSERT_LT(data.size(), 64u * 1024);
  // 35000 pixels at 600 dpi are 4200 points.
  std::string path = folder.file("drawing.pdf");
  // 35000 / 600 × 72 = 4200 points on each side, so pdfimages lists 600 ppi.
  write_file(path, image_pages_pdf({{4200, 4200,
                                     stream_object("/Type /XObject /Subtype /Image /Width 35000 "
                                                   "/Height 35000 /BitsPerComponent 1 /ColorSpace "
                                                   "/DeviceGray /Filter /CCITTFaxDecode "
                                                   "/DecodeParms << /K -1 /Columns 35000 /Rows "
                                                   "35000 >>",
                                                   data)}}));

  std::vector<listed_image> listed = pdfimages_list(path);
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(listed[0].encoding, "ccitt");
  library_pdf doc(lib, path);
  ASSERT_NE(doc.get(), nullptr);
  folmera_image_info info{};
  ASSERT_EQ(lib.image_info(doc.get(), 1, 1, &info), 0) << lib.error_text(doc.get());
  EXPECT_EQ(info.width, listed[0].width);
  EXPECT_EQ(info.height, listed[0].height);
  EXPECT_EQ(info.bits_per_component, listed[0].bpc);
  EXPECT_EQ(info.kind, PDFIMAGE_KIND_CCITT);

  bool ok = false;
  std::string tiff = lib.buffer(doc.get(), 1, 1, PDFIMAGE_BUFFER_TIFF, &ok);
  ASSERT_TRUE(ok) << lib.error_text(doc.get());
  // The TIFF is a 222-byte header followed by the stored strip unchanged; no pixels were decoded.
  ASSERT_EQ(tiff.size(), 222 + data.size());
  EXPECT_TRUE(tiff.substr(222) == data);
  // libtiff reads it as the drawing, row by row.
  std::string tiff_path = folder.file("out.tif");
  write_file(tiff_path, tiff);
  TIFF* read = TIFFOpen(tiff_path.c_str(), "r");
  ASSERT_NE(read, nullptr);
  uint32_t width = 0, length = 0;
  uint16_t compression = 0, photometric = 0;
  float x_resolution = 0;
  TIFFGetField(read, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(read, TIFFTAG_IMAGELENGTH, &length);
  TIFFGetField(read, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(read, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetField(read, TIFFTAG_XRESOLUTION, &x_resolution);
  EXPECT_EQ(width, static_cast<uint32_t>(side));
  EXPECT_EQ(length, static_cast<uint32_t>(side));
  EXPECT_EQ(compression, COMPRESSION_CCITTFAX4);
  EXPECT_EQ(photometric, PHOTOMETRIC_MINISWHITE);
  // Compared with x_ppi directly: 600 is a multiple of 50, so expected_resolution would leave it
  // unchanged.
  EXPECT_EQ(static_cast<int>(x_resolution), listed[0].x_ppi);
  std::string row(static_cast<size_t>(TIFFScanlineSize(read)), '\0');
  int wrong = 0;
  // Decodes all 35000 rows but stops after five mismatches. The comma in ADD_FAILURE's line counts
  // each mismatch.
  for (int y = 0; y < side && wrong < 5; ++y) {
    ASSERT_GE(TIFFReadScanline(read, row.data(), static_cast<uint32_t>(y), 0), 0) << y;
    if (row != drawing_row(side, y)) ADD_FAILURE() << "row " << y << " differs", ++wrong;
  }
  TIFFClose(read);
}

}  // namespace
