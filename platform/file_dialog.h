// The standard file dialogs (open files, pick a folder, save as) and message boxes. There is no
// desktop here: each dialog and box takes the user's answer from a script file and writes what it
// showed to a transcript file (QUILL_SCAN_DIALOG_SCRIPT and QUILL_SCAN_DIALOG_TRANSCRIPT).
//
// Script: one JSON object per line, taken from the front of the file (the file is rewritten
// without it) when a dialog is made, or when a shown dialog or box needs its next answer:
//   {"files":[paths]}   the chosen files (an open dialog)
//   {"folder":path}     the chosen folder (an open dialog that picks folders)
//   {"save":path}       the chosen name (a save dialog)
//   {"cancel":true}     the user cancels
//   {"box":"ok"|"cancel"} the button pressed in a box that offers both
//   {"fail":"<step>"}   every call of that step of the dialog fails with PLAT_E_FAIL ("create",
//                       "Advise", "SetTitle", "GetOptions", "SetOptions", "SetFileTypes",
//                       "SetFileTypeIndex", "SetFileName", "SHCreateItemFromParsingName",
//                       "SetFolder", "Show", "GetResults", "GetCount", "GetItemAt",
//                       "GetDisplayName", "GetResult", "GetWindow"); a line may also carry an
//                       answer
// Any line may add "delay_ms": the user takes that long (plat_file_dialog_close ends the wait
// as a cancel). No script, an empty one, or a line that does not answer this dialog: cancel
// (a line of the wrong kind leaves a note, plat_file_dialog_note).
//
// Transcript: one JSON line per dialog shown ("kind" open, folder or save, "title", "filters"
// as [name, pattern] pairs, "type_index", "options" by name, "folder", "name") and per box
// ("kind" box, "caption", "text", "buttons").
//
// Texts are wide (UTF-16); paths use "/". Every call but the releases and the close is made on
// the thread that made the dialog.
#pragma once

#include "platform/error_text.h"
#include "platform/types.h"

#include <cstdint>

struct plat_file_dialog;
struct plat_shell_item;
struct plat_shell_items;

enum class plat_dialog_kind { open, save };

// Dialog options.
inline constexpr uint32_t PLAT_FOS_OVERWRITEPROMPT = 0x2;
inline constexpr uint32_t PLAT_FOS_NOCHANGEDIR = 0x8;
inline constexpr uint32_t PLAT_FOS_PICKFOLDERS = 0x20;
inline constexpr uint32_t PLAT_FOS_FORCEFILESYSTEM = 0x40;
inline constexpr uint32_t PLAT_FOS_ALLOWMULTISELECT = 0x200;
inline constexpr uint32_t PLAT_FOS_PATHMUSTEXIST = 0x800;
inline constexpr uint32_t PLAT_FOS_FILEMUSTEXIST = 0x1000;

// One filter of the file-type list: what the user reads, and its patterns ("*.png;*.jpg").
struct plat_filter_spec {
  const char16_t* name;
  const char16_t* spec;
};

// The client's side of a dialog's events, held (add_ref) from advise until unadvise.
class plat_dialog_events {
 public:
  virtual uint32_t add_ref() = 0;
  virtual uint32_t release() = 0;
  // The user chose (the dialog's results are the choice): PLAT_S_OK closes the dialog with it,
  // PLAT_S_FALSE keeps it open for another choice.
  virtual plat_hresult on_file_ok(plat_file_dialog* dialog) = 0;

 protected:
  ~plat_dialog_events() = default;
};

plat_hresult plat_file_dialog_create(plat_dialog_kind kind, plat_file_dialog** dialog);
void plat_file_dialog_release(plat_file_dialog* dialog);
plat_dialog_kind plat_file_dialog_kind_of(const plat_file_dialog* dialog);

plat_hresult plat_file_dialog_advise(plat_file_dialog* dialog, plat_dialog_events* events,
                                     uint32_t* cookie);
plat_hresult plat_file_dialog_unadvise(plat_file_dialog* dialog, uint32_t cookie);
plat_hresult plat_file_dialog_set_title(plat_file_dialog* dialog, const char16_t* title);
// Open dialogs start with PATHMUSTEXIST | FILEMUSTEXIST | NOCHANGEDIR, save dialogs with
// OVERWRITEPROMPT | PATHMUSTEXIST | NOCHANGEDIR.
plat_hresult plat_file_dialog_get_options(plat_file_dialog* dialog, uint32_t* options);
plat_hresult plat_file_dialog_set_options(plat_file_dialog* dialog, uint32_t options);
// The specs are copied.
plat_hresult plat_file_dialog_set_file_types(plat_file_dialog* dialog, uint32_t count,
                                             const plat_filter_spec* specs);
// 1-based; the index as set is what the transcript shows.
plat_hresult plat_file_dialog_set_file_type_index(plat_file_dialog* dialog, uint32_t index);
plat_hresult plat_file_dialog_set_file_name(plat_file_dialog* dialog, const char16_t* name);
plat_hresult plat_file_dialog_set_folder(plat_file_dialog* dialog, plat_shell_item* folder);

// Shows the dialog until the user chooses or cancels: PLAT_S_OK with a choice,
// PLAT_HRESULT_CANCELLED when cancelled or closed. The owner is not used.
plat_hresult plat_file_dialog_show(plat_file_dialog* dialog, plat_hwnd owner);
// Ends a dialog that shows (from any thread), as if the user cancelled; result is what Show
// then returns when it is a failure.
plat_hresult plat_file_dialog_close(plat_file_dialog* dialog, plat_hresult result);
// The note a script line of the wrong kind left for the last Show ("" when none).
const char* plat_file_dialog_note(const plat_file_dialog* dialog);

// The choice: every chosen item (open dialogs), or the one item.
plat_hresult plat_file_dialog_get_results(plat_file_dialog* dialog, plat_shell_items** items);
plat_hresult plat_file_dialog_get_result(plat_file_dialog* dialog, plat_shell_item** item);
// The dialog's own window, owner of the boxes it asks for.
plat_hresult plat_file_dialog_window(plat_file_dialog* dialog, plat_hwnd* window);

plat_hresult plat_shell_items_count(plat_shell_items* items, uint32_t* count);
plat_hresult plat_shell_items_at(plat_shell_items* items, uint32_t index, plat_shell_item** item);
void plat_shell_items_release(plat_shell_items* items);

// An item for a path (the parsing name).
plat_hresult plat_shell_item_from_path(const char16_t* path, plat_shell_item** item);
// The item's file-system path, a wide text the caller frees with plat_free_wide_text.
plat_hresult plat_shell_item_path(plat_shell_item* item, char16_t** path);
void plat_shell_item_release(plat_shell_item* item);
void plat_free_wide_text(char16_t* text);

// Message boxes: OK only, or OK and Cancel; a question icon, Cancel (the second button) as the
// default, above every window. The transcript names the icon, default and modality when given.
inline constexpr uint32_t PLAT_MB_OK = 0x0;
inline constexpr uint32_t PLAT_MB_OKCANCEL = 0x1;
inline constexpr uint32_t PLAT_MB_ICONQUESTION = 0x20;
inline constexpr uint32_t PLAT_MB_DEFBUTTON2 = 0x100;
inline constexpr uint32_t PLAT_MB_SYSTEMMODAL = 0x1000;
inline constexpr int PLAT_IDOK = 1;
inline constexpr int PLAT_IDCANCEL = 2;
// The button pressed: a box with OK only takes no answer from the script.
int plat_message_box(plat_hwnd owner, const char16_t* text, const char16_t* caption, uint32_t type);
