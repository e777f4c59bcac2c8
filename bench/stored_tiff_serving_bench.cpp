// The processor time the running service spends serving a stored TIFF page whose strips all name
// one costly strip: a 10000 x 12000 gray page (about 100 KB) whose 750 strips of 16 rows all
// read the same progressive JPEG of 99 scans, imported through acquire/file, then asked for its
// thumbnail and its image/get. Beside it, its honest twin: the same pixels, each strip its own
// baseline JPEG. The figure is the service process's own processor time (user and system, from
// /proc) over both requests, the median of the rounds; the ratio says how far serving the page of
// repeated strips is from serving an honest page of its size.
//
//   stored_tiff_serving_bench [rounds, default 3]
#include "bench/bench_timing.h"
#include "bench/keep_alive_clients.h"
#include "tests/documents/tiff_fixtures.h"
#include "tests/e2e/bench_service.h"

#include <leptonica/allheaders.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// After <cstdio>: libjpeg's header needs FILE and size_t declared.
#include <jpeglib.h>

namespace {

constexpr uint32_t k_width = 10000;
constexpr uint32_t k_height = 12000;
constexpr uint32_t k_strip_rows = 16;
constexpr size_t k_scans = 99;

// The processor time the process has taken so far, in seconds; negative when it cannot be read.
double processor_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is the 3rd, utime the 14th.
  size_t after = text.rfind(')');
  if (after == std::string::npos) return -1;
  std::istringstream fields(text.substr(after + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) system = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The strip every strip of the costly page reads: 10000 x 16 gray as a scan of a page looks (a
// gradient, a grain of noise), a progressive JPEG of 99 scans, each over the whole strip: its DC,
// then each of the 63 AC coefficients alone at a quarter of its precision, then 35 of them
// refined a bit (the rest left coarse, as a progressive JPEG may).
fixtures::bytes costly_strip() {
  std::vector<JSAMPLE> pixels(size_t{k_width} * k_strip_rows);
  uint32_t seed = 99;
  for (size_t i = 0; i < pixels.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    const size_t x = i % k_width, y = i / k_width;
    pixels[i] = static_cast<JSAMPLE>((x / 50 + y * 4) % 200 + 20 + (seed >> 29));
  }
  std::vector<jpeg_scan_info> script;
  script.push_back({1, {0}, 0, 0, 0, 0});
  for (int k = 1; k <= 63; ++k) script.push_back({1, {0}, k, k, 0, 2});
  for (int k = 1; script.size() < k_scans; ++k) script.push_back({1, {0}, k, k, 2, 1});
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = k_width;
  info.image_height = k_strip_rows;
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  info.scan_info = script.data();
  info.num_scans = static_cast<int>(script.size());
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = pixels.data() + size_t{info.next_scanline} * k_width;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  fixtures::bytes strip(out, out + size);
  std::free(out);
  return strip;
}

std::string costly_page() {
  fixtures::bytes strip = costly_strip();
  auto size = static_cast<uint32_t>(strip.size());
  fixtures::bytes tiff =
      fixtures::build_tiff(
          false, {fixtures::gray_strips_at(k_width, k_height, k_strip_rows, 7, 8, size, strip)})
          .data;
  return std::string(tiff.begin(), tiff.end());
}

// The same pixels, each strip a baseline JPEG of its own.
std::string honest_twin() {
  fixtures::bytes progressive = costly_strip();
  PIX* decoded = pixReadMemJpeg(progressive.data(), progressive.size(), 0, 1, nullptr, 0);
  l_uint8* jpeg = nullptr;
  size_t size = 0;
  bool encoded = decoded != nullptr && pixWriteMemJpeg(&jpeg, &size, decoded, 90, 0) == 0;
  pixDestroy(&decoded);
  if (!encoded) return {};
  fixtures::bytes strip(jpeg, jpeg + size);
  lept_free(jpeg);
  fixtures::page page;
  page.tags = {{256, 4, {k_width}}, {257, 4, {k_height}}, {258, 3, {8}},
               {259, 3, {7}},       {262, 3, {1}},        {278, 4, {k_strip_rows}}};
  page.strips.assign(k_height / k_strip_rows, strip);
  fixtures::bytes tiff = fixtures::build_tiff(false, {page}).data;
  return std::string(tiff.begin(), tiff.end());
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  use_programs_beside_this_one();
  setMsgSeverity(L_SEVERITY_NONE);
  bench_service run;
  if (!run.sandbox.ok()) {
    std::fprintf(stderr, "stored_tiff_serving_bench: no sandbox\n");
    return 1;
  }
  const std::string costly = costly_page();
  const std::string twin = honest_twin();
  const std::string costly_path = run.sandbox.root() + "/repeated_strips.tif";
  const std::string twin_path = run.sandbox.root() + "/twin.tif";
  if (twin.empty() || !write_file(costly_path, costly) || !write_file(twin_path, twin)) {
    std::fprintf(stderr, "stored_tiff_serving_bench: cannot write the pages\n");
    return 1;
  }
  if (!run.start()) {
    std::fprintf(stderr, "stored_tiff_serving_bench: the service did not start\n%s\n",
                 run.service.error_output().c_str());
    return 1;
  }
  keep_alive_fetcher service(run.sandbox.port());
  // Each import must store its page: the count after it says so.
  auto import_page = [&](const std::string& path, int count) {
    const double seconds = run.acquire_file(path, "", 600000);
    const std::string expected = R"("image_count":)" + std::to_string(count) + ",";
    if (seconds < 0 || !service.fetch(run.request("GET", "image/count")) ||
        service.body().find(expected) == std::string::npos) {
      std::fprintf(stderr, "stored_tiff_serving_bench: %s was not stored (%s)\n%s\n", path.c_str(),
                   service.body().c_str(), run.service.error_output().c_str());
      return -1.0;
    }
    return seconds;
  };
  const double costly_import = import_page(costly_path, 1);
  const double twin_import = costly_import < 0 ? -1 : import_page(twin_path, 2);
  if (costly_import < 0 || twin_import < 0) return 1;
  // The service's processor time over one request of the page; negative when it failed or did
  // not answer an image (a PNG or a JPEG).
  auto serve = [&](const std::string& path) {
    const double before = processor_seconds(run.service.pid());
    const bool answered = service.fetch(run.request("GET", path));
    const double after = processor_seconds(run.service.pid());
    const std::string& body = service.body();
    const bool image = body.size() > 4 &&
                       (body.compare(0, 4, "\x89PNG") == 0 || body.compare(0, 2, "\xFF\xD8") == 0);
    if (answered && !image)
      std::fprintf(stderr, "%s answered: %s\n", path.c_str(), body.substr(0, 300).c_str());
    return answered && image && before >= 0 && after >= 0 ? after - before : -1.0;
  };
  struct page_seconds {
    std::vector<double> thumbnail, image, both;
  } costly_seconds, twin_seconds;
  auto round = [&](int number, page_seconds* seconds) {
    const std::string n = std::to_string(number);
    const double thumbnail = serve("image/thumbnail?number=" + n + "&size=100");
    const double image = serve("image/get?number=" + n);
    seconds->thumbnail.push_back(thumbnail);
    seconds->image.push_back(image);
    seconds->both.push_back(thumbnail + image);
    return thumbnail >= 0 && image >= 0;
  };
  for (int i = 0; i < rounds; ++i) {
    if (!round(1, &costly_seconds) || !round(2, &twin_seconds)) {
      std::fprintf(stderr, "stored_tiff_serving_bench: a request failed\n");
      return 1;
    }
  }
  const double ours = median(costly_seconds.both);
  const double anchor = median(twin_seconds.both);
  std::printf(
      "10000 x 12000 gray, 750 strips of 16 rows: repeated progressive strip %zu bytes (imported "
      "in %.2f s), honest twin %zu bytes (imported in %.2f s); %d rounds\n",
      costly.size(), costly_import, twin.size(), twin_import, rounds);
  std::printf("service processor time, thumbnail: %.3f s beside %.3f s\n",
              median(costly_seconds.thumbnail), median(twin_seconds.thumbnail));
  std::printf("service processor time, image/get: %.3f s beside %.3f s\n",
              median(costly_seconds.image), median(twin_seconds.image));
  std::printf("service processor time, thumbnail + image/get: %.3f s beside %.3f s, %.2fx\n", ours,
              anchor, anchor > 0 ? ours / anchor : 0.0);
  print_bench_row(
      "service processor time serving (thumbnail + image/get) a 10000 x 12000 gray TIFF whose 750 "
      "strips name one progressive strip",
      ours, "its honest twin (each strip its own baseline JPEG)", anchor, "s");
  return 0;
}
