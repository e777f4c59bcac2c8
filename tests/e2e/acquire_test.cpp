// acquire/file and acquire/folder against the running child: the user's choice comes from the
// dialog script, the answer names the files, and the import's events follow on the pulse stream.
#include "tests/documents/pdf_fixtures.h"
#include "tests/documents/tiff_fixtures.h"
#include "tests/e2e/reservation_fixture.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace {

using fixtures::bytes;
using json = nlohmann::json;

// The text parsed as strict JSON, whose strings must be valid UTF-8 and whose \u escapes must
// make whole characters (a lone surrogate is refused); null, and a failure, when it does not parse.
json strict_json(const std::string& text) {
  // Parsing with a null callback and exceptions turned off returns a discarded value instead of
  // throwing, so one bad line fails only its own expectation, with the text printed, and the
  // caller gets null to compare against.
  json value = json::parse(text, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << text;
  return value.is_discarded() ? json() : value;
}

// The fixture gives each test a files folder inside the sandbox, helpers that write input files,
// helpers that build the dialog script's answer lines, and helpers that build the exact answer and
// event texts the child is expected to send.
class Acquire : public reservation_fixture {
 protected:
  void SetUp() override {
    // The base SetUp runs first because files_ is built from the sandbox root.
    reservation_fixture::SetUp();
    files_ = sandbox.root() + "/files";
    std::filesystem::create_directories(files_);
  }

  std::string file(const std::string& name) const { return files_ + "/" + name; }

  // Writes a TIFF of two 200 x 100 G4 pages, the second with seed 2, and returns its path; each
  // such file adds two page events to an import. Parent folders are created, so a name like
  // "m/c.tif" works.
  std::string two_page_g4(const std::string& name) {
    std::string path = file(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fixtures::write_file(
        path,
        fixtures::libtiff_file(
            false, {{.width = 200, .height = 100, .compression = fixtures::codec::g4},
                    {.width = 200, .height = 100, .compression = fixtures::codec::g4, .seed = 2}}));
    return path;
  }

  // Writes a 30 x 20 PNG at the given depth with a 5 x 5 block set at (1,1), so the page is not
  // blank; depth 1 gives a bitonal page. pixWrite returns 0 on success.
  std::string png(const std::string& name, int depth = 8) {
    std::string path = file(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    PIX* pix = pixCreate(30, 20, depth);
    pixRasterop(pix, 1, 1, 5, 5, PIX_SET, nullptr, 0, 0);
    EXPECT_EQ(pixWrite(path.c_str(), pix, IFF_PNG), 0);
    pixDestroy(&pix);
    return path;
  }

  // Five ASCII bytes that no image reader decodes. Unlike the other writers, this one creates no
  // parent folder, so the folder must already exist.
  std::string text_file(const std::string& name) {
    std::string path = file(name);
    fixtures::write_file(path, bytes{'n', 'o', 't', 'e', 's'});
    return path;
  }

  // Builds the open dialog's script line, for example {"x","y"} gives {"files":["x","y"]}. Paths
  // are spliced in without JSON escaping, so they must hold no quote or backslash.
  static std::string files_line(const std::vector<std::string>& paths) {
    std::string line = R"({"files":[)";
    for (size_t i = 0; i < paths.size(); ++i) line += (i ? ",\"" : "\"") + paths[i] + "\"";
    return line + "]}";
  }

  static std::string names_json(const std::vector<std::string>& paths) {
    std::string text = "[";
    for (size_t i = 0; i < paths.size(); ++i) text += (i ? ",\"" : "\"") + paths[i] + "\"";
    return text + "]";
  }

  // The event for one stored page. page is the page within its file, while image_count and
  // acquired_count both carry the running total of the whole task: the second page of a file that
  // follows nothing gives page 2 and count 2.
  static std::string page_event(const char* method, const std::string& path, int page, int count) {
    return std::string(R"({"method":")") + method + R"(","appref":"a1","data":{"image_count":)" +
           std::to_string(count) + R"(,"acquired_count":)" + std::to_string(count) +
           R"(,"filename":")" + path + R"(","page":)" + std::to_string(page) + "}}";
  }

  // The last event of a task, with the task's total of stored pages in both counts.
  static std::string completed(const char* method, int count) {
    return std::string(R"({"method":")") + method +
           R"(","appref":"a1","status":"completed","data":{"image_count":)" +
           std::to_string(count) + R"(,"acquired_count":)" + std::to_string(count) + "}}";
  }

  // Every request also posts a status event on the stream. It is read here, so the next
  // next_event_line call in the test sees whatever follows. The raw body is returned for substring
  // checks.
  std::string image_count() {
    raw_http_answer answer =
        exchange(request("GET", "image/count", {E2E_ORIGIN, "x-quillscan-token: " + token}));
    EXPECT_EQ(next_event_line().value_or(""), R"({"method":"image/count","status":"success"})");
    return answer.body;
  }

  // One line per dialog the child showed, in the order shown.
  std::vector<std::string> transcript() const {
    std::vector<std::string> lines;
    std::stringstream text(read_file(sandbox.dialog_transcript()));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  // The folder that file() builds paths under; it is set in SetUp.
  std::string files_;
};

// The max_pages budget of 2 is filled by two.tif's two pages. b.png then gets an event with an
// error and no page, c.png gets no event at all, and the completed event and image/count both
// report 2.
TEST_F(Acquire, FilesAreAnsweredThenImportedWithinTheBudget) {
  start();
  reserve();
  std::string tiff = two_page_g4("two.tif");
  std::string b = png("b.png");
  std::string c = png("c.png");
  // The script answers the next open dialog with all three paths.
  ASSERT_TRUE(sandbox.script_dialogs({files_line({tiff, b, c})}));
  raw_http_answer answer =
      with_token("acquire/file", R"({"appref":"a1","max_pages":2,"multi_select":true})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            R"({"method":"acquire/file","status":"success","appref":"a1","filenames":)" +
                names_json({tiff, b, c}) + "}");
  // The request's own status event comes before the import's page events.
  EXPECT_EQ(next_event_line().value_or(""),
            R"({"method":"acquire/file","appref":"a1","status":"success"})");
  EXPECT_EQ(next_event_line().value_or(""), page_event("acquire/file", tiff, 1, 1));
  EXPECT_EQ(next_event_line().value_or(""), page_event("acquire/file", tiff, 2, 2));
  EXPECT_EQ(next_event_line().value_or(""),
            R"({"method":"acquire/file","appref":"a1","data":{"filename":")" + b +
                R"(","error":"stopped after reaching max_pages"}})");
  EXPECT_EQ(next_event_line().value_or(""), completed("acquire/file", 2));
  EXPECT_NE(image_count().find(R"("image_count":2)"), std::string::npos);
  // Exactly one dialog was shown, and multi_select appears in its transcript line as
  // ALLOWMULTISELECT.
  std::vector<std::string> shown = transcript();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find(R"("kind":"open")"), std::string::npos);
  EXPECT_NE(shown[0].find("ALLOWMULTISELECT"), std::string::npos);
}

TEST_F(Acquire, CancelAnswersFailureAndImportsNothing) {
  start();
  reserve();
  // The first line cancels the open dialog. The second is a folder answer, which the open dialog
  // cannot take.
  ASSERT_TRUE(sandbox.script_dialogs({R"({"cancel":true})", R"({"folder":"/somewhere"})"}));
  EXPECT_EQ(
      with_token("acquire/file", R"({"appref":"a1"})").body,
      R"({"method":"acquire/file","status":"failure","appref":"a1","description":"no files selected"})");
  EXPECT_EQ(next_event_line().value_or(""),
            R"({"method":"acquire/file","appref":"a1","status":"failure"})");
  // A script line of another kind is a cancel too, and leaves an error-log line.
  EXPECT_EQ(
      with_token("acquire/file", R"({"appref":"a1"})").body,
      R"({"method":"acquire/file","status":"failure","appref":"a1","description":"no files selected"})");
  EXPECT_EQ(next_event_line().value_or(""),
            R"({"method":"acquire/file","appref":"a1","status":"failure"})");
  // No task ran: the next event on the stream is the next request's.
  EXPECT_NE(image_count().find(R"("image_count":0)"), std::string::npos);
  // The error log is written apart from the answer, so every file in the errors folder is searched
  // until the line appears or 5000 ms pass.
  bool logged = wait_until(
      [&] {
        for (const std::string& name : files_in(sandbox.log_folder("errors")))
          if (read_file(sandbox.log_folder("errors") + "/" + name)
                  .find("dialog script line does not answer the open dialog") != std::string::npos)
            return true;
        return false;
      },
      5000);
  EXPECT_TRUE(logged);
  // The folder picker cancelled: its own description.
  EXPECT_EQ(
      with_token("acquire/folder", R"({"appref":"a1"})").body,
      R"({"method":"acquire/folder","status":"failure","appref":"a1","description":"no folder selected"})");
}

TEST_F(Acquire, InvalidRequestsAreRefusedBeforeAnyDialog) {
  start();
  reserve();
  // Each body breaks one validation rule of acquire/file; the error texts are compared verbatim.
  struct row {
    const char* body;
    const char* error;
  } rows[] = {
      {R"({"appref":"a1","filespec":["Images","*.png","All"]})",
       "acquirefile : filespec array should have an even number of elements"},
      {R"({"appref":"a1","filespec":["Images","  "]})",
       "acquirefile : 1 element(s) of filespec are blank"},
      {R"({"appref":"a1","restrict":true})",
       "acquirefile : restrict specified but no filespec provided"},
      {R"({"appref":"a1","pdf_options":{"image_options":"scan"}})",
       "acquirepdf_images request acquirepdf member image_options. only "
       "fullpage|any|rasterise|<blank> accepted"},
      {R"({"appref":"a1","pdf_options":{"dpi":300}})",
       "acquiredpdf_dpi_checker request acquirepdf member dpi. only json_number expected"},
  };
  // Every refusal is a 200 answer whose status is error and which carries no appref.
  for (const row& r : rows) {
    raw_http_answer answer = with_token("acquire/file", r.body);
    EXPECT_EQ(answer.status, 200) << r.body;
    EXPECT_EQ(answer.body, std::string(R"({"method":"acquire/file","status":"error","error":")") +
                               r.error + "\"}")
        << r.body;
  }
  // Capitals pass: the request goes on to its (cancelled) dialog.
  EXPECT_EQ(
      with_token("acquire/file", R"({"appref":"a1","pdf_options":{"image_options":"RASTERISE"}})")
          .body,
      R"({"method":"acquire/file","status":"failure","appref":"a1","description":"no files selected"})");
  // The transcript holds only the RASTERISE request's dialog, so none of the five refused requests
  // reached a dialog.
  EXPECT_EQ(transcript().size(), 1u);
}

// x.bmp holds only two bytes and is refused by its name before any read. The child shows an error
// box and then takes the next script line, so only y.png is named and imported.
TEST_F(Acquire, RestrictRefusesANameThenTakesTheNext) {
  start();
  reserve();
  std::string bmp = file("x.bmp");
  fixtures::write_file(bmp, bytes{'B', 'M'});
  std::string image = png("y.png");
  ASSERT_TRUE(sandbox.script_dialogs({files_line({bmp}), files_line({image})}));
  raw_http_answer answer = with_token(
      "acquire/file", R"({"appref":"a1","filespec":["Images","*.png;*.jpg"],"restrict":true})");
  EXPECT_EQ(answer.body,
            R"({"method":"acquire/file","status":"success","appref":"a1","filenames":)" +
                names_json({image}) + "}");
  std::vector<std::string> shown = transcript();
  ASSERT_EQ(shown.size(), 2u);
  // The filespec array is read as name, pattern pairs; the single pair becomes one filter, and
  // type_index is 1.
  EXPECT_NE(shown[0].find(R"("filters":[["Images","*.png;*.jpg"]],"type_index":1)"),
            std::string::npos)
      << shown[0];
  EXPECT_EQ(
      shown[1],
      R"({"kind":"box","caption":"Error","text":"x.bmp : does not match any of the patterns provided","buttons":"ok"})");
  EXPECT_EQ(next_event_line().value_or(""),
            R"({"method":"acquire/file","appref":"a1","status":"success"})");
  EXPECT_EQ(next_event_line().value_or(""), page_event("acquire/file", image, 1, 1));
  EXPECT_EQ(next_event_line().value_or(""), completed("acquire/file", 1));
}

// The walk recurses with restrict and *.tif, so b.png and notes.txt are left out. m/again links
// back to the root, yet the answer names no path under it. The order a, m/c, z shows m's contents
// come before z.tif.
TEST_F(Acquire, FolderCollectsMatchingFilesDepthFirst) {
  start();
  reserve();
  std::string a = two_page_g4("a.tif");
  png("b.png");
  std::string nested = two_page_g4("m/c.tif");
  // m was created by the two_page_g4 call just above, which text_file needs since it creates no
  // folder.
  text_file("m/notes.txt");
  std::string last = two_page_g4("z.tif");
  // A link from inside the tree back to its root.
  std::filesystem::create_directory_symlink(files_, files_ + "/m/again");
  ASSERT_TRUE(sandbox.script_dialogs({"{\"folder\":\"" + files_ + "\"}"}));
  raw_http_answer answer =
      with_token("acquire/folder",
                 R"({"appref":"a1","recurse":true,"restrict":true,"filepattern":["*.tif"]})");
  EXPECT_EQ(answer.body,
            R"({"method":"acquire/folder","status":"success","appref":"a1","folder":")" + files_ +
                R"(","filenames":)" + names_json({a, nested, last}) + "}");
  EXPECT_EQ(next_event_line().value_or(""),
            R"({"method":"acquire/folder","appref":"a1","status":"success"})");
  // The six page events come three files at two pages each: i 1 and 2 come from a, 3 and 4 from
  // nested, 5 and 6 from last. (i - 1) % 2 + 1 gives the page, 1 2 1 2 1 2, and i is the running
  // count; for example i = 3 is nested, page 1, count 3.
  for (int i = 1; i <= 6; ++i) {
    const std::string& from = i <= 2 ? a : i <= 4 ? nested : last;
    EXPECT_EQ(next_event_line().value_or(""),
              page_event("acquire/folder", from, (i - 1) % 2 + 1, i));
  }
  EXPECT_EQ(next_event_line().value_or(""), completed("acquire/folder", 6));
  EXPECT_NE(transcript()[0].find(R"("kind":"folder")"), std::string::npos);
}

