#include "documents/output_data_sources.h"

#include "documents/document_store.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "service/base64.h"
#include "service/error_text.h"
#include "service/test_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Each source keeps its state record just before its chunk buffer in one piece of other_mem.
struct file_source_state {
  plat_handle file;
  uint32_t left;  // bytes still to deliver
  // An imported file's record (a copy in other_mem; nullptr for an output, whose file the store
  // keeps): the source opened the file and closes it, and the bytes sent must give the digest
  // its import took. What they give so far is taken from the first read on, and the last piece
  // goes only once the whole digest matches.
  const import_info* imported;
  file_digester* sent;
  // Bytes the installer read into the buffer already and held to the digest (a file of one
  // piece): the first read delivers them as they are.
  uint32_t held;
};

struct base64_source_state {
  base64_encoder encoder;  // output: the chunk buffer; input: the block behind it
  plat_handle file;
  uint32_t left;
  uint32_t block;  // input bytes per chunk
};

template <class T>
constexpr size_t header_size() {
  return (sizeof(T) + 7) & ~size_t{7};
}

template <class T>
T* state_of(api_response* response) {
  return reinterpret_cast<T*>(const_cast<char*>(response->buffer) - header_size<T>());
}

// The file's length, its position left at the start.
bool file_length(plat_handle file, uint64_t* size) {
  return plat_file_seek(file, 0, plat_seek_origin::end, size) &&
         plat_file_seek(file, 0, plat_seek_origin::begin, nullptr);
}

// The output's open file and its length: 0, the store's failure code with its text, or -1 when
// the file cannot be measured (the Windows error in seek_error, the text left to the caller).
int output_file(request_context* context, const char* function, const char* name, plat_handle* file,
                uint64_t* size, uint32_t* seek_error) {
  if (int rc = get_output_handle_format(name, file, nullptr, context->error); rc != 0) return rc;
  if (*file == nullptr) {
    error_text_set(context->error, "%s output %s has no open file", function,
                   name != nullptr ? name : "");
    return 1;
  }
  if (!file_length(*file, size)) {
    *seek_error = plat_last_error();
    return -1;
  }
  return 0;
}

// Reads exactly length bytes: a short read would leave stale bytes under the announced length.
bool read_whole(plat_handle file, void* buffer, uint32_t length, uint32_t* error) {
  uint32_t done = 0;
  if (!plat_file_read(file, buffer, length, &done)) {
    *error = plat_last_error();
    return false;
  }
  if (done != length) {
    *error = PLAT_ERR_HANDLE_EOF;
    return false;
  }
  return true;
}

// imported: the record of an imported file, whose handle the source owns and closes; nullptr for
// an output's.
int install_file_source(request_context* context, api_response* response, plat_handle file,
                        uint32_t size, const import_info* imported) {
  uint32_t chunk = std::min(size, OUTPUT_DATA_CHUNK);
  size_t record = imported != nullptr ? header_size<import_info>() : 0;
  auto* piece = static_cast<char*>(
      mem_cache_alloc(context->other_mem, record + header_size<file_source_state>() + chunk));
  if (piece == nullptr) {
    error_text_set(context->error, "error allocating %ld bytes", static_cast<long>(chunk));
    return 2;
  }
  const import_info* kept = nullptr;
  if (imported != nullptr) {
    kept = new (piece) import_info(*imported);
    piece += record;
  }
  auto* state = reinterpret_cast<file_source_state*>(piece);
  *state = file_source_state{file, size, kept, nullptr, 0};
  response->content_length = size;
  response->buffer = piece + header_size<file_source_state>();
  response->buffer_size = chunk;
  response->source_state = 0;
  response->source = data_source{output_data_prepare, output_data_reader,
                                 imported != nullptr ? imported_image_data_close : nullptr};
  return 0;
}

// The refusal of an imported file that is not the one imported any more.
int refuse_changed_import(request_context* context, const import_info& record) {
  error_text_set(context->error, "the imported file %s has changed since its import",
                 record.file_name);
  return IMPORTED_FILE_REFUSED;
}

