// The reservation's document store: every page of the reservation in one hidden temporary file
// that vanishes with its handle (also when the process dies), the in-memory page table that says
// where each page's record lies, the named outputs, the records of imported files and the start
// of the current acquisition session. One store per process, guarded by one lock.
//
// A page record is the page description (info size bytes), the encoded page, then optional extra
// data, appended with no header or padding. Positions are 32-bit: the store file never grows past
// 4 GiB - 1 bytes.
//
// Indexes are 0-based (the HTTP API's page and import numbers minus 1). Operations that take an
// error buffer (ERROR_TEXT_SIZE bytes) write their failure text there and return 0 done,
// 1 failure, 2 out of memory, 3 invalid or missing argument, 4 invalid request.
#pragma once

#include "documents/file_digest.h"
#include "platform/types.h"

#include <cstddef>
#include <cstdint>

// The page description every caller stores first in a record: eight little-endian 32-bit numbers.
struct document_info {
  int32_t width;   // pixels per row
  int32_t length;  // rows
  int32_t bits_per_sample;
  int32_t samples_per_pixel;
  int32_t xresolution;  // dots per inch
  int32_t yresolution;
  int32_t encoding;     // DOCUMENT_ENCODING_*
  int32_t compression;  // the TIFF compression code (tag 259) for TIFF pages, else 0
};
static_assert(sizeof(document_info) == 32);

inline constexpr int32_t DOCUMENT_ENCODING_JPEG = 1;
inline constexpr int32_t DOCUMENT_ENCODING_PNG = 2;
inline constexpr int32_t DOCUMENT_ENCODING_TIFF = 3;

// Where one page's record lies in the store file.
struct image_extent {
  uint32_t record_offset;
  int32_t format;           // as given when stored (> 0)
  int32_t info_size;        // bytes of page description at the start of the record
  int32_t extra_data_size;  // bytes of extra data at the end of the record
  uint32_t page_byte_size;  // bytes of the encoded page
};

inline constexpr int32_t OUTPUT_FORMAT_TIFF = 1;
inline constexpr int32_t OUTPUT_FORMAT_PDF = 2;

// A named output document. A record with a name and no file is a closed output whose slot a later
// output of the same name reuses.
struct output_record {
  char* name;        // compared case-sensitively
  int32_t format;    // OUTPUT_FORMAT_*
  plat_handle file;  // delete-on-close; nullptr once closed
};

// One imported file; copied out whole.
struct import_info {
  int32_t method_id;  // the route's method id of the request that imported the file
  char file_name[260];
  int32_t start_image;  // 1-based number of the file's first stored page
  int32_t num_images;
  char content_type[32];
  uint32_t last_write_low;  // the file's last write as a file time: low 32 bits, then high
  uint32_t last_write_high;
  uint32_t file_size_high;  // the file's size: high 32 bits first
  uint32_t file_size_low;
  uint64_t volume;  // which file it was: its volume and its number there (plat_file_info)
  uint64_t file_index;
  file_digest digest;               // of its bytes, as its import read them
  int32_t image_data_size;          // always 0 for imported files
  const char* extended_image_info;  // always nullptr for imported files
};

// Life of the store. init: 0; 1 the lock could not be made; 2 out of memory; a store already
// initialised is left as it is (0). A first init removes the temporary files of the store's
// naming that no process claims: what an earlier run that was killed left behind. The path buffer,
// when given, receives the store file's path if it fits (the file itself has already left its
// folder).
int init_document_store(const char* caller, char* error);
int open_document_store(char* error, char* path, size_t path_size);
// Closes the store file (deleting it), every output file, the PDF reader's open document, and
// empties the page, output and import tables. It waits for the store lock as long as it takes,
// so that a store never stays open behind a reservation that ended: 0 closed (or nothing was
// open); 1 only when the lock cannot be waited on at all, with the store still open (error may
// be nullptr).
int close_document_store(char* error);
void free_document_store();

// Pages. new_index, when given, receives the new page's index, taken under the store's lock: the
// page count read afterwards may already include pages another thread stored.
int add_new_document(int32_t format, const void* doc_data, uint32_t num_doc_bytes, const void* info,
                     int32_t info_size, const void* data, int32_t num_data_bytes, char* error,
                     int32_t* new_index = nullptr);
// A record whose page comes a piece at a time from elsewhere (the reading process): its place in
// the file is set aside under the lock, its page is written there without the lock, however slowly
// it comes, and the page joins the store when its record is whole. A reservation that ended
// meanwhile takes no page of its work (end_document_append fails as with no store); a place given
// up leaves a gap in the file, which is cut off when it lies at the file's end. 0 with the place
// in *append; the codes of add_new_document.
struct document_append {
  uint64_t generation = 0;  // the store the place was set aside in
  uint64_t offset = 0;      // where its record begins
  int32_t info_size = 0;
  uint32_t page_size = 0;
  plat_handle file = nullptr;  // the place's own handle on the store file
};
int begin_document_append(int32_t info_size, uint32_t num_doc_bytes, document_append* append,
                          char* error);
