#include "kits/bitonal_morph.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr l_uint32 k_all = 0xffffffffu;

struct pix_release {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using owned_pix = std::unique_ptr<PIX, pix_release>;

bmorph_work* counted(bmorph_work* work) {
  static thread_local bmorph_work ignored;
  return work != nullptr ? work : &ignored;
}

struct image_words {
  l_int32 width;
  l_int32 height;
  l_int32 wpl;
  l_uint32* data;
  l_uint32* row(int64_t y) const { return data + y * wpl; }
  uint64_t count() const { return static_cast<uint64_t>(height) * static_cast<uint64_t>(wpl); }
};

image_words words_of(PIX* pix) {
  return {pixGetWidth(pix), pixGetHeight(pix), pixGetWpl(pix), pixGetData(pix)};
}

bool usable(PIX* pix, int64_t size) { return pix != nullptr && pixGetDepth(pix) == 1 && size >= 1; }

bool same_form(PIX* a, PIX* b) {
  return a != nullptr && b != nullptr && pixGetDepth(a) == 1 && pixGetDepth(b) == 1 &&
         pixGetWidth(a) == pixGetWidth(b) && pixGetHeight(a) == pixGetHeight(b);
}

// ---- Rows, as runs of black pixels.

// The first pixel at or after x whose bit is set (black) or clear (white); the width when none.
// Bits past the last pixel count as neither.
l_int32 next_pixel(const l_uint32* line, l_int32 x, l_int32 width, bool black, bmorph_work* work) {
  const l_int32 last = (width - 1) >> 5;
  l_int32 i = x >> 5;
  l_uint32 word = (black ? line[i] : ~line[i]) & (k_all >> (x & 31));
  ++work->words;
  while (word == 0) {
    if (++i > last) return width;
    word = black ? line[i] : ~line[i];
    ++work->words;
  }
  return std::min(width, (i << 5) + __builtin_clz(word));
}

void set_pixels(l_uint32* line, int64_t first, int64_t last, bmorph_work* work) {
  const int64_t i = first >> 5, j = last >> 5;
  const l_uint32 head = k_all >> (first & 31);
  const l_uint32 tail = k_all << (31 - (last & 31));
  work->words += static_cast<uint64_t>(j - i + 1);
  if (i == j) {
    line[i] |= head & tail;
    return;
  }
  line[i] |= head;
  for (int64_t k = i + 1; k < j; ++k) line[k] = k_all;
  line[j] |= tail;
}

// The runs a row operation makes, in order of their first pixels and of their last: each one
// that reaches a pending one, or comes within `join` pixels of its end, is merged with it, so that
// every word of the row is written once.
class row_writer {
 public:
  row_writer(l_uint32* line, l_int32 width, int64_t join, bmorph_work* work)
      : line_(line), width_(width), join_(std::min<int64_t>(join, width)), work_(work) {}
  ~row_writer() { flush(); }
  void add(int64_t first, int64_t last) {
    first = std::max<int64_t>(first, 0);
    last = std::min<int64_t>(last, width_ - 1);
    if (first > last) return;
    if (pending_ && first <= last_ + 1 + join_) {
      last_ = std::max(last_, last);
      return;
    }
    flush();
    pending_ = true;
    first_ = first;
    last_ = last;
  }

