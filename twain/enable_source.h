// twain/source/enable and the native transfer of the pages it brings: each page the source
// announces is fetched as a bitmap, made an image, encoded (PNG for 1 bit per pixel, JPEG
// otherwise), stored in the reservation's document store and announced on the pulse stream.
#pragma once

#include "platform/types.h"
#include "service/request_context.h"
#include "twain/twain_types.h"

#include <cstdint>

struct Pix;
struct twn_session;

struct enable_request_data {
  int32_t show_ui;
  int32_t max_pages;  // -1: no limit
  // The names or ids of extended image information: one text (a single value, count 0) or a
  // vector of texts (an array, count 1 to 100). extimageinfo_texts reads both.
  void* extimageinfo;
  int32_t extimageinfo_count;
  char* profile;
  char* appref;
  int32_t* extimageinfo_ids;  // one per text, 0 when unknown; filled by the handler
};

inline constexpr int ENABLE_EXTIMAGEINFO_MAX = 100;

// The texts of "extimageinfo" and their count (0 when there are none).
char** extimageinfo_texts(enable_request_data* data, int* count);

// Request check of the enable request.
int enable_source(const char* request, const void* source, int is_json, void* structure, int unused,
                  char* error);
// Looks the texts up; found counts those known.
void resolve_extimageinfo_names(twn_session* session, enable_request_data* data, int* found);
int quillscan_enable_source(request_context* context, void* request, request_status* status,
                            api_response* response);

// One page in transfer.
struct native_image {
  TW_IMAGEINFO info;
  TW_IMAGELAYOUT layout;
  Pix* pix;
  TW_HANDLE dib;
};

// The source-message callback of a scan (TWAIN thread).
int process_twain_message(twn_session* session, TW_EVENT* event, const plat_handle* wait_list,
                          int count, const char* appref, char* error);
