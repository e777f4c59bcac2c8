// The service's own pages (scans, transforms) into the store: encoded as the imports encode theirs,
// and stored at once.
#include "documents/document_store.h"
#include "documents/file_import.h"

int store_page_image(Pix* image, const page_storing& how, document_info* info, char* error,
                     int32_t* new_index) {
  document_info own{};
  document_info* record = info != nullptr ? info : &own;
  encoded_page page;
  if (int rc = encode_page_image(image, how, record, &page, error); rc != 0) return rc;
  return add_new_document(1, page.data(), static_cast<uint32_t>(page.size), record, sizeof *record,
                          nullptr, 0, error, new_index);
}

int have_acquired_file_image(Pix* image, document_info* info, char* error, int32_t* new_index) {
  return store_page_image(image, imported_page_storing(image), info, error, new_index);
}
