// The HTTP/1.1 server: time-outs, bounded bodies, keep-alive and graceful shutdown.
// Handlers run in place on the I/O threads, so a quick request costs no hand-over between
// threads. A handler that waits (it opens a BlockingRegion, see net/http.h) or holds its
// I/O thread for more than a few milliseconds leaves that thread's event loop to another
// thread, so it never stalls accepting, reading or answering other connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace vek::net {

// What Serve returns after Shutdown or Close.
inline const Error ErrServerClosed = Error::Sentinel("http: Server closed");

struct ServerOptions {
  // Zero means no limit.
  std::chrono::milliseconds read_header_timeout{0};
  std::chrono::milliseconds read_timeout{0};  // the whole request, body included
  std::chrono::milliseconds write_timeout{0};
  std::chrono::milliseconds idle_timeout{0};  // between requests on a keep-alive connection
  std::size_t max_header_bytes = 1 << 20;
  unsigned io_threads = 0;      // 0: one per core
  unsigned max_workers = 1024;  // handlers waiting at once (off their I/O thread)
};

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
