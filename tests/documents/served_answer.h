// A request's answer as the server would send it, for the tests of the request handlers: the
// handler's result, then its source prepared, read to its end and closed.
#pragma once

#include "service/request_context.h"
#include "service/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

struct served_answer {
  int rc = -1;
  int status = -1;
  std::string content_type;
  uint32_t content_length = 0;
  std::vector<uint32_t> chunks;
  std::string body;     // the answer's bytes, as many as the request kept
  uint64_t length = 0;  // every byte of the answer
  std::string error;
};

inline constexpr int k_served_chunks_most = 1 << 24;

// handler(context, status, response) answers the request of method; body keeps at most `keep`
// bytes of the answer, the rest are counted and dropped as they come.
template <class F>
served_answer serve_request(int method, F handler, size_t keep = SIZE_MAX) {
  served_answer a;
  request_context context{};
  api_response response{};
  EXPECT_EQ(init_request_response_context(&context, &response), 0);
  request_status status{method, REQUEST_ERROR, nullptr};
  a.rc = handler(&context, &status, &response);
  a.status = status.status;
  a.error = context.error;
  a.content_type = response.content_type;
  // The server answers a text left in the error buffer as its own failure (500), not the answer.
  EXPECT_TRUE(a.rc != 0 || a.error.empty()) << "left in the error buffer: " << a.error;
  if (a.rc == 0 && response.source.prepare != nullptr &&
      response.source.prepare(&context, &response, &status) == 0) {
    a.content_length = response.content_length;
    // A source that never ends fails the test instead of holding it.
    for (int guard = 0; guard < k_served_chunks_most; ++guard) {
      const char* data = nullptr;
      uint32_t length = 0;
      if (response.source.read(&context, &response, &data, &length) != 0 || length == 0) break;
      a.chunks.push_back(length);
      if (a.body.size() < keep) a.body.append(data, std::min<size_t>(length, keep - a.body.size()));
      a.length += length;
    }
  }
  if (response.source.close != nullptr) response.source.close(&context, &response);
  free_request_context(&context);
  free_response_jsonstream(&response);
  return a;
}
