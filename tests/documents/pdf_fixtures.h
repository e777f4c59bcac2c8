// PDF files for the PDF input tests and benchmark, made as users make them: Ghostscript (text,
// shapes, blank and colour pages), img2pdf (a G4 page, gray and colour JPEG pages), qpdf (a user
// password, joining files), and the folmera tests' fixture writer for what no tool writes on
// purpose (a page of three images, a page of text and one image).
#pragma once

#include <leptonica/allheaders.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pdf_fixtures {

struct pix_release {
  void operator()(PIX* pix) const {
    PIX* doomed = pix;
    pixDestroy(&doomed);
  }
};
using pix_ptr = std::unique_ptr<PIX, pix_release>;

// Letter in points.
inline constexpr double LETTER_WIDTH = 612;
inline constexpr double LETTER_HEIGHT = 792;

// Ghostscript renders the PostScript program into a PDF; false (with the reason in *failure)
// when it fails.
bool ghostscript_pdf(const std::string& postscript, const std::string& pdf_path,
                     std::string* failure = nullptr);

// Ghostscript renders the pages as one multi-page G4 TIFF at dpi.
bool ghostscript_g4_tiff(const std::string& postscript, int dpi, const std::string& tiff_path,
                         std::string* failure = nullptr);

// PostScript programs of the pages. Every page begins with its own page size.
// Pages with the text "Page n" (n from first) in large letters and a few lines of text.
std::string text_pages(int count, int first = 1, double width = LETTER_WIDTH,
                       double height = LETTER_HEIGHT);
// Letter pages filled with lines of small text, as a page of a book looks: each page
// different.
std::string dense_text_pages(int count);
// A black square of side inches, its top left corner at (left, top) inches from the page's top
// left corner.
std::string black_square_page(double side, double left, double top, double width = LETTER_WIDTH,
                              double height = LETTER_HEIGHT);
// Left half pure red, right half pure blue.
std::string colour_page(double width, double height);
std::string blank_page(double width = LETTER_WIDTH, double height = LETTER_HEIGHT);
// Stroked lines and a filled circle, no text.
std::string shapes_page(double width = LETTER_WIDTH, double height = LETTER_HEIGHT);
// A vertical black bar from x0 to x1 points over the whole height.
std::string bar_page(double width, double height, double x0, double x1);

// img2pdf: one page per image, each page the image's size at its resolution.
bool img2pdf(const std::vector<std::string>& images, const std::string& pdf_path,
             std::string* failure = nullptr);
// qpdf: the pages of the files in order into one file.
bool join_pdfs(const std::vector<std::string>& files, const std::string& pdf_path,
               std::string* failure = nullptr);
// qpdf: AES-128 with the user password "u" and the owner password "o".
bool lock_pdf(const std::string& source, const std::string& pdf_path,
              std::string* failure = nullptr);
// qpdf: AES-256 (revision 6) with the empty user password and the owner password "o": anyone
// opens it, and the PDF reader does not.
bool aes256_pdf(const std::string& source, const std::string& pdf_path,
                std::string* failure = nullptr);

// Source images written by Leptonica. A 1-bit page with text-like strokes, as G4 TIFF at dpi.
pix_ptr bitonal_page(int width, int height, int seed);
bool write_g4_tiff(PIX* pix, const std::string& path, int dpi);
// An 8-bit gray or 32-bit colour gradient page, as JPEG at dpi.
pix_ptr gradient_page(int width, int height, bool colour);
bool write_jpeg(PIX* pix, const std::string& path, int dpi);

// RGB images (Flate), of the given sizes, all drawn on one Letter page; no text, no paths.
std::string images_pdf(const std::vector<std::pair<int, int>>& sizes);
// One RGB image (Flate) and a line of text on one Letter page.
std::string text_and_image_pdf(int width, int height);
// The RGB image the two writers above draw as image n (from 1) of the given size.
pix_ptr fixture_rgb_image(int width, int height, int n);

// Images that the PDF reader refuses and the rasteriser renders, as scanners, OCR tools and
// office suites write them: JBIG2 (MMR-coded), JPEG 2000, RGB under an ICC profile, YCCK JPEG.
enum class refused_image { jbig2, jpx, icc_based, ycck_jpeg };
// Three square pages of one image each: pages 1 and 3 draw an RGB image (Flate,
// fixture_rgb_image of 40 x 40 with n 1 and 3) on 144 points, page 2 the refused image (64 x 64
// pixels, all black for JBIG2, else all red) on side points.
std::string refused_image_pdf(refused_image kind, int side = 144);
// One Letter page of three images: an RGB image (as images_pdf draws it, 40 x 40), the refused
// image, and another RGB image.
std::string refused_among_images_pdf(refused_image kind);

// Pages that the PDF reader cannot analyse and the rasteriser renders: a compatibility section
// (BX ... EX) around an operator that neither knows; content that inflates to 1.2 GB, which the
// reader holds whole and the rasteriser reads as it goes, in one stream (the reader gives up at
// 1 GiB) or in two of 600 MB each (the reader holds both, and their join, past the page budget
// however long that takes: the reading process passes its memory limit); arrays nested deeper
// than the reader's parser goes.
enum class unanalysable_page {
  compatibility_section,
  inflating_content,
  inflating_parts,
  nested_arrays,
};
inline constexpr uint64_t INFLATING_CONTENT_BYTES = 1200000000;
// Three square pages of 144 points: pages 1 and 3 draw an RGB image (as refused_image_pdf draws
// them), page 2 a pure blue square of 72 points in its middle, then the content the reader
// cannot analyse.
std::string unanalysable_page_pdf(unanalysable_page kind);

// A JBIG2 stream (embedded organisation) of one page of page_width x page_height, whose page
// information segment says so, and an immediate generic region of the 1-bit pix at the page's
// origin, MMR-coded (G4 data); empty when the pix cannot be coded.
std::string jbig2_page_stream(PIX* pix, uint32_t page_width, uint32_t page_height);

void write_file(const std::string& path, const std::string& bytes);

}  // namespace pdf_fixtures
