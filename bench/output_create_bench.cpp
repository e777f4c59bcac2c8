// output/create against the running service: 50 single-page G4 TIFFs of 300-dpi text
// (Ghostscript's tiffg4) imported through acquire/file, then one 50-page TIFF output (the fast
// road, pages copied without decoding) and one 50-page PDF output, beside `tiffcp` of the same
// files into one TIFF and `img2pdf` into one PDF, run alternately. Prints medians, ratios and
// sizes.
//
//   output_create_bench [pages, default 50] [runs, default 3]
#include "bench/bench_timing.h"
#include "tests/e2e/bench_service.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

// The shell's exit code, or -1 when the shell did not exit normally (for example, when it was
// killed by a signal).
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The seconds a command took, or -1 when it failed.
double time_command(const std::string& command) {
  // The time includes starting the shell. A failed command returns -1 without a time, so callers
  // test for a negative value.
  auto start = std::chrono::steady_clock::now();
  if (run(command) != 0) return -1;
  return seconds_since(start);
}

uint64_t file_size(const std::string& path) {
  std::error_code ec;
  // The error_code form does not throw, so a missing file reads as size 0.
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// A PostScript document of pages of running text, so that Ghostscript renders real text.
void write_text_document(const std::string& path, int pages) {
  std::ofstream ps(path);
  ps << "%!PS\n/Times-Roman findfont 11 scalefont setfont\n";
  const char* words[] = {"scanner", "document", "page",    "output", "stamp",
                         "archive", "invoice",  "record",  "letter", "signature",
                         "quill",   "folder",   "transfer"};
  // A fixed seed with a linear congruential step makes each run write the same text, and so the
  // same pages for the service and the tools. The bits (seed >> 16) % 13 pick one of the 13 words.
  unsigned seed = 7;
  for (int p = 1; p <= pages; ++p) {
    ps << "%%Page: " << p << " " << p << "\n";
    for (int line = 0; line < 58; ++line) {
      std::string text;
      while (text.size() < 90) {
        seed = seed * 1103515245u + 12345u;
        text += words[(seed >> 16) % 13];
        text += ' ';
      }
      ps << "72 " << 740 - line * 12 << " moveto (" << text << ") show\n";
    }
    ps << "showpage\n";
  }
}

// A POST through the service; its body.
std::string post(const bench_service& bench, const std::string& path, const std::string& body) {
  // No answer gives an empty body, which answered_size reads as 0 and main treats as a failure.
  auto answer = http_exchange(bench.sandbox.port(), bench.request("POST", path, body), 600000);
  return answer ? answer->body : std::string();
}

uint64_t answered_size(const std::string& answer) {
  std::smatch match;
  // Takes the first "size": number in the answer. With no match the size is 0, the value main
  // takes as a failed output.
  if (!std::regex_search(answer, match, std::regex(R"("size":(\d+))"))) return 0;
  return std::stoull(match[1]);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns text that is not a number into 0, which the check below rejects with exit code 2.
  int pages = argc > 1 ? std::atoi(argv[1]) : 50;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (pages < 1 || runs < 1) return 2;
  use_programs_beside_this_one();
  bench_service bench;
  const service_sandbox& sandbox = bench.sandbox;
  if (!sandbox.ok()) return 1;
  std::string folder = sandbox.root() + "/pages";
  std::filesystem::create_directory(folder);
  write_text_document(folder + "/text.ps", pages);
  // Ghostscript's %03d names the pages p001.tif, p002.tif and so on. The loop below builds the
  // same names with the same format, so both lists match the files on disk.
  if (run("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=tiffg4 -r300 -sOutputFile='" + folder +
          "/p%03d.tif' '" + folder + "/text.ps' >/dev/null") != 0) {
    std::fprintf(stderr, "Ghostscript failed\n");
    return 1;
  }
  std::vector<std::string> files;
  std::string file_list;
  std::string json_list;
  for (int p = 1; p <= pages; ++p) {
    char name[32];
    std::snprintf(name, sizeof name, "/p%03d.tif", p);
    files.push_back(folder + name);
    file_list += " '" + files.back() + "'";
    // For two pages, json_list becomes "…/p001.tif","…/p002.tif", and file_list holds the same
    // paths quoted for the shell.
    json_list += (json_list.empty() ? "\"" : ",\"") + files.back() + "\"";
  }

  if (!sandbox.link_kits({"libtarvelo.so"})) return 1;
  std::string script = sandbox.root() + "/dialog_script";
  if (!bench.start({{"QUILL_SCAN_DIALOG_SCRIPT", script}})) {
    std::fprintf(stderr, "service not ready\n%s", bench.service.error_output().c_str());
    return 1;
  }
  // The script is written after the service has started and before the acquire/file request that
  // follows.
  std::ofstream(script) << R"({"files":[)" << json_list << "]}\n";
  // The import time runs from the request until the completed event arrives, not just until the
  // POST is answered.
  auto import_start = std::chrono::steady_clock::now();
  post(bench, "acquire/file", R"({"multi_select":true})");
  if (!bench.wait_for_event(R"("status":"completed")", 600000)) {
    std::fprintf(stderr, "import did not complete\n");
    return 1;
  }
  double import_s = seconds_since(import_start);

  std::string images;
  // The output lists the stored images by number. For example, pages = 3 gives "1,2,3".
  for (int p = 1; p <= pages; ++p) images += (p == 1 ? "" : ",") + std::to_string(p);
  // The service's outputs and the tools' in turn, so that all see the same load.
  std::vector<double> tiff_times, tiffcp_times, pdf_times, img2pdf_times;
  uint64_t tiff_size = 0;
  uint64_t pdf_size = 0;
  // Each run times the service's TIFF, then tiffcp, then the service's PDF, then img2pdf. This way
  // load changes during the benchmark fall on all four alike.
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::string answer = post(bench, "output/create",
                              R"({"images":[)" + images + R"(],"name":"t","overwrite":true})");
    tiff_times.push_back(seconds_since(start));
    // Only the last run's size is kept. Every run writes the same output name with overwrite, so
    // each size is checked but only the last is reported.
    tiff_size = answered_size(answer);
    tiffcp_times.push_back(
        time_command("tiffcp" + file_list + " '" + sandbox.root() + "/tiffcp.tif'"));
    start = std::chrono::steady_clock::now();
    answer = post(bench, "output/create",
                  R"({"images":[)" + images + R"(],"name":"p","format":"pdf","overwrite":true})");
    pdf_times.push_back(seconds_since(start));
    pdf_size = answered_size(answer);
    img2pdf_times.push_back(
        time_command("img2pdf" + file_list + " -o '" + sandbox.root() + "/img2pdf.pdf'"));
    // This check comes after both tools have run. The message shows the PDF answer even when it
    // was the TIFF answer that failed.
    if (tiff_size == 0 || pdf_size == 0) {
      std::fprintf(stderr, "output/create failed: %s\n", answer.c_str());
      return 1;
    }
    if (tiffcp_times.back() < 0 || img2pdf_times.back() < 0) {
      std::fprintf(stderr, "tiffcp or img2pdf failed\n");
      return 1;
    }
  }
  double tiff_s = median(tiff_times);
  double tiffcp_s = median(tiffcp_times);
  double pdf_s = median(pdf_times);
  double img2pdf_s = median(img2pdf_times);
  // The tools' files are measured once, after the last run has overwritten them.
  uint64_t tiffcp_size = file_size(sandbox.root() + "/tiffcp.tif");
  uint64_t img2pdf_size = file_size(sandbox.root() + "/img2pdf.pdf");
  post(bench, "release", "");

  std::printf(
      "output/create benchmark: %d single-page G4 TIFFs of 300-dpi text, median of %d "
      "interleaved runs\n",
      pages, runs);
  std::printf("  import (acquire/file, once)      %8.3f s\n", import_s);
  std::printf("  TIFF output (fast road)          %8.3f s  %10llu bytes\n", tiff_s,
              static_cast<unsigned long long>(tiff_size));
  std::printf("  tiffcp into one TIFF             %8.3f s  %10llu bytes   ratio %.2f\n", tiffcp_s,
              static_cast<unsigned long long>(tiffcp_size), tiff_s / tiffcp_s);
  std::printf("  PDF output (tarvelo)             %8.3f s  %10llu bytes\n", pdf_s,
              static_cast<unsigned long long>(pdf_size));
  std::printf("  img2pdf into one PDF             %8.3f s  %10llu bytes   ratio %.2f\n", img2pdf_s,
              static_cast<unsigned long long>(img2pdf_size), pdf_s / img2pdf_s);
  std::printf(
      "  (ratio: the service's time over the tool's; the service's times include the\n"
      "   HTTP round trip and reading the pages back from the store)\n");
  std::string work = "output/create of " + std::to_string(pages) + " G4 pages";
  print_bench_row(work + " as one TIFF", tiff_s, "tiffcp into one TIFF", tiffcp_s, "s");
  print_bench_row(work + " as one PDF", pdf_s, "img2pdf into one PDF", img2pdf_s, "s");
  return 0;
}
