// importedimage/get and importedimage/info: the imported files of the reservation, their bytes
// and their records.
#pragma once

#include "service/request_context.h"

#include <cstdint>

struct importedimage_request_data {
  int32_t number;  // 1-based import number
  char* appref;
};

struct importedimage_info_request_data {
  int32_t number;  // 1-based import number, or -1 for every import
  int32_t level;   // accepted and not used
  char* appref;
};

inline constexpr int32_t IMPORTEDIMAGE_INFO_ALL = -1;

// Request checkers. Their failure is code 1 (not a validation failure), with the text.
int importedimage_number_checker(const char* request, const void* source, int is_json,
                                 void* structure, int unused, char* error);
int importedimage_info_checker(const char* request, const void* source, int is_json,
                               void* structure, int unused, char* error);

// Handlers: 0, or 1, 2, 3 with the text in the context's error buffer.
int quillscan_importedimage(request_context* context, void* request, request_status* status,
                            api_response* response);
int quillscan_importedimageinfo(request_context* context, void* request, request_status* status,
                                api_response* response);
