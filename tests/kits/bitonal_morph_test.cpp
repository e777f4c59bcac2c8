// The imaging kit's 1-bit morphology against the Leptonica calls it stands for, bit for bit, on
// small random and drawn pages of many sizes; and the line removal's work, counted, against the
// page's size whatever the numbers asked.
#include "kits/bitonal_morph.h"

#include "tests/kits/leptonica_lines.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

struct pix_release {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using pix_ptr = std::unique_ptr<PIX, pix_release>;

// Sides that meet the word boundaries of 32 and 64 bits from both sides, and 1-pixel pages.
struct page_size {
  int width;
  int height;
};
void PrintTo(const page_size& size, std::ostream* out) {
  *out << size.width << " x " << size.height;
}

constexpr page_size k_sizes[] = {{1, 1},  {1, 23},  {29, 1},  {2, 2},   {5, 3},   {31, 17},
                                 {32, 9}, {33, 12}, {63, 8},  {64, 5},  {65, 31}, {95, 33},
                                 {96, 2}, {97, 40}, {128, 7}, {130, 66}};

enum class drawing { sparse, half, dense, ruled, checker, black };
constexpr drawing k_drawings[] = {drawing::sparse, drawing::half,    drawing::dense,
                                  drawing::ruled,  drawing::checker, drawing::black};

const char* name_of(drawing d) {
  switch (d) {
    case drawing::sparse:
      return "sparse";
    case drawing::half:
      return "half";
    case drawing::dense:
      return "dense";
    case drawing::ruled:
      return "ruled";
    case drawing::checker:
      return "checker";
    case drawing::black:
      return "black";
  }
  return "";
}

// A page whose padding bits past the last column are set, which no operation may take for pixels.
pix_ptr page_of(page_size size, drawing d, uint32_t seed) {
  pix_ptr pix(pixCreate(size.width, size.height, 1));
  std::mt19937 random(seed);
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  const int w = size.width, h = size.height;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      bool black = false;
      switch (d) {
        case drawing::sparse:
          black = chance(15);
          break;
        case drawing::half:
          black = chance(50);
          break;
        case drawing::dense:
          black = chance(85);
          break;
        case drawing::checker:
          black = (x + y) % 2 == 0;
          break;
        case drawing::black:
          black = true;
          break;
        case drawing::ruled:
          // Rules of 1 to 3 pixels across the page both ways, a thick block, strokes that cross
          // the rules, and a little noise.
          black = (y % 11 == 3) || (y % 17 < 3 && y % 17 > 0) || (x % 13 == 5) ||
                  (x > w / 3 && x < w / 2 && y > h / 4 && y < h / 2) ||
                  (x % 7 == 0 && y % 11 > 1 && y % 11 < 6) || chance(3);
          break;
      }
      if (black) pixSetPixel(pix.get(), x, y, 1);
    }
  }
  const int spare = pixGetWpl(pix.get()) * 32 - w;
  if (spare > 0) {
    l_uint32* data = pixGetData(pix.get());
    for (int y = 0; y < h; ++y)
      data[y * pixGetWpl(pix.get()) + pixGetWpl(pix.get()) - 1] |= (1u << spare) - 1;
  }
  return pix;
}

pix_ptr copy_of(PIX* pix) { return pix_ptr(pixCopy(nullptr, pix)); }

bool same(PIX* a, PIX* b) {
  l_int32 equal = 0;
  return pixEqual(a, b, &equal) == 0 && equal != 0;
}

