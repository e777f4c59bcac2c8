/*
 * Plays the user's part for file dialogs and message boxes through two files named by environment
 * variables. Each dialog or box first appends a JSON line describing itself to a transcript, then
 * takes its answer from the first non-blank line of a script, and that line is removed from the
 * file. A dialog reads one line when it is created, and that line's "fail" member can make a named
 * step return failure. For shell items, which have no dialog pointer, the failing step is kept in
 * armed_step. Show waits the scripted delay, which plat_file_dialog_close can cut short from
 * another thread, and then turns the answer into a choice. An overwrite confirmation box or a
 * refusing event handler sends it back to the script for the next line. Results are copied into
 * heap items that the caller releases.
 */
#include "platform/file_dialog.h"

#include "platform/files.h"
#include "platform/wide_text.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;
// Transcript lines keep their members in the order written.
using ordered = nlohmann::ordered_json;

namespace {

// When this variable is unset or empty, no line is ever taken, so every dialog cancels and every
// OK/Cancel box answers Cancel.
constexpr const char* k_script_variable = "QUILL_SCAN_DIALOG_SCRIPT";
// When this variable is unset or empty, nothing is recorded.
constexpr const char* k_transcript_variable = "QUILL_SCAN_DIALOG_TRANSCRIPT";

// The script and the transcript are shared by every dialog and box of the process.
std::mutex script_lock;

struct option_name {
  uint32_t flag;
  const char* name;
};

// The order of these rows is the order of names in the transcript's "options" array, and set bits
// with no row here are not shown.
constexpr option_name k_option_names[] = {
    {PLAT_FOS_OVERWRITEPROMPT, "OVERWRITEPROMPT"},   {PLAT_FOS_NOCHANGEDIR, "NOCHANGEDIR"},
    {PLAT_FOS_PICKFOLDERS, "PICKFOLDERS"},           {PLAT_FOS_FORCEFILESYSTEM, "FORCEFILESYSTEM"},
    {PLAT_FOS_ALLOWMULTISELECT, "ALLOWMULTISELECT"}, {PLAT_FOS_PATHMUSTEXIST, "PATHMUSTEXIST"},
    {PLAT_FOS_FILEMUSTEXIST, "FILEMUSTEXIST"},
};

// Uses two passes, asking for the size with a null buffer and then filling. Empty input or a size
// of zero or less gives an empty string.
std::string to_utf8(const std::u16string& text) {
  if (text.empty()) return {};
  int length = static_cast<int>(text.size());
  int size = plat_wide_to_utf8(text.data(), length, nullptr, 0);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  plat_wide_to_utf8(text.data(), length, out.data(), size);
  return out;
}

// Empty input counts as success. The result is false when the size query gives zero or less, or
// when the filling pass writes a different count than the query gave.
bool to_wide(const std::string& text, std::u16string* out) {
  out->clear();
  if (text.empty()) return true;
  int length = static_cast<int>(text.size());
  int size = plat_utf8_to_wide(text.data(), length, nullptr, 0);
  if (size <= 0) return false;
  out->resize(static_cast<size_t>(size));
  return plat_utf8_to_wide(text.data(), length, out->data(), size) == size;
}

// A null pointer gives an empty string, so setters called with null clear their field.
std::u16string copy_wide(const char16_t* text) {
  return text != nullptr ? std::u16string(text, plat_wide_length(text)) : std::u16string();
}

// The first line of the script that holds anything; the file keeps the lines after it.
bool take_script_line(std::string* line) {
  const char* path = std::getenv(k_script_variable);
  // With no script there is no line, and read_answer then reports present as false.
  if (path == nullptr || path[0] == '\0') return false;
  // The lock covers both reading and rewriting the script, so two threads never take the same
  // line.
  std::lock_guard lock(script_lock);
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream whole;
  whole << in.rdbuf();
  in.close();
  std::string text = whole.str();
  size_t start = 0;
  for (;;) {
    // When only blank lines remain, the result is false and the file is left untouched, blank
    // lines included.
    if (start >= text.size()) return false;
    size_t end = text.find('\n', start);
    std::string candidate =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    // A line of only spaces, tabs and carriage returns is skipped. For example, with "\n
    // \n{a}\n{b}" the line taken is "{a}", and the file keeps "{b}".
    if (candidate.find_first_not_of(" \t\r") != std::string::npos) {
      *line = candidate;
      break;
    }
  }
  // Rewritten whole and renamed into place, so that a reader never sees half a script.
  std::string temporary = std::string(path) + ".next";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text.substr(start);
    // A failed write still returns the line taken, but the rename is skipped, so the script file
    // is not replaced.
    if (!out) return true;
  }
  std::rename(temporary.c_str(), path);
  return true;
}

