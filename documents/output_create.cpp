#include "documents/output_create.h"

#include "documents/document_store.h"
#include "documents/file_import.h"
#include "documents/output_stamping.h"
#include "documents/page_serving.h"
#include "documents/pdfoutput_glue.h"
#include "documents/sysinfo.h"
#include "documents/tiff_pages.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "service/error_text.h"
#include "service/json/json_value.h"
#include "service/response_envelope.h"
#include "service/test_settings.h"
#include "service/text_template.h"
#include "twain/request_helpers.h"

#include <tiff.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t k_scratch_size = 128;
// The PDF writer's file: the temporary file's name followed by this.
constexpr const char* k_pdf_suffix = ".pdf";

const char* json_text(const json_value* value) {
  if (value == nullptr || value->kind != json_kind::string || value->u.string == nullptr ||
      value->u.string->text == nullptr)
    return nullptr;
  return value->u.string->text;
}

// The JSON value a converter or checker sees; none (with the caller's text written) for the
// query-string form, which these members never take.
const json_value* json_only(const void* value, int is_json) {
  return is_json ? static_cast<const json_value*>(value) : nullptr;
}

void store_int(void* destination, int32_t value) { std::memcpy(destination, &value, sizeof value); }

// The words of an option member: index in words, or -1.
int option_index(const char* text, const char* const* words, int count) {
  for (int i = 0; i < count; ++i)
    if (std::strcmp(text, words[i]) == 0) return i;
  return -1;
}

// The image library's name for a TIFF compression code (tag 259).
int tiff_input_format(int32_t compression) {
  switch (compression) {
    case COMPRESSION_CCITTRLE:
      return IFF_TIFF_RLE;
    case COMPRESSION_CCITTFAX3:
      return IFF_TIFF_G3;
    case COMPRESSION_CCITTFAX4:
      return IFF_TIFF_G4;
    case COMPRESSION_LZW:
      return IFF_TIFF_LZW;
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG:
      return IFF_TIFF_JPEG;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      return IFF_TIFF_ZIP;
    case COMPRESSION_PACKBITS:
      return IFF_TIFF_PACKBITS;
    default:
      return IFF_TIFF;
  }
}

// The page's image; it remembers what it was decoded from (a TIFF page by its compression),
// which decides how it is written again. A JPEG or PNG page is decoded from the bytes read into
// the buffer; a TIFF page is read from the store a piece at a time.
PIX* decode_page(const document_info& info, int index, const uint8_t* data, uint32_t size) {
  switch (info.encoding) {
    case DOCUMENT_ENCODING_PNG:
      return pixReadMemPng(data, size);
    case DOCUMENT_ENCODING_JPEG:
      return pixReadMemJpeg(data, size, 0, 1, nullptr, 0);
    case DOCUMENT_ENCODING_TIFF: {
      char ignored[ERROR_TEXT_SIZE];
      PIX* pix = decode_stored_tiff_page(index, ignored);
      if (pix != nullptr) pixSetInputFormat(pix, tiff_input_format(info.compression));
      return pix;
    }
    default:
      return nullptr;
  }
}

bool is_g4_tiff_page(const document_info& info) {
  return info.encoding == DOCUMENT_ENCODING_TIFF && info.bits_per_sample == 1 &&
         info.compression == 4;
}

// Only G4 TIFF pages go the fast road; a page of another known encoding, or a G4-less TIFF page,
// sends the whole output down the decoding road. Pages of unknown encodings and pages that
// cannot be read leave the walk to fail where the page is written.
bool fast_tiff_road(const saveoutput_request* request) {
  if (request->stamping != nullptr || request->format != OUTPUT_FORMAT_TIFF) return false;
  char error[ERROR_TEXT_SIZE];
  for (int32_t j = 0; j < request->image_count; ++j) {
    document_info info{};
    if (get_document_info(request->images[j] - 1, &info, sizeof info, error) != 0) return true;
    bool known = info.encoding == DOCUMENT_ENCODING_JPEG ||
                 info.encoding == DOCUMENT_ENCODING_PNG || info.encoding == DOCUMENT_ENCODING_TIFF;
    if (known && !is_g4_tiff_page(info)) return false;
  }
  return true;
}

// The stamp buffers of one request: replaced by larger ones when a page's template needs more.
struct stamp_buffers {
  char* scratch;
  int scratch_size;
  char* text;
  size_t text_size;
};

