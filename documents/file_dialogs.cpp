/*
 * Runs the open, folder and save dialogs. Each entry point converts the caller's UTF-8 title,
 * filters and defaults to wide texts, creates a dialog, and may hook a CDialogEventHandler that
 * refuses names matching no filter pattern. It then applies title, options and file types through
 * dialog_setup, shows the dialog through show_current, and converts the chosen paths back to
 * UTF-8. Every owned platform object sits in a unique_ptr whose deleter calls the matching
 * release, so each early return frees what was made. current_dialog, guarded by current_lock, is
 * the one state shared with close_file_dialog, which may run on another thread while Show blocks.
 */
#include "documents/file_dialogs.h"

#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/path_match.h"
#include "platform/wide_text.h"
#include "service/error_text.h"
#include "service/logs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace {

// Caps the wide units converted for the save dialog's default name and default folder; titles are
// allowed their whole byte length instead.
constexpr int k_default_name_max = 260;

// The dialog that shows (TWAIN thread), for close_file_dialog on any thread.
std::mutex current_lock;
// Non-null only while show_current has a dialog inside Show; read and written only under
// current_lock.
plat_file_dialog* current_dialog = nullptr;

// Each deleter hands its object to the release call that matches how it was made, so unique_ptr
// frees it on every return path.
struct dialog_release {
  void operator()(plat_file_dialog* dialog) const { plat_file_dialog_release(dialog); }
};
struct items_release {
  void operator()(plat_shell_items* items) const { plat_shell_items_release(items); }
};
struct item_release {
  void operator()(plat_shell_item* item) const { plat_shell_item_release(item); }
};
struct wide_release {
  void operator()(char16_t* text) const { plat_free_wide_text(text); }
};
// For blocks from std::calloc: titles, filter specs and the select_files list.
struct heap_release {
  void operator()(void* block) const { std::free(block); }
};
using dialog_ptr = std::unique_ptr<plat_file_dialog, dialog_release>;
using items_ptr = std::unique_ptr<plat_shell_items, items_release>;
using item_ptr = std::unique_ptr<plat_shell_item, item_release>;
using wide_ptr = std::unique_ptr<char16_t, wide_release>;
template <typename T>
using heap_ptr = std::unique_ptr<T, heap_release>;

// The handler stays advised for as long as the dialog lives in the caller's scope.
class hooked_handler {
 public:
  hooked_handler() = default;
  hooked_handler(const hooked_handler&) = delete;
  hooked_handler& operator=(const hooked_handler&) = delete;
  // Only a successful hook leaves handler_ non-null, so a dialog that was never hooked is never
  // unadvised.
  ~hooked_handler() {
    if (handler_ != nullptr) unhook_handler(dialog_, cookie_, handler_);
  }
  // dialog_ is stored even when hooking fails; handler_ then stays null and the destructor does
  // nothing.
  plat_hresult hook(plat_file_dialog* dialog, const plat_filter_spec* specs, int count) {
    dialog_ = dialog;
    return hook_handler(dialog, &cookie_, &handler_, specs, count);
  }

 private:
  plat_file_dialog* dialog_ = nullptr;
  // The cookie from advise, needed to unadvise the same handler.
  uint32_t cookie_ = 0;
  plat_dialog_events* handler_ = nullptr;
};

// A UTF-8 text as a heap wide text: 0; 2 when the buffer of 2 x length + 2 bytes cannot be had;
// 1 when the text does not convert (the system's error number in *code).
int wide_copy(const char* text, size_t max_units, heap_ptr<char16_t>* out, uint32_t* code,
              size_t* bytes) {
  size_t length = std::strlen(text);
  *bytes = 2 * length + 2;
  // length + 1 units are enough because UTF-8 never yields more wide units than it has bytes;
  // calloc zeroes them, so an empty text returns already terminated.
  out->reset(static_cast<char16_t*>(std::calloc(length + 1, sizeof(char16_t))));
  if (*out == nullptr) return 2;
  if (length == 0) return 0;
  // The conversion may write at most min(length, max_units) units, so done indexes at most length,
  // inside the buffer.
  size_t room = std::min(length, max_units);
  int done = plat_utf8_to_wide(text, static_cast<int>(length), out->get(), static_cast<int>(room));
  // A result of 0 or less means nothing converted; the platform's last error is kept for the
  // caller's text.
  if (done <= 0) {
    *code = plat_last_error();
    return 1;
  }
  (*out).get()[done] = 0;
  return 0;
}

