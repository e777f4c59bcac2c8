/*
 * Makes the PDF, PostScript, TIFF and image fixtures the document tests use. Some pages are
 * written as PostScript and turned into files by running Ghostscript, img2pdf or qpdf through run,
 * which turns a non-zero exit into a failure message. Others are built directly with the fixture
 * writer, with object numbers chosen by hand so that pages and resources refer to them. Leptonica
 * makes the pixels (gradients, seeded text-like bitmaps, solid colours) and encodes JPEG, JPEG
 * 2000 and G4. The JBIG2 helpers wrap G4 data in page-information and generic-region segments.
 * Each refused_image object is placed between two 40 x 40 RGB images, either on pages of its own
 * or on a shared page.
 */
#include "tests/documents/pdf_fixtures.h"

#include "folmera_test_document.h"
#include "folmera_test_images.h"
#include "folmera_test_oracle.h"
#include "folmera_test_support.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <sstream>

namespace pdf_fixtures {

namespace {

// argv[0] is the program; on failure the message names the program, its status and the whole
// command line, e.g. "qpdf exited with 2: qpdf --empty ...".
bool run(const std::vector<std::string>& argv, std::string* failure) {
  int status = folmera_test::run_program(argv);
  if (status == 0) return true;
  if (failure != nullptr) {
    *failure = argv[0] + " exited with " + std::to_string(status) + ":";
    for (const std::string& arg : argv) *failure += " " + arg;
  }
  return false;
}

std::string page_start(double width, double height) {
  std::ostringstream ps;
  // setpagedevice with /PageSize sets the page size in points; every generated PostScript page
  // starts with it.
  ps << "<< /PageSize [" << width << " " << height << "] >> setpagedevice\n";
  return ps.str();
}

std::string flate(const std::string& bytes) {
  // compressBound is zlib's worst-case output size, so one compress call always has room; size is
  // then updated to the real length and the string trimmed. Any zlib error gives an empty string.
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(out.data()), &size,
               reinterpret_cast<const Bytef*>(bytes.data()),
               static_cast<uLong>(bytes.size())) != Z_OK)
    return std::string();
  out.resize(size);
  return out;
}

// The samples of a 32-bit image as RGB bytes, row by row.
std::string rgb_samples(PIX* pix) {
  int width = static_cast<int>(pixGetWidth(pix));
  int height = static_cast<int>(pixGetHeight(pix));
  std::string bytes;
  // Reserving width x height x 3 bytes up front avoids regrowth: a 40 x 40 image takes 4800 bytes.
  bytes.reserve(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      l_int32 r = 0, g = 0, b = 0;
      pixGetRGBPixel(pix, x, y, &r, &g, &b);
      bytes += static_cast<char>(r);
      bytes += static_cast<char>(g);
      bytes += static_cast<char>(b);
    }
  return bytes;
}

std::string image_object(int width, int height, int n) {
  pix_ptr pix = fixture_rgb_image(width, height, n);
  std::string data = flate(rgb_samples(pix.get()));
  std::ostringstream body;
  // /Length is the compressed size, so the dictionary matches the stream bytes; n changes only the
  // blue level.
  body << "<< /Type /XObject /Subtype /Image /Width " << width << " /Height " << height
       << " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length " << data.size()
       << " >>\nstream\n"
       << data << "\nendstream";
  return body.str();
}

std::string stream_object(const std::string& content) {
  // /Length counts the content alone, not the newlines written around it.
  return "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
}

