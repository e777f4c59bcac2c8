// The pulse buffer and its posters: the exact line of every event, which posters wait for a
// running stream, a final event that nothing can follow, bursts, and the checks of the start and
// of the thread.
#include "service/pulse_events.h"

#include "platform/error_text.h"
#include "platform/http_server.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "service/logs.h"
#include "service/response_envelope.h"
#include "service/routes.h"
#include "tests/platform/loopback_port.h"
#include "tests/platform/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

// Each test starts from a freshly initialised pulse buffer with no thread running, and init's
// error text is shown if it fails.
class PulseEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    char error[512] = {};
    ASSERT_EQ(init_pulse(nullptr, nullptr, error), 0) << error;
  }
  void TearDown() override { terminate_pulse(); }
};

// Each row must match its pending text exactly, newline included. The rows show several rules: a
// null or empty appref or profile is left out, the null filename of an image error is written as
// null, quotes in error text are escaped, and source-enable counts are reported as scanned_count.
TEST_F(PulseEvents, EveryEventLineIsExact) {
  struct row {
    std::function<void()> post;
    const char* line;
  };
  const row rows[] = {
      {[] { post_pulse_ui_closed(); }, "{\"method\":\"disablesource\", \"data\":\"ui closed\"}\n"},
      {[] { post_pulse_image(METHOD_ACQUIRE_FILE, "a1", "x.tif", 2, 7, 3); },
       R"({"method":"acquire/file","appref":"a1","data":{"image_count":7,"acquired_count":3,"filename":"x.tif","page":2}})"
       "\n"},
      {[] { post_pulse_image(METHOD_SOURCE_ENABLE, "", nullptr, 0, 4, 2); },
       R"({"method":"twain/source/enable","data":{"image_count":4,"scanned_count":2}})"
       "\n"},
      {[] { post_pulse_unreadable_page(METHOD_ACQUIRE_FOLDER, nullptr, "b.pdf", 0); },
       R"({"method":"acquire/folder","data":{"filename":"b.pdf","error":"unable to read image/pdf page"}})"
       "\n"},
      {[] { post_pulse_image_error(METHOD_ACQUIRE_FILE, nullptr, nullptr, 3, "bad \"strip\""); },
       R"({"method":"acquire/file","data":{"filename":null,"page":3,"error":"bad \"strip\""}})"
       "\n"},
      {[] { post_pulse_max_pages(METHOD_ACQUIRE_FILE, "r", "c.tif", 9); },
       R"({"method":"acquire/file","appref":"r","data":{"filename":"c.tif","page":9,"error":"stopped after reaching max_pages"}})"
       "\n"},
      {[] { post_pulse_completed(METHOD_ACQUIRE_DOWNLOAD, "z", 5, 1); },
       R"({"method":"acquire/download","appref":"z","status":"completed","data":{"image_count":5,"acquired_count":1}})"
       "\n"},
      {[] { post_pulse_profile(METHOD_PROFILE_CREATE, "office", nullptr, 1, nullptr); },
       R"({"method":"twain/profile/create","profile":"office","status":"success","data":"profile saved"})"
       "\n"},
      {[] { post_pulse_profile(METHOD_PROFILE_VIEW, "", nullptr, 0, ""); },
       R"({"method":"twain/profile/view","status":"success","data":"ui closed"})"
       "\n"},
      {[] { post_pulse_profile(METHOD_PROFILE_EDIT, "p", "a", 0, "no source"); },
       R"({"method":"twain/profile/edit","appref":"a","profile":"p","status":"error","data":"no source"})"
       "\n"},
      {[] { post_pulse_bye(); }, "{\"method\":\"\", \"data\":\"bye inactive client\"}\n"},
  };
  for (const row& r : rows) {
    // Calling the fixture hooks directly resets the buffer, so only this row's event is pending.
    TearDown();
    SetUp();
    r.post();
    EXPECT_EQ(pulse_pending_text(), r.line);
  }
}

// Progress, transfer-status and status posts are dropped when no stream is running, so nothing is
// queued.
TEST_F(PulseEvents, StreamEventsWaitForARunningStream) {
  request_status status{METHOD_PROFILE_ADD, REQUEST_ERROR, nullptr};
  post_pulse_progress(METHOD_ACQUIRE_DOWNLOAD, "a1", 5000, 1000);
  post_pulse_transfer_status(METHOD_OUTPUT_UPLOAD, nullptr, nullptr);
  post_pulse_status(&status, 0);
  EXPECT_EQ(pulse_pending_text(), "");
}

