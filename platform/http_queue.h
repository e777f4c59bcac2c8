// Inside the HTTP server: a request queue, with its connections, listening sockets and the
// requests that wait for the application or are being served.
#pragma once

#include "platform/http_connection.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace plat_http_server {

// A request head and its body must be complete within this of their first byte, however the
// client paces them: a client that trickles bytes cannot hold anyone up for longer.
inline constexpr auto HTTP_REQUEST_LIMIT = std::chrono::milliseconds(30000);
// A send that makes no progress for this long ends as a gone client.
inline constexpr auto HTTP_SEND_STALL_LIMIT = std::chrono::milliseconds(10000);

// Receiving threads do the socket work themselves: a thread in plat_http_receive_request with
// nothing pending waits on the queue's epoll set and handles what comes (accepts, reads request
// heads, answers refusals), so that a request reaches the thread that read it without a hand-off
// between threads. A timer thread closes connections that have been idle too long, and stands in
// for the receiving threads while none has waited for a moment.
struct listener_socket {
  explicit listener_socket(int socket) : fd(socket) {}
  ~listener_socket() { ::close(fd); }
  listener_socket(const listener_socket&) = delete;
  listener_socket& operator=(const listener_socket&) = delete;
  const int fd;
};

struct queue_impl {
  queue_impl() = default;
  ~queue_impl() {
    // A queue the program never closed goes at exit, with the table of queues.
    if (timer_thread.joinable()) {
      {
        std::lock_guard lock(m);
        stop_timer = true;
      }
      timer_wake.notify_all();
      timer_thread.join();
    }
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (kick_fd >= 0) ::close(kick_fd);
    if (abort_fd >= 0) ::close(abort_fd);
  }
  queue_impl(const queue_impl&) = delete;
  queue_impl& operator=(const queue_impl&) = delete;

  // The client limits, shortened by the test setting.
  std::chrono::milliseconds request_limit = HTTP_REQUEST_LIMIT;
  std::chrono::milliseconds send_stall_limit = HTTP_SEND_STALL_LIMIT;

  std::mutex m;  // everything down to the descriptors
  bool shut_down = false;
  bool stop_timer = false;
  std::condition_variable timer_wake;
  std::deque<std::shared_ptr<request_entry>> pending;
  std::unordered_map<plat_http_request_id, std::shared_ptr<request_entry>> in_flight;
  std::vector<registration> registrations;

  int epoll_fd = -1;  // connections, listening sockets, kick_fd and abort_fd
  int kick_fd = -1;   // readable while a request waits that no receiving thread has seen
  int abort_fd = -1;  // readable once the queue is shut down: wakes receives and body reads
  std::thread timer_thread;

  std::mutex reg_m;  // one change of registrations and listening sockets at a time

  std::atomic<int> polling{0};  // receiving threads waiting on the sockets
  std::atomic<bool> listeners_paused{false};
  std::atomic<steady::rep> last_poll_end{0};

  std::mutex io_m;  // the three maps
  std::map<listen_key, std::shared_ptr<listener_socket>> listeners;
  std::unordered_map<int, std::shared_ptr<listener_socket>> listener_fds;
  std::unordered_map<int, std::shared_ptr<connection>> connections;
};

// Set while a thread handles input inside plat_http_receive_request: a request it finds is its
// own to take, so no other thread needs waking.
extern thread_local bool t_receiving;

extern std::atomic<plat_http_request_id> g_next_request_id;

// The test setting that shortens the client limits (milliseconds), when given.
std::optional<std::chrono::milliseconds> test_limit();
// A server keeps a descriptor per client: the process may use as many as the system lets it,
// so that the connection limit, not the descriptor limit, decides who waits.
void raise_descriptor_limit();
// Wakes a receiving thread: a request waits that none has seen.
void kick(queue_impl& q);

}  // namespace plat_http_server
