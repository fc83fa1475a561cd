// The server's frame: its event loops, the executor that runs them and the handlers, the
// listener, serving, graceful shutdown and closing.
#include "net/server.h"

#include <thread>

#include <boost/asio/post.hpp>

#include "base/ascii.h"
#include "base/mutex.h"
#include "net/connection.h"
#include "net/listener.h"

namespace vek::net {

// The one place the executor is chosen. The hand-off runs a quick handler with no
// hand-over between threads at all, and measured far cheaper per answer than the pool
// (bench/compare.sh); configuring the build with -DVEK_HTTP_EXECUTOR=pool selects the pool,
// so that the two can be compared again.
ExecutorKind DefaultExecutor() {
#if defined(VEK_HTTP_EXECUTOR_POOL)
  return ExecutorKind::kPool;
#else
  return ExecutorKind::kHandOff;
#endif
}

std::string ErrorText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  const bool acronym = m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z';  // "EOF", "TLS ..."
  if (!m.empty() && !acronym) m[0] = ascii::ToLower(m[0]);
  return m;
}

ServerCore::ServerCore(Handler h, ServerOptions o) : handler(std::move(h)), opts(std::move(o)) {
  if (opts.max_header_bytes == 0) opts.max_header_bytes = 1 << 20;
  if (opts.max_header_bytes > 0xffffffffu) opts.max_header_bytes = 0xffffffffu;
  if (opts.max_header_fields == 0) opts.max_header_fields = 1000;
  const unsigned n =
      std::max(1u, opts.io_threads != 0 ? opts.io_threads : std::thread::hardware_concurrency());
  std::vector<Loop*> raw;
  for (unsigned i = 0; i < n; ++i) {
    loops.push_back(std::make_unique<Loop>(i));
    raw.push_back(loops.back().get());
  }
  const unsigned workers = std::max(1u, opts.max_workers);
  executor = opts.executor == ExecutorKind::kHandOff ? NewHandOffExecutor(raw, workers)
                                                     : NewPoolExecutor(raw, workers);
  executor->Start();
}

ServerCore::~ServerCore() = default;

struct Server::Impl : ServerCore {
  Impl(Handler h, ServerOptions o) : ServerCore(std::move(h), std::move(o)), listener(*this) {}

  // Marks the server closed (no Listen or Serve after this) and closes the listener.
  void stopAccepting() {
    {
      MutexLock lock(mu);
      closed = true;
      shutting_down.store(true);
      cv.notify_all();
    }
    RunOn(*loops[0], [&] { listener.Close(); });
  }

  Listener listener;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  BlockingRegion blocking;
  Close();
  // Handlers still running finish and post their answers, which the loops still run.
  impl_->executor->WaitHandlers();
  impl_->RunOn(*impl_->loops[0], [&] { impl_->listener.Reset(); });
  for (auto& loop : impl_->loops) loop->Stop();
  impl_->executor->Join();
}

Status Server::Listen(std::string_view addr) {
  Impl& im = *impl_;
  {
    MutexLock lock(im.mu);
    if (im.closed) return Fail(ErrServerClosed);  // shut down before it ever listened
  }
  if (im.listener.Listening()) return Fail("http: server is already listening");
  return im.listener.Listen(addr);
}

std::string Server::Addr() const { return impl_->listener.Addr(); }

std::size_t Server::Connections() const { return impl_->conn_count.load(); }
std::size_t Server::IdleConnections() const { return impl_->admission.idle.Size(); }

Status Server::Serve() {
  Impl& im = *impl_;
  {
    MutexLock lock(im.mu);
    if (im.closed) return Fail(ErrServerClosed);
    if (!im.listener.Listening()) return Fail("http: Serve called before Listen");
  }
  im.RunOn(*im.loops[0], [&] { im.listener.StartAccepting(); });
  MutexLock lock(im.mu);
  lock.Wait(im.cv, [&]() REQUIRES(im.mu) { return im.closed || im.serve_error.has_value(); });
  if (im.closed) return Fail(ErrServerClosed);
  return Fail(*im.serve_error);
}

Status Server::ListenAndServe(std::string_view addr) {
  if (auto st = Listen(addr); !st) return st;
  return Serve();
}

Status Server::Shutdown(const Context& ctx) {
  BlockingRegion blocking;
  Impl& im = *impl_;
  im.stopAccepting();
  for (auto& l : im.loops) {
    Loop& loop = *l;
    boost::asio::post(loop.io(), [&loop] {
      std::vector<Connection*> conns(loop.conns().begin(), loop.conns().end());
      for (Connection* c : conns) c->CloseIfIdle();
    });
  }
  auto sub = ctx.OnCancel([&im] {
    MutexLock lock(im.mu);
    im.cv.notify_all();
  });
  const auto deadline = ctx.Deadline();
  MutexLock lock(im.mu);
  for (;;) {
    if (im.conn_count.load() == 0) return Ok();
    if (auto err = ctx.Err()) return Fail(*err);
    if (deadline) {
      lock.WaitUntil(im.cv, *deadline);
    } else {
      lock.Wait(im.cv);
    }
  }
}

void Server::Close() {
  Impl& im = *impl_;
  im.stopAccepting();
  for (auto& l : im.loops) {
    Loop& loop = *l;
    im.RunOn(loop, [&loop] {
      std::vector<Connection*> conns(loop.conns().begin(), loop.conns().end());
      for (Connection* c : conns) c->Close();
    });
  }
}

}  // namespace vek::net
