// Where the imports' pages, events and records go. The file import (file_import.cpp and its PDF
// roads) runs in two programs and calls only these functions for what leaves it:
// - in the service and its unit tests (import_sink_store.cpp), they are the document store and
//   the pulse stream, as a page stored or an event posted at once;
// - in the reading process (import_sink_conversation.cpp), they are messages to the service,
//   which stores the page and posts the event itself; the answers the import needs (the store's
//   result) come back over the same conversation.
// Each program links exactly one of the two.
#pragma once

#include "documents/document_store.h"

#include <cstdint>

// What the work of a step is, for the text that names a page the work never finished.
enum class import_step_kind : int32_t {
  file = 0,    // the file's own work: its header, page count, the walk to a page
  read = 1,    // a page decoded or taken as it is
  render = 2,  // a page rendered
};

// The page whose work begins now (0: the file's own work). The reading process holds each step
// to its own processor time, and the service names the page when the step never ends.
void import_step(int page, import_step_kind kind);

// Stores one encoded page with its record (format 1, no extra data): 0, or the store's code with
// its text in error.
int import_store_page(const document_info& record, const void* bytes, uint32_t size, char* error);

// The page event of a stored page (the store's page count and the session's go with it), and the
// failure events of a file or page.
void import_post_page(int method, const char* appref, const char* file_name, int page);
void import_post_error(int method, const char* appref, const char* file_name, int page,
                       const char* text);
void import_post_unreadable(int method, const char* appref, const char* file_name, int page);
void import_post_max_pages(int method, const char* appref, const char* file_name, int page);

// The number the store gives the next page (its page count + 1), for the import record.
int import_next_page_number();
// The record of a file that gave pages: add_import_info's result. The record keeps the digest of
// the file's bytes as the import read them: the given one (the reading process's, which it took at
// the file's own step and sent ahead of its pages); without one the store's sink takes it from the
// file now, and the reading process's sends none (it sent its own).
int import_record_file(int method, const char* file_name, int first_page, int pages,
                       const char* content_type, char* error, const file_digest* digest = nullptr);

// Whether the work that runs the import has ended (the reservation ended, the service stops): the
// import stops before the next page.
bool import_work_ended();

// A warning of the PDF rasteriser kit, for the debug log.
int import_kit_warning(const char* file_name, int page, const char* operation, const char* text);
