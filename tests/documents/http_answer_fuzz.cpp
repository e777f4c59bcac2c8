// Bytes from outside taken as a peer's answer, fed to the transfer engine's header and body
// callbacks the way libcurl hands them over: header lines (every status line starts the answer
// afresh), then body pieces into memory, whatever the lines announced.
#include "documents/http_transfer.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mem_cache* strings = mem_cache_create(4096, 1024, 0);
  mem_cache* others = mem_cache_create(4096, 1024, 8);
  char error[512] = {};
  curl_http_task task{};
  task.string_mem = strings;
  task.other_mem = others;
  task.error = error;
  task.mode = 1;
  task.response.header_capacity = 2;
  task.response.headers = static_cast<char**>(mem_cache_alloc(others, 2 * sizeof(char*)));
  curl_callback_record record{&task, nullptr, nullptr};

  // The head ends at the first empty line; the rest is the body, in pieces of up to 97 bytes.
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at < input.size()) {
    size_t end = input.find('\n', at);
    end = end == std::string::npos ? input.size() : end + 1;
    std::string line = input.substr(at, end - at);
    at = end;
    if (http_header(line.data(), 1, line.size(), &record) != line.size()) break;
    if (line == "\r\n" || line == "\n") break;
  }
  while (at < input.size()) {
    size_t piece = std::min<size_t>(97, input.size() - at);
    std::string bytes = input.substr(at, piece);
    at += piece;
    if (write_callback(bytes.data(), 1, bytes.size(), &record) != piece) break;
  }
  for (const char* name : {"Content-Type", "content-length", "Location", ""}) {
    if (const char* value = get_response_header(&task.response, name)) {
      volatile size_t length = std::strlen(value);
      (void)length;
    }
  }
  if (task.response.body != nullptr && task.response.body[task.response.body_length] != '\0')
    __builtin_trap();
  mem_cache_free(strings);
  mem_cache_free(others);
  return 0;
}
