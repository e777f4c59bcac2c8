// The three file dialogs over the scripted stand-in: cancels, the filters and their type index,
// the restriction of chosen names by the event handler, buffer sizes counted in converted bytes,
// failing steps with their texts, and the handler's reference count.
#include "documents/file_dialogs.h"

#include "service/error_text.h"
#include "tests/documents/tiff_fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each test gets its own temporary folder: the dialogs' scripted answers are written to the file
// named in QUILL_SCAN_DIALOG_SCRIPT, and each dialog or message box shown comes back as one line
// of the file named in QUILL_SCAN_DIALOG_TRANSCRIPT.
class FileDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variables are overwritten (third argument 1) before every test, because each fixture's
    // temporary folder differs and a value left from an earlier test would point at a folder that
    // no longer exists.
    setenv("QUILL_SCAN_DIALOG_SCRIPT", script().c_str(), 1);
    setenv("QUILL_SCAN_DIALOG_TRANSCRIPT", transcript().c_str(), 1);
  }
  std::string script() const { return tmp_.file("script").string(); }
  std::string transcript() const { return tmp_.file("transcript").string(); }
  // Replaces the whole script, so only the answers written since the last call are read; several
  // answers go on separate lines, one per dialog or box shown.
  void answer(const std::string& lines) const { std::ofstream(script()) << lines; }
  std::vector<std::string> shown() const {
    std::ifstream in(transcript());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // select_files over the given filter pairs; the chosen paths.
  int pick_files(std::vector<std::string> filters, int type_index, bool restrict_names,
                 std::vector<std::string>* chosen, bool multi = true) {
    // The pointers reach into `filters`, which is held by value and so outlives the call; pairs
    // run name, pattern, so two strings make one filter.
    std::vector<char*> texts;
    for (std::string& text : filters) texts.push_back(text.data());
    char* list = nullptr;
    int count = -1;
    // No filters at all passes a null array with a count of 0, as a caller without filters would.
    int rc = select_files(nullptr, "Pick", texts.empty() ? nullptr : texts.data(),
                          static_cast<int>(texts.size() / 2), type_index, multi, restrict_names,
                          &list, &count, error_);
    chosen->clear();
    // The result is a run of NUL-terminated names ended by an empty one, for example "a\0b\0\0"
    // gives two names; a null list, as on cancel, gives none.
    for (const char* name = list; name != nullptr && *name != '\0'; name += std::strlen(name) + 1)
      chosen->push_back(name);
    // The reported count must agree with the names walked, so a cancel must report 0 as well as a
    // null or empty list.
    EXPECT_EQ(static_cast<size_t>(count), chosen->size());
    // The list is released with std::free, which the caller owns once select_files returns.
    std::free(list);
    return rc;
  }

  fixtures::temp_dir tmp_;
  // Zeroed so that a call that succeeds without writing a text still reads as "".
  char error_[ERROR_TEXT_SIZE] = {};
};

TEST_F(FileDialogs, CancelGivesNoChoice) {
  std::vector<std::string> chosen;
  // This pick runs before any answer is written and still yields a cancel with no error text.
  EXPECT_EQ(pick_files({}, 0, false, &chosen), 0);
  EXPECT_TRUE(chosen.empty());
  EXPECT_STREQ(error_, "");
  answer(R"({"cancel":true})"
         "\n");
  // Filled with "stale" so the test proves a cancel empties the caller's buffer rather than
  // leaving it alone.
  char folder[64] = "stale";
  EXPECT_EQ(select_folder(nullptr, "Folder", folder, sizeof folder, error_), 0);
  EXPECT_STREQ(folder, "");
  char saved[64] = "stale";
  EXPECT_EQ(
      save_filename(nullptr, "", nullptr, 0, 0, 0, nullptr, nullptr, saved, sizeof saved, error_),
      0);
  EXPECT_STREQ(saved, "");
  // Three cancelled dialogs, three transcript lines: a cancelled dialog is still shown.
  EXPECT_EQ(shown().size(), 3u);
}