 private:
  void flush() {
    if (pending_) set_pixels(line_, first_, last_, work_);
    pending_ = false;
  }
  l_uint32* line_;
  l_int32 width_;
  int64_t join_;
  bmorph_work* work_;
  bool pending_ = false;
  int64_t first_ = 0;
  int64_t last_ = 0;
};

// Each row of dst made from the runs of the same row of src (dst may be src): make(first, last,
// writer) for every run, in order.
template <typename Make>
bool rewrite_rows(PIX* dst, PIX* src, int64_t join, bmorph_work* work, Make make) {
  const image_words from = words_of(src);
  const image_words to = words_of(dst);
  std::unique_ptr<l_uint32[]> copy(new (std::nothrow) l_uint32[from.wpl]);
  if (!copy) return false;
  const size_t row_bytes = sizeof(l_uint32) * static_cast<size_t>(from.wpl);
  for (l_int32 y = 0; y < from.height; ++y) {
    std::memcpy(copy.get(), from.row(y), row_bytes);
    std::memset(to.row(y), 0, row_bytes);
    work->words += 2 * static_cast<uint64_t>(from.wpl);
    row_writer writer(to.row(y), to.width, join, work);
    for (l_int32 x = 0; x < from.width;) {
      const l_int32 first = next_pixel(copy.get(), x, from.width, true, work);
      if (first >= from.width) break;
      const l_int32 end = next_pixel(copy.get(), first, from.width, false, work);
      ++work->runs;
      make(int64_t{first}, int64_t{end} - 1, writer);
      x = end;
    }
  }
  return true;
}

// Leptonica's brick of `size` along a line has its origin at size / 2: an erosion keeps a pixel
// whose pixels from origin before to size - 1 - origin after are all black, a dilation makes
// black every pixel whose same neighbourhood (reflected) holds one.
int64_t origin_of(int64_t size) { return size / 2; }

bool erode_rows(PIX* pix, int64_t size, bmorph_work* work) {
  const int64_t before = origin_of(size), after = size - 1 - before;
  return rewrite_rows(pix, pix, 0, work, [&](int64_t first, int64_t last, row_writer& out) {
    out.add(first + before, last - after);
  });
}

bool dilate_rows(PIX* pix, int64_t size, bmorph_work* work) {
  const int64_t before = origin_of(size), after = size - 1 - before;
  return rewrite_rows(pix, pix, 0, work, [&](int64_t first, int64_t last, row_writer& out) {
    out.add(first - before, last + after);
  });
}

// An opening along a row keeps the runs the brick fits in; a closing (on the plane, as the safe
// closing's border makes it) fills the gaps between runs that the brick cannot fit in.
bool open_rows(PIX* pix, int64_t size, bmorph_work* work) {
  return rewrite_rows(pix, pix, 0, work, [&](int64_t first, int64_t last, row_writer& out) {
    if (last - first + 1 >= size) out.add(first, last);
  });
}

// ---- Columns, a word at a time.

// Every row y of the image becomes the AND (all) or the OR (any) of rows y + offset to
// y + offset + size - 1, where -(size - 1) <= offset <= 0, so that the window holds row y. Rows
// outside the image are left out of the window, or, with outside_clears, make it 0 (an erosion
// whose pixels outside the image are OFF). suffix holds an image's words.
//
// In blocks of `size` rows from the first, each window is the suffix of the block it starts in
// and the prefix of the block it ends in, or one of them when it lies in one block (the window is
// then a whole block, or cut by the image's first or last row, which start and end blocks). The
// prefixes are made in place; row y is then written from prefix rows at or after it.
template <bool all>
void slide_columns(const image_words& image, int64_t size, int64_t offset, bool outside_clears,
                   l_uint32* suffix, bmorph_work* work) {
  const int64_t height = image.height, wpl = image.wpl;
  const size_t row_bytes = sizeof(l_uint32) * static_cast<size_t>(wpl);
  // Every row written is counted as it is written, so that the work counted is the work done.
  auto copy_row = [&](l_uint32* out, const l_uint32* from) {
    std::memcpy(out, from, row_bytes);
    work->words += static_cast<uint64_t>(wpl);
  };
  auto clear_row = [&](l_uint32* out) {
    std::memset(out, 0, row_bytes);
    work->words += static_cast<uint64_t>(wpl);
  };
  auto combine_rows = [&](l_uint32* out, const l_uint32* a, const l_uint32* b) {
    for (int64_t i = 0; i < wpl; ++i) out[i] = all ? a[i] & b[i] : a[i] | b[i];
    work->words += static_cast<uint64_t>(wpl);
  };
  if (size <= 1) return;
  for (int64_t start = 0; start < height; start += size) {
    const int64_t end = std::min(start + size, height) - 1;
    copy_row(suffix + end * wpl, image.row(end));
    for (int64_t y = end - 1; y >= start; --y)
      combine_rows(suffix + y * wpl, image.row(y), suffix + (y + 1) * wpl);
  }
  for (int64_t y = 1; y < height; ++y) {
    if (y % size == 0) continue;
    combine_rows(image.row(y), image.row(y - 1), image.row(y));
  }
  for (int64_t y = 0; y < height; ++y) {
    int64_t first = y + offset, last = y + offset + size - 1;
    l_uint32* out = image.row(y);
    if (outside_clears && (first < 0 || last >= height)) {
      clear_row(out);
      continue;
    }
    first = std::max<int64_t>(first, 0);
    last = std::min(last, height - 1);
    const l_uint32* prefix = image.row(last);
    const l_uint32* from = suffix + first * wpl;
    if (first / size == last / size) {
      if (first % size != 0)
        copy_row(out, from);
      else if (last != y)
        copy_row(out, prefix);
      continue;
    }
    combine_rows(out, from, prefix);
  }
}

// The words of an image of the same size as `like`, for the suffixes.
owned_pix suffix_image(PIX* like) {
  return owned_pix(pixCreateNoInit(pixGetWidth(like), pixGetHeight(like), 1));
}

void erode_columns(const image_words& image, int64_t size, l_uint32* suffix, bmorph_work* work) {
  slide_columns<true>(image, size, -origin_of(size), true, suffix, work);
}

void dilate_columns(const image_words& image, int64_t size, l_uint32* suffix, bmorph_work* work) {
  slide_columns<false>(image, size, -(size - 1 - origin_of(size)), false, suffix, work);
}

// Windows over the columns of the image, with one image of suffixes for them all.
template <typename Windows>
bool column_windows(PIX* pix, int64_t size, Windows windows) {
  if (size <= 1) return true;
  owned_pix suffix = suffix_image(pix);
  if (!suffix) return false;
  windows(words_of(pix), pixGetData(suffix.get()));
  return true;
}

bool open_columns(PIX* pix, int64_t size, bmorph_work* work) {
  return column_windows(pix, size, [&](const image_words& image, l_uint32* suffix) {
    erode_columns(image, size, suffix, work);
    dilate_columns(image, size, suffix, work);
  });
}

// dst := dst with each word combined with src's: AND NOT (subtract), AND, OR.
enum class word_op { subtract, keep_common, add };

void combine_images(PIX* dst, PIX* src, word_op op, bmorph_work* work) {
  const image_words to = words_of(dst), from = words_of(src);
  l_uint32* d = to.data;
  const l_uint32* s = from.data;
  const uint64_t count = to.count();
  work->words += 2 * count;
  for (uint64_t i = 0; i < count; ++i) {
    switch (op) {
      case word_op::subtract:
        d[i] &= ~s[i];
        break;
      case word_op::keep_common:
        d[i] &= s[i];
        break;
      case word_op::add:
        d[i] |= s[i];
        break;
    }
  }
}

void copy_image(PIX* dst, PIX* src, bmorph_work* work) {
  const image_words to = words_of(dst), from = words_of(src);
  std::memcpy(to.data, from.data, sizeof(l_uint32) * from.count());
  work->words += 2 * from.count();
}

owned_pix copy_of(PIX* pix, bmorph_work* work) {
  owned_pix copy(pixCreateNoInit(pixGetWidth(pix), pixGetHeight(pix), 1));
  if (copy) copy_image(copy.get(), pix, work);
  return copy;
}

// The lines along the rows (or columns) of the page: the runs of at least `length` pixels, less
// their parts that a brick of `length` along them and `thick` across fits in (none when `thick`
// is past the page's side across them).
owned_pix find_lines(PIX* pix, bool along_rows, int64_t length, int64_t thick, bmorph_work* work) {
  owned_pix lines = copy_of(pix, work);
  if (!lines) return nullptr;
  const int64_t across = along_rows ? pixGetHeight(pix) : pixGetWidth(pix);
  const int64_t width = along_rows ? length : 1, height = along_rows ? 1 : length;
  if (!bmorph_open_brick(lines.get(), width, height, work)) return nullptr;
  if (thick > across) return lines;
  owned_pix thick_parts = copy_of(lines.get(), work);
  if (!thick_parts) return nullptr;
  if (!bmorph_open_brick(thick_parts.get(), along_rows ? length : thick,
                         along_rows ? thick : length, work))
    return nullptr;
  combine_images(lines.get(), thick_parts.get(), word_op::subtract, work);
  return lines;
}

// The pixels of the lines that a closing of the page across them fills are put back.
bool reattach_lines(PIX* pix, PIX* lines, bool along_rows, int64_t size, bmorph_work* work) {
  owned_pix closed(pixCreateNoInit(pixGetWidth(pix), pixGetHeight(pix), 1));
  if (!closed) return false;
  const bool made = along_rows ? bmorph_close_columns(closed.get(), pix, size, work)
                               : bmorph_close_rows(closed.get(), pix, size, work);
  if (!made) return false;
  combine_images(closed.get(), lines, word_op::keep_common, work);
  combine_images(pix, closed.get(), word_op::add, work);
  return true;
}

}  // namespace