// The UTF-8 bytes a wide text needs, its terminator not counted; -1 when it does not convert.
long utf8_size(const char16_t* text) {
  // Empty text returns 0 here so that it is not mistaken for the failure that a 0 from the
  // conversion below signals.
  if (text[0] == 0) return 0;
  // With no buffer and a size of 0 the call only measures; its result is taken as the byte count.
  int size = plat_wide_to_utf8(text, static_cast<int>(plat_wide_length(text)), nullptr, 0);
  return size > 0 ? size : -1;
}

// Converts into out (room bytes, terminator included); false when it does not convert or fit.
bool utf8_into(const char16_t* text, char* out, long room) {
  long size = utf8_size(text);
  // room must hold the terminator too: "ab" (size 2) needs a room of 3.
  if (size < 0 || size + 1 > room) return false;
  if (size > 0 && plat_wide_to_utf8(text, static_cast<int>(plat_wide_length(text)), out,
                                    static_cast<int>(size)) != size)
    return false;
  // Terminated by hand because the conversion was given exactly size bytes, with no room for the
  // terminator.
  out[size] = '\0';
  return true;
}

// The filter specs of a dialog, owned for its life.
struct dialog_filters {
  heap_ptr<char16_t> strings;
  heap_ptr<plat_filter_spec> specs;
  // Left at 0 unless build_filter_spec succeeded, so absent or failed filters give the dialog no
  // file types.
  int count = 0;
};

// No filters (null, or a pair count of 0 or less) is not an error: the result is 0 with count 0.
// On failure build_filter_spec leaves both outputs null, so the resets store null.
int make_filters(char* const* filters, int pair_count, const char* function, dialog_filters* out,
                 char* error) {
  if (pair_count <= 0 || filters == nullptr) return 0;
  char16_t* strings = nullptr;
  plat_filter_spec* specs = nullptr;
  int rc = build_filter_spec(filters, pair_count, &strings, &specs, function, error);
  out->strings.reset(strings);
  out->specs.reset(specs);
  out->count = rc == 0 ? pair_count : 0;
  return rc;
}

// A text of the caller as a wide text (none for an empty one): 0; 2 with memory_text (a format
// taking the bytes wanted); 1 with the step's dialog error text.
int make_wide(const char* text, size_t max_units, const char* function, const char* memory_text,
              const char* step, heap_ptr<char16_t>* out, char* error) {
  // A null or empty text leaves out empty; set_title then skips the title step because the pointer
  // is null.
  if (text == nullptr || text[0] == '\0') return 0;
  uint32_t code = 0;
  size_t bytes = 0;
  int rc = wide_copy(text, max_units, out, &code, &bytes);
  // rc 2: memory_text is a format that is filled with the bytes wanted, 2 x length + 2.
  if (rc == 2) {
    error_text_set(error, memory_text, bytes);
    return 2;
  }
  // rc 1: the failure number from wide_copy is formatted with the step text.
  if (rc != 0) {
    format_dialog_error(static_cast<long>(code), error, function, step);
    return 1;
  }
  return 0;
}

// Shows the dialog as the current one, so that close_file_dialog reaches it.
plat_hresult show_current(plat_file_dialog* dialog, const char* function) {
  {
    // Published before Show, which blocks until the dialog ends, so that close_file_dialog on
    // another thread can find it; cleared afterwards under the same lock, so it never points at a
    // dialog that no longer shows.
    std::lock_guard lock(current_lock);
    current_dialog = dialog;
  }
  plat_hresult hr = plat_file_dialog_show(dialog, nullptr);
  {
    std::lock_guard lock(current_lock);
    current_dialog = nullptr;
  }
  // A script line that answered another kind of dialog counts as a cancel; it is worth a line.
  if (const char* note = plat_file_dialog_note(dialog); note[0] != '\0')
    write_error_log("dialogs", function, note);
  return hr;
}

// The path of an item as a heap wide text.
plat_hresult item_path(plat_shell_item* item, wide_ptr* path) {
  // The text goes into wide_ptr even when the call fails, so whatever was returned is freed with
  // the wide-text release.
  char16_t* text = nullptr;
  plat_hresult hr = plat_shell_item_path(item, &text);
  path->reset(text);
  return hr;
}

// The steps every dialog runs alike: the title, the options, the file types and Show. Returns
// the failing result with the text written, else the result of Show.
struct dialog_setup {
  const char* function;  // the name in texts of the steps
  const char16_t* title;
  // Bits ORed into and masked out of the dialog's current options by set_options_and_types.
  uint32_t add_options;
  uint32_t remove_options;
  const plat_filter_spec* specs;
  int pair_count;
  // 1-based; clamped into 1..pair_count before use.
  int default_type_index;
};

