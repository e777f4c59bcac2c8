/*
 * Binds and checks the acquire/file and acquire/folder requests, answers them, and later imports
 * the files they chose. The member tables hand each JSON member to the binder, and the checkers
 * then normalize the bound structure: page budgets, trimmed patterns and PDF defaults. A handler
 * shows the file or folder dialog, copies the choice into a heap task record and writes the answer
 * with the chosen names. It posts the record to the TWAIN thread's window only after the request's
 * status event is out. The process functions then import the files one by one against one page
 * budget, post the completed event and free the record, which belongs to them from the post on.
 */
#include "documents/acquire_requests.h"

#include "documents/document_store.h"
#include "documents/file_dialogs.h"
#include "documents/rasterel_glue.h"
#include "documents/reading_glue.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/path_match.h"
#include "platform/sync.h"
#include "service/error_text.h"
#include "service/json/json_value.h"
#include "service/logs.h"
#include "service/pulse_events.h"
#include "service/request_dispatch.h"
#include "service/response_envelope.h"
#include "service/routes.h"
#include "twain/twain_thread.h"

#include <strings.h>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Starting slot count of a folder walk's name list; acquirefolder_file_callback doubles it when
// full, so 50 grows to 100, then 200.
constexpr int32_t k_list_capacity = 50;

}  // namespace

// Each row names a JSON member, where it is stored in acquirefile_request_data and, for an array,
// where its count goes. filespec must be an array of 1 to 100 strings, and pdf_options is bound as
// a nested object through the acquirepdf table.
const request_member ACQUIREFILE_MEMBERS[ACQUIREFILE_MEMBER_COUNT] = {
    {"multi_select", offsetof(acquirefile_request_data, multi_select), 0, STORE_INT, 0, MEMBER_BOOL,
     0, 0, nullptr, nullptr},
    {"filespec", offsetof(acquirefile_request_data, filespec),
     offsetof(acquirefile_request_data, filespec_count), STORE_TEXT, 0,
     MEMBER_STRING | MEMBER_MUST_BE_ARRAY, 1, 100, nullptr, nullptr},
    {"restrict", offsetof(acquirefile_request_data, restrict_names), 0, STORE_INT, 0, MEMBER_BOOL,
     0, 0, nullptr, nullptr},
    {"max_pages", offsetof(acquirefile_request_data, max_pages), 0, STORE_INT, 0, MEMBER_INTEGER, 0,
     0, nullptr, nullptr},
    {"title", offsetof(acquirefile_request_data, title), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0,
     nullptr, nullptr},
    {"appref", offsetof(acquirefile_request_data, appref), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0,
     nullptr, nullptr},
    {"pdf_options", offsetof(acquirefile_request_data, pdf), 0, STORE_NESTED, 0, MEMBER_OBJECT, 0,
     0, nullptr, nullptr},
};

// "filepattern" may be one string or an array of strings.
const request_member ACQUIREFOLDER_MEMBERS[ACQUIREFOLDER_MEMBER_COUNT] = {
    {"filepattern", offsetof(acquirefolder_request_data, filepattern),
     offsetof(acquirefolder_request_data, filepattern_count), STORE_TEXT, 0,
     MEMBER_STRING | MEMBER_MAY_BE_ARRAY, 1, 100, nullptr, nullptr},
    {"restrict", offsetof(acquirefolder_request_data, restrict_names), 0, STORE_INT, 0, MEMBER_BOOL,
     0, 0, nullptr, nullptr},
    {"max_pages", offsetof(acquirefolder_request_data, max_pages), 0, STORE_INT, 0, MEMBER_INTEGER,
     0, 0, nullptr, nullptr},
    {"title", offsetof(acquirefolder_request_data, title), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0,
     nullptr, nullptr},
    {"recurse", offsetof(acquirefolder_request_data, recurse), 0, STORE_INT, 0, MEMBER_BOOL, 0, 0,
     nullptr, nullptr},
    {"appref", offsetof(acquirefolder_request_data, appref), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0,
     nullptr, nullptr},
    {"pdf_options", offsetof(acquirefolder_request_data, pdf), 0, STORE_NESTED, 0, MEMBER_OBJECT, 0,
     0, nullptr, nullptr},
};

