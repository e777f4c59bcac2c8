// Request texts of any bytes end up as exactly one access-log line of fourteen columns.
#include "service/logs.h"

#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string folder;
std::string file_path;
uint64_t read_up_to = 0;

void open_log_once() {
  if (!folder.empty()) return;
  char pattern[] = "/tmp/quill_access_fuzz_XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  folder = pattern;
  char error[512] = "";
  if (init_http_logging(folder.c_str(), 0, error) != 0) std::abort();
  for (const auto& entry : std::filesystem::directory_iterator(folder)) file_path = entry.path();
  read_up_to = std::filesystem::file_size(file_path);
  std::atexit([] {
    close_http_logging();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  open_log_once();
  // Three texts split at the first two NUL bytes: user agent, referer, URI.
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? text.find('\0', at) : std::string::npos;
    parts[i] = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  http_log_record record{};
  plat_local_time(&record.arrival);
  record.arrival_counter = plat_performance_counter();
  record.request_status = 's';
  http_log_set_field(record.uri, parts[2]);
  http_log_set_field(record.log_data, parts[0]);
  http_log_request request{nullptr, 0, http_log_verb::get, parts[0].c_str(), parts[1].c_str()};
  write_http_log(&record, &request, 200);

  std::ifstream in(file_path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(read_up_to));
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  read_up_to += line.size();
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  size_t bars = 0;
  for (char c : line) bars += c == '|';
  if (bars != 13) std::abort();
  return 0;
}
