// Small helpers that requests outside scanning share with it: whether a Leptonica file format is
// one of the TIFF family (documents/image_header.h), the request check of output/get's name, and
// the answer that carries a description.
#pragma once

#include "documents/image_header.h"
#include "service/request_context.h"

#include <cstdint>

// The request structure of output/get.
struct getoutput_request_data {
  char* name;
  int32_t base64;
  char* appref;
};

// Request check of output/get: trims the name at both ends; an empty name is refused (4).
int getoutput_name_checker(const char* request, const void* source, int is_json, void* structure,
                           int unused, char* error);
// The whole answer {"method","status","appref"?,"description": text}; the caller installs the
// JSON data source.
void write_description_response(api_response* response, const request_status* status,
                                const char* text);