// An empty folder answers an empty filenames list followed by a completed event of 0. A folder of
// 120 files, with no filter, names them all in the answer.
TEST_F(Acquire, FolderOfManyFilesAndAnEmptyFolder) {
  start();
  reserve();
  std::string many = file("many");
  std::filesystem::create_directories(many);
  std::vector<std::string> names;
  // Names n1000 to n1119 all have four digits, so their sorted order is their creation order, the
  // order names_json expects.
  for (int i = 0; i < 120; ++i) {
    std::string name = many + "/n" + std::to_string(1000 + i) + ".txt";
    fixtures::write_file(name, bytes{'x'});
    names.push_back(name);
  }
  std::string empty = file("empty");
  std::filesystem::create_directories(empty);
  ASSERT_TRUE(
      sandbox.script_dialogs({"{\"folder\":\"" + empty + "\"}", "{\"folder\":\"" + many + "\"}"}));
  EXPECT_EQ(with_token("acquire/folder", R"({"appref":"a1"})").body,
            R"({"method":"acquire/folder","status":"success","appref":"a1","folder":")" + empty +
                R"(","filenames":[]})");
  EXPECT_EQ(next_event_line().value_or(""),
            R"({"method":"acquire/folder","appref":"a1","status":"success"})");
  EXPECT_EQ(next_event_line().value_or(""), completed("acquire/folder", 0));

  // max_pages does not shorten the answer's list; all 120 names are expected.
  raw_http_answer answer = with_token("acquire/folder", R"({"appref":"a1","max_pages":1})");
  EXPECT_EQ(answer.body,
            R"({"method":"acquire/folder","status":"success","appref":"a1","folder":")" + many +
                R"(","filenames":)" + names_json(names) + "}");
}

