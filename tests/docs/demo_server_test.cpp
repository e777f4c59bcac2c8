// scripts/demo's server, quill_scan_demo, as a reader starts it: it prints the example page's
// address (with the service's address in it), serves the page and its script from its loopback
// port, takes an upload and says so, serves nothing outside its folder, and ends on Ctrl-C.
#include "tests/docs/guide_text.h"
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace {

constexpr int k_limit_ms = 10000;
constexpr const char* k_service = "http://127.0.0.1:47615/marlune/";

class DemoServer : public ::testing::Test {
 protected:
  // On a port claimed as every test claims its ports, so that no other test's service takes it.
  void SetUp() override {
    ASSERT_TRUE(sandbox.ok());
    ASSERT_NE(claim.port(), 0);
    ASSERT_TRUE(demo.start(sandbox, bin_program("quill_scan_demo"),
                           {"--port", std::to_string(claim.port()),
                            std::string(QUILL_DOCS_DIR) + "/example", k_service}));
    std::smatch found;
    std::regex address(R"(http://localhost:([0-9]+)/\?service=([^\s]+))");
    ASSERT_TRUE(wait_until(
        [&] {
          printed = demo.output();
          return std::regex_search(printed, found, address);
        },
        k_limit_ms))
        << "it printed no address:\n"
        << demo.output() << demo.error_output();
    port = static_cast<uint16_t>(std::stoi(found[1].str()));
    service_parameter = found[2].str();
  }

  void TearDown() override {
    if (!demo.running()) return;
    demo.signal(SIGKILL);
    demo.wait_exit(k_limit_ms);
  }

  raw_http_answer ask(const std::string& verb, const std::string& target,
                      const std::vector<std::string>& headers = {}, const std::string& body = {}) {
    auto answer = http_exchange(port, http_request_text(verb, target, port, headers, body));
    EXPECT_TRUE(answer.has_value()) << verb << " " << target;
    return answer.value_or(raw_http_answer{});
  }

  service_sandbox sandbox;
  loopback_port_claim claim;
  sandbox_process demo;
  std::string printed;
  uint16_t port = 0;
  std::string service_parameter;
};

TEST_F(DemoServer, ServesTheExamplePageTakesAnUploadAndEndsOnCtrlC) {
  EXPECT_EQ(port, claim.port());
  EXPECT_EQ(service_parameter, "http%3A%2F%2F127.0.0.1%3A47615%2Fmarlune%2F");

  raw_http_answer page = ask("GET", "/?service=" + service_parameter);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, read_text_file(std::string(QUILL_DOCS_DIR) + "/example/index.html"));

  raw_http_answer script = ask("GET", "/scan_example.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.body, read_text_file(std::string(QUILL_DOCS_DIR) + "/example/scan_example.js"));

  // Only the plain files of its folder, of the kinds a page needs.
  EXPECT_EQ(ask("GET", "/../api.md").status, 404);
  EXPECT_EQ(ask("GET", "/scanners.json").status, 404);
  EXPECT_EQ(ask("POST", "/index.html", {}, "x").status, 404);

  // The upload a page has the service send: answered 200 with what arrived, and said.
  raw_http_answer upload =
      ask("POST", "/upload", {"Content-Type: application/pdf"}, "%PDF-1.4 not much");
  EXPECT_EQ(upload.status, 200);
  EXPECT_EQ(upload.header("Content-Type"), "application/json");
  EXPECT_EQ(upload.body, R"({"received_bytes":17,"content_type":"application/pdf"})");
  EXPECT_TRUE(wait_until(
      [&] {
        return demo.output().find("received an upload of 17 bytes (application/pdf)") !=
               std::string::npos;
      },
      k_limit_ms))
      << demo.output();

  ASSERT_TRUE(demo.signal(SIGINT));
  EXPECT_EQ(demo.wait_exit(k_limit_ms), std::optional<int>(0)) << demo.error_output();
}

TEST(DemoServerArguments, AreCheckedBeforeItListens) {
  service_sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  const std::vector<std::vector<std::string>> wrong = {
      {"--port", "0", "folder", k_service},
      {"--port", "65536", "folder", k_service},
      {"--port"},
      {"folder"},
      {"folder", k_service, "more"},
  };
  for (const auto& args : wrong) {
    sandbox_process demo;
    demo.expect_exit(2);
    ASSERT_TRUE(demo.start(sandbox, bin_program("quill_scan_demo"), args));
    EXPECT_EQ(demo.wait_exit(k_limit_ms), std::optional<int>(2)) << args.size();
    EXPECT_NE(demo.error_output().find("quill_scan_demo"), std::string::npos);
  }
}

}  // namespace