// Each write ends with exactly one newline, added only when missing. Empty and null writes add
// nothing, and a 6000-character entry is kept whole.
TEST_F(PulseEvents, BurstsQueueInOrderEachOnItsOwnLine) {
  write_to_pulse_buffer("{\"a\":1}", 0);
  write_to_pulse_buffer("{\"b\":2}\n", 0);
  write_to_pulse_buffer("", 0);
  write_to_pulse_buffer(nullptr, 0);
  std::string big(6000, 'x');
  write_to_pulse_buffer(big.c_str(), 0);
  EXPECT_EQ(pulse_pending_text(), "{\"a\":1}\n{\"b\":2}\n" + big + "\n");
}

// The bye event is final: text written before it stays, while posts and writes after it are
// discarded. The optional flag pointer reports that a final event is queued.
TEST_F(PulseEvents, NothingFollowsAFinalEvent) {
  write_to_pulse_buffer("{\"a\":1}", 0);
  post_pulse_bye();
  post_pulse_ui_closed();
  write_to_pulse_buffer("{\"late\":1}", 0);
  bool final_flag = false;
  EXPECT_EQ(pulse_pending_text(&final_flag),
            "{\"a\":1}\n{\"method\":\"\", \"data\":\"bye inactive client\"}\n");
  EXPECT_TRUE(final_flag);
}

// http_pulse checks its parameters in the order of the rows and stops at the first bad one,
// returning 3 and naming it in p.error. Each row starts from all-valid fields and spoils one, so
// the message identifies that check. A null parameter block returns 22.
TEST_F(PulseEvents, ThreadChecksItsParametersInOrder) {
  plat_handle event = plat_event_create(false, false);
  plat_handle mutex = plat_mutex_create(false);
  char request_byte = 0;
  struct row {
    std::function<void(pulse_thread_params&)> spoil;
    const char* text;
  };
  const row rows[] = {
      {[](pulse_thread_params& p) { p.hPulseStarted = nullptr; }, "h_started not a valid handle"},
      {[](pulse_thread_params& p) { p.hHaveEventData = nullptr; },
       "h_event_data not a valid handle"},
      {[](pulse_thread_params& p) { p.hEventDataLock = nullptr; },
       "h_lock_event_data not a valid handle"},
      {[](pulse_thread_params& p) { p.pulse_data = ""; }, "pulse_data is NULL or empty"},
      {[](pulse_thread_params& p) { p.pulse_interval_seconds = 0; },
       "pulse_interval_seconds not valid"},
      {[](pulse_thread_params& p) { p.http_request = nullptr; }, "http_request is NULL"},
      {[](pulse_thread_params& p) { p.queue = nullptr; }, "hReqQueue is NULL"},
  };
  for (const row& r : rows) {
    pulse_thread_params p{};
    p.hPulseStarted = event;
    p.hHaveEventData = event;
    p.hEventDataLock = mutex;
    p.pulse_data = PULSE_KEEP_ALIVE;
    p.pulse_interval_seconds = 1;
    p.http_request = &request_byte;
    p.queue = reinterpret_cast<plat_http_queue>(&request_byte);
    r.spoil(p);
    EXPECT_EQ(http_pulse(&p), 3u) << r.text;
    EXPECT_STREQ(p.error, r.text);
  }
  // The same event serves as both the started and the data handle, and it is closed once.
  EXPECT_EQ(http_pulse(nullptr), 22u);
  plat_close_handle(event);
  plat_close_handle(mutex);
}

// start_pulse_thread refuses a reserve answer in two ways. Before any JSON response is prepared,
// the data source has no prepare or read hook and the result is 3. Once one is prepared but too
// large for the 4096-byte pulse data buffer, the result is 1.
TEST_F(PulseEvents, ReserveAnswerMustFitTheBuffer) {
  json_allocator allocator;
  json_allocator_init(&allocator);
  init_json_allocators(&allocator);
  request_context context{};
  api_response response{};
  ASSERT_EQ(init_request_response_context(&context, &response), 0);
  request_status status{METHOD_RESERVE, REQUEST_SUCCESS, nullptr};
  char error[512] = {};
  EXPECT_EQ(start_pulse_thread(&context, &response, &status, nullptr, nullptr, error), 3);
  EXPECT_STREQ(error,
               "start_pulse_thread response->data_source.prepare == NULL || "
               "response->data_source.read == NULL");

  // A 4096-character error text plus its envelope cannot fit in 4096 bytes.
  std::string name(4096, 'n');
  respond_error_text(&status, &response, name.c_str());
  prepare_jsonresponse_data_source(&context, &response);
  EXPECT_EQ(start_pulse_thread(&context, &response, &status, nullptr, nullptr, error), 1);
  // The message must start with this prefix and also state the buffer limit.
  EXPECT_EQ(std::string(error).rfind("start_pulse_thread response_buffer size is ", 0), 0u)
      << error;
  EXPECT_NE(std::string(error).find("pulse_data_buffer only 4096"), std::string::npos) << error;
  free_request_context(&context);
  free_response_jsonstream(&response);
}

