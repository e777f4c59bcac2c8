// Time to read a scanned A4 page at 300 dpi (2480 x 3508) from the bitmap of a native transfer,
// through dib_to_pix beside Leptonica's own BMP reader on the same bitmap behind a file header,
// for 1-bit, 8-bit grey and 24-bit colour pages, run alternately (medians).
//
//   dib_to_pix_bench [rounds, default 20]
#include "bench/bench_timing.h"
#include "kits/twain_dib.h"
#include "twain/dib_to_pix.h"

#include <leptonica/allheaders.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> with_file_header(const std::vector<uint8_t>& dib, uint32_t pixels_at) {
  uint8_t header[14] = {'B', 'M'};
  uint32_t size = static_cast<uint32_t>(sizeof header + dib.size());
  uint32_t offset = sizeof header + pixels_at;
  std::memcpy(&header[2], &size, 4);
  std::memcpy(&header[10], &offset, 4);
  std::vector<uint8_t> file(header, header + sizeof header);
  file.reserve(size);
  file.insert(file.end(), dib.begin(), dib.end());
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (rounds <= 0) rounds = 20;
  setMsgSeverity(L_SEVERITY_ERROR);
  struct page {
    const char* name;
    sim_dib_format format;
    uint32_t table_bytes;
  };
  const page pages[] = {
      {"1-bit", sim_dib_format::bw, 8},
      {"8-bit grey", sim_dib_format::gray8, 1024},
      {"24-bit colour", sim_dib_format::rgb24, 0},
  };
  std::printf("%-14s %12s %14s %8s\n", "page", "dib_to_pix ms", "pixReadMemBmp ms", "ratio");
  for (const page& p : pages) {
    std::vector<uint8_t> dib = sim_dib_build(sim_dib_spec{p.format, 2480, 3508, 40, false}, 1);
    std::vector<uint8_t> file = with_file_header(dib, 40 + p.table_bytes);
    char error[512] = "";
    // A few rounds of both first, so that neither pays alone for the allocator's first large
    // blocks.
    for (int i = 0; i < 3; ++i) {
      PIX* a = dib_to_pix(dib.data(), dib.size(), error);
      PIX* b = pixReadMemBmp(file.data(), file.size());
      pixDestroy(&a);
      pixDestroy(&b);
    }
    paired_medians m = interleaved_medians(
        rounds,
        [&] {
          PIX* pix = dib_to_pix(dib.data(), dib.size(), error);
          if (pix == nullptr) std::fprintf(stderr, "dib_to_pix: %s\n", error);
          bool made = pix != nullptr;
          pixDestroy(&pix);
          return made;
        },
        [&] {
          PIX* pix = pixReadMemBmp(file.data(), file.size());
          if (pix == nullptr) std::fprintf(stderr, "pixReadMemBmp failed\n");
          bool made = pix != nullptr;
          pixDestroy(&pix);
          return made;
        },
        false);
    if (m.ours < 0 || m.anchor < 0) return 1;
    std::printf("%-14s %12.2f %14.2f %8.2f\n", p.name, 1000 * m.ours, 1000 * m.anchor,
                m.ours / m.anchor);
    print_bench_row(std::string("dib_to_pix of a ") + p.name + " A4 page at 300 dpi", 1000 * m.ours,
                    "pixReadMemBmp of the same bitmap", 1000 * m.anchor, "ms");
  }
  return 0;
}
