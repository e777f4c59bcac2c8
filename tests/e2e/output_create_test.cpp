// output/create against the running child: pages imported through acquire/file, outputs fetched
// through output/get and judged by libtiff, tiffinfo, qpdf and pdfimages.
#include "tests/e2e/output_fixture.h"

#include "documents/sysinfo.h"
#include "documents/text_images.h"
#include "folmera/folmera.h"
#include "platform/library.h"
#include "service/error_text.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <leptonica/allheaders.h>
#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int k_width = 400;  // the G4 pages: 2 by 1.5 inches at 200 dpi
constexpr int k_height = 300;
constexpr int k_dpi = 200;

// Owns one leptonica PIX and destroys it when the holder leaves scope; copying is deleted so two
// holders never destroy the same PIX. A test may swap in another PIX by hand after destroying the
// old one, as SystemValuesAreStamped does.
struct pix_holder {
  PIX* pix = nullptr;
  explicit pix_holder(PIX* p = nullptr) : pix(p) {}
  ~pix_holder() { pixDestroy(&pix); }
  pix_holder(const pix_holder&) = delete;
  pix_holder& operator=(const pix_holder&) = delete;
};

// Opens the file read-only on construction; tif is null when the open fails, so callers assert on
// it before use, and the destructor closes only an opened file.
struct tiff_holder {
  TIFF* tif;
  explicit tiff_holder(const std::string& path) : tif(TIFFOpen(path.c_str(), "r")) {}
  ~tiff_holder() {
    if (tif != nullptr) TIFFClose(tif);
  }
};

// Reads the still-compressed bytes of strip 0 in the current directory without decoding them, so
// two equal results mean the encoded data itself was copied, not just the same pixels. Calling
// TIFFReadDirectory first moves to the next page.
byte_string raw_strip(TIFF* tif) {
  tmsize_t size = TIFFRawStripSize(tif, 0);
  byte_string strip(static_cast<size_t>(size), '\0');
  TIFFReadRawStrip(tif, 0, strip.data(), size);
  return strip;
}

// Gives an empty string when the page has no document name tag, so a missing name and an empty one
// compare the same.
std::string document_name(TIFF* tif) {
  char* name = nullptr;
  return TIFFGetField(tif, TIFFTAG_DOCUMENTNAME, &name) == 1 && name != nullptr ? name : "";
}

// Compares a w by h rectangle at (x, y) in page with one at (ox, oy) in other, raw pixel value
// against raw pixel value, and stops at the first mismatch. Both images must therefore store
// pixels the same way, for example both 1 bit deep.
bool same_area(PIX* page, int x, int y, PIX* other, int ox, int oy, int w, int h) {
  for (int row = 0; row < h; ++row) {
    for (int column = 0; column < w; ++column) {
      l_uint32 a = 0;
      l_uint32 b = 0;
      pixGetPixel(page, x + column, y + row, &a);
      pixGetPixel(other, ox + column, oy + row, &b);
      if (a != b) return false;
    }
  }
  return true;
}