plat_hresult set_title(plat_file_dialog* dialog, const dialog_setup& setup, char* error) {
  // No title keeps the dialog's own, and PLAT_S_OK lets the caller go on.
  if (setup.title == nullptr) return PLAT_S_OK;
  plat_hresult hr = plat_file_dialog_set_title(dialog, setup.title);
  if (hr < 0) format_dialog_error(hr, error, setup.function, "SetTitle");
  return hr;
}

plat_hresult set_options_and_types(plat_file_dialog* dialog, const dialog_setup& setup,
                                   char* error) {
  uint32_t options = 0;
  // The options are read back first so that the dialog's existing bits are kept: the new value is
  // (current | add_options) & ~remove_options.
  plat_hresult hr = plat_file_dialog_get_options(dialog, &options);
  if (hr < 0) {
    format_dialog_error(hr, error, setup.function, "GetOptions");
    return hr;
  }
  hr = plat_file_dialog_set_options(dialog, (options | setup.add_options) & ~setup.remove_options);
  if (hr < 0) {
    format_dialog_error(hr, error, setup.function, "SetOptions");
    return hr;
  }
  // Without specs the file-type steps are skipped; the folder dialog always takes this path.
  if (setup.specs == nullptr || setup.pair_count <= 0) return PLAT_S_OK;
  hr =
      plat_file_dialog_set_file_types(dialog, static_cast<uint32_t>(setup.pair_count), setup.specs);
  if (hr < 0) {
    format_dialog_error(hr, error, setup.function, "SetFileTypes");
    return hr;
  }
  // Example with 3 pairs: an index of 0 becomes 1 and 7 becomes 3, so the index always names an
  // existing type.
  int index = std::clamp(setup.default_type_index, 1, setup.pair_count);
  hr = plat_file_dialog_set_file_type_index(dialog, static_cast<uint32_t>(index));
  if (hr < 0) format_dialog_error(hr, error, setup.function, "SetFileTypeIndex");
  return hr;
}

// The one chosen item's path (select_folder, save_filename), whatever its length.
int read_single_path(plat_file_dialog* dialog, const char* function, std::string* out,
                     char* error) {
  plat_shell_item* raw_item = nullptr;
  // The item is owned before hr is checked, so it is released on every path.
  plat_hresult hr = plat_file_dialog_get_result(dialog, &raw_item);
  item_ptr item(raw_item);
  if (hr < 0) {
    format_dialog_error(hr, error, function, "GetResult");
    return hr;
  }
  wide_ptr path;
  hr = item_path(item.get(), &path);
  if (hr < 0) {
    format_dialog_error(hr, error, function, "GetDisplayName");
    return hr;
  }
  // Sized by the bytes the path converts to: a UTF-8 path is longer than its wide count.
  long size = utf8_size(path.get());
  if (size < 0) {
    format_dialog_error(static_cast<long>(plat_last_error()), error, function,
                        "error MultiByteToWideChar for result");
    return 1;
  }
  // size + 1 zero bytes give utf8_into room for its terminator; the resize then drops it, leaving
  // exactly the path's bytes.
  out->assign(static_cast<size_t>(size) + 1, '\0');
  utf8_into(path.get(), out->data(), size + 1);
  out->resize(static_cast<size_t>(size));
  return 0;
}

// A chosen path into the caller's buffer.
int path_into_buffer(const char* function, const std::string& path, char* out, int out_size,
                     char* error) {
  const long size = static_cast<long>(path.size());
  // Example: a 10-byte path needs an out_size of 11; with 10 the text reports 10 and requires 11,
  // and out keeps the empty string the callers wrote.
  if (size + 1 > out_size) {
    error_text_set(error, "%s buffer size %d too small. required %ld", function, out_size,
                   size + 1);
    return 1;
  }
  // Copies the terminator too.
  std::memcpy(out, path.c_str(), path.size() + 1);
  return 0;
}

// Tests one path against the specs' patterns, in order.
bool matches_a_spec(const char16_t* path, const plat_filter_spec* specs, int count) {
  // A path that does not convert matches nothing, so the handler refuses it.
  long size = utf8_size(path);
  if (size < 0) return false;
  std::string text(static_cast<size_t>(size) + 1, '\0');
  if (!utf8_into(path, text.data(), size + 1)) return false;
  text.resize(static_cast<size_t>(size));
  for (int i = 0; i < count; ++i) {
    long spec_size = utf8_size(specs[i].spec);
    // A spec that does not convert is skipped rather than fatal; a later one may still match.
    if (spec_size < 0) continue;
    std::string spec(static_cast<size_t>(spec_size) + 1, '\0');
    if (!utf8_into(specs[i].spec, spec.data(), spec_size + 1)) continue;
    spec.resize(static_cast<size_t>(spec_size));
    // The first match wins; specs are tried in the caller's filter order.
    if (plat_path_matches(text, spec)) return true;
  }
  return false;
}

}  // namespace