// One Letter page drawing the images of the sizes (objects 5 onwards: the given image objects, or
// for an empty or missing one an RGB image from fixture_rgb_image) and, when given, the text
// content first (font object 4 + images + 1); objects that the images refer to follow (numbers from
// 100).
std::string one_page_pdf(const std::vector<std::pair<int, int>>& sizes, const std::string& text,
                         const std::vector<std::string>& images = {},
                         const std::vector<std::pair<int, std::string>>& objects = {}) {
  folmera_test::pdf_fixture_writer writer;
  int first_image = 5;
  // Objects 1 to 4 are catalog, page tree, page and content; images take 5 onwards and the font
  // follows them, e.g. two sizes give images 5 and 6 and font 7.
  int font = first_image + static_cast<int>(sizes.size());
  std::ostringstream resources;
  resources << "/Resources << /XObject <<";
  for (size_t i = 0; i < sizes.size(); ++i)
    resources << " /Im" << i + 1 << " " << first_image + static_cast<int>(i) << " 0 R";
  resources << " >>";
  if (!text.empty()) resources << " /Font << /F1 " << font << " 0 R >>";
  resources << " >>";
  std::ostringstream content;
  if (!text.empty()) content << "BT /F1 24 Tf 72 740 Td (" << text << ") Tj ET\n";
  int y = 700;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Images stack downward from 700 with a 10-point gap, e.g. sizes 40 then 64 are placed at y
    // 650 and 576, each drawn at its pixel size in points from x 72.
    y -= sizes[i].second + 10;
    content << "q " << sizes[i].first << " 0 0 " << sizes[i].second << " 72 " << y << " cm /Im"
            << i + 1 << " Do Q\n";
  }
  writer.object(1, 0, "<< /Type /Catalog /Pages 2 0 R >>");
  writer.object(2, 0, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  writer.object(3, 0,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + resources.str() +
                    " /Contents 4 0 R >>");
  writer.object(4, 0, stream_object(content.str()));
  for (size_t i = 0; i < sizes.size(); ++i)
    writer.object(first_image + static_cast<int>(i), 0,
                  i < images.size() && !images[i].empty()
                      ? images[i]
                      : image_object(sizes[i].first, sizes[i].second, static_cast<int>(i) + 1));
  if (!text.empty())
    writer.object(font, 0, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // Extra objects go last, under the numbers the caller chose.
  for (const auto& [number, body] : objects) writer.object(number, 0, body);
  writer.end_revision("/Root 1 0 R");
  return writer.bytes();
}

// Every refused image is 64 x 64 pixels.
constexpr int k_refused_side = 64;

void put_be32(std::string& out, uint32_t value) {
  // Most significant byte first: 0x12345678 is written as 12 34 56 78.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
}

// A segment header of page 1 that refers to no other segment.
void jbig2_segment(std::string& out, uint32_t number, uint8_t type, const std::string& data) {
  // Layout: 4-byte segment number, type byte, a zero flags byte with no referred-to segments, page
  // association 1, 4-byte data length, then the data.
  put_be32(out, number);
  out += static_cast<char>(type);
  out += '\0';
  out += '\1';
  put_be32(out, static_cast<uint32_t>(data.size()));
  out += data;
}

// JBIG2 as PDF embeds it (no file header, no end-of-page segment): the page information and one
// immediate generic region over the whole page, MMR-coded, which is G4 data.
std::string jbig2_stream(PIX* pix) {
  // The declared page is exactly the bitmap's size.
  return jbig2_page_stream(pix, static_cast<uint32_t>(pixGetWidth(pix)),
                           static_cast<uint32_t>(pixGetHeight(pix)));
}

// The refused image's object, and the objects it refers to.
std::string refused_image_object(refused_image kind,
                                 std::vector<std::pair<int, std::string>>* objects) {
  const std::string size = "/Type /XObject /Subtype /Image /Width " +
                           std::to_string(k_refused_side) + " /Height " +
                           std::to_string(k_refused_side);
  pix_ptr red(pixCreate(k_refused_side, k_refused_side, 32));
  // Leptonica keeps red in the top byte of a 32-bit pixel, so 0xff000000 is pure red; the JPX and
  // ICC cases encode this image.
  pixSetAllArbitrary(red.get(), 0xff000000);
  switch (kind) {
    case refused_image::jbig2: {
      pix_ptr black(pixCreate(k_refused_side, k_refused_side, 1));
      pixSetAll(black.get());
      return folmera_test::stream_object(
          size + " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode",
          jbig2_stream(black.get()));
    }
    case refused_image::jpx: {
      l_uint8* data = nullptr;
      size_t bytes = 0;
      pixWriteMemJp2k(&data, &bytes, red.get(), 100, 0, 0, 0);
      // For JPXDecode, PDF lets the codestream supply the colour space and depth, so the
      // dictionary names neither.
      std::string jpx(reinterpret_cast<const char*>(data), bytes);
      lept_free(data);
      return folmera_test::stream_object(size + " /Filter /JPXDecode", jpx);
    }
    case refused_image::icc_based:
      // Ghostscript's own sRGB profile, installed with it.
      objects->push_back(
          {100, folmera_test::stream_object(
                    "/N 3 /Alternate /DeviceRGB",
                    folmera_test::read_file("/usr/share/color/icc/ghostscript/srgb.icc"))});
      return folmera_test::stream_object(
          size + " /ColorSpace [/ICCBased 100 0 R] /BitsPerComponent 8 /Filter /FlateDecode",
          flate(rgb_samples(red.get())));
    case refused_image::ycck_jpeg: {
      std::string cyan_free;  // full magenta and yellow: red
      for (int i = 0; i < k_refused_side * k_refused_side; ++i)
        cyan_free += std::string{'\0', '\xff', '\xff', '\0'};
      return folmera_test::stream_object(
          size + " /ColorSpace /DeviceCMYK /BitsPerComponent 8 /Filter /DCTDecode",
          folmera_test::adobe_marked_jpeg(folmera_test::adobe_jpeg::ycck, k_refused_side,
                                          k_refused_side, cyan_free));
    }
  }
  // Reached only for a kind not listed above.
  return std::string();
}

// Ghostscript renders the PostScript program on the device into the output file.
bool ghostscript(const std::string& postscript, const std::vector<std::string>& device_options,
                 const std::string& output, std::string* failure) {
  std::string source = output + ".ps";
  // The source sits beside the output as output + ".ps", starting with the %!PS header.
  write_file(source, "%!PS\n" + postscript);
  std::vector<std::string> argv = {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER"};
  argv.insert(argv.end(), device_options.begin(), device_options.end());
  argv.push_back("-sOutputFile=" + output);
  argv.push_back(source);
  bool made = run(argv, failure);
  // The temporary source is removed whether or not Ghostscript succeeded.
  std::remove(source.c_str());
  return made;
}

}  // namespace

bool ghostscript_pdf(const std::string& postscript, const std::string& pdf_path,
                     std::string* failure) {
  // pdfwrite writes one PDF with a page for each showpage.
  return ghostscript(postscript, {"-sDEVICE=pdfwrite"}, pdf_path, failure);
}

bool ghostscript_g4_tiff(const std::string& postscript, int dpi, const std::string& tiff_path,
                         std::string* failure) {
  // -r sets the raster resolution, so the TIFF's pixel size is the page size in inches times dpi.
  return ghostscript(postscript, {"-sDEVICE=tiffg4", "-r" + std::to_string(dpi)}, tiff_path,
                     failure);
}

std::string text_pages(int count, int first, double width, double height) {
  std::ostringstream ps;
  for (int n = first; n < first + count; ++n) {
    ps << page_start(width, height);
    ps << "/Helvetica findfont 48 scalefont setfont\n";
    // Pages are numbered from first to first + count - 1; on a 792-point page the title sits at
    // 648 and the 20 lines run from 592 down to 288.
    ps << "72 " << height - 144 << " moveto (Page " << n << ") show\n";
    ps << "/Helvetica findfont 12 scalefont setfont\n";
    for (int line = 0; line < 20; ++line)
      ps << "72 " << height - 200 - 16 * line
         << " moveto (The quick brown fox jumps over the lazy dog, line " << line + 1
         << ".) show\n";
    ps << "showpage\n";
  }
  return ps.str();
}

std::string dense_text_pages(int count) {
  static const char* const words[] = {
      "the",    "quick",   "brown", "fox",     "jumps", "over",     "lazy",      "dog",
      "lorem",  "ipsum",   "dolor", "sit",     "amet",  "elit",     "tempor",    "magna",
      "labore", "dolore",  "enim",  "veniam",  "quis",  "nostrud",  "ullamco",   "laboris",
      "nisi",   "aliquip", "ex",    "commodo", "duis",  "aute",     "irure",     "in",
      "velit",  "esse",    "illum", "fugiat",  "nulla", "pariatur", "excepteur", "sint"};
  uint32_t seed = 7;
  auto next = [&seed] {
    // A linear congruential generator with a fixed seed of 7, so the text is the same on every
    // run; the high bits modulo 40 pick a word.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % (sizeof words / sizeof words[0]);
  };
  std::ostringstream ps;
  for (int n = 0; n < count; ++n) {
    ps << page_start(LETTER_WIDTH, LETTER_HEIGHT) << "/Times-Roman findfont 10 scalefont setfont\n";
    for (int line = 0; line < 66; ++line) {
      ps << "54 " << 750 - 11 * line << " moveto (";
      for (int word = 0; word < 18; ++word) ps << (word > 0 ? " " : "") << words[next()];
      ps << ") show\n";
    }
    ps << "showpage\n";
  }
  return ps.str();
}

std::string black_square_page(double side, double left, double top, double width, double height) {
  std::ostringstream ps;
  // side, left and top are in inches and top is measured from the page's top: side 1, left 1, top
  // 1 on a 792-point page fills 72, 648 to 144, 720.
  ps << page_start(width, height) << "0 setgray " << left * 72 << " " << height - (top + side) * 72
     << " " << side * 72 << " " << side * 72 << " rectfill\nshowpage\n";
  return ps.str();
}

std::string colour_page(double width, double height) {
  std::ostringstream ps;
  // Left half red, right half blue, each filling the full height.
  ps << page_start(width, height) << "1 0 0 setrgbcolor 0 0 " << width / 2 << " " << height
     << " rectfill\n0 0 1 setrgbcolor " << width / 2 << " 0 " << width / 2 << " " << height
     << " rectfill\nshowpage\n";
  return ps.str();
}

std::string blank_page(double width, double height) {
  return page_start(width, height) + "showpage\n";
}

std::string shapes_page(double width, double height) {
  std::ostringstream ps;
  // A 4-point diagonal inset 72 points from two corners, and a filled circle of radius 60 at the
  // centre.
  ps << page_start(width, height) << "4 setlinewidth 72 72 moveto " << width - 72 << " "
     << height - 72 << " lineto stroke\n"
     << width / 2 << " " << height / 2 << " 60 0 360 arc fill\nshowpage\n";
  return ps.str();
}

std::string bar_page(double width, double height, double x0, double x1) {
  std::ostringstream ps;
  // x0 and x1 are in points; the bar spans the full height.
  ps << page_start(width, height) << "0 setgray " << x0 << " 0 " << x1 - x0 << " " << height
     << " rectfill\nshowpage\n";
  return ps.str();
}

bool img2pdf(const std::vector<std::string>& images, const std::string& pdf_path,
             std::string* failure) {
  // img2pdf writes the images to pdf_path in the order given.
  std::vector<std::string> argv = {"img2pdf", "-o", pdf_path};
  argv.insert(argv.end(), images.begin(), images.end());
  return run(argv, failure);
}

bool join_pdfs(const std::vector<std::string>& files, const std::string& pdf_path,
               std::string* failure) {
  // qpdf starts from an empty file and appends every page of each file, in order.
  std::vector<std::string> argv = {"qpdf", "--empty", "--pages"};
  argv.insert(argv.end(), files.begin(), files.end());
  argv.push_back("--");
  argv.push_back(pdf_path);
  return run(argv, failure);
}

bool lock_pdf(const std::string& source, const std::string& pdf_path, std::string* failure) {
  // User password u, owner password o, 128-bit key with AES.
  return run({"qpdf", "--encrypt", "u", "o", "128", "--use-aes=y", "--", source, pdf_path},
             failure);
}

bool aes256_pdf(const std::string& source, const std::string& pdf_path, std::string* failure) {
  // An empty user password opens the file without a prompt; o is the owner password, with a
  // 256-bit key.
  return run({"qpdf", "--encrypt", "", "o", "256", "--", source, pdf_path}, failure);
}

pix_ptr bitonal_page(int width, int height, int seed) {
  pix_ptr pix(pixCreate(width, height, 1));
  if (pix == nullptr) return pix;
  // The seed is spread by a multiplicative hash (plus 1) before the generator runs, so nearby
  // seeds give different pages, and the same seed always gives the same page.
  uint32_t state = static_cast<uint32_t>(seed) * 2654435761u + 1;
  auto next = [&state](uint32_t limit) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % limit;
  };
  // Lines of word-like blocks with a margin, as a typed page looks to a compressor.
  int margin = width / 10;
  // Text lines every 50 pixels inside a margin of a tenth of the width.
  for (int y = margin; y + 30 < height - margin; y += 50) {
    int x = margin;
    while (x < width - margin) {
      int word = 20 + static_cast<int>(next(120));
      // A word that would cross the right margin ends the line.
      if (x + word > width - margin) break;
      for (int letter = x; letter + 12 <= x + word; letter += 14)
        pixRasterop(pix.get(), letter, y + static_cast<int>(next(6)), 10,
                    24 - static_cast<int>(next(8)), PIX_SET, nullptr, 0, 0);
      x += word + 18;
    }
  }
  return pix;
}

