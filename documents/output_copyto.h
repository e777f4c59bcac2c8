// output/copyto: a finished output copied to a file of the user's, named by the request and
// confirmed in a message box, or chosen in the save dialog. Served on the TWAIN thread, which
// owns the dialogs.
#pragma once

#include "platform/files.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "service/request_binder.h"
#include "service/request_context.h"

#include <cstdint>
#include <string>

struct output_copyto_request {
  int32_t filespec_count;
  char** filespec;  // (description, pattern) pairs for the dialog; none without entries
  int32_t restrict_names;
  char* title;
  char* name;
  char* filename;
  char* folder;  // an absolute path naming an existing folder, or empty
  char* appref;
};

inline constexpr uint32_t COPYTO_BUFFER_SIZE = 8192;

// Member checker of "folder": empty, or an absolute path of an existing folder.
int drive_based_folder_exists(const char* request, const char* member, const void* value,
                              int is_json, mem_cache* string_mem, mem_cache* other_mem,
                              char* error);
int output_copyto_checker(const char* request, const void* source, int is_json, void* structure,
                          int unused, char* error);

// The handler: 0 with a success or failure answer, 5 when the pulse stream ended while the user
// was asked (no answer), or another code with its text.
// request is the bound output_copyto_request.
int w3Tessivar_output_copyto(request_context* context, void* request, request_status* status,
                             api_response* response);
// Success with the destination, or failure with the reason.
void output_copyto_response(const request_status* status, const char* filename,
                            const char* description, api_response* response);

// A destination as the user is asked to confirm it: the folder that holds the file its path leads
// to, held open from then on, the path the folder held has, and what was found under the file's
// name there. Everything the copy does later is done in that folder to that name, and only while
// the folder's path still leads to it with no link on the way, and the name still is what was
// found: a folder or a name changed meanwhile (a link put in place of either) is refused.
struct copy_destination {
  std::string path;  // the folder's path and the name: every link on the way followed
  std::string name;  // its last part
  std::string folder_path;
  plat_unique_handle folder;
  bool existing = false;
  plat_file_info found{};  // what the name is, when existing
};

// Opens the folder of the destination asked for and examines the destination, before the user is
// asked: true, or false with the reason in description (ERROR_TEXT_SIZE bytes). Only a regular file
// is replaced: a folder, pipe, socket or device there (or a link to one) is refused as access
// denied, and never opened.
bool examine_copy_destination(const char* asked, copy_destination* destination, char* description);

// Copies the whole file behind source to the destination examined, through a new file beside it
// that replaces the destination only once it is complete; any existing file of that name survives
// a failed copy, and a replaced one keeps its permission bits, access control list and group. An
// existing regular file is written in place instead where that road cannot reach it: when it has
// other names (hard links), which are to show the copy too, and when the folder refuses the new
// file or its rename (a folder the user may not add names to; another user's file in a sticky
// folder). Written in place, the copy's whole size is set aside first: a disk without the space
// refuses it before the file changes. A copy that fails once it has begun overwriting leaves the
// file empty under every name, and deletes it where it has only the one. true, or false with the
// reason in description (ERROR_TEXT_SIZE bytes).
bool copy_output_file(plat_handle source, const copy_destination& destination, void* buffer,
                      uint32_t buffer_size, char* description);