// Brick sizes about a side: small ones, even and odd, and those about the side and past it.
std::vector<int64_t> sizes_about(int side) {
  std::vector<int64_t> sizes = {1, 2, 3, 4, 5, 8};
  for (int64_t s : {side - 1, side, side + 1, 2 * side, 2 * side + 1, 2 * side + 2})
    if (s >= 1) sizes.push_back(s);
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

// One operation of ours beside Leptonica's: across every page size and drawing and the sizes
// about the page's side along the operation's direction.
struct operation_row {
  const char* name;
  bool along_rows;
  // Ours on a copy of the page: false when it failed.
  bool (*ours)(PIX* page, int64_t size);
  PIX* (*theirs)(PIX* page, int64_t size);
};

const operation_row k_operations[] = {
    {"erode rows", true, [](PIX* p, int64_t n) { return bmorph_erode_rows(p, n, nullptr); },
     [](PIX* p, int64_t n) { return pixErodeBrick(nullptr, p, n, 1); }},
    {"dilate rows", true, [](PIX* p, int64_t n) { return bmorph_dilate_rows(p, n, nullptr); },
     [](PIX* p, int64_t n) { return pixDilateBrick(nullptr, p, n, 1); }},
    {"open rows", true, [](PIX* p, int64_t n) { return bmorph_open_brick(p, n, 1, nullptr); },
     [](PIX* p, int64_t n) { return pixOpenBrick(nullptr, p, n, 1); }},
    {"close rows", true,
     [](PIX* p, int64_t n) {
       pix_ptr source = copy_of(p);
       return bmorph_close_rows(p, source.get(), n, nullptr);
     },
     [](PIX* p, int64_t n) { return pixCloseSafeBrick(nullptr, p, n, 1); }},
    {"erode columns", false, [](PIX* p, int64_t n) { return bmorph_erode_columns(p, n, nullptr); },
     [](PIX* p, int64_t n) { return pixErodeBrick(nullptr, p, 1, n); }},
    {"dilate columns", false,
     [](PIX* p, int64_t n) { return bmorph_dilate_columns(p, n, nullptr); },
     [](PIX* p, int64_t n) { return pixDilateBrick(nullptr, p, 1, n); }},
    {"open columns", false, [](PIX* p, int64_t n) { return bmorph_open_brick(p, 1, n, nullptr); },
     [](PIX* p, int64_t n) { return pixOpenBrick(nullptr, p, 1, n); }},
    {"close columns", false,
     [](PIX* p, int64_t n) {
       pix_ptr source = copy_of(p);
       return bmorph_close_columns(p, source.get(), n, nullptr);
     },
     [](PIX* p, int64_t n) { return pixCloseSafeBrick(nullptr, p, 1, n); }},
};

void PrintTo(const operation_row& row, std::ostream* out) { *out << row.name; }

class BitonalMorphOperation : public testing::TestWithParam<operation_row> {};

TEST_P(BitonalMorphOperation, GivesWhatLeptonicaGives) {
  const operation_row& op = GetParam();
  uint32_t seed = 1;
  int compared = 0;
  for (page_size size : k_sizes) {
    for (drawing d : k_drawings) {
      pix_ptr page = page_of(size, d, seed++);
      for (int64_t n : sizes_about(op.along_rows ? size.width : size.height)) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height) + " " +
                     name_of(d) + " size " + std::to_string(n));
        pix_ptr theirs(op.theirs(page.get(), n));
        ASSERT_TRUE(theirs);
        pix_ptr ours = copy_of(page.get());
        ASSERT_TRUE(op.ours(ours.get(), n));
        EXPECT_TRUE(same(ours.get(), theirs.get()));
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 900);
}

INSTANTIATE_TEST_SUITE_P(Table, BitonalMorphOperation, testing::ValuesIn(k_operations),
                         [](const testing::TestParamInfo<operation_row>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// Bricks of two sides above 1 are worked separably, as Leptonica works them.
TEST(BitonalMorph, OpeningByABrickGivesWhatLeptonicaGives) {
  uint32_t seed = 100;
  for (page_size size : k_sizes) {
    for (drawing d : k_drawings) {
      pix_ptr page = page_of(size, d, seed++);
      for (int64_t across : {2, 3, 4, size.height, size.height + 1}) {
        for (int64_t along : {2, 5, size.width, size.width + 1}) {
          if (across < 2 || along < 2) continue;
          SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height) + " " +
                       name_of(d) + " brick " + std::to_string(along) + " x " +
                       std::to_string(across));
          for (bool wide : {true, false}) {
            const int64_t bw = wide ? along : across, bh = wide ? across : along;
            pix_ptr theirs(pixOpenBrick(nullptr, page.get(), bw, bh));
            pix_ptr ours = copy_of(page.get());
            ASSERT_TRUE(bmorph_open_brick(ours.get(), bw, bh, nullptr));
            EXPECT_TRUE(same(ours.get(), theirs.get())) << (wide ? "wide" : "tall");
          }
        }
      }
    }
  }
}

