// output/copyto against the running child: the confirmation box and the save dialog answered
// from the dialog script, what they showed read from the transcript, and the copies on disk.
#include "tests/e2e/output_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

namespace {

using json = nlohmann::json;

class OutputCopytoE2E : public output_fixture {
 protected:
  void SetUp() override {
    output_fixture::SetUp();
    target = sandbox.root() + "/target";
    std::filesystem::create_directory(target);
  }
  // A reserved child with one output, out1, of two G4 pages.
  void start_with_output(env_list extra = {}) {
    ASSERT_NO_FATAL_FAILURE(start_reserved(true, std::move(extra)));
    std::string page = output_pages::g4_tiff(pages_folder() + "/p.tif", 300, 200, 100);
    ASSERT_NO_FATAL_FAILURE(import_files({page, page}));
    ASSERT_NE(create(R"({"images":[1,2],"name":"out1"})").find("success"), std::string::npos);
    out1 = output_bytes("out1");
    ASSERT_FALSE(out1.empty());
  }
  std::string copyto(const std::string& body) { return with_token("output/copyto", body).body; }
  // The folder as the system finds it: every link on the way followed.
  std::string real(const std::string& path) { return std::filesystem::canonical(path).string(); }
  // A copy of out1 under another name.
  void add_output(const std::string& name) {
    ASSERT_NE(create(R"({"images":[1,2],"name":")" + name + R"("})").find("success"),
              std::string::npos);
  }
  json last_shown() {
    std::vector<std::string> lines = transcript();
    return lines.empty() ? json() : json::parse(lines.back());
  }
  static std::string answer(const char* status, const std::string& member,
                            const std::string& text) {
    return std::string(R"({"method":"output/copyto","status":")") + status + R"(",")" + member +
           R"(":")" + text + "\"}";
  }

  // Asks for out1's copy to folder/name, confirms it, and changes the destination while the copy
  // is held at the point (the child started with that hold point); the answer.
  std::string copy_changed_at(const char* point, const std::string& folder, const std::string& name,
                              const std::function<void()>& change) {
    hold_point held(sandbox, point);
    script({R"({"box":"ok"})"});
    std::string body = json({{"name", "out1"}, {"folder", folder}, {"filename", name}}).dump();
    auto pending = std::async(std::launch::async, [&] { return copyto(body); });
    EXPECT_TRUE(held.reached());
    change();
    EXPECT_TRUE(held.let_go());
    return pending.get();
  }
  // The same, held between the confirmation and the copy's first look at the destination.
  std::string copy_changed_when_confirmed(const std::string& folder, const std::string& name,
                                          const std::function<void()>& change) {
    return copy_changed_at("copy_confirmed", folder, name, change);
  }
  static std::string changed(const std::string& path) {
    return answer("failure", "description",
                  "destination '" + path + "' changed after it was confirmed: nothing was copied");
  }

  std::string target;
  byte_string out1;
};

TEST_F(OutputCopytoE2E, AConfirmedCopyReplacesTheFile) {
  ASSERT_NO_FATAL_FAILURE(start_with_output());
  std::string destination = target + "/a.pdf";
  std::ofstream(destination) << "an older file of that name";
  script({R"({"box":"ok"})"});
  EXPECT_EQ(copyto(R"({"name":"out1","folder":")" + target + R"(","filename":"a.pdf"})"),
            answer("success", "filename", destination));
  json box = last_shown();
  EXPECT_EQ(box["kind"], "box");
  EXPECT_EQ(box["caption"], "quill_scan");
  EXPECT_EQ(box["text"], "Confirm to copy output out1 to file " + real(target) + "/a.pdf");
  EXPECT_EQ(box["buttons"], "okcancel");
  EXPECT_EQ(box["icon"], "question");
  EXPECT_EQ(box["default_button"], 2);
  EXPECT_EQ(box["modal"], "system");
  EXPECT_TRUE(read_file(destination) == out1);
  EXPECT_EQ(files_in(target), std::vector<std::string>{"a.pdf"});
  EXPECT_TRUE(output_bytes("out1") == out1) << "the output keeps its file";
}

TEST_F(OutputCopytoE2E, ACancelledBoxCopiesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_with_output());
  script({R"({"box":"cancel"})"});
  EXPECT_EQ(copyto(R"({"name":"out1","folder":")" + target + R"(","filename":"a.pdf"})"),
            answer("failure", "description", "user cancelled copy operation"));
  EXPECT_TRUE(files_in(target).empty());
}