size_t template_length(const char* text) { return text != nullptr ? std::strlen(text) : 0; }

// Twice the longest template plus every map value: enough for most pages at once.
size_t first_text_buffer_size(const stamping_info* stamping) {
  size_t longest = template_length(stamping->text);
  for (int32_t i = 0; i < stamping->page_text_count; ++i) {
    size_t length = template_length(stamping->page_texts[i]);
    if (length > longest) longest = length;
  }
  size_t values = 0;
  for (int32_t i = 0; i < stamping->map.count && stamping->map.pairs != nullptr; ++i)
    values += template_length(stamping->map.pairs[i].value);
  size_t size = 2 * (longest + values);
  return size > 0 ? size : 1;
}

// The page's template: its own page text when it has one, else the request's text; none when
// both are absent or empty.
char* page_template(const stamping_info* stamping, int32_t j) {
  if (stamping->page_text_count > 0 && stamping->page_texts[j] != nullptr &&
      stamping->page_texts[j][0] != '\0')
    return stamping->page_texts[j];
  if (stamping->text != nullptr && stamping->text[0] != '\0') return stamping->text;
  return nullptr;
}

int expand_page_template(request_context* context, char* page_text, const key_value_pair* pairs,
                         int pair_count, stamp_buffers* buffers) {
  const template_system_values* system = sysinfo_template_values();
  size_t length = 0;
  int scratch_needed = 0;
  if (int rc = template_expanded_length(page_text, pairs, pair_count, &length, &scratch_needed,
                                        context->error, system);
      rc != 0)
    return rc;
  if (scratch_needed > buffers->scratch_size) {
    auto* scratch = static_cast<char*>(
        mem_cache_alloc(context->string_mem, static_cast<size_t>(scratch_needed)));
    if (scratch == nullptr) {
      error_text_set(context->error, "quillscan_saveoutput error allocating buffer %d",
                     scratch_needed);
      return 1;
    }
    buffers->scratch = scratch;
    buffers->scratch_size = scratch_needed;
  }
  if (length > buffers->text_size) {
    auto* text = static_cast<char*>(mem_cache_alloc(context->string_mem, length));
    if (text == nullptr) {
      error_text_set(context->error, "quillscan_saveoutput error allocating buffer %d",
                     static_cast<int>(length));
      return 1;
    }
    buffers->text = text;
    buffers->text_size = length;
  }
  return expand_template(page_text, pairs, pair_count, buffers->text, buffers->text_size,
                         buffers->scratch, buffers->scratch_size, context->error, system);
}

// Everything a failed build leaves behind: the page image, the writer's document, the files.
// The temporary file stays claimed until neither it nor the PDF beside it has a name, so that a
// kill at any moment leaves only files that the next start can tell are left over.
struct output_build {
  char* path = nullptr;  // the claimed temporary file: the TIFF itself on the TIFF roads
  plat_handle claim = nullptr;
  std::string pdf_path;  // the PDF road: the writer's file, a companion of the temporary file
  int32_t format = 0;
  bool file_ours = false;  // the output's file (path or pdf_path) is this request's to delete
  bool path_ours = false;  // the temporary file's name is still this request's to delete
  PIX* page = nullptr;
  // Where the TIFF roads left the file's chain of pages: each page is linked in without reading
  // the pages before it again.
  tiff_chain_end chain_end;

  ~output_build() {
    pixDestroy(&page);
    if (format == OUTPUT_FORMAT_PDF) {
      char ignored[ERROR_TEXT_SIZE];
      pdfoutput_end_file(ignored);
    }
    if (file_ours) plat_delete_file(output_path());
    if (path_ours) plat_delete_file(path);
    if (claim != nullptr) plat_close_handle(claim);
    std::free(path);
  }
  const char* output_path() const { return pdf_path.empty() ? path : pdf_path.c_str(); }
  // Registered: the store owns the output's file now. On the TIFF roads that was the temporary
  // file, whose name the store has taken away: the name may be another's by now.
  void handed_over() {
    file_ours = false;
    if (pdf_path.empty()) path_ours = false;
  }
};

}  // namespace

