#include "documents/decode_failure.h"

#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/sync.h"

#include <leptonica/allheaders.h>
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

// After <cstdio>: libjpeg's header needs FILE and size_t declared.
#include <jpeglib.h>

namespace {

// How libjpeg words every warning of damaged scan data.
constexpr std::string_view k_jpeg_corrupt = "Corrupt JPEG data: ";

struct file_closer {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The first thing libjpeg says, warning or error, ends the reading: Leptonica refuses a JPEG at
// its first warning.
struct jpeg_complaint {
  jpeg_error_mgr manager;  // first: libjpeg hands it back
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_complain(j_common_ptr cinfo) {
  auto* complaint = reinterpret_cast<jpeg_complaint*>(cinfo->err);
  cinfo->err->format_message(cinfo, complaint->text);
  std::longjmp(complaint->jump, 1);
}

void jpeg_message(j_common_ptr cinfo, int level) {
  if (level < 0) jpeg_complain(cinfo);  // a warning; trace messages are not complaints
}

// Where the JPEG comes from: a file, read by libjpeg's own file source as Leptonica reads a file,
// or bytes in memory, as Leptonica reads a buffer.
struct jpeg_input {
  std::FILE* file;
  const uint8_t* bytes;
  size_t size;
};

// Reads the JPEG as Leptonica does; 1 when libjpeg complained. A long jump out of libjpeg lands
// here with nothing but the pointers the caller holds.
int jpeg_read_guarded(j_decompress_ptr cinfo, jpeg_complaint* complaint, const jpeg_input& input,
                      bool pixels) {
  if (setjmp(complaint->jump) != 0) return 1;
  jpeg_create_decompress(cinfo);
  if (input.file != nullptr)
    jpeg_stdio_src(cinfo, input.file);
  else
    jpeg_mem_src(cinfo, input.bytes, static_cast<unsigned long>(input.size));
  jpeg_read_header(cinfo, TRUE);
  if (!pixels) return 0;
  jpeg_start_decompress(cinfo);
  JSAMPARRAY row = (*cinfo->mem->alloc_sarray)(
      reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
      cinfo->output_width * static_cast<JDIMENSION>(cinfo->output_components), 1);
  while (cinfo->output_scanline < cinfo->output_height)
    if (jpeg_read_scanlines(cinfo, row, 1) == 0) break;
  jpeg_finish_decompress(cinfo);
  return 0;
}

void jpeg_reason(const jpeg_input& input, bool pixels, char* reason, size_t size) {
  jpeg_decompress_struct cinfo{};
  jpeg_complaint complaint{};
  cinfo.err = jpeg_std_error(&complaint.manager);
  complaint.manager.error_exit = jpeg_complain;
  complaint.manager.emit_message = jpeg_message;
  int complained = jpeg_read_guarded(&cinfo, &complaint, input, pixels);
  jpeg_destroy_decompress(&cinfo);
  if (complained == 0) return;
  std::string_view text = complaint.text;
  if (text.starts_with(k_jpeg_corrupt)) {
    text.remove_prefix(k_jpeg_corrupt.size());
    std::snprintf(reason, size, "the JPEG data are corrupt (%.*s)", static_cast<int>(text.size()),
                  text.data());
  } else {
    std::snprintf(reason, size, "%s", complaint.text);
  }
}

// libpng's first error ends the reading, as it ends Leptonica's; its warnings (ancillary chunks
// it passes over) do not.
struct png_complaint {
  char text[256];
  png_bytep row;
};

[[noreturn]] void png_complain(png_structp png, png_const_charp message) {
  auto* complaint = static_cast<png_complaint*>(png_get_error_ptr(png));
  std::snprintf(complaint->text, sizeof complaint->text, "%s", message != nullptr ? message : "");
  png_longjmp(png, 1);
}

void png_pass_warning(png_structp, png_const_charp) {}

// Reads the PNG as Leptonica does, through libpng's own file reading; 1 when libpng complained.
// A long jump out of libpng lands here with nothing but the pointers the caller holds.
int png_read_guarded(png_structp png, png_infop info, png_complaint* complaint, std::FILE* file,
                     bool pixels) {
  if (setjmp(png_jmpbuf(png)) != 0) return 1;
  png_init_io(png, file);
  png_read_info(png, info);
  if (!pixels) return 0;
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  complaint->row = static_cast<png_bytep>(png_malloc(png, png_get_rowbytes(png, info)));
  const uint32_t height = png_get_image_height(png, info);
  for (int pass = 0; pass < passes; ++pass)
    for (uint32_t y = 0; y < height; ++y) png_read_row(png, complaint->row, nullptr);
  png_read_end(png, nullptr);
  return 0;
}

void png_reason(std::FILE* file, bool pixels, char* reason, size_t size) {
  png_complaint complaint{};
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &complaint, png_complain, png_pass_warning);
  if (png == nullptr) return;
  png_infop info = png_create_info_struct(png);
  int complained = 0;
  if (info != nullptr) complained = png_read_guarded(png, info, &complaint, file, pixels);
  if (complaint.row != nullptr) png_free(png, complaint.row);
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  if (complained != 0) std::snprintf(reason, size, "%s", complaint.text);
}

}  // namespace

void decode_failure_reason(const char* path, bool pixels, char* reason, size_t size) {
  if (reason == nullptr || size == 0) return;
  reason[0] = '\0';
  if (path == nullptr) return;
  plat_unique_handle opened(
      plat_file_open(path, plat_file_access::read, plat_file_disposition::open_existing, 0));
  if (!opened) {
    uint32_t code = plat_last_error();
    bool missing = code == PLAT_ERR_FILE_NOT_FOUND || code == PLAT_ERR_PATH_NOT_FOUND;
    std::snprintf(reason, size, "the file %s (%ld) %s", missing ? "is missing" : "cannot be opened",
                  static_cast<long>(code), system_error_text(code));
    return;
  }
  uint64_t bytes = 0;
  if (plat_file_size(opened.get(), &bytes) && bytes == 0) {
    std::snprintf(reason, size, "the file is empty");
    return;
  }
  l_int32 format = IFF_UNKNOWN;
  if (findFileFormat(path, &format) != 0) return;
  if (format != IFF_JFIF_JPEG && format != IFF_PNG) return;
  // The decoders read as Leptonica had them read: from the file, by their own file readers.
  std::unique_ptr<std::FILE, file_closer> file(std::fopen(path, "rbe"));
  if (!file) return;
  if (format == IFF_JFIF_JPEG)
    jpeg_reason({file.get(), nullptr, 0}, pixels, reason, size);
  else
    png_reason(file.get(), pixels, reason, size);
}

void jpeg_failure_reason(const uint8_t* jpeg, size_t jpeg_size, bool pixels, char* reason,
                         size_t size) {
  if (reason == nullptr || size == 0) return;
  reason[0] = '\0';
  if (jpeg == nullptr || jpeg_size == 0) return;
  jpeg_reason({nullptr, jpeg, jpeg_size}, pixels, reason, size);
}
