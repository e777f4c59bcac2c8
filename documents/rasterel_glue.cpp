#include "documents/rasterel_glue.h"

#include "documents/library_exports.h"
#include "documents/page_cost.h"

#include "platform/error_text.h"
#include "platform/library.h"
#include "service/error_text.h"

#include <leptonica/allheaders.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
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
  std::string kit_path;  // the file the kit was loaded from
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
  int failed_page;  // a failure that costs only this page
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

// The image a page of the kit's rows becomes, made before any row is read: none (the page failed,
// its text given) for a pixel size the kit never gives, an empty page, or an image that would pass
// the page budget on its way to the store.
Pix* page_image(int page, int32_t width, int32_t height, int32_t bytes_per_pixel) {
  int depth = 0;
  if (bytes_per_pixel == 0 || bytes_per_pixel == 1)
    depth = 1;
  else if (bytes_per_pixel == 3 || bytes_per_pixel == 4)
    depth = 32;
  char text[ERROR_TEXT_SIZE];
  if (depth == 0) {
    error_text_set(text, "page %d error spp value of %d not known", page, bytes_per_pixel);
    fail_page(text);
    return nullptr;
  }
  if (width > 0 && height > 0) {
    uint64_t cost =
        raster_page_bytes(static_cast<uint32_t>(width), static_cast<uint32_t>(height), depth);
    if (cost > PAGE_DECODED_MAX_BYTES) {
      error_text_set(text,
                     "page too large to convert: %d x %d pixels at depth %d take %llu bytes, "
                     "more than the %llu allowed",
                     width, height, depth, static_cast<unsigned long long>(cost),
                     static_cast<unsigned long long>(PAGE_DECODED_MAX_BYTES));
      fail_page(text);
      state.failed_page = page;
      return nullptr;
    }
  }
  Pix* image = width > 0 && height > 0 ? pixCreate(width, height, depth) : nullptr;
  if (image == nullptr) {
    error_text_set(text, "error creating PIX on page %d", page);
    fail_page(text);
    state.failed_page = page;
  }
  return image;
}

// The kit's 1-bit rows ((width + 7) / 8 bytes, most significant bit first, 1 = white) and its
// colour rows (red, green, blue first in each pixel) into the image.
void fill_image(Pix* image, int32_t bytes_per_pixel, const uint8_t* rows) {
  auto width = static_cast<l_int32>(pixGetWidth(image));
  auto height = static_cast<l_int32>(pixGetHeight(image));
  bool bitonal = pixGetDepth(image) == 1;
  size_t row_bytes = bitonal ? (static_cast<size_t>(width) + 7) / 8
                             : static_cast<size_t>(width) * static_cast<size_t>(bytes_per_pixel);
  l_uint32* lines = pixGetData(image);
  l_int32 words_per_line = pixGetWpl(image);
  for (l_int32 y = 0; y < height; ++y, rows += row_bytes) {
    l_uint32* line = lines + static_cast<size_t>(y) * words_per_line;
    if (bitonal) {
      std::memcpy(line, rows, row_bytes);
      continue;
    }
    const uint8_t* pixel = rows;
    for (l_int32 x = 0; x < width; ++x, pixel += bytes_per_pixel)
      composeRGBPixel(pixel[0], pixel[1], pixel[2], line + x);
  }
  if (bitonal) {
    pixEndianByteSwap(image);
    pixInvert(image, image);
    pixSetPadBits(image, 0);
  }
}

// The image goes to the caller's callback and is destroyed: 0 to go on, else the stop answer.
int32_t hand_over(Pix* image) {
  pixSetResolution(image, state.dpi, state.dpi);
  int answer = state.callback(state.file_name, state.page_number, image, state.callback_data);
  pixDestroy(&image);
  if (answer != 0) {
    state.failed = true;
    return RK_STOP;
  }
  return 0;
}

// The next page handed out: the first one asked, then each one after.
int next_page() {
  state.page_number = state.page_number == 0 ? state.first_page : state.page_number + 1;
  return state.page_number;
}

// The kit's results that concern the page it was rendering, not the document.
bool page_result(int32_t result) {
  return result == RK_ERROR_PAGE_SIZE || result == RK_ERROR_RENDER || result == RK_ERROR_MEMORY;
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
  state.kit_path = plat_library_path(table.library);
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
  state.failed_page = 0;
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
    // The kit failed in the page after the last one it handed out.
    int page = state.page_number == 0 ? first_page : state.page_number + 1;
    if (error[0] == '\0' && result == RK_ERROR_PAGE_SIZE)
      error_text_set(error,
                     "page too large to convert: page %d at %d dpi has more than the %.0f pixels a "
                     "page may have",
                     page, dpi, RK_MAX_PAGE_PIXELS);
    if (error[0] == '\0') error_text_set(error, "pdf_rasterise : rk_convert returned %d", result);
    if (page_result(result)) state.failed_page = page;
    return result;
  }
  // The kit stopped as asked; the rasterising itself failed at that page.
  if (failed) {
    if (error[0] == '\0') error_text_set(error, "pdf_rasterise : page %d failed", failed_page);
    return 1;
  }
  return 0;
}

int pdfraster_failed_page() { return state.failed_page; }

bool pdfraster_available() { return kit_loaded(); }

std::string pdfraster_library_path() { return state.kit_path; }

int pdfraster_dpi_valid(int dpi) {
  return kit_loaded() && dpi >= 1 && dpi <= PDFRASTER_MAX_DPI ? 1 : 0;
}

int32_t pdfraster_page_callback(int32_t width, int32_t height, int32_t bytes_per_pixel,
                                const uint8_t* rows) {
  if (state.failed || state.callback == nullptr) return RK_STOP;
  int page = next_page();
  Pix* image = rows != nullptr ? page_image(page, width, height, bytes_per_pixel) : nullptr;
  if (image == nullptr) {
    if (rows == nullptr) {
      char text[ERROR_TEXT_SIZE];
      error_text_set(text, "error creating PIX on page %d", page);
      fail_page(text);
    }
    return RK_STOP;
  }
  fill_image(image, bytes_per_pixel, rows);
  return hand_over(image);
}

int32_t pdfraster_warning_callback(const char* text) {
  if (state.sink != nullptr)
    state.sink(state.file_name, state.page_number,
               state.operation != nullptr ? state.operation : "", text != nullptr ? text : "");
  return 0;
}
