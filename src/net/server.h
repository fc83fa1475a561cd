// The HTTP/1.1 server: time-outs, bounded bodies, keep-alive and graceful shutdown, with a
// limit on everything a client can make it hold. Event loops (one per core) accept, read
// and write; where handlers run, and how a handler that waits for seconds is kept from
// holding up a loop, is the executor's business (net/executor.h). When no handler thread
// is free the request is refused at once with 503 SERVER_BUSY; requests for the loop
// paths (the health probes) are answered on the loop itself, so they stay fast whatever
// the handlers do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace vek::net {

// What Serve returns after Shutdown or Close.
inline const Error ErrServerClosed = Error::Sentinel("http: Server closed");

// Where handlers run (net/executor.h): a bounded pool of worker threads, or in place on
// the event loop's thread with the loop handed to another thread when a handler waits.
enum class ExecutorKind { kPool, kHandOff };

// The executor servers use unless their options say otherwise (chosen at build time).
ExecutorKind DefaultExecutor();

// The body of the 503 answer given when no handler thread is free.
inline constexpr std::string_view kServerBusyBody =
    "{\"detail\":\"Every request handler is busy. Retry after 1 second.\","
    "\"error\":\"SERVER_BUSY\"}\n";

// The body of the 429 answer given to a client that has max_in_flight_per_client requests
// in progress already.
inline constexpr std::string_view kTooManyInFlightBody =
    "{\"detail\":\"Too many requests in progress from this address. Retry after 1 second.\","
    "\"error\":\"RATE_LIMIT_EXCEEDED\"}\n";

struct ServerOptions {
  // Zero means no limit.
  std::chrono::milliseconds read_header_timeout{0};
  std::chrono::milliseconds read_timeout{0};  // the whole request, body included
  std::chrono::milliseconds write_timeout{0};
  std::chrono::milliseconds idle_timeout{0};  // between requests on a keep-alive connection
  std::size_t max_header_bytes = 1 << 20;
  // More header fields than this are answered 431.
  std::size_t max_header_fields = 1000;
  unsigned io_threads = 0;      // event loops; 0: one per core
  unsigned max_workers = 1024;  // handlers running at once; beyond, 503 SERVER_BUSY
  // Connections open at once (0: no limit). At the limit the connection that has waited
  // longest for a request with nothing of one received is closed to make room; with none
  // such, a new connection is closed at once. The last probe_slots of them are kept for
  // the loop paths, and go only to addresses that hold no other connection: a connection
  // admitted there has a second for its head, is closed after one request, and any
  // request but a loop path's is answered 503 SERVER_BUSY.
  std::size_t max_connections = 0;
  std::size_t probe_slots = 0;
  // Connections one client address holds at once (0: no limit); beyond, a new one is
  // closed at once.
  std::size_t max_connections_per_address = 0;
  // Called (on an event loop) for every connection closed at once for the limits above.
  std::function<void()> on_connection_refused;
  // Requests one client has in progress at once, from its head until its handler returns
  // (0: no limit); beyond, a request is answered 429 at once (kTooManyInFlightBody). The
  // loop paths are not counted. The client is what client_key names (by default the host
  // of the remote address).
  std::size_t max_in_flight_per_client = 0;
  std::function<std::string(const Request&)> client_key;
  // A request's body is read on the event loop before its handler runs, up to this many
  // bytes and one more (to tell a body over the limit), so that a client that sends it
  // slowly holds no handler thread. A handler that asks for more waits for the rest on its
  // own thread. The loop paths' bodies are not read ahead.
  std::size_t max_body_bytes = 1 << 20;
  // Bytes of bodies read ahead that all connections hold together; a request whose body
  // would go beyond is answered 503 SERVER_BUSY and its connection closed.
  std::size_t max_body_buffer_bytes = 256 << 20;
  // Exact request paths answered on the event loop itself, never refused as busy. Their
  // handlers must not wait: a body that has not fully arrived cannot be read there.
  std::vector<std::string> loop_paths;
  ExecutorKind executor = DefaultExecutor();
};

// The default connection limit: the soft open-file limit less a reserve for what handlers
// open themselves (outbound connections, files), two per handler thread and 1,024 more,
// and for `other_connections` (what other listeners of the process may hold), but never
// more than half the limit.
std::size_t DefaultMaxConnections(unsigned max_workers, std::size_t other_connections = 0);

class Server {
 public:
  Server(Handler handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener ("host:port", an empty host meaning every interface).
  Status Listen(std::string_view addr);
  // The bound address, "127.0.0.1:43121" (valid after Listen).
  std::string Addr() const;
  // Connections open now, as the connection limit counts them (those being closed to make
  // room included, until they are).
  std::size_t Connections() const;
  // Of those, the ones waiting for a request with nothing of one received: the ones the
  // connection limit may close to make room.
  std::size_t IdleConnections() const;
  // Serves until Shutdown or Close; returns ErrServerClosed then, another error on failure.
  Status Serve();
  Status ListenAndServe(std::string_view addr);
  // Stops accepting, closes idle connections and waits for requests in progress to finish,
  // until ctx ends (then the context's error is returned and connections stay open).
  Status Shutdown(const Context& ctx);
  // Closes the listener and every connection at once.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vek::net
