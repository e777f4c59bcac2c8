// What the libraries that read files say while they read: libtiff's warnings and errors and
// Leptonica's messages, which would go to standard error one line each however many a file
// provokes (a TIFF page with thousands of unknown tags gives thousands of lines at every read of
// it), and the rasteriser kit's warnings (documents/rasterel_glue.h). A few of each scope pass
// (a page the reading process reads, a request the service serves); the rest are counted, and
// one line says how many were left out when the scope ends.
#pragma once

#include <cstddef>
#include <cstdint>

// The messages of one scope that pass.
inline constexpr uint64_t LIBRARY_MESSAGES_PER_SCOPE = 8;

// The first libtiff error reported on the calling thread since it was last taken, counted or not
// (through the handlers library_messages_install installs), taken: true with its text in `text`
// (cut to `size`; text may be nullptr only to forget it), or false (text empty) when there was
// none. It says why a page did not decode.
bool library_take_tiff_error(char* text, size_t size);

// The messages of one scope: the first `passed` pass, the rest are counted.
class message_tally {
 public:
  explicit message_tally(uint64_t passed = LIBRARY_MESSAGES_PER_SCOPE) : passed_(passed) {}
  // Whether the next message passes; one that does not is counted.
  bool pass() { return ++seen_ <= passed_; }
  // Messages of the scope left out before they came here (the reading process's own count).
  void add_left_out(uint64_t count) { left_out_before_ += count; }
  // The scope ends: how many of its messages were left out; the next scope begins.
  uint64_t end_scope();

 private:
  uint64_t passed_;
  uint64_t seen_ = 0;
  uint64_t left_out_before_ = 0;
};

// Where the messages that pass go, and the line that counts those left out: the library that
// spoke ("libtiff", "leptonica"; "libraries" for the count) and the text, without a line end.
using library_message_sink = void (*)(const char* library, const char* text);

// Installs libtiff's warning and error handlers and Leptonica's message handler for the whole
// program, at start-up: what passes goes to sink. Each thread counts its own scope.
void library_messages_install(library_message_sink sink);
// The calling thread's scope ends: when messages were left out, one line through the sink says
// how many.
void library_messages_end_scope();
