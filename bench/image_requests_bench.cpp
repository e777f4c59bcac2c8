// image/get and image/thumbnail of two stored A4 pages over one loopback keep-alive connection to
// the running service, beside the same conversions done by Leptonica in process: a 1-bit G4 TIFF
// page at 300 dpi (answered as PNG) and a colour JPEG page (answered as stored). Prints the median
// of each and their ratio.
//
//   image_requests_bench [rounds per case, default 25] [only the cases whose name holds this]
//
// The service is the build's own quill_scan (beside this program), started in a sandbox of its
// own; the pages come in through acquire/file with a scripted file dialog.
#include "bench/bench_timing.h"
#include "tests/e2e/bench_service.h"

#include <leptonica/allheaders.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

struct pix_deleter {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using unique_pix = std::unique_ptr<PIX, pix_deleter>;

// A page of text-like lines: words as blocks of varied width, as a scanned letter looks to G4.
unique_pix document_page() {
  unique_pix pix(pixCreate(2480, 3508, 1));
  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int y = 300; y < 3200; y += 60) {
    for (int x = 250; x < 2200;) {
      int w = 40 + static_cast<int>(next() % 160);
      BOX* box = boxCreate(x, y, w, 34);
      pixSetInRect(pix.get(), box);
      boxDestroy(&box);
      // Holes in the words, so that runs vary as letters make them.
      for (int i = x + 6; i < x + w - 6; i += 9)
        pixRenderLine(pix.get(), i, y + 6, i, y + 27, 2, L_CLEAR_PIXELS);
      x += w + 22;
    }
  }
  pixSetResolution(pix.get(), 300, 300);
  return pix;
}

unique_pix photo_page() {
  unique_pix pix(pixCreate(2480, 3508, 32));
  unsigned seed = 777;
  for (int y = 0; y < 3508; ++y)
    for (int x = 0; x < 2480; ++x) {
      seed = seed * 1103515245u + 12345u;
      int noise = static_cast<int>((seed >> 16) % 24);
      l_uint32 value = 0;
      composeRGBPixel((x * 200) / 2480 + noise, (y * 200) / 3508 + noise,
                      ((x / 40 + y / 40) % 2) * 120 + noise, &value);
      pixSetPixel(pix.get(), x, y, value);
    }
  pixSetResolution(pix.get(), 300, 300);
  return pix;
}

// Median wall time of f in microseconds over rounds runs (after one warm-up run).
double time_median(int rounds, const std::function<bool()>& f) {
  if (!f()) return -1;
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    steady::time_point start = steady::now();
    if (!f()) return -1;
    times.push_back(std::chrono::duration<double, std::micro>(steady::now() - start).count());
  }
  return median(times);
}

std::string read_all(const std::string& path) {
  std::string bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  char buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
  std::fclose(file);
  return bytes;
}

// Leptonica's conversions in process, on the bytes the service holds.
bool lept_tiff_to_png(const std::string& tiff) {
  PIX* pix = pixReadMemTiff(reinterpret_cast<const l_uint8*>(tiff.data()), tiff.size(), 0);
  l_uint8* png = nullptr;
  size_t size = 0;
  bool ok = pix != nullptr && pixWriteMemPng(&png, &size, pix, 0.0f) == 0;
  pixDestroy(&pix);
  lept_free(png);
  return ok;
}

bool lept_thumbnail(const std::string& page, int longer_side) {
  PIX* pix = pixReadMem(reinterpret_cast<const l_uint8*>(page.data()), page.size());
  if (pix == nullptr) return false;
  float factor = static_cast<float>(longer_side) /
                 static_cast<float>(std::max(pixGetWidth(pix), pixGetHeight(pix)));
  PIX* scaled = pixGetDepth(pix) == 1 ? pixScaleToGray(pix, factor) : pixScale(pix, factor, factor);
  pixDestroy(&pix);
  l_uint8* jpeg = nullptr;
  size_t size = 0;
  bool ok = scaled != nullptr && pixWriteMemJpeg(&jpeg, &size, scaled, 0, 0) == 0;
  pixDestroy(&scaled);
  lept_free(jpeg);
  return ok;
}

