// The imports' sink in the service: the document store and the pulse stream (import_sink.h).
#include "documents/import_sink.h"

#include "service/pulse_events.h"
#include "service/routes.h"
#include "twain/twain_thread.h"

// Does nothing: the service runs no reading process, so no step is sent or timed here.
void import_step(int /*page*/, import_step_kind /*kind*/) {}

// Stores the page at once in format 1 with the record as its data and no extra data, and returns
// add_new_document's code.
int import_store_page(const document_info& record, const void* bytes, uint32_t size, char* error) {
  return add_new_document(1, bytes, size, &record, sizeof record, nullptr, 0, error);
}

// The store's page count and the session's count are read when the event is posted.
void import_post_page(int method, const char* appref, const char* file_name, int page) {
  post_pulse_image(method, appref, file_name, page, get_document_count(),
                   get_session_image_count());
}

void import_post_error(int method, const char* appref, const char* file_name, int page,
                       const char* text) {
  post_pulse_image_error(method, appref, file_name, page, text);
}

void import_post_unreadable(int method, const char* appref, const char* file_name, int page) {
  post_pulse_unreadable_page(method, appref, file_name, page);
}

void import_post_max_pages(int method, const char* appref, const char* file_name, int page) {
  post_pulse_max_pages(method, appref, file_name, page);
}

// The store's page count plus one, e.g. 12 stored pages give 13.
int import_next_page_number() { return get_document_count() + 1; }

int import_record_file(int method, const char* file_name, int first_page, int pages,
                       const char* content_type, char* error, const file_digest* digest) {
  file_digest taken{};
  // With no digest given, the file is read now, just after the import, and its digest is recorded.
  if (digest == nullptr) {
    // An import run here: the file's bytes as they are now, just after it read them.
    take_file_digest(file_name, &taken);
    digest = &taken;
  }
  return add_import_info(method, file_name, first_page, pages, content_type, error, digest);
}

// The import stops when the reservation's work has ended.
bool import_work_ended() { return reservation_work_ended(); }

// The warning goes to the rasteriser's log callback, whose result is returned.
int import_kit_warning(const char* file_name, int page, const char* operation, const char* text) {
  return pdfraster_log_callback(file_name, page, operation, text);
}