// Each alphabet character adds 6 bits to the pending bits, and whenever 8 or more are pending the
// top 8 are emitted. For example, four characters give 24 bits and so 3 bytes. Decoding stops at
// the first '=', and any character outside the alphabet, including a line break, makes the result
// empty, so the equality check fails.
byte_string base64_decode(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  byte_string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    size_t value = alphabet.find(c);
    if (value == std::string::npos) return {};
    // At most 13 pending bits are ever read, so the high bits pushed out of the 32-bit value do
    // not matter.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// The first quantisation table of a JPEG stream (or JPEG tables), as stored.
byte_string first_quant_table(const byte_string& jpeg) {
  // The table bytes start 5 past the DQT marker: 2 bytes of marker, 2 of segment length and 1 of
  // precision and table id. Then 64 bytes are taken, which is an 8-bit table. If the marker is
  // missing or the stream is too short for the table, the result is empty.
  size_t at = jpeg.find("\xFF\xDB");
  if (at == std::string::npos || at + 5 + 64 > jpeg.size()) return {};
  return jpeg.substr(at + 5, 64);
}

// The luminance table libjpeg writes at a quality.
byte_string libjpeg_table(int quality) {
  // Compresses an 8 by 8 mid-gray RGB image in memory and takes the first table from the stream
  // libjpeg wrote. Forcing baseline keeps each table entry within 8 bits, so the table can be
  // compared byte for byte with first_quant_table output.
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = 8;
  c.image_height = 8;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // jpeg_set_defaults installs the default tables, so the quality must be set after it or the
  // scaling would be overwritten.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  // 24 samples are 8 pixels of 3 components, and each pixel is 128.
  std::vector<uint8_t> row(24, 128);
  while (c.next_scanline < 8) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  // The bytes are copied into a byte_string before the compressor is destroyed, and the memory
  // buffer that jpeg_mem_dest allocated is released with free afterwards.
  byte_string jpeg(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return first_quant_table(jpeg);
}

class OutputCreateE2E : public output_fixture {
 protected:
  // Pages 1 and 2 G4 (page 1 with a document name), 3 an 8-bit LZW page, 4 a colour JPEG,
  // 5 G4 again.
  void import_pages() {
    std::string folder = pages_folder();
    p1 = output_pages::g4_tiff(folder + "/p1.tif", k_width, k_height, k_dpi, "first sheet");
    p2 = output_pages::g4_tiff(folder + "/p2.tif", k_width, k_height, k_dpi);
    p3 = output_pages::lzw_gray_tiff(folder + "/p3.tif", 120, 90, 100);
    p4 = output_pages::colour_jpeg(folder + "/p4.jpg", 160, 120, 150);
    p5 = output_pages::g4_tiff(folder + "/p5.tif", k_width, k_height, k_dpi);
    ASSERT_NO_FATAL_FAILURE(import_files({p1, p2, p3, p4, p5}));
  }
  // An output page decoded.
  PIX* output_page(const std::string& name, int index) {
    // The output is fetched, saved under name plus ".tif" and decoded at a 0-based directory
    // index; the caller owns the result, which is null if decoding fails.
    std::string path = save(output_bytes(name), name + ".tif");
    return pixReadTiff(path.c_str(), index);
  }
  // What the service would paste for text on page (the same glyphs).
  static PIX* text_image_for(PIX* page, const std::string& text) {
    // Text images are built for a given page, so the page passed in decides their size.
    // StampsFlushWithTheEdgesOfAPageWithoutAResolution relies on this by passing the stored page
    // rather than the written one.
    initialise_text_images();
    return create_page_text_image(page, text.c_str());
  }
  std::string success(const std::string& name, int pages, size_t size) {
    // Builds the exact success reply the tests compare against, including the byte size of the
    // fetched output, so any change in field order or spacing fails these tests.
    return R"({"method":"output/create","status":"success","name":")" + name + R"(","num_pages":)" +
           std::to_string(pages) + R"(,"size":)" + std::to_string(size) + "}";
  }
  std::string p1, p2, p3, p4, p5;
};

TEST_F(OutputCreateE2E, ATiffOutputIsFetchedAsBytesAndAsBase64) {
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  ASSERT_NO_FATAL_FAILURE(import_pages());
  // Page 2 is listed twice, so duplicate image numbers are allowed and count as separate pages,
  // which makes 3 pages.
  std::string answer = create(R"({"images":[2,2,1],"name":"out1"})");
  raw_http_answer raw = get_output("out1", false);
  ASSERT_EQ(raw.status, 200);
  EXPECT_EQ(raw.header("Content-Type").value_or(""), "image/tiff");
  EXPECT_EQ(answer, success("out1", 3, raw.body.size()));
  std::string path = save(raw.body, "out1.tif");
  int status = -1;
  std::string info = run_command("tiffinfo '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << info;
  // Each "TIFF Directory" header in the tiffinfo output is one page; the search restarts one
  // character past each match.
  size_t directories = 0;
  for (size_t at = info.find("TIFF Directory"); at != std::string::npos;
       at = info.find("TIFF Directory", at + 1))
    ++directories;
  EXPECT_EQ(directories, 3u) << info;

  raw_http_answer text = get_output("out1", true);
  ASSERT_EQ(text.status, 200);
  EXPECT_EQ(text.header("Content-Type").value_or(""), "text/plain");
  // The plain-text body is base64 with padding and no line breaks. For example, 10 bytes give 4 *
  // ((10 + 2) / 3) = 16 characters.
  EXPECT_EQ(text.body.size(), 4 * ((raw.body.size() + 2) / 3));
  EXPECT_TRUE(base64_decode(text.body) == raw.body);

  // The name is taken: nothing changes without overwrite.
  EXPECT_EQ(
      create(R"({"images":[1],"name":"out1"})"),
      R"({"method":"output/create","status":"failure","description":"Output with name already exists"})");
  EXPECT_TRUE(output_bytes("out1") == raw.body) << "the old output is unchanged";
  // With overwrite the same name is accepted, and the stored output now holds the single page 1.
  answer = create(R"({"images":[1],"name":"out1","overwrite":true})");
  byte_string replaced = output_bytes("out1");
  EXPECT_EQ(answer, success("out1", 1, replaced.size()));
  EXPECT_FALSE(replaced == raw.body);
}

TEST_F(OutputCreateE2E, RefusedRequestsAnswerWithTheCheckersText) {
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  // The same file is imported twice, so the image count is 2, which the out-of-range and
  // pages-count rows depend on.
  std::string g4 = output_pages::g4_tiff(pages_folder() + "/a.tif", 64, 64, 100);
  ASSERT_NO_FATAL_FAILURE(import_files({g4, g4}));
  struct row {
    const char* body;
    const char* error;
  };
  // Each body breaks one rule, and the reply must carry the checker's own text as the error. A
  // blank stamping text and a negative margin are refused before any page is written.
  const row rows[] = {
      {R"({"images":[1],"name":"x","format":"PDF"})",
       "saveoutput_format_option member format : not a valid value PDF"},
      {R"({"images":[0],"name":"x"})", "saveoutput 1 image numbers are <= 0 or > image_count 2"},
      {R"({"images":[1],"name":"x","jpeg_quality":0})",
       "jpeg_quality_checker request output/create number must be between 1 and 100"},
      {R"({"images":[1],"name":"x","jpeg_quality":101})",
       "jpeg_quality_checker request output/create number must be between 1 and 100"},
      {R"({"images":[1,2],"name":"x","stamping":{"xpos":0,"ypos":0,"pages":["a"]}})",
       "saveoutput pages count 1 but image count is 2"},
      {R"({"images":[1],"name":"x","stamping":{"xpos":0,"ypos":0,"text":""}})",
       "saveoutput no text provided and no pages text either"},
      {R"({"images":[1],"name":"x","stamping":{"xpos":0,"ypos":0,"text":"a","xmargin":-1}})",
       "saveoutput xmargin must be >= 0"},
      {R"({"images":[1],"name":""})", "saveoutput name cannot be blank"},
  };
  // SCOPED_TRACE tags each failure with the request body that caused it.
  for (const row& r : rows) {
    SCOPED_TRACE(r.body);
    EXPECT_EQ(
        create(r.body),
        std::string(R"({"method":"output/create","status":"error","error":")") + r.error + "\"}");
  }
  // An empty format is TIFF; quality 100 passes.
  std::string answer = create(R"({"images":[1],"name":"x","format":"","jpeg_quality":100})");
  EXPECT_NE(answer.find(R"("status":"success")"), std::string::npos) << answer;
  EXPECT_EQ(get_output("x", false).header("Content-Type").value_or(""), "image/tiff");
}

TEST_F(OutputCreateE2E, WithoutTheWriterPdfIsRefusedAndNoAddOnIsOffered) {
  // The false argument starts the child without the PDF writer, and its first chunk must then not
  // mention add-ons.
  ASSERT_NO_FATAL_FAILURE(start_reserved(false));
  EXPECT_EQ(first_chunk.find("add_ons_available"), std::string::npos) << first_chunk;
  EXPECT_EQ(
      create(R"({"images":[1],"name":"p","format":"pdf"})"),
      R"({"method":"output/create","status":"error","error":"saveoutput pdf support is not available"})");
}

TEST_F(OutputCreateE2E, WithTheWriterReserveOffersIt) {
  // With the writer reserved, the first chunk lists it among the available add-ons.
  ASSERT_NO_FATAL_FAILURE(start_reserved(true));
  EXPECT_NE(first_chunk.find(R"("add_ons_available":{"tarvelo":true})"), std::string::npos)
      << first_chunk;
}

TEST_F(OutputCreateE2E, TheFastRoadCopiesG4PagesUnchanged) {
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  ASSERT_NO_FATAL_FAILURE(import_pages());
  // A plain request goes the fast way, while adding a stamping object without any text sends the
  // same pages through re-encoding.
  ASSERT_NE(create(R"({"images":[1,2],"name":"fast"})").find("success"), std::string::npos);
  ASSERT_NE(
      create(R"({"images":[1,2],"name":"slow","stamping":{"xpos":0,"ypos":0}})").find("success"),
      std::string::npos);
  tiff_holder input1(p1);
  tiff_holder input2(p2);
  tiff_holder fast(save(output_bytes("fast"), "fast.tif"));
  tiff_holder slow(save(output_bytes("slow"), "slow.tif"));
  ASSERT_TRUE(input1.tif && input2.tif && fast.tif && slow.tif);
  // The raw strips match byte for byte, so the G4 data was copied rather than decoded and encoded
  // again; the document name of page 1 survives too.
  EXPECT_TRUE(raw_strip(fast.tif) == raw_strip(input1.tif));
  EXPECT_EQ(document_name(fast.tif), "first sheet");
  EXPECT_EQ(document_name(slow.tif), "") << "a stamping object re-encodes every page";
  // Moves every reader of fast to its second page, which must carry page 2's strip.
  ASSERT_TRUE(TIFFReadDirectory(fast.tif));
  EXPECT_TRUE(raw_strip(fast.tif) == raw_strip(input2.tif));

  // The re-encoded page still decodes to exactly the stored pixels, so only the encoding differs.
  pix_holder original(pixRead(p1.c_str()));
  pix_holder again(output_page("slow", 0));
  l_int32 same = 0;
  pixEqual(original.pix, again.pix, &same);
  EXPECT_TRUE(same);
}

TEST_F(OutputCreateE2E, TheTiffRoadWritesEachKindOfPageItsWay) {
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  ASSERT_NO_FATAL_FAILURE(import_pages());
  // The order 4, 3, 1 makes the directories a JPEG page, an LZW page and a G4 page, in that order,
  // and the tiffinfo text is cut at each directory header.
  ASSERT_NE(create(R"({"images":[4,3,1],"name":"mixed","jpeg_quality":75})").find("success"),
            std::string::npos);
  std::string path = save(output_bytes("mixed"), "mixed.tif");
  std::string info = run_command("tiffinfo '" + path + "' 2>&1");
  size_t first = info.find("TIFF Directory");
  size_t second = info.find("TIFF Directory", first + 1);
  size_t third = info.find("TIFF Directory", second + 1);
  ASSERT_NE(third, std::string::npos) << info;
  std::string jpeg_page = info.substr(first, second - first);
  std::string lzw_page = info.substr(second, third - second);
  std::string g4_page = info.substr(third);
  EXPECT_NE(jpeg_page.find("Compression Scheme: JPEG"), std::string::npos) << jpeg_page;
  EXPECT_NE(jpeg_page.find("Photometric Interpretation: YCbCr"), std::string::npos) << jpeg_page;
  EXPECT_NE(lzw_page.find("Compression Scheme: LZW"), std::string::npos) << lzw_page;
  EXPECT_NE(lzw_page.find("Photometric Interpretation: palette color"), std::string::npos)
      << lzw_page;
  EXPECT_NE(g4_page.find("Compression Scheme: CCITT Group 4"), std::string::npos) << g4_page;

  // At the request's quality: the JPEG tables are libjpeg's for 75.
  tiff_holder tif(path);
  uint32_t count = 0;
  void* tables = nullptr;
  // The shared JPEGTABLES field holds the quantisation tables for the JPEG page. Its first table
  // must equal libjpeg's at 75 and differ from the one at 60, which shows that the request's
  // quality took effect.
  ASSERT_EQ(TIFFGetField(tif.tif, TIFFTAG_JPEGTABLES, &count, &tables), 1);
  byte_string quant = first_quant_table(byte_string(static_cast<char*>(tables), count));
  EXPECT_EQ(quant, libjpeg_table(75));
  EXPECT_NE(quant, libjpeg_table(60));

  // The LZW page keeps its pixels behind its palette; the G4 page too.
  pix_holder gray(pixRead(p3.c_str()));
  // Directory 1 is the LZW page. Mapping its palette back to gray must give exactly the 8-bit
  // source pixels.
  pix_holder lzw(pixReadTiff(path.c_str(), 1));
  pix_holder lzw_gray(pixRemoveColormap(lzw.pix, REMOVE_CMAP_TO_GRAYSCALE));
  l_int32 same = 0;
  pixEqual(gray.pix, lzw_gray.pix, &same);
  EXPECT_TRUE(same);
  pix_holder g4(pixRead(p1.c_str()));
  // Directory 2 is the G4 page, which must also decode to the stored pixels.
  pix_holder g4_back(pixReadTiff(path.c_str(), 2));
  pixEqual(g4.pix, g4_back.pix, &same);
  EXPECT_TRUE(same);
}

// A gray LZW page of two grays is written as it is stored: 8 bits behind a gray palette.
TEST_F(OutputCreateE2E, AnLzwPageOfTwoGraysStaysEightBit) {
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  // A checkerboard of 10-pixel cells in two grays. For example, pixel (15, 5) gives 1 + 0 = 1,
  // which is odd, so 230; pixel (5, 5) gives 0, so 40.
  pix_holder two(pixCreate(90, 60, 8));
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 90; ++x) pixSetPixel(two.pix, x, y, (x / 10 + y / 10) % 2 == 0 ? 40 : 230);
  std::string path = pages_folder() + "/two.tif";
  // Leptonica's writers return 0 on success, so a failed write stops the test here.
  ASSERT_EQ(pixWriteTiff(path.c_str(), two.pix, IFF_TIFF_LZW, "w"), 0);
  ASSERT_NO_FATAL_FAILURE(import_files({path}));
  ASSERT_NE(create(R"({"images":[1],"name":"two"})").find("success"), std::string::npos);
  std::string output = save(output_bytes("two"), "two.tif");
  std::string info = run_command("tiffinfo '" + output + "' 2>&1");
  // The trailing newline keeps this from matching a longer bits value. The two grays must not be
  // reduced to fewer bits.
  EXPECT_NE(info.find("Bits/Sample: 8\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Compression Scheme: LZW"), std::string::npos) << info;
  EXPECT_NE(info.find("Photometric Interpretation: palette color"), std::string::npos) << info;
  pix_holder back(pixReadTiff(output.c_str(), 0));
  pix_holder gray(pixRemoveColormap(back.pix, REMOVE_CMAP_TO_GRAYSCALE));
  l_int32 same = 0;
  pixEqual(gray.pix, two.pix, &same);
  EXPECT_TRUE(same);
}

TEST_F(OutputCreateE2E, PageVariablesAreStampedOnEachPage) {
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  ASSERT_NO_FATAL_FAILURE(import_pages());
  // The variables take the output page number, the output page count and the number of the source
  // image, so source 5 becomes "1/2 s5" and source 2 becomes "2/2 s2".
  ASSERT_NE(create(R"({"images":[5,2],"name":"vars",
      "stamping":{"xpos":0,"ypos":0,"text":"%PAGE%/%PAGECOUNT% s%SRCPAGE%"}})")
                .find("success"),
            std::string::npos);
  const char* texts[] = {"1/2 s5", "2/2 s2"};
  for (int index = 0; index < 2; ++index) {
    SCOPED_TRACE(texts[index]);
    // Each output page is decoded, and its top-left corner must hold exactly the text image made
    // for that page.
    pix_holder page(output_page("vars", index));
    ASSERT_NE(page.pix, nullptr);
    pix_holder text(text_image_for(page.pix, texts[index]));
    ASSERT_NE(text.pix, nullptr);
    EXPECT_TRUE(
        same_area(page.pix, 0, 0, text.pix, 0, 0, pixGetWidth(text.pix), pixGetHeight(text.pix)));
  }
}

TEST_F(OutputCreateE2E, StampPlacementOnA200DpiPage) {
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  ASSERT_NO_FATAL_FAILURE(import_pages());
  pix_holder original(pixRead(p2.c_str()));
  // Forty capital W characters are wider than the 400-pixel page, which the resize case below
  // relies on and the assertion at the resize step checks.
  std::string wide(40, 'W');

  // The right edge half an inch in: the text ends at W - 100, 99 columns stay as they were.
  ASSERT_NE(create(R"({"images":[2],"name":"right","stamping":{"xpos":-0.5,"ypos":0,"text":"AB"}})")
                .find("success"),
            std::string::npos);
  pix_holder right(output_page("right", 0));
  pix_holder ab(text_image_for(right.pix, "AB"));
  int tw = pixGetWidth(ab.pix);
  // With an xpos of -0.5 inch, the anchor is at column 400 - 100 = 300. The text therefore covers
  // columns 300 - tw through 300, and columns 301 to 399 keep the original pixels.
  EXPECT_TRUE(same_area(right.pix, k_width - 99 - tw, 0, ab.pix, 0, 0, tw, pixGetHeight(ab.pix)));
  EXPECT_TRUE(same_area(right.pix, k_width - 99, 0, original.pix, k_width - 99, 0, 99, k_height));

  // Too wide, resized: whole, left of the anchor, from column 0.
  ASSERT_NE(create(R"({"images":[2],"name":"resized","stamping":{"xpos":-0.5,"ypos":0,"text":")" +
                   wide + R"(","width_option":"resize_text"}})")
                .find("success"),
            std::string::npos);
  pix_holder resized(output_page("resized", 0));
  pix_holder full(text_image_for(resized.pix, wide));
  ASSERT_GT(pixGetWidth(full.pix), k_width);
  // The full text is scaled to fit the 301 columns left of the anchor, and the next check confirms
  // that pixScale's rounding gives exactly 301.
  float factor = static_cast<float>(k_width - 99) / static_cast<float>(pixGetWidth(full.pix));
  pix_holder scaled(pixScale(full.pix, factor, factor));
  EXPECT_EQ(pixGetWidth(scaled.pix), k_width - 99);
  EXPECT_TRUE(same_area(resized.pix, 0, 0, scaled.pix, 0, 0, pixGetWidth(scaled.pix),
                        pixGetHeight(scaled.pix)));
  // The 99 columns right of the anchor must stay as they were here too.
  EXPECT_TRUE(same_area(resized.pix, k_width - 99, 0, original.pix, k_width - 99, 0, 99, k_height));

  // Extended below: the text's height and two margins more, the text a margin below the page.
  ASSERT_NE(create(R"({"images":[2],"name":"below","stamping":{"xpos":0,"ypos":-0.01,"text":"x",
      "height_option":"extend_below","ymargin":10}})")
                .find("success"),
            std::string::npos);
  pix_holder below(output_page("below", 0));
  pix_holder x(text_image_for(below.pix, "x"));
  // A ymargin of 10 adds the text height plus 10 above and 10 below it, so the page grows to 300 +
  // th + 20 rows. The original page stays on top, and the text starts at row 310.
  EXPECT_EQ(pixGetHeight(below.pix), k_height + pixGetHeight(x.pix) + 20);
  EXPECT_TRUE(same_area(below.pix, 0, 0, original.pix, 0, 0, k_width, k_height));
  EXPECT_TRUE(
      same_area(below.pix, 0, k_height + 10, x.pix, 0, 0, pixGetWidth(x.pix), pixGetHeight(x.pix)));
}

