/*
 * Loads the folmera shared library on construction and binds each of its thirteen exports by name
 * into the public pointers. If the module or any symbol cannot be found, the module is freed and
 * loaded() turns false, so callers must check it first. error_text and buffer copy memory the
 * library returned into strings and release it through the library's own free export.
 */
#include "folmera_test_library.h"

#include <cstdlib>

#include "platform/library.h"

namespace folmera_test {

std::string folmera_library::folder() {
  const char* bin = getenv("QUILL_TEST_BIN");
  // QUILL_TEST_BIN wins when set and non-empty; otherwise the bin folder beside the executable's
  // parent folder.
  return bin && *bin ? bin : plat_executable_folder() + "/../bin";
}

folmera_library::folmera_library() {
  module_ = plat_load_library_from(folder().c_str(), "folmera");
  if (!module_) return;
  struct row {
    const char* name;
    void** slot;
  } rows[] = {
      {"folmera_open_pdf", reinterpret_cast<void**>(&open_pdf)},
      {"folmera_close_pdf", reinterpret_cast<void**>(&close_pdf)},
      {"folmera_page_count", reinterpret_cast<void**>(&page_count)},
      {"folmera_page_size", reinterpret_cast<void**>(&page_size)},
      {"folmera_page_analyse_contents", reinterpret_cast<void**>(&analyse)},
      {"folmera_page_image_count", reinterpret_cast<void**>(&image_count)},
      {"folmera_page_image_info", reinterpret_cast<void**>(&image_info)},
      {"folmera_page_image_buffer", reinterpret_cast<void**>(&image_buffer)},
      {"folmera_page_image_metadata", reinterpret_cast<void**>(&image_metadata)},
      {"folmera_page_image_dict", reinterpret_cast<void**>(&image_dict)},
      {"folmera_free_pdf_memory", reinterpret_cast<void**>(&free_memory)},
      {"folmera_last_error", reinterpret_cast<void**>(&last_error)},
      {"folmera_open_failure", reinterpret_cast<void**>(&open_failure)},
  };
  for (const row& r : rows) {
    *r.slot = plat_library_symbol(module_, r.name);
    if (!*r.slot) {
      plat_free_library(module_);
      module_ = nullptr;
      return;
    }
  }
}

folmera_library::~folmera_library() {
  if (module_) plat_free_library(module_);
}

std::string folmera_library::error_text(folmera_pdf* pdf) {
  char* text = last_error(pdf);
  if (!text) return "";
  std::string copy = text;
  free_memory(pdf, text);
  return copy;
}

// length is read only when bytes is non-null. A NULL answer gives "" and, when ok is given, false.
std::string folmera_library::buffer(folmera_pdf* pdf, int page, int image, int kind, bool* ok) {
  int32_t length = -1;
  uint8_t* bytes = image_buffer(pdf, page, image, kind, &length);
  if (ok) *ok = bytes != nullptr;
  if (!bytes) return "";
  std::string copy(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  free_memory(pdf, bytes);
  return copy;
}

}  // namespace folmera_test