TEST_F(OutputCopytoE2E, WithoutAFolderTheSaveDialogChooses) {
  ASSERT_NO_FATAL_FAILURE(start_with_output());
  std::string chosen = target + "/chosen.tif";
  script({R"({"save":")" + chosen + R"("})"});
  EXPECT_EQ(copyto(R"({"name":"out1","title":"Save the scan","filespec":["TIFF files","*.tif",
      "All files","*.*"],"filename":"suggested.tif"})"),
            answer("success", "filename", chosen));
  json dialog = last_shown();
  EXPECT_EQ(dialog["kind"], "save");
  EXPECT_EQ(dialog["title"], "Save the scan");
  EXPECT_EQ(dialog["filters"], json::parse(R"([["TIFF files","*.tif"],["All files","*.*"]])"));
  EXPECT_EQ(dialog["name"], "suggested.tif");
  EXPECT_TRUE(read_file(chosen) == out1);

  script({R"({"cancel":true})"});
  EXPECT_EQ(copyto(R"({"name":"out1"})"), answer("failure", "description", "no filename selected"));
}

// The save dialog's choice is taken whole, however long its path, as a destination the page names
// is: a path of 260 bytes and more is copied to, not answered with a bare 500.
TEST_F(OutputCopytoE2E, ASaveDialogChoiceOfALongPathIsCopiedTo) {
  ASSERT_NO_FATAL_FAILURE(start_with_output());
  for (size_t length : {size_t{260}, size_t{1000}}) {
    SCOPED_TRACE("a path of " + std::to_string(length) + " bytes");
    std::string folder = target + "/deep" + std::to_string(length);
    while (folder.size() + 1 + 200 < length) folder += "/" + std::string(100, 'd');
    std::filesystem::create_directories(folder);
    std::string chosen = folder + "/" + std::string(length - folder.size() - 5, 'c') + ".tif";
    ASSERT_EQ(chosen.size(), length);
    script({R"({"save":")" + chosen + R"("})"});
    EXPECT_EQ(copyto(R"({"name":"out1"})"), answer("success", "filename", chosen));
    EXPECT_TRUE(read_file(chosen) == out1);
  }
}

TEST_F(OutputCopytoE2E, RefusedRequests) {
  ASSERT_NO_FATAL_FAILURE(start_with_output());
  std::string missing = sandbox.root() + "/missing";
  struct row {
    std::string body;
    std::string error;
  };
  const row rows[] = {
      {R"({"name":"out1","folder":"relative"})",
       "drive_based_folder_exists request output/copyto member folder. only drive based paths "
       "accepted"},
      {R"({"name":"out1","folder":")" + missing + R"("})",
       "drive_based_folder_exists request output/copyto member folder. folder " + missing +
           " is not valid"},
      {R"({"name":"out1","filespec":["a","*.a","b"]})",
       "output_copyto : filespec array should have even number of elements"},
      {R"({"name":"out1","restrict":true})",
       "output_copyto : restrict specified but no filespec provided"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.body);
    EXPECT_EQ(copyto(r.body), answer("error", "error", r.error));
  }
  script({R"({"box":"ok"})"});
  EXPECT_EQ(copyto(R"({"name":"out2","folder":")" + target + R"(","filename":"a.pdf"})"),
            answer("failure", "description", "output name is not valid"));
  EXPECT_TRUE(files_in(target).empty());
}

