/*
 * Tests the HTTP request queue through raw loopback sockets. Each fixture test creates a queue
 * with a /marlune/ prefix on a free port, a client writes request bytes, and receive pulls the
 * parsed request record into uint64_t storage. The test then answers with answer or
 * plat_http_send_body, and the client checks the exact bytes it gets. The cases cover header
 * decoding, plain, chunked and Expect bodies, pipelining and keep-alive, kept body pieces, and
 * refusals the server sends by itself. They also cover prefix routing, shutdown, descriptor and
 * connection limits, and, in HttpServerLimits, shortened time limits.
 */
#include "platform/http_server.h"
#include "platform/error_text.h"
#include "tests/platform/loopback_port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A free loopback port: bound to port 0, read back and released.

// A raw client socket.
class client {
 public:
  // To 127.0.0.1, or to ::1 when ipv6 is set; receive_buffer, when given, is the socket's
  // receive buffer (so that little of an answer fits while the client does not read).
  explicit client(uint16_t port, bool ipv6 = false, int receive_buffer = 0) {
    // SOCK_CLOEXEC keeps the descriptor from being inherited by any process started with exec.
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The receive buffer is set before connect, since TCP fixes the window scale offered to the
    // peer at connection time.
    if (receive_buffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      // A failed connect is only recorded. Tests that expect refusal check connected(), and
      // send_text on such a socket just stops at the first failed send.
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~client() { close_now(); }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  bool connected() const { return connected_; }
  void send_text(std::string_view text) {
    while (!text.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, and the loop
      // then gives up quietly.
      ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads exactly n bytes (less if the connection ends or 5 s pass).
  std::string read_exactly(size_t n) {
    std::string out;
    while (out.size() < n) {
      if (!wait_readable(5000)) break;
      char chunk[4096];
      // Asks for no more than is still missing, so bytes of a following answer stay in the socket
      // for the next read.
      ssize_t got = recv(fd_, chunk, std::min(sizeof(chunk), n - out.size()), 0);
      if (got <= 0) break;
      out.append(chunk, static_cast<size_t>(got));
    }
    return out;
  }
  // Reads until the server closes the connection (at most 5 s).
  std::string read_to_end() {
    std::string out;
    for (;;) {
      if (!wait_readable(5000)) break;
      char chunk[4096];
      ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
      if (got <= 0) break;
      out.append(chunk, static_cast<size_t>(got));
    }
    return out;
  }
  // True when nothing arrives within ms milliseconds.
  bool quiet_for(int ms) { return !wait_readable(ms); }
  // Reads (and drops) what arrives until the server closes or resets the connection; false when
  // it is still open after ms milliseconds.
  bool closed_by_server(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      // Each 50 ms poll rechecks the deadline. A read of 0 (orderly close) and an error (reset)
      // both count as closed by the server.
      if (!wait_readable(50)) continue;
      char chunk[65536];
      ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
      if (got <= 0) return true;
    }
    return false;
  }
  void close_now() {
    // fd_ is set to -1 so the destructor does not close a descriptor already closed through
    // close_now.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  bool wait_readable(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  int fd_ = -1;
  bool connected_ = false;
};

// Receives the next request whole into storage (growing it on 234); returns the record.
const plat_http_request* receive(plat_http_queue q, std::vector<uint64_t>& storage,
                                 uint32_t* rc_out = nullptr) {
  // The size is in 8-byte words. A request whose record does not fit comes back as
  // PLAT_ERR_MORE_DATA and storage grows.
  if (storage.empty()) storage.resize((16 * 1024 + 472) / 8);
  plat_http_request_id id = 0;
  for (;;) {
    uint32_t used = 0;
    uint32_t rc = plat_http_receive_request(q, id, storage.data(),
                                            static_cast<uint32_t>(storage.size() * 8), &used);
    // With MORE_DATA the record's first word carries the request id and used carries the bytes
    // needed. Storage grows to used/8+1 words (for 20000 bytes, 2501 words, which is 20008 bytes),
    // and the same id is asked for again so that another waiting request is not taken instead.
    if (rc == PLAT_ERR_MORE_DATA) {
      id = storage[0];
      storage.resize(used / 8 + 1);
      continue;
    }
    // rc_out receives the final code, 0 on success. On any failure nullptr is returned.
    if (rc_out != nullptr) *rc_out = rc;
    if (rc != 0) return nullptr;
    // The record lives inside storage, so it is only valid until storage is grown or reused by the
    // next receive.
    return reinterpret_cast<const plat_http_request*>(storage.data());
  }
}

// Known headers sit in a table indexed by the header enum. A missing one has a null value and is
// shown as "(none)", so tests can compare plain strings.
std::string known(const plat_http_request* r, plat_http_header h) {
  const auto& k = r->known[static_cast<size_t>(h)];
  return k.value != nullptr ? std::string(k.value, k.length) : std::string("(none)");
}

class HttpServer : public ::testing::Test {
 protected:
  // A fresh folder per test holds the path given in QUILL_SCAN_URLACL, which is set before
  // initialising, and TearDown removes the folder again.
  void SetUp() override {
    char tmpl[] = "/tmp/quill_http_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    setenv("QUILL_SCAN_URLACL", (folder_ + "/urlacl").c_str(), 1);
    ASSERT_EQ(plat_http_initialise(PLAT_HTTP_INITIALISE_SERVER), 0u);
    ASSERT_EQ(plat_http_create_queue(&queue_), 0u);
    port_ = free_loopback_port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    // Every test starts with this prefix registered, so a client on port_ sending Host host_
    // reaches the queue under /marlune/.
    ASSERT_EQ(add("http://127.0.0.1:%/marlune/"), 0u);
  }
  void TearDown() override {
    // queue_ is null when a test has closed the queue itself, so it is not closed a second time
    // here.
    if (queue_ != nullptr) {
      EXPECT_EQ(plat_http_close_queue(queue_), 0u);
    }
    EXPECT_EQ(plat_http_terminate(PLAT_HTTP_INITIALISE_SERVER), 0u);
    std::string cmd = "rm -rf '" + folder_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // "%" in the prefix stands for the test's port.
  uint32_t add(std::string prefix) {
    size_t at = prefix.find('%');
    if (at != std::string::npos) prefix.replace(at, 1, std::to_string(port_));
    return plat_http_add_url(queue_, prefix.c_str());
  }

  // extra must consist of whole header lines, each ending in CRLF. The final CRLF ends the head.
  std::string get(std::string_view path, std::string_view extra = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + host_ + "\r\n" +
           std::string(extra) + "\r\n";
  }

  // The header and body vectors are parameters owned by this frame, so what r refers to stays
  // alive for the whole send call.
  uint32_t answer(plat_http_request_id id, uint16_t status, std::string_view reason,
                  std::vector<plat_http_header_line> headers, std::vector<std::string_view> body,
                  uint32_t flags = 0) {
    plat_http_response r;
    r.status = status;
    r.reason = reason;
    r.headers = headers;
    r.body = body;
    return plat_http_send_response(queue_, id, flags, r, nullptr);
  }

  // Sends a GET for path on c, answers it with json and checks the bytes the client receives.
  void json_round_trip(client& c, const std::string& path, std::string_view json) {
    c.send_text(get(path));
    const plat_http_request* r = receive(queue_, storage_);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->path), path);
    ASSERT_EQ(answer_json(r->request_id, json), 0u);
    const std::string expected = json_answer(json);
    // read_exactly asks for the expected length only. A connection kept open does not stall the
    // check, and any later bytes stay unread.
    EXPECT_EQ(c.read_exactly(expected.size()), expected);
  }

  // The exact bytes expected for answer_json: the two headers in the order given and no Connection
  // header, since the connection stays open.
  static std::string json_answer(std::string_view json) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(json.size()) + "\r\n\r\n" + std::string(json);
  }

  uint32_t answer_json(plat_http_request_id id, std::string_view json) {
    std::string length = std::to_string(json.size());
    return answer(id, 200, "OK", {{"Content-Type", "application/json"}, {"Content-Length", length}},
                  {json});
  }

  std::string folder_;
  plat_http_queue queue_ = nullptr;
  uint16_t port_ = 0;
  std::string host_;
  std::vector<uint64_t> storage_;
};

// The path arrives with the dot segments removed and %69 decoded, while the query keeps its
// escapes and raw_url keeps the bytes as sent. Origin and X-QuillScan-Token are not known headers,
// so they go to unknown, and plat_http_find_header finds either kind regardless of case.
TEST_F(HttpServer, RequestFieldsArriveDecodedAndCanonical) {
  client c(port_);
  c.send_text(get("/marlune/x/../%69nfo?a=1&b=%41",
                  "User-Agent: tester\r\nReferer: http://page/\r\nOrigin: http://page\r\n"
                  "X-QuillScan-Token: abc\r\nReferer: http://second/\r\n"));
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r->request_id, 0u);
  EXPECT_EQ(r->verb, plat_http_verb::get);
  EXPECT_STREQ(r->verb_text, "GET");
  EXPECT_EQ(r->version_major, 1);
  EXPECT_EQ(r->version_minor, 1);
  EXPECT_EQ(std::string(r->path, r->path_length), "/marlune/info");
  EXPECT_EQ(std::string(r->query, r->query_length), "?a=1&b=%41");
  EXPECT_STREQ(r->raw_url, "/marlune/x/../%69nfo?a=1&b=%41");
  EXPECT_STREQ(r->prefix, ("http://127.0.0.1:" + std::to_string(port_) + "/marlune/").c_str());
  EXPECT_EQ(known(r, plat_http_header::host), host_);
  EXPECT_EQ(known(r, plat_http_header::user_agent), "tester");
  // Two Referer lines are joined with ", " in the order they came.
  EXPECT_EQ(known(r, plat_http_header::referer), "http://page/, http://second/");
  EXPECT_EQ(known(r, plat_http_header::content_length), "(none)");
  ASSERT_EQ(r->unknown_count, 2u);
  EXPECT_STREQ(r->unknown[0].name, "Origin");
  uint32_t length = 0;
  EXPECT_STREQ(plat_http_find_header(r, "x-quillscan-token", &length), "abc");
  EXPECT_EQ(length, 3u);
  EXPECT_STREQ(plat_http_find_header(r, "user-agent", nullptr), "tester");
  EXPECT_EQ(plat_http_find_header(r, "Content-Type", nullptr), nullptr);
  EXPECT_EQ(plat_http_find_header(r, "Missing", nullptr), nullptr);
  ASSERT_EQ(r->remote_address.ss_family, AF_INET);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(r->remote_address).sin_addr.s_addr,
            htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(r->local_address).sin_port), port_);
  // Cancelling ends the request, so its id is unknown afterwards and a second cancel fails.
  EXPECT_EQ(plat_http_cancel_request(queue_, r->request_id), 0u);
  EXPECT_EQ(plat_http_cancel_request(queue_, r->request_id), PLAT_ERR_CONNECTION_INVALID);
}