// File names are bytes: where a name's bytes are not UTF-8 the page sees U+FFFD, never another
// character (C0 AF is no "/", FF FE no "ÿþ"), in the answer, the events and importedimage/info
// alike; every answer and event is JSON in UTF-8, and the file is served by its own bytes.
TEST_F(Acquire, NamesThatAreNotUtf8ShowTheReplacementCharacter) {
  start();
  reserve();
  // name is written to disk as raw bytes; written is how the same name appears in JSON text.
  struct row {
    std::string name;     // the file's bytes
    std::string written;  // as the JSON answers and events write it
  };
  // The digits keep the folder's order.
  const row rows[] = {
      {"1over\xC0\xAF.png", "1over\\uFFFD\\uFFFD.png"},
      {"2\xFF\xFE.png", "2\\uFFFD\\uFFFD.png"},
      {"3\xED\xA0\x80.png", "3\\uFFFD\\uFFFD\\uFFFD.png"},
      {"4\xF4\x90\x80\x80.png", "4\\uFFFD\\uFFFD\\uFFFD\\uFFFD.png"},
      {"5cut\xE2\x82.png", "5cut\\uFFFD.png"},
      {"6\x80.png", "6\\uFFFD.png"},
      {"7caf\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80.png", "7caf\\u00E9\\u20AC\\uD83D\\uDE00.png"},
  };
  const std::string folder = file("names");
  std::vector<std::string> paths;
  std::vector<std::string> written;
  // strict_json decodes each escaped form, so shown holds the UTF-8 strings a JSON reader gets.
  json shown = json::array();  // the names as the page reads them
  for (const row& r : rows) {
    paths.push_back(png("names/" + r.name));
    written.push_back(folder + "/" + r.written);
    shown.push_back(strict_json("\"" + written.back() + "\""));
  }
  EXPECT_EQ(shown[0], folder + "/1over\xEF\xBF\xBD\xEF\xBF\xBD.png");
  EXPECT_EQ(shown[1], folder + "/2\xEF\xBF\xBD\xEF\xBF\xBD.png");
  ASSERT_TRUE(sandbox.script_dialogs({"{\"folder\":\"" + folder + "\"}"}));

  // The answer is checked twice: as exact text, which fixes the escape spelling, and decoded,
  // which fixes what a reader sees.
  raw_http_answer answer = with_token("acquire/folder", R"({"appref":"a1"})");
  EXPECT_EQ(answer.body,
            R"({"method":"acquire/folder","status":"success","appref":"a1","folder":")" + folder +
                R"(","filenames":)" + names_json(written) + "}");
  EXPECT_EQ(strict_json(answer.body)["filenames"], shown);
  std::vector<std::string> expected = {
      R"({"method":"acquire/folder","appref":"a1","status":"success"})"};
  // One page event per file, each file a single page, with counts 1 to 7 in folder order.
  for (size_t i = 0; i < written.size(); ++i)
    expected.push_back(page_event("acquire/folder", written[i], 1, static_cast<int>(i) + 1));
  expected.push_back(completed("acquire/folder", static_cast<int>(written.size())));
  // The import reads each file in its own process: a bound generous for a busy machine.
  for (const std::string& event : expected) {
    // Each event is also parsed strictly, so any malformed escape fails there.
    std::string line = next_event_line(20000).value_or("");
    EXPECT_EQ(line, event);
    strict_json(line);
  }

  // With number=-1 the answer lists every imported file in its filenames array, in import order.
  raw_http_answer all = exchange(
      request("GET", "importedimage/info?number=-1", {E2E_ORIGIN, "x-quillscan-token: " + token}));
  json listed = strict_json(all.body);
  ASSERT_EQ(listed["filenames"].size(), std::size(rows)) << all.body;
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].written);
    EXPECT_EQ(listed["filenames"][i]["filename"], shown[i]);
    std::string number = std::to_string(i + 1);
    raw_http_answer info = exchange(request("GET", "importedimage/info?number=" + number,
                                            {E2E_ORIGIN, "x-quillscan-token: " + token}));
    EXPECT_NE(info.body.find(R"("filename":")" + written[i] + "\""), std::string::npos)
        << info.body;
    EXPECT_EQ(strict_json(info.body)["filename"], shown[i]);
    raw_http_answer served = exchange(request("GET", "importedimage/get?number=" + number,
                                              {E2E_ORIGIN, "x-quillscan-token: " + token}));
    EXPECT_EQ(served.status, 200);
    // The served bytes must equal the file read by its own raw path.
    EXPECT_TRUE(served.body == read_file(paths[i])) << served.body.size() << " bytes";
  }
  // Each request's status event, after the answers.
  for (int i = 0; i < 1 + 2 * static_cast<int>(std::size(rows)); ++i) {
    std::string line = next_event_line().value_or("");
    EXPECT_NE(line.find(R"("status":"success")"), std::string::npos) << line;
    strict_json(line);
  }
}

