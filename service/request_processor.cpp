/*
 * Runs the request processor thread: it waits for a request handed over in a shared slot, binds
 * it, submits it for dispatch and waits for the done event. It then sends the answer, frees
 * everything the slot held, resets the slot and signals that the slot is free. Only one request is
 * in the slot at a time, and the slot is reset before hRequestProcessorFree is set.
 */
#include "service/request_processor.h"

#include "platform/error_text.h"
#include "platform/sync.h"
#include "service/http_server.h"
#include "service/request_dispatch.h"
#include "service/response_envelope.h"
#include "service/routes.h"
#include "service/winmain.h"

#include <cstdlib>

namespace {

// The done wait times out in steps of this length, and each timeout counts a step; three timeouts
// log ">= 60000 msecs".
constexpr uint32_t k_done_wait_step_ms = 20000;

void serve_one(processor_params* params, json_allocator* allocator) {
  request_handoff* slot = params->slot;
  const auto* http = static_cast<const plat_http_request*>(slot->request_buffer);
  http_log_record* record = &slot->log_record;
  request_context context{};
  api_response response{};
  request_status status{slot->method, REQUEST_SUCCESS, nullptr};
  submitted_request submitted{};
  (void)allocator;

  if (init_request_response_context(&context, &response) != 0) {
    log_error_line("http", "http_request_processor", context.error);
    send_error_response(record, http, "Internal Error", params->queue, 500, context.error);
  } else {
    context.http_request = http;
    context.get_header_length = get_header_length;
    context.get_header_value = get_header_value;
    void* parsed = nullptr;
    int rc = quillscan_do_request(slot->method, &context, slot->data, slot->data_length, &parsed);
    uint32_t send_rc = 0;
    // Code 4 answers with the error text in the usual envelope; any other failure gets a plain
    // 500.
    if (rc == 4) {
      respond_error_text(&status, &response, context.error);
      prepare_jsonresponse_data_source(&context, &response);
      send_rc = send_response(&response, params->queue, http, record, &context, &status);
    } else if (rc != 0) {
      log_error_line("http", "http_request_processor", context.error);
      send_error_response(record, http, "Internal Error", params->queue, 500, context.error);
    } else {
      submitted = submitted_request{slot->method,
                                    &context,
                                    &status,
                                    &response,
                                    parsed,
                                    params->hTwainProcessingDone,
                                    0,
                                    record,
                                    slot->request_buffer};
      // The error text is cleared and the done event reset before submitting, so a stale text or
      // signal cannot pass for this request's result.
      context.error[0] = '\0';
      plat_event_reset(params->hTwainProcessingDone);
      // The reservation is not idle until this request's answer has been sent.
      reservation_request_use in_use(slot->method);
      submit_request(&submitted);
      long steps = 0;
      while (plat_wait_one(params->hTwainProcessingDone, k_done_wait_step_ms) == PLAT_WAIT_TIMEOUT)
        ++steps;
      if (steps > 0) {
        char text[ERROR_TEXT_SIZE];
        error_text_set(text, "method %s took very long >= %ld msecs",
                       request_method_name(slot->method),
                       steps * static_cast<long>(k_done_wait_step_ms));
        log_error_line("http", "http_request_processor", text);
      }
      if (submitted.streaming) {
        // The pulse stream owns the HTTP request and its buffer now.
        slot->request_buffer = nullptr;
      } else if (context.error[0] != '\0') {
        // The access log keeps only the text's start: the error log says all of what failed.
        log_error_line("http", "http_request_processor", context.error);
        send_error_response(record, http, "Internal Error", params->queue, 500, context.error);
      } else {
        send_rc = send_response(&response, params->queue, http, record, &context, &status);
        if (response.source.close != nullptr) response.source.close(&context, &response);
      }
    }
    if (send_rc != 0) {
      char text[ERROR_TEXT_SIZE];
      error_text_set(text, "method %s error sending response %ld",
                     request_method_name(slot->method), static_cast<long>(send_rc));
      log_error_line("http", "http_request_processor", text);
    }
  }
  std::free(slot->data);
  free_request_context(&context);
  free_response_jsonstream(&response);
  std::free(slot->request_buffer);
  *slot = request_handoff{};
  plat_event_set(params->hRequestProcessorFree);
}

}  // namespace

uint32_t http_request_processor(void* raw) {
  auto* params = static_cast<processor_params*>(raw);
  json_allocator allocator;
  json_allocator_init(&allocator);
  // The allocators are ready before hReady, so no request is served before they exist.
  init_json_allocators(&allocator);
  plat_event_set(params->hReady);
  for (;;) {
    plat_handle waits[] = {params->hStopProcessing, params->hHaveRequest};
    uint32_t r = plat_wait_any(waits, PLAT_INFINITE);
    // The stop event returns 0; any result other than a waiting request is logged and also ends
    // the thread.
    if (r == PLAT_WAIT_OBJECT_0) return 0;
    if (r != PLAT_WAIT_OBJECT_0 + 1) {
      uint32_t code = plat_last_error();
      error_text_set(params->error,
                     "http_request_processor WaitForMultipleObjects returned error (%d) %s",
                     static_cast<int>(code), system_error_text(code));
      log_error_line("http", "http_request_processor", params->error);
      return 0;
    }
    serve_one(params, &allocator);
  }
}