bool write_g4_tiff(PIX* pix, const std::string& path, int dpi) {
  // The resolution is set on the caller's pix itself before writing; returns true only when
  // Leptonica reports success.
  pixSetResolution(pix, dpi, dpi);
  return pixWriteTiff(path.c_str(), pix, IFF_TIFF_G4, "w") == 0;
}

pix_ptr gradient_page(int width, int height, bool colour) {
  pix_ptr pix(pixCreate(width, height, colour ? 32 : 8));
  if (pix == nullptr) return pix;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Red rises left to right and green top to bottom, with blue fixed at 128; grey pages take
      // the mean of the two, e.g. the middle column has red 127.
      l_uint32 r = static_cast<l_uint32>(x * 255 / width);
      l_uint32 g = static_cast<l_uint32>(y * 255 / height);
      if (colour) {
        l_uint32 value = 0;
        composeRGBPixel(static_cast<l_int32>(r), static_cast<l_int32>(g), 128, &value);
        pixSetPixel(pix.get(), x, y, value);
      } else {
        pixSetPixel(pix.get(), x, y, (r + g) / 2);
      }
    }
  return pix;
}

bool write_jpeg(PIX* pix, const std::string& path, int dpi) {
  pixSetResolution(pix, dpi, dpi);
  // Baseline JPEG at quality 90, with the resolution set on the caller's pix.
  return pixWriteJpeg(path.c_str(), pix, 90, 0) == 0;
}