// What the digest of an imported file's bytes read so far says.
enum class sent_digest { partial, same, differs, not_taken };

// The imported file's bytes of this read join the digest of those read before; at the last piece
// the digest is compared with the import's.
sent_digest digest_sent_piece(file_source_state* state, const char* piece, uint32_t length,
                              bool last) {
  if (state->sent == nullptr) state->sent = new (std::nothrow) file_digester;
  bool taken = state->sent != nullptr && state->sent->ok() && state->sent->add(piece, length);
  if (taken && !last) return sent_digest::partial;
  uint8_t digest[FILE_DIGEST_BYTES];
  taken = taken && state->sent->finish(digest);
  delete state->sent;
  state->sent = nullptr;
  if (!taken) return sent_digest::not_taken;
  return std::memcmp(digest, state->imported->digest.sha256, sizeof digest) == 0
             ? sent_digest::same
             : sent_digest::differs;
}

void set_digest_not_taken_text(request_context* context, const char* function,
                               const import_info& record) {
  error_text_set(context->error, "%s cannot take the digest of the imported file %s", function,
                 record.file_name);
}

// A file of one piece: that piece is also its last, which the reader would hold back only when
// the answer's head is already chosen. It is read here, at most one chunk into the source's own
// buffer, and held to the digest, so that a file whose bytes changed is refused as a file
// changed otherwise is. 0, IMPORTED_FILE_REFUSED or 1, with the text in the context.
int hold_whole_file(request_context* context, api_response* response) {
  auto* state = state_of<file_source_state>(response);
  const import_info& record = *state->imported;
  uint32_t code = 0;
  if (!read_whole(state->file, const_cast<char*>(response->buffer), state->left, &code)) {
    // Short of its size: cut since it was measured.
    if (code == PLAT_ERR_HANDLE_EOF) return refuse_changed_import(context, record);
    error_text_set(context->error,
                   "prepare_imported_image_data_source error (%ld) %s reading file %s",
                   static_cast<long>(code), system_error_text(code), record.file_name);
    return 1;
  }
  switch (digest_sent_piece(state, response->buffer, state->left, true)) {
    case sent_digest::same:
      state->held = state->left;
      return 0;
    case sent_digest::differs:
      return refuse_changed_import(context, record);
    case sent_digest::partial:
    case sent_digest::not_taken:
      break;
  }
  set_digest_not_taken_text(context, "prepare_imported_image_data_source", record);
  return 1;
}

}  // namespace

int prepare_output_data_source(request_context* context, api_response* response, const char* name) {
  if (context == nullptr || response == nullptr) return 3;
  plat_handle file = nullptr;
  uint64_t size = 0;
  uint32_t code = 0;
  int rc = output_file(context, "prepare_output_data_source", name, &file, &size, &code);
  if (rc < 0) {
    error_text_set(context->error,
                   "prepare_output_data_source error from SetFilePointer of output %s (%ld) %s",
                   name, static_cast<long>(code), system_error_text(code));
    return 1;
  }
  if (rc != 0) return rc;
  if (size > UINT32_MAX) {
    error_text_set(context->error, "prepare_output_data_source output %s is too large (%llu bytes)",
                   name, static_cast<unsigned long long>(size));
    return 1;
  }
  return install_file_source(context, response, file, static_cast<uint32_t>(size), nullptr);
}