void format_dialog_error(long error_number, char* error, const char* function, const char* step) {
  // A null function or step prints as empty; the number is also handed to system_error_text for
  // its message.
  error_text_set(error, "%s : %s error (%ld) %s", function != nullptr ? function : "",
                 step != nullptr ? step : "", error_number,
                 system_error_text(static_cast<uint32_t>(error_number)));
}

int build_filter_spec(char* const* filters, int pair_count, char16_t** strings,
                      plat_filter_spec** specs, const char* function, char* error) {
  // Argument errors return 1 before the outputs are touched; later failures leave both outputs
  // null.
  if (filters == nullptr || pair_count <= 0 || strings == nullptr || specs == nullptr) return 1;
  *strings = nullptr;
  *specs = nullptr;
  // filters holds pair_count pairs laid out flat: even indexes are descriptions, odd indexes
  // patterns.
  size_t texts = static_cast<size_t>(pair_count) * 2;
  size_t total = 0;
  // Each text reserves its bytes plus one unit for its terminator; a null text reserves only the
  // terminator.
  for (size_t i = 0; i < texts; ++i)
    total += (filters[i] != nullptr ? std::strlen(filters[i]) : 0) + 1;
  size_t spec_bytes = static_cast<size_t>(pair_count) * sizeof(plat_filter_spec);
  heap_ptr<plat_filter_spec> spec_block(static_cast<plat_filter_spec*>(std::calloc(1, spec_bytes)));
  if (spec_block == nullptr) {
    error_text_set(error, "error allocating memory for filter spec size %zu", spec_bytes);
    return 2;
  }
  // Each text converts to at most as many wide units as it has bytes.
  heap_ptr<char16_t> block(static_cast<char16_t*>(std::calloc(total, sizeof(char16_t))));
  if (block == nullptr) {
    error_text_set(error, "error allocating memory for filter spec strings %zu",
                   total * sizeof(char16_t));
    return 2;
  }
  // Example: {"Images", "*.png"} gives total 13. "Images" fills units 0..5 and its terminator 6,
  // "*.png" fills 7..11 and its terminator 12, so used ends at total.
  size_t used = 0;
  for (size_t i = 0; i < texts; ++i) {
    const char* text = filters[i] != nullptr ? filters[i] : "";
    char16_t* place = block.get() + used;
    size_t length = std::strlen(text);
    if (length > 0) {
      // The conversion may use every remaining unit but one, which keeps this text's terminator
      // inside the block.
      int done = plat_utf8_to_wide(text, static_cast<int>(length), place,
                                   static_cast<int>(total - used - 1));
      if (done <= 0) {
        format_dialog_error(static_cast<long>(plat_last_error()), error, function,
                            "MultiByteToWideChar error");
        return 1;
      }
      used += static_cast<size_t>(done);
    }
    block.get()[used++] = 0;
    // The specs point into the block, so both blocks must live for as long as the specs are used.
    if (i % 2 == 0)
      spec_block.get()[i / 2].name = place;
    else
      spec_block.get()[i / 2].spec = place;
  }
  *strings = block.release();
  *specs = spec_block.release();
  // Ownership of both blocks has just passed to the caller; every earlier return freed them
  // through heap_ptr.
  return 0;
}

// The specs are borrowed, not copied, and the reference count starts at 1.
CDialogEventHandler::CDialogEventHandler(const plat_filter_spec* specs, int spec_count)
    : specs_(specs), spec_count_(spec_count) {}

plat_hresult CDialogEventHandler::QueryInterface(dialog_iid iid, void** out) {
  if (out == nullptr) return PLAT_E_POINTER;
  *out = nullptr;
  // Only the unknown and file-dialog-events interfaces are answered; anything else leaves *out
  // null.
  if (iid != dialog_iid::unknown && iid != dialog_iid::file_dialog_events)
    return PLAT_E_NOINTERFACE;
  *out = static_cast<plat_dialog_events*>(this);
  // A successful answer carries one more reference, which the receiver must release.
  add_ref();
  return PLAT_S_OK;
}

uint32_t CDialogEventHandler::add_ref() { return static_cast<uint32_t>(++ref_count_); }

uint32_t CDialogEventHandler::release() {
  // The atomic decrement lets only the call that reaches 0 delete; the value returned is the count
  // after the decrement.
  int32_t count = --ref_count_;
  if (count == 0) delete this;
  return static_cast<uint32_t>(count);
}