TEST_F(FileDialogs, ChosenFilesComeBackInOrderAndExact) {
  answer("{\"files\":[\"/d/b.png\",\"/d/caf\xC3\xA9.png\",\"/d/a.png\"]}\n");
  std::vector<std::string> chosen;
  ASSERT_EQ(pick_files({"Images", "*.png"}, 1, false, &chosen), 0) << error_;
  EXPECT_EQ(chosen, (std::vector<std::string>{"/d/b.png", "/d/caf\xC3\xA9.png", "/d/a.png"}));
  // With multi-select the open dialog's options include ALLOWMULTISELECT; FILEMUSTEXIST and
  // PATHMUSTEXIST go with every open.
  EXPECT_EQ(shown()[0],
            R"({"kind":"open","title":"Pick","filters":[["Images","*.png"]],"type_index":1,)"
            R"("options":["NOCHANGEDIR","FORCEFILESYSTEM","ALLOWMULTISELECT","PATHMUSTEXIST",)"
            R"("FILEMUSTEXIST"],"folder":"","name":""})");
  // Without multi-select the dialog takes one file only.
  answer(R"({"files":["/d/one.png"]})"
         "\n");
  ASSERT_EQ(pick_files({}, 0, false, &chosen, false), 0);
  EXPECT_EQ(chosen, std::vector<std::string>{"/d/one.png"});
  EXPECT_EQ(shown()[1].find("ALLOWMULTISELECT"), std::string::npos);
}

TEST_F(FileDialogs, TypeIndexIsClampedToTheFilters) {
  // Each given index and the index the dialog shows with two filters: 0 and negatives become 1,
  // and anything above the count becomes the count, so 9 shows as 2.
  struct row {
    int given;
    const char* shown;
  } rows[] = {{0, R"("type_index":1)"},
              {1, R"("type_index":1)"},
              {2, R"("type_index":2)"},
              {9, R"("type_index":2)"},
              {-3, R"("type_index":1)"}};
  size_t line = 0;
  for (const row& r : rows) {
    std::vector<std::string> chosen;
    EXPECT_EQ(pick_files({"Images", "*.png", "All", "*.*"}, r.given, false, &chosen), 0);
    // The save dialog has no filters, so it shows index 0 whatever index it is given.
    char saved[32];
    EXPECT_EQ(save_filename(nullptr, nullptr, std::vector<char*>{}.data(), 0, r.given, 0, nullptr,
                            nullptr, saved, sizeof saved, error_),
              0);
    std::vector<std::string> lines = shown();
    // Each round adds two lines, the open then the save, so `line` moves by two.
    ASSERT_EQ(lines.size(), line + 2);
    EXPECT_NE(lines[line].find(r.shown), std::string::npos) << r.given << " " << lines[line];
    // A dialog without filters shows none.
    EXPECT_NE(lines[line + 1].find(R"("filters":[],"type_index":0)"), std::string::npos);
    line += 2;
  }
}

TEST_F(FileDialogs, RestrictRefusesNamesThatMatchNoPattern) {
  answer(R"({"files":["/d/x.bmp"]})"
         "\n"
         R"({"files":["/d/y.PNG","/e/z.jpg"]})"
         "\n");
  std::vector<std::string> chosen;
  // y.PNG passes the pattern *.png, so matching ignores case; x.bmp is refused with an error box
  // and the dialog takes the next answer.
  ASSERT_EQ(pick_files({"Images", "*.png;*.jpg", "Other", "*.gif"}, 1, true, &chosen), 0) << error_;
  EXPECT_EQ(chosen, (std::vector<std::string>{"/d/y.PNG", "/e/z.jpg"}));
  std::vector<std::string> lines = shown();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"kind":"box","caption":"Error",)"
                      R"("text":"x.bmp : does not match any of the patterns provided",)"
                      R"("buttons":"ok"})");
  // One bad name among good ones refuses the whole choice; the user then cancels.
  answer(R"({"files":["/d/a.png","/d/b.txt"]})"
         "\n"
         R"({"cancel":true})"
         "\n");
  // A single name that matches nothing refuses the whole choice, so nothing comes back even though
  // a.png matched.
  ASSERT_EQ(pick_files({"Images", "*.png"}, 1, true, &chosen), 0);
  EXPECT_TRUE(chosen.empty());
  EXPECT_NE(shown().back().find("b.txt : does not match"), std::string::npos);
}