class BitonalMorphLines : public testing::TestWithParam<page_size> {};

// Every direction, with and without reattaching, at lengths and thicknesses about both sides of
// the page and far past them.
TEST_P(BitonalMorphLines, RemovalGivesWhatLeptonicaGave) {
  const page_size size = GetParam();
  const int w = size.width, h = size.height;
  const int numbers[] = {1, 2, 5, 50, w - 1, w, w + 1, h - 1, h, h + 1, 9999999, INT32_MAX};
  uint32_t seed = 500;
  int compared = 0;
  for (drawing d : {drawing::half, drawing::ruled, drawing::black}) {
    pix_ptr page = page_of(size, d, seed++);
    for (int min_length : numbers) {
      for (int max_thickness : numbers) {
        if (min_length < 1 || max_thickness < 1) continue;
        for (int direction : {1, 2, 3}) {
          for (bool reattach : {false, true}) {
            SCOPED_TRACE(std::string(name_of(d)) + " min_length " + std::to_string(min_length) +
                         " max_thickness " + std::to_string(max_thickness) + " direction " +
                         std::to_string(direction) + (reattach ? " reattach" : ""));
            pix_ptr theirs(
                leptonica_remove_lines(page.get(), min_length, max_thickness, direction, reattach));
            ASSERT_TRUE(theirs);
            pix_ptr ours = copy_of(page.get());
            ASSERT_TRUE(bmorph_remove_lines(ours.get(), min_length, max_thickness, direction,
                                            reattach, nullptr));
            ASSERT_TRUE(same(ours.get(), theirs.get()));
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 500);
}

INSTANTIATE_TEST_SUITE_P(Table, BitonalMorphLines, testing::ValuesIn(k_sizes),
                         [](const testing::TestParamInfo<page_size>& info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

// The work of removing lines, as its own count of the words and runs it visits, stays within a
// fixed multiple of the page's words whatever the minimum length and the thickness asked: on the
// pages with the most runs (noise, every other pixel) and a ruled one, at the defaults and at
// numbers up to the page's side and far past it. Leptonica's brick calls did one raster operation
// of the page per pixel of the brick: at a thickness of 1000, a thousand times the page's words.
TEST(BitonalMorph, LineRemovalWorkStaysWithinAMultipleOfThePage) {
  // A row operation visits each word at most four times and each run four times, and a row of w
  // pixels holds at most (w + 1) / 2 runs, 16 a word: 68 a word. A column operation visits each
  // word three times for each of its windows. Removing lines in both directions and reattaching
  // does six row operations, nine windows and about fifteen copies and combinations of two words
  // each: at most about 470 a word.
  constexpr uint64_t k_most_per_word = 512;
  constexpr page_size k_page{1000, 700};
  struct numbers {
    int min_length;
    int max_thickness;
  };
  const numbers cases[] = {{50, 10},       {50, 1000},      {50, 9999999}, {699, 698},
                           {700, 9999999}, {1000, 9999999}, {2, 1},        {1, 1000}};
  for (drawing d : {drawing::half, drawing::checker, drawing::ruled}) {
    pix_ptr page = page_of(k_page, d, 7);
    const uint64_t words = static_cast<uint64_t>(pixGetWpl(page.get())) * k_page.height;
    uint64_t defaults = 0;
    for (numbers n : cases) {
      SCOPED_TRACE(std::string(name_of(d)) + " min_length " + std::to_string(n.min_length) +
                   " max_thickness " + std::to_string(n.max_thickness));
      pix_ptr pix = copy_of(page.get());
      bmorph_work work;
      ASSERT_TRUE(bmorph_remove_lines(pix.get(), n.min_length, n.max_thickness, 3, true, &work));
      const uint64_t count = work.words + work.runs;
      if (defaults == 0) defaults = count;
      EXPECT_LE(count, k_most_per_word * words) << work.words << " words, " << work.runs << " runs";
      // The numbers change what is found, not how much is done.
      EXPECT_LE(count, 2 * defaults) << work.words << " words, " << work.runs << " runs";
    }
  }
}

}  // namespace
