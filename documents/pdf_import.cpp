// The PDF roads of the file import: a PDF document gives its pages either as the images it holds
// (the PDF reader), rasterised at a resolution (the rasteriser kit), or both by page (the
// combined road: a page that is one image alone gives that image, any other page is
// rasterised).
//
// A page that the reader cannot analyse or count the images of, or an image that it refuses (no
// TIFF for it: JBIG2, JPEG 2000, ICC-based colour and the like) or whose TIFF does not decode,
// costs only its page: the combined road rasterises that page instead, and the reader roads post
// the reader's text for it and go on with the next page. A document that the reader cannot open
// is rasterised whole on the combined road when the kit opens it; the reader roads, and the
// combined road when the kit cannot open it either, post the reason (in words, the reader's text
// after them) for page 0 and the file ends with 6. An image whose TIFF declares an image too
// large to decode is posted for its page on every road and not rendered either. A page that the
// rasteriser cannot render or that would pass the page budget (its process passed a limit, or its
// image would) is posted for that page, and the pages after it still come; a document that the
// kit cannot render at all is posted for the page it stopped at and the file ends with 6. Only a
// document closed under the import (its reservation ended) stops the file without a word, and a
// page that the store refuses ends the file with the store's code. Only stored pages count.
#include "documents/document_store.h"
#include "documents/file_import.h"
#include "documents/folmera_glue.h"
#include "documents/image_header.h"
#include "documents/import_sink.h"
#include "documents/page_serving.h"
#include "documents/rasterel_glue.h"
#include "service/error_text.h"
#include "service/routes.h"

#include <leptonica/allheaders.h>

#include <climits>
#include <cstdio>