void write_transcript(const ordered& line) {
  const char* path = std::getenv(k_transcript_variable);
  if (path == nullptr || path[0] == '\0') return;
  // The line is written as compact JSON plus a newline. The replace handler swaps invalid UTF-8
  // for U+FFFD instead of throwing.
  std::string text = line.dump(-1, ' ', false, ordered::error_handler_t::replace) + "\n";
  std::lock_guard lock(script_lock);
  // O_APPEND puts each record at the end of the file, and the file is created readable only by its
  // owner when it does not exist yet.
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  size_t done = 0;
  // Repeats the write after a partial write, and stops on an error or on a write of zero bytes.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// One answer of the script, read.
struct script_answer {
  bool present = false;  // a line was taken
  bool valid = false;    // it parsed as an object
  // Names the one dialog or shell step that returns failure.
  std::string fail_step;
  // Clamped to between 0 and 3600000, so 5000000 becomes one hour and -4 becomes 0.
  int delay_ms = 0;
  // The has_ flags tell a member that is absent or of the wrong type apart from one that is
  // present.
  bool has_files = false;
  std::vector<std::string> files;
  bool has_folder = false;
  std::string folder;
  bool has_save = false;
  std::string save;
  bool cancel = false;
  // Holds "ok" or "cancel" for an OK/Cancel box, and any other value counts as Cancel.
  std::string box;
  std::string text;  // the line as written
};

script_answer read_answer() {
  script_answer answer;
  std::string line;
  if (!take_script_line(&line)) return answer;
  answer.present = true;
  answer.text = line;
  // Parsing without exceptions turns bad JSON into a discarded value, so such a line is present
  // but not valid.
  json value = json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return answer;
  answer.valid = true;
  if (auto it = value.find("fail"); it != value.end() && it->is_string())
    answer.fail_step = it->get<std::string>();
  // A member of the wrong type is ignored, so "delay_ms":"5" leaves the delay at 0.
  if (auto it = value.find("delay_ms"); it != value.end() && it->is_number_integer())
    answer.delay_ms = static_cast<int>(std::clamp<int64_t>(it->get<int64_t>(), 0, 3600000));
  if (auto it = value.find("files"); it != value.end() && it->is_array()) {
    answer.has_files = true;
    for (const json& file : *it) {
      // A non-string entry marks the whole line invalid and keeps only the entries before it, so
      // ["a",3] leaves files as ["a"].
      if (!file.is_string()) {
        answer.valid = false;
        break;
      }
      answer.files.push_back(file.get<std::string>());
    }
  }
  if (auto it = value.find("folder"); it != value.end() && it->is_string()) {
    answer.has_folder = true;
    answer.folder = it->get<std::string>();
  }
  if (auto it = value.find("save"); it != value.end() && it->is_string()) {
    answer.has_save = true;
    answer.save = it->get<std::string>();
  }
  if (auto it = value.find("cancel"); it != value.end() && it->is_boolean())
    answer.cancel = it->get<bool>();
  if (auto it = value.find("box"); it != value.end() && it->is_string())
    answer.box = it->get<std::string>();
  return answer;
}

// Waits the user's time; false when the dialog was closed meanwhile.
template <typename Closed>
bool user_takes_time(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                     int delay_ms, Closed closed) {
  // The predicate covers spurious wakeups and returns as soon as the dialog is closed. With a
  // delay of 0 there is no wait, and closed is only checked once.
  if (delay_ms > 0)
    wake.wait_for(lock, std::chrono::milliseconds(delay_ms), [&] { return closed(); });
  return !closed();
}

}  // namespace

