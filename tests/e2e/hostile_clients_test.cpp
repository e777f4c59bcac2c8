// Clients that try to hold the service up, seen from outside: a body that never comes, a head
// trickled byte by byte, a client that pipelines requests and never reads the answers, and more
// idle connections than the server keeps. While each holds on, a fresh client's info is answered
// at once. The client limits are shortened through the test setting; the freezes are held for
// several times those limits.
#include "tests/e2e/http_client.h"
#include "tests/e2e/service_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using steady = std::chrono::steady_clock;

constexpr const char* k_instance_event = "Global\\w3TessivarTwain";
constexpr const char* k_origin = "Origin: http://localhost:8080";
constexpr int k_ready_limit_ms = 30000;
// The shortened request and send-stall limits of the server: long beside what an answer takes on
// any machine, so that fresh clients are served many times over while a freeze is held.
constexpr int k_limit_ms = 5000;
// How long each freeze is held: well past the limits.
constexpr auto k_hold = std::chrono::milliseconds(3 * k_limit_ms + 1000);
// Fresh clients answered while the hostile one is still held, at the least: a server held up by
// it would answer none before the limit freed it.
constexpr int k_served_while_held = 3;

int elapsed_ms(steady::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - since).count());
}

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sandbox.ok()); }
  void TearDown() override { expect_clean_end(service); }

  void start(env_list extra = {}) {
    extra.emplace_back("QUILL_SCAN_TEST_HTTP_LIMIT_MS", std::to_string(k_limit_ms));
    instance = std::make_unique<event_holder>(sandbox, k_instance_event);
    ASSERT_TRUE(instance->held());
    ASSERT_TRUE(start_quill_scan(service, sandbox, extra));
    ASSERT_TRUE(wait_until(
        [&] {
          auto answer = http_exchange(sandbox.port(), info_request(), 15000);
          return answer.has_value() && answer->status == 200;
        },
        k_ready_limit_ms))
        << service.error_output();
  }

  std::string info_request() const {
    return http_request_text("GET", "/marlune/info", sandbox.port());
  }

  // A fresh client asks for info: the answer's time in milliseconds, or -1 without an answer.
  int fresh_info_ms() {
    steady::time_point asked = steady::now();
    auto answer = http_exchange(sandbox.port(), info_request(), 5000);
    if (!answer || answer->status != 200) return -1;
    return elapsed_ms(asked);
  }

  // Holds the freeze for k_hold while fresh clients ask for info one after the other, running
  // between(elapsed ms) after each; every one is answered, and with held (whether the hostile
  // client is still held: neither answered nor cut off), at least k_served_while_held of them
  // before it was let go. Which comes first is what counts, not how long an answer took.
  void expect_fresh_clients_served(const std::function<void(int)>& between = {},
                                   const std::function<bool()>& held = {}) {
    steady::time_point begin = steady::now();
    int asked = 0;
    int served_while_held = 0;
    while (steady::now() - begin < k_hold) {
      int ms = fresh_info_ms();
      EXPECT_GE(ms, 0) << "no answer, probe " << asked;
      if (ms >= 0 && held && held()) served_while_held++;
      asked++;
      if (between) between(elapsed_ms(begin));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GT(asked, 5);
    if (held) {
      EXPECT_GE(served_while_held, k_served_while_held);
    }
  }

  service_sandbox sandbox;
  std::unique_ptr<event_holder> instance;
  sandbox_process service;
};

std::string reserve_head(uint16_t port, size_t length, bool expect_continue) {
  std::string text =
      "POST /marlune/reserve HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
      k_origin + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
      "\r\n";
  if (expect_continue) text += "Expect: 100-continue\r\n";
  return text + "\r\n";
}

TEST_F(HostileClients, BodyThatNeverComesIsAnswered408WhilePaceDoesNotExtendIt) {
  start();
  raw_http_connection stuck(sandbox.port());
  ASSERT_TRUE(stuck.connected());
  steady::time_point first_byte = steady::now();
  ASSERT_TRUE(stuck.send_bytes(reserve_head(sandbox.port(), 5000, true)));
  auto go_on = stuck.read_answer(5000);
  ASSERT_TRUE(go_on.has_value());
  EXPECT_EQ(go_on->head, "HTTP/1.1 100 Continue\r\n\r\n");

  // One byte of the body now and then does not keep the request alive past its limit.
  int answered_ms = -1;
  expect_fresh_clients_served(
      [&](int) {
        if (answered_ms < 0 && stuck.input_within(0)) answered_ms = elapsed_ms(first_byte);
        if (answered_ms < 0) stuck.send_bytes("{");
      },
      [&] { return answered_ms < 0 && !stuck.input_within(0); });
  auto answer = stuck.read_answer(5000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 408);
  EXPECT_EQ(answer->reason, "Request Timeout");
  EXPECT_TRUE(stuck.closed_within(5000));
  // The answer came while the bytes still kept coming (a pace that extended the limit would have
  // had none until they stopped), and only once the limit had passed since the first byte.
  EXPECT_GE(answered_ms, k_limit_ms);
}

