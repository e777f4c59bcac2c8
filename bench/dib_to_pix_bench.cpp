// Time to read a scanned A4 page at 300 dpi (2480 x 3508) from the bitmap of a native transfer,
// through dib_to_pix beside Leptonica's own BMP reader on the same bitmap behind a file header,
// for 1-bit, 8-bit grey and 24-bit colour pages.
//
//   dib_to_pix_bench [rounds, default 20]
#include "kits/twain_dib.h"
#include "twain/dib_to_pix.h"

#include <leptonica/allheaders.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<uint8_t> with_file_header(const std::vector<uint8_t>& dib, uint32_t pixels_at) {
  std::vector<uint8_t> file(14, 0);
  file[0] = 'B';
  file[1] = 'M';
  uint32_t size = static_cast<uint32_t>(14 + dib.size());
  uint32_t offset = 14 + pixels_at;
  std::memcpy(&file[2], &size, 4);
  std::memcpy(&file[10], &offset, 4);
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
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      PIX* pix = dib_to_pix(dib.data(), dib.size(), error);
      if (pix == nullptr) {
        std::fprintf(stderr, "dib_to_pix: %s\n", error);
        return 1;
      }
      pixDestroy(&pix);
    }
    double ours = seconds_since(start) * 1000 / rounds;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
      PIX* pix = pixReadMemBmp(file.data(), file.size());
      if (pix == nullptr) {
        std::fprintf(stderr, "pixReadMemBmp failed\n");
        return 1;
      }
      pixDestroy(&pix);
    }
    double theirs = seconds_since(start) * 1000 / rounds;
    std::printf("%-14s %12.2f %14.2f %8.2f\n", p.name, ours, theirs, ours / theirs);
  }
  return 0;
}
