#include "documents/file_import.h"

#include "documents/decode_failure.h"
#include "documents/file_allowance.h"
#include "documents/folmera_glue.h"
#include "documents/image_header.h"
#include "documents/import_sink.h"
#include "documents/jpeg_markers.h"
#include "documents/library_messages.h"
#include "documents/page_serving.h"
#include "documents/rasterel_glue.h"
#include "documents/tiff_io.h"
#include "documents/tiff_page_decode.h"
#include "documents/tiff_pages.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "service/error_text.h"
#include "service/routes.h"

#include <leptonica/allheaders.h>

#include <strings.h>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace {

// The event of a TIFF page whose data lie past the file's end, after the unreadable page's text.
constexpr const char* k_strips_outside =
    "unable to read image/pdf page: its strips lie past the file's end";

// The split's page callback answers this to stop at the budget.
constexpr int k_budget_reached = 123456;
// A page refused with its event posted: the file goes on with its next page.
constexpr int k_page_refused = 123457;

struct pix_release {
  void operator()(Pix* pix) const {
    Pix* doomed = pix;
    pixDestroy(&doomed);
  }
};
using pix_ptr = std::unique_ptr<Pix, pix_release>;

struct heap_release {
  void operator()(void* bytes) const { std::free(bytes); }
};
struct stream_release {
  void operator()(tiff_stream* stream) const { free_tiff_stream(stream); }
};
struct walk_release {
  void operator()(tiff_walk* walk) const { close_tiff_walk(walk); }
};
using stream_ptr = std::unique_ptr<tiff_stream, stream_release>;

// Pages of acquire/download name no file in their events.
const char* event_file_name(int method, const char* path) {
  return method == METHOD_ACQUIRE_DOWNLOAD ? nullptr : path;
}

bool neither_pdf_library() { return !folmera_available() && !pdfraster_available(); }

// A path too long for the import's records is not imported (an import record must name the file
// it came from, whole), and says so.
bool refuse_long_path(int method, const char* appref, const char* path) {
  if (std::strlen(path) <= IMPORT_PATH_MAX) return false;
  import_post_error(method, appref, path, 0, system_error_text(PLAT_ERR_FILENAME_EXCED_RANGE));
  return true;
}

void post_page(int method, const char* appref, const char* path, int page) {
  import_post_page(method, appref, event_file_name(method, path), page);
}

// The split of acquire_tiff_file, fields as the page callback needs them.
struct split_state {
  int method;
  const char* appref;
  const char* event_file_name;
  const char* path;     // failure events name the file always
  int pages_split;      // the number in the file of the page last split or passed over
  int pages_stored;     // the file's pages stored, those before a resume included
  int pages_refused;    // too large to decode, or its data outside the file: posted and skipped
  bool page_in_stream;  // a page was split that is neither stored nor refused yet
  int store_result;
  char* error;
  int budget;
  tiff_stream* stream;
  // What the file's pages may take in the store, and what the page in the stream is written from.
  file_allowance allowance;
  std::vector<byte_range> page_runs{};
  std::vector<byte_range> page_data{};
  std::vector<tiff_value_run> page_values{};
};

struct page_info_reader {
  document_info* info;
};

int read_page_tag(void* data, const tiff_tag_entry* entry, const void* value, int /*page*/) {
  document_info* info = static_cast<page_info_reader*>(data)->info;
  // The first of several values, when they lie out of line.
  auto first_value = [&]() -> int32_t {
    if (value == nullptr) return static_cast<int32_t>(entry->value);
    if (entry->type == 3) {
      uint16_t v = 0;
      std::memcpy(&v, value, sizeof v);
      return v;
    }
    uint32_t v = 0;
    std::memcpy(&v, value, sizeof v);
    return static_cast<int32_t>(v);
  };
  auto rational = [&](int32_t* place) {
    if (value == nullptr) return;
    uint32_t parts[2] = {};
    std::memcpy(parts, value, sizeof parts);
    if (parts[1] != 0) *place = static_cast<int32_t>(parts[0] / parts[1]);
  };
  switch (entry->tag) {
    case 256:
      info->width = static_cast<int32_t>(entry->value);
      break;
    case 257:
      info->length = static_cast<int32_t>(entry->value);
      break;
    case 258:
      info->bits_per_sample = first_value();
      break;
    case 277:
      info->samples_per_pixel = first_value();
      break;
    case 259:
      info->compression = static_cast<int32_t>(entry->value);
      break;
    case 282:
      rational(&info->xresolution);
      break;
    case 283:
      rational(&info->yresolution);
      break;
    default:  // 296: the unit is read but the resolutions are taken as they are
      break;
  }
  return 0;
}

// The page record of a single-page TIFF in memory.
int get_tiff_page_info(const uint8_t* bytes, uint32_t size, document_info* info) {
  *info = document_info{};
  info->bits_per_sample = 1;
  info->samples_per_pixel = 1;
  stream_ptr read(create_tiff_stream_read(bytes, size));
  if (read == nullptr) return 2;
  tiff_io_ops ops;
  init_stream_ops(&ops, 1);
  ops.state = read.get();
  static const uint16_t k_filter[] = {257, 256, 258, 277, 282, 283, 296, 259};
  page_info_reader reader{info};
  int rc = enumerate_tiff_tags(&ops, "tiffio", 1, 1, k_filter,
                               static_cast<int>(sizeof k_filter / sizeof k_filter[0]),
                               read_page_tag, &reader);
  info->encoding = DOCUMENT_ENCODING_TIFF;
  return rc;
}

// libtiff's first error from here on is the reason of the decoding that follows.
void forget_tiff_error() { library_take_tiff_error(nullptr, 0); }

// Whether the page decodes as it will be served (tiff_page_decode.h): 0, or the decoder's result.
int prove_page_decodes(const uint8_t* bytes, uint32_t size) {
  forget_tiff_error();
  tiff_page_decoding decoded = decode_tiff_source(byte_source::of_memory(bytes, size));
  pix_ptr image(decoded.image);
  return decoded.result;
}