TEST_F(FileDialogs, SaveWithRestrictAndTheOverwritePrompt) {
  std::string existing = tmp_.file("old.tif").string();
  std::ofstream(existing) << "x";
  answer(R"({"save":"/d/a.txt"})"
         "\n"
         R"({"save":"/d/a.tif"})"
         "\n");
  std::string pattern_name = "TIFF", pattern = "*.tif";
  char* filters[] = {pattern_name.data(), pattern.data()};
  char saved[260];
  // Restriction is on here, so a.txt is refused with a box and the second answer, a.tif, is taken.
  ASSERT_EQ(save_filename(nullptr, "Save", filters, 1, 1, 1, tmp_.path().c_str(), "out.tif", saved,
                          sizeof saved, error_),
            0)
      << error_;
  EXPECT_STREQ(saved, "/d/a.tif");
  std::vector<std::string> lines = shown();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(R"({"kind":"save","title":"Save","filters":[["TIFF","*.tif"]],)"
                                  R"("type_index":1,"options":["OVERWRITEPROMPT","NOCHANGEDIR",)"
                                  R"("FORCEFILESYSTEM","PATHMUSTEXIST"],"folder":")") +
                          tmp_.path().string() + R"(","name":"out.tif"})");
  EXPECT_NE(lines[1].find("a.txt : does not match any of the patterns provided"),
            std::string::npos);

  // An existing name asks first: Cancel keeps the dialog open for another name.
  answer(R"({"save":")" + existing + "\"}\n" + R"({"box":"cancel"})" + "\n" +
         R"({"save":"/d/new.tif"})" + "\n");
  // Restriction is off in this call, yet the overwrite prompt still shows: it is among the save
  // dialog's options.
  ASSERT_EQ(save_filename(nullptr, nullptr, filters, 1, 1, 0, nullptr, nullptr, saved, sizeof saved,
                          error_),
            0);
  EXPECT_STREQ(saved, "/d/new.tif");
  EXPECT_NE(shown().back().find("old.tif already exists"), std::string::npos);
}

TEST_F(FileDialogs, ResultBuffersAreSizedInConvertedBytes) {
  // Nine characters, ten bytes: the terminator makes eleven.
  answer("{\"folder\":\"/d/caf\xC3\xA9/x\"}\n");
  char small[10];
  // Too small a buffer returns 1 with the required size in the text and leaves the buffer empty.
  EXPECT_EQ(select_folder(nullptr, nullptr, small, sizeof small, error_), 1);
  EXPECT_STREQ(error_, "select_folder buffer size 10 too small. required 11");
  EXPECT_STREQ(small, "");
  answer("{\"folder\":\"/d/caf\xC3\xA9/x\"}\n");
  char fits[11];
  ASSERT_EQ(select_folder(nullptr, "\xC3\xA9t\xC3\xA9", fits, sizeof fits, error_), 0) << error_;
  EXPECT_STREQ(fits, "/d/caf\xC3\xA9/x");
  EXPECT_NE(shown().back().find("\"title\":\"\xC3\xA9t\xC3\xA9\""), std::string::npos);
  EXPECT_NE(shown().back().find(R"("kind":"folder")"), std::string::npos);
  EXPECT_NE(shown().back().find("PICKFOLDERS"), std::string::npos);
  EXPECT_EQ(shown().back().find("FILEMUSTEXIST"), std::string::npos);

  answer(R"({"save":"/d/\u00e9\u00e9\u00e9"})"
         "\n");
  // "/d/ééé" converts to 9 bytes and needs 10 with its terminator, one more than the buffer.
  char saved[9];
  EXPECT_EQ(save_filename(nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, saved, sizeof saved,
                          error_),
            1);
  EXPECT_STREQ(error_, "save_filename buffer size 9 too small. required 10");
}

