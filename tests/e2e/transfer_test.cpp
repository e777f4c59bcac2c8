// HTTP transfers seen from the browser: output/upload and acquire/download against a loopback
// server in the test process, the answers they give, the progress and transfer events on the
// pulse stream, what the server receives, and what stays out of the logs and the temporary folder.
#include "tests/e2e/reservation_fixture.h"
#include "tests/loopback/loopback_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Transfers : public reservation_fixture {
 protected:
  void SetUp() override {
    reservation_fixture::SetUp();
    ASSERT_TRUE(server.ok());
  }

  void start_reserved(env_list extra = {}) {
    start(std::move(extra));
    reserve();
  }

  // The answer's body of a POST with the token.
  std::string post(const std::string& path, const std::string& body) {
    raw_http_answer answer = with_token(path, body);
    EXPECT_EQ(answer.status, 200) << path << " " << body;
    return answer.body;
  }

  std::string url(const std::string& path) const { return server.url(path); }

  loopback_server server;
};

TEST_F(Transfers, UploadRequestsTheCheckRefuses) {
  start_reserved();
  const std::string to = R"("url":")" + url("/u") + "\"";
  struct {
    std::string body;
    const char* error;
  } rows[] = {
      {R"({"name":"o",)" + to + R"(,"method":"put","multi_part":true})",
       "uploadoutput multi-part only applicable to POST method"},
      {R"({"name":"o",)" + to + "}", "uploadoutput method must be put or post"},
      {R"({"name":"o",)" + to + R"(,"method":"post","multi_part":true})",
       "uploadoutput filepart_name must be provided if multi-part POST"},
      {R"({"name":"o",)" + to +
           R"(,"method":"post","multi_part":true,"filepart_name":"f","addl_parts":[{}]})",
       "uploadoutput num_addl_parts is 1 but addl_parts is NULL"},
      {R"({"name":"o",)" + to +
           R"(,"method":"post","multi_part":true,"filepart_name":"f","addl_parts":[{"name":"a"}]})",
       "output/upload addl_part index 1 'data' not provided"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(post("output/upload", row.body),
              std::string(R"({"method":"output/upload","status":"error","error":")") + row.error +
                  "\"}")
        << row.body;
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Transfers, UploadOfAnUnknownOutput) {
  start_reserved();
  EXPECT_EQ(post("output/upload",
                 R"({"name":"none","method":"put","url":")" + url("/u") + R"(","appref":"u1"})"),
            R"({"method":"output/upload","status":"failure","appref":"u1",)"
            R"("description":"output name is not valid"})");
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
