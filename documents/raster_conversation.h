// What the rasteriser glue and its rasterising process (quill_scan_raster) say to each other, and
// the limits the process is held to.
//
// The glue renders no page in the service: it starts quill_scan_raster from the executable's
// folder with the conversation (a local socket) on its standard input and output and its standard
// error on a pipe back to the glue. The process reads its first order, holds itself to its limits,
// loads the kit the glue loaded and converts the pages; each page comes to the glue, which hands
// it to its page callback and sends the answer back for the kit. The process then waits for the
// next order: the glue keeps it for the rasterisings of one document (the default road renders a
// document's pages one at a time) and ends the conversation when the document is done, or ends
// the process at once when a page passes a limit or the work is stopped.
//
// Every message is a head (its kind and the length of what follows, both 32-bit in the machine's
// order: both ends are on one machine) and that many bytes.
//   glue -> process: RASTER_ORDER for each rasterising; after each RASTER_PAGE, RASTER_SEND_ROWS
//                    (the rows are wanted) or RASTER_ANSWER (the page is not taken: the answer
//                    for the kit); after the rows, RASTER_ANSWER.
//   process -> glue: RASTER_WARNING any time; RASTER_PAGE, then RASTER_ROWS when asked;
//                    RASTER_DONE with the kit's result at the end of each order;
//                    RASTER_SETUP_FAILED instead when the process cannot begin.
#pragma once

#include "documents/page_cost.h"

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* RASTER_PROCESS_PROGRAM = "quill_scan_raster";

// Defined where the build runs under AddressSanitizer, which holds the process to its limit its
// own way (below).
#if defined(__SANITIZE_ADDRESS__)
#define RASTER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RASTER_SANITIZED 1
#endif
#endif

enum raster_message_kind : uint32_t {
  RASTER_ORDER = 1,
  RASTER_SEND_ROWS = 2,
  RASTER_ANSWER = 3,         // int32: the page callback's answer
  RASTER_WARNING = 10,       // the text
  RASTER_PAGE = 11,          // int32 width, height, bytes per pixel
  RASTER_ROWS = 12,          // the page's rows, top first, without padding
  RASTER_DONE = 13,          // int32: rk_convert's result
  RASTER_SETUP_FAILED = 14,  // the text
};

struct raster_message_head {
  uint32_t kind;
  uint32_t length;
};

// The longest text or order a message carries; rows are as long as their page.
inline constexpr uint32_t RASTER_TEXT_MAX = 65536;

// What the process is to do: the kit to load, the file, the passwords and rk_convert's arguments.
struct raster_order {
  std::string kit_path;
  std::string pdf_path;
  std::string user_password;
  std::string owner_password;
  int32_t mode = 0;
  int32_t dpi = 0;
  int32_t first_page = 0;
  int32_t last_page = 0;
  // The processor time each page may take (RASTER_PAGE_CPU_SECONDS, shortened only for tests).
  int32_t page_cpu_seconds = 0;
};

// The order as a message's bytes (without its head), and back: false when the bytes are no order.
std::string raster_order_encode(const raster_order& order);
bool raster_order_decode(std::string_view bytes, raster_order* order);

// Bytes of one row of a page handed over with bytes_per_pixel (0: 1-bit rows), or 0 for a
// bytes_per_pixel the kit never gives.
uint64_t raster_row_bytes(int32_t width, int32_t bytes_per_pixel);

// The limits the process holds itself to before it loads the kit.
// Its memory: the page budget plus what the program itself takes with the kit, poppler and their
// libraries (fonts among them) loaded and a small page rendered, measured at 22 MiB of address
// space in the Release build and 23 MiB resident in the sanitized build; the figure leaves room
// above both. The Release build holds its address space to it (RLIMIT_AS); AddressSanitizer
// cannot run under an address-space limit, so a sanitized build holds its resident memory to it
// instead (hard_rss_limit_mb).
inline constexpr uint64_t RASTER_PROCESS_OWN_BYTES = UINT64_C(64) << 20;
inline constexpr uint64_t RASTER_PROCESS_MEMORY_LIMIT =
    PAGE_DECODED_MAX_BYTES + RASTER_PROCESS_OWN_BYTES;
// The processor time a page may take, counted afresh for each page (RLIMIT_CPU): the system ends
// the process past it (SIGXCPU), however busy the machine is. A long wait of the service, capped
// for tests by QUILL_SCAN_TEST_WAIT_MS (rounded up to whole seconds).
inline constexpr uint32_t RASTER_PAGE_CPU_SECONDS = 60;
// How long the glue waits for a process that does no work: it neither runs nor gains processor
// time, and says nothing (it waits on something that never comes). A process that works is held
// by its processor time instead, so that a slow or busy machine costs no page. Also a long wait,
// capped the same way.
inline constexpr uint32_t RASTER_PAGE_WAIT_MS = RASTER_PAGE_CPU_SECONDS * 1000;

// How the process ends when it does not finish: its order could not be read or its kit could
// not be loaded (after RASTER_SETUP_FAILED), the glue went away, or (Release build) an allocation
// failed under its memory limit.
inline constexpr int RASTER_EXIT_SETUP = 2;
inline constexpr int RASTER_EXIT_CONVERSATION = 3;
inline constexpr int RASTER_EXIT_MEMORY = 4;
// AddressSanitizer looks at the resident memory only every 100 ms, and the process grows meanwhile
// by as much as the machine allocates in that time (hundreds of MiB on a fast one): it is asked to
// end the process this much below the limit, which keeps it near the limit, though not within it.
// Only the Release build's address-space limit is exact.
inline constexpr uint64_t RASTER_SANITIZER_LIMIT_MARGIN = UINT64_C(64) << 20;
// What AddressSanitizer writes when the process passes hard_rss_limit_mb, before it ends it.
inline constexpr std::string_view RASTER_SANITIZER_MEMORY_REPORT = "hard rss limit exhausted";
