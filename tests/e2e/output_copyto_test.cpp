// output/copyto against the running child: the confirmation box and the save dialog answered
// from the dialog script, what they showed read from the transcript, and the copies on disk.
#include "tests/e2e/output_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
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
  void start_with_output() {
    ASSERT_NO_FATAL_FAILURE(start_reserved());
    std::string page = output_pages::g4_tiff(pages_folder() + "/p.tif", 300, 200, 100);
    ASSERT_NO_FATAL_FAILURE(import_files({page, page}));
    ASSERT_NE(create(R"({"images":[1,2],"name":"out1"})").find("success"), std::string::npos);
    out1 = output_bytes("out1");
    ASSERT_FALSE(out1.empty());
  }
  std::string copyto(const std::string& body) { return with_token("output/copyto", body).body; }
  json last_shown() {
    std::vector<std::string> lines = transcript();
    return lines.empty() ? json() : json::parse(lines.back());
  }
  static std::string answer(const char* status, const std::string& member,
                            const std::string& text) {
    return std::string(R"({"method":"output/copyto","status":")") + status + R"(",")" + member +
           R"(":")" + text + "\"}";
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
  EXPECT_EQ(box["text"], "Confirm to copy output out1 to file " + destination);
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

}  // namespace
