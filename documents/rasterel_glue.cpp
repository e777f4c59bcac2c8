#include "documents/rasterel_glue.h"

#include "documents/library_exports.h"

#include "platform/library.h"
#include "service/error_text.h"

#include <leptonica/allheaders.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

constexpr size_t k_file_name_size = 261;

// The exports in the order they are bound.
const library_export k_exports[] = {
    LIBRARY_EXPORT(pdfraster_functions, rk_page_count, page_count),
    LIBRARY_EXPORT(pdfraster_functions, rk_convert, convert),
    LIBRARY_EXPORT(pdfraster_functions, rk_set_page_callback, set_page_callback),
    LIBRARY_EXPORT(pdfraster_functions, rk_set_warning_callback, set_warning_callback),
    LIBRARY_EXPORT(pdfraster_functions, rk_set_passwords, set_passwords),
};

struct pdfraster_state {
  pdfraster_functions kit;
  pdfraster_warning_sink sink;
  const char* operation;
  char file_name[k_file_name_size];
  int page_number;
  int first_page;
  int dpi;
  pdfraster_page_handler callback;
  void* callback_data;
  char* error;
  bool failed;
};

pdfraster_state state{};

bool kit_loaded() { return state.kit.library != nullptr; }

// The operation now running, for the warnings.
void begin_operation(const char* operation, const char* path, const char* password) {
  state.kit.set_passwords("", password != nullptr ? password : "");
  state.operation = operation;
  state.page_number = 0;
  std::snprintf(state.file_name, sizeof state.file_name, "%s", path);
}

// A page failed on the program's side: its text (unless an earlier failure left one) stays in
// the caller's buffer and every later page is refused.
void fail_page(const char* text) {
  if (state.error != nullptr && state.error[0] == '\0') error_text_set(state.error, "%s", text);
  state.failed = true;
}

// The kit's 1-bit rows ((width + 7) / 8 bytes, most significant bit first, 1 = white) into
// Leptonica's words (1 = black).
void copy_bitonal_rows(Pix* image, const uint8_t* rows) {
  size_t row_bytes = (static_cast<size_t>(pixGetWidth(image)) + 7) / 8;
  l_uint32* lines = pixGetData(image);
  l_int32 words_per_line = pixGetWpl(image);
  for (l_int32 y = 0; y < static_cast<l_int32>(pixGetHeight(image)); ++y)
    std::memcpy(lines + static_cast<size_t>(y) * words_per_line, rows + y * row_bytes, row_bytes);
  pixEndianByteSwap(image);
  pixInvert(image, image);
  pixSetPadBits(image, 0);
}

// The kit's colour rows (red, green, blue first in each pixel) into 32-bit pixels.
void copy_colour_rows(Pix* image, const uint8_t* rows, int bytes_per_pixel) {
  l_int32 width = static_cast<l_int32>(pixGetWidth(image));
  l_int32 height = static_cast<l_int32>(pixGetHeight(image));
  size_t row_bytes = static_cast<size_t>(width) * bytes_per_pixel;
  l_uint32* lines = pixGetData(image);
  l_int32 words_per_line = pixGetWpl(image);
  for (l_int32 y = 0; y < height; ++y) {
    const uint8_t* pixel = rows + y * row_bytes;
    l_uint32* line = lines + static_cast<size_t>(y) * words_per_line;
    for (l_int32 x = 0; x < width; ++x, pixel += bytes_per_pixel)
      composeRGBPixel(pixel[0], pixel[1], pixel[2], line + x);
  }
}

}  // namespace

plat_module load_pdfraster_library(const char* folder, uint32_t* windows_error) {
  return load_optional_library(RASTEREL_LIBRARY_NAME, folder, library_search::kit_folder,
                               windows_error);
}

int bind_pdfraster_functions(plat_module library, pdfraster_functions* table) {
  if (table == nullptr || bind_library_exports(library, k_exports, table) != 0) return 1;
  table->library = library;
  return 0;
}

int pdfraster_init(const char* folder, pdfraster_warning_sink sink, int* available, char* error) {
  if (error == nullptr) return 3;
  pdfraster_unload();
  pdfraster_functions table{};
  int rc =
      open_optional_library("pdfraster_init", RASTEREL_LIBRARY_NAME, folder,
                            library_search::kit_folder, k_exports, &table, &table.library, error);
  if (available != nullptr) *available = rc == 0 && table.library != nullptr ? 1 : 0;
  if (table.library == nullptr) return rc;
  state.kit = table;
  if (sink != nullptr) {
    state.sink = sink;
    state.kit.set_warning_callback(pdfraster_warning_callback);
  }
  state.kit.set_page_callback(pdfraster_page_callback);
  return 0;
}

void pdfraster_unload() {
  if (kit_loaded()) {
    // The kit may outlive the glue in the process (a second load); it must not call back into
    // a glue that has gone.
    state.kit.set_page_callback(nullptr);
    state.kit.set_warning_callback(nullptr);
    plat_free_library(state.kit.library);
  }
  state = pdfraster_state{};
}

