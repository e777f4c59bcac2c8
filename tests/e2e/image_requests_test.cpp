// The requests on pages, imported files and outputs against the running child.
#include "tests/e2e/reservation_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class ImageRequestsE2E : public reservation_fixture {
 protected:
  raw_http_answer get(const std::string& path_and_query) {
    return exchange(request("GET", path_and_query, {E2E_ORIGIN, "x-quillscan-token: " + token}));
  }

  // Whether the access log comes to hold the text (the line is written after the answer).
  bool access_log_holds(const std::string& text) {
    return wait_until([&] { return access_log_text().find(text) != std::string::npos; }, 5000);
  }
};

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

}  // namespace
