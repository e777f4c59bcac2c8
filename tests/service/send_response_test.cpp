// Sending an answer through a data source over the real HTTP server, seen by a socket client.
#include "service/request_context.h"

#include "service/http_server.h"
#include "service/origins.h"
#include "tests/platform/loopback_port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace {

// Sends one request and reads until the server closes the connection (or 10 s pass).
std::string client_exchange(uint16_t port, const std::string& request) {
  // Connects over IPv4 loopback. If connect or the full send fails, nothing is read and an empty
  // string returns, so the caller's comparison fails instead of waiting.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    // Reads until recv gives 0 or an error, so the text ends only where the server ends the
    // connection; ten quiet seconds also stop it.
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return received;
}

// Body handed out one piece per read call, in order. announced is the length prepare reports, and
// tests set it apart from the pieces' total to make the body short or long.
struct pieces_source {
  std::vector<std::string> pieces;
  uint32_t announced;
  size_t next = 0;
};
// The callbacks get no pointer to the source, so send_pieces aims this at the test's source, which
// must live until the send ends.
pieces_source* current_source = nullptr;

int pieces_prepare(request_context*, api_response* response, request_status*) {
  response->content_length = current_source->announced;
  return 0;
}

// Null data with zero length tells the sender the source is done. Otherwise the next piece is
// given, and its storage stays in the vector.
int pieces_read(request_context*, api_response*, const char** data, uint32_t* length) {
  if (current_source->next >= current_source->pieces.size()) {
    *data = nullptr;
    *length = 0;
    return 0;
  }
  const std::string& piece = current_source->pieces[current_source->next++];
  *data = piece.data();
  *length = static_cast<uint32_t>(piece.size());
  return 0;
}

class SendResponse : public ::testing::Test {
 protected:
  // Order matters: the server layer comes before the queue, the queue before its URL, and the JSON
  // allocators before the context.
  void SetUp() override {
    set_allowed_origins(ORIGINS_DEFAULT);
    ASSERT_EQ(plat_http_initialise(PLAT_HTTP_INITIALISE_SERVER), 0u);
    ASSERT_EQ(plat_http_create_queue(&queue), 0u);
    port = free_loopback_port();
    prefix = "http://127.0.0.1:" + std::to_string(port) + "/marlune/";
    ASSERT_EQ(plat_http_add_url(queue, prefix.c_str()), 0u);
    json_allocator_init(&allocator);
    init_json_allocators(&allocator);
    ASSERT_EQ(init_request_response_context(&context, &response), 0);
    http_log_start(&record);
  }
  void TearDown() override {
    free_request_context(&context);
    free_response_jsonstream(&response);
    std::free(buffer);
    // A test that closed the queue itself has set it to null.
    if (queue != nullptr) plat_http_close_queue(queue);
    plat_http_terminate(PLAT_HTTP_INITIALISE_SERVER);
  }
  // Starts the client and receives its request.
  std::future<std::string> receive(const std::string& extra_headers = {}) {
    std::string text = "GET /marlune/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\n" + extra_headers + "\r\n";
    // The client runs on its own thread because receiving below blocks until its request arrives,
    // while the client blocks until the server closes.
    auto client = std::async(std::launch::async, client_exchange, port, text);
    // The request is laid out in this buffer, so the buffer must outlive request; TearDown frees
    // it.
    buffer = std::malloc(65536);
    uint32_t used = 0;
    EXPECT_EQ(plat_http_receive_request(queue, 0, buffer, 65536, &used), 0u);
    request = static_cast<const plat_http_request*>(buffer);
    return client;
  }
  uint32_t send_pieces(pieces_source& source) {
    current_source = &source;
    std::snprintf(response.content_type, sizeof response.content_type, "text/x");
    response.source = data_source{pieces_prepare, pieces_read, nullptr};
    request_status status{METHOD_TEST, 0, nullptr};
    return send_response(&response, queue, request, &record, &context, &status);
  }

