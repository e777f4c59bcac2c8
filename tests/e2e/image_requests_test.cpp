// The requests on pages, imported files and outputs against the running child.
#include "tests/documents/page_images.h"
#include "tests/documents/rewrite_in_place.h"
#include "tests/e2e/reservation_fixture.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

class ImageRequestsE2E : public reservation_fixture {
 protected:
  raw_http_answer get(const std::string& path_and_query) {
    return exchange(request("GET", path_and_query, {E2E_ORIGIN, "x-quillscan-token: " + token}));
  }

  // Whether the access log comes to hold the text (the line is written after the answer), as far
  // as its field keeps it: 63 characters.
  bool access_log_holds(const std::string& text) {
    std::string kept = text.substr(0, 63);
    return wait_until([&] { return access_log_text().find(kept) != std::string::npos; }, 5000);
  }

  // Starts the child with the settings, reserves and imports the files with acquire/file, up to
  // its completed event.
  void import_files(const std::vector<std::string>& paths, const env_list& env = {}) {
    std::string picked;
    for (const std::string& path : paths) picked += (picked.empty() ? "\"" : ",\"") + path + "\"";
    ASSERT_TRUE(sandbox.script_dialogs({R"({"files":[)" + picked + "]}"}));
    start(env);
    reserve();
    raw_http_answer acquire = with_token("acquire/file", R"({"multi_select":true})");
    ASSERT_EQ(acquire.status, 200);
    ASSERT_NE(acquire.body.find(R"("status":"success")"), std::string::npos) << acquire.body;
    bool completed = false;
    for (int i = 0; i < 20 && !completed; ++i) {
      std::optional<std::string> line = next_event_line(20000);
      ASSERT_TRUE(line.has_value());
      completed = line->find(R"("method":"acquire/file")") != std::string::npos &&
                  line->find(R"("status":"completed")") != std::string::npos;
    }
    ASSERT_TRUE(completed);
  }

  // Whether the error log comes to hold the text.
  bool error_log_holds(const std::string& text) {
    return wait_until(
        [&] {
          std::string log;
          for (const std::string& name : files_in(sandbox.log_folder("errors")))
            log += read_file(sandbox.log_folder("errors") + "/" + name);
          return log.find(text) != std::string::npos;
        },
        5000);
  }
};

// The bytes with one of them changed.
std::string with_byte_changed(std::string bytes, size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
  return bytes;
}

// What the error log says of an imported file whose bytes are not the import's.
std::string bytes_differ(const std::string& path) {
  return "the imported file " + path +
         " has changed since its import: the bytes read to send it differ from those imported, "
         "and its last piece is not sent";
}

TEST_F(ImageRequestsE2E, OutputGetOfUnknownAndBlankNames) {
  start();
  reserve();
  raw_http_answer unknown = get("output/get?name=nosuch&base64=false");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(
      unknown.body,
      R"({"method":"output/get","status":"failure","description":"output name is not valid"})");
  raw_http_answer with_appref = get("output/get?name=nosuch&base64=true&appref=a7");
  EXPECT_EQ(
      with_appref.body,
      R"({"method":"output/get","status":"failure","appref":"a7","description":"output name is not valid"})");
  raw_http_answer blank = get("output/get?name=&base64=false");
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(blank.body,
            R"({"method":"output/get","status":"error","error":"getoutput name cannot be blank"})");
  raw_http_answer no_base64 = get("output/get?name=out1");
  EXPECT_EQ(
      no_base64.body,
      R"({"method":"output/get","status":"error","error":"parse_querystring_request request output/get missing element(s) : base64"})");
}

TEST_F(ImageRequestsE2E, ImportedImageInfoWithoutImports) {
  start();
  reserve();
  raw_http_answer all = get("importedimage/info?number=-1");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, R"({"method":"importedimage/info","status":"success","filenames":[]})");
  raw_http_answer zero = get("importedimage/info?number=0");
  EXPECT_EQ(zero.status, 500);
  EXPECT_EQ(zero.reason, "Internal Error");
  EXPECT_EQ(zero.body, "");
  EXPECT_TRUE(access_log_holds("importedimage/info : number cannot be <= 0"));
  raw_http_answer first = get("importedimage/get?number=1");
  EXPECT_EQ(first.status, 500);
  EXPECT_TRUE(access_log_holds("importedimage/get : invalid number"));
  raw_http_answer level = get("importedimage/info?number=-1&level=BlackPixelCount");
  EXPECT_EQ(
      level.body,
      R"({"method":"importedimage/info","status":"error","error":"imageinfo_level : BlackPixelCount is not a valid level"})");
}

