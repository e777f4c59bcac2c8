// Inside the HTTP server: the events of the queue's sockets (accepting, reading requests,
// draining answers, answering what the application never sees), the timer thread, and what the
// serving threads ask of a connection.
//
// Receiving threads do the socket work themselves: a thread in plat_http_receive_request with
// nothing pending waits on the queue's epoll set and handles what comes (accepts, reads request
// heads, answers refusals), so that a request reaches the thread that read it without a hand-off
// between threads. A timer thread closes connections that have been idle too long, and stands in
// for the receiving threads while none has waited for a moment.
#pragma once

#include "platform/http_queue.h"

#include <memory>

namespace plat_http_server {

// Closes the connection at once and takes it out of the epoll set.
void drop_connection(queue_impl& q, const std::shared_ptr<connection>& c);
// The client stopped taking the answer: the connection is reset rather than closed, so that the
// bytes it never took are dropped at once instead of waiting in the system for it.
void give_up_sending(queue_impl& q, const std::shared_ptr<connection>& c);
// Connections stay in the epoll set from accept to close, one-shot: armed for input while they
// wait for a request or linger, for output while kept answer bytes wait for the client, and
// disarmed while the application serves a request.
void io_arm(queue_impl& q, const std::shared_ptr<connection>& c);
// Under c->io: the connection is ready for the next request, or closes after its answer.
void io_next_request(queue_impl& q, const std::shared_ptr<connection>& c, bool keep);
// A receiving thread waits on the sockets and handles one event.
void receiving_poll(queue_impl& q);
// The timer thread of a queue, until the queue stops it.
void timer_loop(queue_impl& q);

}  // namespace plat_http_server