// The box is the user's only look at a destination the page chose: it shows the whole path as
// the copy will write it, however long the output's name and however the folder is spelt.
TEST_F(OutputCopytoE2E, TheBoxShowsTheWholeDestinationAsItWillBeWritten) {
  ASSERT_NO_FATAL_FAILURE(start_with_output());
  std::string base = real(target);
  std::filesystem::create_directories(base + "/sub");
  std::filesystem::create_directories(base + "/deep/inner");
  std::filesystem::create_directory_symlink(base + "/deep/inner", base + "/to_inner");
  // A folder of two-byte characters, and an output name long enough that a 512-byte text would
  // end inside one of them.
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "\xc3\xa9";
  std::filesystem::create_directory(base + "/" + accented);
  std::string before = "Confirm to copy output  to file " + base + "/";
  std::string cut_name(511 - before.size() - 51, 'n');
  auto repeat = [](const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
  };
  struct row {
    std::string label;
    std::string name;
    std::string folder;
    std::string shown;  // the folder the box names
  };
  const row rows[] = {
      {"a long output name", std::string(600, 'L'), target, base},
      {"a folder padded with /./", "out1", target + repeat("/./", 200), base},
      {"repeated separators", "out1", target + "//" + repeat("/.", 150) + "//", base},
      {"two-byte characters where a short text would end", cut_name, base + "/" + accented,
       base + "/" + accented},
      {"..", "out1", target + "/sub/..", base},
      {".. after a link to a folder", "out1", target + "/to_inner/..", base + "/deep"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    if (r.name != "out1") {
      ASSERT_NO_FATAL_FAILURE(add_output(r.name));
    }
    std::string asked = r.folder + (r.folder.back() == '/' ? "" : "/") + "a.pdf";
    std::string shown = r.shown + "/a.pdf";
    script({R"({"box":"ok"})"});
    json answer = json::parse(
        copyto(json({{"name", r.name}, {"folder", r.folder}, {"filename", "a.pdf"}}).dump()));
    EXPECT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(answer["filename"], asked);
    EXPECT_EQ(last_shown()["text"], "Confirm to copy output " + r.name + " to file " + shown);
    EXPECT_TRUE(read_file(shown) == out1);
    std::filesystem::remove(shown);
  }
}

// What cannot be shown whole is not asked: no box, a failure that says why, nothing written.
TEST_F(OutputCopytoE2E, ADestinationTooLongToShowIsRefusedWithoutABox) {
  ASSERT_NO_FATAL_FAILURE(start_with_output());
  std::string huge(5000, 'H');
  ASSERT_NO_FATAL_FAILURE(add_output(huge));
  std::string text_size =
      std::to_string(std::string("Confirm to copy output  to file /a.pdf").size() + huge.size() +
                     real(target).size());
  struct row {
    std::string name;
    std::string filename;
    std::string description;
  };
  const row rows[] = {
      {huge, "a.pdf",
       "output name and destination too long to be shown for confirmation (" + text_size +
           " bytes, at most 4096)"},
      {"out1", std::string(300, 'f'), "destination file name too long (300 bytes, at most 255)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.description);
    size_t shown = transcript().size();
    script({R"({"box":"ok"})"});
    EXPECT_EQ(copyto(json({{"name", r.name}, {"folder", target}, {"filename", r.filename}}).dump()),
              answer("failure", "description", r.description));
    EXPECT_EQ(transcript().size(), shown) << "no box";
    EXPECT_TRUE(files_in(target).empty());
  }
}

// A link under the destination's name stays a link: the file it leads to is named in the box,
// and replaced keeping its permissions; the save dialog's choice is followed the same way.
TEST_F(OutputCopytoE2E, ACopyOntoALinkReplacesTheFileItLeadsTo) {
  ASSERT_NO_FATAL_FAILURE(start_with_output());
  std::string documents = sandbox.root() + "/documents";
  std::filesystem::create_directory(documents);
  std::string document = real(documents) + "/private.pdf";
  std::ofstream(document) << "the user's own document";
  ASSERT_EQ(chmod(document.c_str(), 0600), 0);
  std::filesystem::create_symlink("../documents/private.pdf", target + "/link.pdf");
  auto check = [&](const std::string& shown_by) {
    SCOPED_TRACE(shown_by);
    EXPECT_TRUE(std::filesystem::is_symlink(target + "/link.pdf"));
    EXPECT_EQ(std::filesystem::read_symlink(target + "/link.pdf"), "../documents/private.pdf");
    EXPECT_TRUE(read_file(document) == out1);
    struct stat st {};
    ASSERT_EQ(stat(document.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(files_in(target), std::vector<std::string>{"link.pdf"});
    EXPECT_EQ(files_in(documents), std::vector<std::string>{"private.pdf"});
    std::ofstream(document) << "the user's own document";
  };

  script({R"({"box":"ok"})"});
  EXPECT_EQ(copyto(R"({"name":"out1","folder":")" + target + R"(","filename":"link.pdf"})"),
            answer("success", "filename", target + "/link.pdf"));
  EXPECT_EQ(last_shown()["text"], "Confirm to copy output out1 to file " + document);
  check("box");

  // The dialog asks before it replaces, then the copy follows the link.
  script({R"({"save":")" + target + R"(/link.pdf"})", R"({"box":"ok"})"});
  EXPECT_EQ(copyto(R"({"name":"out1"})"), answer("success", "filename", target + "/link.pdf"));
  check("dialog");
}

// The page went away while the user was asked: nobody is left to answer, and nothing is copied.
TEST_F(OutputCopytoE2E, ADroppedStreamWhileTheUserIsAskedCopiesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_with_output());
  size_t shown = transcript().size();
  script({R"({"box":"ok","delay_ms":8000})"});
  std::string body = R"({"name":"out1","folder":")" + target + R"(","filename":"late.pdf"})";
  auto pending = std::async(std::launch::async, [&] { return with_token("output/copyto", body); });
  ASSERT_TRUE(wait_until([&] { return transcript().size() > shown; }, 5000));
  stream->close_now();
  EXPECT_TRUE(wait_until(
      [&] { return access_log_text().find("connection dropped") != std::string::npos; }, 7000));
  raw_http_answer answer = pending.get();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.reason, "Internal Error");
  EXPECT_TRUE(files_in(target).empty());
}

// Run as another user, the service runs from the sandbox's own copy of the build: the build may
// lie where only its owner may enter (a clone in root's home), and nothing of it is reached.
TEST_F(OutputCopytoE2E, AServiceRunAsAnotherUserRunsFromItsOwnCopy) {
  if (!sandbox.run_as(ORDINARY_USER, ORDINARY_GROUP))
    GTEST_SKIP() << "the test does not run as root";
  ASSERT_NO_FATAL_FAILURE(start_with_output());
  std::ifstream maps("/proc/" + std::to_string(service.pid()) + "/maps");
  std::string build = bin_program("");
  std::string own = sandbox.root() + "/";
  int copies = 0;
  for (std::string line; std::getline(maps, line);) {
    size_t path = line.find('/');
    if (path == std::string::npos) continue;
    std::string file = line.substr(path);
    EXPECT_NE(file.rfind(build, 0), 0u) << file;
    if (file.rfind(own, 0) == 0) ++copies;
  }
  // The program, the platform library and the PDF writer kit at least.
  EXPECT_GE(copies, 3);
}

// Run by an ordinary user, the copy reaches every file the user may write: one in a folder the
// user may not add names to, another user's writable file in a sticky folder such as /tmp (whose
// rename the folder refuses), and a file of two names, both of which show the copy. Each is
// written where it is, keeping its owner and mode; nothing else is left in those folders.
TEST_F(OutputCopytoE2E, AnOrdinaryUsersCopyReachesEveryFileTheUserMayWrite) {
  if (!sandbox.run_as(ORDINARY_USER, ORDINARY_GROUP))
    GTEST_SKIP() << "the test does not run as root";
  ASSERT_NO_FATAL_FAILURE(start_with_output());
  std::string base = real(sandbox.root());
  auto folder = [&](const std::string& name, uid_t owner, mode_t mode) {
    std::string path = base + "/" + name;
    std::filesystem::create_directory(path);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  };
  auto file = [&](const std::string& path, uid_t owner, mode_t mode) {
    std::ofstream(path) << std::string(out1.size() + 5000, 'o');
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  };
  std::string closed = folder("closed", 0, 0755);
  std::string sticky = folder("sticky", 0, 01777);
  std::string linked = folder("linked", ORDINARY_USER, 0755);
  struct row {
    std::string path;
    uid_t owner;
    mode_t mode;
    std::vector<std::string> names;  // what the folder holds afterwards
  };
  const row rows[] = {
      {file(closed + "/a.pdf", ORDINARY_USER, 0640), ORDINARY_USER, 0640, {"a.pdf"}},
      {file(sticky + "/a.pdf", 0, 0666), 0, 0666, {"a.pdf"}},
      {file(linked + "/a.pdf", ORDINARY_USER, 0600), ORDINARY_USER, 0600, {"a.pdf", "b.pdf"}},
  };
  std::filesystem::create_hard_link(linked + "/a.pdf", linked + "/b.pdf");
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    struct stat before {};
    ASSERT_EQ(stat(r.path.c_str(), &before), 0);
    std::string folder_path = r.path.substr(0, r.path.rfind('/'));
    script({R"({"box":"ok"})"});
    EXPECT_EQ(
        copyto(json({{"name", "out1"}, {"folder", folder_path}, {"filename", "a.pdf"}}).dump()),
        answer("success", "filename", r.path));
    for (const std::string& name : r.names)
      EXPECT_TRUE(read_file(folder_path + "/" + name) == out1) << name;
    struct stat after {};
    ASSERT_EQ(stat(r.path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, r.owner);
    EXPECT_EQ(after.st_mode & 07777, r.mode);
    EXPECT_EQ(files_in(folder_path), r.names);
  }
  // Where nothing is there to write, the folder's refusal is the answer.
  script({R"({"box":"ok"})"});
  EXPECT_EQ(copyto(json({{"name", "out1"}, {"folder", closed}, {"filename", "new.pdf"}}).dump()),
            answer("failure", "description",
                   "error creating file '" + closed + "/new.pdf'. error (5) Access is denied."));
  EXPECT_EQ(files_in(closed), std::vector<std::string>{"a.pdf"});
}

// What the user confirmed is what the copy works on. The folder's owner replaces the confirmed
// file, in a folder the user may not add names to, by a link to a private file of the user's while
// the box is open: the copy is refused and nothing is written, the private file least of all.
TEST_F(OutputCopytoE2E, AFileReplacedByALinkAfterTheBoxIsNotWritten) {
  if (!sandbox.run_as(ORDINARY_USER, ORDINARY_GROUP))
    GTEST_SKIP() << "the test does not run as root";
  ASSERT_NO_FATAL_FAILURE(start_with_output({{"QUILL_SCAN_TEST_HOLD", "copy_confirmed"}}));
  std::string base = real(sandbox.root());
  std::string closed = base + "/closed";
  std::string own = base + "/own";
  std::filesystem::create_directory(closed);
  std::filesystem::create_directory(own);
  ASSERT_EQ(chown(own.c_str(), ORDINARY_USER, ORDINARY_GROUP), 0);
  ASSERT_EQ(chmod(own.c_str(), 0700), 0);
  for (const std::string& path : {closed + "/a.pdf", own + "/private.pdf"}) {
    std::ofstream(path) << "the user's document";
    ASSERT_EQ(chown(path.c_str(), ORDINARY_USER, ORDINARY_GROUP), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }
  EXPECT_EQ(copy_changed_when_confirmed(
                closed, "a.pdf",
                [&] {
                  std::filesystem::rename(closed + "/a.pdf", closed + "/a.old");
                  std::filesystem::create_symlink(own + "/private.pdf", closed + "/a.pdf");
                }),
            changed(closed + "/a.pdf"));
  EXPECT_EQ(read_file(own + "/private.pdf"), "the user's document");
  EXPECT_EQ(read_file(closed + "/a.old"), "the user's document");
  EXPECT_TRUE(std::filesystem::is_symlink(closed + "/a.pdf"));
  EXPECT_EQ(files_in(own), std::vector<std::string>{"private.pdf"});
}

// The confirmed folder moved away and a link to another folder put in its place: the copy reaches
// neither.
TEST_F(OutputCopytoE2E, AFolderReplacedByALinkAfterTheBoxGetsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_with_output({{"QUILL_SCAN_TEST_HOLD", "copy_confirmed"}}));
  std::string base = real(sandbox.root());
  std::string other = base + "/other";
  std::filesystem::create_directory(other);
  EXPECT_EQ(copy_changed_when_confirmed(real(target), "a.pdf",
                                        [&] {
                                          std::filesystem::rename(target, base + "/moved");
                                          std::filesystem::create_directory_symlink(other, target);
                                        }),
            changed(base + "/target/a.pdf"));
  EXPECT_TRUE(files_in(other).empty());
  EXPECT_TRUE(files_in(base + "/moved").empty());
}

// A name that was free when the user confirmed it and is taken meanwhile: the file that took it is
// not the one the user was asked about, and stays.
TEST_F(OutputCopytoE2E, ANameTakenAfterTheBoxKeepsItsFile) {
  ASSERT_NO_FATAL_FAILURE(start_with_output({{"QUILL_SCAN_TEST_HOLD", "copy_confirmed"}}));
  std::string folder = real(target);
  EXPECT_EQ(copy_changed_when_confirmed(
                folder, "new.pdf", [&] { std::ofstream(folder + "/new.pdf") << "another file"; }),
            changed(folder + "/new.pdf"));
  EXPECT_EQ(read_file(folder + "/new.pdf"), "another file");
  EXPECT_EQ(files_in(folder), std::vector<std::string>{"new.pdf"});
}

// The box names the folder the copy goes to as it was when it was opened. A folder on the way that
// the owner of its parent swaps for a link to another folder, just as the destination is looked
// at, is shown as that other folder, and the copy goes where the box said.
TEST_F(OutputCopytoE2E, TheBoxNamesTheFolderThatWasOpened) {
  ASSERT_NO_FATAL_FAILURE(start_with_output({{"QUILL_SCAN_TEST_HOLD", "copy_folder_opening"}}));
  std::string base = real(sandbox.root());
  std::string shared = base + "/shared";
  std::string other = base + "/victim/autostart";
  std::filesystem::create_directories(shared + "/x");
  std::filesystem::create_directories(other);
  EXPECT_EQ(copy_changed_at("copy_folder_opening", shared + "/x", "out.pdf",
                            [&] {
                              std::filesystem::rename(shared + "/x", shared + "/x.old");
                              std::filesystem::create_directory_symlink(other, shared + "/x");
                            }),
            answer("success", "filename", shared + "/x/out.pdf"));
  EXPECT_EQ(last_shown()["text"], "Confirm to copy output out1 to file " + other + "/out.pdf");
  EXPECT_TRUE(read_file(other + "/out.pdf") == out1);
  EXPECT_TRUE(files_in(shared + "/x.old").empty());
}

// The copy takes the access of the file the user confirmed and of no other. The folder's owner
// swaps a file everyone may write in under its name as the copy's file is made, and puts the
// user's private file back once the copy took what it takes: the copy is refused, and the user's
// file keeps its mode and its bytes.
TEST_F(OutputCopytoE2E, TheCopyTakesTheAccessOfTheConfirmedFileOnly) {
  ASSERT_NO_FATAL_FAILURE(
      start_with_output({{"QUILL_SCAN_TEST_HOLD", "copy_file_made,copy_block_written"}}));
  std::string folder = real(target);
  std::string document = folder + "/a.pdf";
  std::ofstream(document) << "the user's document";
  ASSERT_EQ(chmod(document.c_str(), 0600), 0);
  hold_point made(sandbox, "copy_file_made");
  hold_point written(sandbox, "copy_block_written");
  script({R"({"box":"ok"})"});
  std::string body = json({{"name", "out1"}, {"folder", folder}, {"filename", "a.pdf"}}).dump();
  auto pending = std::async(std::launch::async, [&] { return copyto(body); });
  ASSERT_TRUE(made.reached());
  std::filesystem::rename(document, folder + "/a.kept");
  std::ofstream(document) << "a file everyone may write";
  ASSERT_EQ(chmod(document.c_str(), 0666), 0);
  EXPECT_TRUE(made.let_go());
  // The copy took the access it takes by the time it wrote its first block, or it was refused.
  EXPECT_TRUE(wait_until(
      [&] {
        return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
               written.reached(0);
      },
      20000));
  std::filesystem::rename(folder + "/a.kept", document);
  EXPECT_TRUE(written.let_go());
  EXPECT_EQ(pending.get(), changed(document));
  struct stat st {};
  ASSERT_EQ(stat(document.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(document), "the user's document");
  EXPECT_EQ(files_in(folder), std::vector<std::string>{"a.pdf"});
}

// Where the folder's file system gives a file no second name (FAT, many FUSE file systems), the
// whole copy takes a new destination's name by a rename that refuses a taken name: a file that
// took the name after the copy looked keeps it.
TEST_F(OutputCopytoE2E, WithoutSecondNamesANameTakenBeforeTheCopyIsNamedKeepsItsFile) {
  ASSERT_NO_FATAL_FAILURE(start_with_output(
      {{"QUILL_SCAN_TEST_HOLD", "copy_naming"}, {"QUILL_SCAN_TEST_NO_HARD_LINKS", "1"}}));
  std::string folder = real(target);
  EXPECT_EQ(copy_changed_at("copy_naming", folder, "new.pdf",
                            [&] { std::ofstream(folder + "/new.pdf") << "another file"; }),
            changed(folder + "/new.pdf"));
  EXPECT_EQ(read_file(folder + "/new.pdf"), "another file");
  EXPECT_EQ(files_in(folder), std::vector<std::string>{"new.pdf"});
}

// Only a regular file is replaced: a pipe, a socket, a device, a folder, or a link to any of them,
// is refused as the system refuses access to it, and left as it is. (The service runs as root
// here, as scripts/run runs it, to whom every permission check would say yes.)
TEST_F(OutputCopytoE2E, OnlyARegularFileIsReplaced) {
  ASSERT_NO_FATAL_FAILURE(start_with_output());
  std::string folder = real(target);
  ASSERT_EQ(mkfifo((folder + "/pipe").c_str(), 0666), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = folder + "/socket";
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::filesystem::create_directory(folder + "/folder");
  std::filesystem::create_symlink(folder + "/pipe", folder + "/link_to_pipe");
  std::vector<std::string> names = {"pipe", "socket", "folder", "link_to_pipe"};
  // A device like the system's null device, where the sandbox's file system allows devices.
  bool device = mknod((folder + "/device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  if (device) names.push_back("device");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    struct stat before {};
    ASSERT_EQ(lstat((folder + "/" + name).c_str(), &before), 0);
    size_t shown = transcript().size();
    script({R"({"box":"ok"})"});
    // A link is refused for what it leads to, and named so.
    std::string refused = folder + "/" + (name == "link_to_pipe" ? "pipe" : name);
    EXPECT_EQ(copyto(json({{"name", "out1"}, {"folder", folder}, {"filename", name}}).dump()),
              answer("failure", "description",
                     "error creating file '" + refused + "'. error (5) Access is denied."));
    EXPECT_EQ(transcript().size(), shown) << "nothing to confirm";
    struct stat after {};
    ASSERT_EQ(lstat((folder + "/" + name).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  close(sock);
  EXPECT_TRUE(files_in(folder).empty()) << "no file was made for any of them";
}

}  // namespace