int prepare_imported_image_data_source(request_context* context, api_response* response,
                                       int index) {
  if (context == nullptr || response == nullptr) return 3;
  import_info record{};
  // The store says why: a number outside its records, or its lock not had in time.
  if (get_import_info(index, &record, context->error) != 0) return 1;
  // A pipe or a device put in the file's place is opened without waiting on it, and then judged
  // by what the handle leads to, never by the name again.
  plat_unique_handle file(plat_file_open(record.file_name, plat_file_access::read,
                                         plat_file_disposition::open_existing, PLAT_FILE_NO_WAIT));
  plat_file_info found;
  if (!file || !plat_handle_info(file.get(), &found)) {
    uint32_t code = plat_last_error();
    error_text_set(context->error, "the imported file %s cannot be opened: (%ld) %s",
                   record.file_name, static_cast<long>(code), system_error_text(code));
    return IMPORTED_FILE_REFUSED;
  }
  if (!found.is_regular) {
    error_text_set(context->error, "the imported file %s is no longer a regular file",
                   record.file_name);
    return IMPORTED_FILE_REFUSED;
  }
  // Another file, or this one cut or grown since, is refused at once. Its description says no
  // more: a change of its permissions or a second name moves its change time, and a rewrite in
  // place may keep its size and set its last write back. Its bytes are what tells, as they are
  // sent: they must give the digest the import took of them.
  uint64_t size = (uint64_t{record.file_size_high} << 32) | record.file_size_low;
  if (found.volume != record.volume || found.index != record.file_index || found.size != size ||
      (record.digest.taken && record.digest.size != size))
    return refuse_changed_import(context, record);
  if (size > UINT32_MAX) {
    error_text_set(context->error, "the imported file %s is too large to send (%llu bytes)",
                   record.file_name, static_cast<unsigned long long>(size));
    return IMPORTED_FILE_REFUSED;
  }
  if (!record.digest.taken) {
    error_text_set(context->error,
                   "the imported file %s cannot be sent: its import could not read it whole",
                   record.file_name);
    return IMPORTED_FILE_REFUSED;
  }
  std::snprintf(response->content_type, sizeof response->content_type, "%s", record.content_type);
  int rc = install_file_source(context, response, file.get(), static_cast<uint32_t>(size), &record);
  if (rc == 0 && size <= OUTPUT_DATA_CHUNK) rc = hold_whole_file(context, response);
  if (rc != 0) {
    // The file closes with its handle here; the source must not be left to close it again.
    response->source = data_source{};
    response->buffer = nullptr;
    response->buffer_size = 0;
    return rc;
  }
  file.release();
  return 0;
}

int require_source_buffer(request_context* context, const api_response* response,
                          const char* function) {
  if (context == nullptr || response == nullptr) return 1;
  if (response->buffer == nullptr || response->buffer_size == 0) {
    error_text_set(context->error, "%s buffer_size %ld buffer %p", function,
                   static_cast<long>(response->buffer_size),
                   static_cast<const void*>(response->buffer));
    return 1;
  }
  return 0;
}

int output_data_prepare(request_context* context, api_response* response,
                        request_status* /*status*/) {
  return require_source_buffer(context, response, "output_data_prepare");
}

int output_data_reader(request_context* context, api_response* response, const char** data,
                       uint32_t* length) {
  if (context == nullptr || response == nullptr || data == nullptr || length == nullptr ||
      response->buffer == nullptr)
    return 1;
  auto* state = state_of<file_source_state>(response);
  *data = response->buffer;
  *length = 0;
  if (state->left == 0) return 0;
  if (state->held != 0) {
    *length = state->held;
    state->left -= state->held;
    state->held = 0;
    return 0;
  }
  // Tests change the imported file while it is sent.
  if (state->imported != nullptr && state->left < response->content_length)
    test_hold("imported_piece_reading");
  uint32_t n = std::min(state->left, response->buffer_size);
  uint32_t code = 0;
  if (!read_whole(state->file, const_cast<char*>(response->buffer), n, &code)) {
    error_text_set(context->error,
                   "output_data_reader error (%ld) %s reading file. total %ld left_to_read %ld",
                   static_cast<long>(code), system_error_text(code),
                   static_cast<long>(response->content_length), static_cast<long>(state->left));
    return 1;
  }
  if (state->imported != nullptr) {
    switch (digest_sent_piece(state, response->buffer, n, n == state->left)) {
      case sent_digest::partial:
      case sent_digest::same:
        break;
      case sent_digest::differs:
        error_text_set(context->error,
                       "the imported file %s has changed since its import: the bytes read to "
                       "send it differ from those imported, and its last piece is not sent",
                       state->imported->file_name);
        return 1;
      case sent_digest::not_taken:
        set_digest_not_taken_text(context, "output_data_reader", *state->imported);
        return 1;
    }
  }
  state->left -= n;
  *length = n;
  return 0;
}

