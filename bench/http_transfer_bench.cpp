// Throughput of the HTTP transfer engine on loopback, beside the curl command-line tool fetching
// and sending the same bytes from and to the same in-process server:
//   download: a 200 body into a file (acquire/download's road), and a body kept in memory
//             (the road of any other status and of upload answers), with the arena it took;
//   upload:   a PUT of a file with its length known (output/upload's road).
//
//   http_transfer_bench [megabytes, default 128] [runs, default 3]
//
// Figures are the medians of the runs, the engine and curl in turn, in MB/s.
#include "bench/bench_timing.h"
#include "documents/http_transfer.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "service/error_text.h"
#include "tests/loopback/loopback_server.h"
#include "tests/platform/temp_folder.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace {

using steady = std::chrono::steady_clock;
// The piece size passed to timed_answer with every scripted answer: 65536 bytes.
constexpr size_t k_piece = 64 * 1024;

// The bytes depend only on the index, so each call with the same size gives the same content. For
// example, i = 7 gives (917 + 1) & 0xFF = 150.
std::string pattern_bytes(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return data;
}

// Counts each block's capacity, not only its used part: the bytes from just past the block header
// up to next_free, plus free_bytes. A block with 1000 bytes used and 3096 free counts as 4096.
uint64_t arena_bytes(const mem_cache* cache) {
  uint64_t total = 0;
  for (const mem_cache_block* block = cache->first_block; block != nullptr; block = block->next)
    total += static_cast<uint64_t>(block->next_free - reinterpret_cast<const uint8_t*>(block + 1)) +
             block->free_bytes;
  return total;
}

struct engine_run {
  uint64_t body_length = 0;
  uint64_t arena = 0;
};

// One transfer through the engine, with fresh arenas as a request has them.
bool run_engine(const char* method, const std::string& url, plat_handle body_file,
                plat_handle download_file, engine_run* out) {
  // The caches are new for each run, so the arena figure never carries bytes from an earlier run.
  // Both are freed on every path below.
  mem_cache* strings = mem_cache_create(4096, 1024, 0);
  mem_cache* others = mem_cache_create(4096, 1024, 8);
  char error[ERROR_TEXT_SIZE] = {};
  curl_transfer_params params{};
  params.method = method;
  params.url = url.c_str();
  params.content_type = "image/tif";
  params.body_file = body_file;
  curl_http_task task{};
  bool ok = prepare_curl_http_task_params(&task, &params, 1, strings, others, error, "bench") == 0;
  if (ok) {
    // download_file is null in the 404 and upload runs, and a file handle only for the 200
    // download.
    task.error = error;
    task.download_file = download_file;
    // A run succeeds only when the task procedure returns 0 and curl itself reports no error.
    ok = curl_http_proc(&task) == 0 && task.curl_result == 0;
    // The arena is read here, before the caches are freed below.
    out->body_length = task.response.body_length;
    out->arena = arena_bytes(others);
  }
  if (!ok) std::fprintf(stderr, "engine: %s\n", error);
  mem_cache_free(strings);
  mem_cache_free(others);
  return ok;
}

bool run_command(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", command.c_str());
  return false;
}

// The medians are in seconds. For 128 MB with the engine at 0.5 s and curl at 1.0 s, this prints
// 256.0 and 128.0 MB/s, and engine/curl 2.00. Above 1, the engine was faster. A median at or below
// zero is printed as failed.
void print_row(const char* what, double size_mb, const paired_medians& m) {
  if (m.ours <= 0 || m.anchor <= 0) {
    std::printf("%-34s failed\n", what);
    return;
  }
  std::printf("%-34s engine %8.1f MB/s   curl %8.1f MB/s   engine/curl %.2f\n", what,
              size_mb / m.ours, size_mb / m.anchor, m.anchor / m.ours);
  print_bench_row(std::string(what) + ", " + std::to_string(static_cast<int>(size_mb)) + " MB",
                  m.ours, "the curl tool, same bytes, same server", m.anchor, "s");
}

}  // namespace

int main(int argc, char** argv) {
  // strtoul and atoi return 0 for text that is not a number, and the check below turns that into
  // exit status 2.
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 128;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  if (megabytes == 0 || runs <= 0) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  temp_folder tmp;
  loopback_server server;
  if (!server.ok() || tmp.path().empty()) return 1;
  server.keep_bodies(false);
  // A megabyte here is 2^20 bytes, so 128 gives 134,217,728 bytes.
  const std::string data = pattern_bytes(megabytes << 20);
  const std::string upload_path = tmp / "upload.bin";
  // The upload file holds the same pattern, so the PUT sends the same bytes that the downloads
  // receive.
  std::ofstream(upload_path, std::ios::binary) << data;
  const double size_mb = static_cast<double>(megabytes);
  auto answer_with = [&](int status) { return timed_answer(status, data, k_piece, 0, false); };

  std::printf("HTTP transfers of %zu MB on loopback, median of %d interleaved runs\n", megabytes,
              runs);

  // The engine and curl write to the same path. create_always and curl's -o both overwrite it on
  // every run.
  std::string into = tmp / "download.bin";
  paired_medians m = interleaved_medians(
      runs,
      [&] {
        server.script(answer_with(200));
        plat_unique_handle file(plat_file_open(into.c_str(), plat_file_access::read_write,
                                               plat_file_disposition::create_always, 0));
        engine_run run;
        // The engine run counts only if the file opened and the engine reports the whole body's
        // length.
        return file && run_engine("get", server.url("/d"), nullptr, file.get(), &run) &&
               run.body_length == data.size();
      },
      [&] {
        server.script(answer_with(200));
        // With -f, curl exits nonzero on an HTTP error status, so a wrong answer fails the anchor
        // run.
        return run_command("curl -s -f -o '" + into + "' '" + server.url("/d") + "'");
      },
      false);
  print_row("download 200 into a file", size_mb, m);

  // memory is declared outside the lambda, so the arena of the last engine run is still there for
  // the line printed after the table.
  engine_run memory;
  m = interleaved_medians(
      runs,
      [&] {
        server.script(answer_with(404));
        return run_engine("get", server.url("/m"), nullptr, nullptr, &memory) &&
               memory.body_length == data.size();
      },
      [&] {
        server.script(answer_with(404));
        // No -f here, because the 404 is the expected answer and curl must still exit 0.
        return run_command("curl -s -o /dev/null '" + server.url("/m") + "'");
      },
      false);
  print_row("download 404 kept in memory", size_mb, m);
  // For example, a 192 MB arena for a 128 MB body prints 1.50x.
  std::printf("%-34s arena %.1f MB for a %.1f MB body (%.2fx)\n", "", memory.arena / 1048576.0,
              size_mb, memory.arena / 1048576.0 / size_mb);

  // The body is opened once, before the runs, and every engine PUT uses this same handle.
  plat_unique_handle body(plat_file_open(upload_path.c_str(), plat_file_access::read,
                                         plat_file_disposition::open_existing, 0));
  m = interleaved_medians(
      runs,
      [&] {
        server.script(http_answer(201, "Created"));
        engine_run run;
        // Only the transfer's success is checked here. The 201 answer's body length is not
        // compared.
        return body && run_engine("put", server.url("/u"), body.get(), nullptr, &run);
      },
      [&] {
        server.script(http_answer(201, "Created"));
        return run_command("curl -s -o /dev/null -T '" + upload_path + "' '" + server.url("/u") +
                           "'");
      },
      false);
  print_row("upload PUT of a file", size_mb, m);
  curl_global_cleanup();
  return 0;
}
