// Line removal by the imaging kit (vk_remove_lines of the libvisimage.so beside this program,
// both directions, strokes reattached) beside the Leptonica calls that did the same work before
// (pixOpenBrick, pixSubtract, pixCloseSafeBrick), on ruled 1-bit pages of text: an A4 page at
// 300 dpi and a 9000 x 9000 one, at the defaults and at large numbers. Medians of the runs,
// in turn; the kit's result is checked to be Leptonica's. Loading the page into the kit and
// copying it for Leptonica are not timed.
//
//   visimage_remove_lines_bench [runs, default 5]
//   visimage_remove_lines_bench --thickness-figures
//       processor time of each, once, on the 9000 x 9000 page at thicknesses 10, 100, 1000 and
//       9,999,999 (Leptonica's take minutes)
#include "bench/bench_timing.h"
#include "kits/visimage_kit.h"
#include "tests/documents/image_fixtures.h"
#include "tests/kits/leptonica_lines.h"

#include <dlfcn.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

using namespace image_fixtures;

namespace {

constexpr int k_a4_width = 2480;  // A4 at 300 dpi
constexpr int k_a4_height = 3508;
constexpr int k_square = 9000;

struct kit {
  void* library = nullptr;
  decltype(&vk_load_memory) load = nullptr;
  decltype(&vk_remove_lines) remove_lines = nullptr;
  decltype(&vk_save_memory) save = nullptr;
  decltype(&vk_free) free = nullptr;
};

bool open_kit(kit* k) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  std::string path(self);
  path = path.substr(0, path.rfind('/') + 1) + "libvisimage.so";
  k->library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (k->library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return false;
  }
  k->load = reinterpret_cast<decltype(k->load)>(dlsym(k->library, "vk_load_memory"));
  k->remove_lines =
      reinterpret_cast<decltype(k->remove_lines)>(dlsym(k->library, "vk_remove_lines"));
  k->save = reinterpret_cast<decltype(k->save)>(dlsym(k->library, "vk_save_memory"));
  k->free = reinterpret_cast<decltype(k->free)>(dlsym(k->library, "vk_free"));
  return k->load != nullptr && k->remove_lines != nullptr && k->save != nullptr &&
         k->free != nullptr;
}

// Text with a table over it: rules of 1 to 3 pixels both ways, a box around it, and a solid
// block, scaled to the page.
pix_ptr ruled_page(int width, int height) {
  pix_ptr page = text_page(width, height, 300);
  const int margin = width / 10;
  for (int i = 0, y = margin; y < height - margin; y += height / 12, ++i)
    pixRenderLine(page.get(), margin, y, width - margin, y, 1 + i % 3, L_SET_PIXELS);
  for (int i = 0, x = margin; x < width - margin; x += width / 6, ++i)
    pixRenderLine(page.get(), x, margin, x, height - margin, 1 + i % 3, L_SET_PIXELS);
  pixRenderBox(page.get(), boxCreate(margin / 2, margin / 2, width - margin, height - margin), 4,
               L_SET_PIXELS);
  pixRasterop(page.get(), width - 2 * margin, margin / 4, margin, margin / 3, PIX_SET, nullptr, 0,
              0);
  return page;
}

double processor_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The kit's image of the page, ready for one removal; the result, when asked, as a PIX.
class kit_run {
 public:
  kit_run(const kit& k, const std::string& png) : k_(k), png_(png) {}
  ~kit_run() { k_.free(image_); }
  bool load() {
    k_.free(image_);
    int32_t error = 0;
    image_ = k_.load(png_.data(), 0, static_cast<uint32_t>(png_.size()), &error);
    return image_ != nullptr && error == 0;
  }
  bool remove(int min_length, int max_thickness) {
    return image_ != nullptr && k_.remove_lines(image_, min_length, max_thickness, 3, 1) == 0;
  }
  pix_ptr result() {
    std::string buffer(png_.size() * 4 + (64u << 20), '\0');
    const int32_t size =
        k_.save(buffer.data(), image_, VK_SAVE_PNG, static_cast<uint32_t>(buffer.size()));
    if (size <= 0) return nullptr;
    return decode(reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(size));
  }

 private:
  const kit& k_;
  const std::string& png_;
  vk_image* image_ = nullptr;
};

struct row_case {
  const char* page;
  int min_length;
  int max_thickness;
  int rounds;
};

}  // namespace