bool CDialogEventHandler::accepted(plat_file_dialog* dialog, const char16_t* path) {
  if (matches_a_spec(path, specs_, spec_count_)) return true;
  // The message names only what follows the last '/': "/scans/a.txt" shows "a.txt", and a path
  // with no '/' is shown whole.
  const char16_t* name = path;
  for (const char16_t* c = path; *c != 0; ++c)
    if (*c == u'/') name = c + 1;
  std::u16string text = std::u16string(name) + u" : does not match any of the patterns provided";
  show_pattern_error(dialog, text.c_str());
  return false;
}

// PLAT_S_OK lets the choice stand; PLAT_S_FALSE refuses it, after accepted has shown why.
plat_hresult CDialogEventHandler::on_file_ok(plat_file_dialog* dialog) {
  if (dialog == nullptr) return PLAT_S_OK;
  // An open dialog may return several items, and each must match; one refusal refuses them all.
  if (plat_file_dialog_kind_of(dialog) == plat_dialog_kind::open) {
    plat_shell_items* raw_items = nullptr;
    plat_hresult hr = plat_file_dialog_get_results(dialog, &raw_items);
    items_ptr items(raw_items);
    uint32_t count = 0;
    // Results that cannot be read cannot be judged: the choice stands.
    if (hr < 0 || plat_shell_items_count(items.get(), &count) < 0) return PLAT_S_OK;
    for (uint32_t i = 0; i < count; ++i) {
      plat_shell_item* raw_item = nullptr;
      hr = plat_shell_items_at(items.get(), i, &raw_item);
      item_ptr item(raw_item);
      wide_ptr path;
      // Here an item whose path cannot be read refuses the choice; for the single item of a save
      // dialog below, an unreadable result lets it stand.
      if (hr < 0 || item_path(item.get(), &path) < 0) return PLAT_S_FALSE;
      if (!accepted(dialog, path.get())) return PLAT_S_FALSE;
    }
    return PLAT_S_OK;
  }
  plat_shell_item* raw_item = nullptr;
  plat_hresult hr = plat_file_dialog_get_result(dialog, &raw_item);
  item_ptr item(raw_item);
  wide_ptr path;
  if (hr < 0 || item_path(item.get(), &path) < 0) return PLAT_S_OK;
  return accepted(dialog, path.get()) ? PLAT_S_OK : PLAT_S_FALSE;
}

plat_hresult CDialogEventHandler_CreateInstance(dialog_iid iid, void** out,
                                                const plat_filter_spec* specs, int spec_count) {
  // nothrow new turns an allocation failure into PLAT_E_OUTOFMEMORY instead of an exception.
  auto* handler = new (std::nothrow) CDialogEventHandler(specs, spec_count);
  if (handler == nullptr) return PLAT_E_OUTOFMEMORY;
  // A successful QueryInterface raises the count to 2 and the release brings it back to 1, held
  // through *out; on failure the release takes it to 0 and deletes the handler.
  plat_hresult hr = handler->QueryInterface(iid, out);
  handler->release();
  return hr;
}

// *handler is set to null first, so the caller sees null on every failure and unhooks nothing; on
// success the caller holds the handler's one reference.
plat_hresult hook_handler(plat_file_dialog* dialog, uint32_t* cookie, plat_dialog_events** handler,
                          const plat_filter_spec* specs, int spec_count) {
  *handler = nullptr;
  void* made = nullptr;
  plat_hresult hr =
      CDialogEventHandler_CreateInstance(dialog_iid::file_dialog_events, &made, specs, spec_count);
  if (hr < 0) return hr;
  auto* events = static_cast<plat_dialog_events*>(made);
  hr = plat_file_dialog_advise(dialog, events, cookie);
  // When advise fails, this release drops the only reference and deletes the handler.
  if (hr < 0) {
    events->release();
    return hr;
  }
  *handler = events;
  return hr;
}

void unhook_handler(plat_file_dialog* dialog, uint32_t cookie, plat_dialog_events* handler) {
  // Unadvise comes first, so the dialog stops calling the handler before its reference is dropped.
  plat_file_dialog_unadvise(dialog, cookie);
  if (handler != nullptr) handler->release();
}

void show_pattern_error(plat_file_dialog* dialog, const char16_t* text) {
  plat_hwnd window = nullptr;
  // Without a window to own the box nothing is shown; the caller still refuses the choice.
  if (plat_file_dialog_window(dialog, &window) < 0) return;
  plat_message_box(window, text, u"Error", PLAT_MB_OK);
}