bool is_content_failure(int rc) {
  return rc == TIFF_ERR_OPEN || rc == TIFF_RAW_LAYOUT || rc == TIFF_RAW_UNDECODABLE ||
         rc == TIFF_RAW_NO_PAGE;
}

// A page whose image would decode past the cap is posted and skipped: the file goes on with its
// next page.
bool refuse_large_page(split_state* state, const image_header& header) {
  if (image_too_large(header, state->error) == 0) return false;
  import_post_error(state->method, state->appref, state->path, state->pages_split, state->error);
  state->pages_refused += 1;
  return true;
}

// A page the service could not serve (image/get, the thumbnail, the outputs) within the page
// budget is posted and skipped as one too large to decode.
bool refuse_unservable_page(split_state* state, const document_info& info, const void* bytes,
                            uint32_t size) {
  if (page_too_large_to_serve(info, bytes, size, state->error) == 0) return false;
  import_post_error(state->method, state->appref, state->path, state->pages_split, state->error);
  state->pages_refused += 1;
  return true;
}

// A page that does not decode is posted and skipped: the file goes on with its next page. Its
// reason is libtiff's first error of the decoding, when it gave one.
int refuse_undecodable_page(split_state* state, int rc) {
  char reason[ERROR_TEXT_SIZE];
  if (library_take_tiff_error(reason, sizeof reason))
    error_text_set(state->error, "invalid tiff page, failed to decompress %d: %s", rc, reason);
  else
    error_text_set(state->error, "invalid tiff page, failed to decompress %d", rc);
  import_post_error(state->method, state->appref, state->path, state->pages_split, state->error);
  state->pages_refused += 1;
  return k_page_refused;
}

// A page whose image cannot be read is posted and skipped likewise, with why when that is known.
int refuse_unreadable_page(split_state* state, const char* reason = nullptr) {
  if (reason != nullptr && reason[0] != '\0') {
    char text[ERROR_TEXT_SIZE];
    error_text_set(text, "unable to read image/pdf page: %s", reason);
    import_post_error(state->method, state->appref, state->path, state->pages_split, text);
  } else {
    import_post_unreadable(state->method, state->appref, state->path, state->pages_split);
  }
  state->pages_refused += 1;
  return k_page_refused;
}

// How the page in the stream stands against what the file's pages may take: the bytes of the file
// it names that pages before it named, what it may take, and whether its image data (strips, JPEG
// interchange data) are mostly what pages before it named.
struct page_charge {
  uint64_t repeated;
  uint64_t room;
  bool repeats_its_data;
};

page_charge charge_of(const split_state* state) {
  // The page's data runs are sorted and merged: their bytes are their lengths.
  uint64_t data = 0;
  for (const byte_range& r : state->page_data) data += r.to - r.from;
  const uint64_t data_again = state->allowance.repeated(state->page_data);
  return {state->allowance.repeated(state->page_runs), state->allowance.room(state->page_runs),
          data_again > data - data_again};
}

// What a page stored anew may take at the most, from what its header says it decodes to: its
// pixels as decoded, and half as much again (a JPEG of quality 100 of noise takes about that).
// Only a page that repeats its image data is refused by it before it is decoded.
uint64_t anew_at_most(const image_header& header) {
  const uint64_t pixels = uint64_t{header.width} * header.height;
  const uint64_t bits = header.depth > 0 ? static_cast<uint64_t>(header.depth) : 32;
  const uint64_t bytes = pixels > UINT64_MAX / bits ? UINT64_MAX / 2 : pixels * bits / 8;
  return bytes + bytes / 2 + 4096;
}

// How a page that does not fit was tried: as it came (its bytes; none when it must be stored
// anew), and anew: its bytes as encoded or, when it was not decoded (estimated_from, its header),
// the most its pixels may take.
struct refusal {
  std::optional<uint64_t> as_came;
  uint64_t anew;
  const image_header* estimated_from;
};

int refuse_for_room(split_state* state, const page_charge& charge, const refusal& tried) {
  char repeats[160] = "";
  if (charge.repeated > 0)
    std::snprintf(repeats, sizeof repeats,
                  "it repeats %llu bytes of earlier pages of the file, and ",
                  static_cast<unsigned long long>(charge.repeated));
  char anew[160];
  if (tried.estimated_from != nullptr)
    std::snprintf(anew, sizeof anew, "stored anew (up to %llu bytes for its %u x %u pixels)",
                  static_cast<unsigned long long>(tried.anew), tried.estimated_from->width,
                  tried.estimated_from->height);
  else
    std::snprintf(anew, sizeof anew, "stored anew (%llu bytes)",
                  static_cast<unsigned long long>(tried.anew));
  char how[400];
  if (charge.room == 0)
    std::snprintf(how, sizeof how, "nothing is left");
  else if (tried.as_came.has_value())
    std::snprintf(how, sizeof how, "neither as it came (%llu bytes) nor %s does it fit in the %llu",
                  static_cast<unsigned long long>(*tried.as_came), anew,
                  static_cast<unsigned long long>(charge.room));
  else
    std::snprintf(how, sizeof how, "%s it does not fit in the %llu", anew,
                  static_cast<unsigned long long>(charge.room));
  error_text_set(
      state->error,
      "page not stored: %s%s%s of what the file's pages may store: each byte of the file "
      "once, and %llu bytes beyond",
      repeats, how, charge.room == 0 ? "" : " bytes left",
      static_cast<unsigned long long>(state->allowance.beyond()));
  import_post_error(state->method, state->appref, state->path, state->pages_split, state->error);
  state->pages_refused += 1;
  return k_page_refused;
}

// A page stored anew is refused before anything of it is decoded when nothing is left for it, or
// when it repeats its image data and what its pixels may take does not fit: a file that names the
// same data page after page costs no decoding for each page.
bool refuse_before_decoding(split_state* state, const page_charge& charge,
                            std::optional<uint64_t> as_came, const image_header* header) {
  if (charge.room > 0 &&
      (header == nullptr || !charge.repeats_its_data || anew_at_most(*header) <= charge.room))
    return false;
  refuse_for_room(state, charge, {as_came, header != nullptr ? anew_at_most(*header) : 0, header});
  return true;
}