// A 20 KiB header does not fit the first buffer. The first call gets MORE_DATA with the needed
// size and the id in word 0, and asking again by that id with that size gets the same request
// whole.
TEST_F(HttpServer, LargeHeadersGive234AndTheSameRequestArrivesWhole) {
  std::string big(20 * 1024, 'h');
  client c(port_);
  c.send_text(get("/marlune/info", "X-Big: " + big + "\r\n"));
  std::vector<uint64_t> small((16 * 1024 + 472) / 8);
  uint32_t needed = 0;
  ASSERT_EQ(plat_http_receive_request(queue_, 0, small.data(), 16 * 1024 + 472, &needed),
            PLAT_ERR_MORE_DATA);
  EXPECT_GT(needed, 20u * 1024);
  plat_http_request_id id = small[0];
  EXPECT_NE(id, 0u);
  std::vector<uint64_t> large(needed / 8 + 1);
  uint32_t used = 0;
  ASSERT_EQ(plat_http_receive_request(queue_, id, large.data(), needed, &used), 0u);
  EXPECT_EQ(used, needed);
  auto* r = reinterpret_cast<const plat_http_request*>(large.data());
  EXPECT_EQ(r->request_id, id);
  EXPECT_EQ(plat_http_find_header(r, "x-big", nullptr), big);
  EXPECT_EQ(std::string(r->path), "/marlune/info");
  // Received once: the id no longer waits.
  EXPECT_EQ(plat_http_receive_request(queue_, id, large.data(), needed, &used),
            PLAT_ERR_CONNECTION_INVALID);
}

