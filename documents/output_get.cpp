/*
 * Answers output/get. quillscan_getoutput checks its arguments, finds the named output through
 * open_requested_output, then installs either the plain file source, labelled PDF or TIFF by the
 * output's format, or the base64 source as text. An unknown or closed output becomes a failure
 * answer built here, and the handler returns whatever installing that answer returned.
 */
#include "documents/output_get.h"

#include "documents/document_store.h"
#include "documents/output_data_sources.h"
#include "platform/files.h"
#include "service/error_text.h"
#include "twain/request_helpers.h"

#include <cstdio>

int open_requested_output(request_context* context, const char* name, request_status* status,
                          api_response* response, plat_handle* file, int32_t* format) {
  *file = nullptr;
  if (int rc = get_output_handle_format(name, file, format, context->error); rc != 0) return rc;
  if (*file == nullptr) {
    status->status = REQUEST_FAILURE;
    write_description_response(response, status, "output name is not valid");
    return prepare_jsonresponse_data_source(context, response);
  }
  plat_file_seek(*file, 0, plat_seek_origin::begin, nullptr);
  return 0;
}

int quillscan_getoutput(request_context* context, void* request, request_status* status,
                        api_response* response) {
  if (int rc = check_handler_arguments("quillscan_getoutput", missing_argument_text::plain, context,
                                       request, status, response);
      rc != 0)
    return rc;
  auto* data = static_cast<const getoutput_request_data*>(request);
  // Set before the output is looked up, so the status already holds it if open_requested_output
  // writes a failure answer.
  status->appref = data->appref;
  plat_handle file = nullptr;
  int32_t format = 0;
  // A null file with rc 0 means the failure answer is already installed, so returning 0 sends it.
  if (int rc = open_requested_output(context, data->name, status, response, &file, &format);
      rc != 0 || file == nullptr)
    return rc;
  int rc = 0;
  if (data->base64 == 0) {
    // Any format other than PDF is labelled TIFF.
    std::snprintf(response->content_type, sizeof response->content_type, "%s",
                  format == OUTPUT_FORMAT_PDF ? "application/pdf" : "image/tiff");
    rc = prepare_output_data_source(context, response, data->name);
  } else {
    std::snprintf(response->content_type, sizeof response->content_type, "%s", "text/plain");
    rc = prepare_output_base64_data_source(context, response, data->name);
  }
  if (rc != 0) return rc;
  // Success is set only once a source is installed; a failed install returns its code with the
  // status untouched.
  status->status = REQUEST_SUCCESS;
  return 0;
}
