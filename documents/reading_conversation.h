// What the service and its reading process (quill_scan_reader) say to each other, and the limits
// the process is held to.
//
// The service reads no file from outside itself: every import task has the files it imports read
// in quill_scan_reader, started from the executable's folder with the conversation (a local
// socket) on its standard input and output and its standard error on a pipe back to the service.
// The process holds itself to its limits before it loads anything that reads a file, loads the
// PDF libraries the service loaded, and runs the file import (documents/file_import.h) for each
// file it is ordered to read: every page it would store and every event it would post comes to
// the service as a message (documents/import_sink.h), and the service stores the page and posts
// the event itself. A page that passes a limit ends the process, not the service: the service
// names that page, and has a new process go on with the page after it.
//
// Every message is a head (its kind and the length of what follows, both 32-bit in the machine's
// order: both ends are on one machine) and that many bytes. Numbers are 32-bit, texts a 32-bit
// length and their bytes.
//   service -> process: READING_ORDER for each file; READING_ANSWER after READING_PAGE and
//                       READING_RECORD.
//   process -> service: READING_DIGEST of the file's bytes when the order asks for it, before
//                       its import; READING_STEP before each step of the work; READING_PAGE,
//                       READING_EVENT, READING_RECORD, READING_WARNING and
//                       READING_WARNINGS_LEFT_OUT as the import goes; READING_DONE at the end of
//                       each file; READING_SETUP_FAILED instead when it cannot begin;
//                       READING_SPENT when its lifetime's processor time cannot give the next step
//                       its own, after which it ends.
#pragma once

#include "documents/document_store.h"
#include "documents/page_cost.h"

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* READING_PROCESS_PROGRAM = "quill_scan_reader";

// Defined where the build runs under AddressSanitizer, which holds the process to its limit its
// own way (below).
#if defined(__SANITIZE_ADDRESS__)
#define READING_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define READING_SANITIZED 1
#endif
#endif

enum reading_message_kind : uint32_t {
  READING_ORDER = 1,     // reading_order
  READING_ANSWER = 2,    // number: the result; text: the failure's text
  READING_STEP = 10,     // number: the page (0: the file's own work); number: import_step_kind
  READING_PAGE = 11,     // the page's document_info (32 bytes), then the encoded page
  READING_EVENT = 12,    // number: reading_event_kind; number: the page; number: whether the event
                         // names the file (else none); text: the failure's text
  READING_RECORD = 13,   // text: the content type of the file's record
  READING_WARNING = 14,  // number: the page; text: the operation; text: the warning
  READING_DONE = 15,     // numbers: the result, the pages, the budget flag; text: error
  READING_SETUP_FAILED = 16,  // text
  READING_SPENT = 17,         // nothing: the step announced last cannot begin (see below)
  // number: the page; number: its warnings not sent (a few of each page are sent, the rest are
  // counted: documents/library_messages.h)
  READING_WARNINGS_LEFT_OUT = 18,
  // numbers: the bytes it covers (high 32 bits, then low); text: the file's SHA-256, 32 bytes.
  // Sent only for a file read whole (file_digest.h).
  READING_DIGEST = 19,
};

enum reading_event_kind : int32_t {
  READING_EVENT_PAGE = 1,        // a page stored
  READING_EVENT_ERROR = 2,       // a file or page that could not be imported, with a text
  READING_EVENT_UNREADABLE = 3,  // the same, with the standard text
  READING_EVENT_MAX_PAGES = 4,   // the budget stopped the file
};

struct reading_message_head {
  uint32_t kind;
  uint32_t length;
};

// The longest message but a page; a page is as long as PAGE_DECODED_MAX_BYTES at most.
inline constexpr uint32_t READING_TEXT_MAX = 65536;
inline constexpr uint64_t READING_PAGE_MAX_BYTES = PAGE_DECODED_MAX_BYTES;

// A file to read: the import's arguments, where it goes on (import_resume), and the libraries to
// load (their files, as the service loaded them; empty: not loaded).
struct reading_order {
  int32_t method = 0;
  bool has_appref = false;
  std::string appref;
  std::string path;
  int32_t max_pages = 0;
  int32_t first_page = 1;
  int32_t stored_before = 0;
  uint64_t stored_bytes_before = 0;  // what those pages took in the store
  int32_t dpi = 0;
  int32_t bpp = 0;
  int32_t images = 0;
  // The processor time each step may take (READING_STEP_CPU_SECONDS, shortened only for tests).
  int32_t step_cpu_seconds = 0;
  // Whether the digest of the file's bytes is wanted: the first process that reads a file takes
  // it, at the file's own step; one that goes on with the file after another ended does not.
  bool take_digest = false;
  std::string rasteriser_kit;
  std::string pdf_reader;
};

