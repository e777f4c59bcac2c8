/*
 * Keeps one process-wide PDF reader state: the bound export table, the single open document handle
 * with its file name and page count, the page whose images were last counted, and the last image
 * buffer handed out. Every public operation takes the recursive glue lock before it reads or
 * changes that state, so a close from another thread waits for the operation in progress. Calls go
 * in order: init, then get_page_count to open a document, then analyse_page or image_count on a
 * page in range, then get_image only for images of the counted page. Each open or close drops the
 * earlier image buffer and resets the counts. Memory the library returns goes back through
 * free_pdf_memory together with the document it came from.
 */
#include "documents/folmera_glue.h"

#include "documents/document_store.h"
#include "documents/library_exports.h"

#include "platform/library.h"
#include "service/error_text.h"
#include "service/test_settings.h"

#include <string>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// A longer path is cut to 260 characters by the snprintf that stores it.
constexpr size_t k_file_name_size = 261;

// The exports in the order they are bound.
const library_export k_exports[] = {
    LIBRARY_EXPORT(folmera_functions, folmera_open_pdf, open_pdf),
    LIBRARY_EXPORT(folmera_functions, folmera_last_error, last_error),
    LIBRARY_EXPORT(folmera_functions, folmera_free_pdf_memory, free_pdf_memory),
    LIBRARY_EXPORT(folmera_functions, folmera_page_count, page_count),
    LIBRARY_EXPORT(folmera_functions, folmera_page_image_count, page_image_count),
    LIBRARY_EXPORT(folmera_functions, folmera_page_image_buffer, page_image_buffer),
    LIBRARY_EXPORT(folmera_functions, folmera_close_pdf, close_pdf),
    LIBRARY_EXPORT(folmera_functions, folmera_page_analyse_contents, page_analyse_contents),
    LIBRARY_EXPORT(folmera_functions, folmera_open_failure, open_failure),
};

// Shared by every operation and read or written only under glue_lock.
struct folmera_state {
  // A null library field means not loaded. library_loaded tests only that field.
  folmera_functions library;
  folmera_pdf* document;
  // Empty while no document has been counted. document_open treats empty as closed.
  char file_name[k_file_name_size];
  // The upper bound of the 1-based page range that check_page_operation accepts.
  int page_count;
  // 0 when no page is counted. folmera_get_image serves only this page.
  int counted_page;
  int image_count;
  // Memory owned by the library. It goes back through free_pdf_memory with the document that
  // produced it.
  uint8_t* image_buffer;
  uint32_t image_size;
};

// folmera_unload resets the state to this value-initialised form.
folmera_state state{};
// Recursive: a holder may call the operations, and the operations call each other.
std::recursive_mutex glue_lock;

bool library_loaded() { return state.library.library != nullptr; }

// Open only with a handle and a name: a document whose count failed stays unusable until the
// next close.
bool document_open() { return state.document != nullptr && state.file_name[0] != '\0'; }

// The buffer is handed back only while its document still exists, because free_pdf_memory takes
// the document. In both cases the fields are cleared, so the caller's pointer must not be used
// afterwards.
void release_image_buffer() {
  if (state.image_buffer != nullptr && state.document != nullptr)
    state.library.free_pdf_memory(state.document, state.image_buffer);
  state.image_buffer = nullptr;
  state.image_size = 0;
}

// The buffer is released before close_pdf because releasing it needs the document handle. The
// counts are reset so that page checks and folmera_get_image refuse until the next successful
// open.
void close_open_document() {
  if (state.document == nullptr) return;
  release_image_buffer();
  state.library.close_pdf(state.document);
  state.document = nullptr;
  state.file_name[0] = '\0';
  state.page_count = 0;
  state.counted_page = 0;
  state.image_count = 0;
}

// The checks every page operation starts with: 0, or 1 with the operation's text.
int check_page_operation(const char* operation, int page, char* error) {
  if (!library_loaded()) {
    error_text_set(error, "%s : folmera not initialised", operation);
    return 1;
  }
  if (!document_open()) {
    error_text_set(error, "%s : no pdf file available", operation);
    return 1;
  }
  if (page < 1 || page > state.page_count) {
    error_text_set(error, "%s : invalid page %d, valid range 1-%d", operation, page,
                   state.page_count);
    return 1;
  }
  return 0;
}

