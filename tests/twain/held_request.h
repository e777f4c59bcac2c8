// One request as the request processor holds it while the TWAIN thread serves it.
#pragma once

#include "platform/sync.h"
#include "service/request_dispatch.h"

// The context, response, status and done event are members, and request points at all of them. For
// that reason the object cannot be copied and must stay alive until done is set. The destructor
// frees the context, the response stream and the event.
struct held_request {
  explicit held_request(int method, void* parsed = nullptr) {
    init_request_response_context(&context, &response);
    status = request_status{method, 0, nullptr};
    done = plat_event_create(false, false);
    request =
        submitted_request{method, &context, &status, &response, parsed, done, 0, nullptr, nullptr};
  }
  ~held_request() {
    free_request_context(&context);
    free_response_jsonstream(&response);
    plat_close_handle(done);
  }
  held_request(const held_request&) = delete;
  held_request& operator=(const held_request&) = delete;

  request_context context{};
  api_response response{};
  request_status status{};
  plat_handle done = nullptr;
  submitted_request request{};
};