// The script's delay_ms keeps the dialog open for 4000 ms. The request runs on another thread with
// a 20000 ms limit, because this thread must close the stream while the dialog waits.
TEST_F(Acquire, DroppedStreamWhileTheDialogWaitsAnswersTheBare500) {
  start();
  reserve();
  std::string image = png("p.png");
  ASSERT_TRUE(sandbox.script_dialogs({R"({"files":[")" + image + R"("],"delay_ms":4000})"}));
  auto in_flight = std::async(std::launch::async, [&] {
    return http_exchange(sandbox.port(),
                         request("POST", "acquire/file",
                                 {E2E_ORIGIN, "x-quillscan-token: " + token}, R"({"appref":"a1"})"),
                         20000);
  });
  // The dialog shows (its answer is taken), then the page goes away.
  ASSERT_TRUE(wait_until([&] { return !transcript().empty(); }, 10000));
  // The page goes away while the dialog is still open.
  stream->close_now();
  std::optional<raw_http_answer> answer = in_flight.get();
  ASSERT_TRUE(answer.has_value());
  // The answer is a bare 500: no JSON body, only the reason phrase.
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->reason, "Internal Error");
  EXPECT_TRUE(answer->body.empty());
  // The reservation ended with its stream; the next one starts with an empty store.
  EXPECT_TRUE(wait_until(
      [&] {
        // Once the stream is gone the token stops working, so image/count is polled until it
        // answers 403 before a new reservation is made.
        return exchange(request("GET", "image/count", {E2E_ORIGIN, "x-quillscan-token: " + token}))
                   .status == 403;
      },
      5000));
  reserve();
  EXPECT_NE(image_count().find(R"("image_count":0)"), std::string::npos);
}

// The script makes the dialog itself fail. The answer is a bare 500, the failure's text goes to
// the access log, and an error status event is posted.
TEST_F(Acquire, DialogFailureAnswersTheBare500WithItsText) {
  start();
  reserve();
  ASSERT_TRUE(sandbox.script_dialogs({R"({"fail":"Show"})"}));
  raw_http_answer answer = with_token("acquire/file", R"({"appref":"a1"})");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.reason, "Internal Error");
  EXPECT_TRUE(wait_until(
      [&] {
        return access_log_text().find("select_file : Show error (-2147467259) Unspecified error") !=
               std::string::npos;
      },
      5000))
      << access_log_text();
  EXPECT_EQ(next_event_line().value_or(""),
            R"({"method":"acquire/file","appref":"a1","status":"error"})");
  // The long request ended before the answer left: the next request, sent as soon as the
  // answer arrives, is served, never refused as in progress.
  for (int i = 0; i < 10; ++i) {
    // Each round queues a failing dialog and a cancelled one. The second request goes out as soon
    // as the 500 arrives and must reach its dialog; ten rounds repeat this timing.
    ASSERT_TRUE(sandbox.script_dialogs({R"({"fail":"Show"})", R"({"cancel":true})"}));
    EXPECT_EQ(with_token("acquire/file", R"({"appref":"a1"})").status, 500);
    EXPECT_EQ(
        with_token("acquire/file", R"({"appref":"a1"})").body,
        R"({"method":"acquire/file","status":"failure","appref":"a1","description":"no files selected"})")
        << i;
  }
}

TEST_F(Acquire, FilesThatFailPostTheirReasonAndTheTaskGoesOn) {
  start();
  reserve();
  // The middle page is built from raw TIFF tags. Tag 259 set to 8 selects Deflate, and its strip
  // of 0xFF bytes cannot be inflated, which gives the page-2 error expected below. Pages 1 and 3
  // are plain and decode.
  fixtures::page noise;
  noise.tags = {{256, 4, {64}}, {257, 4, {16}}, {258, 3, {8}},
                {259, 3, {8}},  {262, 3, {1}},  {278, 4, {16}}};
  noise.strips = {bytes(100, 0xFF)};
  std::string bad = file("bad.tif");
  fixtures::write_file(bad,
                       fixtures::build_tiff(false, {fixtures::plain_page(16, 2, bytes(4, 1)), noise,
                                                    fixtures::plain_page(16, 2, bytes(4, 3))})
                           .data);
  std::string notes = text_file("notes.txt");
  std::string image = png("fine.png", 1);
  ASSERT_TRUE(sandbox.script_dialogs({files_line({bad, notes, image})}));
  raw_http_answer answer = with_token("acquire/file", R"({"appref":"a1","multi_select":true})");
  EXPECT_EQ(answer.body,
            R"({"method":"acquire/file","status":"success","appref":"a1","filenames":)" +
                names_json({bad, notes, image}) + "}");
  EXPECT_EQ(next_event_line().value_or(""),
            R"({"method":"acquire/file","appref":"a1","status":"success"})");
  // The page field follows the page within the file (1, then 3), while the count skips the failed
  // page: 1, then 2.
  EXPECT_EQ(next_event_line().value_or(""), page_event("acquire/file", bad, 1, 1));
  EXPECT_EQ(next_event_line().value_or(""),
            R"({"method":"acquire/file","appref":"a1","data":{"filename":")" + bad +
                R"(","page":2,"error":"invalid tiff page, failed to decompress -11: ZIPDecode: )"
                R"(Decoding error at scanline 0, incorrect header check"}})");
  EXPECT_EQ(next_event_line().value_or(""), page_event("acquire/file", bad, 3, 2));
  // The text file fails its read as one page-1 error, and the next file still imports.
  EXPECT_EQ(next_event_line().value_or(""),
            R"({"method":"acquire/file","appref":"a1","data":{"filename":")" + notes +
                R"(","page":1,"error":"acquire_file pixRead failed"}})");
  EXPECT_EQ(next_event_line().value_or(""), page_event("acquire/file", image, 1, 3));
  EXPECT_EQ(next_event_line().value_or(""), completed("acquire/file", 3));
  EXPECT_NE(image_count().find(R"("image_count":3)"), std::string::npos);
}