// The library's PDFOPEN_* of an open that failed.
folmera_refusal refusal_of(int32_t reason) {
  switch (reason) {
    case PDFOPEN_PASSWORD:
      return folmera_refusal::password;
    case PDFOPEN_ENCRYPTION:
      return folmera_refusal::encryption;
    default:
      return folmera_refusal::unreadable;
  }
}

}  // namespace

// Locks the recursive glue lock, so the same thread may still call the operations. The destructor
// must run on the thread that built the hold.
folmera_document_hold::folmera_document_hold() { glue_lock.lock(); }
folmera_document_hold::~folmera_document_hold() { glue_lock.unlock(); }

plat_module load_folmera_library(const char* folder, uint32_t* windows_error) {
  return load_optional_library(FOLMERA_LIBRARY_NAME, folder, library_search::by_name,
                               windows_error);
}

// The library field is set only after every export has been bound.
int bind_folmera_functions(plat_module library, folmera_functions* table) {
  if (table == nullptr || bind_library_exports(library, k_exports, table) != 0) return 1;
  table->library = library;
  return 0;
}

int folmera_init(const char* folder, int* available, char* error) {
  // Without an error buffer, init returns 3 and touches nothing.
  if (error == nullptr) return 3;
  // Called before this function takes the lock. It closes any open document and frees an earlier
  // library, so a second init replaces the first.
  folmera_unload();
  std::lock_guard lock(glue_lock);
  folmera_functions table{};
  int rc = open_optional_library("folmera_init", FOLMERA_LIBRARY_NAME, folder,
                                 library_search::by_name, k_exports, &table, &table.library, error);
  // Reports 1 only when rc is 0 and a module is held.
  if (available != nullptr) *available = rc == 0 && table.library != nullptr ? 1 : 0;
  // The table is stored whatever rc is. Afterwards, library_loaded depends only on the table's
  // library field.
  state.library = table;
  return rc;
}

void folmera_unload() {
  std::lock_guard lock(glue_lock);
  if (library_loaded()) {
    // The document is closed before the library is freed, because close_pdf is one of the
    // library's own functions.
    close_open_document();
    plat_free_library(state.library.library);
  }
  state = folmera_state{};
}

void folmera_error_text(char* error, const char* context) {
  std::lock_guard lock(glue_lock);
  char* text = nullptr;
  // The text comes from the document's last error, so without a document only the context is
  // written.
  if (library_loaded() && state.document != nullptr)
    text = state.library.last_error(state.document);
  if (text != nullptr) {
    error_text_set(error, "%s : %s", context, text);
    // The text is library memory and is freed once it has been formatted into the caller's buffer.
    state.library.free_pdf_memory(state.document, text);
  } else {
    error_text_set(error, "%s", context);
  }
}

int folmera_get_page_count(const char* path, const char* password, int* count,
                           folmera_refusal* refusal, char* error) {
  if (error == nullptr) return 3;
  // Runs before the lock is taken, so a test pause here does not hold the glue.
  test_hold("pdf_opening");
  std::lock_guard lock(glue_lock);
  // Reset first, so every refusal made before the library is asked reports none.
  if (refusal != nullptr) *refusal = folmera_refusal::none;
  error[0] = '\0';
  if (count == nullptr) {
    error_text_set(error, "folmera_get_page_count : num_pages is null");
    return 3;
  }
  *count = 0;
  if (!library_loaded()) {
    error_text_set(error, "folmera_get_page_count : folmera not initialised");
    return 1;
  }
  if (path == nullptr || path[0] == '\0') {
    error_text_set(error, "folmera_get_page_count : filename is null or blank");
    return 3;
  }
  // The open document belongs to the reservation whose store is open: work of one that ended
  // opens nothing that would stay open into the next. Looked at under the glue's lock, which the
  // store's close takes after it marks the store closed.
  if (!work_store_open()) {
    error_text_set(error, "folmera_get_page_count : the reservation has ended");
    return 1;
  }
  // Drops the previous document and its image buffer. The recursive lock allows this nested call.
  folmera_close_document();
  state.document = state.library.open_pdf(path, password);
  if (state.document == nullptr) {
    // No handle to ask for the text: the library keeps why its open failed.
    char text[ERROR_TEXT_SIZE] = {};
    int32_t reason = state.library.open_failure(text, sizeof text);
    if (refusal != nullptr) *refusal = refusal_of(reason);
    if (text[0] != '\0')
      error_text_set(error, "folmera_get_page_count:open_pdf : %s", text);
    else
      error_text_set(error, "folmera_get_page_count:open_pdf");
    return 1;
  }
  int32_t pages = 0;
  // The file name is stored only when counting succeeds. After a failed count the handle stays
  // set, but document_open is false until the next close.
  if (state.library.page_count(state.document, &pages) == 0) {
    state.page_count = pages;
    std::snprintf(state.file_name, sizeof state.file_name, "%s", path);
    *count = pages;
    return 0;
  }
  // The handle is still open here, so the library's text for this document can be fetched.
  folmera_error_text(error, "folmera_get_page_count:open_pdf");
  return 1;
}