// A decoded page stored as decoded pages are, PNG for 1 bit, JPEG otherwise (a page with a side
// too long for a JPEG as PNG), while it fits what the file's pages may take; one the service could
// not serve is posted and skipped.
int store_decoded_page(split_state* state, pix_ptr image, const page_charge& charge,
                       std::optional<uint64_t> as_came) {
  const page_storing how = imported_page_storing(image.get());
  document_info record{};
  encoded_page encoded;
  int rc = encode_page_image(image.get(), how, &record, &encoded, state->error);
  image.reset();
  if (rc == 0 && encoded.size > charge.room)
    return refuse_for_room(state, charge, {as_came, encoded.size, nullptr});
  if (rc == 0)
    rc = import_store_page(record, encoded.data(), static_cast<uint32_t>(encoded.size),
                           state->error);
  if (rc == 0) state->allowance.take(encoded.size);
  if (rc == PAGE_NOT_SERVED) {
    import_post_error(state->method, state->appref, state->path, state->pages_split, state->error);
    state->pages_refused += 1;
    return k_page_refused;
  }
  return rc;
}

// A page stored as it came: what it takes is charged.
int store_as_it_came(split_state* state, const document_info& info, const void* bytes,
                     uint32_t size) {
  int rc = import_store_page(info, bytes, size, state->error);
  if (rc == 0) state->allowance.take(size);
  return rc;
}

// An old-style JPEG page, stored as the plain JPEG file it holds, that JPEG decoded to describe it;
// one that does not fit so is stored anew, its JPEG decoded and encoded again.
int store_ojpeg_page(split_state* state, const uint8_t* bytes, uint32_t size) {
  uint8_t* jpeg = nullptr;
  size_t jpeg_size = 0;
  const char* why = nullptr;
  int rc = ojpeg_tiff_to_jpeg(bytes, size, 1, &jpeg, &jpeg_size, &why);
  std::unique_ptr<uint8_t, heap_release> owned(jpeg);
  if (rc == OJPEG_ERR_UNUSABLE || rc == OJPEG_ERR_NOT_OJPEG)
    return refuse_unreadable_page(state, why);
  if (rc != 0) return rc;
  const page_charge charge = charge_of(state);
  const bool anew = jpeg_size > charge.room;
  // The JPEG inside declares its own size, whatever the page's tags say.
  image_header header{};
  pix_ptr pix;
  const bool sized = read_ojpeg_header(jpeg, jpeg_size, size, &header, anew) == 0;
  if (anew && refuse_before_decoding(state, charge, jpeg_size, sized ? &header : nullptr))
    return k_page_refused;
  if (sized) {
    if (refuse_large_page(state, header)) return k_page_refused;
    pix.reset(pixReadMemJpeg(jpeg, jpeg_size, 0, 1, nullptr, 0));
  }
  if (pix == nullptr) {
    // libjpeg's own words, as for a JPEG file: its header, or its data once the header read.
    char reason[ERROR_TEXT_SIZE];
    jpeg_failure_reason(jpeg, jpeg_size, sized, reason, sizeof reason);
    return refuse_unreadable_page(state, reason);
  }
  if (anew) {
    owned.reset();
    return store_decoded_page(state, std::move(pix), charge, jpeg_size);
  }
  document_info info{};
  info.width = pixGetWidth(pix.get());
  info.length = pixGetHeight(pix.get());
  info.bits_per_sample = pixGetDepth(pix.get());
  info.samples_per_pixel = pixGetSpp(pix.get());
  info.xresolution = pixGetXRes(pix.get());
  info.yresolution = pixGetYRes(pix.get());
  info.encoding = DOCUMENT_ENCODING_JPEG;
  info.compression = 0;
  pix.reset();
  if (refuse_unservable_page(state, info, jpeg, static_cast<uint32_t>(jpeg_size)))
    return k_page_refused;
  return store_as_it_came(state, info, jpeg, static_cast<uint32_t>(jpeg_size));
}

// A page whose strips share bytes of the file, or whose JPEG strips are not all sequential, would
// cost serving far more than its size: it is decoded once (a strip that repeats decoded once) and
// stored as decoded pages are. So is a page whose record libtiff's reading contradicts, and one
// that does not fit as it came (as_came: its bytes so).
int store_page_anew(split_state* state, const uint8_t* bytes, uint32_t size,
                    const page_charge& charge, std::optional<uint64_t> as_came) {
  forget_tiff_error();
  tiff_page_decoding decoded = decode_tiff_page_once(bytes, size);
  pix_ptr image(decoded.image);
  if (decoded.result != 0) {
    if (!is_content_failure(decoded.result)) return decoded.result;
    return refuse_undecodable_page(state, decoded.result);
  }
  return store_decoded_page(state, std::move(image), charge, as_came);
}

// Tags whose values make the pixels of a page, or its record: a page keeps them whatever they
// cost. Every other value (an ICC profile, a Software string, a description, private tags) can be
// left out of a page that does not fit with it, as a page stored anew leaves it out.
constexpr uint16_t k_pixel_tags[] = {254, 255, 256, 257, 258, 259, 262, 263, 264, 265, 266, 273,
                                     274, 277, 278, 279, 280, 281, 282, 283, 284, 290, 291, 292,
                                     293, 296, 297, 301, 317, 318, 319, 320, 321, 322, 323, 324,
                                     325, 332, 334, 336, 338, 339, 340, 341, 342, 347, 512, 513,
                                     514, 515, 517, 518, 519, 520, 521, 529, 530, 531, 532};

bool pixels_need(uint16_t tag) {
  return std::binary_search(std::begin(k_pixel_tags), std::end(k_pixel_tags), tag);
}

// The page in the stream written again without the values that earlier pages of the file named and
// that its pixels do not need: nullptr when it has none, or when it cannot be written so.
stream_ptr without_repeated_values(const split_state* state, const uint8_t* bytes, uint32_t size) {
  std::vector<uint16_t> drop;
  for (const tiff_value_run& v : state->page_values)
    if (!pixels_need(v.tag) && state->allowance.repeated(std::span(&v.run, 1)) > 0)
      drop.push_back(v.tag);
  if (drop.empty()) return nullptr;
  stream_ptr read(create_tiff_stream_read(bytes, size));
  stream_ptr written(create_tiff_stream_write(size));
  if (read == nullptr || written == nullptr) return nullptr;
  tiff_io_ops source;
  init_stream_ops(&source, 1);
  source.state = read.get();
  tiff_io_ops destination;
  init_stream_ops(&destination, 0);
  destination.state = written.get();
  if (copy_tiff_page_without(&source, "tiffio", drop, &destination, "tiffio") != 0) return nullptr;
  return written;
}