int parse_stamping_info(const char* /*request*/, const char* /*member*/, const void* value,
                        int is_json, void* destination, mem_cache* string_mem, mem_cache* other_mem,
                        char* error) {
  const request_descriptor* descriptor = find_request_descriptor("stamping");
  if (descriptor == nullptr) {
    error_text_set(error, "parse_stamping_info stamping parser not avialable");
    return 4;
  }
  if (!is_json) return 4;
  void* structure = nullptr;
  int rc = bind_json_request(static_cast<const json_value*>(value), &structure, descriptor, error,
                             string_mem, other_mem);
  if (rc == 0) std::memcpy(destination, &structure, sizeof structure);
  return rc;
}

int saveoutput_format_option(const char* /*request*/, const char* member, const void* value,
                             int is_json, void* destination, mem_cache* /*string_mem*/,
                             mem_cache* /*other_mem*/, char* error) {
  const json_value* json = json_only(value, is_json);
  if (json == nullptr) {
    error_text_set(error, "saveoutput_format_option member %s :  non-json not handled", member);
    return 1;
  }
  const char* text = json_text(json);
  if (text == nullptr || text[0] == '\0') return 0;
  int32_t current = 0;
  std::memcpy(&current, destination, sizeof current);
  if (current != 0) {
    error_text_set(error, "saveoutput_format_option member %s : already have value", member);
    return 4;
  }
  if (std::strcmp(text, "pdf") == 0) {
    store_int(destination, OUTPUT_FORMAT_PDF);
  } else if (std::strcmp(text, "tif") == 0 || std::strcmp(text, "tiff") == 0) {
    store_int(destination, OUTPUT_FORMAT_TIFF);
  } else {
    error_text_set(error, "saveoutput_format_option member %s : not a valid value %s", member,
                   text);
    return 4;
  }
  return 0;
}

int jpeg_quality_checker(const char* request, const char* /*member*/, const void* value,
                         int is_json, mem_cache* /*string_mem*/, mem_cache* /*other_mem*/,
                         char* error) {
  const json_value* json = json_only(value, is_json);
  if (json == nullptr) {
    error_text_set(error, "jpeg_quality_checker request %s only expecting json", request);
    return 4;
  }
  if (json->kind == json_kind::null_value) return 0;
  if (json->kind != json_kind::integer) {
    error_text_set(error, "jpeg_quality_checker request %s only json_number expected", request);
    return 4;
  }
  if (json->u.integer < 1 || json->u.integer > 100) {
    error_text_set(error, "jpeg_quality_checker request %s number must be between 1 and 100",
                   request);
    return 4;
  }
  return 0;
}

int convert_stamping_xpos(const char* request, const char* /*member*/, const void* value,
                          int is_json, void* destination, mem_cache* /*string_mem*/,
                          mem_cache* /*other_mem*/, char* error) {
  const json_value* json = json_only(value, is_json);
  if (json == nullptr) {
    error_text_set(error, "convert_stamping_xpos request %s only expecting json", request);
    return 4;
  }
  float position = 0.0f;
  switch (json->kind) {
    case json_kind::null_value:
      break;
    case json_kind::integer:
      position = static_cast<float>(json->u.integer);
      break;
    case json_kind::real:
      // The binder has refused reals past the float range.
      position = static_cast<float>(json->u.real);
      break;
    case json_kind::string: {
      const char* text = json_text(json);
      if (text == nullptr || std::strcmp(text, "center") != 0) {
        error_text_set(error, "convert_stamping_xpos request %s value %s not allowed", request,
                       text != nullptr ? text : "");
        return 4;
      }
      position = STAMP_CENTRE_MARK;
      break;
    }
    default:
      error_text_set(error, "convert_stamping_xpos request %s value type %d not allowed", request,
                     static_cast<int>(json->kind));
      return 4;
  }
  std::memcpy(destination, &position, sizeof position);
  return 0;
}

namespace {

// The two option members differ in their words and texts only.
int convert_option(const char* function, const char* request, const void* value, int is_json,
                   void* destination, const char* const* words, int count, const char* allowed,
                   char* error) {
  const json_value* json = json_only(value, is_json);
  if (json == nullptr) {
    error_text_set(error, "%s request %s only expecting json", function, request);
    return 4;
  }
  if (json->kind == json_kind::null_value) {
    store_int(destination, 0);
    return 0;
  }
  if (json->kind != json_kind::string) {
    error_text_set(error, "%s request %s expecting string have type %d", function, request,
                   static_cast<int>(json->kind));
    return 4;
  }
  const char* text = json_text(json);
  if (text == nullptr) text = "";
  if (text[0] == '\0') {
    store_int(destination, 0);
    return 0;
  }
  int index = option_index(text, words, count);
  if (index < 0) {
    error_text_set(error, "%s request %s value %s not allowed - must be %s", function, request,
                   text, allowed);
    return 4;
  }
  store_int(destination, index);
  return 0;
}

}  // namespace

