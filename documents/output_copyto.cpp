#include "documents/output_copyto.h"

#include "documents/document_store.h"
#include "documents/file_dialogs.h"
#include "platform/error_text.h"
#include "platform/file_dialog.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/uuid_text.h"
#include "platform/wide_text.h"
#include "service/error_text.h"
#include "service/json/json_value.h"
#include "service/response_envelope.h"
#include "service/test_settings.h"
#include "twain/request_helpers.h"
#include "twain/twain_thread.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int k_temp_name_tries = 8;
// The copy is made beside the destination without a name, and gets one only once it is whole.
// Replacing a file takes a name of its own for a moment (prefix, UUID, suffix), which is claimed
// while it exists: one that a killed copy left is unclaimed, and the next copy into that folder
// removes it.
constexpr std::string_view k_temp_prefix = ".quill_scan-";
constexpr std::string_view k_temp_suffix = ".tmp";
constexpr size_t k_temp_name_size =
    k_temp_prefix.size() + PLAT_UUID_TEXT_SIZE - 1 + k_temp_suffix.size();
// The longest confirmation a box shows: a page of text; the user has to be able to read it all.
constexpr size_t k_confirm_text_max = 4096;

// A value as the checker sees it: the text, none for null; false for a JSON value that is not a
// string.
bool checked_text(const void* value, int is_json, const char** text) {
  *text = nullptr;
  if (!is_json) {
    *text = static_cast<const char*>(value);
    return true;
  }
  const auto* json = static_cast<const json_value*>(value);
  if (json == nullptr || json->kind == json_kind::null_value) return true;
  if (json->kind != json_kind::string || json->u.string == nullptr) return false;
  *text = json->u.string->text;
  return true;
}

bool is_empty(const char* text) { return text == nullptr || text[0] == '\0'; }

std::string join_path(const char* folder, const char* name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  return path + name;
}

std::u16string wide(const std::string& text) {
  int units = plat_utf8_to_wide(text.c_str(), -1, nullptr, 0);
  if (units <= 0) return std::u16string();
  std::u16string out(static_cast<size_t>(units), u'\0');
  if (plat_utf8_to_wide(text.c_str(), -1, out.data(), units) != units) return std::u16string();
  out.pop_back();  // the terminator
  return out;
}

void describe_failure(char* description, const char* format, const std::string& path) {
  uint32_t code = plat_last_error();
  error_text_set(description, format, path.c_str(), static_cast<long>(code),
                 system_error_text(code));
}

constexpr const char* k_create_failure = "error creating file '%s'. error (%ld) %s";
constexpr const char* k_write_failure = "error writing file '%s'. error (%ld) %s";

void describe_changed(char* description, const std::string& path) {
  error_text_set(description, "destination '%s' changed after it was confirmed: nothing was copied",
                 path.c_str());
}

// Whether the destination is still what was examined: its folder's path leads to the folder
// held, through no link, and its name is the same file, or still nothing. false with the reason.
bool destination_unchanged(const copy_destination& destination, char* description) {
  plat_file_info now{};
  bool same_folder = plat_folder_is_at(destination.folder.get(), destination.folder_path.c_str());
  bool there = plat_folder_entry_info(destination.folder.get(), destination.name.c_str(), &now);
  bool same_entry = destination.existing ? there && now.is_regular && !now.is_link &&
                                               plat_same_file(now, destination.found)
                                         : !there && plat_last_error() == PLAT_ERR_FILE_NOT_FOUND;
  if (same_folder && same_entry) return true;
  describe_changed(description, destination.path);
  return false;
}