// A page without a resolution is stamped at 96 dpi: a hundredth of an inch from the bottom rounds
// to the bottom edge itself and a thousandth from the right to the right edge, so the text sits
// flush in the corner; a null xpos is the left edge.
TEST_F(OutputCreateE2E, StampsFlushWithTheEdgesOfAPageWithoutAResolution) {
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  // A resolution of 0 writes the page with no resolution, which the check on its y resolution
  // confirms.
  std::string plain = output_pages::g4_tiff(pages_folder() + "/plain.tif", k_width, k_height, 0);
  ASSERT_NO_FATAL_FAILURE(import_files({plain}));
  pix_holder original(pixRead(plain.c_str()));
  ASSERT_NE(original.pix, nullptr);
  ASSERT_EQ(pixGetYRes(original.pix), 0);
  struct row {
    const char* name;
    const char* xpos;
    bool right;
  };
  // The corner row puts the text against the right edge; the null xpos row puts it at column 0.
  const row rows[] = {{"corner", "-0.001", true}, {"left", "null", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string answer =
        create(std::string(R"({"images":[1],"name":")") + r.name + R"(","stamping":{"xpos":)" +
               r.xpos + R"(,"ypos":-0.01,"text":"AB"}})");
    ASSERT_NE(answer.find(R"("status":"success")"), std::string::npos) << answer;
    pix_holder page(output_page(r.name, 0));
    ASSERT_NE(page.pix, nullptr);
    // Flush placement must not extend the page in either direction.
    ASSERT_EQ(pixGetWidth(page.pix), k_width);
    ASSERT_EQ(pixGetHeight(page.pix), k_height);
    // The written page carries a resolution of its own; the text was made for the page as stored.
    pix_holder text(text_image_for(original.pix, "AB"));
    int tw = pixGetWidth(text.pix);
    int th = pixGetHeight(text.pix);
    // For the right edge the text starts tw columns from the end. For example, an AB text 30
    // pixels wide would start at column 370.
    int left = r.right ? k_width - tw : 0;
    EXPECT_TRUE(same_area(page.pix, left, k_height - th, text.pix, 0, 0, tw, th));
    // Every row above the text is unchanged, which shows the stamp touched only the bottom th
    // rows.
    EXPECT_TRUE(same_area(page.pix, 0, 0, original.pix, 0, 0, k_width, k_height - th));
  }
}

TEST_F(OutputCreateE2E, SystemValuesAreStamped) {
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  ASSERT_NO_FATAL_FAILURE(import_pages());
  ASSERT_NE(create(R"({"images":[2],"name":"host","stamping":{"xpos":0,"ypos":0,
      "text":"%dnshostname%","width_option":"resize_text"}})")
                .find("success"),
            std::string::npos);
  char error[ERROR_TEXT_SIZE] = "";
  // init_sysinfo returns 0 on success and otherwise leaves a message in error, which the assertion
  // prints.
  ASSERT_EQ(init_sysinfo(error), 0) << error;
  int option = sysinfo_option_from_name("dnshostname");
  int size = 0;
  // The first call, with no buffer, only reports the size needed; the second fills the buffer. The
  // string is then cut at its first NUL so the terminator does not become part of the expected
  // text.
  ASSERT_EQ(sysinfo_value(option, nullptr, &size, error), 0) << error;
  std::string host(static_cast<size_t>(size), '\0');
  ASSERT_EQ(sysinfo_value(option, host.data(), &size, error), 0) << error;
  host.resize(host.find('\0'));
  ASSERT_FALSE(host.empty());
  pix_holder page(output_page("host", 0));
  ASSERT_NE(page.pix, nullptr);
  pix_holder text(text_image_for(page.pix, host));
  ASSERT_NE(text.pix, nullptr);
  // A long host name is shrunk to the page's width, as resize_text asks.
  if (pixGetWidth(text.pix) > k_width) {
    float factor = static_cast<float>(k_width) / static_cast<float>(pixGetWidth(text.pix));
    PIX* scaled = pixScale(text.pix, factor, factor);
    pixDestroy(&text.pix);
    text.pix = scaled;
  }
  EXPECT_TRUE(
      same_area(page.pix, 0, 0, text.pix, 0, 0, pixGetWidth(text.pix), pixGetHeight(text.pix)));
  free_sysinfo();
}

