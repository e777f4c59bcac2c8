#include "platform/url_reservations.h"
#include "platform/error_text.h"
#include "platform/url_split.h"

#include "tests/program_checks.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Each test gets its own store in its own temporary folder.
class Reservations : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quill_urlacl_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    store_ = folder_ + "/config/urlacl";
    setenv("QUILL_SCAN_URLACL", store_.c_str(), 1);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + folder_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // Runs the tool; returns its exit status and its standard output. Its standard error may hold
  // no sanitizer report.
  int tool(const std::string& args, std::string* out = nullptr) {
    const char* bin = std::getenv("QUILL_TEST_BIN");
    std::string errors = folder_ + "/tool.err";
    std::string cmd = std::string(bin != nullptr ? bin : ".") + "/quill_scan_urlacl " + args +
                      " 2>'" + errors + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char chunk[256];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), p)) > 0) text.append(chunk, n);
    int status = pclose(p);
    if (out != nullptr) *out = text;
    std::ifstream error_file(errors);
    std::string report = sanitizer_report(
        std::string(std::istreambuf_iterator<char>(error_file), std::istreambuf_iterator<char>()));
    EXPECT_TRUE(report.empty()) << "quill_scan_urlacl " << args << ":\n" << report;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> query_all() {
    std::vector<std::string> found;
    std::vector<uint64_t> storage(4);
    for (uint32_t index = 0;; index++) {
      uint32_t needed = 0;
      uint32_t rc = plat_http_query_url_reservation(
          index, storage.data(), static_cast<uint32_t>(storage.size() * 8), &needed);
      if (rc == PLAT_ERR_INSUFFICIENT_BUFFER) {
        storage.resize(needed * 2 / 8 + 1);
        rc = plat_http_query_url_reservation(index, storage.data(),
                                             static_cast<uint32_t>(storage.size() * 8), &needed);
      }
      if (rc == PLAT_ERR_NO_MORE_ITEMS) break;
      EXPECT_EQ(rc, 0u);
      if (rc != 0) break;
      auto* record = reinterpret_cast<plat_url_reservation*>(storage.data());
      found.emplace_back(record->prefix, record->prefix_length);
    }
    return found;
  }

  std::string folder_;
  std::string store_;
};

TEST_F(Reservations, ToolAddsShowsAndDeletesPrefixes) {
  EXPECT_EQ(tool("add http://127.0.0.1:47615/marlune/"), 0);
  EXPECT_EQ(tool("add http://localhost:47615/marlune/"), 0);
  EXPECT_EQ(tool("add https://+:443/other/"), 0);
  EXPECT_EQ(tool("add HTTP://127.0.0.1:47615/MARLUNE/"), 1) << "a duplicate, in any letter case";

  std::string out;
  EXPECT_EQ(tool("show", &out), 0);
  EXPECT_EQ(out,
            "http://127.0.0.1:47615/marlune/\nhttp://localhost:47615/marlune/\n"
            "https://+:443/other/\n");
  EXPECT_EQ(tool("show http://localhost:47615/marlune/", &out), 0);
  EXPECT_EQ(out, "http://localhost:47615/marlune/\n");

  EXPECT_EQ(tool("delete http://localhost:47615/marlune/"), 0);
  EXPECT_EQ(tool("delete http://localhost:47615/marlune/"), 1) << "no longer there";
  EXPECT_EQ(tool("show", &out), 0);
  EXPECT_EQ(out, "http://127.0.0.1:47615/marlune/\nhttps://+:443/other/\n");
  EXPECT_EQ(tool("show http://localhost:47615/marlune/", &out), 1);
  EXPECT_EQ(tool("frobnicate http://x/"), 2);
  EXPECT_EQ(tool("add"), 2);
}

TEST_F(Reservations, ToolRefusesPrefixesThatAreNotHttpUrlsEndingInSlash) {
  for (const char* bad :
       {"http://127.0.0.1:47615/marlune", "ftp://127.0.0.1:21/x/", "http:///x/",
        "http://127.0.0.1:0/x/", "http://127.0.0.1:70000/x/", "http://a@127.0.0.1:1/x/",
        "http://127.0.0.1:1/x/?q=1", "http://127.0.0.1:1/%zz/", "'http://bad host:1/x/'",
        "http://[::1/x/", "marlune"})
    EXPECT_EQ(tool(std::string("add ") + bad), 1) << bad;
  std::string out;
  EXPECT_EQ(tool("show", &out), 0);
  EXPECT_EQ(out, "");
}