std::string images_pdf(const std::vector<std::pair<int, int>>& sizes) {
  return one_page_pdf(sizes, "");
}

std::string text_and_image_pdf(int width, int height) {
  return one_page_pdf({{width, height}}, "Text beside an image");
}

pix_ptr fixture_rgb_image(int width, int height, int n) {
  pix_ptr pix(pixCreate(width, height, 32));
  if (pix == nullptr) return pix;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      l_uint32 value = 0;
      // Blue is (n x 70) % 256: n 1 gives 70, n 3 gives 210, n 4 wraps to 24.
      composeRGBPixel(x * 255 / width, y * 255 / height, (n * 70) % 256, &value);
      pixSetPixel(pix.get(), x, y, value);
    }
  return pix;
}

std::string refused_image_pdf(refused_image kind, int side) {
  std::vector<std::pair<int, std::string>> objects;
  std::string refused = refused_image_object(kind, &objects);
  // side sets only the middle page's size in points; the refused image stays 64 x 64 pixels, and
  // objects carries whatever it refers to.
  return folmera_test::image_pages_pdf({{144, 144, image_object(40, 40, 1)},
                                        {side, side, refused},
                                        {144, 144, image_object(40, 40, 3)}},
                                       objects);
}

std::string refused_among_images_pdf(refused_image kind) {
  std::vector<std::pair<int, std::string>> objects;
  std::string refused = refused_image_object(kind, &objects);
  // Images 5, 6 and 7 on one page; the second entry replaces only the middle image with the
  // refused one.
  return one_page_pdf({{40, 40}, {k_refused_side, k_refused_side}, {40, 40}}, "", {"", refused},
                      objects);
}