int select_files(plat_hwnd /*owner*/, const char* title, char* const* filters, int pair_count,
                 int default_type_index, int multi_select, int restrict_names, char** file_list,
                 int* file_count, char* error) {
  // Without an error buffer no text can be written, so the missing-argument code 3 comes back
  // bare.
  if (error == nullptr) return 3;
  error[0] = '\0';
  if (file_list == nullptr || file_count == nullptr) {
    error_text_set(error, "select_files filenames == NULL || num_files == NULL");
    return 3;
  }
  *file_list = nullptr;
  *file_count = 0;
  // The outputs were cleared just above, so every return before the end leaves no list and a count
  // of 0.
  dialog_filters filters_made;
  if (int rc = make_filters(filters, pair_count, "select_files", &filters_made, error); rc != 0)
    return rc;
  heap_ptr<char16_t> wide_title;
  // A null title is measured as "" and then skipped by make_wide; the whole byte length is allowed
  // for conversion.
  if (int rc = make_wide(title, std::strlen(title != nullptr ? title : ""), "select_files",
                         "select_files error allocating memory for title bytes %zu",
                         "MultiByteToWideChar error on title", &wide_title, error);
      rc != 0)
    return rc;
  plat_file_dialog* raw_dialog = nullptr;
  plat_hresult hr = plat_file_dialog_create(plat_dialog_kind::open, &raw_dialog);
  dialog_ptr dialog(raw_dialog);
  if (hr < 0) {
    format_dialog_error(hr, error, "select_files", "error creating FileOpenDialog instance");
    return 1;
  }
  // Declared after the dialog so that it is unhooked before the dialog goes.
  hooked_handler handler;
  // The handler is hooked only when names are restricted and filters were made.
  if (restrict_names && filters_made.count > 0) {
    hr = handler.hook(dialog.get(), filters_made.specs.get(), filters_made.count);
    if (hr < 0) {
      format_dialog_error(hr, error, "select_file", "hook_handler");
      return hr;
    }
  }
  dialog_setup setup{"select_file",
                     wide_title.get(),
                     PLAT_FOS_PATHMUSTEXIST | PLAT_FOS_FILEMUSTEXIST | PLAT_FOS_FORCEFILESYSTEM |
                         (multi_select ? PLAT_FOS_ALLOWMULTISELECT : 0u),
                     0,
                     filters_made.specs.get(),
                     filters_made.count,
                     default_type_index};
  // Each helper has already written its step's text when it returns a failure.
  if (hr = set_title(dialog.get(), setup, error); hr < 0) return hr;
  if (hr = set_options_and_types(dialog.get(), setup, error); hr < 0) return hr;
  hr = show_current(dialog.get(), "select_files");
  // A cancel, by the user or through close_file_dialog, is result 0 with no list.
  if (hr == PLAT_HRESULT_CANCELLED) return 0;
  if (hr < 0) {
    format_dialog_error(hr, error, "select_file", "Show");
    return hr;
  }

  plat_shell_items* raw_items = nullptr;
  hr = plat_file_dialog_get_results(dialog.get(), &raw_items);
  items_ptr items(raw_items);
  if (hr < 0) {
    format_dialog_error(hr, error, "select_file", "GetResults");
    return hr;
  }
  uint32_t count = 0;
  if (hr = plat_shell_items_count(items.get(), &count); hr < 0) {
    format_dialog_error(hr, error, "select_file", "GetCount");
    return hr;
  }
  // First pass: the bytes of every converted path (UTF-8 may be longer than the wide count).
  size_t total = 1;
  for (uint32_t i = 0; i < count; ++i) {
    plat_shell_item* raw_item = nullptr;
    hr = plat_shell_items_at(items.get(), i, &raw_item);
    item_ptr item(raw_item);
    if (hr < 0) {
      format_dialog_error(hr, error, "select_file", "GetItemAt");
      return hr;
    }
    wide_ptr path;
    if (hr = item_path(item.get(), &path); hr < 0) {
      format_dialog_error(hr, error, "select_file", "GetDisplayName");
      return hr;
    }
    long size = utf8_size(path.get());
    if (size < 0) {
      format_dialog_error(static_cast<long>(plat_last_error()), error, "select_file",
                          "WideCharToMultiByte");
      return 1;
    }
    // Each path counts its bytes plus its zero byte; total started at 1 for the final zero.
    // Example: "a" and "bc" give 1 + 2 + 3 = 6, and the list becomes "a\0bc\0\0".
    total += static_cast<size_t>(size) + 1;
  }
  // calloc zeroes the block, so the final extra zero byte is already in place.
  heap_ptr<char> list(static_cast<char*>(std::calloc(total, 1)));
  if (list == nullptr) {
    error_text_set(error, "select_files error allocating memory result bytes %zu", total);
    return 2;
  }
  size_t used = 0;
  // The second pass reads each item again, since the first pass released them, and converts it
  // into the counted space.
  for (uint32_t i = 0; i < count; ++i) {
    plat_shell_item* raw_item = nullptr;
    hr = plat_shell_items_at(items.get(), i, &raw_item);
    item_ptr item(raw_item);
    if (hr < 0) {
      format_dialog_error(hr, error, "select_file", "GetItemAt2");
      return hr;
    }
    wide_ptr path;
    if (hr = item_path(item.get(), &path); hr < 0) {
      format_dialog_error(hr, error, "select_file", "GetDisplayName2");
      return hr;
    }
    // The last byte is held back for the list's final zero.
    long room = static_cast<long>(total - used - 1);
    if (!utf8_into(path.get(), list.get() + used, room)) {
      format_dialog_error(static_cast<long>(plat_last_error()), error, "select_file",
                          "WideCharToMultiByte");
      return 1;
    }
    // used moves past the path and its terminator to where the next path starts.
    used += std::strlen(list.get() + used) + 1;
  }
  *file_list = list.release();
  *file_count = static_cast<int>(count);
  // The list has just passed to the caller; every earlier return freed it through heap_ptr.
  return 0;
}

