// Feeds random bytes to a listening request queue over a loopback connection, while a serving
// thread receives, reads bodies and answers in the ways the service does. Also splits the bytes
// as a URL.
#include "platform/error_text.h"
#include "platform/http_server.h"
#include "platform/url_split.h"
#include "tests/platform/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Shared with the serving thread. start sets both before that thread is created, and they do not
// change afterwards.
plat_http_queue g_queue = nullptr;
uint16_t g_port = 0;

// Runs for ever on the detached thread, and returns only when a receive fails with something other
// than more-data.
void serve() {
  // uint64_t elements keep the request record aligned. Sizes passed to the queue are in bytes,
  // that is, elements times 8.
  std::vector<uint64_t> storage(64);
  std::vector<char> body(4096);
  for (;;) {
    uint32_t used = 0;
    plat_http_request_id id = 0;
    uint32_t rc;
    // On PLAT_ERR_MORE_DATA the first word holds the request id and used holds the bytes needed.
    // For example, used of 20000 gives 2501 words (20008 bytes), and the same request is then
    // received again by that id.
    while ((rc = plat_http_receive_request(g_queue, id, storage.data(),
                                           static_cast<uint32_t>(storage.size() * 8), &used)) ==
           PLAT_ERR_MORE_DATA) {
      id = storage[0];
      storage.resize(used / 8 + 1);
    }
    // Any other failure, such as a shut-down queue, ends the thread.
    if (rc != 0) return;
    auto* r = reinterpret_cast<const plat_http_request*>(storage.data());
    id = r->request_id;
    (void)plat_http_find_header(r, "origin", nullptr);
    size_t total = 0;
    // POST bodies are read in 4096-byte fills until a read does not return 0 (end of body or an
    // error) or 1 MiB has been counted, which bounds the time spent on one body.
    if (r->verb == plat_http_verb::post) {
      uint32_t n = 0;
      while (total < (1u << 20) &&
             plat_http_receive_body(g_queue, id, PLAT_HTTP_RECEIVE_FILL_BUFFER, body.data(),
                                    static_cast<uint32_t>(body.size()), &n) == 0)
        total += n;
    }
    std::string length = std::to_string(total);
    // The request id picks one of three answer shapes, so inputs reach each of them: a chunked
    // stream ended by a disconnect, a Content-Length answer carrying the body size, and a bare
    // 403.
    if (id % 3 == 0) {
      // A stream of application-framed chunks, ended with a disconnect.
      plat_http_header_line headers[] = {{"Transfer-Encoding", "chunked"}};
      plat_http_response head;
      head.status = 200;
      head.reason = "OK";
      head.headers = headers;
      // If the head is refused, no body pieces are sent for this request.
      if (plat_http_send_response(g_queue, id, PLAT_HTTP_SEND_MORE_DATA, head, nullptr) != 0)
        continue;
      std::string_view chunk[] = {"5\r\n", "    \n", "\r\n"};
      plat_http_send_body(g_queue, id, PLAT_HTTP_SEND_MORE_DATA, chunk, nullptr);
      std::string_view end[] = {"0\r\n\r\n"};
      plat_http_send_body(g_queue, id, PLAT_HTTP_SEND_DISCONNECT, end, nullptr);
    } else if (id % 3 == 1) {
      plat_http_header_line headers[] = {{"Content-Type", "text/plain"},
                                         {"Content-Length", length}};
      std::string_view pieces[] = {length};
      plat_http_response head;
      head.status = 200;
      head.reason = "OK";
      head.headers = headers;
      head.body = pieces;
      plat_http_send_response(g_queue, id, 0, head, nullptr);
    } else {
      plat_http_response head;
      head.status = 403;
      head.reason = "Forbidden Origin Missing";
      plat_http_send_response(g_queue, id, 0, head, nullptr);
    }
  }
}

// Tries up to 20 free loopback ports until the /marlune/ prefix registers, then adds a * prefix on
// the same port so requests for other hosts and paths also reach the queue.
void start() {
  plat_http_initialise(PLAT_HTTP_INITIALISE_SERVER);
  plat_http_create_queue(&g_queue);
  for (int attempt = 0; attempt < 20; attempt++) {
    g_port = free_loopback_port();
    std::string a = "http://127.0.0.1:" + std::to_string(g_port) + "/marlune/";
    std::string b = "http://*:" + std::to_string(g_port) + "/";
    if (plat_http_add_url(g_queue, a.c_str()) == 0) {
      plat_http_add_url(g_queue, b.c_str());
      break;
    }
  }
  std::thread(serve).detach();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A function-local static runs start once, on the first input, even if inputs arrive on several
  // threads.
  static bool started = (start(), true);
  (void)started;

  plat_url_parts parts;
  // The same bytes are also split as a URL. Only the call itself is exercised, and its result is
  // not checked.
  plat_url_split(std::string_view(reinterpret_cast<const char*>(data), size), parts);

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(g_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An input whose connection fails is skipped without sending anything.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return 0;
  }
  size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL turns a write to a server that already closed into an error instead of SIGPIPE.
    // A failed or zero send stops sending the rest.
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Read answers until the server closes, or until it has been quiet for a moment (a kept-alive
  // connection, or a body still owed).
  char chunk[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // 10 ms without data ends the read, so a connection kept alive or still owed a body does not
    // hold each input for long.
    if (poll(&p, 1, 10) != 1) break;
    if (recv(fd, chunk, sizeof(chunk), 0) <= 0) break;
  }
  close(fd);
  return 0;
}