namespace {

// Why an image of a page was not taken.
enum class image_refusal {
  none,
  unreadable,  // the reader cannot hand it out, or its TIFF does not decode
  too_large,   // it would cost more than a page may: rendering its page would decode it too
};

// The file being imported, as every road sees it.
struct pdf_import {
  int method;
  const char* appref;
  const char* path;
  const char* event_file_name;  // none for downloads
  const char* password;
  int budget;
  int32_t dpi;
  int32_t bpp;
  int first_page;  // pages before it were read by an earlier import of the file
  int stored;      // the file's pages stored, those of an earlier import included
  char* error;
};

// A page's failure, always naming the file.
void post_page_error(const pdf_import& file, int page, const char* text) {
  import_post_error(file.method, file.appref, file.path, page, text);
}

// Handed to have_pdf_page_raster, fields as the callback needs them.
struct raster_state {
  int method;
  const char* event_file_name;
  const char* appref;
  bool failed;    // a page the store refused
  int last_page;  // the last page number seen
  char* error;
  int budget;        // pages above it are skipped
  int store_result;  // the store's code when failed
  int stored;
  const char* path;  // for the events of pages not stored
};

void post_page(int method, const char* appref, const char* event_file_name, int page) {
  import_post_page(method, appref, event_file_name, page);
}

// A page that the reader could not analyse or count the images of, on a reader road: posted with
// the reader's text, and the road goes on (0). When the document was closed under the import
// (the reservation ended) there is nothing to post: 1, and the import stops with the glue's text.
int reader_page_failed(pdf_import& file, int page) {
  if (!folmera_document_available()) return 1;
  post_page_error(file, page, file.error);
  file.error[0] = '\0';
  return 0;
}

// The raster page callback: stores the page and announces it.
int have_pdf_page_raster(const char* /*file_name*/, int page, Pix* image, void* data) {
  auto* state = static_cast<raster_state*>(data);
  if (image == nullptr) return 0;
  state->last_page = page;
  if (page > state->budget) return 0;
  int rc = import_interrupted(state->error);
  if (rc == 0) rc = import_page_image(image, state->error);
  if (rc == PAGE_NOT_SERVED) {
    // Not stored: said for its page, and the rendering goes on.
    import_post_error(state->method, state->appref, state->path, page, state->error);
    state->error[0] = '\0';
    import_step(page + 1, import_step_kind::render);
    return 0;
  }
  if (rc != 0) {
    state->failed = true;
    state->store_result = rc;
    return rc;
  }
  state->stored += 1;
  post_page(state->method, state->appref, state->event_file_name, page);
  // The kit renders the next page from here.
  import_step(page + 1, import_step_kind::render);
  return 0;
}

// Rasterises pages first to last and stores them: 0, the store's code, 1 when the import stopped
// (its reservation ended: nothing more is said), or 6 when the document could not be rendered
// (posted for the page it stopped at, with the glue's or the kit's text). A page that could not be
// rendered or taken costs only that page: it is posted, and the rendering goes on after it.
int rasterise_pages(pdf_import& file, int first, int last) {
  while (first <= last) {
    import_step(first, import_step_kind::render);
    raster_state state{
        file.method, file.event_file_name, file.appref, false, 0, file.error, last, 0, 0,
        file.path};
    int rc = pdf_rasterise(file.path, file.password, first, last, file.dpi, file.bpp,
                           have_pdf_page_raster, &state, file.error);
    file.stored += state.stored;
    if (state.failed) return state.store_result;
    if (rc == 0) return 0;
    if (import_interrupted(file.error) != 0) return 1;
    int failed = pdfraster_failed_page();
    if (failed == 0) {
      int page = state.last_page > 0 ? state.last_page + 1 : first;
      if (page > last) page = last;
      post_page_error(file, page, file.error);
      return 6;
    }
    // Past the last page asked there is nothing left to render.
    if (failed > last) return 0;
    post_page_error(file, failed, file.error);
    file.error[0] = '\0';
    first = failed + 1;
  }
  return 0;
}

// Image k of the page, decoded and stored: 0, or the code that ends the file. An image that the
// reader refuses, whose TIFF would cost more than a page may (its decoding and storing, with the
// reader's buffer held meanwhile), or whose TIFF does not decode, gives 0 with *refused saying
// why and the reason in the error buffer; nothing is posted for it yet.
int extract_image(pdf_import& file, int page, int image, image_refusal* refused) {
  *refused = image_refusal::none;
  if (int rc = import_interrupted(file.error); rc != 0) return rc;
  Pix* pix = nullptr;
  bool too_large = false;
  int rc = 0;
  {
    // The buffer is the reader's until it is released: a reservation that ends meanwhile waits.
    folmera_document_hold hold;
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    rc = folmera_get_image(page, image, &buffer, &size, file.error);
    if (rc == 0) {
      // The reader caps the pixels it writes, not what decoding and storing them takes, nor the
      // size that fax data declares. A TIFF whose directory does not read is not decoded.
      image_header header{};
      bool sized = read_image_header_mem(buffer, size, &header) == 0;
      too_large = sized && image_too_large(header, file.error) != 0;
      if (sized && !too_large) pix = pixReadMemTiff(buffer, size, 0);
      folmera_free_image_buffer();
    }
  }
  if (too_large) {
    *refused = image_refusal::too_large;
    return 0;
  }
  if (rc != 0) {
    // A document closed under the import (the reservation ended) has nothing more to give.
    if (!folmera_document_available()) return 1;
    *refused = image_refusal::unreadable;
    return 0;
  }
  if (pix == nullptr) {
    error_text_set(file.error, "error creating image from pdf buffer");
    *refused = image_refusal::unreadable;
    return 0;
  }
  rc = import_page_image(pix, file.error);
  pixDestroy(&pix);
  if (rc == PAGE_NOT_SERVED) {
    *refused = image_refusal::too_large;
    return 0;
  }
  if (rc != 0) return rc;
  file.stored += 1;
  post_page(file.method, file.appref, file.event_file_name, page);
  return 0;
}

// The budget is used up with something still to import: the task learns it through the flag.
bool stop_at_budget(const pdf_import& file, bool more_left, int* hit_max) {
  if (file.stored < file.budget || !more_left) return false;
  import_post_max_pages(file.method, file.appref, file.path, file.budget);
  *hit_max = 1;
  return true;
}

// Why the reader did not open the document, in words a user understands.
const char* refusal_text(folmera_refusal refusal, const char* password) {
  switch (refusal) {
    case folmera_refusal::password:
      return password != nullptr && password[0] != '\0' ? "pdf file password is invalid"
                                                        : "pdf file requires a password";
    case folmera_refusal::encryption:
      return "pdf file is encrypted in a way the pdf reader does not open";
    case folmera_refusal::unreadable:
      return "pdf file cannot be read by the pdf reader";
    default:  // the glue's own refusal says it all
      return nullptr;
  }
}

// Opens the document in the reader and counts its pages: 0, or the glue's code with the reason in
// the error buffer (the reader's text after it).
int reader_page_count(pdf_import& file, int* count) {
  import_step(0, import_step_kind::file);
  folmera_refusal refusal = folmera_refusal::none;
  int rc = folmera_get_page_count(file.path, file.password, count, &refusal, file.error);
  if (rc == 0) return 0;
  if (const char* reason = refusal_text(refusal, file.password); reason != nullptr) {
    char text[ERROR_TEXT_SIZE];
    std::snprintf(text, sizeof text, "%s", file.error);
    error_text_set(file.error, "%s: %s", reason, text);
  }
  return rc;
}

// The reader could not open the document, on a road that takes nothing else: its reason is posted
// for page 0 and the file ends with 6; 1 when the import stopped (its reservation ended: nothing
// more is said).
int reader_open_failed(pdf_import& file) {
  if (import_interrupted(file.error) != 0) return 1;
  post_page_error(file, 0, file.error);
  return 6;
}

struct page_content {
  int has_images = 0;
  int has_lines = 0;
  int has_data = 0;
};

// What the page draws: 0, or 1 when the reader cannot tell (its text in the error buffer).
int analyse_page(const pdf_import& file, int page, page_content* content) {
  import_step(page, import_step_kind::read);
  return folmera_analyse_page(page, &content->has_images, &content->has_lines, &content->has_data,
                              file.error);
}

// Full pages only (mode 1) or every image (mode 2).
int reader_road(pdf_import& file, int32_t mode, int* hit_max) {
  int count = 0;
  if (reader_page_count(file, &count) != 0) return reader_open_failed(file);
  for (int page = file.first_page; page <= count; ++page) {
    page_content content;
    if (analyse_page(file, page, &content) != 0) {
      if (int rc = reader_page_failed(file, page); rc != 0) return rc;
      continue;
    }
    if (!content.has_images) {
      post_page_error(file, page, "page has no images");
      continue;
    }
    if (mode == PDF_IMAGES_FULLPAGE && (content.has_data || content.has_lines)) {
      post_page_error(file, page, "page has non-image data as well");
      continue;
    }
    int images = 0;
    if (folmera_image_count(page, &images, file.error) != 0) {
      if (int rc = reader_page_failed(file, page); rc != 0) return rc;
      continue;
    }
    if (images == 0) {
      // It draws forms, but no image of its own.
      post_page_error(file, page, "page has no images");
      continue;
    }
    if (mode == PDF_IMAGES_FULLPAGE && images > 1) {
      post_page_error(file, page, "page has multiple images, requested full images");
      continue;
    }
    for (int image = 1; image <= images; ++image) {
      image_refusal refused = image_refusal::none;
      if (int rc = extract_image(file, page, image, &refused); rc != 0) return rc;
      if (refused != image_refusal::none) {
        // Said once, for its page; the road goes on.
        post_page_error(file, page, file.error);
        file.error[0] = '\0';
        continue;
      }
      if (stop_at_budget(file, image < images || page < count, hit_max)) return 0;
    }
  }
  return 0;
}

// The count pages of the document rasterised from the first asked, up to the budget.
int raster_pages(pdf_import& file, int count, int* hit_max) {
  if (count < 1) return 0;
  int last = count < file.budget ? count : file.budget;
  if (file.first_page > last) return 0;
  if (int rc = rasterise_pages(file, file.first_page, last); rc != 0) return rc;
  stop_at_budget(file, last < count, hit_max);
  return 0;
}

// The reader could not open the document: the kit renders every page when it opens it; else the
// reader's reason is posted for page 0 and the file ends with 6 (1: the import stopped).
int rasterise_unopened(pdf_import& file, int* hit_max) {
  if (import_interrupted(file.error) != 0) return 1;
  char reason[ERROR_TEXT_SIZE];
  std::snprintf(reason, sizeof reason, "%s", file.error);
  int count = 0;
  if (pdf_page_count(file.path, file.password, &count, file.error) == 0 && count > 0) {
    file.error[0] = '\0';
    return raster_pages(file, count, hit_max);
  }
  error_text_set(file.error, "%s", reason);
  return reader_open_failed(file);
}

// A page that is one image alone gives that image when the reader hands it out; every other page
// is rasterised, and so is every page of a document that the reader cannot open.
int combined_road(pdf_import& file, int* hit_max) {
  int count = 0;
  if (reader_page_count(file, &count) != 0) return rasterise_unopened(file, hit_max);
  for (int page = file.first_page; page <= count; ++page) {
    page_content content;
    int images = 0;
    bool analysed = analyse_page(file, page, &content) == 0;
    if (analysed && !content.has_data && !content.has_lines && content.has_images)
      analysed = folmera_image_count(page, &images, file.error) == 0;
    if (!analysed) {
      // The page the reader cannot take is rendered, with nothing said of the reader's text; a
      // document closed under the import has nothing more to give.
      if (!folmera_document_available()) return 1;
      file.error[0] = '\0';
    }
    // An image that the reader refuses leaves its page to the rasteriser, like any other page,
    // unless it was refused for what it declares: the renderer would decode the same image.
    bool rasterise = images != 1;
    if (!rasterise) {
      image_refusal refused = image_refusal::none;
      if (int rc = extract_image(file, page, 1, &refused); rc != 0) return rc;
      if (refused == image_refusal::too_large) {
        post_page_error(file, page, file.error);
        file.error[0] = '\0';
      }
      rasterise = refused == image_refusal::unreadable;
    }
    if (rasterise) {
      if (int rc = rasterise_pages(file, page, page); rc != 0) return rc;
    }
    if (stop_at_budget(file, page < count, hit_max)) return 0;
  }
  return 0;
}

// Every page rasterised, up to the budget.
int raster_road(pdf_import& file, int* hit_max) {
  import_step(0, import_step_kind::file);
  int count = 0;
  if (int rc = pdf_page_count(file.path, file.password, &count, file.error); rc != 0) return rc;
  return raster_pages(file, count, hit_max);
}

const char* missing_support_text(int32_t mode) {
  switch (mode) {
    case PDF_IMAGES_FULLPAGE:
      return "pdfoption fullpage support not available";
    case PDF_IMAGES_ANY:
      return "pdfoption any support not available";
    case PDF_IMAGES_RASTERISE:
      return "pdfoption rasterise support not available";
    default:
      return "pdfoption rasterise/fullpage support not available";
  }
}

}  // namespace