// The page in the stream as it came, or as it came without values its pixels do not need: refused
// when it is too large to serve or does not decode, else stored.
int store_split_page_as_it_came(split_state* state, const document_info& info, const uint8_t* bytes,
                                uint32_t size) {
  if (refuse_unservable_page(state, info, bytes, size)) return k_page_refused;
  if (int proof = prove_page_decodes(bytes, size); proof != 0) {
    if (!is_content_failure(proof)) return proof;
    return refuse_undecodable_page(state, proof);
  }
  return store_as_it_came(state, info, bytes, size);
}

// A split page that is not old-style JPEG: as it came while it fits, else without the repeated
// values its pixels do not need while that fits, else anew; a page that must be stored anew for
// reasons of its own is stored anew while that fits.
int store_split_page(split_state* state, const uint8_t* bytes, uint32_t size,
                     const document_info& info) {
  const page_charge charge = charge_of(state);
  // A page whose directory does not read is left to the proof, or its decoding, which say why.
  image_header page{};
  const bool sized = read_split_page_header(bytes, size, &page, {false, &info}) == 0;
  if (sized && refuse_large_page(state, page)) return k_page_refused;
  std::optional<uint64_t> as_came;
  if (!sized || !page.stored_anew) {
    if (size <= charge.room) return store_split_page_as_it_came(state, info, bytes, size);
    as_came = size;
    if (stream_ptr smaller = without_repeated_values(state, bytes, size)) {
      const uint8_t* kept = tiff_stream_data(smaller.get());
      const uint32_t kept_size = tiff_stream_size(smaller.get());
      if (kept_size <= charge.room) {
        document_info kept_info;
        if (get_tiff_page_info(kept, kept_size, &kept_info) == 0)
          return store_split_page_as_it_came(state, kept_info, kept, kept_size);
      }
      as_came = std::min<uint64_t>(size, kept_size);
    }
    // Stored anew instead: sized for that road.
    if (sized && read_split_page_header(bytes, size, &page, {true, &info}) == 0 &&
        refuse_large_page(state, page))
      return k_page_refused;
  }
  if (refuse_before_decoding(state, charge, as_came, sized ? &page : nullptr))
    return k_page_refused;
  return store_page_anew(state, bytes, size, charge, as_came);
}

// The page in the stream, stored as it came (old-style JPEG as a plain JPEG file), or anew, or
// refused with its reason; what it names is named from then on, whichever it was.
int store_tiff_page(split_state* state) {
  uint8_t* bytes = tiff_stream_data(state->stream);
  uint32_t size = tiff_stream_size(state->stream);
  document_info info;
  int rc = get_tiff_page_info(bytes, size, &info);
  if (rc == 0)
    rc = info.compression == COMPRESSION_OJPEG ? store_ojpeg_page(state, bytes, size)
                                               : store_split_page(state, bytes, size, info);
  state->allowance.name(state->page_runs);
  if (rc == k_page_refused) return 0;
  if (rc != 0) return rc;
  state->pages_stored += 1;
  import_post_page(state->method, state->appref, state->event_file_name, state->pages_split);
  return 0;
}

// What the page just written into the stream is written from; a page whose data lie outside the
// file is not written, and names what it names at once.
int split_page_runs(int page, const tiff_page_source& source, void* data) {
  auto* state = static_cast<split_state*>(data);
  if (!state->page_in_stream || page != state->pages_split) {
    state->allowance.name(source.runs);
    return 0;
  }
  state->page_runs.assign(source.runs.begin(), source.runs.end());
  state->page_data.assign(source.data.begin(), source.data.end());
  state->page_values.assign(source.values.begin(), source.values.end());
  return 0;
}

// A resumed import goes on from a page as a fresh import would have reached it: every page before
// it has named what it names, and the pages of the file stored before have taken what they took.
// A file whose pages before the first cannot be listed cannot be split from there either.
int name_passed_page(int /*page*/, const tiff_page_source& source, void* data) {
  static_cast<file_allowance*>(data)->name(source.runs);
  return 0;
}

// Called before each page of the split is written into the stream, and for a page whose data lie
// outside the file (no name), which is that page's loss only: the pages after it still come.
int split_page_callback(const char* /*source_name*/, int page, char* name, size_t name_size,
                        void* data) {
  auto* state = static_cast<split_state*>(data);
  if (int rc = import_interrupted(state->error); rc != 0) return rc;
  if (state->page_in_stream) {
    state->page_in_stream = false;
    state->store_result = store_tiff_page(state);
    if (state->store_result != 0) return state->store_result;
  }
  if (state->pages_stored == state->budget) return k_budget_reached;
  state->pages_split = page;
  if (name == nullptr) {
    import_post_error(state->method, state->appref, state->path, page, k_strips_outside);
    state->pages_refused += 1;
    return 0;
  }
  state->page_in_stream = true;
  import_step(state->pages_split, import_step_kind::read);
  reset_tiff_stream(state->stream);
  std::snprintf(name, name_size, "%s", "dummy.tif");
  return 0;
}

// A split of every page that ended at a page it cannot read (its chain comes back to a directory it
// has passed, or its records lie past the file's end or are broken), after the pages before it.
bool is_chain_end(int rc) { return rc == TIFF_ERR_LOOP || rc == TIFF_ERR_UNREADABLE_PAGE; }

// A split that failed on the file's structure: the file cannot be read on.
bool is_structure_failure(int rc) {
  return rc == TIFF_ERR_OPEN || rc == TIFF_ERR_READ || rc == TIFF_ERR_NO_DIRECTORY ||
         rc == TIFF_ERR_FEW_PAGES;
}

