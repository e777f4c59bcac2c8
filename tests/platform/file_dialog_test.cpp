// The dialog stand-in: answers taken one line at a time from the script, the transcript of what
// each dialog and box showed, refusals by the client's events, the overwrite prompt, scripted
// failures and a close from another thread.
#include "platform/file_dialog.h"

#include "platform/wide_text.h"
#include "tests/platform/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads the whole file as text. A file that is missing gives an empty string.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Converts in two calls: the first, with no buffer, returns the UTF-8 byte count; the second fills
// a string of that size. An empty input skips the second call.
std::string utf8(const char16_t* text) {
  int size = plat_wide_to_utf8(text, static_cast<int>(plat_wide_length(text)), nullptr, 0);
  std::string out(static_cast<size_t>(size), '\0');
  if (size > 0) plat_wide_to_utf8(text, static_cast<int>(plat_wide_length(text)), out.data(), size);
  return out;
}

// The paths a shown dialog's results hold.
std::vector<std::string> chosen(plat_file_dialog* dialog) {
  // A failure at any step only leaves paths out, so a scripted failure shows up as an empty list
  // instead of a test failure.
  std::vector<std::string> paths;
  plat_shell_items* items = nullptr;
  if (plat_file_dialog_get_results(dialog, &items) != PLAT_S_OK) return paths;
  uint32_t count = 0;
  plat_shell_items_count(items, &count);
  for (uint32_t i = 0; i < count; ++i) {
    plat_shell_item* item = nullptr;
    char16_t* path = nullptr;
    if (plat_shell_items_at(items, i, &item) == PLAT_S_OK &&
        plat_shell_item_path(item, &path) == PLAT_S_OK)
      paths.push_back(utf8(path));
    // Runs even when a step failed, while path or item is still null.
    plat_free_wide_text(path);
    plat_shell_item_release(item);
  }
  plat_shell_items_release(items);
  return paths;
}

// Refuses the first n choices.
class refusing_events final : public plat_dialog_events {
 public:
  explicit refusing_events(int refusals) : refusals_(refusals) {}
  // A plain counter starting at 1 for the test's own reference, so the test can see advise take a
  // reference and unadvise give it back.
  uint32_t add_ref() override { return ++count_; }
  uint32_t release() override { return --count_; }
  plat_hresult on_file_ok(plat_file_dialog* dialog) override {
    // Records the first chosen path on every call, then refuses while refusals remain. The count
    // is compared before it is decremented, so with 1 the first call refuses and the second
    // accepts.
    seen_.push_back(chosen(dialog).empty() ? std::string() : chosen(dialog)[0]);
    return refusals_-- > 0 ? PLAT_S_FALSE : PLAT_S_OK;
  }
  uint32_t count_ = 1;
  std::vector<std::string> seen_;

 private:
  int refusals_;
};

class FileDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    setenv("QUILL_SCAN_DIALOG_SCRIPT", script().c_str(), 1);
    setenv("QUILL_SCAN_DIALOG_TRANSCRIPT", transcript().c_str(), 1);
  }
  std::string script() const { return folder_ / "script"; }
  std::string transcript() const { return folder_ / "transcript"; }
  void write_script(const std::string& text) const { std::ofstream(script()) << text; }
  std::vector<std::string> transcript_lines() const {
    std::vector<std::string> lines;
    std::stringstream text(read_all(transcript()));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  temp_folder folder_;
};