std::string unanalysable_page_pdf(unanalysable_page kind) {
  // A blue 72-point square at 36, 36 on a 144-point page.
  const std::string square = "0 0 1 rg 36 36 72 72 re f\n";
  std::string content;
  std::string contents = "6 0 R";
  // The parts of inflating content, zero bytes after the square: whitespace to both libraries.
  auto inflating = [&square](uint64_t bytes) {
    // bytes must be at least square.size(); the content inflates to bytes in total, the square
    // followed by zero bytes.
    const std::string data = folmera_test::deflate_zeros(bytes - square.size(), square);
    return "<< /Length " + std::to_string(data.size()) + " /Filter /FlateDecode >>\nstream\n" +
           data + "\nendstream";
  };
  switch (kind) {
    case unanalysable_page::compatibility_section:
      // BX and EX mark a compatibility section, in which an unknown operator is allowed.
      content = stream_object(square + "BX /Tag 1 2 unknownoperator EX\n");
      break;
    case unanalysable_page::inflating_content:
      content = inflating(INFLATING_CONTENT_BYTES);
      break;
    case unanalysable_page::inflating_parts:
      // One stream, drawn twice: the reader reads and holds each part.
      content = inflating(INFLATING_CONTENT_BYTES / 2);
      // Two references to one half-size stream inflate to INFLATING_CONTENT_BYTES in total when it
      // is even.
      contents = "[6 0 R 6 0 R]";
      break;
    case unanalysable_page::nested_arrays:
      // 100 nested empty arrays as operand of the d (dash) operator.
      content = stream_object(square + std::string(100, '[') + std::string(100, ']') + " 0 d\n");
      break;
  }
  const std::string image_page =
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 144 144] /Resources << /XObject << /Im1 ";
  const std::string draw_image = stream_object("q 144 0 0 144 0 0 cm /Im1 Do Q");
  folmera_test::pdf_fixture_writer writer;
  writer.object(1, 0, "<< /Type /Catalog /Pages 2 0 R >>");
  // The page under test is the middle page (object 5); pages 1 and 3 each draw a 40 x 40 image
  // from object 100 or 101.
  writer.object(2, 0, "<< /Type /Pages /Kids [3 0 R 5 0 R 7 0 R] /Count 3 >>");
  writer.object(3, 0, image_page + "100 0 R >> >> /Contents 4 0 R >>");
  writer.object(4, 0, draw_image);
  writer.object(5, 0,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 144 144] /Resources << >> /Contents " +
                    contents + " >>");
  writer.object(6, 0, content);
  writer.object(7, 0, image_page + "101 0 R >> >> /Contents 8 0 R >>");
  writer.object(8, 0, draw_image);
  writer.object(100, 0, image_object(40, 40, 1));
  writer.object(101, 0, image_object(40, 40, 3));
  writer.end_revision("/Root 1 0 R");
  return writer.bytes();
}

