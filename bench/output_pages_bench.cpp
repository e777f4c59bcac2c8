// output/create of many copies of one small G4 page (200 x 260 pixels at 200 dpi) against the
// running service, by page count: the TIFF output (the fast road, each page appended to the file
// as it grows) beside `tiffcp` of as many copies of the single-page file into one TIFF, and the
// PDF output beside `img2pdf` of the same, run alternately. Then the TIFF output's time per page
// at the largest count beside its time per page at the smallest: what a page costs must not grow
// with the pages before it.
//
//   output_pages_bench [runs, default 3] [page counts, default 250 1000 4000]
#include "bench/bench_timing.h"
#include "tests/e2e/bench_service.h"
#include "tests/e2e/output_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint32_t k_width = 200;
constexpr uint32_t k_height = 260;

// output/create of the first stored page `pages` times; true when the answer says so.
bool create_output(const bench_service& bench, int pages, const char* format) {
  std::string images;
  for (int p = 0; p < pages; ++p) images += p == 0 ? "1" : ",1";
  std::string body = R"({"images":[)" + images + R"(],"name":"out","format":")" + format +
                     R"(","overwrite":true})";
  auto answer =
      http_exchange(bench.sandbox.port(), bench.request("POST", "output/create", body), 1800000);
  if (answer &&
      answer->body.find(R"("num_pages":)" + std::to_string(pages) + ",") != std::string::npos)
    return true;
  std::fprintf(stderr, "output/create of %d pages as %s failed: %s\n", pages, format,
               answer ? answer->body.c_str() : "(no answer)");
  return false;
}

// The tool's command line: the single-page file `pages` times, then the rest.
std::vector<std::string> copies_of(std::vector<std::string> head, const std::string& page,
                                   int pages, const std::vector<std::string>& tail) {
  head.insert(head.end(), static_cast<size_t>(pages), page);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {250, 1000, 4000};
  if (runs < 1) return 2;
  for (int count : counts)
    if (count < 1 || count > 10000) return 2;
  use_programs_beside_this_one();
  bench_service bench;
  if (!bench.sandbox.ok() || !bench.sandbox.link_kits({"libtarvelo.so"})) return 1;
  if (!bench.start()) {
    std::fprintf(stderr, "service not ready\n%s", bench.service.error_output().c_str());
    return 1;
  }
  const std::string page = bench.sandbox.root() + "/page.tif";
  if (output_pages::g4_tiff(page, k_width, k_height, 200).empty() ||
      bench.acquire_file(page, "", 60000) < 0) {
    std::fprintf(stderr, "cannot make or import %s\n", page.c_str());
    return 1;
  }
  const std::string tiffcp_out = bench.sandbox.root() + "/tiffcp.tif";
  const std::string img2pdf_out = bench.sandbox.root() + "/img2pdf.pdf";

  std::printf(
      "output/create of copies of one %ux%u G4 page, median of %d interleaved runs (the service's "
      "times include the HTTP round trip and reading each page from the store)\n",
      k_width, k_height, runs);
  std::printf("%7s  %10s %10s %6s  %10s %10s %6s\n", "pages", "TIFF s", "tiffcp s", "ratio",
              "PDF s", "img2pdf s", "ratio");
  std::vector<paired_medians> tiff(counts.size()), pdf(counts.size());
  for (size_t i = 0; i < counts.size(); ++i) {
    const int pages = counts[i];
    tiff[i] = interleaved_medians(
        runs, [&] { return create_output(bench, pages, "tiff"); },
        [&] {
          std::remove(tiffcp_out.c_str());
          return run_program(copies_of({"tiffcp"}, page, pages, {tiffcp_out})) == 0;
        });
    pdf[i] = interleaved_medians(
        runs, [&] { return create_output(bench, pages, "pdf"); },
        [&] {
          return run_program(copies_of({"img2pdf"}, page, pages, {"-o", img2pdf_out})) == 0;
        });
    if (tiff[i].ours < 0 || tiff[i].anchor < 0 || pdf[i].ours < 0 || pdf[i].anchor < 0) {
      std::fprintf(stderr, "a run failed at %d pages\n", pages);
      return 1;
    }
    std::printf("%7d  %10.3f %10.3f %6.2f  %10.3f %10.3f %6.2f\n", pages, tiff[i].ours,
                tiff[i].anchor, tiff[i].ours / tiff[i].anchor, pdf[i].ours, pdf[i].anchor,
                pdf[i].ours / pdf[i].anchor);
  }
  for (size_t i = 0; i < counts.size(); ++i) {
    std::string work = "output/create of " + std::to_string(counts[i]) + " copies of a " +
                       std::to_string(k_width) + "x" + std::to_string(k_height) + " G4 page";
    print_bench_row(work + " as one TIFF", tiff[i].ours, "tiffcp of the single pages",
                    tiff[i].anchor, "s");
    print_bench_row(work + " as one PDF", pdf[i].ours, "img2pdf of the single pages", pdf[i].anchor,
                    "s");
  }
  if (counts.size() > 1) {
    const size_t last = counts.size() - 1;
    auto per_page_ms = [&](const paired_medians& m, size_t i, bool ours) {
      return 1000.0 * (ours ? m.ours : m.anchor) / counts[i];
    };
    std::printf(
        "time per page, %d pages beside %d: TIFF output %.3f ms beside %.3f ms (%.2fx); "
        "tiffcp %.3f ms beside %.3f ms (%.2fx)\n",
        counts[last], counts[0], per_page_ms(tiff[last], last, true), per_page_ms(tiff[0], 0, true),
        per_page_ms(tiff[last], last, true) / per_page_ms(tiff[0], 0, true),
        per_page_ms(tiff[last], last, false), per_page_ms(tiff[0], 0, false),
        per_page_ms(tiff[last], last, false) / per_page_ms(tiff[0], 0, false));
    print_bench_row("TIFF output's time per page at " + std::to_string(counts[last]) + " pages",
                    per_page_ms(tiff[last], last, true),
                    "its time per page at " + std::to_string(counts[0]) + " pages",
                    per_page_ms(tiff[0], 0, true), "ms", 1.5);
  }
  return 0;
}