TEST_F(HostileClients, BodyThatComesAfterContinueGetsItsNormalAnswer) {
  start();
  raw_http_connection client(sandbox.port());
  ASSERT_TRUE(client.connected());
  std::string body = R"({"name":"Scan_Page"})";
  ASSERT_TRUE(client.send_bytes(reserve_head(sandbox.port(), body.size(), true)));
  auto go_on = client.read_answer(5000);
  ASSERT_TRUE(go_on.has_value());
  EXPECT_EQ(go_on->status, 100);
  // The request waits for its body without holding up anyone.
  EXPECT_GE(fresh_info_ms(), 0);
  ASSERT_TRUE(client.send_bytes(body));
  auto head = client.read_answer(10000, true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Transfer-Encoding").value_or(""), "chunked");
  auto first = client.read_chunk(5000);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find(R"("method":"reserve","status":"success")"), std::string::npos) << *first;
}

TEST_F(HostileClients, HeadTrickledByteByByteIsAnswered408) {
  start();
  raw_http_connection slow(sandbox.port());
  ASSERT_TRUE(slow.connected());
  std::string head = http_request_text("GET", "/marlune/info", sandbox.port(),
                                       {"X-Slow: " + std::string(200, 's')});
  size_t at = 0;
  int answered_ms = -1;
  steady::time_point first_byte = steady::now();
  ASSERT_TRUE(slow.send_bytes(head.substr(at++, 1)));
  expect_fresh_clients_served(
      [&](int) {
        if (answered_ms < 0 && slow.input_within(0)) answered_ms = elapsed_ms(first_byte);
        if (answered_ms < 0 && at + 1 < head.size() && slow.send_bytes(head.substr(at, 1))) at++;
      },
      [&] { return answered_ms < 0 && !slow.input_within(0); });
  ASSERT_LT(at + 1, head.size()) << "the head was never complete";
  auto answer = slow.read_answer(5000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 408);
  // Answered while the bytes still trickled in, once the limit had passed.
  EXPECT_GE(answered_ms, k_limit_ms);
}

// A socket that asks for requests and never reads an answer.
class non_reader {
 public:
  explicit non_reader(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~non_reader() { close(fd_); }
  non_reader(const non_reader&) = delete;
  non_reader& operator=(const non_reader&) = delete;

  bool connected() const { return connected_; }
  // Sends as much of text as the socket takes now; the bytes taken.
  size_t push(std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }
  // Whether the server has reset the connection, seen without reading anything (reading would
  // make room for more answers).
  bool reset_by_server() {
    pollfd p{fd_, 0, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST_F(HostileClients, PipeliningClientThatNeverReadsHoldsNobodyUp) {
  start();
  non_reader greedy(sandbox.port());
  ASSERT_TRUE(greedy.connected());
  std::string many;
  for (int i = 0; i < 20000; i++) many += info_request();
  size_t pushed = greedy.push(many);
  ASSERT_GT(pushed, 0u);
  expect_fresh_clients_served([&](int) { pushed += greedy.push(many.substr(pushed)); },
                              [&] { return !greedy.reset_by_server(); });
  // The answers stopped leaving for longer than the stall limit: the server gave up on it.
  EXPECT_TRUE(wait_until([&] { return greedy.reset_by_server(); }, 20000));
}

TEST_F(HostileClients, MoreIdleConnectionsThanTheLimitStillLetANewClientIn) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 1200 && limit.rlim_max >= 1200) {
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  if (limit.rlim_cur < 1200) GTEST_SKIP() << "this process may not open 1,030 connections";
  start();
  std::vector<std::unique_ptr<raw_http_connection>> idle;
  for (int i = 0; i < 1030; i++) {
    idle.push_back(std::make_unique<raw_http_connection>(sandbox.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // The server has taken them all in (those over the limit pushing out the oldest).
  EXPECT_TRUE(wait_until([&] { return idle.front()->closed_within(20); }, 10000))
      << "the connection idle longest makes room";
  expect_fresh_clients_served();
  // The newest idle connections are still served.
  auto& last = *idle.back();
  ASSERT_TRUE(last.send_bytes(info_request()));
  auto answer = last.read_answer(5000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
}

}  // namespace
