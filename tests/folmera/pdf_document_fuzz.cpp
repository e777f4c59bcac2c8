// libFuzzer target over document open and the stream filters: a first byte below 128 opens the
// rest as a PDF file (tables, chain, encryption, page tree), reads every object and stream, and
// walks the pages through the exports (analysis, image list, buffers);
// otherwise the rest is decoded through one of a few filter chains, the decryption stage
// among them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "folmera/folmera.h"
#include "folmera/pdf_alloc.h"
#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_filter.h"
#include "folmera/pdf_pages.h"
#include "folmera/pdf_value.h"

namespace {

// Objects fetched at most per input, so that each run stays short.
constexpr int32_t k_max_fetched = 200;

void read_document(const char* path) {
  pdfFile doc{};
  if (init_pdffile(&doc, path, nullptr) == 0 && build_pages(&doc) == 0) {
    int32_t limit = doc.object_count < k_max_fetched ? doc.object_count : k_max_fetched;
    for (int32_t number = 0; number < limit; ++number) {
      pdfValue* value = nullptr;
      if (get_pdf_value(&doc, "fuzz", number, 0, number % 2, &value) != 0 || !value) continue;
      if (value->kind == PDFTYPE_STREAM) {
        uint8_t* bytes = nullptr;
        uint32_t size = 0;
        if (read_pdf_stream(&doc, value, &bytes, &size) == 0) pdf_free(bytes);
      }
      resolve_references(&doc, value, 1, 4, "fuzz");
      free_pdf_value(value);
    }
    for (int32_t page = 0; page < doc.page_count && page < 8; ++page) {
      int32_t count = 0;
      pdfImageXObject* images = nullptr;
      if (get_page_image_xobjects(&doc, page, &count, &images) == 0)
        free_image_xobjects(images, count);
    }
  }
  destroy_document(&doc);
}

// The exports over the same file: every page's analysis and image list, and each image's
// description, buffers, metadata and dictionary text.
void walk_pages(const char* path) {
  folmera_pdf* pdf = folmera_open_pdf(path, nullptr);
  if (!pdf) return;
  int32_t pages = 0;
  folmera_page_count(pdf, &pages);
  for (int32_t page = 1; page <= pages && page <= 8; ++page) {
    int32_t text = 0, paths = 0, xobjects = 0, count = 0;
    folmera_page_analyse_contents(pdf, page, &text, &paths, &xobjects);
    if (folmera_page_image_count(pdf, page, &count) != 0) continue;
    for (int32_t image = 1; image <= count && image <= 4; ++image) {
      folmera_image_info info{};
      folmera_page_image_info(pdf, page, image, &info);
      for (int32_t kind = 0; kind <= 2; ++kind) {
        // A JPEG's own header sets its decoded size, up to the library's cap: fine for the
        // product, too slow for a fuzzing run.
        if (kind == 2 && info.kind == PDFIMAGE_KIND_DCT) continue;
        int32_t len = 0;
        folmera_free_pdf_memory(pdf, folmera_page_image_buffer(pdf, page, image, kind, &len));
      }
      int32_t len = 0;
      folmera_free_pdf_memory(pdf, folmera_page_image_metadata(pdf, page, image, &len));
      folmera_free_pdf_memory(pdf, folmera_page_image_dict(pdf, page, image, &len));
      folmera_free_pdf_memory(pdf, folmera_last_error(pdf));
    }
  }
  folmera_close_pdf(pdf);
}

void add_value(pdfValue* dictionary, const char* key, pdfValue* value) {
  pdfDictEntry* entry = new_pdf_dictentry(key, value);
  if (!entry) {
    free_pdf_value(value);
    return;
  }
  pdf_dictionary_addentry(dictionary, entry);
  free_pdf_dictentry(entry);
}

void add_name(pdfValue* dictionary, const char* key, const char* name) {
  add_value(dictionary, key, new_pdf_name(0, 0, name));
}

void decode_stream(const char* path, uint32_t size, uint8_t selector) {
  pdfFile doc{};
  pdfValue* stream = new_pdf_stream(5, 0);
  pdfValue* dictionary = new_pdf_dictionary(0, 0);
  if (!stream || !dictionary) {
    free_pdf_value(stream);
    free_pdf_value(dictionary);
    return;
  }
  static const char* const filters[] = {"ASCII85Decode", "LZWDecode", "FlateDecode",
                                        "FlateDecode",   "Fl",        "LZW"};
  add_name(dictionary, "Filter", filters[selector % 6]);
  if (selector % 6 >= 3) {
    pdfValue* parms = new_pdf_dictionary(0, 0);
    add_value(parms, "Predictor", new_pdf_integer(0, 0, selector % 6 == 3 ? 12 : 15));
    add_value(parms, "Columns", new_pdf_integer(0, 0, 1 + (selector >> 4)));
    add_value(parms, "EarlyChange", new_pdf_integer(0, 0, selector & 1));
    add_value(dictionary, "DecodeParms", parms);
  }
  pdf_stream_set_dictionary(stream, dictionary);
  free_pdf_value(dictionary);
  // Some runs decrypt first, with RC4 or AES-128 under a fixed key.
  if (selector & 0x08) {
    doc.encrypted = 1;
    doc.crypt.encrypt_metadata = 1;
    doc.crypt.key_length = 128;
    doc.crypt.stream_method = selector & 0x04 ? PDFCRYPT_AES128 : PDFCRYPT_RC4;
  }
  pdfFileStream file{};
  pdfInputStream reader{};
  if (prepare_pdfstream_read(&file, path) == 0 &&
      prepare_pdfinputstream(&file, &reader, 1 + (selector & 0x30)) == 0) {
    pdfFilter* stages = nullptr;
    int32_t count = 0;
    if (prepare_stream_filters(&doc, stream, 0, &stages, &count) == 0 && stages &&
        init_buffer_filter(&stages[count - 1], 0) == 0) {
      run_filters(nullptr, stages, count, &reader, 1, size - 1);
    }
    free_stream_filters(nullptr, stages, count);
  }
  pdf_free(reader.buffer);
  if (file.open) close(file.fd);
  free_pdf_value(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  int fd = memfd_create("folmera_document_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  if (data[0] < 128) {
    read_document(path);
    walk_pages(path);
  } else
    decode_stream(path, static_cast<uint32_t>(size), data[0]);
  close(fd);
  pdf_clear_error();
  return 0;
}