TEST_F(ImageRequestsE2E, ThumbnailValidationWithoutPages) {
  start();
  reserve();
  raw_http_answer none = get("image/thumbnail?number=1&size=50");
  EXPECT_EQ(
      none.body,
      R"({"method":"image/thumbnail","status":"error","error":"image/thumbnail invalid number"})");
  raw_http_answer bare = get("image/thumbnail");
  EXPECT_EQ(bare.status, 500);
}

// Three pages imported with acquire/file: a 1-bit 100 x 80 PNG (stored as PNG), a 1-bit A4 G4
// TIFF at 300 dpi (stored as TIFF) and a colour 100 x 80 JPEG (stored as JPEG).
class ImagePagesE2E : public ImageRequestsE2E {
 protected:
  void SetUp() override {
    ImageRequestsE2E::SetUp();
    png_path = sandbox.root() + "/b1.png";
    tiff_path = sandbox.root() + "/a4.tif";
    jpeg_path = sandbox.root() + "/c.jpg";
    a4 = bitonal_page(2480, 3508);
    ASSERT_EQ(pixWrite(png_path.c_str(), bitonal_page(100, 80).get(), IFF_PNG), 0);
    ASSERT_EQ(pixWrite(tiff_path.c_str(), a4.get(), IFF_TIFF_G4), 0);
    ASSERT_EQ(pixWrite(jpeg_path.c_str(), colour_page(100, 80).get(), IFF_JFIF_JPEG), 0);
    import_files({png_path, tiff_path, jpeg_path}, start_env);
  }

  env_list start_env;  // the service's own settings, for a test that holds its work
  std::string png_path;
  std::string tiff_path;
  std::string jpeg_path;
  unique_pix a4;
};

TEST_F(ImagePagesE2E, CountAndGet) {
  EXPECT_EQ(
      get("image/count").body,
      R"({"method":"image/count","status":"success","image_count":3,"scanner_enabled":false,"scan_session_count":0})");
  EXPECT_EQ(
      get("image/get?number=0").body,
      R"({"method":"image/get","status":"error","error":"image/get : number cannot be <= 0"})");
  EXPECT_EQ(get("image/get?number=4").body,
            R"({"method":"image/get","status":"error","error":"image/get invalid number"})");
  raw_http_answer bare = get("image/get");
  EXPECT_EQ(bare.status, 500);
  EXPECT_EQ(bare.reason, "Internal Error");

  raw_http_answer tiff = get("image/get?number=2");
  ASSERT_EQ(tiff.status, 200);
  EXPECT_EQ(tiff.header("Content-Type").value_or(""), "image/png");
  EXPECT_EQ(tiff.header("Content-Length").value_or(""), std::to_string(tiff.body.size()));
  // An answer sent in pieces (the imported file: pieces of 4096 bytes) ends its connection and
  // says so in its head; an answer of one piece (the page above) keeps it.
  raw_http_answer file = get("importedimage/get?number=2");
  ASSERT_GT(file.body.size(), 4096u);
  EXPECT_EQ(file.header("Connection").value_or(""), "close");
  EXPECT_FALSE(tiff.header("Connection").has_value());
  unique_pix page = decode(tiff.body);
  ASSERT_NE(page, nullptr);
  l_int32 same = 0;
  ASSERT_EQ(pixEqual(page.get(), a4.get(), &same), 0);
  EXPECT_EQ(same, 1);
}