// Owns a copy of one path, so the caller may release the item it came from.
struct plat_shell_item {
  std::u16string path;
};

struct plat_shell_items {
  std::vector<std::u16string> paths;
};

// One dialog object is used by a single Show at a time, while plat_file_dialog_close may run on
// another thread and touches only the locked members.
struct plat_file_dialog {
  plat_dialog_kind kind;
  // Taken from the script when the dialog is created, and Show copies it before its first attempt.
  script_answer answer;  // the answer the next Show starts from
  std::u16string title;
  uint32_t options = 0;
  std::vector<std::pair<std::u16string, std::u16string>> filters;
  uint32_t type_index = 0;
  std::u16string file_name;
  std::u16string folder;
  // A cookie is the slot index plus one, and slots are never removed, so a cookie stays unique for
  // the dialog's life.
  std::vector<plat_dialog_events*> events;  // by cookie - 1; nullptr once unadvised
  std::vector<std::u16string> choice;
  std::string note;
  // Touched by the closing thread too.
  std::mutex lock;
  std::condition_variable wake;
  bool closed = false;
  // Stays set once the dialog is closed, because nothing resets closed.
  plat_hresult close_result = PLAT_HRESULT_CANCELLED;
};

namespace {

// The dialog step a script line makes fail; the item of a parsing name belongs to no dialog and
// answers to the dialog made last.
std::mutex armed_lock;
// Holds the fail step of the dialog created last, and it is cleared when any dialog is released.
std::string armed_step;

// A null dialog never fails a step.
bool step_fails(const plat_file_dialog* dialog, const char* step) {
  return dialog != nullptr && dialog->answer.fail_step == step;
}

ordered filters_json(const plat_file_dialog* dialog) {
  ordered list = ordered::array();
  // Each filter appears as a two-element array of its name and its spec.
  for (const auto& [name, spec] : dialog->filters) list.push_back({to_utf8(name), to_utf8(spec)});
  return list;
}

ordered options_json(uint32_t options) {
  ordered list = ordered::array();
  for (const option_name& row : k_option_names)
    if ((options & row.flag) != 0) list.push_back(row.name);
  return list;
}

// A save dialog is "save" even when PICKFOLDERS is set, and an open dialog with PICKFOLDERS is
// "folder".
const char* kind_word(const plat_file_dialog* dialog) {
  if (dialog->kind == plat_dialog_kind::save) return "save";
  return (dialog->options & PLAT_FOS_PICKFOLDERS) != 0 ? "folder" : "open";
}

// The answer's choice for this dialog; false (with a note for a line of another kind) when the
// answer is a cancel.
bool choice_of(plat_file_dialog* dialog, const script_answer& answer,
               std::vector<std::u16string>* choice) {
  choice->clear();
  // An absent line or "cancel": true cancels without a note.
  if (!answer.present || answer.cancel) return false;
  const char* kind = kind_word(dialog);
  std::vector<std::string> paths;
  bool right_kind = false;
  if (std::strcmp(kind, "open") == 0 && answer.has_files && !answer.files.empty()) {
    right_kind = true;
    paths = answer.files;
    // Several files for a dialog without ALLOWMULTISELECT count as the wrong kind. For example,
    // ["a","b"] given to a single-file open is noted and cancelled.
    if ((dialog->options & PLAT_FOS_ALLOWMULTISELECT) == 0 && paths.size() > 1) right_kind = false;
  } else if (std::strcmp(kind, "folder") == 0 && answer.has_folder && !answer.folder.empty()) {
    right_kind = true;
    paths.push_back(answer.folder);
  } else if (std::strcmp(kind, "save") == 0 && answer.has_save && !answer.save.empty()) {
    right_kind = true;
    paths.push_back(answer.save);
  }
  // A valid line that only names a failing step cancels silently, because it was written to make a
  // step fail rather than to answer.
  bool fail_only = answer.valid && !answer.has_files && !answer.has_folder && !answer.has_save &&
                   answer.box.empty() && !answer.fail_step.empty();
  if (!right_kind || !answer.valid) {
    if (!fail_only)
      dialog->note =
          std::string("dialog script line does not answer the ") + kind + " dialog: " + answer.text;
    return false;
  }
  for (const std::string& path : paths) {
    std::u16string wide;
    // A single path that is not valid UTF-8 cancels the whole choice, and no partial list is
    // returned.
    if (!to_wide(path, &wide)) {
      dialog->note =
          std::string("dialog script line holds a path that is not UTF-8: ") + answer.text;
      choice->clear();
      return false;
    }
    choice->push_back(wide);
  }
  return true;
}

// A box: shown in the transcript; one with Cancel takes the pressed button from the script (a
// line of another kind leaves a note and counts as Cancel).
int ask_box(const std::u16string& text, const std::u16string& caption, uint32_t type,
            std::string* note) {
  // Only the low four bits choose the buttons. Any box other than OK/Cancel answers OK without
  // taking a script line.
  bool with_cancel = (type & 0xF) == PLAT_MB_OKCANCEL;
  ordered shown = {{"kind", "box"},
                   {"caption", to_utf8(caption)},
                   {"text", to_utf8(text)},
                   {"buttons", with_cancel ? "okcancel" : "ok"}};
  if ((type & PLAT_MB_ICONQUESTION) != 0) shown["icon"] = "question";
  if ((type & PLAT_MB_DEFBUTTON2) != 0) shown["default_button"] = 2;
  if ((type & PLAT_MB_SYSTEMMODAL) != 0) shown["modal"] = "system";
  write_transcript(shown);
  if (!with_cancel) return PLAT_IDOK;
  script_answer answer = read_answer();
  // Unlike a dialog, a box sleeps the full delay, because there is nothing here that can close it
  // early.
  if (answer.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delay_ms));
  if (answer.box == "ok") return PLAT_IDOK;
  // No note is left when the line is absent or says cancel, or when the caller gave no place for a
  // note, as plat_message_box does.
  if (answer.present && answer.box != "cancel" && !answer.cancel && note != nullptr)
    *note = "dialog script line does not answer the box: " + answer.text;
  return PLAT_IDCANCEL;
}

