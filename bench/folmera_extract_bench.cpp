// Time to take every page image out of three 50-page PDFs made by img2pdf from pages that
// Ghostscript renders at 300 dpi (G4 TIFF, gray JPEG, and gray PGM stored with Flate) as TIFF
// through libfolmera.so, loaded by name, beside `pdfimages -all` and `pdfimages -tiff` on the
// same files, and the ratio of ours to `pdfimages -tiff`.
//
//   folmera_extract_bench [pages, default 50] [runs, default 3; medians of runs alternating with
//   pdfimages]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "folmera/folmera.h"
#include "platform/library.h"

namespace {

// Function pointers typed from the library's own declarations; main fills them by name from the
// loaded module.
struct bound_exports {
  decltype(&folmera_open_pdf) open_pdf;
  decltype(&folmera_close_pdf) close_pdf;
  decltype(&folmera_page_count) page_count;
  decltype(&folmera_page_image_count) image_count;
  decltype(&folmera_page_image_buffer) image_buffer;
  decltype(&folmera_free_pdf_memory) free_memory;
};

// Every image of every page as TIFF; returns the bytes handed out, or -1.
long long extract_all(const bound_exports& api, const std::string& path) {
  folmera_pdf* pdf = api.open_pdf(path.c_str(), nullptr);
  // A document that does not open gives -1 before any page is read.
  if (!pdf) return -1;
  long long total = 0;
  int32_t pages = 0;
  // When this call leaves pages at 0, no page is read and the total stays 0.
  api.page_count(pdf, &pages);
  for (int32_t page = 1; page <= pages; ++page) {
    int32_t count = 0;
    // A failed count sets -1 and the loop goes on over the later pages, but the inner loop's test
    // on total stops every later image, so -1 is what comes back.
    if (api.image_count(pdf, page, &count) != 0) total = -1;
    for (int32_t image = 1; image <= count && total >= 0; ++image) {
      int32_t len = 0;
      // Each TIFF's length is added up and its buffer is given back through the document's own
      // free call before the next image; 50 pages with one 40,000-byte image each give 2,000,000.
      uint8_t* tiff = api.image_buffer(pdf, page, image, PDFIMAGE_BUFFER_TIFF, &len);
      if (!tiff) {
        total = -1;
        break;
      }
      total += len;
      api.free_memory(pdf, tiff);
    }
  }
  // Reached on failure as well, so the document is closed on both paths.
  api.close_pdf(pdf);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so that case and any count below 1 fall back to
  // the defaults.
  int pages = argc > 1 ? atoi(argv[1]) : 50;
  if (pages < 1) pages = 50;
  int runs = argc > 2 ? atoi(argv[2]) : 3;
  if (runs < 1) runs = 3;
  plat_module module = plat_load_library_from(plat_executable_folder().c_str(), "folmera");
  if (!module) {
    fprintf(stderr, "libfolmera.so not found beside the benchmark\n");
    return 1;
  }
  bound_exports api{};
  api.open_pdf =
      reinterpret_cast<decltype(api.open_pdf)>(plat_library_symbol(module, "folmera_open_pdf"));
  api.close_pdf =
      reinterpret_cast<decltype(api.close_pdf)>(plat_library_symbol(module, "folmera_close_pdf"));
  api.page_count =
      reinterpret_cast<decltype(api.page_count)>(plat_library_symbol(module, "folmera_page_count"));
  api.image_count = reinterpret_cast<decltype(api.image_count)>(
      plat_library_symbol(module, "folmera_page_image_count"));
  api.image_buffer = reinterpret_cast<decltype(api.image_buffer)>(
      plat_library_symbol(module, "folmera_page_image_buffer"));
  api.free_memory = reinterpret_cast<decltype(api.free_memory)>(
      plat_library_symbol(module, "folmera_free_pdf_memory"));

  // mkdtemp replaces the XXXXXX in place, so pattern then names the new folder.
  char pattern[] = "/tmp/folmera_bench_XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  // Letter pages of text and rules, rendered at 300 dpi.
  const std::string ps = dir + "/pages.ps";
  if (FILE* f = fopen(ps.c_str(), "w")) {
    fprintf(f, "%%!PS\n/Times-Roman findfont 11 scalefont setfont\n");
    for (int p = 0; p < pages; ++p) {
      // 55 lines per page in 12-point steps, from y 740 down to 92 (740 − 54 × 12), all above the
      // rule at y 60.
      for (int line = 0; line < 55; ++line)
        fprintf(f,
                "72 %d moveto (Page %d line %d: the quick brown fox jumps over the lazy dog "
                "0123456789) show\n",
                740 - line * 12, p + 1, line + 1);
      // showpage ends each page, and with the %03d in the output names Ghostscript writes one
      // numbered file per page.
      fprintf(f, "2 setlinewidth 60 60 moveto 552 60 lineto stroke showpage\n");
    }
    fclose(f);
  }
  printf("making %d pages at 300 dpi...\n", pages);
  // The three renders run in turn; the first that fails skips the rest, and the run ends.
  if (run_program({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-r300", "-sDEVICE=tiffg4", "-o",
                   dir + "/g4-%03d.tif", ps}) != 0 ||
      run_program({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-r300", "-sDEVICE=jpeggray",
                   "-o", dir + "/jpeg-%03d.jpg", ps}) != 0 ||
      run_program({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-r300", "-sDEVICE=pgmraw", "-o",
                   dir + "/gray-%03d.pgm", ps}) != 0) {
    fprintf(stderr, "Ghostscript failed\n");
    return 1;
  }
  struct set {
    const char* name;
    const char* prefix;
    const char* suffix;
  } sets[] = {{"G4", "g4-", ".tif"}, {"JPEG", "jpeg-", ".jpg"}, {"Gray", "gray-", ".pgm"}};
  for (const set& s : sets) {
    std::vector<std::string> argv_pdf = {"img2pdf"};
    for (int p = 1; p <= pages; ++p) {
      char name[64];
      // Builds the name Ghostscript wrote, numbered from 1: prefix g4-, page 7 and suffix .tif
      // give /g4-007.tif.
      snprintf(name, sizeof name, "/%s%03d%s", s.prefix, p, s.suffix);
      argv_pdf.push_back(dir + name);
    }
    std::string pdf = dir + "/" + s.name + ".pdf";
    // img2pdf takes the pages in this order, and the PDF to write after -o.
    argv_pdf.insert(argv_pdf.end(), {"-o", pdf});
    if (run_program(argv_pdf) != 0) {
      fprintf(stderr, "img2pdf failed\n");
      return 1;
    }
    // One output folder serves both pdfimages runs and every set, and its files are overwritten
    // each time.
    std::filesystem::create_directories(dir + "/out");
    long long bytes = 0;
    paired_medians tiff = interleaved_medians(
        runs,
        [&] {
          // bytes keeps the last run's total, which the report prints.
          bytes = extract_all(api, pdf);
          if (bytes < 0) fprintf(stderr, "%s: an image failed to come out as TIFF\n", s.name);
          return bytes >= 0;
        },
        [&] {
          return run_program({"pdfimages", "-tiff", pdf, dir + "/out/tiff"}) == 0;
        });
    // pdfimages -all writes a gray page as PNG, slowly: once is enough to compare.
    paired_medians all = interleaved_medians(
        1, [&] { return extract_all(api, pdf) >= 0; },
        [&] {
          return run_program({"pdfimages", "-all", pdf, dir + "/out/all"}) == 0;
        },
        false);
    if (tiff.ours < 0 || tiff.anchor < 0 || all.ours < 0 || all.anchor < 0) return 1;
    printf(
        "%-4s %d pages (%lld KiB of PDF): folmera TIFF %.3f s (%lld MiB), pdfimages -all %.3f s, "
        "pdfimages -tiff %.3f s, ratio %.2f\n",
        s.name, pages, static_cast<long long>(std::filesystem::file_size(pdf) / 1024), tiff.ours,
        bytes / (1024 * 1024), all.anchor, tiff.anchor, tiff.ours / tiff.anchor);
    std::string work = std::string("folmera TIFF of every image, ") + std::to_string(pages) +
                       "-page " + s.name + " PDF";
    print_bench_row(work, tiff.ours, "pdfimages -tiff", tiff.anchor, "s");
    print_bench_row(work, all.ours, "pdfimages -all", all.anchor, "s");
  }
  // The folder and the library are given back only here, after every set has run.
  std::filesystem::remove_all(dir);
  plat_free_library(module);
  return 0;
}