TEST_F(OutputCreateE2E, StampsThatCannotBePlacedAreServerErrors) {
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  ASSERT_NO_FATAL_FAILURE(import_pages());
  std::string wide(40, 'W');
  struct row {
    std::string stamping;
    std::string text;
  };
  // Forty W characters are wider than the 400-pixel page. With a ypos of 1.45 inch on a 1.5 inch
  // page, only 10 rows remain below the anchor. The last two rows give xpos values that are out of
  // range, once written with a point and once without.
  const row rows[] = {
      {R"({"xpos":0,"ypos":0,"text":")" + wide + R"("})",
       "quillscan_saveoutput text will not fit width"},
      {R"({"xpos":"center","ypos":0,"text":")" + wide + R"("})",
       "quillscan_saveoutput text cannot be centered - use resize or extend width"},
      {R"({"xpos":"center","ypos":0,"text":")" + wide + R"(","width_option":"extend_left"})",
       "quillscan_saveoutput centered text can be used with width_extend_centered only"},
      {R"({"xpos":0,"ypos":1.45,"text":"x"})", "quillscan_saveoutput text will not fit height"},
      // Positions far beyond the page, with and without a point.
      {R"({"xpos":1e30,"ypos":0,"text":"x"})", "quillscan_saveoutput xpos not valid "},
      {R"({"xpos":1.0e30,"ypos":0,"text":"x"})", "quillscan_saveoutput xpos not valid "},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    std::string name = "bad" + std::to_string(n++);
    // with_token sends the request directly so the HTTP status and reason can be checked;
    // placement failures answer with 500 rather than an error reply.
    raw_http_answer answer = with_token("output/create", R"({"images":[2],"name":")" + name +
                                                             R"(","stamping":)" + r.stamping + "}");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.reason, "Internal Error");
    // The access log keeps the first 63 characters of the text.
    std::string logged = r.text.substr(0, 63);
    // The access log is written after the reply, so the test polls it until the text shows up or
    // the wait runs out.
    EXPECT_TRUE(
        wait_until([&] { return access_log_text().find(logged) != std::string::npos; }, 5000))
        << access_log_text();
  }
}