TEST_F(HttpServer, BodyArrivesExactlyThenEndOfBody) {
  // A small body is read whole before the request is queued; a large one comes off the socket
  // as the application reads it.
  for (size_t size : {10000u, 300000u}) {
    std::string body;
    for (size_t i = 0; i < size; i++) body.push_back(static_cast<char>('a' + i % 26));
    client c(port_);
    // The body is sent from a separate thread because send_text blocks until everything is
    // written, and the 300000-byte body outgrows the socket buffers while nobody reads.
    std::thread sender([&] {
      c.send_text("POST /marlune/reserve HTTP/1.1\r\nHost: " + host_ +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    const plat_http_request* r = receive(queue_, storage_);
    ASSERT_NE(r, nullptr);
    plat_http_request_id id = r->request_id;
    EXPECT_EQ(r->verb, plat_http_verb::post);
    EXPECT_EQ(known(r, plat_http_header::content_length), std::to_string(size));
    // One byte more than the body, so the result shows that FILL_BUFFER stops at the body's end
    // instead of waiting for more bytes.
    std::string got(body.size() + 1, '\0');
    uint32_t n = 0;
    EXPECT_EQ(plat_http_receive_body(queue_, id, PLAT_HTTP_RECEIVE_FILL_BUFFER, got.data(),
                                     static_cast<uint32_t>(got.size()), &n),
              0u);
    sender.join();
    ASSERT_EQ(n, body.size());
    got.resize(n);
    EXPECT_EQ(got, body);
    // After the whole body, the next read reports end of body with 0 bytes.
    EXPECT_EQ(plat_http_receive_body(queue_, id, 0, got.data(), 16, &n), PLAT_ERR_HANDLE_EOF);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(plat_http_cancel_request(queue_, id), 0u);
  }
}

// The values 4, 4 and 4 agree and are merged into the single number 4. Two different lengths are
// instead answered 400 by the server itself.
TEST_F(HttpServer, RepeatedEqualContentLengthsReachTheApplicationAsOneNumber) {
  client c(port_);
  c.send_text("POST /marlune/x HTTP/1.1\r\nHost: " + host_ +
              "\r\nContent-Length: 4, 4\r\nContent-Length: 4\r\n\r\nbody");
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(known(r, plat_http_header::content_length), "4");
  char got[8];
  uint32_t n = 0;
  EXPECT_EQ(plat_http_receive_body(queue_, r->request_id, PLAT_HTTP_RECEIVE_FILL_BUFFER, got,
                                   sizeof(got), &n),
            0u);
  EXPECT_EQ(std::string(got, n), "body");
}

// The chunk extension in 7;ext=1 is dropped. Reading into a 4-byte buffer until end of body gives
// only the data, 5 + 7 bytes forming "hello, world", with no sizes or CRLFs.
TEST_F(HttpServer, ChunkedBodyArrivesDecodedInSmallPieces) {
  client c(port_);
  c.send_text(
      "POST /marlune/x HTTP/1.1\r\nHost: " + host_ +
      "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\n\r\n");
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(known(r, plat_http_header::transfer_encoding), "chunked");
  std::string got;
  char piece[4];
  for (;;) {
    uint32_t n = 0;
    uint32_t rc = plat_http_receive_body(queue_, r->request_id, PLAT_HTTP_RECEIVE_FILL_BUFFER,
                                         piece, sizeof(piece), &n);
    if (rc == PLAT_ERR_HANDLE_EOF) break;
    ASSERT_EQ(rc, 0u);
    got.append(piece, n);
  }
  EXPECT_EQ(got, "hello, world");
}

TEST_F(HttpServer, ASlowSmallBodyDoesNotHoldUpOtherRequests) {
  client slow(port_);
  slow.send_text("POST /marlune/slow HTTP/1.1\r\nHost: " + host_ +
                 "\r\nContent-Length: 10\r\n\r\nhalf-");
  client quick(port_);
  // The pause lets the slow head, with 5 of its 10 body bytes, reach the server before the quick
  // request, which still has to arrive first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  json_round_trip(quick, "/marlune/quick", "{}");

  slow.send_text("body!");
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->path, "/marlune/slow");
  char got[16];
  uint32_t n = 0;
  EXPECT_EQ(plat_http_receive_body(queue_, r->request_id, PLAT_HTTP_RECEIVE_FILL_BUFFER, got,
                                   sizeof(got), &n),
            0u);
  EXPECT_EQ(std::string(got, n), "half-body!");
}

// The waiting request and its connection must be let go together (the leak checker judges it at
// the end of the run); the server goes on serving.
TEST_F(HttpServer, AClientThatLeavesBeforeItsSmallBodyIsWholeIsForgotten) {
  // Each client is closed by its destructor with only 2 of its 5 body bytes sent.
  for (int i = 0; i < 3; ++i) {
    client gone(port_);
    gone.send_text("POST /marlune/gone HTTP/1.1\r\nHost: " + host_ +
                   "\r\nContent-Length: 5\r\n\r\nhP");
  }
  client quick(port_);
  json_round_trip(quick, "/marlune/quick", "{}");
}

TEST_F(HttpServer, ExpectContinueOfASmallBodyIsAnsweredByTheServerAndTheRequestWaitsForIt) {
  client c(port_);
  c.send_text("POST /marlune/x HTTP/1.1\r\nHost: " + host_ +
              "\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The server tells the client to go on by itself, and the request reaches the application
  // only with its whole body: a request sent meanwhile comes first.
  EXPECT_EQ(c.read_exactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client quick(port_);
  json_round_trip(quick, "/marlune/quick", "{}");
  c.send_text("body");
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->path, "/marlune/x");
  char got[8];
  uint32_t n = 0;
  EXPECT_EQ(plat_http_receive_body(queue_, r->request_id, PLAT_HTTP_RECEIVE_FILL_BUFFER, got,
                                   sizeof(got), &n),
            0u);
  EXPECT_EQ(std::string(got, n), "body");
  ASSERT_EQ(answer_json(r->request_id, "{}"), 0u);
  // The server already sent the 100 Continue, so the answer follows directly.
  EXPECT_EQ(c.read_exactly(json_answer("{}").size()), json_answer("{}"))
      << "no second 100 Continue";
}

// 100000 bytes is more than the server reads before queueing, so the request reaches the
// application first and no Continue is sent until the application reads the body.
TEST_F(HttpServer, ExpectContinueOfALargeBodyIsAnsweredWhenTheApplicationReadsIt) {
  client c(port_);
  // Larger than the server reads before queueing: the application decides whether it wants it.
  c.send_text("POST /marlune/x HTTP/1.1\r\nHost: " + host_ +
              "\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n");
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(c.quiet_for(100)) << "not told to go on before the application reads";
  plat_http_request_id id = r->request_id;
  // The client side runs on its own thread because plat_http_receive_body blocks until the body
  // arrives, and the body is only sent after the Continue.
  std::thread sender([&] {
    EXPECT_EQ(c.read_exactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send_text("body");
  });
  char got[4];
  uint32_t n = 0;
  EXPECT_EQ(plat_http_receive_body(queue_, id, PLAT_HTTP_RECEIVE_FILL_BUFFER, got, sizeof(got), &n),
            0u);
  sender.join();
  EXPECT_EQ(std::string(got, n), "body");
}

TEST_F(HttpServer, AnswerWithContentLengthKeepsTheConnectionForTheNextRequest) {
  client c(port_);
  json_round_trip(c, "/marlune/info", "{\"a\":1}");
  json_round_trip(c, "/marlune/second", "{}");
  // Being quiet means the server neither sent more nor closed, since a close would also make the
  // socket readable.
  EXPECT_TRUE(c.quiet_for(50)) << "the connection stays open and sends nothing more";
}

// The second request waits in the connection until the first is answered, and both answers then
// arrive back to back in order.
TEST_F(HttpServer, PipelinedRequestsAreReadOneAfterTheOther) {
  client c(port_);
  c.send_text(get("/marlune/one") + get("/marlune/two"));
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->path, "/marlune/one");
  ASSERT_EQ(answer_json(r->request_id, "1"), 0u);
  r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->path, "/marlune/two");
  ASSERT_EQ(answer_json(r->request_id, "2"), 0u);
  const std::string both = json_answer("1") + json_answer("2");
  EXPECT_EQ(c.read_exactly(both.size()), both);
}

// HTTP/1.0 closes by default. Without keep-alive the answer carries Connection: close and the
// connection ends. With keep-alive the server echoes it and stays open. The status line is
// HTTP/1.1 in both cases.
TEST_F(HttpServer, Http10ClosesUnlessAskedToKeepAlive) {
  struct http10_case {
    const char* extra;
    const char* connection;
    bool closes;
  } cases[] = {{"", "Connection: close\r\n", true},
               {"Connection: keep-alive\r\n", "Connection: keep-alive\r\n", false}};
  for (const auto& t : cases) {
    client c(port_);
    c.send_text("GET /marlune/info HTTP/1.0\r\n" + std::string(t.extra) + "\r\n");
    const plat_http_request* r = receive(queue_, storage_);
    ASSERT_NE(r, nullptr) << "HTTP/1.0 without Host matches the address it reached";
    EXPECT_EQ(r->version_minor, 0);
    ASSERT_EQ(answer(r->request_id, 200, "OK", {{"Content-Length", "2"}}, {"ok"}), 0u);
    std::string expected =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + std::string(t.connection) + "\r\nok";
    // A closing connection is read to its end. An open one is read only to the expected size,
    // since read_to_end would wait its full 5 s.
    std::string got = t.closes ? c.read_to_end() : c.read_exactly(expected.size());
    EXPECT_EQ(got, expected);
  }
}

// With Transfer-Encoding chunked set by the application, body pieces go out as given, without
// framing added by the server, and each one reaches the client before the next is sent.
TEST_F(HttpServer, ApplicationFramedChunksPassUnchangedAndLeaveAtOnce) {
  client c(port_);
  c.send_text(get("/marlune/reserve", "Origin: http://page\r\n"));
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  plat_http_request_id id = r->request_id;
  ASSERT_EQ(answer(id, 200, "OK",
                   {{"Content-Type", "application/json"},
                    {"Transfer-Encoding", "chunked"},
                    {"Access-Control-Allow-Origin", "http://page"}},
                   {}, PLAT_HTTP_SEND_MORE_DATA),
            0u);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
      "Access-Control-Allow-Origin: http://page\r\n\r\n";
  EXPECT_EQ(c.read_exactly(head.size()), head);
  for (int i = 0; i < 3; i++) {
    std::vector<std::string_view> chunk = {"5\r\n", "    \n", "\r\n"};
    ASSERT_EQ(plat_http_send_body(queue_, id, PLAT_HTTP_SEND_MORE_DATA, chunk, nullptr), 0u);
    EXPECT_EQ(c.read_exactly(10), "5\r\n    \n\r\n")
        << "each chunk arrives before the next is sent";
  }
  std::vector<std::string_view> end = {"0\r\n\r\n"};
  uint32_t sent = 0;
  // DISCONNECT closes the connection after this piece, and sent reports the 5 bytes handed over.
  ASSERT_EQ(plat_http_send_body(queue_, id, PLAT_HTTP_SEND_DISCONNECT, end, &sent), 0u);
  EXPECT_EQ(sent, 5u);
  EXPECT_EQ(c.read_to_end(), "0\r\n\r\n") << "then the connection closes";
  // After the disconnect the request id is no longer known.
  EXPECT_EQ(plat_http_send_body(queue_, id, 0, end, nullptr), PLAT_ERR_CONNECTION_INVALID);
}

// The head and pieces sent with MORE_DATA|BUFFER_DATA are held back until a piece without
// BUFFER_DATA sends them all in order. The declared 12 bytes are ab, cd, ef, gh, then ef and ij,
// and the connection then stays open for the next request.
TEST_F(HttpServer, KeptPiecesLeaveTogetherInOrderWithTheNextUnkeptPiece) {
  client c(port_);
  c.send_text(get("/marlune/image/get"));
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  plat_http_request_id id = r->request_id;
  const uint32_t keep = PLAT_HTTP_SEND_MORE_DATA | PLAT_HTTP_SEND_BUFFER_DATA;
  ASSERT_EQ(answer(id, 200, "OK", {{"Content-Length", "12"}}, {"ab"}, keep), 0u);
  std::vector<std::string_view> cd = {"cd"};
  std::vector<std::string_view> ef = {"ef"};
  uint32_t sent = 0;
  ASSERT_EQ(plat_http_send_body(queue_, id, keep, cd, &sent), 0u);
  EXPECT_EQ(sent, 2u) << "kept bytes count as handed over";
  ASSERT_EQ(plat_http_send_body(queue_, id, keep, ef, nullptr), 0u);
  EXPECT_TRUE(c.quiet_for(100)) << "kept pieces wait for the next ones";
  std::vector<std::string_view> gh = {"gh"};
  ASSERT_EQ(plat_http_send_body(queue_, id, PLAT_HTTP_SEND_MORE_DATA, gh, nullptr), 0u);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n";
  EXPECT_EQ(c.read_exactly(head.size() + 8), head + "abcdefgh")
      << "a piece sent without the flag takes the kept ones along, in order";
  ASSERT_EQ(plat_http_send_body(queue_, id, keep, ef, nullptr), 0u);
  std::vector<std::string_view> last = {"ij"};
  ASSERT_EQ(plat_http_send_body(queue_, id, 0, last, nullptr), 0u);
  EXPECT_EQ(c.read_exactly(4), "efij") << "the last piece sends what was kept";
  json_round_trip(c, "/marlune/next", "{}");
}

// 100 kept pieces of 4096 bytes (409600 bytes) exceed what is held back, so at least 256 KiB
// reaches the client before the last piece. The disconnecting piece then brings the total to 101 ×
// 4096 = 413696, leaving 151552 bytes for read_to_end.
TEST_F(HttpServer, KeptPiecesGoOutOnceEnoughHaveGathered) {
  client c(port_);
  c.send_text(get("/marlune/image/get"));
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  plat_http_request_id id = r->request_id;
  const uint32_t keep = PLAT_HTTP_SEND_MORE_DATA | PLAT_HTTP_SEND_BUFFER_DATA;
  const std::string piece(4096, 'p');
  const int k_pieces = 100;  // 400 KiB: more than is ever kept back
  const std::string length = std::to_string(piece.size() * (k_pieces + 1));
  ASSERT_EQ(answer(id, 200, "OK", {{"Content-Length", length}}, {}, keep), 0u);
  std::vector<std::string_view> pieces = {piece};
  for (int i = 0; i < k_pieces; i++)
    ASSERT_EQ(plat_http_send_body(queue_, id, keep, pieces, nullptr), 0u);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n";
  EXPECT_EQ(c.read_exactly(head.size() + 256 * 1024), head + std::string(256 * 1024, 'p'))
      << "the answer does not wait for its last piece";
  ASSERT_EQ(plat_http_send_body(queue_, id, PLAT_HTTP_SEND_DISCONNECT, pieces, nullptr), 0u);
  EXPECT_EQ(c.read_to_end(), std::string(piece.size() * (k_pieces + 1) - 256 * 1024, 'p'));
}

// With neither Content-Length nor chunked, only a close can end the body, so the server adds
// Connection: close and closes.
TEST_F(HttpServer, CustomReasonPhraseAndBareStatusWithoutFramingClose) {
  client c(port_);
  c.send_text(get("/marlune/x"));
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(answer(r->request_id, 403, "Forbidden Origin Missing", {}, {}), 0u);
  EXPECT_EQ(c.read_to_end(), "HTTP/1.1 403 Forbidden Origin Missing\r\nConnection: close\r\n\r\n");
}

// A reason or header value carrying CRLF, a name with a space, and status 42 are refused, and so
// is a body piece before any head. The request survives each refusal, so a 204 afterwards still
// goes out.
TEST_F(HttpServer, ResponseHeadsThatWouldBreakTheMessageAreRefused) {
  client c(port_);
  c.send_text(get("/marlune/x"));
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  plat_http_request_id id = r->request_id;
  EXPECT_EQ(answer(id, 200, "OK\r\nX-Injected: 1", {}, {}), PLAT_ERR_INVALID_PARAMETER);
  EXPECT_EQ(answer(id, 200, "OK", {{"X-A", "1\r\nX-Injected: 1"}}, {}), PLAT_ERR_INVALID_PARAMETER);
  EXPECT_EQ(answer(id, 200, "OK", {{"Bad Name", "1"}}, {}), PLAT_ERR_INVALID_PARAMETER);
  EXPECT_EQ(answer(id, 42, "OK", {}, {}), PLAT_ERR_INVALID_PARAMETER);
  std::vector<std::string_view> piece = {"x"};
  EXPECT_EQ(plat_http_send_body(queue_, id, 0, piece, nullptr), PLAT_ERR_INVALID_PARAMETER)
      << "a body piece before the head";
  ASSERT_EQ(answer(id, 204, "No Content", {}, {}), 0u);
  const std::string expected = "HTTP/1.1 204 No Content\r\n\r\n";
  EXPECT_EQ(c.read_exactly(expected.size()), expected);
}

// Once the client has closed, the first large send fails with PLAT_ERR_NETNAME_DELETED, and from
// then on the connection counts as unknown.
TEST_F(HttpServer, SendAfterTheClientClosedReturns64WithoutSigpipe) {
  client c(port_);
  c.send_text(get("/marlune/reserve"));
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  plat_http_request_id id = r->request_id;
  ASSERT_EQ(answer(id, 200, "OK", {{"Transfer-Encoding", "chunked"}}, {}, PLAT_HTTP_SEND_MORE_DATA),
            0u);
  c.close_now();
  // The pause lets the client's close reach the server side before the send.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string big(256 * 1024, 'x');
  std::vector<std::string_view> chunk = {big};
  EXPECT_EQ(plat_http_send_body(queue_, id, PLAT_HTTP_SEND_MORE_DATA, chunk, nullptr),
            PLAT_ERR_NETNAME_DELETED);
  EXPECT_EQ(plat_http_send_body(queue_, id, PLAT_HTTP_SEND_MORE_DATA, chunk, nullptr),
            PLAT_ERR_CONNECTION_INVALID)
      << "the connection is known closed now";
}

// The receiver blocks on an empty queue. Shutdown wakes it with PLAT_ERR_OPERATION_ABORTED, later
// receives fail the same way at once, and the port no longer accepts connections.
TEST_F(HttpServer, ShutdownWakesABlockedReceiveWith995) {
  uint32_t rc = 0;
  std::thread receiver([&] {
    std::vector<uint64_t> storage;
    receive(queue_, storage, &rc);
  });
  // The pause lets the receiver reach its blocking wait before the shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(plat_http_shutdown_queue(queue_), 0u);
  receiver.join();
  EXPECT_EQ(rc, PLAT_ERR_OPERATION_ABORTED);
  std::vector<uint64_t> storage;
  receive(queue_, storage, &rc);
  EXPECT_EQ(rc, PLAT_ERR_OPERATION_ABORTED) << "and every later receive";
  client c(port_);
  EXPECT_FALSE(c.connected()) << "nothing listens any more";
}

// Only 3 of the 100000 body bytes are sent, so the body read blocks waiting for more until the
// shutdown aborts it.
TEST_F(HttpServer, ShutdownWakesABlockedBodyReadWith995) {
  client c(port_);
  // Too large to be read whole before the request is queued: the application reads it.
  c.send_text("POST /marlune/x HTTP/1.1\r\nHost: " + host_ +
              "\r\nContent-Length: 100000\r\n\r\nabc");
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  plat_http_request_id id = r->request_id;
  uint32_t rc = 0;
  std::thread reader([&] {
    char got[16];
    uint32_t n = 0;
    rc = plat_http_receive_body(queue_, id, PLAT_HTTP_RECEIVE_FILL_BUFFER, got, sizeof(got), &n);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(plat_http_shutdown_queue(queue_), 0u);
  reader.join();
  EXPECT_EQ(rc, PLAT_ERR_OPERATION_ABORTED);
}

struct refusal_case {
  const char* name;
  std::string request;  // "{H}" stands for host:port, "{P}" for the port
  std::string answer;
};

// Builds the server's own refusal: a text/plain body with its exact length and Connection: close.
// For example, refusal(404, "Not Found", "Not Found") gives Content-Length: 9.
std::string refusal(int status, const char* reason, const char* text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(std::strlen(text)) +
         "\r\nConnection: close\r\n\r\n" + text;
}

// The localhost prefix makes a second registered name for the Host checks. Each case gets its own
// connection and must be answered and closed by the server alone.
TEST_F(HttpServer, TheServerRefusesWhatNeverReachesTheApplication) {
  ASSERT_EQ(add("http://localhost:%/marlune/"), 0u);
  const std::string bad = refusal(400, "Bad Request", "Bad Request");
  const std::string bad_host = refusal(400, "Bad Request", "Bad Request - Invalid Hostname");
  const refusal_case cases[] = {
      {"malformed request line", "GARBAGE\r\n\r\n", bad},
      {"no version", "GET /marlune/info\r\n\r\n", bad},
      {"HTTP/2.0", "GET /marlune/info HTTP/2.0\r\nHost: {H}\r\n\r\n", bad},
      {"malformed header", "GET /marlune/info HTTP/1.1\r\nHost %\r\n\r\n", bad},
      {"bad Content-Length", "POST /marlune/x HTTP/1.1\r\nHost: {H}\r\nContent-Length: 1x\r\n\r\n",
       bad},
      {"two Content-Lengths",
       "POST /marlune/x HTTP/1.1\r\nHost: {H}\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       bad},
      {"length and chunked",
       "POST /marlune/x HTTP/1.1\r\nHost: {H}\r\nContent-Length: 1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       bad},
      {"unknown transfer coding",
       "POST /marlune/x HTTP/1.1\r\nHost: {H}\r\nTransfer-Encoding: gzip\r\n\r\n",
       refusal(501, "Not Implemented", "Not Implemented")},
      {"headers over 64 KiB",
       "GET /marlune/info HTTP/1.1\r\nHost: {H}\r\nX-Big: " + std::string(70 * 1024, 'b') +
           "\r\n\r\n",
       refusal(400, "Bad Request", "Bad Request - Request Too Long")},
      {"bad escape", "GET /marlune/%zz HTTP/1.1\r\nHost: {H}\r\n\r\n",
       refusal(400, "Bad Request", "Bad Request - Invalid URL")},
      {"NUL escape", "GET /marlune/%00 HTTP/1.1\r\nHost: {H}\r\n\r\n",
       refusal(400, "Bad Request", "Bad Request - Invalid URL")},
      {"not a path", "GET marlune HTTP/1.1\r\nHost: {H}\r\n\r\n",
       refusal(400, "Bad Request", "Bad Request - Invalid URL")},
      {"HTTP/1.1 without Host", "GET /marlune/info HTTP/1.1\r\n\r\n", bad_host},
      {"two Hosts", "GET /marlune/info HTTP/1.1\r\nHost: {H}\r\nHost: {H}\r\n\r\n", bad_host},
      {"rebound name", "GET /marlune/info HTTP/1.1\r\nHost: evil.example:{P}\r\n\r\n", bad_host},
      {"reserved name, other port", "GET /marlune/info HTTP/1.1\r\nHost: localhost:1\r\n\r\n",
       bad_host},
      {"address without port", "GET /marlune/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", bad_host},
      {"path outside every prefix", "GET /other/info HTTP/1.1\r\nHost: {H}\r\n\r\n",
       refusal(404, "Not Found", "Not Found")},
      {"dot segments out of the prefix", "GET /marlune/%2e%2e/x HTTP/1.1\r\nHost: {H}\r\n\r\n",
       refusal(404, "Not Found", "Not Found")},
  };
  for (const auto& t : cases) {
    std::string request = t.request;
    // find is repeated after each replacement, so every {H} is replaced, including both in the
    // two-Hosts case.
    for (size_t at; (at = request.find("{H}")) != std::string::npos;) request.replace(at, 3, host_);
    for (size_t at; (at = request.find("{P}")) != std::string::npos;)
      request.replace(at, 3, std::to_string(port_));
    client c(port_);
    c.send_text(request);
    EXPECT_EQ(c.read_to_end(), t.answer) << t.name;
  }
  // None of them reached the application: the first request it sees is this one.
  client c(port_);
  // The Host comparison ignores case: LOCALHOST matches the localhost prefix, and the record
  // reports the prefix as it was registered.
  c.send_text("GET /marlune/info HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(port_) +
              "\r\n\r\n");
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->prefix), "http://localhost:" + std::to_string(port_) + "/marlune/");
}

TEST_F(HttpServer, LongestPrefixWinsAndWeakWildcardTakesTheRest) {
  ASSERT_EQ(plat_http_remove_url(
                queue_, ("http://127.0.0.1:" + std::to_string(port_) + "/marlune/").c_str()),
            0u);
  ASSERT_EQ(add("http://+:%/a/"), 0u);
  ASSERT_EQ(add("http://127.0.0.1:%/a/b/"), 0u);
  ASSERT_EQ(add("http://*:%/"), 0u);
  struct route_case {
    const char* host;
    const char* path;
    const char* prefix;  // what the request matched ("%" for the port)
  } cases[] = {
      {"127.0.0.1:%", "/a/b/c", "http://127.0.0.1:%/a/b/"},
      {"127.0.0.1:%", "/A/x", "http://+:%/a/"},
      {"other.example:%", "/a/b/c", "http://+:%/a/"},
      {"other.example:%", "/z", "http://*:%/"},
      {"127.0.0.1:%", "/a", "http://+:%/a/"},
  };
  for (const auto& t : cases) {
    auto with_port = [&](std::string s) {
      if (size_t at = s.find('%'); at != std::string::npos) s.replace(at, 1, std::to_string(port_));
      return s;
    };
    client c(port_);
    c.send_text("GET " + std::string(t.path) + " HTTP/1.1\r\nHost: " + with_port(t.host) +
                "\r\n\r\n");
    const plat_http_request* r = receive(queue_, storage_);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->prefix), with_port(t.prefix)) << t.host << t.path;
    // Each request is cancelled so the next receive gets the next case's request.
    plat_http_cancel_request(queue_, r->request_id);
  }
}

// A chunked answer held open with MORE_DATA must not stop a second connection from being received
// and answered. The held stream then continues with its next chunk.
TEST_F(HttpServer, AHeldOpenStreamDoesNotBlockASecondClient) {
  client stream(port_);
  stream.send_text(get("/marlune/reserve"));
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  plat_http_request_id held = r->request_id;
  ASSERT_EQ(answer(held, 200, "OK", {{"Transfer-Encoding", "chunked"}}, {"3\r\nabc\r\n"},
                   PLAT_HTTP_SEND_MORE_DATA),
            0u);

  client other(port_);
  json_round_trip(other, "/marlune/info", "{}");

  std::vector<std::string_view> chunk = {"1\r\nz\r\n"};
  ASSERT_EQ(plat_http_send_body(queue_, held, PLAT_HTTP_SEND_MORE_DATA, chunk, nullptr), 0u);
  const std::string stream_bytes =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1\r\nz\r\n";
  EXPECT_EQ(stream.read_exactly(stream_bytes.size()), stream_bytes);
}

// The answer comes while 199000 body bytes are still unread. Those bytes cannot be told from a
// next request, so the server marks the answer Connection: close and closes.
TEST_F(HttpServer, AnAnswerBeforeTheBodyWasReadClosesTheConnection) {
  client c(port_);
  c.send_text("POST /marlune/x HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Length: 200000\r\n\r\n" +
              std::string(1000, 'q'));
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(answer(r->request_id, 413, "Request Entity Too Large", {{"Content-Length", "0"}}, {}),
            0u);
  EXPECT_EQ(
      c.read_to_end(),
      "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
      << "the unread body cannot be told from a next request";
}

TEST_F(HttpServer, RunningOutOfDescriptorsPausesAcceptingUntilTheyAreBack) {
  client c(port_);
  ASSERT_TRUE(c.connected());
  c.send_text(get("/marlune/info"));
  // The receiving thread starts first: starting a thread wants descriptors of its own.
  std::atomic<bool> go{false};
  uint32_t rc = 1;
  std::string path;
  std::thread receiver([&] {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<uint64_t> storage;
    const plat_http_request* r = receive(queue_, storage, &rc);
    if (r != nullptr) {
      path = r->path;
      plat_http_cancel_request(queue_, r->request_id);
    }
  });
  // Every descriptor number below the limit is taken: the server's accept fails.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // dup(0) returns the lowest free descriptor number. With that number as the soft limit, no new
  // descriptor can be made. If 0 to 9 are open, dup gives 10 and a limit of 10 leaves none free.
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // The receiver starts waiting only now. The server's accepts fail until the limit is restored
  // 200 ms later, after which the request must still arrive.
  go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  receiver.join();
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(path, "/marlune/info") << "accepting resumed once descriptors were available";
}

// https is not supported, a prefix must end in /, other schemes are invalid, and a prefix
// differing only in case from the registered one counts as already there.
TEST_F(HttpServer, RegistrationErrors) {
  EXPECT_EQ(add("https://127.0.0.1:%/secure/"), PLAT_ERR_NOT_SUPPORTED);
  EXPECT_EQ(add("http://127.0.0.1:%/marlune"), PLAT_ERR_INVALID_PARAMETER);
  EXPECT_EQ(add("ftp://127.0.0.1:%/x/"), PLAT_ERR_INVALID_PARAMETER);
  EXPECT_EQ(add("HTTP://127.0.0.1:%/MARLUNE/"), PLAT_ERR_ALREADY_EXISTS);
  EXPECT_EQ(plat_http_remove_url(queue_, "http://127.0.0.1:1/none/"), PLAT_ERR_FILE_NOT_FOUND);

  // A port another program listens on.
  int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(other, 1), 0);
  socklen_t len = sizeof(a);
  getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
  std::string taken = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x/";
  EXPECT_EQ(plat_http_add_url(queue_, taken.c_str()), PLAT_ERR_SHARING_VIOLATION);
  close(other);
  EXPECT_EQ(plat_http_remove_url(queue_, taken.c_str()), PLAT_ERR_FILE_NOT_FOUND)
      << "a failed registration leaves nothing behind";

  // Removing the last prefix of a port stops listening on it.
  ASSERT_EQ(plat_http_remove_url(
                queue_, ("http://127.0.0.1:" + std::to_string(port_) + "/marlune/").c_str()),
            0u);
  client c(port_);
  EXPECT_FALSE(c.connected());
}

// A localhost prefix also listens on ::1, but Host [::1] is not the name localhost and is refused.
// With Host localhost the request arrives over IPv6. An [::1] prefix then matches Host [0:0::1],
// another spelling of the same address.
TEST_F(HttpServer, LocalhostListensOnBothLoopbackAddressesAndWantsItsName) {
  uint16_t port = free_loopback_port();
  std::string p = std::to_string(port);
  ASSERT_EQ(plat_http_add_url(queue_, ("http://localhost:" + p + "/x/").c_str()), 0u);
  client v6(port, true);
  if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback here";
  v6.send_text("GET /x/ HTTP/1.1\r\nHost: [::1]:" + p + "\r\n\r\n");
  EXPECT_EQ(v6.read_to_end(), refusal(400, "Bad Request", "Bad Request - Invalid Hostname"));

  client again(port, true);
  again.send_text("GET /x/ HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n");
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->remote_address.ss_family, AF_INET6);
  plat_http_cancel_request(queue_, r->request_id);

  ASSERT_EQ(plat_http_add_url(queue_, ("http://[::1]:" + p + "/y/").c_str()), 0u);
  client literal(port, true);
  literal.send_text("GET /y/ HTTP/1.1\r\nHost: [0:0::1]:" + p + "\r\n\r\n");
  r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr) << "an address matches in any of its spellings";
  EXPECT_EQ(std::string(r->prefix), "http://[::1]:" + p + "/y/");
  plat_http_cancel_request(queue_, r->request_id);
}

