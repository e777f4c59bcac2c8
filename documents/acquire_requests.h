// acquire/file and acquire/folder: the web page asks the user to pick files or a folder in the
// standard dialogs; the request answers at once with the chosen names and hands a task record to
// the TWAIN thread's window, which imports the files later, one by one, within one page budget,
// and posts the completed event at the end. Also the request structures, their member tables
// and checkers, and the nested "pdf_options" object (descriptor acquirepdf).
#pragma once

#include "documents/file_import.h"
#include "service/request_binder.h"
#include "service/request_context.h"
#include "service/request_dispatch.h"

#include <cstdint>
#include <span>

struct acquirefile_request_data {
  int32_t multi_select;
  char** filespec;  // (description, pattern) pairs
  int32_t filespec_count;
  int32_t restrict_names;
  int32_t max_pages;  // below 1: unlimited (-1)
  char* title;
  char* appref;
  pdf_options pdf;
};

struct acquirefolder_request_data {
  char** filepattern;
  int32_t filepattern_count;
  int32_t restrict_names;
  int32_t max_pages;
  char* title;
  int32_t recurse;
  char* appref;
  pdf_options pdf;
  char* filepattern_single;  // the list of one when "filepattern" is a plain string
};

// Member tables of the three descriptors.
inline constexpr int ACQUIREFILE_MEMBER_COUNT = 7;
inline constexpr int ACQUIREFOLDER_MEMBER_COUNT = 7;
inline constexpr int ACQUIREPDF_MEMBER_COUNT = 3;
extern const request_member ACQUIREFILE_MEMBERS[ACQUIREFILE_MEMBER_COUNT];
extern const request_member ACQUIREFOLDER_MEMBERS[ACQUIREFOLDER_MEMBER_COUNT];
extern const request_member ACQUIREPDF_MEMBERS[ACQUIREPDF_MEMBER_COUNT];

int acquirefile_request_checker(const char* request, const void* source, int is_json,
                                void* structure, int unused, char* error);
int acquirefolder_request_checker(const char* request, const void* source, int is_json,
                                  void* structure, int unused, char* error);
int acquirepdf_request_checker(const char* request, const void* source, int is_json,
                               void* structure, int unused, char* error);
int acquiredpdf_dpi_checker(const char* request, const char* member, const void* value, int is_json,
                            mem_cache* string_mem, mem_cache* other_mem, char* error);
int acquirepdf_bpp(const char* request, const char* member, const void* value, int is_json,
                   void* destination, mem_cache* string_mem, mem_cache* other_mem, char* error);
int acquirepdf_images(const char* request, const char* member, const void* value, int is_json,
                      void* destination, mem_cache* string_mem, mem_cache* other_mem, char* error);

// The handlers (TWAIN thread): 0 answered; 5 the pulse stream ended while the dialog was open
// (nothing answered, nothing imported); else the failure code with its text.
int acquirefile_request(request_context* context, void* request, request_status* status,
                        api_response* response);
int acquirefolder_request(request_context* context, void* request, request_status* status,
                          api_response* response);

// Heap records, posted with window messages 1025 and 1026 and freed by their task.
struct file_acquire_task {
  char* file_list;  // paths, each terminated, the list ended by an empty name
  int32_t max_pages;
  char* appref;
  pdf_options pdf;
  // The token of the reservation that asked for it: the task runs only for that reservation.
  char reservation[CURRENT_TOKEN_MAX + 1];
};

struct folder_acquire_task {
  char** file_names;
  int32_t file_count;
  int32_t max_pages;
  char* appref;
  pdf_options pdf;
  char reservation[CURRENT_TOKEN_MAX + 1];  // as file_acquire_task's
};

// The tasks; each frees its record with everything it owns. The file task returns the result of
// its last file, the folder task that of its last failing file, else 0.
int process_file_acquire_task(file_acquire_task* task, char* error);
int process_folder_acquire_task(folder_acquire_task* task, char* error);
// Frees a record that was never run.
void free_file_acquire_task(file_acquire_task* task);
void free_folder_acquire_task(folder_acquire_task* task);
// A task that the TWAIN thread's window could not take (the post of message failed, with the last
// error): the page hears of it as of an import that failed, an error event for each of its files
// (one null name for a download, whose events name no file) and then the completed event; the
// error log has the reason too.
void report_unposted_task(int method, const char* appref, std::span<const char* const> names,
                          const char* function, uint32_t message);
// A file whose import stopped the task with a failure of the service's own (result other than 0
// and 6: the store, the disk, the reservation's end, a reading process that cannot start; what
// fails in a file or a page is the file's, posted by the import, and the task goes on):
// its error event with the text, then the error log line of the task's function.
void report_stopped_import(int method, const char* appref, const char* file_name,
                           const char* function, const char* error);

// Walks the folder's entries in the listing's order (depth first with recurse), handing every
// file's full path to the callback; a non-zero answer ends the walk. Links to folders are not
// followed, and the walk goes at most WALK_FOLDER_MAX_DEPTH levels below the folder. A path too
// long to import is handed on like any other, whole: the import says why it takes nothing of it.
// Returns the callback's stopping answer, or 0.
inline constexpr int WALK_FOLDER_MAX_DEPTH = 64;
using walk_file_callback = int (*)(const char* path, void* data);
int walk_folder(const char* folder, const char* pattern, int recurse, walk_file_callback callback,
                void* data);

// The walk state of acquire/folder.
struct folder_walk_list {
  const char* folder;
  int32_t count;
  char** names;
};
struct folder_walk_state {
  request_context* context;
  int32_t capacity;
  const acquirefolder_request_data* request;
  folder_walk_list list;
  int failure;  // 2 when memory ran out
};
int acquirefolder_file_callback(const char* path, void* state);