TEST_F(ImagePagesE2E, Thumbnails) {
  EXPECT_EQ(
      get("image/thumbnail?number=1&size=29").body,
      R"({"method":"image/thumbnail","status":"error","error":"thumbnail_request size cannot be less than 30"})");
  EXPECT_EQ(
      get("image/thumbnail?number=1&size=121").body,
      R"({"method":"image/thumbnail","status":"error","error":"thumbnail_request size cannot be greater than 120"})");
  raw_http_answer png = get("image/thumbnail?number=1&size=120");
  EXPECT_EQ(png.header("Content-Type").value_or(""), "image/png");
  raw_http_answer stored = get("image/get?number=1");
  EXPECT_EQ(stored.header("Content-Type").value_or(""), "image/png");
  EXPECT_EQ(png.body, stored.body);

  raw_http_answer jpeg = get("image/thumbnail?number=3&size=120");
  EXPECT_EQ(jpeg.header("Content-Type").value_or(""), "image/jpeg");
  EXPECT_EQ(jpeg.header("Content-Length").value_or(""), std::to_string(jpeg.body.size()));
  unique_pix colour = decode(jpeg.body);
  ASSERT_NE(colour, nullptr);
  EXPECT_EQ(pixGetWidth(colour.get()), 100);
  EXPECT_EQ(pixGetHeight(colour.get()), 80);

  raw_http_answer small = get("image/thumbnail?number=2&size=100");
  EXPECT_EQ(small.header("Content-Type").value_or(""), "image/jpeg");
  std::string path = sandbox.root() + "/thumb.jpg";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fwrite(small.body.data(), 1, small.body.size(), file);
  std::fclose(file);
  // djpeg reads it: an 8-bit gray image of about 70 x 100.
  std::FILE* pipe = popen(("djpeg -pnm '" + path + "' | head -c 15").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char head[32] = {};
  size_t n = std::fread(head, 1, sizeof head - 1, pipe);
  EXPECT_EQ(pclose(pipe), 0);
  std::smatch match;
  std::string header(head, n);
  ASSERT_TRUE(std::regex_search(header, match, std::regex(R"(^P5\s+(\d+)\s+(\d+)\s+255)")))
      << header;
  EXPECT_NEAR(std::stoi(match[1]), 70, 2);
  EXPECT_NEAR(std::stoi(match[2]), 100, 2);
}

TEST_F(ImagePagesE2E, InfoAndItsLevel) {
  raw_http_answer jpeg = get("image/get?number=3");
  ASSERT_EQ(jpeg.status, 200);
  std::string size = jpeg.header("Content-Length").value_or("?");
  raw_http_answer level = get("image/info?number=3&level=blackpixelcount");
  std::string tail = R"("imagedata_size":)" + size + R"(,"blackpercent":-1.000000})";
  ASSERT_GE(level.body.size(), tail.size());
  EXPECT_EQ(level.body.substr(level.body.size() - tail.size()), tail) << level.body;
  raw_http_answer plain = get("image/info?number=3");
  EXPECT_EQ(plain.body.find("blackpercent"), std::string::npos) << plain.body;
  EXPECT_NE(plain.body.find(R"("imagedata_size":)" + size + "}"), std::string::npos) << plain.body;
  EXPECT_EQ(
      get("image/info?number=3&level=BlackPixelCount").body,
      R"({"method":"image/info","status":"error","error":"imageinfo_level : BlackPixelCount is not a valid level"})");
  raw_http_answer bitonal = get("image/info?number=2&level=blackpixelcount");
  EXPECT_EQ(bitonal.status, 500);
  EXPECT_TRUE(access_log_holds("quillscan_imageinfo error failed to get the black pixel count"));
}

TEST_F(ImagePagesE2E, ImportedImages) {
  auto size_of = [](const std::string& path) { return std::to_string(read_file(path).size()); };
  EXPECT_EQ(get("importedimage/info?number=-1").body,
            R"({"method":"importedimage/info","status":"success","filenames":[)"
            R"({"fileindex":1,"filename":")" +
                png_path + R"(","imagecount":1,"filesize":)" + size_of(png_path) + "}," +
                R"({"fileindex":2,"filename":")" + tiff_path + R"(","imagecount":1,"filesize":)" +
                size_of(tiff_path) + "}," + R"({"fileindex":3,"filename":")" + jpeg_path +
                R"(","imagecount":1,"filesize":)" + size_of(jpeg_path) + "}]}");
  EXPECT_EQ(get("importedimage/info?number=2").body,
            R"({"method":"importedimage/info","status":"success","filename":")" + tiff_path +
                R"(","imagecount":1,"filesize":)" + size_of(tiff_path) + R"(,"imagedata_size":0})");
  EXPECT_EQ(get("importedimage/info?number=0").status, 500);
  EXPECT_TRUE(access_log_holds("importedimage/info : number cannot be <= 0"));

  std::string bytes = read_file(tiff_path);
  raw_http_answer tiff = get("importedimage/get?number=2");
  EXPECT_EQ(tiff.status, 200);
  EXPECT_EQ(tiff.header("Content-Type").value_or(""), "image/tiff");
  EXPECT_TRUE(tiff.body == bytes) << tiff.body.size() << " bytes, the file " << bytes.size();

  // A change of the file's description alone leaves its bytes as they were: it is still sent.
  ASSERT_EQ(chmod(tiff_path.c_str(), 0400), 0);
  ASSERT_EQ(link(tiff_path.c_str(), (tiff_path + ".second").c_str()), 0);
  raw_http_answer described = get("importedimage/get?number=2");
  EXPECT_EQ(described.status, 200);
  EXPECT_TRUE(described.body == bytes) << described.body.size() << " bytes";
  ASSERT_EQ(chmod(tiff_path.c_str(), 0600), 0);

  // Rewritten in place to other bytes of the same size, its last write set back: the bytes sent
  // are held to those imported, and the answer is cut before its last piece.
  ASSERT_GT(bytes.size(), 2u * 4096u);
  const std::string rewritten = with_byte_changed(bytes, bytes.size() - 10);
  ASSERT_NO_FATAL_FAILURE(rewrite_in_place(tiff_path, rewritten));
  raw_http_answer cut = get("importedimage/get?number=2");
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.header("Content-Length").value_or(""), std::to_string(bytes.size()));
  EXPECT_TRUE(cut.closed);
  EXPECT_LT(cut.body.size(), bytes.size());
  EXPECT_TRUE(cut.body == bytes.substr(0, cut.body.size()));
  EXPECT_TRUE(error_log_holds(bytes_differ(tiff_path)));
  // Its own bytes written back: it is sent whole again.
  ASSERT_NO_FATAL_FAILURE(rewrite_in_place(tiff_path, bytes));
  EXPECT_TRUE(get("importedimage/get?number=2").body == bytes);

  // A file changed in size or gone since its import is not sent: a failure that says why.
  const std::string refused =
      R"({"method":"importedimage/get","status":"failure","description":"the imported file )" +
      tiff_path;
  ASSERT_EQ(truncate(tiff_path.c_str(), static_cast<off_t>(bytes.size() / 2)), 0);
  EXPECT_EQ(get("importedimage/get?number=2").body, refused + R"( has changed since its import"})");
  ASSERT_EQ(unlink(tiff_path.c_str()), 0);
  raw_http_answer gone = get("importedimage/get?number=2");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body.rfind(refused + " cannot be opened: (2) ", 0), 0u) << gone.body;
  // The other imports are still served.
  std::string png = read_file(png_path);
  EXPECT_EQ(get("importedimage/get?number=1").body, png);
  EXPECT_EQ(get("importedimage/get?number=3").body, read_file(jpeg_path));

  // A file of one piece rewritten in place: that piece is its last, held to the digest before
  // anything is sent, and the file is refused as changed.
  ASSERT_LE(png.size(), 4096u);
  ASSERT_NO_FATAL_FAILURE(rewrite_in_place(png_path, with_byte_changed(png, png.size() / 2)));
  raw_http_answer refused_piece = get("importedimage/get?number=1&appref=p1");
  EXPECT_EQ(refused_piece.status, 200);
  EXPECT_EQ(refused_piece.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(
      refused_piece.body,
      R"({"method":"importedimage/get","status":"failure","appref":"p1","description":"the imported file )" +
          png_path + R"( has changed since its import"})");
  // Its own bytes written back: it is sent again.
  ASSERT_NO_FATAL_FAILURE(rewrite_in_place(png_path, png));
  raw_http_answer restored = get("importedimage/get?number=1");
  EXPECT_EQ(restored.header("Content-Type").value_or(""), "image/png");
  EXPECT_EQ(restored.body, png);
}