int pdf_page_count(const char* path, const char* password, int* count, char* error) {
  if (error == nullptr) return 3;
  error[0] = '\0';
  if (count == nullptr) {
    error_text_set(error, "pdf_page_count : num_pages is null");
    return 3;
  }
  *count = 0;
  if (!kit_loaded()) {
    error_text_set(error, "pdf_page_count : pdf_raster not initialised");
    return 1;
  }
  if (path == nullptr || path[0] == '\0') {
    error_text_set(error, "pdf_page_count : filename is null or blank");
    return 3;
  }
  begin_operation("pdf_page_count", path, password);
  *count = state.kit.page_count(path);
  return 0;
}

int pdf_rasterise(const char* path, const char* password, int first_page, int last_page, int dpi,
                  int bpp, pdfraster_page_handler callback, void* data, char* error) {
  if (error == nullptr) return 3;
  error[0] = '\0';
  if (!kit_loaded()) {
    error_text_set(error, "pdf_rasterise : pdf_raster not initialised");
    return 1;
  }
  if (path == nullptr || path[0] == '\0') {
    error_text_set(error, "pdf_rasterise : filename is null or blank");
    return 3;
  }
  if (callback == nullptr) {
    error_text_set(error, "pdf_rasterise : have_pdf_page_raster is null");
    return 3;
  }
  if (bpp != 1 && bpp != 8) {
    error_text_set(error, "pdf_rasterise : invalid bpp %d should be 1 or 8", bpp);
    return 3;
  }
  if (dpi < 1 || dpi > PDFRASTER_MAX_DPI) {
    error_text_set(error, "pdf_rasterise : dpi %d is invalid allowed range is 1 to %d", dpi,
                   PDFRASTER_MAX_DPI);
    return 3;
  }
  int32_t mode = bpp == 1 ? RK_MODE_BITONAL : RK_MODE_COLOUR;
  begin_operation("pdf_rasterise", path, password);
  state.callback = callback;
  state.callback_data = data;
  state.error = error;
  state.first_page = first_page;
  state.dpi = dpi;
  state.failed = false;
  int32_t result = state.kit.convert(path, "dummy.tif", mode, 0, dpi, first_page, last_page);
  bool failed = state.failed;
  int failed_page = state.page_number;
  state.callback = nullptr;
  state.callback_data = nullptr;
  state.error = nullptr;
  if (result != 0) {
    if (error[0] == '\0') error_text_set(error, "pdf_rasterise : rk_convert returned %d", result);
    return result;
  }
  // The kit stopped as asked; the rasterising itself failed at that page.
  if (failed) {
    if (error[0] == '\0') error_text_set(error, "pdf_rasterise : page %d failed", failed_page);
    return 1;
  }
  return 0;
}

bool pdfraster_available() { return kit_loaded(); }

int pdfraster_dpi_valid(int dpi) {
  return kit_loaded() && dpi >= 1 && dpi <= PDFRASTER_MAX_DPI ? 1 : 0;
}

int32_t pdfraster_page_callback(int32_t width, int32_t height, int32_t bytes_per_pixel,
                                const uint8_t* rows) {
  if (state.failed || state.callback == nullptr) return RK_STOP;
  state.page_number = state.page_number == 0 ? state.first_page : state.page_number + 1;
  int page = state.page_number;
  int depth = 0;
  if (bytes_per_pixel == 0 || bytes_per_pixel == 1)
    depth = 1;
  else if (bytes_per_pixel == 3 || bytes_per_pixel == 4)
    depth = 32;
  if (depth == 0) {
    char text[ERROR_TEXT_SIZE];
    error_text_set(text, "page %d error spp value of %d not known", page, bytes_per_pixel);
    fail_page(text);
    return RK_STOP;
  }
  Pix* image =
      width > 0 && height > 0 && rows != nullptr ? pixCreate(width, height, depth) : nullptr;
  if (image == nullptr) {
    char text[ERROR_TEXT_SIZE];
    error_text_set(text, "error creating PIX on page %d", page);
    fail_page(text);
    return RK_STOP;
  }
  pixSetResolution(image, state.dpi, state.dpi);
  if (depth == 1)
    copy_bitonal_rows(image, rows);
  else
    copy_colour_rows(image, rows, bytes_per_pixel);
  int answer = state.callback(state.file_name, page, image, state.callback_data);
  pixDestroy(&image);
  if (answer != 0) {
    state.failed = true;
    return RK_STOP;
  }
  return 0;
}

int32_t pdfraster_warning_callback(const char* text) {
  if (state.sink != nullptr)
    state.sink(state.file_name, state.page_number,
               state.operation != nullptr ? state.operation : "", text != nullptr ? text : "");
  return 0;
}
