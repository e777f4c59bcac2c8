// image/get and image/thumbnail of two stored A4 pages at 300 dpi over one loopback keep-alive
// connection to the running service, each beside its anchor run alternately with it: a 1-bit G4
// TIFF page (answered as PNG; thumbnail by Leptonica in process) and a colour JPEG page (answered
// as stored beside a bare Boost.Beast server answering the same bytes from memory; thumbnail
// beside the whole-page road of Leptonica in process, and beside libjpeg-turbo decoding the stored
// bytes at 1/8 size, the least any thumbnail of that page can cost). Prints the medians, their
// ratio, and how far each thumbnail is from the whole-page road's.
//
//   image_requests_bench [rounds per case, default 25] [only the cases whose name holds this]
//
// The service is the build's own quill_scan (beside this program), started in a sandbox of its
// own; the pages come in through acquire/file with a scripted file dialog.
#include "bench/bench_timing.h"
#include "bench/keep_alive_clients.h"
#include "tests/e2e/bench_service.h"
#include "tests/e2e/http_client.h"

#include <leptonica/allheaders.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// After <cstdio>: libjpeg's header needs FILE and size_t declared.
#include <jpeglib.h>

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

// The thumbnail road as it stood: the whole page decoded, scaled, encoded. The JPEG goes into
// *out when asked for.
bool lept_thumbnail(const std::string& page, int longer_side, std::string* out = nullptr) {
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
  if (ok && out != nullptr) out->assign(reinterpret_cast<const char*>(jpeg), size);
  lept_free(jpeg);
  return ok;
}

// libjpeg's fatal errors jump back to the decode.
struct jpeg_failure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<jpeg_failure*>(info->err)->jump, 1);
}

// The floor of any thumbnail of a JPEG page: libjpeg-turbo decoding the bytes from memory at 1/8
// size, every scanline read (each Huffman code of the page must still be decoded).
bool libjpeg_eighth(const std::string& page) {
  jpeg_decompress_struct info{};
  jpeg_failure failure{};
  JSAMPLE row[8192];
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(page.data()),
               static_cast<unsigned long>(page.size()));
  jpeg_read_header(&info, TRUE);
  info.scale_num = 1;
  info.scale_denom = 8;
  jpeg_calc_output_dimensions(&info);
  bool fits = info.output_width * static_cast<JDIMENSION>(info.output_components) <= sizeof row;
  if (fits) {
    jpeg_start_decompress(&info);
    JSAMPROW rows[1] = {row};
    while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, rows, 1);
    jpeg_finish_decompress(&info);
  }
  jpeg_destroy_decompress(&info);
  return fits;
}

