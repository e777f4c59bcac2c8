// Time to import a 50-page scanned PDF of dense text (G4 pages made by img2pdf from Ghostscript
// text pages at 300 dpi) through acquire/file against the running service, from the request to
// the completed event on the pulse stream, each beside its anchors run alternately with it:
// - "fullpage" (the PDF reader hands out each page's image; stored as PNG) beside the road's own
//   work done in process with Leptonica's defaults (each page's G4 TIFF decoded with
//   pixReadMemTiff and encoded with pixWriteMemPng), and beside `pdfimages -all` of the same file
//   (the images written out as they are); the pages' stored size beside the size of Leptonica's
//   default PNGs;
// - "rasterise" at 200 dpi, 1-bit (each page rendered, thresholded, stored as PNG) beside
//   `pdftoppm -mono -r 200` (each page rendered and written as PBM);
// - the default road on a PDF of text pages (Ghostscript's, vector text): no page is one image
//   alone, so each page is rendered on its own (one rasterising of one page each), at 200 dpi in
//   colour (stored as JPEG), beside `pdftoppm -r 200` (each page rendered and written as PPM).
//
//   pdf_import_bench [pages, default 50] [runs, default 3] [fullpage|rasterise|default: only
//   that road]
#include "bench/bench_timing.h"
#include "tests/documents/pdf_fixtures.h"
#include "tests/e2e/bench_service.h"

#include <leptonica/allheaders.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The outside tool writing into a fresh folder: true when it succeeded.
bool run_tool(const std::vector<std::string>& argv, const std::string& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  if (run_program(argv) == 0) return true;
  std::fprintf(stderr, "%s failed\n", argv[0].c_str());
  return false;
}

// Each page decoded and encoded as PNG by Leptonica with its defaults: the bytes it wrote, or -1.
long long decode_and_encode(const std::vector<std::string>& pages) {
  long long total = 0;
  for (const std::string& page : pages) {
    PIX* pix = pixReadMemTiff(reinterpret_cast<const l_uint8*>(page.data()), page.size(), 0);
    l_uint8* png = nullptr;
    size_t size = 0;
    bool ok = pix != nullptr && pixWriteMemPng(&png, &size, pix, 0.0f) == 0;
    pixDestroy(&pix);
    lept_free(png);
    if (!ok) return -1;
    total += static_cast<long long>(size);
  }
  return total;
}

// A number member of the service's answer, or -1.
long long member(const std::string& json, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(json, match, std::regex("\"" + name + "\":(-?[0-9]+)"))) return -1;
  return std::atoll(match[1].str().c_str());
}

long long page_count(bench_service& service) {
  auto answer = http_exchange(service.sandbox.port(), service.request("GET", "image/count"));
  return answer ? member(answer->body, "image_count") : -1;
}

// The stored bytes of pages first to last, as image/info tells them: their sum, or -1.
long long stored_bytes(bench_service& service, long long first, long long last) {
  long long total = 0;
  for (long long number = first; number <= last; ++number) {
    auto answer =
        http_exchange(service.sandbox.port(),
                      service.request("GET", "image/info?number=" + std::to_string(number)));
    long long size = answer ? member(answer->body, "imagedata_size") : -1;
    if (size < 0) return -1;
    total += size;
  }
  return total;
}

void print_line(const char* name, double seconds, int pages) {
  std::printf("%-58s: %8.3f s  %7.2f ms/page\n", name, seconds, 1000.0 * seconds / pages);
}

}  // namespace

