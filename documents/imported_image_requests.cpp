/*
 * Serves two requests over the imported files: one sends an import's bytes and one answers with
 * JSON records of the imports. Both checkers and both handlers take the request's 1-based import
 * number and pass it on 0-based, so number 1 becomes index 0. The info handler reads records
 * through get_import_info and writes them with the c_to_json calls into the response. It then
 * hands the response to prepare_jsonresponse_data_source, and the bytes handler hands its work to
 * prepare_imported_image_data_source.
 */
#include "documents/imported_image_requests.h"

#include "documents/document_store.h"
#include "documents/output_data_sources.h"
#include "service/error_text.h"
#include "service/response_envelope.h"

#include <vector>

namespace {

// One record's members as both answers write them.
void write_import_members(api_response* response, const import_info& record) {
  // The members are written into whatever object the caller has already opened, so the caller owns
  // the begin and end of the object.
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  c_to_json_member(json, out, "filename");
  c_to_json_string(json, out, record.file_name);
  c_to_json_member(json, out, "imagecount");
  c_to_json_int(json, out, record.num_images);
  c_to_json_member(json, out, "filesize");
  // Only the low 32 bits of the size are sent, and they are cast to a signed int, so a low part of
  // 2^31 or more comes out negative.
  c_to_json_int(json, out, static_cast<int32_t>(record.file_size_low));
}

}  // namespace

int importedimage_number_checker(const char* request, const void* /*source*/, int /*is_json*/,
                                 void* structure, int /*unused*/, char* error) {
  auto* data = static_cast<const importedimage_request_data*>(structure);
  // Code 3 is returned when no parsed structure is given, before any number is checked.
  if (data == nullptr) return 3;
  return check_import_number(request, data->number - 1, error);
}

int importedimage_info_checker(const char* request, const void* /*source*/, int /*is_json*/,
                               void* structure, int /*unused*/, char* error) {
  auto* data = static_cast<const importedimage_info_request_data*>(structure);
  if (data == nullptr) return 3;
  // The value -1 asks for every import, so there is no single index to check.
  if (data->number == IMPORTEDIMAGE_INFO_ALL) return 0;
  return check_import_number(request, data->number - 1, error);
}

int quillscan_importedimage(request_context* context, void* request, request_status* status,
                            api_response* response) {
  // A nonzero result of the shared argument check is passed on unchanged, before any field of the
  // request is read.
  if (int rc = check_handler_arguments("quillscan_importedimage", missing_argument_text::plain,
                                       context, request, status, response);
      rc != 0)
    return rc;
  auto* data = static_cast<const importedimage_request_data*>(request);
  status->appref = data->appref;
  int rc = prepare_imported_image_data_source(context, response, data->number - 1);
  // The refused case is answered as a failure built from the text in the context's error buffer,
  // while any other nonzero code goes back as it is.
  if (rc == IMPORTED_FILE_REFUSED) return respond_failure_from_error(context, status, response);
  if (rc != 0) return rc;
  status->status = REQUEST_SUCCESS;
  return 0;
}

int quillscan_importedimageinfo(request_context* context, void* request, request_status* status,
                                api_response* response) {
  if (int rc = check_handler_arguments("quillscan_importedimageinfo", missing_argument_text::plain,
                                       context, request, status, response);
      rc != 0)
    return rc;
  auto* data = static_cast<const importedimage_info_request_data*>(request);
  status->appref = data->appref;
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  // The list form writes "fileindex" as the 1-based position, so the third record read (i = 2) is
  // sent as 3.
  if (data->number == IMPORTEDIMAGE_INFO_ALL) {
    // Every record is read before anything is written: a record that cannot be read (the
    // store's lock not taken in time) fails the answer rather than shortening the list.
    std::vector<import_info> records(static_cast<size_t>(get_import_count()));
    for (size_t i = 0; i < records.size(); ++i)
      if (get_import_info(static_cast<int>(i), &records[i], context->error) != 0) return 1;
    status->status = REQUEST_SUCCESS;
    c_to_json_begin_object(json, out);
    write_response_status(response, status);
    c_to_json_member(json, out, "filenames");
    c_to_json_begin_array(json, out);
    for (size_t i = 0; i < records.size(); ++i) {
      c_to_json_element(json, out);
      c_to_json_begin_object(json, out);
      c_to_json_member(json, out, "fileindex");
      c_to_json_int(json, out, static_cast<int>(i + 1));
      write_import_members(response, records[i]);
      c_to_json_end_object(json, out);
    }
    c_to_json_end_array(json, out);
    c_to_json_end_object(json, out);
    return prepare_jsonresponse_data_source(context, response);
  }
  // For a single import the record is read first, so a failed read returns 1 before any JSON is
  // begun.
  import_info record{};
  if (get_import_info(data->number - 1, &record, context->error) != 0) return 1;
  status->status = REQUEST_SUCCESS;
  c_to_json_begin_object(json, out);
  write_response_status(response, status);
  write_import_members(response, record);
  // Only the single-record answer carries "imagedata_size"; the list omits it.
  c_to_json_member(json, out, "imagedata_size");
  c_to_json_int(json, out, record.image_data_size);
  c_to_json_end_object(json, out);
  return prepare_jsonresponse_data_source(context, response);
}