// Offsets here are within pdf_options, the nested object. dpi is stored directly once
// acquiredpdf_dpi_checker accepts it; bitonal and image_options store nothing themselves, and
// their converters write bpp and images.
const request_member ACQUIREPDF_MEMBERS[ACQUIREPDF_MEMBER_COUNT] = {
    {"dpi", offsetof(pdf_options, dpi), 0, STORE_INT, 0, MEMBER_INTEGER, 0, 0,
     acquiredpdf_dpi_checker, nullptr},
    {"bitonal", offsetof(pdf_options, bpp), 0, STORE_NONE, 0, MEMBER_BOOL, 0, 0, nullptr,
     acquirepdf_bpp},
    {"image_options", offsetof(pdf_options, images), 0, STORE_NONE, 0, MEMBER_STRING, 0, 0, nullptr,
     acquirepdf_images},
};

namespace {

// Trims every entry; the entries left empty are counted.
int blank_entries(char** entries, int32_t count) {
  int blank = 0;
  for (int32_t i = 0; i < count; ++i) {
    // The entry is replaced by what trim_spaces returns, so the caller's array holds the trimmed
    // text afterwards; a null entry counts as blank.
    entries[i] = trim_spaces(entries[i]);
    if (entries[i] == nullptr || entries[i][0] == '\0') ++blank;
  }
  return blank;
}

// Any max_pages below 1 becomes -1, the unlimited mark: 0 or -7 give -1, and 5 stays 5.
// task_budget later turns -1 into INT_MAX.
int32_t page_budget(int32_t max_pages) { return max_pages < 1 ? -1 : max_pages; }

// Linear search for the first member whose key equals name; a non-object or empty source gives
// null, and so does a missing key.
const json_value* json_member_value(const void* source, const char* name) {
  const auto* object = static_cast<const json_value*>(source);
  if (object == nullptr || object->kind != json_kind::object || object->u.container == nullptr)
    return nullptr;
  for (uint32_t i = 0; i < object->u.container->count; ++i) {
    const json_member* item = json_object_member_at(object, i);
    if (item != nullptr && item->key != nullptr && item->key->text != nullptr &&
        std::strcmp(item->key->text, name) == 0)
      return item->value;
  }
  return nullptr;
}

}  // namespace

// The budget is normalized first, so it is set even when a check below fails. Entries come in
// (description, pattern) pairs: four entries make two dialog filters, and three are refused with
// 4. An absent or empty filespec is reset to null and 0, so a request with restrict then has
// nothing to match and is refused.
int acquirefile_request_checker(const char* /*request*/, const void* /*source*/, int /*is_json*/,
                                void* structure, int /*unused*/, char* error) {
  auto* data = static_cast<acquirefile_request_data*>(structure);
  data->max_pages = page_budget(data->max_pages);
  if (data->filespec != nullptr && data->filespec_count > 0) {
    if (int blank = blank_entries(data->filespec, data->filespec_count); blank > 0) {
      error_text_set(error, "acquirefile : %d element(s) of filespec are blank", blank);
      return 4;
    }
    if (data->filespec_count % 2 != 0) {
      error_text_set(error, "acquirefile : filespec array should have an even number of elements");
      return 4;
    }
  } else {
    data->filespec = nullptr;
    data->filespec_count = 0;
  }
  if (data->restrict_names && data->filespec == nullptr) {
    error_text_set(error, "acquirefile : restrict specified but no filespec provided");
    return 4;
  }
  return 0;
}

int acquirefolder_request_checker(const char* /*request*/, const void* source, int is_json,
                                  void* structure, int /*unused*/, char* error) {
  auto* data = static_cast<acquirefolder_request_data*>(structure);
  data->max_pages = page_budget(data->max_pages);
  // One pattern given as a plain string is bound as the text itself: it becomes a list of one.
  if (is_json && data->filepattern != nullptr && data->filepattern_count == 0) {
    // The binder leaves a plain string's text pointer in filepattern with a count of 0; the JSON
    // source must show a string before that pointer is taken as text.
    const json_value* value = json_member_value(source, "filepattern");
    if (value != nullptr && value->kind == json_kind::string) {
      // The text moves into filepattern_single and filepattern points at that field: a list of one
      // kept inside the structure itself, which blank_entries then trims in place.
      data->filepattern_single = reinterpret_cast<char*>(data->filepattern);
      data->filepattern = &data->filepattern_single;
      data->filepattern_count = 1;
    }
  }
  // Unlike acquirefile, no even count is asked for, since each entry is matched alone as a
  // pattern.
  if (data->filepattern != nullptr && data->filepattern_count > 0) {
    if (int blank = blank_entries(data->filepattern, data->filepattern_count); blank > 0) {
      error_text_set(error, "acquirefolder : %d element(s) of filespec are blank", blank);
      return 4;
    }
  } else {
    data->filepattern = nullptr;
    data->filepattern_count = 0;
  }
  if (data->restrict_names && data->filepattern == nullptr) {
    error_text_set(error, "acquirefolder : restrict specified but no filespec provided");
    return 4;
  }
  return 0;
}