int main(int argc, char** argv) {
  int pages = argc > 1 ? std::atoi(argv[1]) : 50;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string only = argc > 3 ? argv[3] : "";
  if (pages < 1 || runs < 1) {
    std::fprintf(stderr, "usage: pdf_import_bench [pages] [runs]\n");
    return 2;
  }
  use_programs_beside_this_one();
  setMsgSeverity(L_SEVERITY_NONE);
  bench_service service;
  if (!service.sandbox.link_kits({"librasterel.so", "libfolmera.so"}) || !service.start()) {
    std::fprintf(stderr, "the service did not start\n%s", service.service.error_output().c_str());
    return 1;
  }
  std::string root = service.sandbox.root();
  std::string scans = root + "/scans.tif";
  std::string document = root + "/scans.pdf";
  std::string failure;
  if (!pdf_fixtures::ghostscript_g4_tiff(pdf_fixtures::dense_text_pages(pages), 300, scans,
                                         &failure) ||
      !pdf_fixtures::img2pdf({scans}, document, &failure)) {
    std::fprintf(stderr, "cannot make the document: %s\n", failure.c_str());
    return 1;
  }
  // The pages as single-page G4 TIFFs in memory, for the in-process road.
  if (!run_tool({"tiffsplit", scans, root + "/split/page_"}, root + "/split")) return 1;
  std::vector<std::string> page_tiffs;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/split"))
    page_tiffs.push_back(read_all(entry.path().string()));
  if (static_cast<int>(page_tiffs.size()) != pages) {
    std::fprintf(stderr, "tiffsplit gave %zu pages\n", page_tiffs.size());
    return 1;
  }
  std::printf(
      "%d-page G4 PDF of dense text (img2pdf of Ghostscript text pages at 300 dpi), %.1f MB; "
      "median of %d interleaved runs\n",
      pages, static_cast<double>(std::filesystem::file_size(document)) / 1e6, runs);

  if (only.empty() || only == "fullpage") {
    // fullpage: ours, the in-process road and pdfimages in turn.
    const std::string fullpage = R"(,"pdf_options":{"image_options":"fullpage"})";
    long long before = page_count(service);
    std::vector<double> ours, road, images;
    long long road_bytes = 0;
    for (int i = 0; i < runs; ++i) {
      double seconds = service.acquire_file(document, fullpage, 600000);
      if (seconds < 0) return 1;
      ours.push_back(seconds);
      auto start = std::chrono::steady_clock::now();
      road_bytes = decode_and_encode(page_tiffs);
      if (road_bytes < 0) return 1;
      road.push_back(seconds_since(start));
      start = std::chrono::steady_clock::now();
      if (!run_tool({"pdfimages", "-all", document, root + "/images/page"}, root + "/images"))
        return 1;
      images.push_back(seconds_since(start));
    }
    long long stored = stored_bytes(service, before + 1, before + pages);
    double full = median(ours);
    print_line("acquire/file fullpage (request to completed)", full, pages);
    print_line("pixReadMemTiff + pixWriteMemPng (Leptonica defaults)", median(road), pages);
    print_line("pdfimages -all", median(images), pages);
    std::printf("%-58s: %8.2f\n", "ratio to the in-process road", full / median(road));
    std::printf("%-58s: %8.2f\n", "ratio to pdfimages -all", full / median(images));
    std::printf("%-58s: %8.2f MB, Leptonica's default PNGs %.2f MB (%+.1f%%)\n", "stored pages",
                static_cast<double>(stored) / 1e6, static_cast<double>(road_bytes) / 1e6,
                road_bytes > 0 ? 100.0 * static_cast<double>(stored - road_bytes) /
                                     static_cast<double>(road_bytes)
                               : 0.0);
    std::string work =
        "acquire/file fullpage, " + std::to_string(pages) + "-page G4 PDF of dense text";
    print_bench_row(work, full, "decode each page + PNG, Leptonica defaults, in process",
                    median(road), "s", 0.5);
    print_bench_row(work, full, "pdfimages -all (a copy of the streams)", median(images), "s");
  }
  if (only.empty() || only == "default") {
    // The default road on text pages: each page rendered alone; ours and pdftoppm in turn.
    std::string text_document = root + "/text.pdf";
    if (!pdf_fixtures::ghostscript_pdf(pdf_fixtures::dense_text_pages(pages), text_document,
                                       &failure)) {
      std::fprintf(stderr, "cannot make the text document: %s\n", failure.c_str());
      return 1;
    }
    paired_medians rendered = interleaved_medians(
        runs, [&] { return service.acquire_file(text_document, "", 600000) >= 0; },
        [&] {
          return run_tool({"pdftoppm", "-r", "200", text_document, root + "/ppm/page"},
                          root + "/ppm");
        },
        false);
    if (rendered.ours < 0 || rendered.anchor < 0) return 1;
    print_line("acquire/file default road, text pages, 200 dpi colour", rendered.ours, pages);
    print_line("pdftoppm -r 200", rendered.anchor, pages);
    std::printf("%-58s: %8.2f\n", "ratio", rendered.ours / rendered.anchor);
    print_bench_row("acquire/file default road (each page rendered alone), " +
                        std::to_string(pages) + " text pages, 200 dpi colour",
                    rendered.ours, "pdftoppm -r 200", rendered.anchor, "s");
  }
  if (!only.empty() && only != "rasterise") return 0;

  // rasterise: ours and pdftoppm in turn.
  const std::string rasterise =
      R"(,"pdf_options":{"image_options":"rasterise","dpi":200,"bitonal":true})";
  paired_medians raster = interleaved_medians(
      runs, [&] { return service.acquire_file(document, rasterise, 600000) >= 0; },
      [&] {
        return run_tool({"pdftoppm", "-mono", "-r", "200", document, root + "/pbm/page"},
                        root + "/pbm");
      },
      false);
  if (raster.ours < 0 || raster.anchor < 0) return 1;
  print_line("acquire/file rasterise 200 dpi 1-bit", raster.ours, pages);
  print_line("pdftoppm -mono -r 200", raster.anchor, pages);
  std::printf("%-58s: %8.2f\n", "ratio", raster.ours / raster.anchor);
  print_bench_row("acquire/file rasterise 200 dpi 1-bit, " + std::to_string(pages) + " pages",
                  raster.ours, "pdftoppm -mono -r 200", raster.anchor, "s");
  return 0;
}