TEST_F(FileDialogs, FailingStepsReportTheirText) {
  struct row {
    const char* line;
    int rc;
    const char* text;
    // Restriction is on by default; the last row turns it off so that the failure is reported by
    // the dialog, not by the handler's check.
    bool restrict_names = true;
  } rows[] = {
      {R"({"fail":"create"})", 1,
       "select_files : error creating FileOpenDialog instance error (-2147467259) Unspecified "
       "error"},
      {R"({"fail":"Advise"})", static_cast<int>(PLAT_E_FAIL),
       "select_file : hook_handler error (-2147467259) Unspecified error"},
      {R"({"fail":"SetTitle"})", static_cast<int>(PLAT_E_FAIL),
       "select_file : SetTitle error (-2147467259) Unspecified error"},
      {R"({"fail":"SetOptions"})", static_cast<int>(PLAT_E_FAIL),
       "select_file : SetOptions error (-2147467259) Unspecified error"},
      {R"({"fail":"SetFileTypeIndex"})", static_cast<int>(PLAT_E_FAIL),
       "select_file : SetFileTypeIndex error (-2147467259) Unspecified error"},
      {R"({"fail":"Show"})", static_cast<int>(PLAT_E_FAIL),
       "select_file : Show error (-2147467259) Unspecified error"},
      {R"({"fail":"GetResults","files":["/a.png"]})", static_cast<int>(PLAT_E_FAIL),
       "select_file : GetResults error (-2147467259) Unspecified error"},
      // With the restriction the handler would refuse the choice it cannot read.
      {R"({"fail":"GetDisplayName","files":["/a.png"]})", static_cast<int>(PLAT_E_FAIL),
       "select_file : GetDisplayName error (-2147467259) Unspecified error", false},
  };
  for (const row& r : rows) {
    answer(std::string(r.line) + "\n");
    std::vector<std::string> chosen;
    // The handler accepts a choice it cannot read: the failure is the dialog's.
    EXPECT_EQ(pick_files({"Images", "*.png"}, 1, r.restrict_names, &chosen), r.rc) << r.line;
    EXPECT_STREQ(error_, r.text) << r.line;
    EXPECT_TRUE(chosen.empty());
  }
  // A failure reading the folder result returns 1, not the step's code.
  answer(R"({"fail":"GetResult","folder":"/d"})"
         "\n");
  char folder[32];
  EXPECT_EQ(select_folder(nullptr, nullptr, folder, sizeof folder, error_), 1);
  EXPECT_STREQ(error_, "select_folder : GetResult error (-2147467259) Unspecified error");
  answer(R"({"fail":"SHCreateItemFromParsingName"})"
         "\n");
  // Giving a starting folder makes the save dialog parse it into an item, which is the step made
  // to fail here.
  EXPECT_EQ(save_filename(nullptr, nullptr, nullptr, 0, 0, 0, "/d", nullptr, folder, sizeof folder,
                          error_),
            static_cast<int>(PLAT_E_FAIL));
  EXPECT_STREQ(error_,
               "save_filename : SHCreateItemFromParsingName error (-2147467259) Unspecified error");

  // Arguments and texts that do not convert.
  int count = 0;
  // Missing output pointers are refused with 3 before any dialog is shown.
  EXPECT_EQ(select_files(nullptr, nullptr, nullptr, 0, 0, 0, 0, nullptr, &count, error_), 3);
  EXPECT_STREQ(error_, "select_files filenames == NULL || num_files == NULL");
  EXPECT_EQ(select_folder(nullptr, nullptr, folder, 0, error_), 3);
  EXPECT_STREQ(error_, "select_folder : selected_folder == NULL || max_selected_folder <= 0");
  EXPECT_EQ(save_filename(nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, 5, error_),
            3);
  EXPECT_STREQ(error_, "save_filename filenames == NULL || max_file_name <= 0");
  char* list = nullptr;
  // A title that is not valid UTF-8, a lone 0xFF byte, fails conversion with 1 and the system's
  // text.
  EXPECT_EQ(select_files(nullptr, "bad \xFF", nullptr, 0, 0, 0, 0, &list, &count, error_), 1);
  EXPECT_STREQ(error_,
               "select_files : MultiByteToWideChar error on title error (1113) No mapping for the "
               "Unicode character exists in the target multi-byte code page.");
  // A filter name that is a lone lead byte fails too; only the start of the text is compared.
  std::string bad = "\xC3", spec = "*.x";
  char* filters[] = {bad.data(), spec.data()};
  EXPECT_EQ(select_files(nullptr, nullptr, filters, 1, 0, 0, 0, &list, &count, error_), 1);
  EXPECT_EQ(std::string(error_).rfind("select_files : MultiByteToWideChar error error (1113)", 0),
            0u)
      << error_;
}

