#include "documents/image_requests.h"

#include "documents/document_store.h"
#include "service/response_envelope.h"

int quillscan_image_count(request_context* context, void* /*request*/, request_status* status,
                          api_response* response) {
  if (context == nullptr || status == nullptr || response == nullptr) return 3;
  status->appref = nullptr;
  status->status = REQUEST_SUCCESS;
  // One reading of the session, so that the flag and the count agree.
  int session = get_session_image_count_or_none();
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  c_to_json_begin_object(json, out);
  write_response_status(response, status);
  c_to_json_member(json, out, "image_count");
  c_to_json_int(json, out, get_document_count());
  c_to_json_member(json, out, "scanner_enabled");
  c_to_json_bool(json, out, session >= 0);
  c_to_json_member(json, out, "scan_session_count");
  c_to_json_int(json, out, session >= 0 ? session : 0);
  c_to_json_end_object(json, out);
  prepare_jsonresponse_data_source(context, response);
  return 0;
}