void imported_image_data_close(request_context* /*context*/, api_response* response) {
  if (response == nullptr || response->buffer == nullptr) return;
  auto* state = state_of<file_source_state>(response);
  if (state->imported != nullptr && state->file != nullptr) plat_close_handle(state->file);
  state->file = nullptr;
  // An answer cut before its end leaves its digest unfinished.
  delete state->sent;
  state->sent = nullptr;
}

int prepare_output_base64_data_source(request_context* context, api_response* response,
                                      const char* name) {
  if (context == nullptr || response == nullptr) return 3;
  plat_handle file = nullptr;
  uint64_t size = 0;
  uint32_t code = 0;
  int rc = output_file(context, "prepare_output_base64_data_source", name, &file, &size, &code);
  if (rc < 0) {
    error_text_set(
        context->error,
        "prepare_output_base64_data_source (%ld) %s error from SetFilePointer of output %s",
        static_cast<long>(code), system_error_text(code), name);
    return 1;
  }
  if (rc != 0) return rc;
  uint64_t text_length = (size + 2) / 3 * 4;
  if (text_length > UINT32_MAX) {
    error_text_set(context->error,
                   "prepare_output_base64_data_source output %s is too large (%llu bytes)", name,
                   static_cast<unsigned long long>(size));
    return 1;
  }
  base64_encoder encoder{};
  encoder.input_length = static_cast<uint32_t>(std::min<uint64_t>(size, OUTPUT_BASE64_INPUT_CHUNK));
  if (base64_encode_init(&encoder) != 0) encoder = base64_encoder{};
  size_t total = header_size<base64_source_state>() + encoder.output_size + encoder.input_length;
  auto* piece = static_cast<char*>(mem_cache_alloc(context->other_mem, total));
  if (piece == nullptr) {
    error_text_set(context->error, "prepare_output_base64_data_source error allocating %d bytes",
                   static_cast<int>(total));
    return 2;
  }
  auto* state = reinterpret_cast<base64_source_state*>(piece);
  char* text = piece + header_size<base64_source_state>();
  encoder.output = text;
  encoder.input = reinterpret_cast<const uint8_t*>(text + encoder.output_size);
  *state = base64_source_state{encoder, file, static_cast<uint32_t>(size), encoder.input_length};
  response->content_length = static_cast<uint32_t>(text_length);
  response->buffer = text;
  response->buffer_size = encoder.output_size;
  response->source_state = 0;
  response->source = data_source{output_base64_data_prepare, output_base64_data_reader, nullptr};
  return 0;
}

int output_base64_data_prepare(request_context* context, api_response* response,
                               request_status* /*status*/) {
  return require_source_buffer(context, response, "output_base64_data_prepare");
}

int output_base64_data_reader(request_context* context, api_response* response, const char** data,
                              uint32_t* length) {
  if (context == nullptr || response == nullptr || data == nullptr || length == nullptr ||
      response->buffer == nullptr)
    return 1;
  auto* state = state_of<base64_source_state>(response);
  *data = response->buffer;
  *length = 0;
  if (state->left == 0) return 0;
  uint32_t block = std::min(state->block, state->left);
  uint32_t code = 0;
  base64_encoder& encoder = state->encoder;
  if (!read_whole(state->file, const_cast<uint8_t*>(encoder.input), block, &code)) {
    error_text_set(
        context->error,
        "output_base64_data_reader error (%ld) %s reading file. total %ld left_to_read %ld",
        static_cast<long>(code), system_error_text(code),
        static_cast<long>(response->content_length), static_cast<long>(state->left));
    return 1;
  }
  encoder.input_length = block;
  if (base64_encode(&encoder) != 0) {
    error_text_set(context->error, "output_base64_data_reader error encoding %ld bytes",
                   static_cast<long>(block));
    return 1;
  }
  state->left -= block;
  *length = encoder.output_length;
  return 0;
}