// Keeps the text after the last slash, so "/tmp/a.txt" gives "a.txt", and a path with no slash is
// kept whole.
std::u16string last_part(const std::u16string& path) {
  size_t slash = path.find_last_of(u'/');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Each creation takes one script line, even when that line makes the creation fail.
plat_hresult plat_file_dialog_create(plat_dialog_kind kind, plat_file_dialog** dialog) {
  if (dialog == nullptr) return PLAT_E_POINTER;
  *dialog = nullptr;
  script_answer answer = read_answer();
  if (answer.fail_step == "create") return PLAT_E_FAIL;
  auto* made = new (std::nothrow) plat_file_dialog;
  if (made == nullptr) return PLAT_E_OUTOFMEMORY;
  made->kind = kind;
  made->answer = std::move(answer);
  // Defaults are PATHMUSTEXIST and NOCHANGEDIR, plus OVERWRITEPROMPT for save or FILEMUSTEXIST for
  // open.
  made->options =
      PLAT_FOS_PATHMUSTEXIST | PLAT_FOS_NOCHANGEDIR |
      (kind == plat_dialog_kind::save ? PLAT_FOS_OVERWRITEPROMPT : PLAT_FOS_FILEMUSTEXIST);
  {
    std::lock_guard lock(armed_lock);
    // Arms the step for the shell item functions, and it replaces whatever the previous dialog
    // armed.
    armed_step = made->answer.fail_step;
  }
  *dialog = made;
  return PLAT_S_OK;
}

void plat_file_dialog_release(plat_file_dialog* dialog) {
  if (dialog == nullptr) return;
  // Releases every handler still advised, so callers need not unadvise before releasing the
  // dialog.
  for (plat_dialog_events* events : dialog->events)
    if (events != nullptr) events->release();
  {
    std::lock_guard lock(armed_lock);
    armed_step.clear();
  }
  delete dialog;
}

plat_dialog_kind plat_file_dialog_kind_of(const plat_file_dialog* dialog) { return dialog->kind; }

plat_hresult plat_file_dialog_advise(plat_file_dialog* dialog, plat_dialog_events* events,
                                     uint32_t* cookie) {
  // The handler gets add_ref here, and the matching release happens on unadvise or on dialog
  // release. The first cookie handed out is 1.
  if (dialog == nullptr || events == nullptr || cookie == nullptr) return PLAT_E_INVALIDARG;
  if (step_fails(dialog, "Advise")) return PLAT_E_FAIL;
  events->add_ref();
  dialog->events.push_back(events);
  *cookie = static_cast<uint32_t>(dialog->events.size());
  return PLAT_S_OK;
}

plat_hresult plat_file_dialog_unadvise(plat_file_dialog* dialog, uint32_t cookie) {
  // Cookie 0, a cookie beyond the list, or a slot already unadvised gives PLAT_E_INVALIDARG.
  if (dialog == nullptr || cookie == 0 || cookie > dialog->events.size() ||
      dialog->events[cookie - 1] == nullptr)
    return PLAT_E_INVALIDARG;
  plat_dialog_events* events = dialog->events[cookie - 1];
  dialog->events[cookie - 1] = nullptr;
  events->release();
  return PLAT_S_OK;
}

plat_hresult plat_file_dialog_set_title(plat_file_dialog* dialog, const char16_t* title) {
  if (dialog == nullptr) return PLAT_E_INVALIDARG;
  if (step_fails(dialog, "SetTitle")) return PLAT_E_FAIL;
  dialog->title = copy_wide(title);
  return PLAT_S_OK;
}

plat_hresult plat_file_dialog_get_options(plat_file_dialog* dialog, uint32_t* options) {
  if (dialog == nullptr || options == nullptr) return PLAT_E_INVALIDARG;
  if (step_fails(dialog, "GetOptions")) return PLAT_E_FAIL;
  *options = dialog->options;
  return PLAT_S_OK;
}

plat_hresult plat_file_dialog_set_options(plat_file_dialog* dialog, uint32_t options) {
  if (dialog == nullptr) return PLAT_E_INVALIDARG;
  if (step_fails(dialog, "SetOptions")) return PLAT_E_FAIL;
  dialog->options = options;
  return PLAT_S_OK;
}

plat_hresult plat_file_dialog_set_file_types(plat_file_dialog* dialog, uint32_t count,
                                             const plat_filter_spec* specs) {
  if (dialog == nullptr || (count > 0 && specs == nullptr)) return PLAT_E_INVALIDARG;
  if (step_fails(dialog, "SetFileTypes")) return PLAT_E_FAIL;
  // Replaces the whole list, so a count of zero clears the filters.
  dialog->filters.clear();
  for (uint32_t i = 0; i < count; ++i)
    dialog->filters.emplace_back(copy_wide(specs[i].name), copy_wide(specs[i].spec));
  return PLAT_S_OK;
}

plat_hresult plat_file_dialog_set_file_type_index(plat_file_dialog* dialog, uint32_t index) {
  if (dialog == nullptr) return PLAT_E_INVALIDARG;
  if (step_fails(dialog, "SetFileTypeIndex")) return PLAT_E_FAIL;
  dialog->type_index = index;
  return PLAT_S_OK;
}

plat_hresult plat_file_dialog_set_file_name(plat_file_dialog* dialog, const char16_t* name) {
  if (dialog == nullptr) return PLAT_E_INVALIDARG;
  if (step_fails(dialog, "SetFileName")) return PLAT_E_FAIL;
  dialog->file_name = copy_wide(name);
  return PLAT_S_OK;
}

plat_hresult plat_file_dialog_set_folder(plat_file_dialog* dialog, plat_shell_item* folder) {
  if (dialog == nullptr || folder == nullptr) return PLAT_E_INVALIDARG;
  if (step_fails(dialog, "SetFolder")) return PLAT_E_FAIL;
  // Copies the path, so the caller still owns and releases the folder item.
  dialog->folder = folder->path;
  return PLAT_S_OK;
}

plat_hresult plat_file_dialog_show(plat_file_dialog* dialog, plat_hwnd /*owner*/) {
  if (dialog == nullptr) return PLAT_E_INVALIDARG;
  if (step_fails(dialog, "Show")) return PLAT_E_FAIL;
  // Clears the note and the choice from an earlier Show, so they always describe this call.
  dialog->note.clear();
  dialog->choice.clear();
  ordered shown = {{"kind", kind_word(dialog)},
                   {"title", to_utf8(dialog->title)},
                   {"filters", filters_json(dialog)},
                   {"type_index", dialog->type_index},
                   {"options", options_json(dialog->options)},
                   {"folder", to_utf8(dialog->folder)},
                   {"name", to_utf8(dialog->file_name)}};
  // Written before any wait, so the transcript shows the dialog even when it is closed or
  // cancelled.
  write_transcript(shown);
  script_answer answer = dialog->answer;
  for (;;) {
    {
      std::unique_lock lock(dialog->lock);
      // The lock is held only for the wait. A closed dialog returns the result that
      // plat_file_dialog_close stored, without reading the script.
      if (!user_takes_time(lock, dialog->wake, answer.delay_ms, [&] { return dialog->closed; }))
        return dialog->close_result;
    }
    std::vector<std::u16string> choice;
    if (!choice_of(dialog, answer, &choice)) return PLAT_HRESULT_CANCELLED;
    bool refused = false;
    plat_file_info existing;
    if (dialog->kind == plat_dialog_kind::save &&
        (dialog->options & PLAT_FOS_OVERWRITEPROMPT) != 0 &&
        plat_path_info(to_utf8(choice[0]).c_str(), &existing)) {
      std::u16string text = last_part(choice[0]) + u" already exists.\nDo you want to replace it?";
      // This box takes its own script line, so a script answering a save over an existing file
      // needs one more line with "box".
      refused = ask_box(text, u"Confirm Save As", PLAT_MB_OKCANCEL, &dialog->note) != PLAT_IDOK;
    }
    if (!refused) {
      // The choice is stored before the handlers run, so on_file_ok can read it through
      // get_result.
      dialog->choice = choice;
      // Handlers are asked in cookie order, and the first one that returns anything other than
      // PLAT_S_OK refuses the choice and stops the loop.
      for (size_t i = 0; i < dialog->events.size() && !refused; ++i)
        if (dialog->events[i] != nullptr && dialog->events[i]->on_file_ok(dialog) != PLAT_S_OK)
          refused = true;
    }
    if (!refused) return PLAT_S_OK;
    // The dialog stays open: the user chooses again.
    dialog->choice.clear();
    // The next script line is the user's next try, and its delay is waited again. With no line
    // left, choice_of fails and Show cancels.
    answer = read_answer();
  }
}

plat_hresult plat_file_dialog_close(plat_file_dialog* dialog, plat_hresult result) {
  if (dialog == nullptr) return PLAT_E_INVALIDARG;
  {
    std::lock_guard lock(dialog->lock);
    dialog->closed = true;
    // Non-negative results such as PLAT_S_OK become the cancelled result 0x800704C7, so a closed
    // Show always reports failure.
    dialog->close_result = result < 0 ? result : PLAT_HRESULT_CANCELLED;
  }
  // Notifies after the lock is released, so the woken Show can take the lock at once.
  dialog->wake.notify_all();
  return PLAT_S_OK;
}

const char* plat_file_dialog_note(const plat_file_dialog* dialog) {
  // The pointer is valid until the next Show or the release of the dialog, and a null dialog gives
  // an empty string.
  return dialog != nullptr ? dialog->note.c_str() : "";
}

plat_hresult plat_file_dialog_get_results(plat_file_dialog* dialog, plat_shell_items** items) {
  if (dialog == nullptr || items == nullptr) return PLAT_E_INVALIDARG;
  *items = nullptr;
  if (step_fails(dialog, "GetResults")) return PLAT_E_FAIL;
  // Only open dialogs, folder pickers included, have results here. A save dialog or an empty
  // choice gives PLAT_E_UNEXPECTED.
  if (dialog->kind != plat_dialog_kind::open || dialog->choice.empty()) return PLAT_E_UNEXPECTED;
  // The caller owns the copy and frees it with plat_shell_items_release.
  auto* made = new (std::nothrow) plat_shell_items{dialog->choice};
  if (made == nullptr) return PLAT_E_OUTOFMEMORY;
  *items = made;
  return PLAT_S_OK;
}

plat_hresult plat_file_dialog_get_result(plat_file_dialog* dialog, plat_shell_item** item) {
  if (dialog == nullptr || item == nullptr) return PLAT_E_INVALIDARG;
  *item = nullptr;
  if (step_fails(dialog, "GetResult")) return PLAT_E_FAIL;
  if (dialog->choice.empty()) return PLAT_E_UNEXPECTED;
  // Works for every kind, and returns the first path of the choice.
  auto* made = new (std::nothrow) plat_shell_item{dialog->choice[0]};
  if (made == nullptr) return PLAT_E_OUTOFMEMORY;
  *item = made;
  return PLAT_S_OK;
}

plat_hresult plat_file_dialog_window(plat_file_dialog* dialog, plat_hwnd* window) {
  if (dialog == nullptr || window == nullptr) return PLAT_E_INVALIDARG;
  *window = nullptr;
  // The handle is always null, and this step fails with PLAT_E_NOINTERFACE instead of PLAT_E_FAIL.
  if (step_fails(dialog, "GetWindow")) return PLAT_E_NOINTERFACE;
  // The dialog's window exists only on a desktop; the boxes it owns need no handle here.
  return PLAT_S_OK;
}

plat_hresult plat_shell_items_count(plat_shell_items* items, uint32_t* count) {
  if (items == nullptr || count == nullptr) return PLAT_E_INVALIDARG;
  // The lock is held across the check, because armed_step may be changed by another thread
  // creating or releasing a dialog.
  std::lock_guard lock(armed_lock);
  if (armed_step == "GetCount") return PLAT_E_FAIL;
  *count = static_cast<uint32_t>(items->paths.size());
  return PLAT_S_OK;
}

plat_hresult plat_shell_items_at(plat_shell_items* items, uint32_t index, plat_shell_item** item) {
  if (items == nullptr || item == nullptr) return PLAT_E_INVALIDARG;
  *item = nullptr;
  {
    std::lock_guard lock(armed_lock);
    if (armed_step == "GetItemAt") return PLAT_E_FAIL;
  }
  // Checked after the armed step, so a step armed to fail wins over a bad index.
  if (index >= items->paths.size()) return PLAT_E_INVALIDARG;
  auto* made = new (std::nothrow) plat_shell_item{items->paths[index]};
  if (made == nullptr) return PLAT_E_OUTOFMEMORY;
  *item = made;
  return PLAT_S_OK;
}

void plat_shell_items_release(plat_shell_items* items) { delete items; }

plat_hresult plat_shell_item_from_path(const char16_t* path, plat_shell_item** item) {
  if (path == nullptr || item == nullptr) return PLAT_E_INVALIDARG;
  *item = nullptr;
  {
    std::lock_guard lock(armed_lock);
    if (armed_step == "SHCreateItemFromParsingName") return PLAT_E_FAIL;
  }
  auto* made = new (std::nothrow) plat_shell_item{copy_wide(path)};
  if (made == nullptr) return PLAT_E_OUTOFMEMORY;
  *item = made;
  return PLAT_S_OK;
}

plat_hresult plat_shell_item_path(plat_shell_item* item, char16_t** path) {
  if (item == nullptr || path == nullptr) return PLAT_E_INVALIDARG;
  *path = nullptr;
  {
    std::lock_guard lock(armed_lock);
    if (armed_step == "GetDisplayName") return PLAT_E_FAIL;
  }
  // The copy includes the terminating zero, and the caller frees it with plat_free_wide_text.
  auto* text = static_cast<char16_t*>(std::malloc((item->path.size() + 1) * sizeof(char16_t)));
  if (text == nullptr) return PLAT_E_OUTOFMEMORY;
  std::memcpy(text, item->path.c_str(), (item->path.size() + 1) * sizeof(char16_t));
  *path = text;
  return PLAT_S_OK;
}

void plat_shell_item_release(plat_shell_item* item) { delete item; }

void plat_free_wide_text(char16_t* text) { std::free(text); }

int plat_message_box(plat_hwnd /*owner*/, const char16_t* text, const char16_t* caption,
                     uint32_t type) {
  // Passes no note, so a wrong script line for this box leaves no trace beyond the Cancel answer.
  return ask_box(copy_wide(text), copy_wide(caption), type, nullptr);
}