TEST_F(FileDialogs, CloseFileDialogCancelsTheDialogThatShows) {
  answer(R"({"files":["/d/a.png"],"delay_ms":60000})"
         "\n");
  // A close with no dialog showing must return without effect.
  close_file_dialog();  // none shows: nothing happens
  // Closes until the dialog has shown and ended (a close before it shows reaches nothing).
  std::atomic<bool> ended{false};
  // The answer delays 60 s, so without this thread the test would wait that long; closing every 20
  // ms until the pick returns reaches the dialog once it shows.
  std::thread closer([&] {
    while (!ended) {
      close_file_dialog();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::string> chosen;
  // A dialog closed from another thread reads as a cancel: return 0 and no names.
  EXPECT_EQ(pick_files({}, 0, false, &chosen), 0);
  ended = true;
  closer.join();
  EXPECT_TRUE(chosen.empty());
}

TEST_F(FileDialogs, HandlerCountsItsReferences) {
  plat_filter_spec specs[] = {{u"Images", u"*.png"}};
  void* out = nullptr;
  // The new handler starts with one reference, so add_ref gives 2 and two releases reach 0, the
  // second deleting it.
  ASSERT_EQ(CDialogEventHandler_CreateInstance(dialog_iid::file_dialog_events, &out, specs, 1),
            PLAT_S_OK);
  auto* handler = static_cast<plat_dialog_events*>(out);
  EXPECT_EQ(handler->add_ref(), 2u);
  EXPECT_EQ(handler->release(), 1u);
  EXPECT_EQ(handler->release(), 0u);  // deleted
  // Set to a non-null value first so the test proves that an unknown interface writes null back.
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CDialogEventHandler_CreateInstance(static_cast<dialog_iid>(7), &out, specs, 1),
            PLAT_E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  char16_t* strings = nullptr;
  plat_filter_spec* built = nullptr;
  std::string a = "Caf\xC3\xA9", b = "*.jpg;*.png";
  char* texts[] = {a.data(), b.data()};
  // The UTF-8 name and pattern of each pair are converted to UTF-16; both the strings and the spec
  // array are freed by the caller with std::free.
  ASSERT_EQ(build_filter_spec(texts, 1, &strings, &built, "select_files", error_), 0);
  EXPECT_EQ(std::u16string(built[0].name), u"Caf\u00e9");
  EXPECT_EQ(std::u16string(built[0].spec), u"*.jpg;*.png");
  std::free(strings);
  std::free(built);
  EXPECT_TRUE(is_existing_folder(tmp_.path().c_str()));
  // An empty path and a path that is not a folder both give false.
  EXPECT_FALSE(is_existing_folder(""));
  EXPECT_FALSE(is_existing_folder(script().c_str()));
  EXPECT_EQ(init_explorer(error_), 0);
}

}  // namespace
