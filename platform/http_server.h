// The HTTP server: request queues bound to URL prefixes, from which the application pulls one
// request at a time and answers it itself, possibly piece by piece.
//
// The application pulls: plat_http_receive_request blocks until a request whose host and path
// match one of the queue's prefixes has arrived, and writes it into the caller's buffer (or says
// how big the buffer must be). The body is read separately with plat_http_receive_body. The
// answer goes out with plat_http_send_response (status line, headers, first body pieces) and
// plat_http_send_body (further pieces). The server adds no framing: Content-Length or chunked
// framing is written by the application. Requests that match no prefix, and requests the parser
// refuses, are answered by the server itself and never reach the application.
//
// Results are Windows error numbers (platform/error_text.h). A thread waiting in
// plat_http_receive_request reads the sockets itself (many connections at once, none blocking
// another); while no thread has waited for 50 ms a thread of the queue does it instead, so that
// refusals are answered and requests queued whatever the application is doing. The
// application's threads send on their own requests' connections.
//
// Clients cannot hold the application up. A body of known length up to 64 KiB is read whole
// before its request is queued (a client that waits for "100 Continue" is told so by the server
// itself), so reading it never waits on a slow client; a request whose head and body are not
// whole 30 s after its first byte is answered 408 and closed, however the bytes are paced. What
// the kernel does not take of an answer at once is kept, up to 256 KiB, and sent as the client
// reads; a send that makes no progress for 10 s ends as a gone client and the connection is
// reset. A connection reads its next request only once the previous answer has been handed to
// the kernel whole. At 1,024 connections the one waiting longest for a request is closed to
// admit a new one. The test setting QUILL_SCAN_TEST_HTTP_LIMIT_MS (milliseconds, read when a
// queue is made) shortens the 30 s and 10 s limits.
#pragma once

#include <sys/socket.h>
#include <cstdint>
#include <span>
#include <string_view>

using plat_http_queue = struct plat_http_queue_tag*;
using plat_http_request_id = uint64_t;

// Flags of plat_http_initialise and plat_http_terminate: serving requests, reading the URL
// reservations.
inline constexpr uint32_t PLAT_HTTP_INITIALISE_SERVER = 1;
inline constexpr uint32_t PLAT_HTTP_INITIALISE_CONFIG = 2;

// Send flags. Without either, the piece completes the answer and the connection stays open for
// the client's next request when the request and the answer allow it.
inline constexpr uint32_t PLAT_HTTP_SEND_MORE_DATA = 1;   // more pieces follow
inline constexpr uint32_t PLAT_HTTP_SEND_DISCONNECT = 2;  // close the connection after this piece
// With PLAT_HTTP_SEND_MORE_DATA: the server may keep the pieces and send them together with later
// ones, 64 KiB at a time, instead of handing each to the kernel on its own (an answer made of
// many small pieces). A call without the flag, and the last piece, send all that is kept.
inline constexpr uint32_t PLAT_HTTP_SEND_BUFFER_DATA = 4;

// plat_http_receive_body: return only when the buffer is full or the body has ended.
inline constexpr uint32_t PLAT_HTTP_RECEIVE_FILL_BUFFER = 1;

enum class plat_http_verb : uint32_t { other, get, post, options };

// The known headers, kept in the request record by index.
enum class plat_http_header : uint32_t {
  content_length,
  content_type,
  transfer_encoding,
  user_agent,
  referer,
  host,
  count
};

struct plat_http_known_header {
  const char* value;  // NUL-terminated; nullptr when the request did not send the header
  uint32_t length;
};

struct plat_http_unknown_header {
  const char* name;   // as the client wrote it, NUL-terminated
  const char* value;  // NUL-terminated
  uint32_t name_length;
  uint32_t value_length;
};

// A received request, written at the start of the caller's buffer; every pointer points into
// the same buffer and every text is NUL-terminated.
struct plat_http_request {
  plat_http_request_id request_id;
  plat_http_verb verb;
  const char* verb_text;  // as sent ("GET", "PATCH" ...)
  uint16_t version_major;
  uint16_t version_minor;
  // The absolute path, escape-decoded and canonicalised ("." and ".." segments resolved, "\"
  // read as "/"), and the query string as sent with its "?" (empty when there is none).
  const char* path;
  uint32_t path_length;
  const char* query;
  uint32_t query_length;
  // The request target as the client sent it.
  const char* raw_url;
  uint32_t raw_url_length;
  plat_http_known_header known[static_cast<uint32_t>(plat_http_header::count)];
  const plat_http_unknown_header* unknown;
  uint32_t unknown_count;
  // The registered prefix the request matched, as it was added.
  const char* prefix;
  sockaddr_storage remote_address;
  sockaddr_storage local_address;
};

// One header of an answer.
struct plat_http_header_line {
  std::string_view name;
  std::string_view value;
};

// The head of an answer: "HTTP/1.1 <status> <reason>", the application's headers in order, and
// the first body pieces.
struct plat_http_response {
  uint16_t status = 200;
  std::string_view reason;
  std::span<const plat_http_header_line> headers;
  std::span<const std::string_view> body;
};

