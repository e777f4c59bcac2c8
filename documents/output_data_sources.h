// The data sources that stream a file in chunks: an output document of the store (its bytes, or
// its base64 text) and an imported file. The buffer and state come from the request's other_mem
// cache; the content length is exactly what the reads deliver, and a read that cannot deliver
// its whole chunk fails rather than sending anything else.
#pragma once

#include "service/request_context.h"

#include <cstdint>

inline constexpr uint32_t OUTPUT_DATA_CHUNK = 4096;
inline constexpr uint32_t OUTPUT_BASE64_INPUT_CHUNK = 3072;

// Installers: 0, 1 (failure) or 2 (no memory), with the text in the context's error buffer.
// The caller sets the content type of an output; an imported file's comes from its record.
int prepare_output_data_source(request_context* context, api_response* response, const char* name);
int prepare_output_base64_data_source(request_context* context, api_response* response,
                                      const char* name);
// Opens the imported file (0-based import index) without waiting on whatever its name leads to
// now, and sends it only while it is the file recorded at its import: a regular file of the same
// volume, number and size, whose import took the digest of its bytes. Otherwise
// IMPORTED_FILE_REFUSED, with the reason for the page in the context's error buffer: the request
// answers a failure with it. The bytes sent must give that digest: the read of the last piece
// gives it only once the digest of every byte read is the import's, and fails otherwise (the
// answer is cut). A file of one piece is read here and held to the digest before anything is
// sent: when its bytes differ it is refused as changed.
inline constexpr int IMPORTED_FILE_REFUSED = 8;
int prepare_imported_image_data_source(request_context* context, api_response* response, int index);

// The check every chunked source's prepare makes: 0 when the response has its buffer and size,
// else 1 with "<function> buffer_size %ld buffer %p".
int require_source_buffer(request_context* context, const api_response* response,
                          const char* function);

// The file source's callbacks (both installers) and the base64 source's.
int output_data_prepare(request_context* context, api_response* response, request_status* status);
int output_data_reader(request_context* context, api_response* response, const char** data,
                       uint32_t* length);
void imported_image_data_close(request_context* context, api_response* response);
int output_base64_data_prepare(request_context* context, api_response* response,
                               request_status* status);
int output_base64_data_reader(request_context* context, api_response* response, const char** data,
                              uint32_t* length);