// Long pages picked among small ones: a gray or colour page with a side longer than a JPEG may
// have is stored as PNG and comes back exact from image/get; one with a side longer than a PNG may
// have is refused for its page with why; every file has its own event, and the import goes on to
// the last file.
TEST_F(Acquire, LongPagesAmongSmallOnesAreStoredAndEveryFileHasItsEvent) {
  start();
  reserve();
  struct picked {
    const char* name;
    int width, height, depth;
    bool long_page;  // stored as PNG, exactly
  };
  // long_page rows have a side of at least 65535 pixels, beyond what a JPEG can carry. Their
  // expected stored type is checked below.
  const std::vector<picked> rows = {
      {"small.png", 20, 30, 8, false},          {"tall.png", 1, 65535, 8, true},
      {"tall_colour.png", 40, 90000, 32, true}, {"small2.png", 20, 31, 8, false},
      {"wide.png", 90000, 1, 8, true},          {"small_colour.png", 20, 32, 32, false},
      {"taller.png", 1, 65536, 8, true},        {"small3.png", 20, 33, 8, false},
  };
  std::vector<std::string> paths;
  std::vector<pdf_fixtures::pix_ptr> images;
  for (const picked& r : rows) {
    PIX* pix = pixCreate(r.width, r.height, r.depth);
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < r.width; ++x) {
        // v varies with both x and y, and each colour channel takes a different shift of v, so an
        // exact match on the way back tests every pixel.
        auto v = static_cast<l_uint32>(x * 7 + y * 13);
        pixSetPixel(pix, x, y,
                    r.depth == 32 ? (v & 0xFF) << L_RED_SHIFT | ((v >> 3) & 0xFF) << L_GREEN_SHIFT |
                                        ((v >> 6) & 0xFF) << L_BLUE_SHIFT
                                  : v & 0xFF);
      }
    // images keeps each page alive for the pixEqual check after the import.
    images.emplace_back(pix);
    paths.push_back(file(r.name));
    ASSERT_EQ(pixWrite(paths.back().c_str(), pix, IFF_PNG), 0) << r.name;
  }
  // A gray page of 1 x 1001000 whose strips all read the same 1000 bytes: decoded once and stored
  // anew, it is longer than a PNG may be. It comes before the last file.
  const std::string too_long = file("too_long.tif");
  fixtures::write_file(
      too_long, fixtures::build_tiff(false, {fixtures::gray_strips_at(1, 1001000, 1000, 1, 8, 1000,
                                                                      bytes(1000, 0x80))})
                    .data);
  // Inserting before the last element puts too_long between taller.png and small3.png.
  paths.insert(paths.end() - 1, too_long);
  ASSERT_TRUE(sandbox.script_dialogs({files_line(paths)}));
  raw_http_answer answer = with_token("acquire/file", R"({"appref":"a1","multi_select":true})");
  EXPECT_EQ(answer.body,
            R"({"method":"acquire/file","status":"success","appref":"a1","filenames":)" +
                names_json(paths) + "}");
  EXPECT_EQ(next_event_line().value_or(""),
            R"({"method":"acquire/file","appref":"a1","status":"success"})");
  // Every file has its own event, in the order picked.
  int stored = 0;
  // stored counts only the stored pages, so too_long's error event does not advance it.
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    if (path == too_long) {
      EXPECT_EQ(next_event_line(20000).value_or(""),
                R"({"method":"acquire/file","appref":"a1","data":{"filename":")" + path +
                    R"(","page":1,"error":"image too long to store: 1 x 1001000 pixels, a side )"
                    R"(longer than the 1000000 pixels a stored page may have"}})");
      continue;
    }
    EXPECT_EQ(next_event_line(20000).value_or(""), page_event("acquire/file", path, 1, ++stored));
  }
  EXPECT_EQ(next_event_line(20000).value_or(""), completed("acquire/file", stored));
  // All eight PNGs were stored, including those 65536 and 90000 pixels long, because only too_long
  // was refused.
  ASSERT_EQ(stored, static_cast<int>(rows.size()));
  // too_long stored no page, so image numbers 1 to 8 follow the row order.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].long_page) continue;
    SCOPED_TRACE(rows[i].name);
    raw_http_answer served = exchange(request("GET", "image/get?number=" + std::to_string(i + 1),
                                              {E2E_ORIGIN, "x-quillscan-token: " + token}));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.header("Content-Type").value_or(""), "image/png");
    pdf_fixtures::pix_ptr back(
        pixReadMem(reinterpret_cast<const l_uint8*>(served.body.data()), served.body.size()));
    ASSERT_NE(back, nullptr);
    l_int32 same = 0;
    // pixEqual returns 0 on success and sets same to 1 only when the pixels match exactly.
    ASSERT_EQ(pixEqual(back.get(), images[i].get(), &same), 0);
    EXPECT_TRUE(same);
  }
}