// Imports the pages named in the dialog script through acquire/file: true once completed.
bool import_pages(bench_service& run) {
  auto acquire = http_exchange(run.sandbox.port(),
                               run.request("POST", "acquire/file", R"({"multi_select":true})"));
  if (!acquire || acquire->body.find(R"("status":"success")") == std::string::npos) return false;
  return run.wait_for_event(R"("status":"completed")", 120000);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 25;
  const char* only = argc > 2 ? argv[2] : nullptr;
  use_programs_beside_this_one();
  setMsgSeverity(L_SEVERITY_NONE);
  bench_service run;
  if (!run.sandbox.ok()) {
    std::fprintf(stderr, "image_requests_bench: no sandbox\n");
    return 1;
  }
  std::string tiff_path = run.sandbox.root() + "/a4.tif";
  std::string jpeg_path = run.sandbox.root() + "/a4.jpg";
  if (pixWrite(tiff_path.c_str(), document_page().get(), IFF_TIFF_G4) != 0 ||
      pixWrite(jpeg_path.c_str(), photo_page().get(), IFF_JFIF_JPEG) != 0) {
    std::fprintf(stderr, "image_requests_bench: cannot write the pages\n");
    return 1;
  }
  run.sandbox.script_dialogs({R"({"files":[")" + tiff_path + R"(",")" + jpeg_path + R"("]})"});
  if (!run.start() || !import_pages(run)) {
    std::fprintf(stderr, "image_requests_bench: the service did not start or import\n%s\n",
                 run.service.error_output().c_str());
    return 1;
  }

  // One keep-alive connection; an answer sent in several pieces ends with the server's disconnect
  // flag, after which the next request opens a new connection (counted in its time).
  auto connection = std::make_unique<raw_http_connection>(run.sandbox.port());
  std::string last_body;
  auto fetch = [&](const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (connection == nullptr || !connection->connected())
        connection = std::make_unique<raw_http_connection>(run.sandbox.port());
      std::optional<raw_http_answer> answer;
      if (connection->send_bytes(run.request("GET", path))) answer = connection->read_answer(60000);
      if (!answer || answer->closed) connection.reset();
      if (!answer) continue;
      if (answer->status != 200) return false;
      last_body = std::move(answer->body);
      return true;
    }
    return false;
  };
  // The stored bytes, as the service answers them.
  std::string tiff = read_all(tiff_path);
  if (!fetch("image/get?number=2")) return 1;
  std::string jpeg = last_body;

  struct row {
    const char* name;
    std::string path;
    std::function<bool()> reference;
    const char* reference_name;
  };
  const row rows[] = {
      {"get G4 page as PNG", "image/get?number=1", [&] { return lept_tiff_to_png(tiff); },
       "pixReadMemTiff + pixWriteMemPng"},
      {"get JPEG page", "image/get?number=2",
       [&] {
         std::string copy = jpeg;
         return !copy.empty();
       },
       "copy of the stored bytes"},
      {"thumbnail 100 of G4 page", "image/thumbnail?number=1&size=100",
       [&] { return lept_thumbnail(tiff, 100); }, "pixReadMem + pixScaleToGray + pixWriteMemJpeg"},
      {"thumbnail 100 of JPEG page", "image/thumbnail?number=2&size=100",
       [&] { return lept_thumbnail(jpeg, 100); }, "pixReadMem + pixScale + pixWriteMemJpeg"},
  };
  std::printf(
      "A4 pages at 300 dpi, %d rounds per case, medians in ms (one keep-alive connection)\n",
      rounds);
  // What every request costs on its own, for scale: image/count answers a few bytes of JSON.
  double count = time_median(rounds, [&] { return fetch("image/count"); });
  std::printf("image/count round trip: %.3f ms\n", count / 1000.0);
  std::printf("%-28s %10s %12s %12s %8s   %s\n", "case", "bytes", "service", "leptonica", "ratio",
              "leptonica does");
  for (const row& r : rows) {
    if (only != nullptr && std::strstr(r.name, only) == nullptr) continue;
    double service = time_median(rounds, [&] { return fetch(r.path); });
    size_t bytes = last_body.size();
    double reference = time_median(rounds, r.reference);
    if (service < 0 || reference < 0) {
      std::printf("%-28s failed\n", r.name);
      continue;
    }
    std::printf("%-28s %10zu %12.3f %12.3f %8.2f   %s\n", r.name, bytes, service / 1000.0,
                reference / 1000.0, reference > 0 ? service / reference : 0.0, r.reference_name);
  }
  return 0;
}