void write_file(const std::string& path, const std::string& bytes) {
  folmera_test::write_file(path, bytes);
}

std::string jbig2_page_stream(PIX* pix, uint32_t page_width, uint32_t page_height) {
  L_COMP_DATA* g4 = nullptr;
  // Leptonica's compressed-image data gives the raw G4 (MMR) bytes; on failure the stream is
  // empty.
  if (pixGenerateCIData(pix, L_G4_ENCODE, 0, 0, &g4) != 0) return std::string();
  const std::string mmr(reinterpret_cast<const char*>(g4->datacomp), g4->nbytescomp);
  l_CIDataDestroy(&g4);
  const auto width = static_cast<uint32_t>(pixGetWidth(pix));
  const auto height = static_cast<uint32_t>(pixGetHeight(pix));
  std::string page_information;
  put_be32(page_information, page_width);
  put_be32(page_information, page_height);
  put_be32(page_information, 0);  // resolutions unknown
  put_be32(page_information, 0);
  // Three more bytes: a flags byte, then a zero 2-byte striping field, for 19 bytes in all.
  page_information += std::string(3, '\0');  // flags, no striping
  std::string region;
  put_be32(region, width);
  put_be32(region, height);
  put_be32(region, 0);  // at the page's origin
  put_be32(region, 0);
  // Region info is 17 bytes: width, height, x and y, then this combination-operator byte; the next
  // byte is the generic-region flags.
  region += '\0';  // combined by OR
  region += '\1';  // MMR
  region += mmr;
  std::string stream;
  // Type 48 carries the page information and type 38 the immediate generic region, numbered 0 and
  // 1, both on page 1.
  jbig2_segment(stream, 0, 48, page_information);
  jbig2_segment(stream, 1, 38, region);
  return stream;
}

}  // namespace pdf_fixtures