// With a PDF library loaded, a file that is neither an image nor a PDF keeps the text a caller may
// match, and says why after it: missing, empty, or a JPEG whose only flaw is one renumbered
// restart marker, which the reading process refuses as Leptonica does.
TEST_F(Acquire, FilesThatDoNotDecodeSayWhyAfterTheirText) {
  // The kit is linked before start, so the child runs with a PDF library loaded.
  ASSERT_TRUE(sandbox.link_kits({"libfolmera.so"}));
  start();
  reserve();
  std::string missing = file("gone.png");
  std::string empty = file("empty.png");
  fixtures::write_file(empty, bytes{});
  std::string restart = file("restart.jpg");
  // A valid JPEG with its first restart marker renumbered; the reason text of its refusal is
  // expected below.
  fixtures::write_file(
      restart, fixtures::with_first_restart_renumbered(fixtures::make_jpeg(64, 48, false, 1)));
  std::string image = png("fine.png", 1);
  ASSERT_TRUE(sandbox.script_dialogs({files_line({missing, empty, restart, image})}));
  raw_http_answer answer = with_token("acquire/file", R"({"appref":"a1","multi_select":true})");
  EXPECT_NE(answer.body.find(R"("status":"success")"), std::string::npos) << answer.body;
  EXPECT_EQ(next_event_line().value_or(""),
            R"({"method":"acquire/file","appref":"a1","status":"success"})");
  // Every refusal keeps the text "acquire_file pixRead failed && not pdf either: " and then adds
  // its reason.
  auto refused = [](const std::string& path, const std::string& reason) {
    return R"({"method":"acquire/file","appref":"a1","data":{"filename":")" + path +
           R"(","page":1,"error":"acquire_file pixRead failed && not pdf either: )" + reason +
           "\"}}";
  };
  EXPECT_EQ(next_event_line(20000).value_or(""),
            refused(missing, "the file is missing (2) The system cannot find the file specified."));
  EXPECT_EQ(next_event_line(20000).value_or(""), refused(empty, "the file is empty"));
  EXPECT_EQ(next_event_line(20000).value_or(""),
            refused(restart, "the JPEG data are corrupt (found marker 0xd3 instead of RST0)"));
  // The only file that decodes is stored as image 1.
  EXPECT_EQ(next_event_line(20000).value_or(""), page_event("acquire/file", image, 1, 1));
  EXPECT_EQ(next_event_line(20000).value_or(""), completed("acquire/file", 1));
}

// importedimage/get sends the file itself under the type of its own bytes, for every format an
// import takes, whatever its pages were stored as (a colour PNG's page is a JPEG, a 1-bit BMP's or
// GIF's a PNG).
TEST_F(Acquire, ImportedFilesAreServedUnderTheirOwnType) {
  ASSERT_TRUE(sandbox.link_kits({"libfolmera.so"}));
  start();
  reserve();
  pdf_fixtures::pix_ptr colour = pdf_fixtures::gradient_page(48, 32, true);
  pdf_fixtures::pix_ptr gray = pdf_fixtures::gradient_page(48, 32, false);
  pdf_fixtures::pix_ptr bitonal = pdf_fixtures::bitonal_page(200, 120, 3);
  // The colour page quantised to a colormap gives GIF a palette image; the call returns null when
  // it fails.
  pdf_fixtures::pix_ptr palette(pixConvertRGBToColormap(colour.get(), 1));
  ASSERT_NE(palette, nullptr);
  // The returned writer keeps a raw pointer, so the pix_ptrs above must outlive the rows that use
  // it.
  auto write_as = [](PIX* pix, int format) {
    return
        [pix, format](const std::string& path) { return pixWrite(path.c_str(), pix, format) == 0; };
  };
  struct row {
    const char* name;
    std::function<bool(const std::string&)> write;
    const char* content_type;
  };
  const std::vector<row> rows = {
      {"colour.png", write_as(colour.get(), IFF_PNG), "image/png"},
      {"bitonal.png", write_as(bitonal.get(), IFF_PNG), "image/png"},
      {"colour.jpg", write_as(colour.get(), IFF_JFIF_JPEG), "image/jpeg"},
      {"gray.jpg", write_as(gray.get(), IFF_JFIF_JPEG), "image/jpeg"},
      {"bitonal.tif", write_as(bitonal.get(), IFF_TIFF_G4), "image/tiff"},
      {"colour.bmp", write_as(colour.get(), IFF_BMP), "image/bmp"},
      {"bitonal.bmp", write_as(bitonal.get(), IFF_BMP), "image/bmp"},
      {"palette.gif", write_as(palette.get(), IFF_GIF), "image/gif"},
      {"bitonal.gif", write_as(bitonal.get(), IFF_GIF), "image/gif"},
      {"colour.ppm", write_as(colour.get(), IFF_PNM), "image/x-portable-anymap"},
      {"colour.webp", write_as(colour.get(), IFF_WEBP), "image/webp"},
      {"colour.jp2",
       [&](const std::string& path) {
         return pixWriteJp2k(path.c_str(), colour.get(), 34, 0, 0, 0) == 0;
       },
       "image/jp2"},
      {"colour.j2k",
       [&](const std::string& path) {
         // Written through a stream with the J2K codec, this is a bare codestream rather than a
         // JP2 file, and it is expected back as image/j2c.
         std::FILE* out = std::fopen(path.c_str(), "wb");
         if (out == nullptr) return false;
         bool written = pixWriteStreamJp2k(out, colour.get(), 34, 0, L_J2K_CODEC, 0, 0) == 0;
         // A failed close counts as a failed write, because data may still be unflushed until
         // then.
         return std::fclose(out) == 0 && written;
       },
       "image/j2c"},
      {"colour.spix", write_as(colour.get(), IFF_SPIX), "application/octet-stream"},
      {"images.pdf",
       [](const std::string& path) {
         pdf_fixtures::write_file(path, pdf_fixtures::images_pdf({{24, 16}}));
         return true;
       },
       "application/pdf"},
  };
  std::vector<std::string> paths;
  for (const row& r : rows) {
    paths.push_back(file(r.name));
    ASSERT_TRUE(r.write(paths.back())) << r.name;
  }
  ASSERT_TRUE(sandbox.script_dialogs({files_line(paths)}));
  raw_http_answer answer = with_token("acquire/file", R"({"appref":"a1","multi_select":true})");
  ASSERT_EQ(answer.status, 200);
  ASSERT_NE(answer.body.find(R"("status":"success")"), std::string::npos) << answer.body;
  std::vector<std::string> events;
  // Reads until the completed event. Forty lines is a cap above the seventeen expected here: one
  // status, fifteen page events and the completed event.
  for (int i = 0; i < 40; ++i) {
    std::optional<std::string> line = next_event_line(20000);
    ASSERT_TRUE(line.has_value());
    events.push_back(*line);
    if (line->find(R"("status":"completed")") != std::string::npos) break;
  }
  // One page from each file, in order: every file was imported.
  ASSERT_EQ(events.back(), completed("acquire/file", static_cast<int>(rows.size())));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // importedimage/get number i + 1 is rows[i]'s file, since the completed event shows every file
    // gave one page in order.
    raw_http_answer served =
        exchange(request("GET", "importedimage/get?number=" + std::to_string(i + 1),
                         {E2E_ORIGIN, "x-quillscan-token: " + token}));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.header("Content-Type").value_or(""), rows[i].content_type);
    EXPECT_TRUE(served.body == read_file(paths[i]))
        << served.body.size() << " bytes, the file " << read_file(paths[i]).size();
  }
}