// Bytes of the page at `at` within it.
int write_document_append(const document_append& append, uint32_t at, const void* bytes,
                          uint32_t size, char* error);
// The record (format, its description) is written and the page joins the store; the place is
// closed either way.
int end_document_append(document_append* append, int32_t format, const void* info, char* error,
                        int32_t* new_index = nullptr);
void abandon_document_append(document_append* append);
// The page count; 0 while no store file is open.
int get_document_count();
// The page byte size is required; the other outs may be nullptr.
int get_document_size(int index, int32_t* format, uint32_t* page_byte_size, int32_t* info_size,
                      int32_t* extra_data_size, char* error);
// The page's first min(buffer_size, page byte size) bytes.
int get_document(int index, void* buffer, uint32_t buffer_size, char* error);
// The page's description; buffer_size bytes are zero-filled first.
int get_document_info(int index, void* buffer, uint32_t buffer_size, char* error);
// length in: bytes wanted, out: bytes read, cut at the page's end (0 at the very end).
int read_document_bytes(int index, void* buffer, uint32_t* length, uint32_t offset, char* error);
// number is 1-based: 0, or 4 with "<name> : number cannot be <= 0" / "<name> invalid number".
int check_image_number(const char* name, int number, char* error);

// Work for one reservation (a scan, an import task, a request) binds its thread to the store
// open when it begins: from then on that thread's pages, import records, outputs and session go
// into that store only, never into one that a later reservation opened meanwhile (they fail as
// with no store), and its reads of pages and outputs find nothing in such a store either. With no
// store open the work binds to none. Threads never bound use whatever is open. Returns the
// binding it replaced, for restore_thread_store_binding (0: unbound).
uint64_t bind_thread_to_store();
void restore_thread_store_binding(uint64_t binding);
// Whether the store the calling thread's work is bound to is still the open one (always, for a
// thread never bound). Reads no lock: a close is seen at once.
bool work_store_open();

// Acquisition sessions: the pages stored since a scan or an import began. Work bound to another
// reservation's store leaves the open store's session alone.
void start_acquire_session();
void end_acquire_session();
int get_session_image_count();          // 0 when no session runs
int get_session_image_count_or_none();  // -1 when no session runs
// The session as it stands, so that work run in the middle of another session (an import task
// between the pages of a scan) can give it back afterwards as it found it: resume restores that
// session, its count going on from where it stood, without the pages stored meanwhile; a mark
// taken with no session, or of a store that has closed since, ends the session.
struct acquire_session_mark {
  uint64_t generation = 0;  // the store open at the mark (0: none)
  int32_t session_start = -1;
  int32_t page_count = 0;
};
acquire_session_mark mark_acquire_session();
void resume_acquire_session(const acquire_session_mark& mark);

// Outputs. get_new_output_filename makes a new empty file in the temporary folder and hands its
// path over as a malloc'd copy that the caller frees, with *claim, the handle that claims the file
// (plat_temp_file_claimed). The file stays until add_output takes it over or the caller deletes
// it; a companion the caller makes beside it (the path, "." and a suffix) likewise. The caller
// closes the claim only once neither has a name any more: whatever a killed process leaves is
// then unclaimed, and the next init_document_store removes it. add_output opens the finished
// file delete-on-close: from then on it lives exactly as long as its output.
int get_new_output_filename(char** path, plat_handle* claim, char* error);
int add_output(const char* name, const char* path, int32_t format, char* error);
// An unknown name gives 0 with *file nullptr and *format 0; either out may be nullptr, not both.
// The handle stays the store's: it is closed with its output.
int get_output_handle_format(const char* name, plat_handle* file, int32_t* format, char* error);
// Closes the output's file (deleting it); the name and format stay. Unknown names: 0.
int close_output_handle(const char* name, char* error);

// Imported files. A record describes the file its name leads to when the record is added (a link
// followed): its size, last write and identity, and keeps the digest of the bytes the import read
// when one is given. The file is sent again only while it keeps its identity and size and its
// bytes give that digest (without one, never).
int add_import_info(int32_t method_id, const char* file_name, int32_t start_image,
                    int32_t num_images, const char* content_type, char* error,
                    const file_digest* digest = nullptr);
int get_import_count();
// 0 and a copy of the record; 1 for no out record, an index outside 0 to count - 1 or the lock
// not taken, with the reason in error when one is given.
int get_import_info(int index, import_info* record, char* error = nullptr);
// index is the API number - 1: 0, or 1 with "<name> : number cannot be <= 0" /
// "<name> : invalid number".
int check_import_number(const char* name, int index, char* error);