TEST_F(Reservations, QueryEnumeratesWith259AtTheEndAnd122ForASmallBuffer) {
  char error[512];
  ASSERT_EQ(plat_urlacl_add("http://127.0.0.1:47615/marlune/", error, sizeof(error)), 0u) << error;
  {
    std::ofstream f(store_, std::ios::app);
    f << "\n  http://+:8080/marlune/  \r\n\nhttps://localhost:47616/marlune/";
  }
  uint64_t small[2];
  uint32_t needed = 0;
  EXPECT_EQ(plat_http_query_url_reservation(0, small, sizeof(small), &needed),
            PLAT_ERR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, sizeof(plat_url_reservation) + 32);
  EXPECT_EQ(plat_http_query_url_reservation(0, nullptr, 0, &needed), PLAT_ERR_INSUFFICIENT_BUFFER);

  std::vector<std::string> expected = {"http://127.0.0.1:47615/marlune/", "http://+:8080/marlune/",
                                       "https://localhost:47616/marlune/"};
  EXPECT_EQ(query_all(), expected);
  uint64_t big[16];
  EXPECT_EQ(plat_http_query_url_reservation(3, big, sizeof(big), &needed), PLAT_ERR_NO_MORE_ITEMS);
}

TEST_F(Reservations, AMissingStoreHasNoReservations) {
  uint64_t big[16];
  uint32_t needed = 0;
  EXPECT_EQ(plat_http_query_url_reservation(0, big, sizeof(big), &needed), PLAT_ERR_NO_MORE_ITEMS);
}

struct split_case {
  const char* url;
  uint32_t rc;
  plat_url_scheme scheme;
  const char* host;
  uint16_t port;
  const char* path;
};

// The URL names the case, so that the test's name does not change from build to build.
void PrintTo(const split_case& c, std::ostream* os) { *os << c.url; }

class UrlSplit : public ::testing::TestWithParam<split_case> {};

TEST_P(UrlSplit, SplitsSchemeHostPortAndDecodedPath) {
  const split_case& c = GetParam();
  plat_url_parts parts;
  ASSERT_EQ(plat_url_split(c.url, parts), c.rc) << c.url;
  if (c.rc != 0) return;
  EXPECT_EQ(parts.scheme, c.scheme);
  EXPECT_EQ(parts.host, c.host);
  EXPECT_EQ(parts.port, c.port);
  EXPECT_EQ(parts.path, c.path);
}

constexpr uint32_t k_bad = PLAT_ERR_INTERNET_INVALID_URL;
constexpr auto k_http = plat_url_scheme::http;
constexpr auto k_https = plat_url_scheme::https;

INSTANTIATE_TEST_SUITE_P(
    Table, UrlSplit,
    ::testing::Values(
        split_case{"http://127.0.0.1:47615/marlune/", 0, k_http, "127.0.0.1", 47615, "/marlune/"},
        split_case{"HTTPS://+/marlune/", 0, k_https, "+", 443, "/marlune/"},
        split_case{"http://*:8080/a%20b/", 0, k_http, "*", 8080, "/a b/"},
        split_case{"http://LocalHost/x/", 0, k_http, "LocalHost", 80, "/x/"},
        split_case{"http://[::1]:47615/marlune/", 0, k_http, "[::1]", 47615, "/marlune/"},
        split_case{"http://[::1]/", 0, k_http, "[::1]", 80, "/"},
        split_case{"http://host.example:1", 0, k_http, "host.example", 1, ""},
        split_case{"file:///etc/", PLAT_ERR_INTERNET_UNRECOGNIZED_SCHEME, k_http, "", 0, ""},
        split_case{"http://[::g]/", k_bad, k_http, "", 0, ""},
        split_case{"http://[::1]x/", k_bad, k_http, "", 0, ""},
        split_case{"http://host:/", k_bad, k_http, "", 0, ""},
        split_case{"http://host:65536/", k_bad, k_http, "", 0, ""},
        split_case{"http://ho st/", k_bad, k_http, "", 0, ""},
        split_case{"http://host/%00/", k_bad, k_http, "", 0, ""},
        split_case{"http://host/%4/", k_bad, k_http, "", 0, ""}),
    [](const ::testing::TestParamInfo<split_case>& info) {
      return "Case" + std::to_string(info.index);
    });

TEST(UrlUserinfo, DroppedFromTheAuthorityOnly) {
  struct {
    const char* url;
    const char* shown;
  } rows[] = {
      {"http://ui:pw8@host:81/p?q", "http://host:81/p?q"},
      {"https://a@b@host/", "https://host/"},
      {"http://host/path@x?y=@", "http://host/path@x?y=@"},
      {"http://host?x=u:p@y", "http://host?x=u:p@y"},
      {"u:p@host/x", "host/x"},
      {"http://host", "http://host"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(plat_url_without_userinfo(row.url), row.shown) << row.url;
}

}  // namespace
