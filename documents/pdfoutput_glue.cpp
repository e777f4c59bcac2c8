/*
 * Loads a PDF writer library at run time and drives it through one file-wide state: pdfoutput_init
 * loads the library and binds its entry points, pdfoutput_new_file opens one output document, the
 * add functions append TIFF pages or a JPEG image to it, and pdfoutput_create writes the file and
 * then ends the document. Only one document is open at a time. Every call but init and end_file
 * needs the library loaded, and the add functions and create also need an open document. Each call
 * clears the caller's error buffer first.
 */
#include "documents/pdfoutput_glue.h"

#include "kits/tarvelo.h"
#include "platform/error_text.h"
#include "platform/library.h"
#include "service/error_text.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

// The copy of the output path is cut short by snprintf when longer than this less one.
constexpr size_t k_path_size = 260;

// A null library means not initialised; a null document means no output file is open.
struct pdfoutput_state {
  plat_module library;
  tvw_new_file_fn new_file;
  tvw_add_tiff_pages_fn add_tiff_pages;
  tvw_add_jpeg_fn add_jpeg;
  tvw_make_file_fn make_file;
  tvw_end_file_fn end_file;
  tvw_document* document;
  char path[k_path_size];
};

// The one instance all calls share, value-initialised so the library and the document start null.
pdfoutput_state state{};

// Looks the name up in the loaded library and casts it to the slot's function type; false when the
// library has no such symbol.
template <class F>
bool bind(F* slot, const char* name) {
  *slot = reinterpret_cast<F>(plat_library_symbol(state.library, name));
  return *slot != nullptr;
}

// The checks every operation but init and end shares.
int ready(const char* function, bool needs_document, char* error) {
  if (state.library == nullptr) {
    error_text_set(error, "%s : pdfoutput not initialised", function);
    return 1;
  }
  if (needs_document && state.document == nullptr) {
    error_text_set(error, "%s : no output file created", function);
    return 1;
  }
  return 0;
}

// The writer takes sizes as signed 32-bit numbers.
bool size_fits(size_t size) { return size <= static_cast<size_t>(INT32_MAX); }

}  // namespace

int pdfoutput_init(const char* folder, int* available, char* error) {
  if (error == nullptr) return 3;
  error[0] = '\0';
  if (available != nullptr) *available = 0;
  // A second init reloads nothing and reports the writer available.
  if (state.library != nullptr) {
    if (available != nullptr) *available = 1;
    return 0;
  }
  plat_module library = folder != nullptr ? plat_load_library_from(folder, "tarvelo.dll")
                                          : plat_load_kit_library("tarvelo.dll");
  if (library == nullptr) {
    uint32_t code = plat_last_error();
    // A library that is not found is not an error: 0 with *available left at 0.
    if (code == PLAT_ERR_MOD_NOT_FOUND) return 0;
    error_text_set(error, "pdfoutput_init error loading dll %ld %s", static_cast<long>(code),
                   system_error_text(code));
    return 1;
  }
  state.library = library;
  bool bound = bind(&state.new_file, "tvw_new_file") &&
               bind(&state.add_tiff_pages, "tvw_add_tiff_pages") &&
               bind(&state.add_jpeg, "tvw_add_jpeg") && bind(&state.make_file, "tvw_make_file") &&
               bind(&state.end_file, "tvw_end_file");
  // One missing symbol frees the library and resets the whole state, so pdfoutput_loaded answers
  // false and a later init starts over.
  if (!bound) {
    plat_free_library(library);
    state = pdfoutput_state{};
    error_text_set(error, "pdfoutput_init error getting function addresses");
    return 1;
  }
  if (available != nullptr) *available = 1;
  return 0;
}

bool pdfoutput_loaded() { return state.library != nullptr; }