// A task the TWAIN thread's window cannot take (the platform's post made to fail) is reported as a
// failed import: after the request's own status, an error event for each file with the reason,
// then the completed event; the page never waits for a task that will not run.
TEST_F(Acquire, ATaskThatCannotBePostedEndsAsAFailedImport) {
  // The environment makes the child's post fail for the message numbers listed; the expected error
  // texts name the same numbers.
  start({{"QUILL_SCAN_TEST_FAIL_POST", "1025,1026"}});
  reserve();
  std::string a = png("a.png");
  std::string b = png("b.png", 1);
  // The files answer goes to acquire/file and the folder answer to acquire/folder; the files
  // folder holds exactly a.png and b.png.
  ASSERT_TRUE(sandbox.script_dialogs({files_line({a, b}), "{\"folder\":\"" + files_ + "\"}"}));
  struct row {
    const char* method;
    const char* body;
    std::string answer_rest;  // the answer after its envelope
    const char* text;
  };
  const row rows[] = {
      {"acquire/file", R"({"appref":"a1","multi_select":true})",
       R"("filenames":)" + names_json({a, b}) + "}",
       "acquirefile_request error posting task message 1025"},
      {"acquire/folder", R"({"appref":"a1"})",
       R"("folder":")" + files_ + R"(","filenames":)" + names_json({a, b}) + "}",
       "acquirefolder_request error posting task message 1026"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.method);
    const std::string method = r.method;
    // The expected text is the post's own text followed by the platform's error text.
    const std::string text =
        std::string(r.text) +
        " (8) Not enough memory resources are available to process this command.";
    EXPECT_EQ(with_token(method, r.body).body,
              R"({"method":")" + method + R"(","status":"success","appref":"a1",)" + r.answer_rest);
    EXPECT_EQ(next_event_line().value_or(""),
              R"({"method":")" + method + R"(","appref":"a1","status":"success"})");
    // Each file gets an error event with no page, in order, and the completed event reports 0.
    for (const std::string& path : {a, b})
      EXPECT_EQ(next_event_line().value_or(""), R"({"method":")" + method +
                                                    R"(","appref":"a1","data":{"filename":")" +
                                                    path + R"(","error":")" + text + "\"}}");
    EXPECT_EQ(next_event_line().value_or(""), completed(r.method, 0));
    // The same text must also reach the error log, which is written apart from the answer and so
    // is polled.
    EXPECT_TRUE(wait_until(
        [&] {
          for (const std::string& name : files_in(sandbox.log_folder("errors")))
            if (read_file(sandbox.log_folder("errors") + "/" + name).find(text) !=
                std::string::npos)
              return true;
          return false;
        },
        5000));
  }
  EXPECT_NE(image_count().find(R"("image_count":0)"), std::string::npos);
}

// importedimage/get sends only the file that was imported. A pipe put in its place is answered at
// once with the reason, never waited on: info is answered meanwhile, and the release after. A link
// to a text of the same size is refused too, never sent under the picture's type.
TEST_F(Acquire, AnImportedFileReplacedIsRefusedAtOnce) {
  start();
  reserve();
  std::string piped = png("piped.png");
  std::string linked = png("linked.png");
  ASSERT_TRUE(sandbox.script_dialogs({files_line({piped, linked})}));
  EXPECT_EQ(with_token("acquire/file", R"({"appref":"a1","multi_select":true})").body,
            R"({"method":"acquire/file","status":"success","appref":"a1","filenames":)" +
                names_json({piped, linked}) + "}");
  EXPECT_EQ(next_event_line().value_or(""),
            R"({"method":"acquire/file","appref":"a1","status":"success"})");
  EXPECT_EQ(next_event_line(20000).value_or(""), page_event("acquire/file", piped, 1, 1));
  EXPECT_EQ(next_event_line(20000).value_or(""), page_event("acquire/file", linked, 1, 2));
  EXPECT_EQ(next_event_line(20000).value_or(""), completed("acquire/file", 2));

  // The text file has the same size as linked.png, so its size alone does not differ from the
  // import's.
  std::string notes = file("notes.txt");
  fixtures::write_file(notes, bytes(std::filesystem::file_size(linked), 'n'));
  std::filesystem::remove(piped);
  // A named pipe takes the place of piped.png under the same path.
  ASSERT_EQ(mkfifo(piped.c_str(), 0600), 0);
  std::filesystem::remove(linked);
  std::filesystem::create_symlink(notes, linked);

  auto imported_get = [&](int number) {
    return http_exchange(sandbox.port(),
                         request("GET", "importedimage/get?number=" + std::to_string(number),
                                 {E2E_ORIGIN, "x-quillscan-token: " + token}));
  };
  auto refusal = [](const std::string& path, const char* reason) {
    return R"({"method":"importedimage/get","status":"failure","description":"the imported file )" +
           path + reason + R"("})";
  };
  // The get of the pipe runs on another thread. info, which needs no token, is sent meanwhile and
  // must be answered.
  auto piped_answer = std::async(std::launch::async, [&] { return imported_get(1); });
  std::optional<raw_http_answer> info =
      http_exchange(sandbox.port(), request("GET", "info", {E2E_ORIGIN}));
  ASSERT_TRUE(info.has_value()) << "info was not answered";
  EXPECT_EQ(info->status, 200);
  EXPECT_NE(info->body.find(R"("method":"info","status":"success")"), std::string::npos)
      << info->body;
  std::optional<raw_http_answer> piped_got = piped_answer.get();
  ASSERT_TRUE(piped_got.has_value()) << "importedimage/get of the pipe was not answered";
  // The refusal is a 200 answer with a JSON failure body, not an HTTP error.
  EXPECT_EQ(piped_got->status, 200);
  EXPECT_EQ(piped_got->header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(piped_got->body, refusal(piped, " is no longer a regular file"));
  EXPECT_EQ(next_event_line().value_or(""), R"({"method":"importedimage/get","status":"failure"})");

  // The symlink resolves to a regular file of the same size, yet the get is refused as changed.
  std::optional<raw_http_answer> linked_got = imported_get(2);
  ASSERT_TRUE(linked_got.has_value());
  EXPECT_EQ(linked_got->body, refusal(linked, " has changed since its import"));
  EXPECT_EQ(next_event_line().value_or(""), R"({"method":"importedimage/get","status":"failure"})");

  // release still succeeds after both refusals.
  EXPECT_EQ(exchange(request("POST", "release", {E2E_ORIGIN, "x-quillscan-token: " + token})).body,
            R"({"method":"release","status":"success"})");
}

