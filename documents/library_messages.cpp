#include "documents/library_messages.h"

#include <leptonica/allheaders.h>
#include <tiffio.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// A message as it is handed on; longer ones are cut.
constexpr size_t k_message_size = 512;

std::atomic<library_message_sink> sink{nullptr};
thread_local message_tally scope_tally;

void hand_on(const char* library, const char* text) {
  if (library_message_sink to = sink.load(); to != nullptr) to(library, text);
}

void tiff_message(const char* module, const char* format, va_list arguments, bool warning) {
  // What does not pass is not even formatted.
  if (!scope_tally.pass()) return;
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

void leptonica_message(const char* formatted) {
  if (!scope_tally.pass() || formatted == nullptr) return;
  char text[k_message_size];
  std::snprintf(text, sizeof text, "%s", formatted);
  // Leptonica ends its messages with a line end; the sink writes lines of its own.
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
    text[--length] = '\0';
  hand_on("leptonica", text);
}

}  // namespace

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
  if (left_out == 0) return;
  char text[128];
  std::snprintf(text, sizeof text, "%llu more messages of libtiff and Leptonica left out",
                static_cast<unsigned long long>(left_out));
  hand_on("libraries", text);
}

bool library_take_tiff_error(char* text, size_t size) {
  const bool kept = tiff_error_kept;
  if (text != nullptr && size > 0) std::snprintf(text, size, "%s", kept ? first_tiff_error : "");
  tiff_error_kept = false;
  return kept;
}
