// The file dialogs the service shows on the TWAIN thread: open files (acquire/file), pick a folder
// (acquire/folder) and save as (output/copyto), with filters given as (description, pattern)
// text pairs and an optional restriction of the chosen names to those patterns, enforced by the
// dialog event handler. Texts go in and out as UTF-8; the dialogs work with wide texts.
//
// Results: 0 (also when the user cancelled: no choice); 1 with a text; 2 out of memory; 3 a
// missing argument; or the failing dialog call's result (negative) with its text.
#pragma once

#include "platform/file_dialog.h"
#include "platform/types.h"

#include <atomic>
#include <cstdint>
#include <string>

// The heap list of select_files: every path followed by a zero byte, then one more zero byte.
int select_files(plat_hwnd owner, const char* title, char* const* filters, int pair_count,
                 int default_type_index, int multi_select, int restrict_names, char** file_list,
                 int* file_count, char* error);
int select_folder(plat_hwnd owner, const char* title, char* folder, int folder_size, char* error);
// The same, the chosen folder whole however long its path ("" when the user cancelled).
int select_folder_path(plat_hwnd owner, const char* title, std::string* folder, char* error);
int save_filename(plat_hwnd owner, const char* title, char* const* filters, int pair_count,
                  int default_type_index, int restrict_names, const char* default_folder,
                  const char* default_name, char* path, int path_size, char* error);
// The same, the chosen file's path whole however long ("" when the user cancelled).
int save_filename_path(plat_hwnd owner, const char* title, char* const* filters, int pair_count,
                       int default_type_index, int restrict_names, const char* default_folder,
                       const char* default_name, std::string* path, char* error);

// The filter specs of pair_count (description, pattern) pairs: one spec array and one wide-text
// block holding every converted text; the caller frees both (std::free). 0, 1 or 2.
int build_filter_spec(char* const* filters, int pair_count, char16_t** strings,
                      plat_filter_spec** specs, const char* function, char* error);

// "%s : %s error (%ld) %s": the function, the failing step, the error number and its text.
void format_dialog_error(long error_number, char* error, const char* function, const char* step);

// The interfaces a dialog event handler answers to.
enum class dialog_iid { unknown, file_dialog_events };

// Refuses a choice of names that match none of the filter patterns, and tells the user so.
class CDialogEventHandler final : public plat_dialog_events {
 public:
  CDialogEventHandler(const plat_filter_spec* specs, int spec_count);
  CDialogEventHandler(const CDialogEventHandler&) = delete;
  CDialogEventHandler& operator=(const CDialogEventHandler&) = delete;

  plat_hresult QueryInterface(dialog_iid iid, void** out);
  uint32_t add_ref() override;
  // Deletes the handler when the count reaches 0.
  uint32_t release() override;
  plat_hresult on_file_ok(plat_file_dialog* dialog) override;

 private:
  ~CDialogEventHandler() = default;
  // Whether the path matches a spec; a refusal is shown over the dialog.
  bool accepted(plat_file_dialog* dialog, const char16_t* path);

  std::atomic<int32_t> ref_count_{1};
  const plat_filter_spec* specs_;  // the caller's; it outlives the dialog
  int spec_count_;
};

// A new handler with a count of 1, asked for the interface, then released once.
plat_hresult CDialogEventHandler_CreateInstance(dialog_iid iid, void** out,
                                                const plat_filter_spec* specs, int spec_count);
plat_hresult hook_handler(plat_file_dialog* dialog, uint32_t* cookie, plat_dialog_events** handler,
                          const plat_filter_spec* specs, int spec_count);
void unhook_handler(plat_file_dialog* dialog, uint32_t cookie, plat_dialog_events* handler);
// A box over the dialog with the text and the caption "Error"; nothing when the dialog has no
// window to own it.
void show_pattern_error(plat_file_dialog* dialog, const char16_t* text);

// Whether the path names an existing folder.
bool is_existing_folder(const char* path);
// Prepares the calling thread for the dialogs: 0.
int init_explorer(char* error);
// Cancels the dialog that shows, if any; callable from any thread.
void close_file_dialog();