int convert_stamping_width_option(const char* request, const char* /*member*/, const void* value,
                                  int is_json, void* destination, mem_cache* /*string_mem*/,
                                  mem_cache* /*other_mem*/, char* error) {
  static const char* const k_words[] = {"none", "resize_text", "extend_left", "extend_right",
                                        "extend_centered"};
  return convert_option("convert_stamping_width_option", request, value, is_json, destination,
                        k_words, 5, "left/right/center/resize/none", error);
}

int convert_stamping_height_option(const char* request, const char* /*member*/, const void* value,
                                   int is_json, void* destination, mem_cache* /*string_mem*/,
                                   mem_cache* /*other_mem*/, char* error) {
  static const char* const k_words[] = {"none", "extend_below", "extend_above"};
  return convert_option("convert_stamping_height_option", request, value, is_json, destination,
                        k_words, 3, "above/below/none", error);
}

int saveoutput_request_checker(const char* /*request*/, const void* /*source*/, int /*is_json*/,
                               void* structure, int /*unused*/, char* error) {
  auto* request = static_cast<saveoutput_request*>(structure);
  if (request->jpeg_quality == 0) request->jpeg_quality = OUTPUT_DEFAULT_JPEG_QUALITY;
  if (request->format == 0) request->format = OUTPUT_FORMAT_TIFF;
  if (request->format == OUTPUT_FORMAT_PDF && !pdfoutput_loaded()) {
    error_text_set(error, "saveoutput pdf support is not available");
    return 4;
  }
  request->name = trim_spaces(request->name);
  if (request->name == nullptr || request->name[0] == '\0') {
    error_text_set(error, "saveoutput name cannot be blank");
    return 4;
  }
  int page_count = get_document_count();
  int bad = 0;
  for (int32_t i = 0; i < request->image_count; ++i)
    if (request->images[i] <= 0 || request->images[i] > page_count) ++bad;
  if (bad > 0) {
    error_text_set(error, "saveoutput %d image numbers are <= 0 or > image_count %d", bad,
                   page_count);
    return 4;
  }
  stamping_info* stamping = request->stamping;
  if (stamping == nullptr) return 0;
  if (stamping->page_text_count != 0 && stamping->page_text_count != request->image_count) {
    error_text_set(error, "saveoutput pages count %d but image count is %d",
                   stamping->page_text_count, request->image_count);
    return 4;
  }
  if (stamping->text != nullptr && stamping->text[0] == '\0' && stamping->page_text_count == 0) {
    error_text_set(error, "saveoutput no text provided and no pages text either");
    return 4;
  }
  if (stamping->xpos == STAMP_CENTRE_MARK) {
    stamping->xpos = 0.0f;
    stamping->centred = 1;
  }
  if (stamping->xmargin < 0) {
    error_text_set(error, "saveoutput xmargin must be >= 0");
    return 4;
  }
  if (stamping->ymargin < 0) {
    error_text_set(error, "saveoutput ymargin must be >= 0");
    return 4;
  }
  return 0;
}

void saveoutput_response(const request_status* status, const char* name, int num_pages,
                         uint64_t size, const char* description, api_response* response) {
  if (status->status != REQUEST_SUCCESS) {
    write_description_response(response, status, description);
    return;
  }
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  c_to_json_begin_object(json, out);
  write_response_status(response, status);
  c_to_json_member(json, out, "name");
  c_to_json_string(json, out, name);
  c_to_json_member(json, out, "num_pages");
  c_to_json_int(json, out, num_pages);
  // The whole size: outputs of 2 GiB and more are ordinary.
  c_to_json_member(json, out, "size");
  c_to_json_long(json, out, static_cast<long>(size));
  c_to_json_end_object(json, out);
}

