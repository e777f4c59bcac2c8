#include "documents/library_messages.h"

#include <dlfcn.h>
#include <leptonica/allheaders.h>
#include <png.h>
#include <tiffio.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// After <cstdio>: libjpeg's header needs FILE and size_t declared.
#include <jpeglib.h>

namespace {

// A message as it is handed on; longer ones are cut.
constexpr size_t k_message_size = 512;

std::atomic<library_message_sink> sink{nullptr};
thread_local message_tally scope_tally;

// The libraries that speak here, in the order the count line names them.
enum class speaker : unsigned { libtiff, leptonica, libpng, libjpeg };
constexpr const char* k_speaker_names[] = {"libtiff", "Leptonica", "libpng", "libjpeg"};
// Those of the scope whose messages were left out: a bit each.
thread_local unsigned scope_left_out_of = 0;

// Whether the next message of the library passes; what does not pass is not even formatted.
bool passes(speaker library) {
  if (scope_tally.pass()) return true;
  scope_left_out_of |= 1u << static_cast<unsigned>(library);
  return false;
}

void hand_on(const char* library, const char* text) {
  if (library_message_sink to = sink.load(); to != nullptr) to(library, text);
}

void tiff_message(const char* module, const char* format, va_list arguments, bool warning) {
  if (!passes(speaker::libtiff)) return;
  char text[k_message_size];
  int prefix = std::snprintf(text, sizeof text, "%s%s", module != nullptr ? module : "",
                             module != nullptr ? ": " : "");
  if (warning && prefix >= 0 && static_cast<size_t>(prefix) < sizeof text)
    prefix += std::snprintf(text + prefix, sizeof text - static_cast<size_t>(prefix), "Warning, ");
  if (prefix >= 0 && static_cast<size_t>(prefix) < sizeof text)
    std::vsnprintf(text + prefix, sizeof text - static_cast<size_t>(prefix), format, arguments);
  hand_on("libtiff", text);
}

void tiff_warning(thandle_t /*client*/, const char* module, const char* format, va_list arguments) {
  tiff_message(module, format, arguments, true);
}

// The first libtiff error of this thread since it was last taken (library_take_tiff_error): kept
// whether it passes or not, as the reason a page does not decode.
thread_local char first_tiff_error[k_message_size];
thread_local bool tiff_error_kept = false;

void keep_tiff_error(const char* module, const char* format, va_list arguments) {
  int prefix = std::snprintf(first_tiff_error, sizeof first_tiff_error, "%s%s",
                             module != nullptr ? module : "", module != nullptr ? ": " : "");
  if (prefix >= 0 && static_cast<size_t>(prefix) < sizeof first_tiff_error)
    std::vsnprintf(first_tiff_error + prefix, sizeof first_tiff_error - static_cast<size_t>(prefix),
                   format, arguments);
  tiff_error_kept = true;
}

void tiff_error(thandle_t /*client*/, const char* module, const char* format, va_list arguments) {
  if (!tiff_error_kept) {
    va_list kept;
    va_copy(kept, arguments);
    keep_tiff_error(module, format, kept);
    va_end(kept);
  }
  tiff_message(module, format, arguments, false);
}

// The first message of libpng, libjpeg or Leptonica of this thread since it was last taken
// (library_take_codec_message): kept whether it passes or not, as the reason an encoder failed.
thread_local char first_codec_message[k_message_size];
thread_local bool codec_message_kept = false;

void keep_codec_message(const char* library, const char* text) {
  // A longer text is cut, as every message here is.
  if (std::snprintf(first_codec_message, sizeof first_codec_message, "%s%s", library, text) < 0)
    first_codec_message[0] = '\0';
  codec_message_kept = true;
}

void leptonica_message(const char* formatted) {
  if (formatted == nullptr) return;
  // A message that is neither kept nor passes is not even formatted.
  const bool passed = passes(speaker::leptonica);
  if (!passed && codec_message_kept) return;
  char text[k_message_size];
  std::snprintf(text, sizeof text, "%s", formatted);
  // Leptonica ends its messages with a line end; the sink writes lines of its own.
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
    text[--length] = '\0';
  if (!codec_message_kept) keep_codec_message("Leptonica: ", text);
  if (passed) hand_on("leptonica", text);
}

void png_message(const char* kind, const char* text) {
  const bool passed = passes(speaker::libpng);
  if (!passed && codec_message_kept) return;
  char line[k_message_size];
  std::snprintf(line, sizeof line, "%s: %s", kind, text != nullptr ? text : "");
  if (!codec_message_kept) keep_codec_message("libpng: ", line);
  if (passed) hand_on("libpng", line);
}

// "libtiff", "libtiff and libpng", "libtiff, Leptonica and libjpeg": the libraries of the bits.
std::string speakers_named(unsigned bits) {
  std::string named;
  constexpr unsigned k_count = sizeof k_speaker_names / sizeof k_speaker_names[0];
  for (unsigned i = 0; i < k_count; ++i) {
    if ((bits & (1u << i)) == 0) continue;
    bits &= ~(1u << i);
    if (!named.empty()) named += bits == 0 ? " and " : ", ";
    named += k_speaker_names[i];
  }
  return named;
}

// The library's own definition of a function the program stands in front of.
template <typename function>
function next_definition(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) {
    // The program links libjpeg and libpng: without them it cannot have started.
    std::fprintf(stderr, "library_messages: %s not found\n", name);
    std::abort();
  }
  return reinterpret_cast<function>(found);
}

}  // namespace