int budget_of(int max_pages) { return max_pages < 0 ? INT_MAX : max_pages; }

// A TIFF page whose directory reads but which Leptonica does not decode, with its reason: its
// strips lie past the file's end, or what libtiff said of it.
void post_undecoded_page(int method, const char* appref, const char* path, int page,
                         const image_header& directory) {
  char reason[ERROR_TEXT_SIZE];
  if (directory.strips_outside) {
    import_post_error(method, appref, path, page, k_strips_outside);
  } else if (library_take_tiff_error(reason, sizeof reason)) {
    char text[ERROR_TEXT_SIZE];
    error_text_set(text, "unable to read image/pdf page: %s", reason);
    import_post_error(method, appref, path, page, text);
  } else {
    import_post_unreadable(method, appref, path, page);
  }
}

}  // namespace

int is_tiff_file_handle(plat_handle file) {
  if (file == nullptr) return 0;
  tiff_io_ops ops;
  init_file_read_ops(&ops, file);
  static const uint16_t k_filter[] = {257};
  auto accept = [](void*, const tiff_tag_entry*, const void*, int) { return 0; };
  return enumerate_tiff_tags(&ops, "", 1, 1, k_filter, 1, accept, nullptr) == 0 ? 1 : 0;
}

int is_tiff_file(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  plat_handle file =
      plat_file_open(path, plat_file_access::read, plat_file_disposition::open_existing, 0);
  if (file == nullptr) return 0;
  int tiff = is_tiff_file_handle(file);
  plat_close_handle(file);
  return tiff;
}

int acquire_tiff_file(int method, const char* appref, const char* path, plat_handle file,
                      int max_pages, int* pages, int* hit_max, const pdf_options* /*options*/,
                      char* error, const import_resume* resume) {
  if (error == nullptr) return 1;
  error[0] = '\0';
  if (path == nullptr) {
    error_text_set(error, "acquire_tiff_file filename is NULL");
    return 1;
  }
  if (file == nullptr) {
    error_text_set(error, "acquire_tiff_file h is NULL");
    return 1;
  }
  if (hit_max == nullptr) {
    error_text_set(error, "acquire_tiff_file sent_hit_max_msg is NULL");
    return 1;
  }
  if (pages == nullptr) {
    error_text_set(error, "acquire_tiff_file pages is NULL");
    return 1;
  }
  *hit_max = 0;
  *pages = 0;
  if (max_pages == 0) {
    error_text_set(error, "acquire_tiff_file max_pages is 0");
    return 1;
  }
  if (refuse_long_path(method, appref, path)) return 6;
  int first_page = import_next_page_number();
  stream_ptr stream(create_tiff_stream_write(IMPORT_TIFF_STREAM_SIZE));
  if (stream == nullptr) {
    error_text_set(error, "acquire_tiff_file error creating tiff_stream_write with size %d",
                   static_cast<int>(IMPORT_TIFF_STREAM_SIZE));
    return 1;
  }
  import_resume from = resume != nullptr ? *resume : import_resume{};
  int first = from.first_page > 1 ? from.first_page : 1;
  uint64_t file_size = 0;
  if (!plat_file_size(file, &file_size)) file_size = 0;
  split_state state{method,
                    appref,
                    event_file_name(method, path),
                    path,
                    first - 1,
                    from.stored_before,
                    0,
                    false,
                    0,
                    error,
                    budget_of(max_pages),
                    stream.get(),
                    file_allowance(file_size)};
  tiff_io_ops source;
  init_file_read_ops(&source, file);
  tiff_io_ops destination;
  init_stream_ops(&destination, 0);
  destination.state = stream.get();
  import_step(0, import_step_kind::file);
  if (first > 1) {
    state.allowance.count_stored(static_cast<uint64_t>(std::max(from.stored_before, 0)),
                                 from.stored_bytes_before);
    list_tiff_page_runs(&source, path, 1, first - 1, name_passed_page, &state.allowance);
  }
  int rc = split_tiff_pages(&source, path, first, 0, split_page_callback, &state, &destination,
                            nullptr, split_page_runs);
  // A chain that ends early (a loop, a file cut short) was split up to there: its last page is
  // stored, then the page that would have followed is the file's end.
  bool ended = is_chain_end(rc);
  if ((rc == 0 || ended) && state.page_in_stream) {
    int stored = state.store_result = store_tiff_page(&state);
    if (stored != 0 || !ended) rc = stored;
  }
  // A resumed split that split nothing: a file with no page from the first on has ended; one whose
  // pages cannot be passed over to the first ends there.
  if (first > 1 && state.pages_split == first - 1 && rc != 0 && rc != k_budget_reached &&
      rc != state.store_result) {
    if (rc == TIFF_ERR_ARGUMENT) {
      rc = 0;
    } else if (is_structure_failure(rc)) {
      *pages = state.pages_stored;
      import_post_unreadable(method, appref, path, first);
      return 6;
    }
  }
  if (is_chain_end(rc)) {
    // The pages before are kept, with the file's record.
    *pages = state.pages_stored;
    import_post_unreadable(method, appref, path, state.pages_split + 1);
    if (state.pages_stored == 0) return 6;
    rc = import_record_file(method, path, first_page, state.pages_stored, "image/tiff", error);
    return rc != 0 ? rc : 6;
  }
  if (rc == k_budget_reached) {
    *hit_max = 1;
    import_post_max_pages(method, appref, state.event_file_name, state.pages_stored);
    rc = 0;
  }
  *pages = state.pages_stored;
  if (rc != 0) {
    // A store failure was reported by the store; a file whose structure fails is reported here.
    if (rc != state.store_result && is_structure_failure(rc)) {
      import_post_unreadable(method, appref, path, state.pages_split);
      return 6;
    }
    return rc;
  }
  if (state.pages_stored == 0) return state.pages_refused > 0 ? 6 : 0;
  return import_record_file(method, path, first_page, state.pages_stored, "image/tiff", error);
}

