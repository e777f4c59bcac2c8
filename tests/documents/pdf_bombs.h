// Small PDF files whose pages declare huge images, made at run time, and the A4 colour scans that
// must still import: the renderer would take gigabytes or minutes for a bomb's page, a few
// megabytes and a moment for a scan's.
#pragma once

#include <string>

namespace pdf_bombs {

// A page image that would cost the renderer gigabytes or minutes.
enum class bomb {
  // A progressive gray JPEG whose frame says 40000 x 40000 (its coefficients: 3.2 GB).
  progressive_dct,
  // A JBIG2 image whose dictionary says 100 x 100 and whose page-information segment says
  // 131072 x 120000 (its page bitmap: 1.97 GB).
  jbig2_page,
  // A G4 image of 200000 x 200000 white pixels, one bit a row (25 KB): every row is decoded and
  // scaled.
  ccitt_white,
};

// The bomb's image on a Letter page between two small pages of one RGB image each (pages 1 and
// 3, 144 points square); alone, the bomb's page only.
std::string bomb_pdf(bomb kind, bool alone = false);

// A one-page document whose structures declare far more than the file holds, as the PDF reader and
// the kit's page count meet them.
enum class structure {
  // An XRef stream whose /Index lists 8 ranges of 8388607 objects over the same objects.
  index_ranges_overlap,
  // The same ranges one after another, seven of them beyond Size.
  index_ranges_beyond_size,
  // An XRef stream of 1000000 compressed entries, each in an object stream of its own.
  many_object_streams,
  // A page tree whose Kids repeat one reference, 1000 x 1000 pages (Count 1000000).
  repeated_kids,
  // A classic table whose subsection declares 33000000 entries and holds four.
  declared_subsection,
};
std::string structure_pdf(structure kind);

// An A4 page of a colour scan at 600 dpi (4960 x 7016 pixels, JPEG), as a scanner's PDF holds it;
// with text, a line of text is drawn over it as OCR tools do.
std::string a4_scan_pdf(bool with_text);
inline constexpr int A4_SCAN_WIDTH = 4960;
inline constexpr int A4_SCAN_HEIGHT = 7016;

}  // namespace pdf_bombs