int folmera_analyse_page(int page, int* has_images, int* has_lines, int* has_data, char* error) {
  std::lock_guard lock(glue_lock);
  if (check_page_operation("folmera_analyse_page", page, error) != 0) return 1;
  if (has_images == nullptr || has_lines == nullptr || has_data == nullptr) {
    error_text_set(error,
                   "folmera_analyse_page : has_images == NULL || has_lines == NULL || has_data "
                   "== NULL");
    return 1;
  }
  *has_images = *has_lines = *has_data = 0;
  int32_t text = 0, paths = 0, xobjects = 0;
  if (state.library.page_analyse_contents(state.document, page, &text, &paths, &xobjects) != 0) {
    folmera_error_text(error, "pdf_analyse_page");
    return 1;
  }
  *has_data = text;
  *has_lines = paths;
  *has_images = xobjects;
  return 0;
}

int folmera_image_count(int page, int* count, char* error) {
  std::lock_guard lock(glue_lock);
  if (check_page_operation("folmera_image_count", page, error) != 0) return 1;
  if (count == nullptr) {
    error_text_set(error, "folmera_image_count : num_images == NULL");
    return 1;
  }
  *count = 0;
  int32_t images = 0;
  if (state.library.page_image_count(state.document, page, &images) != 0) {
    // A failed count clears the counted page, so folmera_get_image then refuses every page until a
    // count succeeds.
    state.counted_page = 0;
    state.image_count = 0;
    folmera_error_text(error, "folmera_image_count");
    return 1;
  }
  // Example: folmera_image_count(3) returns 2, so get_image(3, 1) and get_image(3, 2) are accepted
  // while get_image(4, 1) and get_image(3, 3) are refused.
  state.counted_page = page;
  state.image_count = images;
  *count = images;
  return 0;
}

int folmera_get_image(int page, int image, uint8_t** buffer, uint32_t* size, char* error) {
  std::lock_guard lock(glue_lock);
  if (!library_loaded()) {
    error_text_set(error, "folmera_get_image : folmera not initialised");
    return 1;
  }
  if (!document_open()) {
    error_text_set(error, "folmera_get_image : no pdf file available");
    return 1;
  }
  // The page range is not rechecked here, because only a page that passed check_page_operation can
  // become the counted page.
  if (page != state.counted_page || image < 1 || image > state.image_count) {
    error_text_set(error, "folmera_get_image : page %d not available, number available is %d", page,
                   state.counted_page);
    return 1;
  }
  if (buffer == nullptr || size == nullptr) {
    error_text_set(error, "folmera_get_image : buffer == NULL || buffer_size == NULL");
    return 1;
  }
  // Only one buffer is out at a time, so the caller's earlier pointer is invalid from here on.
  release_image_buffer();
  *buffer = nullptr;
  *size = 0;
  int32_t length = 0;
  uint8_t* tiff =
      state.library.page_image_buffer(state.document, page, image, PDFIMAGE_BUFFER_TIFF, &length);
  if (tiff == nullptr || length <= 0) {
    // A buffer that comes with a length of 0 or less is still handed back.
    if (tiff != nullptr) state.library.free_pdf_memory(state.document, tiff);
    folmera_error_text(error, "folmera_get_image");
    return 1;
  }
  state.image_buffer = tiff;
  // The length is positive here, so the cast keeps its value.
  state.image_size = static_cast<uint32_t>(length);
  *buffer = tiff;
  *size = state.image_size;
  return 0;
}

void folmera_free_image_buffer() {
  std::lock_guard lock(glue_lock);
  release_image_buffer();
}

std::string folmera_library_path() {
  return library_loaded() ? plat_library_path(state.library.library) : std::string();
}

bool folmera_available() {
  std::lock_guard lock(glue_lock);
  return library_loaded();
}

bool folmera_document_available() {
  std::lock_guard lock(glue_lock);
  return library_loaded() && document_open();
}

void folmera_close_document() {
  std::lock_guard lock(glue_lock);
  close_open_document();
}