int main(int argc, char** argv) {
  const bool figures = argc > 1 && std::strcmp(argv[1], "--thickness-figures") == 0;
  const int runs = argc > 1 && !figures ? std::atoi(argv[1]) : 5;
  if (runs < 1) {
    std::fprintf(stderr, "usage: visimage_remove_lines_bench [runs | --thickness-figures]\n");
    return 2;
  }
  kit k;
  if (!open_kit(&k)) {
    std::fprintf(stderr, "the imaging kit beside this program did not load\n");
    return 1;
  }
  pix_ptr a4 = ruled_page(k_a4_width, k_a4_height);
  pix_ptr square = ruled_page(k_square, k_square);
  const std::string a4_png = encode_png(a4.get());
  const std::string square_png = encode_png(square.get());

  if (figures) {
    std::printf("%d x %d ruled 1-bit page, both directions, reattach, min_length 50\n", k_square,
                k_square);
    kit_run ours(k, square_png);
    for (int thickness : {10, 100, 1000, 9999999}) {
      if (!ours.load()) return 1;
      double start = processor_seconds();
      if (!ours.remove(50, thickness)) return 1;
      const double kit_seconds = processor_seconds() - start;
      start = processor_seconds();
      pix_ptr theirs(leptonica_remove_lines(square.get(), 50, thickness, 3, true));
      const double leptonica_seconds = processor_seconds() - start;
      pix_ptr mine = ours.result();
      std::printf("max_thickness %8d: kit %7.3f s, Leptonica's calls %8.3f s, same result: %s\n",
                  thickness, kit_seconds, leptonica_seconds,
                  mine && theirs && same_pixels(mine.get(), theirs.get()) ? "yes" : "NO");
      std::fflush(stdout);
    }
    return 0;
  }

  const row_case cases[] = {
      {"A4", 50, 10, runs},
      {"A4", 50, 1000, std::max(1, runs / 2)},
      {"A4", 2400, 10, std::max(1, runs / 2)},
      {"9000 x 9000", 50, 10, std::max(1, runs / 2)},
      {"9000 x 9000", 50, 1000, 1},
  };
  for (const row_case& c : cases) {
    const bool on_a4 = std::strcmp(c.page, "A4") == 0;
    PIX* page = on_a4 ? a4.get() : square.get();
    kit_run ours(k, on_a4 ? a4_png : square_png);
    // Run in turn, after a warm-up of each when there are several rounds; each kit run on a fresh
    // image of the page, loaded before its clock starts.
    pix_ptr theirs;
    std::vector<double> kit_times, leptonica_times;
    for (int round = c.rounds > 1 ? -1 : 0; round < c.rounds; ++round) {
      if (!ours.load()) return 1;
      auto start = std::chrono::steady_clock::now();
      if (!ours.remove(c.min_length, c.max_thickness)) return 1;
      const double kit_seconds = seconds_since(start);
      start = std::chrono::steady_clock::now();
      theirs.reset(leptonica_remove_lines(page, c.min_length, c.max_thickness, 3, true));
      const double leptonica_seconds = seconds_since(start);
      if (!theirs) return 1;
      if (round < 0) continue;
      kit_times.push_back(kit_seconds);
      leptonica_times.push_back(leptonica_seconds);
    }
    const paired_medians m{median(kit_times), median(leptonica_times)};
    pix_ptr mine = ours.result();
    const bool same = mine && theirs && same_pixels(mine.get(), theirs.get());
    std::printf(
        "%s page, min_length %d, max_thickness %d: kit %.1f ms, Leptonica's calls %.1f ms, "
        "same result: %s\n",
        c.page, c.min_length, c.max_thickness, 1000 * m.ours, 1000 * m.anchor, same ? "yes" : "NO");
    if (!same) return 1;
    const std::string work = std::string("imaging kit remove_lines of a ruled 1-bit ") +
                             (on_a4 ? "A4 page at 300 dpi" : "9000 x 9000 page") + ", min_length " +
                             std::to_string(c.min_length) + ", max_thickness " +
                             std::to_string(c.max_thickness);
    print_bench_row(work, 1000 * m.ours, "Leptonica's pixOpenBrick/pixCloseSafeBrick calls",
                    1000 * m.anchor, "ms");
  }
  return 0;
}