TEST_F(FileDialog, AnswersComeFromTheScriptLineByLine) {
  write_script(R"({"files":["/a/one.png","/a/caf\u00e9.png"]})"
               "\n\n"
               R"({"cancel":true})"
               "\n");
  plat_file_dialog* dialog = nullptr;
  ASSERT_EQ(plat_file_dialog_create(plat_dialog_kind::open, &dialog), PLAT_S_OK);
  // The first answer is taken when the dialog is made; the script keeps the rest.
  EXPECT_EQ(read_all(script()),
            "\n"
            R"({"cancel":true})"
            "\n");
  uint32_t options = 0;
  ASSERT_EQ(plat_file_dialog_get_options(dialog, &options), PLAT_S_OK);
  // A new open dialog starts with exactly these three options; the test adds multi-select on top.
  EXPECT_EQ(options, PLAT_FOS_PATHMUSTEXIST | PLAT_FOS_FILEMUSTEXIST | PLAT_FOS_NOCHANGEDIR);
  plat_file_dialog_set_options(dialog, options | PLAT_FOS_ALLOWMULTISELECT);
  plat_file_dialog_set_title(dialog, u"Pick \u00e9");
  plat_filter_spec specs[] = {{u"Images", u"*.png;*.jpg"}, {u"All", u"*.*"}};
  plat_file_dialog_set_file_types(dialog, 2, specs);
  plat_file_dialog_set_file_type_index(dialog, 2);
  ASSERT_EQ(plat_file_dialog_show(dialog, nullptr), PLAT_S_OK);
  // The JSON escape for é comes back as its two UTF-8 bytes, C3 A9.
  EXPECT_EQ(chosen(dialog), (std::vector<std::string>{"/a/one.png", "/a/caf\xC3\xA9.png"}));
  // An accepted answer leaves an empty note.
  EXPECT_STREQ(plat_file_dialog_note(dialog), "");
  plat_file_dialog_release(dialog);

  ASSERT_EQ(plat_file_dialog_create(plat_dialog_kind::open, &dialog), PLAT_S_OK);
  EXPECT_EQ(plat_file_dialog_show(dialog, nullptr), PLAT_HRESULT_CANCELLED);
  plat_file_dialog_release(dialog);
  // Nothing left: a cancel.
  ASSERT_EQ(plat_file_dialog_create(plat_dialog_kind::open, &dialog), PLAT_S_OK);
  EXPECT_EQ(plat_file_dialog_show(dialog, nullptr), PLAT_HRESULT_CANCELLED);
  plat_file_dialog_release(dialog);

  // One transcript line for each dialog shown, the two cancelled ones included.
  std::vector<std::string> lines = transcript_lines();
  ASSERT_EQ(lines.size(), 3u);
  // The transcript names the options in its own fixed order, not the order in which the bits were
  // set, and records the type index as it was given.
  EXPECT_EQ(lines[0],
            "{\"kind\":\"open\",\"title\":\"Pick \xC3\xA9\","
            R"("filters":[["Images","*.png;*.jpg"],["All","*.*"]],"type_index":2,)"
            R"("options":["NOCHANGEDIR","ALLOWMULTISELECT","PATHMUSTEXIST",)"
            R"("FILEMUSTEXIST"],"folder":"","name":""})");
}

TEST_F(FileDialog, AnswerOfTheWrongKindCancelsWithANote) {
  const char* const lines[] = {R"({"folder":"/a"})", R"({"files":["/a","/b"]})", "not json",
                               R"({"files":[3]})"};
  // Four bad lines: a folder for a file dialog, two files without multi-select, text that is not
  // JSON, and a number where a path belongs. Each one cancels, and the note quotes the line.
  for (const char* line : lines) {
    write_script(std::string(line) + "\n");
    plat_file_dialog* dialog = nullptr;
    ASSERT_EQ(plat_file_dialog_create(plat_dialog_kind::open, &dialog), PLAT_S_OK);
    EXPECT_EQ(plat_file_dialog_show(dialog, nullptr), PLAT_HRESULT_CANCELLED) << line;
    EXPECT_NE(std::string(plat_file_dialog_note(dialog)).find(line), std::string::npos) << line;
    plat_file_dialog_release(dialog);
  }
  // A folder picker takes only a folder; a save dialog only a name.
  write_script(R"({"files":["/a"]})"
               "\n"
               R"({"save":"/a"})"
               "\n");
  plat_file_dialog* dialog = nullptr;
  ASSERT_EQ(plat_file_dialog_create(plat_dialog_kind::open, &dialog), PLAT_S_OK);
  // With PICKFOLDERS set, a files answer does not fit and the dialog cancels.
  plat_file_dialog_set_options(dialog, PLAT_FOS_PICKFOLDERS);
  EXPECT_EQ(plat_file_dialog_show(dialog, nullptr), PLAT_HRESULT_CANCELLED);
  plat_file_dialog_release(dialog);
  ASSERT_EQ(plat_file_dialog_create(plat_dialog_kind::open, &dialog), PLAT_S_OK);
  EXPECT_EQ(plat_file_dialog_show(dialog, nullptr), PLAT_HRESULT_CANCELLED);
  // An open dialog given a save answer says in its note which kind of dialog refused it.
  EXPECT_NE(std::string(plat_file_dialog_note(dialog)).find("open dialog"), std::string::npos);
  plat_file_dialog_release(dialog);
}

