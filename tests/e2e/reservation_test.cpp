// A reservation seen from the browser: the reserve answer as the first chunk of the pulse stream,
// keep-alives, events of other requests on the stream, release, expiry, a dropped stream, the
// tray's texts and a stop while a stream is open.
#include "tests/e2e/reservation_fixture.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using Reservation = reservation_fixture;

TEST_F(Reservation, ReserveStreamsEventsUntilRelease) {
  start();
  EXPECT_TRUE(tray_reads("104 quill_scan ready"));
  reserve();
  EXPECT_EQ(first_chunk,
            chunk_of(R"({"method":"reserve","status":"success","app_name":"Scan_Page","token":")" +
                     token + R"(","inactive_limit_mins":5})" + "\n"));
  EXPECT_TRUE(tray_reads("101 quill_scan reserved by Scan_Page"));
  // An idle second brings a keep-alive.
  EXPECT_EQ(stream->read_chunk(3000).value_or(""), E2E_KEEP_ALIVE_CHUNK);

  // The processor is free at once; a second reserve is refused by its check.
  raw_http_answer second =
      exchange(request("POST", "reserve", {E2E_ORIGIN}, R"({"name":"Other"})"));
  EXPECT_EQ(
      second.body,
      R"({"method":"reserve","status":"error","error":"reserve_request : already reserved by another application"})");

  raw_http_answer add = with_token("twain/profile/add", R"({"name":"p1","data":"UVNEUw=="})");
  EXPECT_EQ(add.status, 200);
  EXPECT_EQ(add.body,
            R"({"method":"twain/profile/add","status":"error","error":"not yet implemented"})");
  EXPECT_EQ(next_event().value_or(""),
            chunk_of("{\"method\":\"twain/profile/add\",\"status\":\"error\"}\n"));

  // A method the TWAIN thread serves posts its status too.
  raw_http_answer copyto = with_token("output/copyto", R"({"name":"none"})");
  EXPECT_EQ(
      copyto.body,
      R"({"method":"output/copyto","status":"failure","description":"output name is not valid"})");
  EXPECT_EQ(next_event().value_or(""),
            chunk_of("{\"method\":\"output/copyto\",\"status\":\"failure\"}\n"));

  // The reservation's store is open and empty; no scan runs.
  raw_http_answer count =
      exchange(request("GET", "image/count", {E2E_ORIGIN, "x-quillscan-token: " + token}));
  EXPECT_EQ(
      count.body,
      R"({"method":"image/count","status":"success","image_count":0,"scanner_enabled":false,"scan_session_count":0})");
  EXPECT_EQ(next_event().value_or(""),
            chunk_of("{\"method\":\"image/count\",\"status\":\"success\"}\n"));

  raw_http_answer release =
      exchange(request("POST", "release", {E2E_ORIGIN, "x-quillscan-token: " + token}));
  EXPECT_EQ(release.status, 200);
  EXPECT_EQ(release.header("Content-Length").value_or(""), "39");
  EXPECT_EQ(release.body, R"({"method":"release","status":"success"})");
  EXPECT_EQ(next_event().value_or(""),
            chunk_of("{\"method\":\"release\",\"status\":\"success\"}\n"));
  EXPECT_EQ(stream->read_chunk(3000).value_or(""), E2E_LAST_CHUNK);
  EXPECT_TRUE(stream->closed_within(3000));

  EXPECT_EQ(with_token("twain/profile/add").status, 403);
  EXPECT_TRUE(tray_reads("104 quill_scan ready"));

  // The store of the ended reservation is closed: the next reservation opens its own.
  reserve(R"({"name":"Again","inactive_mins":60})");
  EXPECT_NE(first_chunk.find(R"("app_name":"Again")"), std::string::npos) << first_chunk;
  EXPECT_NE(first_chunk.find(R"("inactive_limit_mins":60})"), std::string::npos) << first_chunk;
}

TEST_F(Reservation, ReserveValidationAnswers) {
  start();
  struct row {
    const char* body;
    const char* error;  // nullptr: only the status is checked
  };
  const row rows[] = {
      {"{}", "parse_json_request request reserve missing element(s) : name"},
      {R"({"name":"a","colour":1})",
       "parse_json_request request reserve invalid member name colour"},
      {R"({"name":"a","name":"b"})",
       "parse_json_request request reserve  member name name specified more than once"},
      {R"({"name":5})", nullptr},
      {R"({"name":"a","inactive_mins":0})", "inactive_mins must be in the range 1 to 60"},
      {R"({"name":"a","inactive_mins":61})", "inactive_mins must be in the range 1 to 60"},
  };
  for (const row& r : rows) {
    raw_http_answer answer = exchange(request("POST", "reserve", {E2E_ORIGIN}, r.body));
    EXPECT_EQ(answer.status, 200) << r.body;
    if (r.error != nullptr)
      EXPECT_EQ(answer.body,
                std::string(R"({"method":"reserve","status":"error","error":")") + r.error + "\"}")
          << r.body;
    else
      EXPECT_NE(answer.body.find(R"("status":"error")"), std::string::npos) << answer.body;
  }
}

TEST_F(Reservation, IdleReservationExpiresWithGoodbye) {
  start({{"QUILL_SCAN_TEST_INACTIVE_SECONDS", "2"}});
  reserve();
  EXPECT_TRUE(tray_reads("101 quill_scan reserved by Scan_Page"));
  // Keep-alives do not keep the reservation: it ends after the shortened limit.
  EXPECT_EQ(next_event(8000).value_or(""),
            chunk_of("{\"method\":\"\", \"data\":\"bye inactive client\"}\n"));
  EXPECT_EQ(stream->read_chunk(3000).value_or(""), E2E_LAST_CHUNK);
  EXPECT_TRUE(tray_reads("104 quill_scan ready"));
  // The token is emptied right after the tray changes, as the session's end runs its steps.
  EXPECT_TRUE(wait_until([&] { return with_token("twain/profile/add").status == 403; }, 4000));
}

TEST_F(Reservation, DroppedStreamEndsTheReservation) {
  start();
  reserve();
  stream->close_now();
  EXPECT_TRUE(wait_until([&] { return with_token("twain/profile/add").status == 403; }, 4000));
  bool logged = wait_until(
      [&] { return access_log_text().find("connection dropped") != std::string::npos; }, 5000);
  EXPECT_TRUE(logged);
  // A new reservation is possible at once.
  reserve();
}

TEST_F(Reservation, StopWithAnOpenStreamAndARequestInFlight) {
  start({{"QUILL_SCAN_TEST_METHOD_DELAY_MS", "1500"}});
  reserve();
  auto in_flight = std::async(std::launch::async, [&] {
    return http_exchange(
        sandbox.port(),
        request("POST", "twain/source/open", {E2E_ORIGIN, "x-quillscan-token: " + token}, "{}"),
        20000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(run_event_command(sandbox, "set", "Global\\QuillScanStop").value_or(-1), 0);
  EXPECT_EQ(service.wait_exit(30000).value_or(-1), 0) << service.error_output();
  in_flight.wait();
  // The stream ends with its last chunk (after any events still pending).
  bool ended = false;
  while (auto chunk = stream->read_chunk(3000)) {
    if (*chunk == E2E_LAST_CHUNK) {
      ended = true;
      break;
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(service.error_output().find("Sanitizer"), std::string::npos) << service.error_output();
}

}  // namespace