namespace {

// The extra tags of a TIFF page, each value decimal text of type l_uint16.
struct tiff_tags {
  tiff_tags() = default;
  tiff_tags(const tiff_tags&) = delete;
  tiff_tags& operator=(const tiff_tags&) = delete;
  NUMA* numbers = numaCreate(3);
  SARRAY* values = sarrayCreate(3);
  SARRAY* types = sarrayCreate(3);
  ~tiff_tags() {
    numaDestroy(&numbers);
    sarrayDestroy(&values);
    sarrayDestroy(&types);
  }
  bool made() const { return numbers != nullptr && values != nullptr && types != nullptr; }
  void add(int tag, int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    numaAddNumber(numbers, static_cast<l_float32>(tag));
    sarrayAddString(values, text, L_COPY);
    sarrayAddString(types, "l_uint16", L_COPY);
  }
};

struct owned_pix {
  PIX* pix = nullptr;
  ~owned_pix() { pixDestroy(&pix); }
};

}  // namespace

namespace {

// Codes the page as one TIFF page in memory and appends it to the file.
int append_coded_page(const char* path, PIX* image, int compression, const tiff_tags* tags,
                      int first_page, char* error, tiff_chain_end* chain_end) {
  l_uint8* data = nullptr;
  size_t size = 0;
  if (pixWriteMemTiffCustom(&data, &size, image, compression,
                            tags != nullptr ? tags->numbers : nullptr,
                            tags != nullptr ? tags->values : nullptr,
                            tags != nullptr ? tags->types : nullptr, nullptr) != 0) {
    error_text_set(error, "write_to_tiff : pixWriteMemTiffCustom failed");
    return 1;
  }
  int rc = 1;
  if (size > UINT32_MAX)
    error_text_set(error, "write_to_tiff : page of %zu bytes", size);
  else
    rc = append_buffer_to_tiff(data, static_cast<uint32_t>(size), path, first_page, error,
                               chain_end);
  lept_free(data);
  return rc == 0 ? 0 : 1;
}

}  // namespace