int select_folder(plat_hwnd owner, const char* title, char* folder, int folder_size, char* error) {
  if (error == nullptr) return 3;
  error[0] = '\0';
  // A usable buffer must hold at least the terminator.
  if (folder == nullptr || folder_size <= 0) {
    error_text_set(error, "select_folder : selected_folder == NULL || max_selected_folder <= 0");
    return 3;
  }
  // Left empty, so a cancel or failure hands back "".
  folder[0] = '\0';
  std::string path;
  if (int rc = select_folder_path(owner, title, &path, error); rc != 0) return rc;
  // A cancel gives an empty path, which copies as "" into any buffer of size 1 or more.
  return path_into_buffer("select_folder", path, folder, folder_size, error);
}

int select_folder_path(plat_hwnd /*owner*/, const char* title, std::string* folder, char* error) {
  if (error == nullptr) return 3;
  error[0] = '\0';
  if (folder == nullptr) {
    error_text_set(error, "select_folder : selected_folder == NULL || max_selected_folder <= 0");
    return 3;
  }
  // Cleared, so a cancel leaves "".
  folder->clear();
  heap_ptr<char16_t> wide_title;
  if (int rc = make_wide(title, std::strlen(title != nullptr ? title : ""), "select_folder",
                         "error allocating %zu bytes for title",
                         "error MultiByteToWideChar for title", &wide_title, error);
      rc != 0)
    return rc;
  plat_file_dialog* raw_dialog = nullptr;
  plat_hresult hr = plat_file_dialog_create(plat_dialog_kind::open, &raw_dialog);
  dialog_ptr dialog(raw_dialog);
  if (hr < 0) {
    format_dialog_error(hr, error, "select_folder", "creating instance of file open dialog");
    return 1;
  }
  // Picks folders: FILEMUSTEXIST is masked out after the add bits are ORed in, and no file types
  // are given.
  dialog_setup setup{"select_folder",
                     wide_title.get(),
                     PLAT_FOS_PATHMUSTEXIST | PLAT_FOS_FORCEFILESYSTEM | PLAT_FOS_PICKFOLDERS,
                     PLAT_FOS_FILEMUSTEXIST,
                     nullptr,
                     0,
                     0};
  // The failing steps here return 1 rather than the dialog result, with the step's text already
  // written.
  if (set_title(dialog.get(), setup, error) < 0) return 1;
  if (set_options_and_types(dialog.get(), setup, error) < 0) return 1;
  hr = show_current(dialog.get(), "select_folder");
  if (hr == PLAT_HRESULT_CANCELLED) return 0;
  if (hr < 0) {
    format_dialog_error(hr, error, "select_folder", "Show");
    return 1;
  }
  // Any failure to read the result is reported as 1.
  return read_single_path(dialog.get(), "select_folder", folder, error) != 0 ? 1 : 0;
}

int save_filename(plat_hwnd owner, const char* title, char* const* filters, int pair_count,
                  int default_type_index, int restrict_names, const char* default_folder,
                  const char* default_name, char* path, int path_size, char* error) {
  if (error == nullptr) return 3;
  error[0] = '\0';
  if (path == nullptr || path_size <= 0) {
    error_text_set(error, "save_filename filenames == NULL || max_file_name <= 0");
    return 3;
  }
  path[0] = '\0';
  std::string chosen;
  if (int rc = save_filename_path(owner, title, filters, pair_count, default_type_index,
                                  restrict_names, default_folder, default_name, &chosen, error);
      rc != 0)
    return rc;
  return path_into_buffer("save_filename", chosen, path, path_size, error);
}