int get_pdf_page_count(const char* path, const char* password, int* usable, int* password_needed,
                       char* error) {
  import_step(0, import_step_kind::file);
  if (usable == nullptr || password_needed == nullptr) {
    error_text_set(error, "get_pdf_page_count usable or password_needed is NULL");
    return 3;
  }
  *usable = 0;
  *password_needed = 0;
  bool reader = folmera_available();
  bool raster = pdfraster_available();
  int count = 0;
  if (reader) {
    folmera_refusal refusal = folmera_refusal::none;
    int rc = folmera_get_page_count(path, password, &count, &refusal, error);
    if (rc == 0) {
      *usable = count > 0 ? 1 : 0;
      return 0;
    }
    // The reader tells a locked file among the encryptions it decrypts; for one it does not open
    // at all, the kit can.
    if (refusal != folmera_refusal::password) {
      int kit_count = -1;
      char kit_error[ERROR_TEXT_SIZE] = {};
      if (!raster || pdf_page_count(path, password, &kit_count, kit_error) != 0 || kit_count != 0)
        return rc;
    }
    error[0] = '\0';
  } else if (raster) {
    if (int rc = pdf_page_count(path, password, &count, error); rc != 0) return rc;
    if (count != 0) {
      *usable = count > 0 ? 1 : 0;
      return 0;
    }
  } else {
    return 0;
  }
  // No pages counted without a password.
  *usable = 1;
  *password_needed = 1;
  return 0;
}

