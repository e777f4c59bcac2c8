// Deskew of a 300-dpi A4 1-bit text page skewed by 0.7 degrees: image/transform against the
// running service with the imaging kit (request to answer over loopback, the new page stored),
// beside Leptonica's pixDeskew in process on the same page; also pixDeskew with the PNG decoding
// and encoding that the service's road does around it, run in turn. Medians of the runs, and the
// residual skew each result leaves.
//
//   image_transform_bench [runs, default 7]
#include "bench/bench_timing.h"
#include "tests/documents/image_fixtures.h"
#include "tests/e2e/bench_service.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace image_fixtures;

namespace {

constexpr int k_width = 2480;  // A4 at 300 dpi
constexpr int k_height = 3508;
constexpr double k_skew_degrees = 0.7;
constexpr int k_import_limit_ms = 60000;

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  if (runs < 1) {
    std::fprintf(stderr, "usage: image_transform_bench [runs]\n");
    return 2;
  }
  use_programs_beside_this_one();
  // Leptonica's notes on each rotation would bury the figures.
  setMsgSeverity(L_SEVERITY_ERROR);
  pix_ptr text = text_page(k_width, k_height, 300);
  pix_ptr skewed = rotated(text.get(), k_skew_degrees);
  std::string png = encode_png(skewed.get());

  bench_service service;
  if (!service.sandbox.link_kits({"libvisimage.so"}) || !service.start()) {
    std::fprintf(stderr, "the service did not start\n%s", service.service.error_output().c_str());
    return 1;
  }
  std::string path = service.sandbox.root() + "/skewed.png";
  if (!write_file(path, png) ||
      !service.sandbox.script_dialogs({R"({"files":[")" + path + "\"]}"})) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  auto imported = http_exchange(service.sandbox.port(),
                                service.request("POST", "acquire/file", R"({"appref":"bench"})"));
  if (!imported || imported->body.find("\"success\"") == std::string::npos ||
      !service.wait_for_event(R"("status":"completed")", k_import_limit_ms)) {
    std::fprintf(stderr, "the page was not imported\n");
    return 1;
  }
  std::printf(
      "%dx%d 1-bit text page at 300 dpi skewed %.1f degrees, PNG %.0f KB; median of %d "
      "interleaved\n",
      k_width, k_height, k_skew_degrees, static_cast<double>(png.size()) / 1024.0, runs);

  // The service, pixDeskew, and pixDeskew with the PNG road, in turn.
  std::vector<double> served;
  std::vector<double> leptonica;
  std::vector<double> leptonica_with_png;
  pix_ptr straight;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto answer = http_exchange(
        service.sandbox.port(),
        service.request("POST", "image/transform", R"({"number":1,"operation":"deskew"})"));
    served.push_back(seconds_since(start));
    if (!answer || answer->status != 200 ||
        answer->body.find(R"("status":"success")") == std::string::npos) {
      std::fprintf(stderr, "image/transform failed: %s\n", answer ? answer->body.c_str() : "");
      return 1;
    }

    start = std::chrono::steady_clock::now();
    straight.reset(pixDeskew(skewed.get(), 0));
    leptonica.push_back(seconds_since(start));

    start = std::chrono::steady_clock::now();
    pix_ptr decoded = decode(png);
    pix_ptr result(pixDeskew(decoded.get(), 0));
    std::string encoded = encode_png(result.get());
    leptonica_with_png.push_back(seconds_since(start));
  }
  auto fetched =
      http_exchange(service.sandbox.port(), service.request("GET", "image/get?number=2"));
  pix_ptr served_page = fetched ? decode(fetched->body) : nullptr;

  double ours = median(served);
  double theirs = median(leptonica);
  double theirs_png = median(leptonica_with_png);
  std::printf("image/transform deskew (request to answer)   : %8.1f ms\n", 1000.0 * ours);
  std::printf("pixDeskew in process                          : %8.1f ms\n", 1000.0 * theirs);
  std::printf("pixDeskew with PNG decode and encode          : %8.1f ms\n", 1000.0 * theirs_png);
  std::printf("ratio image/transform / pixDeskew             : %8.2f\n", ours / theirs);
  std::printf("ratio image/transform / pixDeskew with PNG    : %8.2f\n", ours / theirs_png);
  std::printf("residual skew: service %.3f degrees, pixDeskew %.3f degrees\n",
              served_page ? std::fabs(measured_skew(served_page.get())) : NAN,
              std::fabs(measured_skew(straight.get())));
  const char* work = "image/transform deskew of a 1-bit A4 page at 300 dpi";
  print_bench_row(work, 1000 * ours, "pixDeskew in process", 1000 * theirs, "ms");
  print_bench_row(work, 1000 * ours, "pixDeskew with PNG decode and encode in process",
                  1000 * theirs_png, "ms");
  return 0;
}