int write_to_tiff(const char* path, PIX* page, int32_t jpeg_quality, int first_page, char* error,
                  tiff_chain_end* chain_end) {
  int depth = pixGetDepth(page);
  int source = pixGetInputFormat(page);
  owned_pix converted;
  PIX* image = page;
  if (depth == 8 && source == IFF_TIFF_LZW) {
    if (pixGetColormap(page) == nullptr) {
      // 8-bit however few grays the page uses (the plain conversion packs 2 to 16 grays into 2 or
      // 4 bits).
      converted.pix = pixConvertGrayToColormap8(page, 8);
      if (converted.pix == nullptr) return 1;
      image = converted.pix;
    }
    return append_coded_page(path, image, IFF_TIFF_LZW, nullptr, first_page, error, chain_end);
  }
  int compression = depth == 1 ? IFF_TIFF_G4 : IFF_TIFF_JPEG;
  // Pages that were coded before keep the request's quality, colour pages as YCbCr.
  tiff_tags tags;
  bool with_tags = jpeg_quality > 0 && (source == IFF_JFIF_JPEG || is_tiff_format(source));
  if (with_tags) {
    if (!tags.made()) return 1;
    if (pixGetSpp(page) == 1) {
      tags.add(TIFFTAG_JPEGQUALITY, jpeg_quality);
    } else {
      if (depth != 32) {
        converted.pix = pixConvertTo32(page);
        if (converted.pix == nullptr) return 1;
        image = converted.pix;
      }
      tags.add(TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      tags.add(TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
      tags.add(TIFFTAG_JPEGQUALITY, jpeg_quality);
    }
  }
  return append_coded_page(path, image, compression, with_tags ? &tags : nullptr, first_page, error,
                           chain_end);
}

int write_to_pdf(PIX* page, char* error, int32_t jpeg_quality) {
  l_uint8* data = nullptr;
  size_t size = 0;
  int rc = 0;
  if (pixGetDepth(page) == 1) {
    if (int lept = pixWriteMemTiff(&data, &size, page, IFF_TIFF_G4); lept != 0) {
      error_text_set(error, "%d : error from write_to_pdf:pixWriteMemTiff", lept);
      return 1;
    }
    rc = pdfoutput_add_tiff_buffer(data, size, 1, 1, error);
  } else {
    if (int lept = pixWriteMemJpeg(&data, &size, page, jpeg_quality, 0); lept != 0) {
      error_text_set(error, "%d : error from write_to_pdf:pixWriteMemJpeg", lept);
      return 1;
    }
    rc = pdfoutput_add_jpeg_buffer(data, size, error);
  }
  lept_free(data);
  return rc;
}

int quillscan_saveoutput(request_context* context, void* parsed, request_status* status,
                         api_response* response) {
  auto* request = static_cast<saveoutput_request*>(parsed);
  if (int rc = check_handler_arguments("quillscan_saveoutput", missing_argument_text::named,
                                       context, request, status, response);
      rc != 0)
    return rc;
  status->appref = request->appref;
  char* error = context->error;

  plat_handle existing = nullptr;
  if (int rc = get_output_handle_format(request->name, &existing, nullptr, error); rc != 0)
    return rc;
  if (existing != nullptr) {
    if (!request->overwrite) {
      status->status = REQUEST_FAILURE;
      saveoutput_response(status, request->name, 0, 0, "Output with name already exists", response);
      prepare_jsonresponse_data_source(context, response);
      return 0;
    }
    if (int rc = close_output_handle(request->name, error); rc != 0) return rc;
  }

  // The fast road copies every page from one buffer; the others read a TIFF page from the store a
  // piece at a time, and the JPEG and PNG pages whole into that buffer.
  const bool fast = fast_tiff_road(request);
  uint32_t largest = 0;
  for (int32_t j = 0; j < request->image_count; ++j) {
    uint32_t size = 0;
    if (int rc = get_document_size(request->images[j] - 1, nullptr, &size, nullptr, nullptr, error);
        rc != 0)
      return rc;
    if (!fast) {
      document_info info{};
      if (int rc = get_document_info(request->images[j] - 1, &info, sizeof info, error); rc != 0)
        return rc;
      if (info.encoding == DOCUMENT_ENCODING_TIFF) continue;
    }
    if (size > largest) largest = size;
  }
  auto* page_buffer =
      largest > 0 ? static_cast<uint8_t*>(mem_cache_alloc(context->other_mem, largest)) : nullptr;
  if (largest > 0 && page_buffer == nullptr) {
    error_text_set(error, "quillscan_saveoutput error allocating %d bytes",
                   static_cast<int>(largest));
    return 2;
  }

  const stamping_info* stamping = request->stamping;
  stamp_buffers buffers{};
  key_value_pair* pairs = nullptr;
  int caller_pairs = 0;
  stamp_placement placement{};
  if (stamping != nullptr) {
    buffers.scratch = static_cast<char*>(mem_cache_alloc(context->string_mem, k_scratch_size));
    if (buffers.scratch == nullptr) {
      error_text_set(error, "quillscan_saveoutput error allocating buffer %d",
                     static_cast<int>(k_scratch_size));
      return 1;
    }
    buffers.scratch_size = static_cast<int>(k_scratch_size);
    buffers.text_size = first_text_buffer_size(stamping);
    buffers.text = static_cast<char*>(mem_cache_alloc(context->string_mem, buffers.text_size));
    if (buffers.text == nullptr) {
      error_text_set(error, "quillscan_saveoutput error allocating buffer %d",
                     static_cast<int>(buffers.text_size));
      return 1;
    }
    if (int rc = update_key_value_map(&stamping->map, context, &pairs, request->image_count);
        rc != 0)
      return rc;
    caller_pairs = stamping->map.pairs != nullptr ? stamping->map.count : 0;
    placement = stamp_placement{stamping->xpos,         stamping->ypos,          stamping->centred,
                                stamping->width_option, stamping->height_option, stamping->xmargin,
                                stamping->ymargin};
  }

  output_build build;
  if (int rc = get_new_output_filename(&build.path, &build.claim, error); rc != 0) return rc;
  build.path_ours = true;
  build.file_ours = true;
  if (request->format == OUTPUT_FORMAT_PDF) {
    // The writer creates its file itself, by name, when it makes the PDF: beside the temporary
    // file, which keeps its name and claim meanwhile.
    build.pdf_path = std::string(build.path) + k_pdf_suffix;
    build.file_ours = false;
    build.format = OUTPUT_FORMAT_PDF;
    if (int rc = pdfoutput_new_file(build.pdf_path.c_str(), error); rc != 0) return rc;
  }
  for (int32_t j = 0; j < request->image_count; ++j) {
    int32_t number = request->images[j];
    document_info info{};
    uint32_t size = 0;
    if (int rc = get_document_info(number - 1, &info, sizeof info, error); rc != 0) return rc;
    if (int rc = get_document_size(number - 1, nullptr, &size, nullptr, nullptr, error); rc != 0)
      return rc;
    const bool by_pieces = !fast && info.encoding == DOCUMENT_ENCODING_TIFF;
    if (!by_pieces) {
      if (int rc = get_document(number - 1, page_buffer, size, error); rc != 0) return rc;
    }
    if (info.encoding != DOCUMENT_ENCODING_JPEG && info.encoding != DOCUMENT_ENCODING_PNG &&
        info.encoding != DOCUMENT_ENCODING_TIFF) {
      error_text_set(error, "quillscan_saveoutput page %d unknown format %d", number,
                     info.encoding);
      return 1;
    }
    if (!fast) {
      // Refused before it decodes when its decoding and writing would pass the page budget,
      // with the buffer the other pages are read into held meanwhile, or when its bytes are not a
      // page of the encoding its record names.
      char refusal[ERROR_TEXT_SIZE] = "";
      const int serving =
          by_pieces ? check_stored_page_serving(
                          number - 1, info, uint64_t{largest} + STORED_PAGE_PIECES_HELD, refusal)
                    : check_page_serving(info, page_buffer, size, largest, refusal);
      if (serving != 0) {
        char description[ERROR_TEXT_SIZE];
        error_text_set(description, "page %d: %s", number, refusal);
        status->status = REQUEST_FAILURE;
        saveoutput_response(status, request->name, 0, 0, description, response);
        prepare_jsonresponse_data_source(context, response);
        return 0;
      }
      build.page = decode_page(info, number - 1, page_buffer, size);
      if (build.page == nullptr) {
        error_text_set(error, "quillscan_saveoutput error loading page %d", number);
        return 1;
      }
    }
    if (stamping != nullptr) {
      if (char* page_text = page_template(stamping, j); page_text != nullptr) {
        set_page_variables(pairs, caller_pairs, number, j + 1);
        if (int rc = expand_page_template(context, page_text, pairs,
                                          caller_pairs + STAMP_PAGE_VARIABLE_COUNT, &buffers);
            rc != 0)
          return rc;
        if (stamp_text_on_page(&build.page, buffers.text, &placement, error) != 0) return 1;
      }
    }
    if (fast) {
      char tiff_error[ERROR_TEXT_SIZE] = {};
      if (int rc = append_buffer_to_tiff(page_buffer, size, build.path, j == 0 ? 1 : 0, tiff_error,
                                         &build.chain_end);
          rc != 0) {
        error_text_set(error, "quillscan_saveoutput error writing page %d, source page %d error %s",
                       j + 1, number, tiff_error);
        return rc;
      }
    } else if (request->format == OUTPUT_FORMAT_PDF) {
      char pdf_error[ERROR_TEXT_SIZE] = {};
      if (write_to_pdf(build.page, pdf_error, request->jpeg_quality) != 0) {
        error_text_set(error, "quillscan_saveoutput error %s writing pdf page %d, source page %d",
                       pdf_error, j + 1, number);
        return 1;
      }
    } else {
      char tiff_error[ERROR_TEXT_SIZE] = {};
      if (write_to_tiff(build.path, build.page, request->jpeg_quality, j == 0 ? 1 : 0, tiff_error,
                        &build.chain_end) != 0) {
        error_text_set(error,
                       "quillscan_saveoutput error writing tiff page %d, source page %d error %s",
                       j + 1, number, tiff_error);
        return 1;
      }
    }
    pixDestroy(&build.page);
    test_hold("output_page_written");
  }

  if (request->format == OUTPUT_FORMAT_PDF) {
    if (int rc = pdfoutput_create(error); rc != 0) return rc;
    build.file_ours = true;
  }
  plat_file_info found;
  if (!plat_path_info(build.output_path(), &found)) {
    uint32_t code = plat_last_error();
    error_text_set(error, "quillscan_saveoutput error getting file info %s error (%ld) %s",
                   build.output_path(), static_cast<long>(code), system_error_text(code));
    return 1;
  }
  test_hold("output_create_written");
  int rc = add_output(request->name, build.output_path(), request->format, error);
  if (request->format == OUTPUT_FORMAT_PDF) {
    char ignored[ERROR_TEXT_SIZE];
    pdfoutput_end_file(ignored);
  }
  if (rc != 0) return rc;
  build.handed_over();

  status->status = REQUEST_SUCCESS;
  saveoutput_response(status, request->name, request->image_count, found.size, nullptr, response);
  prepare_jsonresponse_data_source(context, response);
  return 0;
}
