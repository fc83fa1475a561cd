// What the parts of one server share: the handler and options, what clients hold
// (net/admission.h), the event loops, the executor, the connection count and the serving
// state. Internal to the server.
#pragma once

#include <utility>  // before Asio: its headers use std::exchange without including it

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "base/mutex.h"
#include "net/admission.h"
#include "net/blocking.h"
#include "net/executor.h"
#include "net/loop.h"
#include "net/server.h"

namespace vek::net {

// Bytes a connection may hold that the parser has not taken, outside the request head
// (which max_header_bytes bounds): chunk-size lines, chunk extensions, trailers, and what
// arrives while a handler runs. A framing element that does not fit is refused.
inline constexpr std::size_t kMaxBuffered = 64 * 1024;
// What a connection keeps of its read buffer while a handler runs and between requests.
inline constexpr std::size_t kKeepBuffer = 64 * 1024;

// An error's text in the lower-case style of the rest of our messages.
std::string ErrorText(const boost::system::error_code& ec);

struct ServerCore {
  ServerCore(Handler h, ServerOptions o);
  ~ServerCore();

  bool IsLoopPath(std::string_view path) const {
    for (const std::string& p : opts.loop_paths) {
      if (p == path) return true;
    }
    return false;
  }

  // Runs fn on the loop's thread and waits for it (in place when this thread runs it).
  template <class F>
  void RunOn(Loop& loop, F fn) {
    BlockingRegion blocking;  // never wait here for a loop this thread is running
    if (loop.OnThisThread()) {
      fn();
      return;
    }
    std::binary_semaphore done{0};
    boost::asio::post(loop.io(), [&] {
      fn();
      done.release();
    });
    done.acquire();
  }

  void ConnectionGone() {
    if (conn_count.fetch_sub(1) == 1) {
      MutexLock lock(mu);
      cv.notify_all();
    }
  }

  Handler handler;
  ServerOptions opts;
  // Before the loops: connections still held by their loops' queues leave it on the way out.
  Admission admission;
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<Executor> executor;

  Mutex mu;
  std::condition_variable cv;
  bool closed GUARDED_BY(mu) = false;  // Shutdown or Close was called
  std::optional<Error> serve_error GUARDED_BY(mu);
  std::atomic<bool> shutting_down{false};
  std::atomic<std::size_t> conn_count{0};
};

}  // namespace vek::net