int save_filename_path(plat_hwnd /*owner*/, const char* title, char* const* filters, int pair_count,
                       int default_type_index, int restrict_names, const char* default_folder,
                       const char* default_name, std::string* path, char* error) {
  if (error == nullptr) return 3;
  error[0] = '\0';
  if (path == nullptr) {
    error_text_set(error, "save_filename filenames == NULL || max_file_name <= 0");
    return 3;
  }
  // Cleared, so a cancel leaves "".
  path->clear();
  dialog_filters filters_made;
  if (int rc = make_filters(filters, pair_count, "save_filename", &filters_made, error); rc != 0)
    return rc;
  heap_ptr<char16_t> wide_title;
  if (int rc = make_wide(title, std::strlen(title != nullptr ? title : ""), "save_filename",
                         "save_filename error allocating memory for title bytes %zu",
                         "MultiByteToWideChar error on title", &wide_title, error);
      rc != 0)
    return rc;
  plat_file_dialog* raw_dialog = nullptr;
  plat_hresult hr = plat_file_dialog_create(plat_dialog_kind::save, &raw_dialog);
  dialog_ptr dialog(raw_dialog);
  if (hr < 0) {
    format_dialog_error(hr, error, "save_filename", "error creating FileSaveDialog instance");
    return 1;
  }
  hooked_handler handler;
  // Unlike select_files, the hook here depends only on restrict_names.
  if (restrict_names) {
    hr = handler.hook(dialog.get(), filters_made.specs.get(), filters_made.count);
    if (hr < 0) {
      format_dialog_error(hr, error, "save_filename", "hook_handler");
      return hr;
    }
  }
  dialog_setup setup{"save_filename",
                     wide_title.get(),
                     PLAT_FOS_OVERWRITEPROMPT | PLAT_FOS_PATHMUSTEXIST | PLAT_FOS_FORCEFILESYSTEM,
                     0,
                     filters_made.specs.get(),
                     filters_made.count,
                     default_type_index};
  if (hr = set_title(dialog.get(), setup, error); hr < 0) return hr;
  // The default name and default folder are converted with k_default_name_max as their unit cap.
  if (default_name != nullptr && default_name[0] != '\0') {
    heap_ptr<char16_t> name;
    if (int rc = make_wide(default_name, k_default_name_max, "save_filename",
                           "save_filename error allocating memory for default_filename bytes %zu",
                           "MultiByteToWideChar error on default_filename", &name, error);
        rc != 0)
      return rc;
    if (hr = plat_file_dialog_set_file_name(dialog.get(), name.get()); hr < 0) {
      format_dialog_error(hr, error, "save_filename", "SetFileName");
      return hr;
    }
  }
  if (default_folder != nullptr && default_folder[0] != '\0') {
    heap_ptr<char16_t> folder;
    if (int rc = make_wide(default_folder, k_default_name_max, "save_filename",
                           "save_filename error allocating memory for default_folder bytes %zu",
                           "MultiByteToWideChar error on default_folder", &folder, error);
        rc != 0)
      return rc;
    plat_shell_item* raw_item = nullptr;
    // The folder path becomes a shell item, which set_folder takes; the item is released when this
    // block ends.
    hr = plat_shell_item_from_path(folder.get(), &raw_item);
    item_ptr item(raw_item);
    if (hr < 0) {
      format_dialog_error(hr, error, "save_filename", "SHCreateItemFromParsingName");
      return hr;
    }
    if (hr = plat_file_dialog_set_folder(dialog.get(), item.get()); hr < 0) {
      format_dialog_error(hr, error, "save_filename", "SetFolder");
      return hr;
    }
  }
  // Options and types are applied after the defaults, just before Show.
  if (hr = set_options_and_types(dialog.get(), setup, error); hr < 0) return hr;
  hr = show_current(dialog.get(), "save_filename");
  if (hr == PLAT_HRESULT_CANCELLED) return 0;
  if (hr < 0) {
    format_dialog_error(hr, error, "save_filename", "Show");
    return hr;
  }
  int rc = read_single_path(dialog.get(), "save_filename", path, error);
  // A failure of read_single_path leaves no partial path behind.
  if (rc != 0) path->clear();
  return rc;
}

bool is_existing_folder(const char* path) {
  // Null or empty is false without asking the platform.
  return path != nullptr && path[0] != '\0' && plat_is_folder(path);
}

int init_explorer(char* error) {
  // The dialogs need no per-thread set-up here.
  if (error != nullptr) error[0] = '\0';
  return 0;
}

void close_file_dialog() {
  std::lock_guard lock(current_lock);
  // Closes with the cancelled result that the callers of show_current treat as a cancel, returning
  // 0. Holding the lock keeps show_current from clearing current_dialog during the call.
  if (current_dialog != nullptr) plat_file_dialog_close(current_dialog, PLAT_HRESULT_CANCELLED);
}