TEST_F(FileDialog, RefusedChoiceTakesTheNextAnswer) {
  write_script(R"({"files":["/a/x.bmp"]})"
               "\n"
               R"({"files":["/a/y.png"]})"
               "\n");
  plat_file_dialog* dialog = nullptr;
  ASSERT_EQ(plat_file_dialog_create(plat_dialog_kind::open, &dialog), PLAT_S_OK);
  // With one refusal, the first answer is seen and refused, and the same show then takes the next
  // script line.
  refusing_events events(1);
  uint32_t cookie = 0;
  ASSERT_EQ(plat_file_dialog_advise(dialog, &events, &cookie), PLAT_S_OK);
  // Advise takes one reference, raising the count from 1 to 2.
  EXPECT_EQ(events.count_, 2u);
  ASSERT_EQ(plat_file_dialog_show(dialog, nullptr), PLAT_S_OK);
  EXPECT_EQ(events.seen_, (std::vector<std::string>{"/a/x.bmp", "/a/y.png"}));
  EXPECT_EQ(chosen(dialog), std::vector<std::string>{"/a/y.png"});
  EXPECT_EQ(plat_file_dialog_unadvise(dialog, cookie), PLAT_S_OK);
  EXPECT_EQ(events.count_, 1u);
  // The cookie was already used, so a second unadvise is refused as an invalid argument.
  EXPECT_EQ(plat_file_dialog_unadvise(dialog, cookie), PLAT_E_INVALIDARG);
  plat_file_dialog_release(dialog);
}

TEST_F(FileDialog, OverwritePromptAsksABox) {
  std::string existing = folder_ / "there.tif";
  std::ofstream(existing) << "x";
  std::string fresh = folder_ / "new.tif";
  // The lines are the answer, a cancel for the overwrite box, the same answer again, and OK. One
  // show uses all four and writes three transcript lines: the dialog and two boxes.
  write_script(R"({"save":")" + existing + "\"}\n" + R"({"box":"cancel"})" + "\n" + R"({"save":")" +
               existing + "\"}\n" + R"({"box":"ok"})" + "\n");
  plat_file_dialog* dialog = nullptr;
  ASSERT_EQ(plat_file_dialog_create(plat_dialog_kind::save, &dialog), PLAT_S_OK);
  ASSERT_EQ(plat_file_dialog_show(dialog, nullptr), PLAT_S_OK);
  plat_shell_item* item = nullptr;
  char16_t* path = nullptr;
  ASSERT_EQ(plat_file_dialog_get_result(dialog, &item), PLAT_S_OK);
  ASSERT_EQ(plat_shell_item_path(item, &path), PLAT_S_OK);
  EXPECT_EQ(utf8(path), existing);
  plat_free_wide_text(path);
  plat_shell_item_release(item);
  plat_file_dialog_release(dialog);
  std::vector<std::string> lines = transcript_lines();
  ASSERT_EQ(lines.size(), 3u);
  // The box names the file by its last path component only and offers OK and Cancel.
  EXPECT_EQ(
      lines[1],
      R"({"kind":"box","caption":"Confirm Save As","text":"there.tif already exists.\nDo you want to replace it?","buttons":"okcancel"})");

  // Without the prompt, or for a new name, no box.
  write_script(R"({"save":")" + fresh + "\"}\n");
  ASSERT_EQ(plat_file_dialog_create(plat_dialog_kind::save, &dialog), PLAT_S_OK);
  ASSERT_EQ(plat_file_dialog_show(dialog, nullptr), PLAT_S_OK);
  plat_file_dialog_release(dialog);
  // A fresh name adds only the dialog's own line, so 3 + 1 = 4.
  EXPECT_EQ(transcript_lines().size(), 4u);
}