TEST_F(HttpServer, AWildcardTakesOverThePortOfAnAddress) {
  ASSERT_EQ(add("http://+:%/wide/"), 0u);
  client c(port_);
  c.send_text(get("/marlune/info"));
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->prefix), "http://127.0.0.1:" + std::to_string(port_) + "/marlune/");
  plat_http_cancel_request(queue_, r->request_id);
}

TEST_F(HttpServer, ClosedQueueHandleIsRefused) {
  ASSERT_EQ(plat_http_close_queue(queue_), 0u);
  EXPECT_EQ(plat_http_add_url(queue_, "http://127.0.0.1:1/x/"), PLAT_ERR_INVALID_HANDLE);
  EXPECT_EQ(plat_http_close_queue(queue_), PLAT_ERR_INVALID_HANDLE);
  // Cleared so TearDown does not close the queue again.
  queue_ = nullptr;
}

}  // namespace

// The client limits, shortened through the test setting as the end-to-end tests do.
class HttpServerLimits : public HttpServer {
 protected:
  // Written to the environment before the base SetUp runs, so the server initialised there uses
  // 300 ms limits.
  static constexpr int k_limit_ms = 300;
  void SetUp() override {
    setenv("QUILL_SCAN_TEST_HTTP_LIMIT_MS", std::to_string(k_limit_ms).c_str(), 1);
    HttpServer::SetUp();
  }
  void TearDown() override {
    HttpServer::TearDown();
    // Unset after teardown so later HttpServer tests run with the real limits.
    unsetenv("QUILL_SCAN_TEST_HTTP_LIMIT_MS");
  }
  std::string refusal_408() const {
    // Content-Length is 15 because that is the length of "Request Timeout".
    return "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n"
           "Connection: close\r\n\r\nRequest Timeout";
  }
};

int ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
          .count());
}

// The head never ends, and the body stays 300 bytes short of 500. A byte goes out at least every
// 50 ms or so, so an idle limit never fires, and only a limit on the whole request can bring the
// 408.
TEST_F(HttpServerLimits, HeadOrSmallBodyNotWholeInTimeIsAnswered408HoweverPaced) {
  struct row {
    const char* name;
    std::string start;
    std::string trickle;  // sent one byte at a time, faster than any idle limit
  };
  const row rows[] = {
      {"head", "GET /marlune/info HTTP/1.1\r\nHost: " + host_ + "\r\n", std::string(200, 'x')},
      {"body", "POST /marlune/x HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Length: 500\r\n\r\n",
       std::string(200, 'b')},
  };
  for (const row& r : rows) {
    client c(port_);
    auto first_byte = std::chrono::steady_clock::now();
    c.send_text(r.start);
    int answered = -1;
    for (char ch : r.trickle) {
      // Any arrival, whether the 408 or a close, ends the trickle and records when it came
      // relative to the first byte.
      if (!c.quiet_for(50)) {
        answered = ms_since(first_byte);
        break;
      }
      c.send_text(std::string_view(&ch, 1));
    }
    EXPECT_GE(answered, k_limit_ms) << r.name;
    EXPECT_EQ(c.read_to_end(), refusal_408()) << r.name;
  }
  // Nothing of them reached the application; a whole request still does.
  client quick(port_);
  json_round_trip(quick, "/marlune/quick", "{}");
}