bool bmorph_erode_rows(PIX* pix, int64_t size, bmorph_work* work) {
  if (!usable(pix, size)) return false;
  return size == 1 || erode_rows(pix, size, counted(work));
}

bool bmorph_dilate_rows(PIX* pix, int64_t size, bmorph_work* work) {
  if (!usable(pix, size)) return false;
  return size == 1 || dilate_rows(pix, size, counted(work));
}

bool bmorph_erode_columns(PIX* pix, int64_t size, bmorph_work* work) {
  work = counted(work);
  return usable(pix, size) &&
         column_windows(pix, size, [&](const image_words& image, l_uint32* suffix) {
           erode_columns(image, size, suffix, work);
         });
}

bool bmorph_dilate_columns(PIX* pix, int64_t size, bmorph_work* work) {
  work = counted(work);
  return usable(pix, size) &&
         column_windows(pix, size, [&](const image_words& image, l_uint32* suffix) {
           dilate_columns(image, size, suffix, work);
         });
}

// As pixOpenBrick does it, separably when both sides are above 1: erode along rows, then
// columns, dilate along rows, then columns. The dilations are one window each and the order of
// the two does not change their result, so the columns' erosion and dilation are one opening.
bool bmorph_open_brick(PIX* pix, int64_t width, int64_t height, bmorph_work* work) {
  if (!usable(pix, width) || height < 1) return false;
  work = counted(work);
  if (height == 1) return width == 1 || open_rows(pix, width, work);
  if (width == 1) return open_columns(pix, height, work);
  return erode_rows(pix, width, work) && open_columns(pix, height, work) &&
         dilate_rows(pix, width, work);
}