TEST_F(FileDialog, ScriptedStepFails) {
  const char* const steps[] = {"SetTitle",         "GetOptions",  "SetOptions", "SetFileTypes",
                               "SetFileTypeIndex", "SetFileName", "Show"};
  // Each round scripts one step to fail. Only that call returns E_FAIL; the others succeed, except
  // Show, which cancels because the line holds no answer.
  for (const char* step : steps) {
    write_script(std::string(R"({"fail":")") + step + "\"}\n");
    plat_file_dialog* dialog = nullptr;
    ASSERT_EQ(plat_file_dialog_create(plat_dialog_kind::save, &dialog), PLAT_S_OK);
    uint32_t options = 0;
    plat_filter_spec spec{u"a", u"*.a"};
    // A braced list evaluates its items from left to right, so the calls run in step order and
    // results[i] pairs with steps[i].
    plat_hresult results[] = {plat_file_dialog_set_title(dialog, u"t"),
                              plat_file_dialog_get_options(dialog, &options),
                              plat_file_dialog_set_options(dialog, 0),
                              plat_file_dialog_set_file_types(dialog, 1, &spec),
                              plat_file_dialog_set_file_type_index(dialog, 1),
                              plat_file_dialog_set_file_name(dialog, u"n"),
                              plat_file_dialog_show(dialog, nullptr)};
    for (size_t i = 0; i < 7; ++i)
      EXPECT_EQ(results[i], std::string(step) == steps[i] ? PLAT_E_FAIL
                            : i == 6                      ? PLAT_HRESULT_CANCELLED
                                                          : PLAT_S_OK)
          << step << " " << steps[i];
    // Unlike an answer of the wrong kind, a scripted failure leaves no note.
    EXPECT_STREQ(plat_file_dialog_note(dialog), "") << step;
    plat_file_dialog_release(dialog);
  }
  write_script(R"({"fail":"create"})"
               "\n");
  plat_file_dialog* dialog = nullptr;
  // A failed create returns E_FAIL and leaves the out pointer null.
  EXPECT_EQ(plat_file_dialog_create(plat_dialog_kind::open, &dialog), PLAT_E_FAIL);
  EXPECT_EQ(dialog, nullptr);
  // A failing step after Show, with the answer on the same line.
  write_script(R"({"fail":"GetDisplayName","files":["/a/b.png"]})"
               "\n");
  ASSERT_EQ(plat_file_dialog_create(plat_dialog_kind::open, &dialog), PLAT_S_OK);
  // Show succeeds with the answer on the same line, but the later failing step leaves chosen()
  // with nothing.
  ASSERT_EQ(plat_file_dialog_show(dialog, nullptr), PLAT_S_OK);
  EXPECT_TRUE(chosen(dialog).empty());
  plat_file_dialog_release(dialog);
}

TEST_F(FileDialog, CloseFromAnotherThreadEndsTheWait) {
  // The answer is delayed 60 seconds; the close after 100 ms must end show early with the code
  // given to close.
  write_script(R"({"files":["/a/b.png"],"delay_ms":60000})"
               "\n");
  plat_file_dialog* dialog = nullptr;
  ASSERT_EQ(plat_file_dialog_create(plat_dialog_kind::open, &dialog), PLAT_S_OK);
  auto start = std::chrono::steady_clock::now();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    plat_file_dialog_close(dialog, PLAT_HRESULT_CANCELLED);
  });
  EXPECT_EQ(plat_file_dialog_show(dialog, nullptr), PLAT_HRESULT_CANCELLED);
  closer.join();
  // 30 seconds is well under the 60-second delay, so passing shows that show did not wait the
  // delay out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  plat_file_dialog_release(dialog);
}

TEST_F(FileDialog, BoxesWithOkOnlyTakeNoAnswer) {
  write_script(R"({"box":"cancel"})"
               "\n");
  // An OK-only box returns OK without using a script line, as the unchanged script shows.
  EXPECT_EQ(plat_message_box(nullptr, u"x.bmp : no", u"Error", PLAT_MB_OK), PLAT_IDOK);
  EXPECT_EQ(read_all(script()), R"({"box":"cancel"})"
                                "\n");
  EXPECT_EQ(plat_message_box(nullptr, u"sure?", u"Ask", PLAT_MB_OKCANCEL), PLAT_IDCANCEL);
  // The first OK/Cancel box uses the cancel line. The second, with the script now empty, also gets
  // Cancel.
  EXPECT_EQ(plat_message_box(nullptr, u"sure?", u"Ask", PLAT_MB_OKCANCEL), PLAT_IDCANCEL);
  // The OK-only box is still written to the transcript.
  EXPECT_EQ(transcript_lines()[0],
            R"({"kind":"box","caption":"Error","text":"x.bmp : no","buttons":"ok"})");
}

TEST_F(FileDialog, BoxesNameTheirIconDefaultAndModality) {
  write_script(R"({"box":"ok"})"
               "\n");
  EXPECT_EQ(plat_message_box(
                nullptr, u"Copy?", u"quill_scan",
                PLAT_MB_OKCANCEL | PLAT_MB_ICONQUESTION | PLAT_MB_DEFBUTTON2 | PLAT_MB_SYSTEMMODAL),
            PLAT_IDOK);
  // The flags become named fields: a question icon, default button 2 and system modality.
  EXPECT_EQ(transcript_lines()[0],
            R"({"kind":"box","caption":"quill_scan","text":"Copy?","buttons":"okcancel",)"
            R"("icon":"question","default_button":2,"modal":"system"})");
}

}  // namespace