// The confirmation, whole or not at all: the box is the user's only look at a destination the
// web page chose. PLAT_IDOK, PLAT_IDCANCEL, or 0 with the reason it cannot be asked.
int confirm_copy(const char* output, const std::string& destination, char* description) {
  std::string text = std::string("Confirm to copy output ") + output + " to file " + destination;
  if (text.size() > k_confirm_text_max) {
    error_text_set(description,
                   "output name and destination too long to be shown for confirmation (%ld bytes, "
                   "at most %ld)",
                   static_cast<long>(text.size()), static_cast<long>(k_confirm_text_max));
    return 0;
  }
  std::u16string shown = wide(text);
  if (shown.empty()) {
    error_text_set(description,
                   "output name and destination cannot be shown for confirmation (not UTF-8)");
    return 0;
  }
  return plat_message_box(
      nullptr, shown.c_str(), u"quill_scan",
      PLAT_MB_OKCANCEL | PLAT_MB_ICONQUESTION | PLAT_MB_DEFBUTTON2 | PLAT_MB_SYSTEMMODAL);
}

// Whether name is a temporary name of a copy: prefix, a UUID's text, suffix.
bool is_temp_name(std::string_view name) {
  if (name.size() != k_temp_name_size || name.substr(0, k_temp_prefix.size()) != k_temp_prefix ||
      name.substr(name.size() - k_temp_suffix.size()) != k_temp_suffix)
    return false;
  std::string_view id = name.substr(k_temp_prefix.size(), PLAT_UUID_TEXT_SIZE - 1);
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Gives the file a new temporary name in the folder, made by this call only (never an existing
// name or link): name_file(name) makes it or fails, with PLAT_ERR_FILE_EXISTS when it is taken.
template <typename Name>
bool name_beside(std::string* temp, Name name_file) {
  for (int i = 0; i < k_temp_name_tries; ++i) {
    char id[PLAT_UUID_TEXT_SIZE];
    if (!plat_uuid_text(id, sizeof id)) return false;
    *temp = std::string(k_temp_prefix) + id + std::string(k_temp_suffix);
    if (name_file(*temp)) return true;
    if (plat_last_error() != PLAT_ERR_FILE_EXISTS) break;
  }
  temp->clear();
  return false;
}

// Deletes the name of the folder while it still names the file behind the handle.
void delete_own_name(plat_handle folder, const std::string& name, plat_handle file) {
  uint32_t error = plat_last_error();
  plat_file_info own{};
  if (plat_handle_info(file, &own)) plat_folder_delete_file(folder, name.c_str(), own);
  plat_set_last_error(error);
}

// The file the copy is written into: unnamed in the destination's folder, claimed; or, where the
// folder's file system has no unnamed files, a claimed file under a temporary name (*temp). Read
// and write access: network file systems claim nothing else.
plat_handle create_copy_file(plat_handle folder, std::string* temp) {
  temp->clear();
  plat_unique_handle file(
      plat_folder_create_unnamed(folder, plat_file_access::read_write, PLAT_FILE_USER_MODE));
  if (file) return plat_file_claim(file.get()) ? file.release() : nullptr;
  if (plat_last_error() != PLAT_ERR_NOT_SUPPORTED) return nullptr;
  auto create_claimed = [&](const std::string& name) {
    file.reset(plat_folder_file_open(folder, name.c_str(), plat_file_access::read_write,
                                     plat_file_disposition::create_new, PLAT_FILE_USER_MODE));
    if (!file) return false;
    if (plat_file_claim(file.get())) return true;
    delete_own_name(folder, name, file.get());
    file.reset();
    return false;
  };
  return name_beside(temp, create_claimed) ? file.release() : nullptr;
}

// Reads the source from its start and writes each block to target as read: nullptr, or the
// failure's text (its path to come; the last error set). *written counts the bytes that reached
// target.
const char* copy_blocks(plat_handle source, plat_handle target, void* buffer, uint32_t buffer_size,
                        uint64_t* written) {
  constexpr const char* k_read_failure = "error reading file '%s'. error (%ld), %s";
  *written = 0;
  if (!plat_file_seek(source, 0, plat_seek_origin::begin, nullptr)) return k_read_failure;
  for (;;) {
    uint32_t got = 0;
    if (!plat_file_read(source, buffer, buffer_size, &got)) return k_read_failure;
    if (got == 0) return nullptr;
    uint32_t done = 0;
    bool whole = plat_file_write(target, buffer, got, &done);
    *written += done;
    if (!whole) return k_write_failure;
    test_hold("copy_block_written");
  }
}

enum class copy_result { copied, failed, refused };

// The copy written whole beside the destination and put in its place in one step, so that a
// failure leaves the user's file as it was. refused (the copy discarded, nothing described): the
// folder takes no new name from this user, or the file there may not be replaced by one (a
// sticky folder's file of another user's).
copy_result copy_and_replace(plat_handle source, const copy_destination& destination, void* buffer,
                             uint32_t buffer_size, char* description) {
  plat_handle folder = destination.folder.get();
  const std::string& path = destination.path;
  std::string temp;
  plat_unique_handle target(create_copy_file(folder, &temp));
  auto discard = [&] {
    // A temporary name goes before its claim.
    if (!temp.empty()) delete_own_name(folder, temp, target.get());
    uint32_t error = plat_last_error();
    target.reset();
    plat_set_last_error(error);
  };
  auto give_up = [&](const char* format) {
    discard();
    describe_failure(description, format, path);
    return copy_result::failed;
  };
  auto changed = [&] {
    discard();
    describe_changed(description, path);
    return copy_result::failed;
  };
  // Where the copy would get its name, a refusal lets the caller write in place.
  auto not_named = [&] {
    if (plat_last_error() != PLAT_ERR_ACCESS_DENIED) return give_up(k_create_failure);
    discard();
    return copy_result::refused;
  };
  if (!target) return not_named();
  test_hold("copy_file_made");
  // Before any byte is written: the copy replaces the user's file as the user kept it, and takes
  // that from the file that was confirmed only. A file the user may not write is refused here, as
  // it would be in place.
  if (destination.existing &&
      !plat_file_take_access_of(target.get(), folder, destination.name.c_str(), destination.found))
    return plat_last_error() == PLAT_ERR_FILE_NOT_FOUND ? changed() : give_up(k_create_failure);
  uint64_t written = 0;
  if (const char* failure = copy_blocks(source, target.get(), buffer, buffer_size, &written))
    return give_up(failure);
  // Only a copy that reached the disk whole gets a name.
  if (!plat_file_flush(target.get())) return give_up(k_write_failure);
  if (!destination.existing) {
    // Nothing under the destination's name: the copy takes it at once, or finds it taken since.
    if (plat_folder_link_file(folder, destination.name.c_str(), target.get())) {
      if (!temp.empty()) delete_own_name(folder, temp, target.get());
      return copy_result::copied;
    }
    if (plat_last_error() == PLAT_ERR_FILE_EXISTS) return changed();
    if (temp.empty()) return not_named();
    // A file system without a second name for a file: the temporary name becomes the
    // destination's, while nothing has that name yet.
    if (!destination_unchanged(destination, description)) {
      discard();
      return copy_result::failed;
    }
    test_hold("copy_naming");
    // In a step that refuses a taken name: a file that took it after that look keeps it. Where
    // the file system cannot refuse so, that look is the last.
    if (plat_folder_move_file_new(folder, temp.c_str(), destination.name.c_str()))
      return copy_result::copied;
    if (plat_last_error() == PLAT_ERR_FILE_EXISTS) return changed();
    if (plat_last_error() != PLAT_ERR_NOT_SUPPORTED ||
        !plat_folder_move_file(folder, temp.c_str(), destination.name.c_str()))
      return not_named();
    return copy_result::copied;
  }
  if (temp.empty() && !name_beside(&temp, [&](const std::string& name) {
        return plat_folder_link_file(folder, name.c_str(), target.get());
      }))
    return not_named();
  // A file replaced in one step, and only the one that was confirmed: the destination's name
  // leads to the old file or the new one.
  if (!destination_unchanged(destination, description)) {
    discard();
    return copy_result::failed;
  }
  test_hold("copy_naming");
  if (!plat_folder_move_file(folder, temp.c_str(), destination.name.c_str())) return not_named();
  return copy_result::copied;
}

// The copy written over the destination's own data: open, set its size aside, write, cut to
// length, flush; its other names, its owner and its access stay. A failure once the old data is
// partly overwritten leaves the file empty, so that no name shows part of a document, and deletes
// it where it has no other name.
bool copy_in_place(plat_handle source, const copy_destination& destination, void* buffer,
                   uint32_t buffer_size, char* description) {
  const std::string& path = destination.path;
  plat_unique_handle target(plat_folder_file_open(
      destination.folder.get(), destination.name.c_str(), plat_file_access::write,
      plat_file_disposition::open_existing, PLAT_FILE_REGULAR_ONLY));
  plat_file_info opened{};
  if (target &&
      (!plat_handle_info(target.get(), &opened) || !plat_same_file(opened, destination.found))) {
    describe_changed(description, path);
    return false;
  }
  if (!target) {
    if (plat_last_error() == PLAT_ERR_CANT_RESOLVE_FILENAME ||
        plat_last_error() == PLAT_ERR_FILE_NOT_FOUND)
      describe_changed(description, path);
    else
      describe_failure(description, k_create_failure, path);
    return false;
  }
  // The space first: a disk that cannot take the copy refuses it while the file is still whole.
  uint64_t size = 0;
  if (!plat_file_size(source, &size)) {
    describe_failure(description, "error reading file '%s'. error (%ld), %s", path);
    return false;
  }
  if (!plat_file_reserve(target.get(), size)) {
    describe_failure(description, k_write_failure, path);
    return false;
  }
  uint64_t written = 0;
  const char* failure = copy_blocks(source, target.get(), buffer, buffer_size, &written);
  if (failure == nullptr && (!plat_file_set_end(target.get()) || !plat_file_flush(target.get())))
    failure = k_write_failure;
  if (failure == nullptr) return true;
  describe_failure(description, failure, path);
  uint32_t error = plat_last_error();
  if (written > 0) {
    if (plat_file_seek(target.get(), 0, plat_seek_origin::begin, nullptr))
      plat_file_set_end(target.get());
    plat_file_flush(target.get());
    plat_file_info emptied{};
    if (plat_handle_info(target.get(), &emptied) && emptied.links == 1)
      plat_folder_delete_file(destination.folder.get(), destination.name.c_str(), emptied);
  } else {
    // Nothing overwritten: the file stays as it was, without the space set aside for the copy.
    plat_file_unreserve(target.get());
  }
  plat_set_last_error(error);
  return false;
}

}  // namespace

int drive_based_folder_exists(const char* request, const char* member, const void* value,
                              int is_json, mem_cache* /*string_mem*/, mem_cache* /*other_mem*/,
                              char* error) {
  const char* text = nullptr;
  if (!checked_text(value, is_json, &text)) {
    error_text_set(error,
                   "drive_based_folder_exists request %s member %s. only json_string expected",
                   request, member);
    return 4;
  }
  if (is_empty(text)) return 0;
  if (text[0] != '/') {
    error_text_set(error,
                   "drive_based_folder_exists request %s member %s. only drive based paths "
                   "accepted",
                   request, member);
    return 4;
  }
  if (!is_existing_folder(text)) {
    error_text_set(error, "drive_based_folder_exists request %s member %s. folder %s is not valid",
                   request, member, text);
    return 4;
  }
  return 0;
}

int output_copyto_checker(const char* /*request*/, const void* /*source*/, int /*is_json*/,
                          void* structure, int /*unused*/, char* error) {
  auto* request = static_cast<output_copyto_request*>(structure);
  if (request->filespec_count > 0 && request->filespec != nullptr) {
    int blank = 0;
    for (int32_t i = 0; i < request->filespec_count; ++i) {
      request->filespec[i] = trim_spaces(request->filespec[i]);
      if (is_empty(request->filespec[i])) ++blank;
    }
    if (blank > 0) {
      error_text_set(error, "output_copyto : %d element(s) of filespec are blank", blank);
      return 4;
    }
    if (request->filespec_count % 2 != 0) {
      error_text_set(error, "output_copyto : filespec array should have even number of elements");
      return 4;
    }
  } else {
    request->filespec_count = 0;
    request->filespec = nullptr;
  }
  request->name = trim_spaces(request->name);
  if (is_empty(request->name)) {
    error_text_set(error, "output_copyto : output_name is blank");
    return 4;
  }
  if (request->restrict_names && request->filespec == nullptr) {
    error_text_set(error, "output_copyto : restrict specified but no filespec provided");
    return 4;
  }
  return 0;
}

void output_copyto_response(const request_status* status, const char* filename,
                            const char* description, api_response* response) {
  if (status->status != REQUEST_SUCCESS) {
    write_description_response(response, status, description);
    return;
  }
  c_to_json_context* json = &response->json;
  c_to_json_output* out = &response->json_output;
  c_to_json_begin_object(json, out);
  write_response_status(response, status);
  c_to_json_member(json, out, "filename");
  c_to_json_string(json, out, filename);
  c_to_json_end_object(json, out);
}

bool examine_copy_destination(const char* asked, copy_destination* destination, char* description) {
  // The folder is opened first, and the path the user is shown is the one of the folder held: a
  // folder on the way replaced by a link meanwhile is shown as the folder it leads to, which is
  // the one written.
  test_hold("copy_folder_opening");
  std::string name;
  plat_unique_handle folder(plat_folder_open_for(asked, &name));
  std::string folder_path;
  if (!folder || !plat_folder_path(folder.get(), &folder_path)) {
    describe_failure(description, k_create_failure, asked);
    return false;
  }
  // A folder is not the user's document: nothing replaces it.
  if (name.empty()) {
    plat_set_last_error(PLAT_ERR_ACCESS_DENIED);
    describe_failure(description, k_create_failure, folder_path);
    return false;
  }
  std::string path = join_path(folder_path.c_str(), name.c_str());
  size_t name_max = plat_name_max(folder_path.c_str());
  if (name.size() > name_max) {
    error_text_set(description, "destination file name too long (%ld bytes, at most %ld)",
                   static_cast<long>(name.size()), static_cast<long>(name_max));
    return false;
  }
  size_t longest = path.size() - name.size() + std::max(name.size(), k_temp_name_size);
  if (longest > PLAT_PATH_MAX) {
    error_text_set(description, "destination path too long (%ld bytes, at most %ld)",
                   static_cast<long>(path.size()),
                   static_cast<long>(PLAT_PATH_MAX - (longest - path.size())));
    return false;
  }
  destination->path = path;
  destination->name = name;
  destination->folder_path = folder_path;
  destination->folder = std::move(folder);
  destination->existing = plat_folder_entry_info(destination->folder.get(),
                                                 destination->name.c_str(), &destination->found);
  if (!destination->existing && plat_last_error() != PLAT_ERR_FILE_NOT_FOUND) {
    describe_failure(description, k_create_failure, path);
    return false;
  }
  // A folder, pipe, socket or device is not the user's document: nothing replaces it, and it is
  // not opened (a device's driver would run).
  if (destination->existing && (!destination->found.is_regular || destination->found.is_link)) {
    plat_set_last_error(PLAT_ERR_ACCESS_DENIED);
    describe_failure(description, k_create_failure, path);
    return false;
  }
  return true;
}

bool copy_output_file(plat_handle source, const copy_destination& destination, void* buffer,
                      uint32_t buffer_size, char* description) {
  if (!destination_unchanged(destination, description)) return false;
  // What killed copies left beside the user's files goes with the next copy into that folder.
  plat_remove_unclaimed_files(destination.folder.get(), [](std::string_view name) {
    return is_temp_name(name) ? std::string(name) : std::string();
  });
  // A file of several names is one document under each: only writing it where it is reaches
  // them all.
  if (destination.existing && destination.found.links > 1)
    return copy_in_place(source, destination, buffer, buffer_size, description);
  switch (copy_and_replace(source, destination, buffer, buffer_size, description)) {
    case copy_result::copied:
      return true;
    case copy_result::failed:
      return false;
    case copy_result::refused:
      break;
  }
  // The folder takes no new name, or its file may not be replaced: a file the user may write is
  // still written where it is. Without one, the refusal is the answer.
  if (destination.existing)
    return copy_in_place(source, destination, buffer, buffer_size, description);
  plat_set_last_error(PLAT_ERR_ACCESS_DENIED);
  describe_failure(description, k_create_failure, destination.path);
  return false;
}

int w3Tessivar_output_copyto(request_context* context, void* parsed, request_status* status,
                             api_response* response) {
  auto* request = static_cast<output_copyto_request*>(parsed);
  if (int rc = check_handler_arguments("w3Tessivar_output_copyto", missing_argument_text::named,
                                       context, request, status, response);
      rc != 0)
    return rc;
  status->appref = request->appref;
  char* error = context->error;
  auto answer_failure = [&](const char* description) {
    status->status = REQUEST_FAILURE;
    output_copyto_response(status, nullptr, description, response);
    prepare_jsonresponse_data_source(context, response);
    return 0;
  };

  plat_handle output = nullptr;
  if (int rc = get_output_handle_format(request->name, &output, nullptr, error); rc != 0) return rc;
  if (output == nullptr) return answer_failure("output name is not valid");

  // The answer names the destination as it was asked for; the copy goes to the file it leads to,
  // as the user was shown it.
  std::string path;
  copy_destination destination;
  char description[ERROR_TEXT_SIZE];
  if (!is_empty(request->filename) && !is_empty(request->folder)) {
    path = join_path(request->folder, request->filename);
    if (!examine_copy_destination(path.c_str(), &destination, description))
      return answer_failure(description);
    test_hold("copy_confirming");
    int button = confirm_copy(request->name, destination.path, description);
    if (button == 0) return answer_failure(description);
    if (button != PLAT_IDOK) return answer_failure("user cancelled copy operation");
  } else {
    // The chosen path whole: a destination the user may name, the page may name too.
    int rc = save_filename_path(get_twain_window(), request->title, request->filespec,
                                request->filespec_count / 2, 0, request->restrict_names,
                                request->folder, request->filename, &path, error);
    if (rc != 0) return rc;
    if (path.empty()) return answer_failure("no filename selected");
  }
  // The user took long enough for the web page to go: nobody is left to answer.
  if (!pulse_stream_alive()) return 5;
  if (destination.path.empty() &&
      !examine_copy_destination(path.c_str(), &destination, description))
    return answer_failure(description);

  void* buffer = mem_cache_alloc(context->other_mem, COPYTO_BUFFER_SIZE);
  if (buffer == nullptr) {
    error_text_set(error, "w3Tessivar_output_copyto error allocating buffer of size %ld",
                   static_cast<long>(COPYTO_BUFFER_SIZE));
    return 2;
  }
  test_hold("copy_confirmed");
  if (!copy_output_file(output, destination, buffer, COPYTO_BUFFER_SIZE, description))
    return answer_failure(description);
  status->status = REQUEST_SUCCESS;
  output_copyto_response(status, path.c_str(), nullptr, response);
  prepare_jsonresponse_data_source(context, response);
  return 0;
}
