/*
 * Removes thin straight lines from a 1-bit page with Leptonica brick openings and closings.
 * find_lines builds a mask of runs that are long enough and thin enough in one direction.
 * leptonica_remove_lines subtracts the mask for each requested direction from a copy of the page.
 * reattach_strokes then restores the crossing-stroke pixels that the subtraction cut. Every
 * intermediate image is held by pix_ptr, so each early return frees it.
 */
#include "tests/kits/leptonica_lines.h"

#include <algorithm>
#include <memory>

namespace {

struct pix_release {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using pix_ptr = std::unique_ptr<PIX, pix_release>;

// The runs a brick of the length finds, less the parts a brick of the length and the thickness
// across finds (none when that brick is past the page).
pix_ptr find_lines(PIX* pix, int lw, int lh, int tw, int th, bool thick_past_page) {
  pix_ptr runs(pixOpenBrick(nullptr, pix, lw, lh));
  // When the thickness brick would be taller or wider than the page, the opening could match
  // nothing, so the subtraction is skipped and every long run counts as a line.
  if (!runs || thick_past_page) return runs;
  pix_ptr thick(pixOpenBrick(nullptr, runs.get(), tw, th));
  if (!thick) return nullptr;
  return pix_ptr(pixSubtract(nullptr, runs.get(), thick.get()));
}

bool reattach_strokes(PIX* result, PIX* lines, int close_w, int close_h) {
  // The close bridges gaps no larger than the brick across the line. The AND keeps only the
  // bridged pixels that lay on removed lines, and the OR puts them back into the result in place.
  pix_ptr closed(pixCloseSafeBrick(nullptr, result, close_w, close_h));
  return closed && pixAnd(closed.get(), closed.get(), lines) != nullptr &&
         pixOr(result, result, closed.get()) != nullptr;
}

}  // namespace

PIX* leptonica_remove_lines(PIX* pix, int min_length, int max_thickness, int direction,
                            bool reattach) {
  const int w = pixGetWidth(pix), h = pixGetHeight(pix);
  pix_ptr result(pixCopy(nullptr, pix));
  if (!result) return nullptr;
  // Bit 1 asks for rows and bit 2 for columns. A direction whose min_length exceeds the page's
  // width or height is skipped.
  const bool horizontal = (direction & 1) != 0 && min_length <= w;
  const bool vertical = (direction & 2) != 0 && min_length <= h;
  pix_ptr rows, columns;
  if (horizontal) {
    // Equal to min(max_thickness, h) + 1. For example, max_thickness 3 on a 100-row page gives 4,
    // so blocks at least 4 rows tall stay out of the mask. A max_thickness of 150 gives 101, which
    // is past the page.
    const int thick = max_thickness < h ? max_thickness + 1 : h + 1;
    rows = find_lines(pix, min_length, 1, min_length, thick, thick > h);
    if (!rows || pixSubtract(result.get(), result.get(), rows.get()) == nullptr) return nullptr;
  }
  if (vertical) {
    const int thick = max_thickness < w ? max_thickness + 1 : w + 1;
    columns = find_lines(pix, 1, min_length, thick, min_length, thick > w);
    if (!columns || pixSubtract(result.get(), result.get(), columns.get()) == nullptr)
      return nullptr;
  }
  // Both subtractions finish first, so each closing sees the page with every requested direction
  // already removed.
  if (reattach) {
    if (horizontal &&
        !reattach_strokes(result.get(), rows.get(), 1, std::min(max_thickness, h) + 1))
      return nullptr;
    if (vertical &&
        !reattach_strokes(result.get(), columns.get(), std::min(max_thickness, w) + 1, 1))
      return nullptr;
  }
  return result.release();
}