TEST_F(OutputCreateE2E, APdfOfAG4AndAJpegPage) {
  ASSERT_NO_FATAL_FAILURE(start_reserved());
  ASSERT_NO_FATAL_FAILURE(import_pages());
  ASSERT_NE(create(R"({"images":[1,4],"name":"pdf1","format":"pdf"})").find("success"),
            std::string::npos);
  raw_http_answer raw = get_output("pdf1", false);
  ASSERT_EQ(raw.status, 200);
  EXPECT_EQ(raw.header("Content-Type").value_or(""), "application/pdf");
  std::string path = save(raw.body, "pdf1.pdf");
  int status = -1;
  std::string check = run_command("qpdf --check '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << check;

  std::string list = run_command("pdfimages -list '" + path + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << list;
  // Each line of the pdfimages listing is split on runs of spaces. Only rows with at least 14
  // fields that are not the header are kept, so the dashed separator line, being a single field,
  // drops out.
  std::vector<std::vector<std::string>> rows;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    std::vector<std::string> words;
    std::string line = list.substr(start, end - start);
    for (size_t at = 0; at < line.size();) {
      size_t from = line.find_first_not_of(' ', at);
      if (from == std::string::npos) break;
      size_t to = line.find(' ', from);
      if (to == std::string::npos) to = line.size();
      words.push_back(line.substr(from, to - from));
      at = to;
    }
    if (words.size() >= 14 && words[0] != "page") rows.push_back(words);
    start = end + 1;
  }
  ASSERT_EQ(rows.size(), 2u) << list;
  // page num type width height color comp bpc enc interp object ID x-ppi y-ppi
  EXPECT_EQ(rows[0][3], std::to_string(k_width));
  EXPECT_EQ(rows[0][4], std::to_string(k_height));
  // The G4 page must come through as 1 bit per component, CCITT encoded, at its stored 200 dpi.
  EXPECT_EQ(rows[0][7], "1");
  EXPECT_EQ(rows[0][8], "ccitt");
  EXPECT_EQ(rows[0][12], std::to_string(k_dpi));
  EXPECT_EQ(rows[1][3], "160");
  EXPECT_EQ(rows[1][4], "120");
  EXPECT_EQ(rows[1][8], "jpeg");
  EXPECT_EQ(rows[1][12], "150");

  std::string prefix = sandbox.root() + "/img";
  // Extracted images are named by the prefix plus a 3-digit index, so the 1-bit G4 page becomes a
  // .pbm file and the colour page a .ppm file.
  run_command("pdfimages '" + path + "' '" + prefix + "' 2>&1", &status);
  ASSERT_EQ(status, 0);
  pix_holder g4(pixRead((prefix + "-000.pbm").c_str()));
  pix_holder stored_g4(pixRead(p1.c_str()));
  l_int32 same = 0;
  pixEqual(g4.pix, stored_g4.pix, &same);
  EXPECT_TRUE(same) << "G4 pages decode to their stored pixels exactly";
  pix_holder colour(pixRead((prefix + "-001.ppm").c_str()));
  pix_holder stored_colour(pixRead(p4.c_str()));
  ASSERT_NE(colour.pix, nullptr);
  l_float32 difference = 0.0f;
  // The result is the average absolute difference across the RGB channels; the JPEG page must
  // differ from its source by less than 4 on average.
  pixCompareRGB(colour.pix, stored_colour.pix, L_COMPARE_ABS_DIFF, 0, nullptr, &difference, nullptr,
                nullptr);
  EXPECT_LT(difference, 4.0f) << "within JPEG tolerance";

  // The PDF reader of the service hands the G4 page back with the stored pixels.
  plat_module reader = plat_load_library_from(bin_program("").c_str(), "folmera.dll");
  ASSERT_NE(reader, nullptr);
  auto open_pdf = reinterpret_cast<decltype(&folmera_open_pdf)>(
      plat_library_symbol(reader, "folmera_open_pdf"));
  auto close_pdf = reinterpret_cast<decltype(&folmera_close_pdf)>(
      plat_library_symbol(reader, "folmera_close_pdf"));
  auto image_buffer = reinterpret_cast<decltype(&folmera_page_image_buffer)>(
      plat_library_symbol(reader, "folmera_page_image_buffer"));
  auto free_memory = reinterpret_cast<decltype(&folmera_free_pdf_memory)>(
      plat_library_symbol(reader, "folmera_free_pdf_memory"));
  ASSERT_TRUE(open_pdf && close_pdf && image_buffer && free_memory);
  folmera_pdf* pdf = open_pdf(path.c_str(), nullptr);
  ASSERT_NE(pdf, nullptr);
  int32_t length = 0;
  // Page 1, image 1 is requested as a TIFF buffer in memory, decoded, then freed through the
  // library's own free function before the PDF is closed.
  uint8_t* tiff = image_buffer(pdf, 1, 1, PDFIMAGE_BUFFER_TIFF, &length);
  ASSERT_NE(tiff, nullptr);
  pix_holder from_reader(pixReadMemTiff(tiff, static_cast<size_t>(length), 0));
  free_memory(pdf, tiff);
  close_pdf(pdf);
  ASSERT_NE(from_reader.pix, nullptr);
  pixEqual(from_reader.pix, stored_g4.pix, &same);
  EXPECT_TRUE(same) << "the PDF reader decodes the G4 page to its stored pixels";

  // The same request under another name gives the same bytes.
  ASSERT_NE(create(R"({"images":[1,4],"name":"pdf2","format":"pdf"})").find("success"),
            std::string::npos);
  EXPECT_TRUE(output_bytes("pdf2") == raw.body) << "the same request gives the same bytes";
}

}  // namespace