// The stream's last chunk to a client the server has already dropped (1229) ends the stream as a
// dropped connection, not as a clean end.
TEST_F(PulseEvents, TerminatingChunkToAGoneClientEndsAsADroppedConnection) {
  // Logs go into temp folders so the test can read the access log and check that the error log
  // stays empty.
  temp_folder dir;
  char error[512] = {};
  std::filesystem::create_directories(dir / "http");
  std::filesystem::create_directories(dir / "errors");
  ASSERT_EQ(init_error_logging((dir / "errors").c_str(), 3, error), 0) << error;
  ASSERT_EQ(init_http_logging((dir / "http").c_str(), 7, error), 0) << error;
  setenv("QUILL_SCAN_URLACL", (dir / "urlacl").c_str(), 1);
  ASSERT_EQ(plat_http_initialise(PLAT_HTTP_INITIALISE_SERVER), 0u);
  plat_http_queue queue = nullptr;
  ASSERT_EQ(plat_http_create_queue(&queue), 0u);
  // The server listens on a free loopback port under the /marlune/ prefix.
  uint16_t port = free_loopback_port();
  std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/marlune/";
  ASSERT_EQ(plat_http_add_url(queue, prefix.c_str()), 0u);

  // A raw socket client sends an empty reserve POST so the queue has one request to receive.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string reserve =
      "POST /marlune/reserve HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(send(fd, reserve.data(), reserve.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(reserve.size()));
  const uint32_t size = 16 * 1024;
  void* request = std::aligned_alloc(alignof(plat_http_request), size);  // the thread frees it
  uint32_t used = 0;
  // The request id is kept so the client's request can be cancelled later.
  ASSERT_EQ(plat_http_receive_request(queue, 0, request, size, &used), 0u);
  plat_http_request_id id = static_cast<plat_http_request*>(request)->request_id;

  plat_unique_handle shutdown(plat_event_create(true, false));
  plat_unique_handle started(plat_event_create(false, false));
  plat_unique_handle data(plat_event_create(false, false));
  plat_unique_handle lock(plat_mutex_create(false));
  // An empty zeroed buffer with length 0 and no final flag means the thread has no queued events
  // to send.
  char* buffer = static_cast<char*>(std::calloc(1, 64));
  size_t length = 0;
  int final_flag = 0;
  pulse_thread_params p{};
  p.hShutdown = shutdown.get();
  p.hPulseStarted = started.get();
  p.hHaveEventData = data.get();
  p.buffer = &buffer;
  p.length = &length;
  p.final_flag = &final_flag;
  p.hEventDataLock = lock.get();
  p.pulse_data = PULSE_KEEP_ALIVE;
  p.pulse_interval_seconds = 600;  // no keep-alive comes between the drop and the end
  p.http_request = request;
  p.queue = queue;
  http_log_start(&p.log_record);
  plat_unique_handle thread(plat_thread_start(http_pulse, &p, nullptr));
  ASSERT_TRUE(thread);
  // The order matters: wait until the stream has started, cancel the request to drop the client,
  // then signal shutdown so the thread sends its terminating chunk to the dropped client.
  ASSERT_EQ(plat_wait_one(started.get(), 10000), PLAT_WAIT_OBJECT_0);
  ASSERT_EQ(plat_http_cancel_request(queue, id), 0u);
  plat_event_set(shutdown.get());
  ASSERT_EQ(plat_wait_one(thread.get(), 10000), PLAT_WAIT_OBJECT_0);
  // The drop is not a failure: the result is 0 while the log record keeps the connection-invalid
  // status.
  EXPECT_EQ(p.result, 0u) << p.error;
  EXPECT_EQ(p.log_record.win_status, PLAT_ERR_CONNECTION_INVALID);

  close_http_logging();
  close_error_logging();
  std::string access;
  // Every access log file is read because the test does not know the file's name.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "http")) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    access += text.str();
  }
  EXPECT_NE(access.find("|connection dropped\n"), std::string::npos) << access;
  EXPECT_TRUE(std::filesystem::is_empty(dir / "errors")) << "a dropped stream is no error";
  // Cleanup closes the socket and frees the buffer before closing the queue and terminating the
  // server.
  close(fd);
  std::free(buffer);
  plat_http_close_queue(queue);
  plat_http_terminate(PLAT_HTTP_INITIALISE_SERVER);
}

}  // namespace