// Mean absolute difference per sample of two images of the same size (-1 when they differ in
// size or do not decode), with their sizes.
double mean_sample_difference(const std::string& a, const std::string& b, int* width, int* height) {
  unique_pix pa(pixReadMem(reinterpret_cast<const l_uint8*>(a.data()), a.size()));
  unique_pix pb(pixReadMem(reinterpret_cast<const l_uint8*>(b.data()), b.size()));
  if (pa == nullptr || pb == nullptr) return -1;
  *width = pixGetWidth(pa.get());
  *height = pixGetHeight(pa.get());
  if (*width != pixGetWidth(pb.get()) || *height != pixGetHeight(pb.get()) ||
      pixGetDepth(pa.get()) != pixGetDepth(pb.get()))
    return -1;
  int depth = pixGetDepth(pa.get());
  double sum = 0;
  long samples = 0;
  for (int y = 0; y < *height; ++y)
    for (int x = 0; x < *width; ++x) {
      l_uint32 va = 0, vb = 0;
      pixGetPixel(pa.get(), x, y, &va);
      pixGetPixel(pb.get(), x, y, &vb);
      if (depth == 32) {
        for (int shift : {24, 16, 8}) {
          sum += std::abs(static_cast<int>((va >> shift) & 0xff) -
                          static_cast<int>((vb >> shift) & 0xff));
          ++samples;
        }
      } else {
        sum += std::abs(static_cast<int>(va) - static_cast<int>(vb));
        ++samples;
      }
    }
  return samples > 0 ? sum / static_cast<double>(samples) : -1;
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
  keep_alive_fetcher service(run.sandbox.port());
  auto fetch = [&](const std::string& path) { return service.fetch(run.request("GET", path)); };
  // The stored bytes, as the service answers them.
  std::string tiff = read_all(tiff_path);
  if (!fetch("image/get?number=2")) return 1;
  std::string jpeg = service.body();
  // The same bytes from memory through a bare Beast server, over the same kind of connection.
  bare_beast_server beast("image/jpeg", jpeg);
  keep_alive_fetcher beast_client(beast.port());
  std::string beast_request = http_request_text("GET", "/marlune/image/get?number=2", beast.port());

  struct row {
    const char* name;
    std::string path;
    std::function<bool()> anchor;
    const char* anchor_name;
    double goal;
  };
  const row rows[] = {
      {"image/get of a G4 page, answered as PNG", "image/get?number=1",
       [&] { return lept_tiff_to_png(tiff); }, "pixReadMemTiff + pixWriteMemPng in process", 0},
      {"image/get of a colour JPEG page, bytes as stored", "image/get?number=2",
       [&] {
         return beast_client.fetch(beast_request) && beast_client.body().size() == jpeg.size();
       },
       "a bare Boost.Beast server answering the same bytes from memory", 1.5},
      {"image/thumbnail 100 of a G4 page", "image/thumbnail?number=1&size=100",
       [&] { return lept_thumbnail(tiff, 100); },
       "pixReadMem + pixScaleToGray + pixWriteMemJpeg in process", 0},
      {"image/thumbnail 100 of a colour JPEG page", "image/thumbnail?number=2&size=100",
       [&] { return lept_thumbnail(jpeg, 100); },
       "pixReadMem + pixScale + pixWriteMemJpeg in process", 0.35},
      {"thumbnail of a colour A4 JPEG page (quality 100)", "image/thumbnail?number=2&size=100",
       [&] { return libjpeg_eighth(jpeg); },
       "libjpeg-turbo decoding the stored bytes from memory at 1/8 size in process", 1.15},
  };
  std::printf(
      "A4 pages at 300 dpi (G4 %zu bytes, colour JPEG %zu bytes stored), %d rounds per "
      "case, medians of interleaved runs\n",
      tiff.size(), jpeg.size(), rounds);
  // What every request costs on its own, for scale: image/count answers a few bytes of JSON.
  std::vector<double> counts;
  for (int i = 0; i < rounds; ++i) {
    auto start = steady::now();
    if (!fetch("image/count")) return 1;
    counts.push_back(seconds_since(start));
  }
  std::printf("image/count round trip: %.3f ms\n", 1000 * median(counts));
  std::printf("%-50s %10s %10s %10s %7s   %s\n", "case", "bytes", "ours ms", "anchor ms", "ratio",
              "anchor");
  for (const row& r : rows) {
    if (only != nullptr && std::strstr(r.name, only) == nullptr) continue;
    paired_medians m = interleaved_medians(
        rounds, [&] { return fetch(r.path); }, r.anchor);
    if (m.ours < 0 || m.anchor < 0) {
      std::printf("%-50s failed\n", r.name);
      continue;
    }
    std::printf("%-50s %10zu %10.3f %10.3f %7.2f   %s\n", r.name, service.body().size(),
                1000 * m.ours, 1000 * m.anchor, m.ours / m.anchor, r.anchor_name);
    print_bench_row(r.name, 1000 * m.ours, r.anchor_name, 1000 * m.anchor, "ms", r.goal);
    if (std::strstr(r.path.c_str(), "thumbnail") != nullptr) {
      // The thumbnail keeps its size and may differ from the road it replaces only as a person
      // would not see.
      std::string today;
      int width = 0, height = 0;
      bool jpeg_page = r.path.find("number=2") != std::string::npos;
      if (!fetch(r.path) || !lept_thumbnail(jpeg_page ? jpeg : tiff, 100, &today)) return 1;
      double difference = mean_sample_difference(service.body(), today, &width, &height);
      std::printf(
          "%-50s %dx%d, mean absolute difference per sample against the whole-page road: "
          "%.3f of 255\n",
          "", width, height, difference);
    }
  }
  return 0;
}