// A body too large to be read before queueing is read by the application. With 2 of its 100000
// bytes sent, the read gives PLAT_ERR_TIMEOUT at the limit and the client gets the 408.
TEST_F(HttpServerLimits, ALargeBodyTheApplicationReadsIsCutOffAtTheSameLimit) {
  client c(port_);
  c.send_text("POST /marlune/x HTTP/1.1\r\nHost: " + host_ +
              "\r\nContent-Length: 100000\r\n\r\nab");
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  std::vector<char> body(100000);
  uint32_t n = 0;
  EXPECT_EQ(plat_http_receive_body(queue_, r->request_id, PLAT_HTTP_RECEIVE_FILL_BUFFER,
                                   body.data(), static_cast<uint32_t>(body.size()), &n),
            PLAT_ERR_TIMEOUT);
  EXPECT_EQ(c.read_to_end(), refusal_408());
}

TEST_F(HttpServer, TheNextRequestIsReadOnlyOnceTheWholeAnswerHasLeft) {
  // A 4096-byte receive buffer and an 8 MiB answer (512 pieces of 16 KiB) keep the answer from
  // leaving until the client reads. The second pipelined request must not be received before then.
  client c(port_, false, 4096);
  // Two requests at once; the first answer is far larger than the sockets take while the client
  // does not read, and goes out piece by piece.
  c.send_text(get("/marlune/big") + get("/marlune/next"));
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  plat_http_request_id id = r->request_id;
  std::string piece(16 * 1024, 'x');
  const int k_pieces = 512;
  std::string length = std::to_string(piece.size() * k_pieces);
  std::atomic<uint32_t> answer_rc{1};
  // The answer runs on its own thread because its sends block on the full socket until the client
  // below starts reading.
  std::thread answering([&] {
    uint32_t rc = answer(id, 200, "OK", {{"Content-Length", length}}, {}, PLAT_HTTP_SEND_MORE_DATA);
    std::vector<std::string_view> pieces = {piece};
    for (int i = 0; i < k_pieces && rc == 0; i++)
      rc = plat_http_send_body(queue_, id, i + 1 < k_pieces ? PLAT_HTTP_SEND_MORE_DATA : 0, pieces,
                               nullptr);
    answer_rc = rc;
  });
  std::atomic<bool> received{false};
  std::string next_path;
  std::thread receiver([&] {
    std::vector<uint64_t> storage;
    const plat_http_request* next = receive(queue_, storage);
    if (next != nullptr) {
      next_path = next->path;
      answer_json(next->request_id, "{}");
    }
    received = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // After 200 ms with the answer stuck, the second request must still not have been received.
  EXPECT_FALSE(received) << "the next request was read before the answer had left";
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n";
  std::string got = c.read_exactly(head.size() + piece.size() * k_pieces);
  EXPECT_EQ(got.size(), head.size() + piece.size() * k_pieces);
  answering.join();
  EXPECT_EQ(answer_rc, 0u);
  receiver.join();
  EXPECT_EQ(next_path, "/marlune/next");
  EXPECT_EQ(c.read_exactly(json_answer("{}").size()), json_answer("{}"));
}

TEST_F(HttpServerLimits, AClientThatStopsReadingIsGoneAfterTheStallLimit) {
  // Pieces go out while the client reads nothing: first into the socket, then kept (or, for
  // pieces gathered into large writes, waited for), then the sender waits for room and gives up.
  const struct {
    const char* name;
    size_t piece;
    uint32_t flags;
    plat_http_header_line framing;
  } cases[] = {
      {"pieces sent one by one",
       64 * 1024,
       PLAT_HTTP_SEND_MORE_DATA,
       {"Transfer-Encoding", "chunked"}},
      {"pieces gathered into large writes",
       4096,
       PLAT_HTTP_SEND_MORE_DATA | PLAT_HTTP_SEND_BUFFER_DATA,
       {"Content-Length", "999999999"}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    client c(port_, false, 4096);
    c.send_text(get("/marlune/reserve"));
    const plat_http_request* r = receive(queue_, storage_);
    ASSERT_NE(r, nullptr);
    plat_http_request_id id = r->request_id;
    ASSERT_EQ(answer(id, 200, "OK", {t.framing}, {}, t.flags), 0u);
    std::string piece(t.piece, 'x');
    std::vector<std::string_view> pieces = {piece};
    auto started = std::chrono::steady_clock::now();
    uint32_t rc = 0;
    int sends = 0;
    // Sends continue until one fails. The 100000 cap ends the loop if no failure ever comes.
    while (rc == 0 && sends < 100000) {
      rc = plat_http_send_body(queue_, id, t.flags, pieces, nullptr);
      sends++;
    }
    EXPECT_EQ(rc, PLAT_ERR_NETNAME_DELETED);
    // The failure must come no sooner than the 300 ms limit and far below the 10 s real one.
    EXPECT_GE(ms_since(started), k_limit_ms);
    EXPECT_LT(ms_since(started), 10000);
  }
}

TEST_F(HttpServerLimits, KeptBytesThatNobodyReadsEndTheConnectionWithoutTheApplication) {
  client c(port_, false, 4096);
  // Requests pipelined without end, answers never read: the application answers each at once
  // until the socket is full and the server keeps the rest of an answer; that connection then
  // reads no further request, and once the kept bytes made no progress for the stall limit the
  // server closes it by itself.
  std::string many;
  for (int i = 0; i < 2000; i++) many += get("/marlune/again");
  std::thread pipeliner([&] { c.send_text(many); });
  std::atomic<int> answered{0};
  std::thread app([&] {
    std::vector<uint64_t> storage;
    std::string json(16 * 1024, ' ');
    for (;;) {
      const plat_http_request* r = receive(queue_, storage);
      if (r == nullptr) return;
      if (answer_json(r->request_id, json) == 0) answered++;
    }
  });
  // Nothing is read until the answers have stopped for a while.
  int seen = -1;
  // Waits until the answered count holds still across 1200 ms (four limits), that is, until the
  // connection stops yielding requests.
  while (seen != answered) {
    seen = answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * k_limit_ms));
  }
  EXPECT_GT(answered, 0);
  // At least one answer went out, and fewer than 2000 means part of an answer was kept and reading
  // stopped.
  EXPECT_LT(answered, 2000) << "the kernel took every answer: nothing was kept";
  EXPECT_TRUE(c.closed_by_server(10000));
  // Shutdown wakes the application thread's blocked receive so it returns nullptr and can be
  // joined.
  plat_http_shutdown_queue(queue_);
  app.join();
  pipeliner.join();
}

TEST_F(HttpServer, AtTheConnectionLimitTheConnectionIdleLongestMakesRoom) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Each connection uses a descriptor at each end in this process, so about 1032 connections need
  // over 2064. The soft limit is raised to the hard one when that allows 2200.
  if (limit.rlim_cur < 2200 && limit.rlim_max >= 2200) {
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  if (limit.rlim_cur < 2200) GTEST_SKIP() << "too few descriptors for both ends";
  // One connection with a request in progress is never the one to go.
  client busy(port_);
  // The head has no Host and no blank line yet, so this connection has a request in progress.
  busy.send_text("GET /marlune/busy HTTP/1.1\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::unique_ptr<client>> idle;
  // 1030 idle connections are opened so that the fresh one finds the server at its connection
  // limit.
  for (int i = 0; i < 1030; i++) idle.push_back(std::make_unique<client>(port_));
  client fresh(port_);
  json_round_trip(fresh, "/marlune/info", "{}");
  // The oldest idle ones were closed, the busy one was not.
  EXPECT_TRUE(idle.front()->closed_by_server(5000));
  // Finishing the head shows the busy connection was kept: its request now reaches the queue.
  busy.send_text("Host: " + host_ + "\r\n\r\n");
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->path, "/marlune/busy");
}

// Without the test setting the limits are the real ones: a client that stops reading holds a
// sender for ten seconds before it counts as gone.
TEST_F(HttpServer, TheRealSendStallLimitIsTenSeconds) {
  client c(port_);
  c.send_text(get("/marlune/big"));
  const plat_http_request* r = receive(queue_, storage_);
  ASSERT_NE(r, nullptr);
  // A 16 MiB answer does not fit the socket buffers of a client that reads nothing, so this single
  // send stalls and must fail only after the real 10 s limit.
  std::string big(16 * 1024 * 1024, 'x');
  std::string length = std::to_string(big.size());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(answer(r->request_id, 200, "OK", {{"Content-Length", length}}, {big}),
            PLAT_ERR_NETNAME_DELETED);
  EXPECT_GE(ms_since(started), 10000);
  EXPECT_LT(ms_since(started), 30000);
}
