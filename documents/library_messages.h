// What the libraries that read files say while they read: libtiff's, libpng's and libjpeg's
// warnings and errors and Leptonica's messages, which would go to standard error one line each
// however many a file provokes (a TIFF page with thousands of unknown tags, or a PNG with thousands
// of damaged chunks, gives thousands of lines at every read of it), and the rasteriser kit's
// warnings (documents/rasterel_glue.h). A few of each scope pass (a page the reading process
// reads, a request the service serves); the rest are counted, and one line says how many were
// left out, and of which libraries, when the scope ends.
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

// The first message of libpng, libjpeg or Leptonica on the calling thread since it was last taken,
// counted or not, taken the same way, named as the tally names it ("libpng: error: ...",
// "libjpeg: ...", "Leptonica: ..."). It says why an encoder failed.
bool library_take_codec_message(char* text, size_t size);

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
// spoke ("libtiff", "leptonica", "libpng", "libjpeg"; "libraries" for the count) and the text,
// without a line end.
using library_message_sink = void (*)(const char* library, const char* text);

// Installs libtiff's warning and error handlers and Leptonica's message handler for the whole
// program, at start-up: what passes goes to sink. Each thread counts its own scope. From then on
// libjpeg's and libpng's messages come here too, whoever decodes: the program stands in front of
// the libraries' jpeg_std_error, png_create_read_struct and png_create_write_struct (which
// Leptonica and the kits call with the libraries' own handlers, printing to standard error) and
// hands them the ones below.
void library_messages_install(library_message_sink sink);
// The calling thread's scope ends: when messages were left out, one line through the sink says
// how many.
void library_messages_end_scope();

// libjpeg's output_message and libpng's warning and error functions for decoders of our own; the
// error function ends the decode as libpng's own does (png_longjmp).
struct jpeg_common_struct;
struct png_struct_def;
void library_messages_jpeg(jpeg_common_struct* info);
void library_messages_png_warning(png_struct_def* png, const char* text);
[[noreturn]] void library_messages_png_error(png_struct_def* png, const char* text);