int acquire_pdf_file(int method, const char* appref, const char* path, const char* password,
                     int max_pages, int* pages, int* hit_max, const pdf_options* options,
                     char* error, const import_resume* resume) {
  if (error == nullptr) return 1;
  if (path == nullptr || pages == nullptr || hit_max == nullptr) {
    error_text_set(error, "acquire_pdf_file filename, pages or sent_hit_max_msg is NULL");
    return 1;
  }
  *pages = 0;
  *hit_max = 0;
  if (max_pages == 0) {
    error_text_set(error, "acquire_pdf_file max_pages is 0");
    return 1;
  }
  int32_t mode =
      options != nullptr && options->images != 0 ? options->images : PDF_IMAGES_RASTERISE_FULLPAGE;
  if (mode < PDF_IMAGES_FULLPAGE || mode > PDF_IMAGES_RASTERISE_FULLPAGE) {
    error_text_set(error, "acquire_pdf_file invalid pdf option %d", static_cast<int>(mode));
    return 1;
  }
  bool reader = folmera_available();
  bool raster = pdfraster_available();
  if (mode == PDF_IMAGES_RASTERISE_FULLPAGE && !(reader && raster)) {
    if (reader) mode = PDF_IMAGES_FULLPAGE;
    if (raster) mode = PDF_IMAGES_RASTERISE;
  }
  bool available = mode == PDF_IMAGES_RASTERISE            ? raster
                   : mode == PDF_IMAGES_RASTERISE_FULLPAGE ? reader && raster
                                                           : reader;
  if (!available) {
    import_post_error(method, appref, path, 0, missing_support_text(mode));
    return 6;
  }
  import_resume from = resume != nullptr ? *resume : import_resume{};
  pdf_import file{method,
                  appref,
                  path,
                  method == METHOD_ACQUIRE_DOWNLOAD ? nullptr : path,
                  password,
                  max_pages < 0 ? INT_MAX : max_pages,
                  options != nullptr && options->dpi != 0 ? options->dpi : PDF_DEFAULT_DPI,
                  options != nullptr && options->bpp != 0 ? options->bpp : PDF_DEFAULT_BPP,
                  from.first_page > 1 ? from.first_page : 1,
                  from.stored_before,
                  error};
  int rc = 0;
  if (mode == PDF_IMAGES_RASTERISE)
    rc = raster_road(file, hit_max);
  else if (mode == PDF_IMAGES_RASTERISE_FULLPAGE)
    rc = combined_road(file, hit_max);
  else
    rc = reader_road(file, mode, hit_max);
  *pages = file.stored;
  return rc;
}