// Files of one piece (up to 4096 bytes) and of two, rewritten in place to their size, their last
// write set back: a file of one piece is held to its digest before anything is sent and refused
// as changed; a larger one is cut before its last piece. Unchanged, each comes whole.
TEST_F(ImageRequestsE2E, ImportedFileOfOnePieceChangedIsRefusedBeforeAnythingIsSent) {
  // A small TIFF page padded to the size: what follows its page is not read as part of it.
  const std::string page = tiff_of(bitonal_page(100, 80).get(), IFF_TIFF_G4);
  ASSERT_FALSE(page.empty());
  ASSERT_LT(page.size(), 4095u);
  const size_t sizes[] = {4095, 4096, 4097};
  std::vector<std::string> paths;
  std::vector<std::string> files;
  for (size_t size : sizes) {
    paths.push_back(sandbox.root() + "/padded" + std::to_string(size) + ".tif");
    files.push_back(page + std::string(size - page.size(), '\0'));
    std::FILE* file = std::fopen(paths.back().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(files.back().data(), 1, size, file), size);
    ASSERT_EQ(std::fclose(file), 0);
  }
  ASSERT_NO_FATAL_FAILURE(import_files(paths));
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const std::string number = std::to_string(i + 1);
    raw_http_answer whole = get("importedimage/get?number=" + number);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Content-Type").value_or(""), "image/tiff");
    EXPECT_TRUE(whole.body == files[i]) << whole.body.size() << " bytes";

    ASSERT_NO_FATAL_FAILURE(
        rewrite_in_place(paths[i], with_byte_changed(files[i], files[i].size() - 1)));
    raw_http_answer changed = get("importedimage/get?number=" + number);
    EXPECT_EQ(changed.status, 200);
    if (files[i].size() <= 4096) {
      EXPECT_EQ(changed.header("Content-Type").value_or(""), "application/json");
      EXPECT_EQ(
          changed.body,
          R"({"method":"importedimage/get","status":"failure","description":"the imported file )" +
              paths[i] + R"( has changed since its import"})");
    } else {
      EXPECT_EQ(changed.header("Content-Length").value_or(""), std::to_string(files[i].size()));
      EXPECT_TRUE(changed.closed);
      EXPECT_TRUE(changed.body == files[i].substr(0, 4096)) << changed.body.size() << " bytes";
      EXPECT_TRUE(error_log_holds(bytes_differ(paths[i])));
    }
  }
}