namespace {

// A JPEG holds 8-bit gray or 24-bit colour. The JPEG writer would turn a page of another depth, or
// one with a colour table, into one of them on the way; it is turned here first, so that the
// page's record describes what is stored. A gray or colour page too long for a JPEG is kept as a
// PNG of the same form. None: the page is stored as it is.
pix_ptr jpeg_form(Pix* image) {
  Pix* form = nullptr;
  if (pixGetColormap(image) != nullptr)
    form = pixRemoveColormap(image, REMOVE_CMAP_BASED_ON_SRC);
  else if (int depth = pixGetDepth(image); depth != 8 && depth != 24 && depth != 32)
    form = pixConvertTo8(image, 0);
  else
    return nullptr;
  if (form != nullptr) pixCopyResolution(form, image);
  return pix_ptr(form);
}

// Leptonica writes the alpha of a colour image of four samples into its PNG: the page keeps its
// colour, not its transparency, as a JPEG does (the image is left as it came).
l_ok write_png(Pix* image, l_uint8** bytes, size_t* size) {
  const l_int32 samples = pixGetSpp(image);
  if (pixGetDepth(image) == 32 && samples == 4) pixSetSpp(image, 3);
  l_ok written = pixWriteMemPng(bytes, size, image, 0.0f);
  pixSetSpp(image, samples);
  return written;
}

// Why an encoder gave no page: the size it gave, what the store's own PNG encoder answered, or
// what the libraries under Leptonica's said first.
void encoder_failure_reason(bool bitonal_png, l_ok encoded, size_t size, char* reason,
                            size_t reason_size) {
  if (encoded == 0 && size > UINT32_MAX)
    std::snprintf(reason, reason_size, "it takes %zu bytes, more than the %u a stored page may",
                  size, UINT32_MAX);
  else if (bitonal_png && encoded == 2)
    std::snprintf(reason, reason_size, "out of memory");
  else if (bitonal_png && encoded != 0)
    std::snprintf(reason, reason_size, "its rows are too large for a PNG in memory");
  else if (!library_take_codec_message(reason, reason_size))
    std::snprintf(reason, reason_size, "the encoder gave no bytes");
}

}  // namespace

const void* encoded_page::data() const {
  return png ? static_cast<const void*>(png.get()) : static_cast<const void*>(leptonica.get());
}

int encode_page_image(Pix* image, const page_storing& how, document_info* record,
                      encoded_page* page, char* error) {
  if (image == nullptr) {
    error_text_set(error, "%s pix is NULL", how.function);
    return 1;
  }
  *page = encoded_page{};
  const auto width = static_cast<uint32_t>(pixGetWidth(image));
  const auto height = static_cast<uint32_t>(pixGetHeight(image));
  if (width > PNG_PAGE_SIDE_MAX || height > PNG_PAGE_SIDE_MAX) {
    error_text_set(error,
                   "image too long to store: %u x %u pixels, a side longer than the %u pixels a "
                   "stored page may have",
                   width, height, PNG_PAGE_SIDE_MAX);
    return PAGE_NOT_SERVED;
  }
  // A page too long for a JPEG is kept as PNG, whatever its depth.
  const bool png = how.png || too_long_for_jpeg(width, height);
  // A 1-bit page goes through the store's own PNG encoder (the same pixels as Leptonica's, in a
  // fraction of the time); other pages as Leptonica writes them.
  const bool bitonal_png = png && pixGetDepth(image) == 1;
  pix_ptr converted;
  if (!bitonal_png) {
    converted = jpeg_form(image);
    if (converted) image = converted.get();
  }
  l_uint8* raw = nullptr;
  library_take_codec_message(nullptr, 0);
  l_ok encoded = bitonal_png ? encode_bitonal_png(image, &page->png, &page->size)
                 : png       ? write_png(image, &raw, &page->size)
                             : pixWriteMemJpeg(&raw, &page->size, image, how.jpeg_quality, 0);
  page->leptonica.reset(raw);
  if (encoded != 0 || page->data() == nullptr || page->size == 0 || page->size > UINT32_MAX) {
    // The page's own failure: it is refused, and the road goes on with the next.
    char reason[ERROR_TEXT_SIZE];
    encoder_failure_reason(bitonal_png, encoded, page->size, reason, sizeof reason);
    error_text_set(error,
                   "%s error %d pixWriteMemPng: the %s encoder failed on %u x %u pixels at "
                   "depth %d: %s",
                   how.function, encoded, png ? "PNG" : "JPEG", width, height, pixGetDepth(image),
                   reason);
    *page = encoded_page{};
    return PAGE_NOT_SERVED;
  }
  *record = document_info{};
  int depth = pixGetDepth(image);
  record->width = pixGetWidth(image);
  record->length = pixGetHeight(image);
  // A page with transparency keeps its colour, not the transparency.
  record->samples_per_pixel = depth == 32 ? 3 : pixGetSpp(image);
  record->bits_per_sample = how.bits == page_bits::per_sample && depth == 32 ? 8 : depth;
  record->xresolution = pixGetXRes(image);
  record->yresolution = pixGetYRes(image);
  record->encoding = png ? DOCUMENT_ENCODING_PNG : DOCUMENT_ENCODING_JPEG;
  record->compression = 0;
  // Every road that stores a decoded page (the imports, scans, transforms) comes here: what it
  // could not serve is not stored.
  if (page_too_large_to_serve(*record, page->data(), static_cast<uint32_t>(page->size), error) != 0)
    return PAGE_NOT_SERVED;
  return 0;
}

page_storing imported_page_storing(Pix* image) {
  return page_storing{"have_acquired_file_image", image != nullptr && pixGetDepth(image) == 1, 100,
                      page_bits::per_pixel};
}

int import_page_image(Pix* image, char* error) {
  document_info record{};
  encoded_page page;
  if (int rc = encode_page_image(image, imported_page_storing(image), &record, &page, error);
      rc != 0)
    return rc;
  return import_store_page(record, page.data(), static_cast<uint32_t>(page.size), error);
}

int import_interrupted(char* error) {
  if (!import_work_ended()) return 0;
  error_text_set(error, "import stopped: the reservation has ended");
  return 1;
}

