// Time to import a 50-page 300-dpi G4 TIFF through acquire/file against the running service,
// from the request to the completed event on the pulse stream, beside `tiffsplit` of the same
// file into single-page files. The import stores the pages as split, without re-encoding, but
// decodes each page once to prove it decodes, which tiffsplit does not do.
//
// Then an A4 colour page at 600 dpi as a baseline JPEG, a progressive JPEG and a PNG, each
// imported (sized from its header, decoded, stored as a JPEG of quality 100) beside the same
// decode and encode by Leptonica in a process of its own; and the peak memory (VmHWM) of the child
// and of the process that reads its files over those imports, beside the peak of Leptonica's own
// processes, and beside the budget a page may cost (1 GiB).
//
//   acquire_file_bench [pages, default 50] [runs, default 5]
#include "bench/bench_timing.h"
#include "documents/image_header.h"
#include "tests/e2e/bench_service.h"

#include <leptonica/allheaders.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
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

// An A4 colour page at 600 dpi: gradients under a pattern of squares.
PIX* a4_page() {
  constexpr int k_a4_width = 4960, k_a4_height = 7016;
  PIX* page = pixCreate(k_a4_width, k_a4_height, 32);
  if (page == nullptr) return nullptr;
  l_uint32* data = pixGetData(page);
  int words = pixGetWpl(page);
  for (int y = 0; y < k_a4_height; ++y)
    for (int x = 0; x < k_a4_width; ++x)
      composeRGBPixel(x * 255 / k_a4_width, y * 255 / k_a4_height,
                      ((x / 64 + y / 64) % 2) * 96 + 64, data + y * words + x);
  pixSetResolution(page, 600, 600);
  return page;
}

// The import's work by Leptonica alone, in a process of its own: decode, then a JPEG of quality
// 100. Its peak resident memory in bytes goes to *peak; false when it failed.
bool leptonica_alone(const std::string& path, long long* peak) {
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    PIX* pix = pixRead(path.c_str());
    l_uint8* bytes = nullptr;
    size_t size = 0;
    int rc = pix != nullptr ? pixWriteMemJpeg(&bytes, &size, pix, 100, 0) : 1;
    _exit(rc == 0 && size > 0 ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) != child) return false;
  *peak = std::max(*peak, static_cast<long long>(usage.ru_maxrss) * 1024);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The pages in the reservation's store, -1 when the service does not say.
long long stored_pages(const bench_service& service) {
  auto answer = http_exchange(service.sandbox.port(), service.request("GET", "image/count"));
  const std::string key = R"("image_count":)";
  size_t at = answer ? answer->body.find(key) : std::string::npos;
  return at == std::string::npos ? -1 : std::atoll(answer->body.c_str() + at + key.size());
}

// A process's peak resident memory (VmHWM) in bytes, -1 when unreadable.
long long peak_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

// The largest peak memory the child's debug log gives for a reading process that has ended; -1
// when none did.
long long reading_peak(const bench_service& service) {
  static const std::regex line(
      "reading process [0-9]+ ended with exit code (-?[0-9]+) signal "
      "([0-9]+); peak memory ([0-9]+) bytes");
  long long peak = -1;
  for (const std::string& name : files_in(service.sandbox.log_folder("debug"))) {
    std::string log = read_file(service.sandbox.log_folder("debug") + "/" + name);
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
      peak = std::max(peak, std::stoll((*it)[3]));
  }
  return peak;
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

  PIX* page = a4_page();
  struct a4_file {
    const char* kind;
    std::string path;
    bool written;
  } files[] = {
      {"baseline JPEG", service.sandbox.root() + "/a4.jpg", false},
      {"progressive JPEG", service.sandbox.root() + "/a4_progressive.jpg", false},
      {"PNG", service.sandbox.root() + "/a4.png", false},
  };
  files[0].written = page != nullptr && pixWriteJpeg(files[0].path.c_str(), page, 90, 0) == 0;
  files[1].written = page != nullptr && pixWriteJpeg(files[1].path.c_str(), page, 90, 1) == 0;
  files[2].written = page != nullptr && pixWrite(files[2].path.c_str(), page, IFF_PNG) == 0;
  pixDestroy(&page);
  long long alone_peak = 0;
  for (const a4_file& file : files) {
    if (!file.written) {
      std::fprintf(stderr, "cannot write %s\n", file.path.c_str());
      return 1;
    }
    long long before = stored_pages(service);
    long long imports = 0;
    paired_medians a4 = interleaved_medians(
        runs,
        [&] {
          ++imports;
          return service.acquire_file(file.path, "", 120000) >= 0;
        },
        [&] { return leptonica_alone(file.path, &alone_peak); });
    if (a4.ours < 0 || a4.anchor < 0) return 1;
    // Each import stored its page: none was refused.
    if (stored_pages(service) - before != imports) {
      std::fprintf(stderr, "%s: %lld imports stored %lld pages\n", file.kind, imports,
                   stored_pages(service) - before);
      return 1;
    }
    std::printf(
        "A4 colour 600 dpi, %-16s: acquire/file %7.3f s, Leptonica alone %7.3f s, "
        "ratio %5.2f\n",
        file.kind, a4.ours, a4.anchor, a4.ours / a4.anchor);
    print_bench_row(std::string("acquire/file of an A4 colour page at 600 dpi, ") + file.kind,
                    a4.ours, "decode and JPEG by Leptonica in a process of its own", a4.anchor,
                    "s");
  }
  long long child_peak = peak_of(service.service.pid());
  if (child_peak < 0 || alone_peak <= 0) return 1;
  // The pages are read in the reading process: one more import of each with debug logging on
  // (after the timed ones, which it would slow) has the child's debug log tell its peak.
  event_holder debugging(service.sandbox, "Global\\QuillScanDebugging");
  if (!debugging.held() ||
      run_event_command(service.sandbox, "set", "Global\\QuillScanDebugging") != 0)
    return 1;
  for (const a4_file& file : files)
    if (service.acquire_file(file.path, "", 120000) < 0) return 1;
  long long reader_peak = reading_peak(service);
  if (reader_peak <= 0) return 1;
  std::printf(
      "peak memory over these imports: the child %lld bytes, its reading process %lld bytes, "
      "%.2f of the budget of %llu; Leptonica alone: %lld bytes\n",
      child_peak, reader_peak, static_cast<double>(reader_peak) / PAGE_DECODED_MAX_BYTES,
      static_cast<unsigned long long>(PAGE_DECODED_MAX_BYTES), alone_peak);
  print_bench_row("peak memory of the child importing A4 colour pages at 600 dpi",
                  static_cast<double>(child_peak) / 1e6,
                  "Leptonica's own process doing the same work",
                  static_cast<double>(alone_peak) / 1e6, "MB");
  print_bench_row("peak memory of the reading process importing A4 colour pages at 600 dpi",
                  static_cast<double>(reader_peak) / 1e6,
                  "Leptonica's own process doing the same work",
                  static_cast<double>(alone_peak) / 1e6, "MB");
  return 0;
}