// Counted uses of the server; each plat_http_initialise is matched by a plat_http_terminate with
// the same flags.
uint32_t plat_http_initialise(uint32_t flags);
uint32_t plat_http_terminate(uint32_t flags);

// PLAT_ERR_DLL_INIT_FAILED while the server is not initialised for serving.
uint32_t plat_http_create_queue(plat_http_queue* queue);
// Shuts the queue down if that was not done, closes every connection (sends still in progress
// fail), and frees the queue; later calls with it fail with PLAT_ERR_INVALID_HANDLE.
uint32_t plat_http_close_queue(plat_http_queue queue);

// Registers a URL prefix ("http://127.0.0.1:47615/marlune/"); host "+" takes any Host header,
// "*" any Host no other prefix took, a name or address only that Host (with the prefix's port).
// One listening socket serves every prefix on the same address and port: an address listens on
// that address, "localhost" on the loopback addresses, "+", "*" and other names on every
// address. Results: 0; PLAT_ERR_INVALID_PARAMETER (not a valid prefix); PLAT_ERR_ALREADY_EXISTS
// (registered already); PLAT_ERR_NOT_SUPPORTED (https: this server has no TLS);
// PLAT_ERR_SHARING_VIOLATION (another program listens on the address and port); or the error of
// the failed socket call.
uint32_t plat_http_add_url(plat_http_queue queue, const char* prefix);
// PLAT_ERR_FILE_NOT_FOUND when the prefix is not registered.
uint32_t plat_http_remove_url(plat_http_queue queue, const char* prefix);

// Stops the queue: no more connections are accepted, requests not yet received are dropped, a
// pending or later plat_http_receive_request and plat_http_receive_body fail with
// PLAT_ERR_OPERATION_ABORTED. Answers already under way may still be sent; their connections
// close afterwards.
uint32_t plat_http_shutdown_queue(plat_http_queue queue);

// Receives the next request (request_id 0) or the one a previous call named (request_id of a
// PLAT_ERR_MORE_DATA answer). Blocks until a request arrives. Results: 0 with *bytes_returned
// the bytes used; PLAT_ERR_MORE_DATA when size is too small: *bytes_returned is the size needed,
// the request's id is written at the start of the buffer when it has room for it, and the same
// request is delivered whole by the next call (with its id or 0); PLAT_ERR_OPERATION_ABORTED
// after shutdown; PLAT_ERR_CONNECTION_INVALID for an id that is not waiting;
// PLAT_ERR_INVALID_PARAMETER for a missing or misaligned buffer.
uint32_t plat_http_receive_request(plat_http_queue queue, plat_http_request_id request_id,
                                   void* buffer, uint32_t size, uint32_t* bytes_returned);

// Reads the next part of the request's body (chunked bodies arrive decoded). Results: 0 with
// *bytes_received; PLAT_ERR_HANDLE_EOF with 0 bytes once the body has been read whole (also for
// a request without body); PLAT_ERR_NETNAME_DELETED when the client went away;
// PLAT_ERR_INVALID_DATA for a malformed chunked body; PLAT_ERR_TIMEOUT when the body was not
// whole 30 s after the request's first byte (the client is answered 408);
// PLAT_ERR_OPERATION_ABORTED after shutdown; PLAT_ERR_CONNECTION_INVALID for an unknown
// request. A client of a larger body that asked "Expect: 100-continue" is told to go on at the
// first call.
uint32_t plat_http_receive_body(plat_http_queue queue, plat_http_request_id request_id,
                                uint32_t flags, void* buffer, uint32_t size,
                                uint32_t* bytes_received);

// Sends the head of the answer and its first pieces, then further pieces. The answer is complete
// with the first call without PLAT_HTTP_SEND_MORE_DATA. Results: 0; PLAT_ERR_NETNAME_DELETED
// when the client has gone (the connection is then closed and the request forgotten);
// PLAT_ERR_CONNECTION_INVALID for a request that is not (or no longer) known;
// PLAT_ERR_INVALID_PARAMETER for a response head that would break the message (a status outside
// 100 to 999, CR or LF in the reason or a header, a bad header name) or for calls out of order.
// A call returns once its bytes are with the kernel or kept for the client; a client that takes
// nothing for 10 s counts as gone. SIGPIPE is never raised.
uint32_t plat_http_send_response(plat_http_queue queue, plat_http_request_id request_id,
                                 uint32_t flags, const plat_http_response& response,
                                 uint32_t* bytes_sent);
uint32_t plat_http_send_body(plat_http_queue queue, plat_http_request_id request_id, uint32_t flags,
                             std::span<const std::string_view> pieces, uint32_t* bytes_sent);

// Drops the request and closes its connection; pieces kept back (PLAT_HTTP_SEND_BUFFER_DATA) go
// out first as far as the socket takes them at once. PLAT_ERR_CONNECTION_INVALID when it is not
// known.
uint32_t plat_http_cancel_request(plat_http_queue queue, plat_http_request_id request_id);

// The value of a header of a received request, by name without regard to letter case (known
// headers included); nullptr when the request did not send it.
const char* plat_http_find_header(const plat_http_request* request, std::string_view name,
                                  uint32_t* length);