namespace {

// A JPEG 2000 file begins with its signature box; without it the file is a bare codestream.
bool is_jp2_box_file(const char* path) {
  static const uint8_t k_signature[] = {0, 0, 0, 12, 'j', 'P', ' ', ' '};
  plat_unique_handle file(
      plat_file_open(path, plat_file_access::read, plat_file_disposition::open_existing, 0));
  uint8_t head[sizeof k_signature] = {};
  uint32_t done = 0;
  return file && plat_file_read(file.get(), head, sizeof head, &done) && done == sizeof head &&
         std::memcmp(head, k_signature, sizeof head) == 0;
}

// A PDF document has "%PDF-" within its first 1024 bytes, where PDF readers look for it.
bool has_pdf_header(const char* path) {
  constexpr std::string_view k_header = "%PDF-";
  plat_unique_handle file(
      plat_file_open(path, plat_file_access::read, plat_file_disposition::open_existing, 0));
  char head[1024];
  uint32_t done = 0;
  return file && plat_file_read(file.get(), head, sizeof head, &done) &&
         std::string_view(head, done).find(k_header) != std::string_view::npos;
}

// The type of the file's own bytes, as the decoder recognised them: importedimage/get sends the
// file itself under it, whatever the stored pages became.
const char* file_content_type(int format, const char* path) {
  if (is_tiff_format(format)) return "image/tiff";
  switch (format) {
    case IFF_BMP:
      return "image/bmp";
    case IFF_JFIF_JPEG:
      return "image/jpeg";
    case IFF_PNG:
      return "image/png";
    case IFF_GIF:
      return "image/gif";
    case IFF_PNM:
      return "image/x-portable-anymap";
    case IFF_WEBP:
      return "image/webp";
    case IFF_JP2:
      return is_jp2_box_file(path) ? "image/jp2" : "image/j2c";
    default:  // Leptonica's own serialised images, and anything it may read later
      return "application/octet-stream";
  }
}

// The PDF road of acquire_file: 0 with pages, or the file's result (an event posted for 6).
int pdf_road(int method, const char* appref, const char* path, int budget, int* pages, int* hit_max,
             const pdf_options* options, int first_page, bool after_pixread, char* error,
             const import_resume& resume) {
  int rc = acquire_pdf_file(method, appref, path, nullptr, budget, pages, hit_max, options, error,
                            &resume);
  if (rc != 0) return rc;
  if (*pages > 0)
    return import_record_file(method, path, first_page, *pages, "application/pdf", error);
  if (after_pixread && error[0] != '\0')
    import_post_error(method, appref, path, 0, error);
  else
    import_post_unreadable(method, appref, path, 0);
  return 6;
}

// The text of a file that did not decode: what failed, and why when more is known.
void unread_file_text(char* error, const char* failure, const char* path, bool sized) {
  char reason[ERROR_TEXT_SIZE];
  decode_failure_reason(path, sized, reason, sizeof reason);
  error_text_set(error, "%s%s%s", failure, reason[0] != '\0' ? ": " : "", reason);
}

}  // namespace

