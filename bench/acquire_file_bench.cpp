// Time to import a 50-page 300-dpi G4 TIFF through acquire/file against the running service,
// from the request to the completed event on the pulse stream, beside `tiffsplit` of the same
// file into single-page files. The import stores the pages as split, without re-encoding, but
// decodes each page once to prove it decodes, which tiffsplit does not do.
//
//   acquire_file_bench [pages, default 50] [runs, default 5]
#include "bench/bench_timing.h"
#include "tests/e2e/bench_service.h"

#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr uint32_t k_width = 2550;  // 8.5 x 11 inches at 300 dpi
constexpr uint32_t k_height = 3300;

// A page of a typed letter: lines of word-like black runs on white, different on each page.
bool write_document(const std::string& path, int pages) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return false;
  std::vector<uint8_t> row((k_width + 7) / 8);
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int page = 0; page < pages; ++page) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, k_width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, k_height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, k_height);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, page, pages);
    // Words of each text line, as runs of columns; letters are strokes with gaps.
    std::vector<std::pair<uint32_t, uint32_t>> words;
    for (uint32_t y = 0; y < k_height; ++y) {
      std::fill(row.begin(), row.end(), 0);
      uint32_t line_row = (y - 300) % 50;
      bool in_text = y >= 300 && y < k_height - 300 && line_row < 30;
      if (in_text && line_row == 0) {
        words.clear();
        for (uint32_t x = 300; x < k_width - 300;) {
          uint32_t length = 40 + next() % 160;
          words.emplace_back(x, std::min(x + length, k_width - 300));
          x += length + 25 + next() % 20;
        }
      }
      if (in_text) {
        for (const auto& [from, to] : words)
          for (uint32_t x = from; x < to; ++x)
            if ((x - from) % 9 < 6) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
      if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) {
        TIFFClose(tif);
        return false;
      }
    }
    if (!TIFFWriteDirectory(tif)) {
      TIFFClose(tif);
      return false;
    }
  }
  TIFFClose(tif);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int pages = argc > 1 ? std::atoi(argv[1]) : 50;
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  if (pages < 1 || runs < 1) {
    std::fprintf(stderr, "usage: acquire_file_bench [pages] [runs]\n");
    return 2;
  }
  use_programs_beside_this_one();
  bench_service service;
  if (!service.start()) {
    std::fprintf(stderr, "the service did not start\n%s", service.service.error_output().c_str());
    return 1;
  }
  std::string document = service.sandbox.root() + "/letter.tif";
  if (!write_document(document, pages)) {
    std::fprintf(stderr, "cannot write %s\n", document.c_str());
    return 1;
  }
  std::printf("%d-page %ux%u G4 TIFF at 300 dpi, %.1f MB; median of %d interleaved runs\n", pages,
              k_width, k_height, static_cast<double>(std::filesystem::file_size(document)) / 1e6,
              runs);

  std::string split_dir = service.sandbox.root() + "/split";
  paired_medians m = interleaved_medians(
      runs, [&] { return service.acquire_file(document, "", 120000) >= 0; },
      [&] {
        std::filesystem::remove_all(split_dir);
        std::filesystem::create_directories(split_dir);
        if (run_program({"tiffsplit", document, split_dir + "/page_"}) == 0) return true;
        std::fprintf(stderr, "tiffsplit failed\n");
        return false;
      },
      false);
  if (m.ours < 0 || m.anchor < 0) return 1;
  std::printf("acquire/file (request to completed event): %8.3f s  %6.2f ms/page\n", m.ours,
              1000.0 * m.ours / pages);
  std::printf("tiffsplit                                : %8.3f s  %6.2f ms/page\n", m.anchor,
              1000.0 * m.anchor / pages);
  std::printf("ratio acquire/file / tiffsplit           : %8.2f\n", m.ours / m.anchor);
  print_bench_row("acquire/file of a " + std::to_string(pages) + "-page G4 TIFF", m.ours,
                  "tiffsplit into single-page files", m.anchor, "s");
  return 0;
}