void library_messages_jpeg(j_common_ptr info) {
  const bool passed = passes(speaker::libjpeg);
  if (!passed && codec_message_kept) return;
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  if (!codec_message_kept) keep_codec_message("libjpeg: ", text);
  if (passed) hand_on("libjpeg", text);
}

void library_messages_png_warning(png_structp, png_const_charp text) {
  png_message("warning", text);
}

void library_messages_png_error(png_structp png, png_const_charp text) {
  png_message("error", text);
  png_longjmp(png, 1);
}

namespace {

// The handlers a caller left to libpng's own, once the tally is installed.
void tally_png(png_error_ptr* error, png_error_ptr* warning) {
  if (sink.load() == nullptr) return;
  if (*error == nullptr) *error = library_messages_png_error;
  if (*warning == nullptr) *warning = library_messages_png_warning;
}

}  // namespace

// Leptonica and the kits set up libjpeg and libpng with the libraries' own handlers, which print
// every message to standard error: the program's definitions of the calls that set them stand in
// front of the libraries' (the programs export them, documents/CMakeLists.txt), so that whoever
// calls gets the tally's once it is installed. A caller's own handlers stay: libtiff's JPEG codec
// sets its own output_message after jpeg_std_error, and it reaches libtiff's handlers above.
jpeg_error_mgr* jpeg_std_error(jpeg_error_mgr* manager) {
  static const auto library =
      next_definition<jpeg_error_mgr* (*)(jpeg_error_mgr*)>("jpeg_std_error");
  jpeg_error_mgr* set = library(manager);
  if (sink.load() != nullptr) set->output_message = library_messages_jpeg;
  return set;
}

png_structp png_create_read_struct(png_const_charp version, png_voidp error_pointer,
                                   png_error_ptr error, png_error_ptr warning) {
  static const auto library =
      next_definition<decltype(&png_create_read_struct)>("png_create_read_struct");
  tally_png(&error, &warning);
  return library(version, error_pointer, error, warning);
}

png_structp png_create_write_struct(png_const_charp version, png_voidp error_pointer,
                                    png_error_ptr error, png_error_ptr warning) {
  static const auto library =
      next_definition<decltype(&png_create_write_struct)>("png_create_write_struct");
  tally_png(&error, &warning);
  return library(version, error_pointer, error, warning);
}

uint64_t message_tally::end_scope() {
  uint64_t left_out = (seen_ > passed_ ? seen_ - passed_ : 0) + left_out_before_;
  seen_ = 0;
  left_out_before_ = 0;
  return left_out;
}

void library_messages_install(library_message_sink to) {
  sink.store(to);
  // libtiff's own handlers write to standard error; Leptonica sets them to none whenever it opens
  // a TIFF, never the Ext ones, so these hold whoever reads.
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandlerExt(tiff_warning);
  TIFFSetErrorHandlerExt(tiff_error);
  leptSetStderrHandler(leptonica_message);
}

void library_messages_end_scope() {
  uint64_t left_out = scope_tally.end_scope();
  unsigned of = scope_left_out_of;
  scope_left_out_of = 0;
  if (left_out == 0) return;
  char text[128];
  std::snprintf(text, sizeof text, "%llu more messages of %s left out",
                static_cast<unsigned long long>(left_out), speakers_named(of).c_str());
  hand_on("libraries", text);
}

bool library_take_tiff_error(char* text, size_t size) {
  const bool kept = tiff_error_kept;
  if (text != nullptr && size > 0) std::snprintf(text, size, "%s", kept ? first_tiff_error : "");
  tiff_error_kept = false;
  return kept;
}

bool library_take_codec_message(char* text, size_t size) {
  const bool kept = codec_message_kept;
  if (text != nullptr && size > 0) std::snprintf(text, size, "%s", kept ? first_codec_message : "");
  codec_message_kept = false;
  return kept;
}