// A file changed while importedimage/get sends it, between its pieces (the service held there):
// bytes changed ahead of what went, or a file cut short, never reach the client whole; a change of
// the bytes that went already does not touch what was imported, and the answer comes whole.
struct during_send_case {
  const char* name;
  // What is done to the file while its second piece waits to be read.
  std::function<void(const std::string& path, const std::string& bytes)> change;
  bool whole;
  bool bytes_differ;  // the error log says the bytes read differ from those imported
};

void PrintTo(const during_send_case& c, std::ostream* out) { *out << c.name; }

class ImportedFileChangedWhileSentE2E : public ImagePagesE2E,
                                        public ::testing::WithParamInterface<during_send_case> {
 protected:
  ImportedFileChangedWhileSentE2E() {
    start_env = {{"QUILL_SCAN_TEST_HOLD", "imported_piece_reading"}};
  }
};

TEST_P(ImportedFileChangedWhileSentE2E, NeverReachesTheClientWhole) {
  const during_send_case& c = GetParam();
  hold_point held(sandbox, "imported_piece_reading");
  const std::string bytes = read_file(tiff_path);
  ASSERT_GT(bytes.size(), 2u * 4096u);
  raw_http_connection asking(sandbox.port());
  ASSERT_TRUE(asking.connected());
  ASSERT_TRUE(asking.send_bytes(
      request("GET", "importedimage/get?number=2", {E2E_ORIGIN, "x-quillscan-token: " + token})));
  ASSERT_TRUE(held.reached()) << "the second piece was never read";
  ASSERT_NO_FATAL_FAILURE(c.change(tiff_path, bytes));
  ASSERT_TRUE(held.let_go());
  std::optional<raw_http_answer> answer = asking.read_answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("Content-Length").value_or(""), std::to_string(bytes.size()));
  if (c.whole) {
    EXPECT_TRUE(answer->body == bytes) << answer->body.size() << " bytes";
    return;
  }
  EXPECT_TRUE(answer->closed);
  EXPECT_LT(answer->body.size(), bytes.size());
  EXPECT_TRUE(answer->body.substr(0, 4096) == bytes.substr(0, 4096));
  if (c.bytes_differ) {
    EXPECT_TRUE(error_log_holds(bytes_differ(tiff_path)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ImportedFileChangedWhileSentE2E,
    ::testing::Values(during_send_case{"RewrittenAheadOfWhatWent",
                                       [](const std::string& path, const std::string& bytes) {
                                         rewrite_in_place(
                                             path, with_byte_changed(bytes, bytes.size() - 10));
                                       },
                                       false, true},
                      during_send_case{"CutShort",
                                       [](const std::string& path, const std::string& bytes) {
                                         ASSERT_EQ(truncate(path.c_str(),
                                                            static_cast<off_t>(bytes.size() / 2)),
                                                   0);
                                       },
                                       false, false},
                      during_send_case{"RewrittenWhereItWentAlready",
                                       [](const std::string& path, const std::string& bytes) {
                                         rewrite_in_place(path, with_byte_changed(bytes, 100));
                                       },
                                       true, false}),
    [](const ::testing::TestParamInfo<during_send_case>& info) { return info.param.name; });

}  // namespace