// A bpp or dpi of 0 is replaced by the PDF defaults. acquirepdf_bpp never writes 0, since it
// writes only 1 or 8.
int acquirepdf_request_checker(const char* /*request*/, const void* /*source*/, int /*is_json*/,
                               void* structure, int /*unused*/, char* /*error*/) {
  auto* options = static_cast<pdf_options*>(structure);
  if (options->bpp == 0) options->bpp = PDF_DEFAULT_BPP;
  if (options->dpi == 0) options->dpi = PDF_DEFAULT_DPI;
  return 0;
}

// A null dpi passes and leaves 0 for acquirepdf_request_checker's default. Otherwise only an
// integer that pdfraster_dpi_valid accepts passes, and a float or a string is refused with 4.
int acquiredpdf_dpi_checker(const char* request, const char* member, const void* value, int is_json,
                            mem_cache* /*string_mem*/, mem_cache* /*other_mem*/, char* error) {
  if (!is_json) {
    error_text_set(error, "acquiredpdf_dpi_checker member %s : only json handled", member);
    return 1;
  }
  const auto* json = static_cast<const json_value*>(value);
  if (json == nullptr || json->kind == json_kind::null_value) return 0;
  // The binder has refused integers past 32 bits before the checker runs.
  if (json->kind == json_kind::integer &&
      pdfraster_dpi_valid(static_cast<int32_t>(json->u.integer)))
    return 0;
  error_text_set(error, "acquiredpdf_dpi_checker request %s member %s. only json_number expected",
                 request, member);
  return 4;
}

// Only true gives 1 bit per pixel; false, null or any other value gives 8. The value is copied
// into destination byte by byte.
int acquirepdf_bpp(const char* /*request*/, const char* member, const void* value, int is_json,
                   void* destination, mem_cache* /*string_mem*/, mem_cache* /*other_mem*/,
                   char* error) {
  if (!is_json) {
    error_text_set(error, "acquirepdf_bpp member %s : only json handled", member);
    return 1;
  }
  const auto* json = static_cast<const json_value*>(value);
  int32_t bpp = json != nullptr && json->kind == json_kind::true_value ? 1 : 8;
  std::memcpy(destination, &bpp, sizeof bpp);
  return 0;
}

// Words match the table case-insensitively, in order: "FullPage" gives PDF_IMAGES_FULLPAGE. A null
// or non-string value leaves text null, matches no row and is refused with 4, like an unknown
// word.
int acquirepdf_images(const char* request, const char* member, const void* value, int is_json,
                      void* destination, mem_cache* /*string_mem*/, mem_cache* /*other_mem*/,
                      char* error) {
  if (!is_json) {
    error_text_set(error, "acquirepdf_images member %s : only json handled", member);
    return 1;
  }
  const auto* json = static_cast<const json_value*>(value);
  const char* text = json != nullptr && json->kind == json_kind::string &&
                             json->u.string != nullptr && json->u.string->text != nullptr
                         ? json->u.string->text
                         : nullptr;
  struct mode_word {
    const char* word;
    int32_t mode;
  };
  static const mode_word k_modes[] = {{"fullpage", PDF_IMAGES_FULLPAGE},
                                      {"any", PDF_IMAGES_ANY},
                                      {"rasterise", PDF_IMAGES_RASTERISE},
                                      {"", PDF_IMAGES_RASTERISE_FULLPAGE}};
  for (const mode_word& row : k_modes) {
    // The last row's empty word matches only an empty string, which gives
    // PDF_IMAGES_RASTERISE_FULLPAGE.
    if (text != nullptr && strcasecmp(text, row.word) == 0) {
      std::memcpy(destination, &row.mode, sizeof row.mode);
      return 0;
    }
  }
  error_text_set(error,
                 "acquirepdf_images request %s member %s. only fullpage|any|rasterise|<blank> "
                 "accepted",
                 request, member);
  return 4;
}