  static constexpr int METHOD_TEST = 20;
  plat_http_queue queue = nullptr;
  uint16_t port = 0;
  std::string prefix;
  json_allocator allocator{};
  request_context context{};
  api_response response{};
  http_log_record record{};
  void* buffer = nullptr;
  const plat_http_request* request = nullptr;
};

TEST_F(SendResponse, ThreePiecesGoOutAsHeaderWithTheFirstThenTheRestAndTheLastDisconnects) {
  auto client = receive();
  pieces_source source{{"abc", "def", "ghi"}, 9};
  EXPECT_EQ(send_pieces(source), 0u);
  // The server closes the connection only after the last piece, so the client sees everything;
  // the head tells it the connection ends with the answer.
  EXPECT_EQ(client.get(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/x\r\nContent-Length: 9\r\nConnection: "
            "close\r\n\r\nabcdefghi");
  // Only body bytes count: 3 + 3 + 3 = 9.
  EXPECT_EQ(record.bytes_sent, 9u);
  EXPECT_EQ(record.win_status, 0u);
  EXPECT_EQ(record.request_status, 's');
  EXPECT_STREQ(record.content_type, "text/x");
}

TEST_F(SendResponse, JsonAnswerIsOnePieceWithTheAllowedOrigin) {
  auto client = receive("Origin: http://localhost:3000\r\n");
  c_to_json_begin_object(&response.json, &response.json_output);
  c_to_json_member(&response.json, &response.json_output, "a");
  c_to_json_int(&response.json, &response.json_output, 1);
  c_to_json_end_object(&response.json, &response.json_output);
  ASSERT_EQ(prepare_jsonresponse_data_source(&context, &response), 0);
  request_status status{1, 3, nullptr};
  EXPECT_EQ(send_response(&response, queue, request, &record, &context, &status), 0u);
  // The head carries no Connection: close, so the queue is closed here to end the connection and
  // let the client finish reading.
  plat_http_close_queue(queue);
  queue = nullptr;
  EXPECT_EQ(client.get(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
            "Access-Control-Allow-Origin: http://localhost:3000\r\n\r\n{\"a\":1}");
  EXPECT_EQ(record.bytes_sent, 7u);
  EXPECT_EQ(record.request_status, 'e');
}

TEST_F(SendResponse, SourceThatEndsEarlyCancelsTheRequest) {
  auto client = receive();
  pieces_source source{{"abc"}, 9};
  // Only 3 of the announced 9 bytes come. The head and those 3 bytes arrive, then the connection
  // ends, and the log text counts the 3.
  EXPECT_EQ(send_pieces(source), 38u);
  std::string got = client.get();
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nContent-Type: text/x\r\nContent-Length: 9\r\nConnection: "
            "close\r\n\r\nabc");
  EXPECT_EQ(record.win_status, 38u);
  EXPECT_STREQ(record.log_data, "method 20 send_response 38 error after sending 3 bytes of total");
}

TEST_F(SendResponse, SourceThatGivesMoreThanItAnnouncedIsCut) {
  auto client = receive();
  pieces_source source{{"abc", "defg"}, 6};
  // The second piece would make 7 bytes against the 6 announced. It is not sent, so only the first
  // piece reaches the client.
  EXPECT_NE(send_pieces(source), 0u);
  EXPECT_EQ(client.get(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/x\r\nContent-Length: 6\r\nConnection: "
            "close\r\n\r\nabc");
}

TEST_F(SendResponse, MissingOrFailingSourceGivesABare500) {
  auto client = receive();
  request_status status{METHOD_TEST, 0, nullptr};
  // No source was set on the response, yet send_response returns 0 after answering with a 500 and
  // logging why.
  EXPECT_EQ(send_response(&response, queue, request, &record, &context, &status), 0u);
  plat_http_close_queue(queue);
  queue = nullptr;
  EXPECT_EQ(client.get().substr(0, 30), "HTTP/1.1 500 Internal Error\r\nC");
  EXPECT_STREQ(record.log_data, "data source prepare or read is null");
}

}  // namespace