int acquire_file(int method, const char* appref, const char* path, int max_pages, int* pages,
                 int* hit_max, const pdf_options* options, char* error,
                 const import_resume* resume) {
  if (error == nullptr) return 1;
  error[0] = '\0';
  if (path == nullptr) {
    error_text_set(error, "acquire_file filename is NULL");
    return 1;
  }
  if (hit_max == nullptr) {
    error_text_set(error, "acquire_file sent_hit_max_msg is NULL");
    return 1;
  }
  if (pages == nullptr) {
    error_text_set(error, "acquire_file pages is NULL");
    return 1;
  }
  int first_page = import_next_page_number();
  *hit_max = 0;
  *pages = 0;
  if (max_pages == 0) {
    error_text_set(error, "acquire_file max_pages is 0");
    return 1;
  }
  int budget = budget_of(max_pages);
  if (refuse_long_path(method, appref, path)) return 6;
  const import_resume from = resume != nullptr ? *resume : import_resume{};
  // A resumed import passes over the pages before its first without decoding them.
  const bool resumed = from.first_page > 1;

  // A PDF is known by its name or by its header. One with the header takes the PDF roads even
  // when a library does not open it: the roads say why, and render what the kit opens.
  const char* extension = std::strrchr(path, '.');
  const bool pdf_header = has_pdf_header(path);
  if (pdf_header || (extension != nullptr && std::strchr(extension, '/') == nullptr &&
                     strncasecmp(extension, ".pdf", 4) == 0)) {
    if (neither_pdf_library()) {
      import_post_error(method, appref, path, 0, "pdf support not available");
      return 6;
    }
    int usable = 0, password_needed = 0;
    if (get_pdf_page_count(path, nullptr, &usable, &password_needed, error) == 0) {
      if (usable && !password_needed)
        return pdf_road(method, appref, path, budget, pages, hit_max, options, first_page, false,
                        error, from);
      if (usable && password_needed) {
        import_post_error(method, appref, path, 0, "need password");
        return 6;
      }
    }
    error[0] = '\0';
    if (pdf_header)
      return pdf_road(method, appref, path, budget, pages, hit_max, options, first_page, false,
                      error, from);
  }

  // Nothing is decoded before its header says what it decodes to; a file whose header does not
  // read is taken as one the decoder cannot read.
  import_step(resumed ? 0 : 1, resumed ? import_step_kind::file : import_step_kind::read);
  image_header header{};
  bool sized = read_image_header(path, &header) == 0;
  bool refused = sized && !resumed && image_too_large(header, error) != 0;
  pix_ptr first(sized && !refused && !resumed ? pixRead(path) : nullptr);
  if (first == nullptr && !refused && !(resumed && sized)) {
    // The header's cost was checked when it was read: the reason may decode it again.
    if (neither_pdf_library()) {
      unread_file_text(error, "acquire_file pixRead failed", path, sized);
      import_post_error(method, appref, path, 1, error);
      return 6;
    }
    int usable = 0, password_needed = 0;
    int counted = get_pdf_page_count(path, nullptr, &usable, &password_needed, error);
    if (counted == 0 && usable && !password_needed) {
      error[0] = '\0';
      return pdf_road(method, appref, path, budget, pages, hit_max, options, first_page, true,
                      error, from);
    }
    if (counted == 0 && usable && password_needed) {
      import_post_error(method, appref, path, 0, "need password");
      return 6;
    }
    unread_file_text(error, "acquire_file pixRead failed && not pdf either", path, sized);
    import_post_error(method, appref, path, 1, error);
    return 6;
  }
  int format = first != nullptr ? pixGetInputFormat(first.get()) : header.format;
  bool tiff = is_tiff_format(format);
  int rc = 0;
  int stored = from.stored_before;
  // A page too large to decode is posted and skipped; the pages of a TIFF after it still come.
  if (refused) {
    import_post_error(method, appref, path, 1, error);
    if (!tiff) return 6;
  } else if (!resumed) {
    rc = import_page_image(first.get(), error);
    first.reset();
    if (rc == PAGE_NOT_SERVED) {
      // Stored, it could not be served: posted and skipped as a page too large to decode.
      rc = 0;
      import_post_error(method, appref, path, 1, error);
      if (!tiff) return 6;
    } else if (rc != 0) {
      return rc;
    } else {
      stored += 1;
      post_page(method, appref, path, 1);
    }
  }

  bool ended = false;  // the chain ended at a page that cannot be read
  if (tiff) {
    // Each page is sized from its directory first. The walk reads the chain once, in order, from
    // the file it decodes the pages from, and remembers where it has been: a directory met again,
    // or one libtiff refuses (a file cut short), is the file's end, read as a page that cannot be
    // read; the pages before are kept. A page whose directory reads but whose data do not decode
    // is that page's loss only.
    std::unique_ptr<tiff_walk, walk_release> walk(open_tiff_walk(path, header));
    if (walk == nullptr) {
      *pages = stored;
      return 2;
    }
    int page = 1;
    while (tiff_walk_more(walk.get())) {
      if (rc = import_interrupted(error); rc != 0) break;
      if (budget - stored == 0) {
        import_post_max_pages(method, appref, path, stored);
        *hit_max = 1;
        break;
      }
      page += 1;
      image_header directory{};
      pix_ptr image;
      if (page < from.first_page) {
        // Passed over: only its directory is read, for the next one's place.
        if (next_tiff_page(walk.get(), &directory) != 0) {
          import_post_unreadable(method, appref, path, from.first_page);
          rc = 6;
          break;
        }
        continue;
      }
      import_step(page, import_step_kind::read);
      if (next_tiff_page(walk.get(), &directory) != 0) {
        error_text_set(error, "acquire_file error acquring page %d of file %s", page, path);
        import_post_unreadable(method, appref, path, page);
        ended = true;
        break;
      }
      if (image_too_large(directory, error) != 0) {
        import_post_error(method, appref, path, page, error);
        continue;
      }
      forget_tiff_error();
      image.reset(decode_tiff_page(walk.get()));
      if (image == nullptr) {
        error_text_set(error, "acquire_file error acquring page %d of file %s", page, path);
        post_undecoded_page(method, appref, path, page, directory);
        continue;
      }
      rc = import_page_image(image.get(), error);
      if (rc == PAGE_NOT_SERVED) {
        rc = 0;
        import_post_error(method, appref, path, page, error);
        continue;
      }
      if (rc != 0) break;
      stored += 1;
      post_page(method, appref, path, page);
    }
  }
  *pages = stored;
  if (rc != 0) return rc;
  if (stored == 0) return 6;
  rc = import_record_file(method, path, first_page, stored, file_content_type(format, path), error);
  return rc == 0 && ended ? 6 : rc;
}

int import_one_file(int method, const char* appref, const char* path, int max_pages, int* pages,
                    int* hit_max, const pdf_options* options, char* error,
                    const import_resume* resume) {
  *pages = 0;
  *hit_max = 0;
  // Only a regular file is read: a pipe would be waited on at its opening, a device or a socket
  // read without end. The name is looked at without opening what it leads to.
  if (plat_file_info found; plat_path_info(path, &found) && !found.is_regular) {
    import_post_error(method, appref, path, 0, "not a regular file");
    return 6;
  }
  if (!is_tiff_file(path))
    return acquire_file(method, appref, path, max_pages, pages, hit_max, options, error, resume);
  plat_unique_handle file(
      plat_file_open(path, plat_file_access::read, plat_file_disposition::open_existing, 0));
  if (!file) {
    import_post_unreadable(method, appref, path, 0);
    return 6;
  }
  return acquire_tiff_file(method, appref, path, file.get(), max_pages, pages, hit_max, options,
                           error, resume);
}

int append_buffer_to_tiff(const void* bytes, uint32_t length, const char* path, int first_page,
                          char* error, tiff_chain_end* chain_end) {
  if (bytes == nullptr || length == 0 || path == nullptr || path[0] == '\0' || error == nullptr)
    return 1;
  stream_ptr stream(create_tiff_stream_read(bytes, length));
  if (stream == nullptr) {
    error_text_set(error, "append_buffer_to_tiff : create_tiff_stream_read failed");
    return 2;
  }
  tiff_io_ops source;
  init_stream_ops(&source, 1);
  source.state = stream.get();
  tiff_io_ops destination;
  int rc = 0;
  // What the system said of a failed open, seek or write (a full disk), for the text.
  plat_set_last_error(PLAT_ERR_SUCCESS);
  if (first_page) {
    // A new file: whatever was known of an earlier one is not of this one.
    if (chain_end != nullptr) *chain_end = tiff_chain_end{};
    init_file_write_ops(&destination);
    rc = copy_tiff_pages(&source, "tiffio", 1, 1, &destination, path);
  } else {
    init_file_update_ops(&destination);
    rc = append_tiff_pages(&source, "tiffio", 1, 1, &destination, path, chain_end);
  }
  if (rc != 0) {
    uint32_t code = plat_last_error();
    if (code == PLAT_ERR_SUCCESS)
      error_text_set(error, "append_buffer_to_tiff : append_tiff is_first_page failed ret %d", rc);
    else
      error_text_set(
          error, "append_buffer_to_tiff : append_tiff is_first_page failed ret %d error (%ld) %s",
          rc, static_cast<long>(code), system_error_text(code));
    return 1;
  }
  return 0;
}