namespace {

// Null passes through as null, so a null result from a non-null source means the copy failed; the
// handlers test appref that way.
char* heap_copy(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

// Opens the answer object and writes the status first. Each begin_answer is paired with
// end_answer, which closes the object and hands it to the response.
void begin_answer(api_response* response, const request_status* status) {
  c_to_json_begin_object(&response->json, &response->json_output);
  write_response_status(response, status);
}

void end_answer(request_context* context, api_response* response) {
  c_to_json_end_object(&response->json, &response->json_output);
  prepare_jsonresponse_data_source(context, response);
}

void write_member_text(api_response* response, const char* name, const char* text) {
  c_to_json_member(&response->json, &response->json_output, name);
  c_to_json_string(&response->json, &response->json_output, text);
}

void write_names(api_response* response, const std::vector<const char*>& names) {
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  c_to_json_member(json, out, "filenames");
  c_to_json_begin_array(json, out);
  for (const char* name : names) {
    c_to_json_element(json, out);
    c_to_json_string(json, out, name);
  }
  c_to_json_end_array(json, out);
}

// Walks a list ended by an empty name: "a\0b\0\0" yields two pointers. They point into the task,
// so they are good only until it is freed.
std::vector<const char*> task_file_names(const file_acquire_task* task) {
  std::vector<const char*> names;
  for (const char* name = task->file_list; *name != '\0'; name += std::strlen(name) + 1)
    names.push_back(name);
  return names;
}

// Copies the pointers only; as in the file case, the strings belong to the task.
std::vector<const char*> task_file_names(const folder_acquire_task* task) {
  return std::vector<const char*>(task->file_names, task->file_names + task->file_count);
}

void free_task(file_acquire_task* task) { free_file_acquire_task(task); }
void free_task(folder_acquire_task* task) { free_folder_acquire_task(task); }

// How each task is posted: its method, window message and the handler that posts it.
template <typename Task>
struct task_post;
// Ties each task type to its method for events, its window message and the handler name used in
// the error text.
template <>
struct task_post<file_acquire_task> {
  static constexpr int method = METHOD_ACQUIRE_FILE;
  static constexpr uint32_t message = WM_ACQUIRE_FILE_TASK;
  static constexpr const char* function = "acquirefile_request";
};
template <>
struct task_post<folder_acquire_task> {
  static constexpr int method = METHOD_ACQUIRE_FOLDER;
  static constexpr uint32_t message = WM_ACQUIRE_FOLDER_TASK;
  static constexpr const char* function = "acquirefolder_request";
};

// Hands the task to the window; a task the window cannot take is reported to the page.
template <typename Task>
void post_task_now(void* data) {
  // Runs once the status event is out. After a successful post the window owns the task, and this
  // function must not touch it again.
  auto* task = static_cast<Task*>(data);
  using post = task_post<Task>;
  if (plat_post_message(get_twain_window(), post::message, 0, reinterpret_cast<intptr_t>(task)))
    return;
  // The names are collected before free_task, since they point into the record.
  report_unposted_task(post::method, task->appref, task_file_names(task), post::function,
                       post::message);
  free_task(task);
}

// The task is the reservation's own, and goes to the window once the request's status event is
// out, as the events of its import must come after it.
template <typename Task>
void post_task(Task* task) {
  // The token is copied now, while the asking request's reservation is current, because the post
  // itself happens later.
  copy_current_token(task->reservation, sizeof task->reservation);
  after_request_status(post_task_now<Task>, task);
}

}  // namespace

int acquirefile_request(request_context* context, void* request, request_status* status,
                        api_response* response) {
  if (int rc = check_handler_arguments("acquirefile_request", missing_argument_text::null_checks,
                                       context, request, status, response);
      rc != 0)
    return rc;
  auto* data = static_cast<acquirefile_request_data*>(request);
  // Set before any return, so every status of this request carries the page's appref.
  status->appref = data->appref;
  char* list = nullptr;
  int count = 0;
  // The dialog gets the number of pairs, not of entries: a filespec of four entries gives two
  // filters.
  int rc = select_files(get_twain_window(), data->title, data->filespec, data->filespec_count / 2,
                        0, data->multi_select, data->restrict_names, &list, &count, context->error);
  if (rc != 0) return rc;
  // The dialog may stay open a long time. If the pulse stream ended meanwhile, the list is dropped
  // and 5 is returned, with nothing answered or imported.
  if (!pulse_stream_alive()) {
    std::free(list);
    return 5;
  }
  file_acquire_task* task = nullptr;
  // calloc leaves appref null when the request had none, and free_file_acquire_task can free a
  // record whose fields are still null.
  if (list != nullptr && count > 0) {
    task = static_cast<file_acquire_task*>(std::calloc(1, sizeof(file_acquire_task)));
    // A failed calloc and a failed appref copy both free what was made so far; free on null does
    // nothing.
    if (task == nullptr ||
        (data->appref != nullptr && (task->appref = heap_copy(data->appref)) == nullptr)) {
      std::free(task);
      std::free(list);
      error_text_set(context->error, "acquirefile_request error allocating task");
      return 2;
    }
    task->file_list = list;
    task->max_pages = data->max_pages;
    task->pdf = data->pdf;
    status->status = REQUEST_SUCCESS;
  } else {
    std::free(list);
    // An empty choice is still answered, as a failure with a description, and the handler returns
    // 0.
    status->status = REQUEST_FAILURE;
  }
  begin_answer(response, status);
  if (task == nullptr) {
    write_member_text(response, "description", "no files selected");
    end_answer(context, response);
    return 0;
  }
  // The answer is completed before post_task, because the status event comes from it and the task
  // may reach the window only after that event.
  write_names(response, task_file_names(task));
  end_answer(context, response);
  post_task(task);
  return 0;
}

// With restrict, a path is kept only when it matches one of the patterns; a path that matches none
// returns 0, so the walk goes on. Without restrict every file is kept.
int acquirefolder_file_callback(const char* path, void* data) {
  auto* state = static_cast<folder_walk_state*>(data);
  const acquirefolder_request_data* request = state->request;
  if (request->restrict_names && request->filepattern != nullptr) {
    bool matched = false;
    for (int32_t i = 0; i < request->filepattern_count && !matched; ++i)
      matched =
          request->filepattern[i] != nullptr && plat_path_matches(path, request->filepattern[i]);
    if (!matched) return 0;
  }
  // A full list doubles its capacity. If realloc fails the old array stays valid; failure becomes
  // 2 and the return of 1 stops the walk. Names copied so far stay in the list and are freed with
  // the task.
  if (state->list.count == state->capacity) {
    int32_t capacity = state->capacity * 2;
    auto* grown = static_cast<char**>(
        std::realloc(state->list.names, sizeof(char*) * static_cast<size_t>(capacity)));
    if (grown == nullptr) {
      state->failure = 2;
      return 1;
    }
    state->list.names = grown;
    state->capacity = capacity;
  }
  char* copy = heap_copy(path);
  if (copy == nullptr) {
    state->failure = 2;
    return 1;
  }
  state->list.names[state->list.count++] = copy;
  return 0;
}

int acquirefolder_request(request_context* context, void* request, request_status* status,
                          api_response* response) {
  if (int rc = check_handler_arguments("acquirefolder_request", missing_argument_text::null_checks,
                                       context, request, status, response);
      rc != 0)
    return rc;
  auto* data = static_cast<acquirefolder_request_data*>(request);
  status->appref = data->appref;
  // The folder whole, however long: its files are refused one by one, as acquire/file refuses
  // them, when their paths are too long to import.
  std::string chosen;
  if (int rc = select_folder_path(get_twain_window(), data->title, &chosen, context->error);
      rc != 0)
    return rc;
  // As in acquirefile: a pulse stream that ended while the dialog was open gives 5, with nothing
  // answered.
  if (!pulse_stream_alive()) return 5;
  // folder points into chosen, which lives until the function returns; the task keeps its own heap
  // copies of the paths.
  const char* folder = chosen.c_str();
  folder_acquire_task* task = nullptr;
  if (folder[0] != '\0') {
    task = static_cast<folder_acquire_task*>(std::calloc(1, sizeof(folder_acquire_task)));
    if (task == nullptr) {
      error_text_set(context->error, "acquirefolder_request error allocating task");
      return 2;
    }
    // Capacity 50, the chosen folder, an empty list and no failure; names gets its array on the
    // next line.
    folder_walk_state walk{context, k_list_capacity, data, {folder, 0, nullptr}, 0};
    walk.list.names =
        static_cast<char**>(std::malloc(sizeof(char*) * static_cast<size_t>(k_list_capacity)));
    if (walk.list.names == nullptr) {
      std::free(task);
      error_text_set(context->error, "acquirefolder_request error allocating %d char *",
                     k_list_capacity);
      return 2;
    }
    // "*.*" is used for every walk: filepattern filters only in the callback, and only with
    // restrict. The walk's return value is unused, because a stop shows in walk.failure.
    walk_folder(folder, "*.*", data->recurse, acquirefolder_file_callback, &walk);
    // The names move into the task before the failure check, so free_folder_acquire_task also
    // frees the paths copied before memory ran out.
    task->file_names = walk.list.names;
    task->file_count = walk.list.count;
    // appref is copied only after a good walk, and a failed copy is handled like a failed walk.
    if (walk.failure == 0 && data->appref != nullptr &&
        (task->appref = heap_copy(data->appref)) == nullptr)
      walk.failure = 2;
    if (walk.failure != 0) {
      free_folder_acquire_task(task);
      error_text_set(context->error, "acquirefolder_request error allocating %d char *",
                     walk.capacity);
      return 2;
    }
    task->max_pages = data->max_pages;
    task->pdf = data->pdf;
    // A folder with no kept file is still a success, answered with an empty filenames array.
    status->status = REQUEST_SUCCESS;
  } else {
    status->status = REQUEST_FAILURE;
  }
  begin_answer(response, status);
  if (task == nullptr) {
    write_member_text(response, "description", "no folder selected");
    end_answer(context, response);
    return 0;
  }
  write_member_text(response, "folder", folder);
  write_names(response, task_file_names(task));
  end_answer(context, response);
  post_task(task);
  return 0;
}

namespace {

void debug_line(const char* function, const char* text) {
  if (debug_logging_on()) write_debug_log("documents", function, text);
}

int walk_level(const std::string& folder, const char* pattern, int recurse,
               walk_file_callback callback, void* data, int depth) {
  std::vector<plat_file_info> entries;
  // A folder that cannot be listed gives 0, so the walk goes on with its siblings.
  if (!plat_list_folder(folder.c_str(), pattern, &entries)) return 0;
  std::string base = folder;
  // Joins with one slash: "photos" and "a.png" give "photos/a.png", and a folder already ending in
  // '/' gets no second one.
  if (base.empty() || base.back() != '/') base += '/';
  for (const plat_file_info& entry : entries) {
    std::string path = base + entry.name;
    if (!entry.is_folder) {
      // A non-zero callback answer returns through every level at once.
      if (int stop = callback(path.c_str(), data); stop != 0) return stop;
      continue;
    }
    if (!recurse) continue;
    // A link may lead back up the tree: only real sub-folders are walked.
    if (entry.is_link) {
      debug_line("walk_folder", ("link to a folder not followed: " + path).c_str());
      continue;
    }
    // The top folder is depth 0 and sub-folders are entered while depth is below 64, so the
    // deepest folder walked is 64 levels down.
    if (depth >= WALK_FOLDER_MAX_DEPTH) {
      debug_line("walk_folder", ("folder too deep, not walked: " + path).c_str());
      continue;
    }
    if (int stop = walk_level(path, pattern, recurse, callback, data, depth + 1); stop != 0)
      return stop;
  }
  return 0;
}

// The budget of a task: unlimited when below 0.
int task_budget(int32_t max_pages) { return max_pages < 0 ? INT_MAX : max_pages; }

}  // namespace

int walk_folder(const char* folder, const char* pattern, int recurse, walk_file_callback callback,
                void* data) {
  // A null or empty folder, or a null callback, gives 0 without calling anything; a null pattern
  // becomes "*.*".
  if (folder == nullptr || folder[0] == '\0' || callback == nullptr) return 0;
  return walk_level(folder, pattern != nullptr ? pattern : "*.*", recurse, callback, data, 0);
}

void free_file_acquire_task(file_acquire_task* task) {
  if (task == nullptr) return;
  // file_list is one block holding every name, so one free releases them all.
  std::free(task->file_list);
  std::free(task->appref);
  std::free(task);
}

void free_folder_acquire_task(folder_acquire_task* task) {
  if (task == nullptr) return;
  // Each name up to file_count is freed, then the array itself.
  for (int32_t i = 0; i < task->file_count; ++i) std::free(task->file_names[i]);
  std::free(task->file_names);
  std::free(task->appref);
  std::free(task);
}

void report_unposted_task(int method, const char* appref, std::span<const char* const> names,
                          const char* function, uint32_t message) {
  // The last error is read first, before logging and posting can replace it.
  uint32_t code = plat_last_error();
  char text[ERROR_TEXT_SIZE];
  error_text_set(text, "%s error posting task message %u (%ld) %s", function, message,
                 static_cast<long>(code), system_error_text(code));
  write_error_log("documents", function, text);
  // One error event per name, all with the same text, then a single completed event.
  for (const char* name : names) post_pulse_image_error(method, appref, name, 0, text);
  // A task never run acquired nothing, and leaves alone a session that runs (a scan's).
  post_pulse_completed(method, appref, get_document_count(), 0);
}

void report_stopped_import(int method, const char* appref, const char* file_name,
                           const char* function, const char* error) {
  post_pulse_image_error(method, appref, file_name, 0, error);
  // The event is posted even with an empty text; only the log line needs text.
  if (error != nullptr && error[0] != '\0') write_error_log("documents", function, error);
}

int process_file_acquire_task(file_acquire_task* task, char* error) {
  if (task == nullptr) return 0;
  // The -1 of page_budget becomes INT_MAX here, so an unlimited task never runs out.
  int budget = task_budget(task->max_pages);
  int rc = 0;
  for (const char* name = task->file_list; name != nullptr && *name != '\0';
       name += std::strlen(name) + 1) {
    // The budget is checked before each file. With max_pages 5 and a first file of 5 pages, the
    // second name gets the max-pages event and the loop stops; when no name follows, there is no
    // such event.
    if (budget <= 0) {
      post_pulse_max_pages(METHOD_ACQUIRE_FILE, task->appref, name, 0);
      break;
    }
    int pages = 0, hit_max = 0;
    // Each import is given the pages left, and reports how many it took and whether it hit that
    // limit.
    rc = import_file_apart(METHOD_ACQUIRE_FILE, task->appref, name, budget, &pages, &hit_max,
                           &task->pdf, error);
    // A result of 6 is neither reported nor stopping, and the next file follows; rc keeps it, so a
    // last file ending with 6 makes the task return 6.
    if (rc != 0 && rc != 6)
      report_stopped_import(METHOD_ACQUIRE_FILE, task->appref, name, "process_file_acquire_task",
                            error);
    if ((rc != 0 && rc != 6) || hit_max) break;
    budget -= pages;
  }
  // The completed event uses task->appref, so the record is freed only after it.
  end_reading_process();
  post_acquire_completed(METHOD_ACQUIRE_FILE, task->appref);
  free_file_acquire_task(task);
  return rc;
}

int process_folder_acquire_task(folder_acquire_task* task, char* error) {
  if (task == nullptr) return 0;
  int budget = task_budget(task->max_pages);
  int rc = 0;
  bool stopped = false;
  for (int32_t i = 0; i < task->file_count && !stopped; ++i) {
    const char* name = task->file_names[i];
    if (budget <= 0) {
      post_pulse_max_pages(METHOD_ACQUIRE_FOLDER, task->appref, name, 0);
      break;
    }
    int pages = 0, hit_max = 0;
    int result = import_file_apart(METHOD_ACQUIRE_FOLDER, task->appref, name, budget, &pages,
                                   &hit_max, &task->pdf, error);
    // Unlike the file task, rc changes only on a stopping failure, so a 6 from any file is never
    // returned.
    if (result != 0 && result != 6) {
      report_stopped_import(METHOD_ACQUIRE_FOLDER, task->appref, name,
                            "process_folder_acquire_task", error);
      rc = result;
      stopped = true;
    }
    // hit_max ends the loop through its condition, after this file's pages are subtracted from the
    // budget.
    if (hit_max) stopped = true;
    budget -= pages;
  }
  end_reading_process();
  post_acquire_completed(METHOD_ACQUIRE_FOLDER, task->appref);
  free_folder_acquire_task(task);
  return rc;
}
