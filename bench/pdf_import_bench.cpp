// Time to import a 50-page scanned PDF (G4 pages made by img2pdf from Ghostscript text pages at
// 300 dpi) through acquire/file against the running service, from the request to the completed
// event on the pulse stream:
// - "fullpage" (the PDF reader hands out each page's image; stored as PNG) beside
//   `pdfimages -all` of the same file (the images written out as they are);
// - "rasterise" at 200 dpi, 1-bit (each page rendered, thresholded, stored as PNG) beside
//   `pdftoppm -mono -r 200` (each page rendered and written as PBM).
//
//   pdf_import_bench [pages, default 50] [runs, default 3]
#include "bench/bench_timing.h"
#include "tests/documents/pdf_fixtures.h"
#include "tests/e2e/bench_service.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Median seconds of the outside tool writing into a fresh folder each run.
double time_tool(std::vector<std::string> argv, const std::string& folder, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto start = std::chrono::steady_clock::now();
    if (run_program(argv) != 0) {
      std::fprintf(stderr, "%s failed\n", argv[0].c_str());
      return -1;
    }
    times.push_back(seconds_since(start));
  }
  return median(times);
}

double time_import(bench_service& service, const std::string& document, const std::string& members,
                   int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    double seconds = service.acquire_file(document, members, 600000);
    if (seconds < 0) return -1;
    times.push_back(seconds);
  }
  return median(times);
}

void print(const char* ours_name, double ours, const char* theirs_name, double theirs, int pages) {
  std::printf("%-44s: %8.3f s  %7.2f ms/page\n", ours_name, ours, 1000.0 * ours / pages);
  std::printf("%-44s: %8.3f s  %7.2f ms/page\n", theirs_name, theirs, 1000.0 * theirs / pages);
  std::printf("%-44s: %8.2f\n", "ratio", ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  int pages = argc > 1 ? std::atoi(argv[1]) : 50;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (pages < 1 || runs < 1) {
    std::fprintf(stderr, "usage: pdf_import_bench [pages] [runs]\n");
    return 2;
  }
  use_programs_beside_this_one();
  bench_service service;
  if (!service.sandbox.link_kits({"librasterel.so", "libfolmera.so"}) || !service.start()) {
    std::fprintf(stderr, "the service did not start\n%s", service.service.error_output().c_str());
    return 1;
  }
  std::string root = service.sandbox.root();
  std::string scans = root + "/scans.tif";
  std::string document = root + "/scans.pdf";
  std::string failure;
  if (!pdf_fixtures::ghostscript_g4_tiff(pdf_fixtures::text_pages(pages), 300, scans, &failure) ||
      !pdf_fixtures::img2pdf({scans}, document, &failure)) {
    std::fprintf(stderr, "cannot make the document: %s\n", failure.c_str());
    return 1;
  }
  std::printf(
      "%d-page G4 PDF (img2pdf of Ghostscript text pages at 300 dpi), %.1f MB; median of "
      "%d runs\n",
      pages, static_cast<double>(std::filesystem::file_size(document)) / 1e6, runs);

  double full =
      time_import(service, document, R"(,"pdf_options":{"image_options":"fullpage"})", runs);
  double images =
      time_tool({"pdfimages", "-all", document, root + "/images/page"}, root + "/images", runs);
  double raster =
      time_import(service, document,
                  R"(,"pdf_options":{"image_options":"rasterise","dpi":200,"bitonal":true})", runs);
  double rendered = time_tool({"pdftoppm", "-mono", "-r", "200", document, root + "/pbm/page"},
                              root + "/pbm", runs);
  if (full < 0 || images < 0 || raster < 0 || rendered < 0) return 1;
  print("acquire/file fullpage (request to completed)", full, "pdfimages -all", images, pages);
  print("acquire/file rasterise 200 dpi 1-bit", raster, "pdftoppm -mono -r 200", rendered, pages);
  return 0;
}
