// The response of a request: the JSON stream the handlers write into, and the data source
// through which the answer's body is pulled piece by piece when it is sent.
#pragma once

#include "service/json/json_writer.h"
#include "service/json/response_buffer.h"

#include <cstdint>

struct api_response;
struct request_context;
struct request_status;
struct twn_session;

inline constexpr size_t RESPONSE_CONTENT_TYPE_SIZE = 32;

// Every answer body comes out of one of these. prepare is called once before anything is sent and
// sets the content length; read gives the next piece until it gives length 0; the pieces together
// are exactly the content length; close is called after sending, sent or not.
struct data_source {
  int (*prepare)(request_context* context, api_response* response, request_status* status);
  int (*read)(request_context* context, api_response* response, const char** data,
              uint32_t* length);
  void (*close)(request_context* context, api_response* response);
};

struct api_response {
  c_to_json_context json;
  c_to_json_output json_output;
  response_buffer* json_buffer;
  twn_session* twain_session;
  char content_type[RESPONSE_CONTENT_TYPE_SIZE];
  uint32_t content_length;
  data_source source;
  const char* buffer;
  uint32_t buffer_size;
  uint32_t source_state;  // the buffer and JSON sources keep their sent mark here
};
