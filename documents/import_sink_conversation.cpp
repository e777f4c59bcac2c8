// The imports' sink in the reading process: every page and event is a message to the service,
// which stores and posts it (import_sink.h). What the service decides itself is not sent: the
// method, the appref and the file an event names are the order's, the page numbers of the store
// and the record's first page are the store's.
#include "documents/import_sink.h"

#include "documents/reading_conversation.h"
#include "documents/reading_process.h"
#include "service/error_text.h"
#include "service/test_settings.h"

namespace {

void send_event(reading_event_kind kind, int page, const char* file_name, const char* text) {
  reading_message_writer out;
  out.put_int(kind);
  out.put_int(page);
  out.put_int(file_name != nullptr ? 1 : 0);
  out.put_text(text != nullptr ? text : "");
  reading_send(READING_EVENT, out.bytes());
}

}  // namespace

void import_step(int page, import_step_kind kind) {
  reading_message_writer out;
  out.put_int(page);
  out.put_int(static_cast<int32_t>(kind));
  reading_send(READING_STEP, out.bytes());
  reading_begin_step();
  // Tests hold the process inside a step, to see what the service does meanwhile.
  test_hold(page == 0 ? "reading_file_step" : "reading_page_step");
}

int import_store_page(const document_info& record, const void* bytes, uint32_t size, char* error) {
  if (size > READING_PAGE_MAX_BYTES) {
    error_text_set(error, "import_store_page page of %lu bytes is larger than the %llu allowed",
                   static_cast<unsigned long>(size),
                   static_cast<unsigned long long>(READING_PAGE_MAX_BYTES));
    return 1;
  }
  // The page is not copied into the message: it follows the record as it is.
  reading_send(READING_PAGE, &record, sizeof record, bytes, size);
  return reading_receive_answer(error);
}

void import_post_page(int /*method*/, const char* /*appref*/, const char* file_name, int page) {
  send_event(READING_EVENT_PAGE, page, file_name, nullptr);
}

void import_post_error(int /*method*/, const char* /*appref*/, const char* file_name, int page,
                       const char* text) {
  send_event(READING_EVENT_ERROR, page, file_name, text);
}

void import_post_unreadable(int /*method*/, const char* /*appref*/, const char* file_name,
                            int page) {
  send_event(READING_EVENT_UNREADABLE, page, file_name, nullptr);
}

void import_post_max_pages(int /*method*/, const char* /*appref*/, const char* file_name,
                           int page) {
  send_event(READING_EVENT_MAX_PAGES, page, file_name, nullptr);
}

int import_next_page_number() { return 0; }

int import_record_file(int /*method*/, const char* /*file_name*/, int /*first_page*/, int /*pages*/,
                       const char* content_type, char* error, const file_digest* /*digest*/) {
  reading_message_writer out;
  out.put_text(content_type != nullptr ? content_type : "");
  reading_send(READING_RECORD, out.bytes());
  return reading_receive_answer(error);
}

// The service ends this process once the work has ended.
bool import_work_ended() { return false; }

// A few of each page's warnings are sent; the rest are counted, not sent.
int import_kit_warning(const char* /*file_name*/, int page, const char* operation,
                       const char* text) {
  reading_send_warning(page, operation, text);
  return 0;
}
