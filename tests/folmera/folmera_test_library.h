// The shared library loaded by name from the build's bin folder, as the service loads it, with
// its thirteen exports bound.
#pragma once

#include <string>

#include "folmera/folmera.h"
#include "platform/types.h"

namespace folmera_test {

class folmera_library {
 public:
  folmera_library();
  ~folmera_library();
  folmera_library(const folmera_library&) = delete;
  folmera_library& operator=(const folmera_library&) = delete;
  bool loaded() const { return module_ != nullptr; }
  // The folder the library was loaded from.
  static std::string folder();
  static std::string path() { return folder() + "/libfolmera.so"; }

  decltype(&folmera_open_pdf) open_pdf = nullptr;
  decltype(&folmera_close_pdf) close_pdf = nullptr;
  decltype(&folmera_page_count) page_count = nullptr;
  decltype(&folmera_page_size) page_size = nullptr;
  decltype(&folmera_page_analyse_contents) analyse = nullptr;
  decltype(&folmera_page_image_count) image_count = nullptr;
  decltype(&folmera_page_image_info) image_info = nullptr;
  decltype(&folmera_page_image_buffer) image_buffer = nullptr;
  decltype(&folmera_page_image_metadata) image_metadata = nullptr;
  decltype(&folmera_page_image_dict) image_dict = nullptr;
  decltype(&folmera_free_pdf_memory) free_memory = nullptr;
  decltype(&folmera_last_error) last_error = nullptr;
  decltype(&folmera_open_failure) open_failure = nullptr;

  // The last-error text through the export, freed; "" when there is none.
  std::string error_text(folmera_pdf* pdf);
  // A buffer export's answer as bytes, freed; empty with *ok false on NULL.
  std::string buffer(folmera_pdf* pdf, int page, int image, int kind, bool* ok = nullptr);

 private:
  plat_module module_ = nullptr;
};

// An open document of the library, closed with the object.
class library_pdf {
 public:
  library_pdf(folmera_library& library, const std::string& path)
      : library_(library), pdf_(library.open_pdf(path.c_str(), nullptr)) {}
  ~library_pdf() {
    if (pdf_) library_.close_pdf(pdf_);
  }
  library_pdf(const library_pdf&) = delete;
  library_pdf& operator=(const library_pdf&) = delete;
  folmera_pdf* get() const { return pdf_; }

 private:
  folmera_library& library_;
  folmera_pdf* pdf_;
};

}  // namespace folmera_test