// A file whose path is too long to import is found, named in the answer and refused with its
// reason; the file beside it comes. A name of 255 bytes is a valid name, and its path is longer
// than the 259 bytes an import takes.
TEST_F(Acquire, FolderFileWithAPathTooLongIsNamedAndRefusedWithItsReason) {
  start();
  reserve();
  std::string ordinary = png("long/b.png");
  // 251 'a's plus ".png" make a 255-byte name.
  std::string long_name = file("long/" + std::string(251, 'a') + ".png");
  ASSERT_EQ(std::filesystem::path(long_name).filename().string().size(), 255u);
  std::filesystem::copy_file(ordinary, long_name);
  // The whole path is longer than 259 bytes.
  ASSERT_GT(long_name.size(), 259u);
  ASSERT_TRUE(sandbox.script_dialogs({"{\"folder\":\"" + file("long") + "\"}"}));
  // The long name sorts before b.png, so it is named and refused first; b.png is still stored as
  // image 1.
  EXPECT_EQ(with_token("acquire/folder", R"({"appref":"a1"})").body,
            R"({"method":"acquire/folder","status":"success","appref":"a1","folder":")" +
                file("long") + R"(","filenames":)" + names_json({long_name, ordinary}) + "}");
  EXPECT_EQ(next_event_line().value_or(""),
            R"({"method":"acquire/folder","appref":"a1","status":"success"})");
  // The refusal has no page field; the error carries the path-too-long text.
  EXPECT_EQ(next_event_line(20000).value_or(""),
            R"({"method":"acquire/folder","appref":"a1","data":{"filename":")" + long_name +
                R"(","error":"The filename or extension is too long."}})");
  EXPECT_EQ(next_event_line(20000).value_or(""), page_event("acquire/folder", ordinary, 1, 1));
  EXPECT_EQ(next_event_line(20000).value_or(""), completed("acquire/folder", 1));
  EXPECT_NE(image_count().find(R"("image_count":1)"), std::string::npos);
}

// A folder whose own path is 260 bytes or longer is answered as any folder is: named whole with
// its files, each of them refused with the reason acquire/file gives a path too long to import.
TEST_F(Acquire, FolderWithAPathTooLongIsAnsweredAndItsFilesRefusedWithTheReason) {
  start();
  reserve();
  const std::string base = file("deep");
  // Both lengths are past 259 bytes, one of them far past it.
  for (size_t length : {size_t{260}, size_t{1000}}) {
    // Names of at most 200 bytes, the last one making the path exactly `length` bytes long.
    std::string folder = base + std::to_string(length);
    while (folder.size() + 1 + 200 < length) folder += "/" + std::string(100, 'd');
    // The last name fills the path to exactly length bytes. For example, with a 50-byte base and
    // length 260, one 100-byte name is added (151 bytes, since 151 + 201 is not below 260), and
    // the last name is 260 - 151 - 1 = 108 'e's.
    folder += "/" + std::string(length - folder.size() - 1, 'e');
    ASSERT_EQ(folder.size(), length);
    std::filesystem::create_directories(folder);
    const std::string image = folder + "/a.png";
    // plain.png is rewritten in the files folder on each round and copied in with overwrite
    // allowed.
    std::filesystem::copy_file(png("plain.png"), image,
                               std::filesystem::copy_options::overwrite_existing);
    SCOPED_TRACE("a folder of " + std::to_string(length) + " bytes");
    ASSERT_TRUE(sandbox.script_dialogs({"{\"folder\":\"" + folder + "\"}"}));
    raw_http_answer answer = with_token("acquire/folder", R"({"appref":"a1"})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body,
              R"({"method":"acquire/folder","status":"success","appref":"a1","folder":")" + folder +
                  R"(","filenames":)" + names_json({image}) + "}");
    EXPECT_EQ(next_event_line().value_or(""),
              R"({"method":"acquire/folder","appref":"a1","status":"success"})");
    // The folder's only file is refused with the path-too-long text, and the task completes with
    // 0.
    EXPECT_EQ(next_event_line(20000).value_or(""),
              R"({"method":"acquire/folder","appref":"a1","data":{"filename":")" + image +
                  R"(","error":"The filename or extension is too long."}})");
    EXPECT_EQ(next_event_line(20000).value_or(""), completed("acquire/folder", 0));
  }
  EXPECT_NE(image_count().find(R"("image_count":0)"), std::string::npos);
}

// A folder's pipes are refused without being opened, each with its event at once (not after the
// wait for a reading process that does no work, whose text would say so), and the files beside
// them come.
TEST_F(Acquire, FolderPipesArePostedAsNotRegularFilesAndTheRestComes) {
  start();
  reserve();
  std::string image = png("mixed/b.png");
  std::string first = file("mixed/a.pipe");
  std::string last = file("mixed/c.pipe");
  // Two named pipes are placed around a regular PNG.
  for (const std::string& pipe : {first, last}) ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_TRUE(sandbox.script_dialogs({"{\"folder\":\"" + file("mixed") + "\"}"}));
  // The answer names the pipes too, in sorted order: a.pipe, b.png, c.pipe.
  EXPECT_EQ(with_token("acquire/folder", R"({"appref":"a1"})").body,
            R"({"method":"acquire/folder","status":"success","appref":"a1","folder":")" +
                file("mixed") + R"(","filenames":)" + names_json({first, image, last}) + "}");
  auto not_regular = [](const std::string& path) {
    return R"({"method":"acquire/folder","appref":"a1","data":{"filename":")" + path +
           R"(","error":"not a regular file"}})";
  };
  EXPECT_EQ(next_event_line().value_or(""),
            R"({"method":"acquire/folder","appref":"a1","status":"success"})");
  // Each pipe's refusal comes in folder order, with no page, and the PNG between them is stored as
  // image 1.
  EXPECT_EQ(next_event_line(20000).value_or(""), not_regular(first));
  EXPECT_EQ(next_event_line(20000).value_or(""), page_event("acquire/folder", image, 1, 1));
  EXPECT_EQ(next_event_line(20000).value_or(""), not_regular(last));
  EXPECT_EQ(next_event_line(20000).value_or(""), completed("acquire/folder", 1));
  EXPECT_NE(image_count().find(R"("image_count":1)"), std::string::npos);
}

}  // namespace
