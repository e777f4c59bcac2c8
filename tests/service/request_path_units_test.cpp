// The origin allow-list and what the debug log may show of a request's data.
#include "service/http_server.h"
#include "service/origins.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Origins, DefaultListTakesLoopbackPagesOnAnyPort) {
  set_allowed_origins(ORIGINS_DEFAULT);
  for (const char* origin : {"http://localhost:8080", "http://LOCALHOST:1", "https://127.0.0.1:443",
                             "http://[::1]:3000", "http://localhost"})
    EXPECT_TRUE(origin_allowed(origin)) << origin;
  for (const char* origin : {"https://evil.example", "http://localhost.evil.example:80", "null", "",
                             "http://127.0.0.2:80", "ftp://localhost:21", "http://localhost:*",
                             "http://localhost:80/path", "http://user@localhost:80"})
    EXPECT_FALSE(origin_allowed(origin)) << origin;
}

TEST(Origins, ExactPortsAndEmptyList) {
  set_allowed_origins("  https://app.example.com   http://Intranet:8443 ");
  EXPECT_TRUE(origin_allowed("https://APP.example.com"));
  EXPECT_FALSE(origin_allowed("https://app.example.com:443"));
  EXPECT_TRUE(origin_allowed("http://intranet:8443"));
  EXPECT_FALSE(origin_allowed("http://intranet:8444"));
  EXPECT_FALSE(origin_allowed("http://localhost:8080"));
  set_allowed_origins("");
  EXPECT_FALSE(origin_allowed("http://localhost:8080"));
  set_allowed_origins(ORIGINS_DEFAULT);
}

TEST(DebugData, CredentialsAreMasked) {
  struct row {
    const char* data;
    bool query;
    const char* shown;
  } rows[] = {
      {R"({"url":"http://x","headers":{"Authorization":"Basic abc"},"options":{"USERPWD":"u:p"}})",
       false, R"({"url":"http://x","headers":"***","options":"***"})"},
      {R"({"a":[{"headers":{"k":"v"}}],"b":1.5,"c":null,"d":true})", false,
       R"({"a":[{"headers":"***"}],"b":1.500000,"c":null,"d":true})"},
      {R"({"name":"app"})", false, R"({"name":"app"})"},
      {R"({"headers": bad)", false, "***"},
      {"?appref=1&options=secret%20x&b=2", true, "appref=1&options=***&b=2"},
      {"?appref=1", true, "?appref=1"},
      // Names are compared as the binder sees them: decoded.
      {R"({"head\u0065rs":{"Authorization":"Basic abc"}})", false, R"({"headers":"***"})"},
      {R"([{"opti\u006fns":1}])", false, R"([{"options":"***"}])"},
      {"?%68eaders=secret&x=1", true, "headers=***&x=1"},
      {"?opti%6Fns=secret", true, "options=***"},
      // Escapes that spell nothing secret leave the text as it came.
      {R"({"name":"a\u0062"})", false, R"({"name":"a\u0062"})"},
      {"?name=a%20b", true, "?name=a%20b"},
      // A text that cannot be parsed is hidden when an escape could spell a name in it.
      {R"({"h\u0065aders": bad)", false, "***"},
      {R"({"name": bad)", false, R"({"name": bad)"},
      // A URL's user information is dropped, the rest of it kept.
      {R"({"url":"https://ui:pw8@example.com:8443/p?q=a@b","name":"x"})", false,
       R"({"url":"https://example.com:8443/p?q=a@b","name":"x"})"},
      {R"({"url":"http://example.com/a@b"})", false, R"({"url":"http://example.com/a@b"})"},
      {"?url=http://u:p@h/x&b=1", true, "url=http://h/x&b=1"},
  };
  for (const row& r : rows)
    EXPECT_EQ(redacted_request_data(r.data, static_cast<int>(std::string(r.data).size()), r.query),
              r.shown)
        << r.data;
}

}  // namespace
