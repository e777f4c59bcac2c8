// A request that works silently for longer than its reservation's inactivity limit: the
// reservation is not idle while the request is served, whichever thread serves it, and ends as
// idle only once the limit has passed again after the request's end. The child holds the request
// in its middle (QUILL_SCAN_TEST_HOLD) past the shortened limit.
#include "tests/e2e/output_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The shortened limit. Token times are whole seconds, so a token idle a bit more than limit - 1
// seconds may count as idle for the limit: the test's steps between one request and the next
// never pause that long, not even on a machine whose every core is busy.
constexpr int k_inactive_seconds = 8;
// Limits of waits for what must come; none of them is what a case checks.
constexpr int k_request_limit_ms = 60000;

struct long_request_case {
  const char* name;
  const char* method;
  const char* point;  // where the child holds the request
  // The request processor serves the request: the TWAIN thread, free meanwhile, looks at the
  // reservation while the request is held, finds it idle past its limit by its last use, and
  // keeps it (the point "expiry_put_off"). A request that the TWAIN thread serves holds the thread
  // that would look: the reservation goes idle past its limit while held, and the request's own
  // end looks.
  bool on_request_processor;
};

void PrintTo(const long_request_case& c, std::ostream* out) { *out << c.name; }

const long_request_case k_cases[] = {
    {"OutputCreate", "output/create", "output_page_written", true},
    {"CopyTo", "output/copyto", "copy_confirming", false},
};

class LongRequest : public output_fixture, public ::testing::WithParamInterface<long_request_case> {
 protected:
  std::vector<std::string> token_headers() const {
    return {E2E_ORIGIN, "x-quillscan-token: " + token};
  }

  // The held request's body; a copy needs an output and the confirmation box's answer.
  std::string prepare_request(const long_request_case& c) {
    if (std::string(c.method) == "output/create") return R"({"images":[1,2],"name":"held"})";
    EXPECT_NE(create(R"({"images":[1],"name":"one"})").find(R"("status":"success")"),
              std::string::npos);
    std::string target = sandbox.root() + "/target";
    std::filesystem::create_directory(target);
    script({R"({"box":"ok"})"});
    return R"({"name":"one","folder":")" + target + R"(","filename":"copy.tif"})";
  }
};

TEST_P(LongRequest, KeepsItsReservationUntilTheLimitAfterItsEnd) {
  const long_request_case& c = GetParam();
  hold_point held(sandbox, c.point);
  hold_point put_off(sandbox, "expiry_put_off");
  std::string holds = c.point;
  if (c.on_request_processor) holds += ",expiry_put_off";
  ASSERT_NO_FATAL_FAILURE(start_reserved(
      true, {{"QUILL_SCAN_TEST_INACTIVE_SECONDS", std::to_string(k_inactive_seconds)},
             {"QUILL_SCAN_TEST_HOLD", holds}}));
  std::string page = output_pages::g4_tiff(pages_folder() + "/p.tif", 300, 200, 100);
  ASSERT_NO_FATAL_FAILURE(import_files({page, page}));
  std::string body = prepare_request(c);
  std::future<std::optional<raw_http_answer>> answer =
      std::async(std::launch::async,
                 [port = sandbox.port(), text = request("POST", c.method, token_headers(), body)] {
                   return http_exchange(port, text, k_request_limit_ms);
                 });
  ASSERT_TRUE(held.reached(k_request_limit_ms)) << "the request never reached " << c.point;
  if (c.on_request_processor) {
    ASSERT_TRUE(put_off.reached(k_request_limit_ms))
        << "the reservation was not kept past its limit while its request was held";
    ASSERT_TRUE(put_off.let_go());
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(k_inactive_seconds + 1));
  }
  ASSERT_TRUE(held.let_go());
  ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(k_request_limit_ms)),
            std::future_status::ready);
  std::optional<raw_http_answer> done = answer.get();
  ASSERT_TRUE(done.has_value());
  EXPECT_NE(done->body.find(R"("status":"success")"), std::string::npos) << done->body;

  // The reservation is still there, its pages with it.
  EXPECT_EQ(exchange(request("GET", "image/count", token_headers())).body,
            R"({"method":"image/count","status":"success","image_count":2,)"
            R"("scanner_enabled":false,"scan_session_count":0})");
  raw_http_answer first = exchange(request("GET", "image/get?number=1", token_headers()));
  EXPECT_EQ(first.status, 200);
  EXPECT_FALSE(first.body.empty());

  // Its stream heard the request and the pages answered, and only then, with nothing more done
  // for the limit, the goodbye.
  std::vector<std::string> lines;
  while (std::optional<std::string> line = next_event_line(k_request_limit_ms)) {
    lines.push_back(*line);
    if (line->find("bye inactive client") != std::string::npos) break;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"method":"", "data":"bye inactive client"})");
  auto position = [&](const std::string& start) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].starts_with(start)) return static_cast<int>(i);
    return -1;
  };
  int request_status = position(std::string(R"({"method":")") + c.method + R"(","status")");
  int count_status = position(R"({"method":"image/count","status":"success")");
  int page_status = position(R"({"method":"image/get","status":"success")");
  EXPECT_GE(request_status, 0);
  EXPECT_GT(count_status, request_status);
  EXPECT_GT(page_status, count_status);
  EXPECT_EQ(stream->read_chunk(k_request_limit_ms).value_or(""), E2E_LAST_CHUNK);
  // The token is emptied as the end of the reservation runs its steps after the goodbye.
  EXPECT_TRUE(wait_until(
      [&] { return exchange(request("GET", "image/count", token_headers())).status == 403; },
      k_request_limit_ms));
}

std::string case_name(const ::testing::TestParamInfo<long_request_case>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(EveryThread, LongRequest, ::testing::ValuesIn(k_cases), case_name);

}  // namespace