// pixCloseSafeBrick borders the page so that neither its dilation nor its erosion meets the
// border's edge: the closing of the plane with nothing black outside the page. Along a row, the
// gaps between runs shorter than the brick are filled.
bool bmorph_close_rows(PIX* dst, PIX* src, int64_t size, bmorph_work* work) {
  if (!same_form(dst, src) || size < 1) return false;
  return rewrite_rows(dst, src, size - 1, counted(work),
                      [](int64_t first, int64_t last, row_writer& out) { out.add(first, last); });
}

// Along a column, a pixel stays white when a window of the brick's size that holds it holds no
// black, the window running past the page's edge: the AND, over the windows of `size` rows that
// hold the pixel, of each window's OR. A window past the first row holds the rows from the first
// to the pixel's own, and one past the last row does not change the AND (it holds all the rows of
// one that ends at the last row).
bool bmorph_close_columns(PIX* dst, PIX* src, int64_t size, bmorph_work* work) {
  if (!same_form(dst, src) || dst == src || size < 1) return false;
  work = counted(work);
  copy_image(dst, src, work);
  if (size == 1) return true;
  owned_pix suffix = suffix_image(src);
  std::unique_ptr<l_uint32[]> above(new (std::nothrow) l_uint32[pixGetWpl(src)]());
  if (!suffix || !above) return false;
  const image_words to = words_of(dst), from = words_of(src);
  slide_columns<false>(to, size, 0, false, pixGetData(suffix.get()), work);
  slide_columns<true>(to, size, -(size - 1), false, pixGetData(suffix.get()), work);
  const int64_t top = std::min<int64_t>(size - 1, from.height);
  for (int64_t y = 0; y < top; ++y) {
    const l_uint32* row = from.row(y);
    l_uint32* out = to.row(y);
    for (l_int32 i = 0; i < from.wpl; ++i) {
      above[i] |= row[i];
      out[i] &= above[i];
    }
    work->words += 2 * static_cast<uint64_t>(from.wpl);
  }
  return true;
}

bool bmorph_remove_lines(PIX* pix, int64_t min_length, int64_t max_thickness, int direction,
                         bool reattach, bmorph_work* work) {
  if (!usable(pix, min_length) || max_thickness < 1 || direction < 1 || direction > 3) return false;
  work = counted(work);
  const int64_t width = pixGetWidth(pix), height = pixGetHeight(pix);
  // A line is no longer than the page; a brick thicker than the page across the line finds no
  // thick part.
  const bool rows = (direction & 1) != 0 && min_length <= width;
  const bool columns = (direction & 2) != 0 && min_length <= height;
  const int64_t thick_rows = std::min(max_thickness, height) + 1;
  const int64_t thick_columns = std::min(max_thickness, width) + 1;
  owned_pix row_lines, column_lines;
  if (rows && !(row_lines = find_lines(pix, true, min_length, thick_rows, work))) return false;
  if (columns && !(column_lines = find_lines(pix, false, min_length, thick_columns, work)))
    return false;
  if (rows) combine_images(pix, row_lines.get(), word_op::subtract, work);
  if (columns) combine_images(pix, column_lines.get(), word_op::subtract, work);
  if (!reattach) return true;
  if (rows && !reattach_lines(pix, row_lines.get(), true, thick_rows, work)) return false;
  return !columns || reattach_lines(pix, column_lines.get(), false, thick_columns, work);
}