int pdfoutput_new_file(const char* path, char* error) {
  if (error == nullptr) return 3;
  error[0] = '\0';
  if (int rc = ready("pdfoutput_new_file", false, error); rc != 0) return rc;
  if (path == nullptr || path[0] == '\0') {
    error_text_set(error, "pdfoutput_new_file : filename == NULL || filename[0] == '");
    return 3;
  }
  // A document still open is ended without being written; end_file clears the error buffer again.
  if (state.document != nullptr) pdfoutput_end_file(error);
  int32_t number = 0;
  // On failure the writer leaves its error code in number, which the text reports.
  state.document = state.new_file(TVW_MODE_IMAGE_PAGES, path, &number);
  if (state.document == nullptr) {
    error_text_set(error, "pdfoutput_new_file : error %d creating file %s", number, path);
    return 1;
  }
  std::snprintf(state.path, sizeof state.path, "%s", path);
  return 0;
}

int pdfoutput_add_tiff_buffer(const void* buffer, size_t buffer_size, int start_page,
                              int page_count, char* error) {
  if (error == nullptr) return 3;
  error[0] = '\0';
  if (int rc = ready("pdfoutput_add_tiff_buffer", true, error); rc != 0) return rc;
  // A size above INT32_MAX is refused with the same text, since it is cast to the writer's signed
  // 32-bit size.
  if (buffer == nullptr || buffer_size == 0 || start_page < 0 || !size_fits(buffer_size)) {
    error_text_set(error,
                   "pdfoutput_add_tiff_buffer : buffer == NULL || buffer_size == 0 || "
                   "start_page < 0");
    return 3;
  }
  int32_t rc = state.add_tiff_pages(state.document, buffer, static_cast<int32_t>(buffer_size),
                                    start_page, page_count);
  if (rc != 0) {
    error_text_set(error, "pdfoutput_add_tiff_buffer : error %d adding pages", rc);
    return 3;
  }
  return 0;
}

int pdfoutput_add_jpeg_buffer(const void* buffer, size_t buffer_size, char* error) {
  if (error == nullptr) return 3;
  error[0] = '\0';
  if (int rc = ready("pdfoutput_add_jpeg_buffer", true, error); rc != 0) return rc;
  if (buffer == nullptr || buffer_size == 0 || !size_fits(buffer_size)) {
    error_text_set(error, "pdfoutput_add_jpeg_buffer : buffer == NULL || buffer_size == 0");
    return 3;
  }
  int32_t rc = state.add_jpeg(state.document, buffer, static_cast<int32_t>(buffer_size));
  if (rc != 0) {
    error_text_set(error, "pdfoutput_add_jpeg_buffer : error %d adding pages", rc);
    return 3;
  }
  return 0;
}

int pdfoutput_create(char* error) {
  if (error == nullptr) return 3;
  error[0] = '\0';
  if (int rc = ready("pdfoutput_create", true, error); rc != 0) return rc;
  // The writer leaves the system's word on a file it could not create or write (a full disk) where
  // the system put it.
  errno = 0;
  // errno is zeroed just before, so a nonzero value afterwards was set during make_file.
  int32_t rc = state.make_file(state.document);
  if (rc != 0) {
    int system = errno;
    // The system's text is added only for the writer's create and write errors with errno set;
    // other codes get the number alone.
    if ((rc == TVW_ERR_CREATE || rc == TVW_ERR_WRITE) && system != 0) {
      uint32_t code = plat_error_from_errno(system);
      error_text_set(error, "pdfoutput_create : error %d creating file (%ld) %s", rc,
                     static_cast<long>(code), system_error_text(code));
    } else {
      error_text_set(error, "pdfoutput_create : error %d creating file", rc);
    }
    return 1;
  }
  // After a successful write the document is ended, so the next file needs pdfoutput_new_file; on
  // failure it stays open.
  return pdfoutput_end_file(error);
}

int pdfoutput_end_file(char* error) {
  if (error == nullptr) return 3;
  error[0] = '\0';
  // With no document open this only clears the path and returns 0.
  if (state.document != nullptr && state.end_file != nullptr) state.end_file(&state.document);
  state.document = nullptr;
  state.path[0] = '\0';
  return 0;
}