// The numbers and texts of a message, in order.
class reading_message_writer {
 public:
  void put_int(int32_t value);
  void put_text(std::string_view text);
  void put_bytes(const void* bytes, size_t size);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

class reading_message_reader {
 public:
  explicit reading_message_reader(std::string_view bytes) : rest_(bytes) {}
  int32_t take_int();
  std::string take_text();
  // Whether every field was there, and nothing after the last.
  bool whole() const { return ok_ && rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

// The order as a message's bytes (without its head), and back: false when the bytes are no order.
std::string reading_order_encode(const reading_order& order);
bool reading_order_decode(std::string_view bytes, reading_order* order);

// The limits the process holds itself to, hard ones, before it loads anything that reads a file.
// Its memory: the page budget plus what the program itself takes with its libraries (Leptonica
// and its codecs, the PDF reader, the kit with poppler and its fonts) loaded and a small page
// read; the figure leaves room above what was measured. The Release build holds its address space
// to it (RLIMIT_AS); AddressSanitizer cannot run under an address-space limit, so a sanitized build
// has AddressSanitizer end the process once its resident memory passes it (hard_rss_limit_mb).
inline constexpr uint64_t READING_PROCESS_OWN_BYTES = UINT64_C(64) << 20;
inline constexpr uint64_t READING_PROCESS_MEMORY_LIMIT =
    PAGE_DECODED_MAX_BYTES + READING_PROCESS_OWN_BYTES;
// The processor time a step (a page, or the file's own work) may take, counted afresh for each
// (RLIMIT_CPU): the system ends the process past it (SIGXCPU), however busy the machine is. A long
// wait of the service, capped for tests by QUILL_SCAN_TEST_WAIT_MS (rounded up to whole seconds).
inline constexpr uint32_t READING_STEP_CPU_SECONDS = 60;
// How long the service waits for a process that does no work: it neither runs nor gains processor
// time, and says nothing (it waits on something that never comes). A process that works is held
// by its processor time instead, so that a slow or busy machine costs no page. Also a long wait,
// capped the same way.
inline constexpr uint32_t READING_IDLE_WAIT_MS = READING_STEP_CPU_SECONDS * 1000;
// The processor time a process may take in its whole life, in steps: a step's limit is renewed
// below it (RLIMIT_CPU's soft limit), and the cap itself is the hard limit, which a process can
// lower but never raise, so that a process that takes over its own limits still ends. A step
// that cannot have its whole time under the cap does not begin: the process says so
// (READING_SPENT) and ends, and a new process goes on from that step's page, which loses
// nothing. Four steps: a new process has the time for the file's own work, its first page read
// and rendered (each step's limit is its time used, rounded up to whole seconds, plus the step's
// time), and so always gets past the page it began with.
inline constexpr uint32_t READING_PROCESS_CPU_STEPS = 4;
// The service measures each step's processor time itself too (the process's user and system time
// as the system counts it), from the step's message on, and ends a process past the step's time
// plus this: the second the process rounds its own limit up by, and half a second for the system
// to end a process at its own limit first.
inline constexpr uint32_t READING_STEP_GRACE_MS = 1500;

// Where the work of a file stands, as its steps have told: the page, and the kinds of work
// (import_step_kind, one bit each) begun for it. Only a step that moves the work forward renews
// the step's processor time and the service's wait: one of a later page, or of a kind of work not
// yet begun for the same page. A page's read begins its work afresh, so that a render announced
// before the page was read (the combined PDF road announces the next page's render once a page
// is stored, then reads that page) still has a step of its own after the read. A step repeated,
// or of an earlier page, renews nothing.
struct reading_position {
  int32_t page = 0;
  uint32_t kinds = 0;
};
// Whether the step (page, kind) moves the work forward from *at; *at then moves to it.
bool reading_step_forward(reading_position* at, int32_t page, int32_t kind);

// How the process ends when it does not finish: its order could not be read or its libraries
// could not be loaded (after READING_SETUP_FAILED), the service went away or said what the
// process does not understand, or (Release build) an allocation failed under its memory limit.
inline constexpr int READING_EXIT_SETUP = 2;
inline constexpr int READING_EXIT_CONVERSATION = 3;
inline constexpr int READING_EXIT_MEMORY = 4;
// It ended after READING_SPENT.
inline constexpr int READING_EXIT_SPENT = 5;
// AddressSanitizer looks at the resident memory only every 100 ms, and the process grows meanwhile
// by as much as the machine allocates in that time (hundreds of MiB on a fast one): it is asked to
// end the process this much below the limit, which keeps it near the limit, though not within it.
// Only the Release build's address-space limit is exact.
inline constexpr uint64_t READING_SANITIZER_LIMIT_MARGIN = UINT64_C(64) << 20;
// What AddressSanitizer writes when the process passes hard_rss_limit_mb, before it ends it.
inline constexpr std::string_view READING_SANITIZER_MEMORY_REPORT = "hard rss limit exhausted";
