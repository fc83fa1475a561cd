// The HTTP/1.1 server. Each shard owns an event loop, the connections assigned to it and a
// few threads, one of which runs the loop at any time; a connection's state is touched only
// by the loop's thread. Handlers run in place on that thread; one that waits or runs long
// leaves the loop to another thread and hands its buffered response back by a post.
#include <utility>  // before Asio: its headers use std::exchange without including it

#include "net/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <unordered_set>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/blocking.h"
#include "base/log.h"
#include "base/text.h"

namespace vek::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using beast_ec = boost::system::error_code;

constexpr std::size_t kReadChunk = 16 * 1024;
// While a handler runs, the connection keeps reading (to notice a client that leaves) only
// while less than this is buffered, so an unread body never piles up in memory.
constexpr std::size_t kBackgroundReadCap = 64 * 1024;
// A body the handler left unread is drained up to this size to keep the connection.
constexpr std::uint64_t kMaxDiscard = 256 * 1024;
// After a final answer the connection lingers this long, draining input, so that unread
// request bytes do not turn the close into a reset that destroys the answer in flight.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr auto kWorkerIdleExit = std::chrono::seconds(60);
constexpr auto kNoDeadline = Clock::time_point::max();

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// ---- loop threads --------------------------------------------------------------------

// The threads of one shard. Exactly one of them runs the shard's event loop at a time and
// runs handlers in place, so a request costs no hand-over between threads. When a handler
// is about to wait (a BlockingRegion opens) or holds the loop past the watchdog's tick, the
// loop passes to another thread of the shard: an idle one, or a new one up to the limit.
// The displaced thread finishes its handler off the loop, posts the answer back, and then
// waits idle until the loop is handed to it again; idle threads leave after a minute.
class LoopThreads {
 public:
  struct Worker {
    std::binary_semaphore sem{0};
    bool own = false;  // set before the release: take the loop; false: leave
  };
  // Runs the loop until this thread is displaced (true) or the loop has stopped (false).
  using Body = std::function<bool()>;

  LoopThreads(unsigned max_threads, Body body) : st_(std::make_shared<State>()) {
    st_->max = std::max(1u, max_threads);
    st_->body = std::move(body);
  }

  // A thread ready to take the loop (an idle one, or one started for it), or null when the
  // limit is reached or no thread can be started.
  Worker* Reserve() {
    std::unique_lock lock(st_->mu);
    if (!st_->idle.empty()) {
      Worker* w = st_->idle.back();
      st_->idle.pop_back();
      return w;
    }
    if (st_->threads >= st_->max) return nullptr;
    ++st_->threads;
    lock.unlock();
    auto w = std::make_unique<Worker>();
    Worker* raw = w.get();
    try {
      std::thread(run, st_, std::move(w)).detach();
    } catch (const std::system_error& e) {
      log::Error("http: cannot start handler thread", {{"error", e.what()}});
      lock.lock();
      leave(*st_);
      return nullptr;
    }
    return raw;
  }
  // Hands the loop to a reserved thread.
  static void Promote(Worker* w) {
    w->own = true;
    w->sem.release();
  }
  // Gives a reserved thread back unused.
  void Release(Worker* w) {
    std::lock_guard lock(st_->mu);
    if (st_->stopping) {
      w->own = false;
      w->sem.release();
      return;
    }
    st_->idle.push_back(w);
  }

  // Idle threads leave now, the others once their work is done.
  void Stop() {
    std::lock_guard lock(st_->mu);
    st_->stopping = true;
    for (Worker* w : st_->idle) {
      w->own = false;
      w->sem.release();
    }
    st_->idle.clear();
  }
  // Waits until every thread has left (after Stop and the loop's end).
  void WaitExit() {
    std::unique_lock lock(st_->mu);
    st_->exited.wait(lock, [&] { return st_->threads == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable exited;
    std::vector<Worker*> idle;  // most recently idle last: hot threads are reused first
    unsigned threads = 0;
    unsigned max = 1;
    bool stopping = false;
    Body body;
  };

  static void leave(State& st) {
    --st.threads;
    if (st.threads == 0) st.exited.notify_all();
  }

  static void run(std::shared_ptr<State> st, std::unique_ptr<Worker> self) {
    for (;;) {
      if (!self->sem.try_acquire_for(kWorkerIdleExit)) {
        std::unique_lock lock(st->mu);
        auto it = std::find(st->idle.begin(), st->idle.end(), self.get());
        if (it != st->idle.end()) {
          st->idle.erase(it);
          leave(*st);
          return;
        }
        // Reserved just as the wait ran out: its orders are coming.
        lock.unlock();
        self->sem.acquire();
      }
      bool displaced = self->own && st->body();
      self->own = false;
      std::lock_guard lock(st->mu);
      if (!displaced || st->stopping) {
        leave(*st);
        return;
      }
      st->idle.push_back(self.get());
    }
  }

  std::shared_ptr<State> st_;
};

// ---- the read buffer -----------------------------------------------------------------

// Bytes received and not yet parsed. A read may be pending into the free space after the
// data while the loop thread consumes from the front, so consuming only ever advances the
// start; data moves (compaction, growth) only in Prepare, which is called with no read
// pending.
class ReadBuffer {
 public:
  std::size_t Size() const { return end_ - begin_; }
  asio::const_buffer Data() const { return asio::const_buffer(data_.get() + begin_, Size()); }
  void Consume(std::size_t n) { begin_ += std::min(n, Size()); }
  // At least n bytes of free space after the data.
  asio::mutable_buffer Prepare(std::size_t n) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (cap_ - end_ < n && begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, Size());
      end_ -= begin_;
      begin_ = 0;
    }
    if (cap_ - end_ < n) {
      std::size_t cap = std::max(end_ + n, cap_ * 2);
      auto grown = std::make_unique_for_overwrite<char[]>(cap);
      if (end_ > 0) std::memcpy(grown.get(), data_.get(), end_);
      data_ = std::move(grown);
      cap_ = cap;
    }
    return asio::mutable_buffer(data_.get() + end_, cap_ - end_);
  }
  void Commit(std::size_t n) { end_ += n; }
  // Frees the memory when nothing is buffered (no read may be pending).
  void ReleaseIfEmpty() {
    if (begin_ != end_) return;
    data_.reset();
    cap_ = begin_ = end_ = 0;
  }
  std::size_t Capacity() const { return cap_; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// ---- small helpers -------------------------------------------------------------------

std::string_view reasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return {};
  }
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second per thread.
std::string_view httpDate() {
  thread_local std::time_t cached_sec = -1;
  thread_local char cached[64];
  std::time_t now = std::time(nullptr);
  if (now != cached_sec) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(cached, sizeof cached, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached_sec = now;
  }
  return {cached, 29};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; false on a malformed escape.
bool unescapePath(std::string_view in, std::string& out) {
  out.clear();
  if (in.find('%') == std::string_view::npos) {
    out.assign(in);
    return true;
  }
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Splits a request target into its decoded path and raw query; false when unusable.
bool parseTarget(std::string_view target, std::string& path, std::string& query) {
  query.clear();
  if (target == "*") {
    path.assign("*");
    return true;
  }
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // Absolute form: "http://host/path?query".
    std::size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string_view scheme = rest.substr(0, scheme_end);
    if (!equalFold(scheme, "http") && !equalFold(scheme, "https")) return false;
    rest.remove_prefix(scheme_end + 3);
    std::size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  return unescapePath(rest, path);
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return text::Cat("[", a.to_string(), "]:", ep.port());
  return text::Cat(a.to_string(), ":", ep.port());
}

// Error texts in the lower-case style of the rest of our messages.
std::string errText(const beast_ec& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] + 32);
  }
  return m;
}

}  // namespace

// ---- server state ----------------------------------------------------------------------

class Connection;
void handlerLeftLoop(Connection& c);

struct ServerCore;
struct Shard;

// The shard whose loop this thread runs, if any, and the mark of the handler it runs in
// place on that loop.
thread_local Shard* t_loop = nullptr;
thread_local std::uint64_t t_running = 0;

struct Shard {
  Shard(ServerCore& core, unsigned max_threads)
      : core(core),
        guard(asio::make_work_guard(io)),
        threads(max_threads, [this] { return runLoop(); }) {}

  ServerCore& core;
  // Locking scheduler: the loop can pass from one thread to another while the thread it
  // leaves is still inside a handler.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  LoopThreads threads;
  std::unordered_set<Connection*> conns;  // touched only by the loop's thread

  // The handler running in place: (sequence << 2) | 1 while it runs, | 2 once the loop has
  // been taken from it. Written by the loop's thread; the watchdog reads it and displaces.
  std::atomic<std::uint64_t> mark{0};
  std::uint64_t seq = 0;                    // loop's thread only
  std::shared_ptr<Connection> inline_conn;  // its connection; handed over on displacement
  std::atomic<int> offloop{0};              // displaced handlers not yet finished
  std::uint64_t watch_seen = 0;             // the watchdog's previous look at mark

  // Runs the loop on this thread until displaced (true) or stopped (false).
  bool runLoop() {
    t_loop = this;
    for (;;) {
      try {
        io.run_one();
      } catch (const std::exception& e) {
        log::Error("http: event loop error", {{"error", e.what()}});
      }
      if (t_loop != this) return true;
      if (io.stopped()) {
        t_loop = nullptr;
        return false;
      }
    }
  }

  // Takes the loop from the handler that `running` names and gives it to another thread;
  // false when that handler has finished already or no thread is free.
  bool displace(std::uint64_t running);

  // A BlockingRegion opened in a handler running in place. The mark differs from the
  // handler's own when the watchdog took the loop first.
  static void displaceSelf(void* arg) {
    Shard& self = *static_cast<Shard*>(arg);
    if (self.displace(t_running) || self.mark.load() != t_running) t_loop = nullptr;
  }

  void waitOffloopHandlers() {
    for (int v = offloop.load(); v != 0; v = offloop.load()) offloop.wait(v);
  }
};

struct ServerCore {
  ServerCore(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {
    if (opts.max_header_bytes == 0) opts.max_header_bytes = 1 << 20;
    if (opts.max_header_bytes > 0xffffffffu) opts.max_header_bytes = 0xffffffffu;
    unsigned n = opts.io_threads != 0 ? opts.io_threads : std::thread::hardware_concurrency();
    n = std::max(1u, n);
    unsigned per_shard = std::max(1u, (std::max(1u, opts.max_workers) + n - 1) / n);
    // Up to per_shard handlers waiting off the loop, and the loop's own thread.
    for (unsigned i = 0; i < n; ++i)
      shards.push_back(std::make_unique<Shard>(*this, per_shard + 1));
    for (auto& s : shards) {
      LoopThreads::Worker* w = s->threads.Reserve();
      if (w == nullptr) throw std::runtime_error("http: cannot start the event loop thread");
      LoopThreads::Promote(w);
    }
    watchdog = std::thread([this] { watch(); });
  }

  // Runs fn on the shard's loop and waits for it.
  template <class F>
  void runOn(Shard& shard, F fn) {
    BlockingRegion blocking;  // never wait here for a loop this thread is running
    if (t_loop == &shard) {
      fn();  // still the loop's thread (no thread was free to take it): run in place
      return;
    }
    std::binary_semaphore done{0};
    asio::post(shard.io, [&] {
      fn();
      done.release();
    });
    done.acquire();
  }

  // Looks at every shard each tick: a handler seen running in place at two looks in a row
  // has held its loop for at least a tick and is displaced, whatever it waits on. With no
  // handler running for a while the watchdog sleeps until the next one starts.
  void watch() {
    constexpr auto kTick = std::chrono::milliseconds(2);
    constexpr int kQuietTicks = 50;
    int quiet = 0;
    std::unique_lock lock(wd_mu);
    while (!wd_stop) {
      wd_cv.wait_for(lock, kTick);
      if (wd_stop) break;
      lock.unlock();
      bool busy = false;
      for (auto& s : shards) {
        std::uint64_t m = s->mark.load(std::memory_order_acquire);
        if ((m & 3) == 1) {
          busy = true;
          if (m == s->watch_seen) s->displace(m);
        }
        s->watch_seen = m;
      }
      lock.lock();
      if (busy) {
        quiet = 0;
        continue;
      }
      if (++quiet < kQuietTicks) continue;
      // Park; a handler that starts after this store sees it and wakes us, one that
      // started before it is seen by the look below.
      wd_parked.store(true);
      bool running = false;
      for (auto& s : shards) running = running || (s->mark.load() & 3) == 1;
      if (!running) wd_cv.wait(lock, [&] { return wd_stop || !wd_parked.load(); });
      wd_parked.store(false);
      quiet = 0;
    }
  }
  void wakeWatchdog() {
    {
      std::lock_guard lock(wd_mu);
      wd_parked.store(false);
    }
    wd_cv.notify_one();
  }
  void stopWatchdog() {
    {
      std::lock_guard lock(wd_mu);
      wd_stop = true;
    }
    wd_cv.notify_one();
    if (watchdog.joinable()) watchdog.join();
  }

  void doAccept();
  void onAccepted(Shard& shard, tcp::socket socket);
  void connectionGone() {
    if (conn_count.fetch_sub(1) == 1) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
  // Marks the server closed (no Listen or Serve after this) and closes the listener.
  void stopAccepting() {
    {
      std::lock_guard lock(mu);
      closed = true;
      shutting_down.store(true);
      cv.notify_all();
    }
    closeAcceptor();
  }
  void closeAcceptor() {
    if (!acceptor) return;
    runOn(*shards[0], [&] {
      beast_ec ec;
      acceptor->close(ec);
      accept_retry.reset();
    });
  }

  Handler handler;
  ServerOptions opts;
  std::vector<std::unique_ptr<Shard>> shards;
  std::unique_ptr<tcp::acceptor> acceptor;  // lives on shards[0]
  std::unique_ptr<asio::steady_timer> accept_retry;
  std::chrono::milliseconds accept_backoff{0};
  std::size_t next_shard = 0;  // accept thread only
  std::string addr;

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // Shutdown or Close was called
  std::optional<Error> serve_error;
  std::atomic<bool> shutting_down{false};
  std::atomic<std::size_t> conn_count{0};

  std::thread watchdog;
  std::mutex wd_mu;
  std::condition_variable wd_cv;
  bool wd_stop = false;
  std::atomic<bool> wd_parked{false};
};

bool Shard::displace(std::uint64_t running) {
  LoopThreads::Worker* w = threads.Reserve();
  if (w == nullptr) return false;
  offloop.fetch_add(1);
  if (!mark.compare_exchange_strong(running, running | 2)) {
    if (offloop.fetch_sub(1) == 1) offloop.notify_all();
    threads.Release(w);
    return false;
  }
  // The handler's thread no longer touches inline_conn once the mark says displaced, and
  // the new loop thread starts only below: moving it here is safe from any thread.
  std::shared_ptr<Connection> conn = std::move(inline_conn);
  asio::post(io, [conn = std::move(conn)] { handlerLeftLoop(*conn); });
  LoopThreads::Promote(w);
  return true;
}

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

// ---- connection ----------------------------------------------------------------------

class Connection final : public std::enable_shared_from_this<Connection>,
                         public ResponseWriter,
                         public BodySource {
 public:
  Connection(ServerCore& srv, Shard& shard, tcp::socket sock)
      : srv_(srv), shard_(shard), sock_(std::move(sock)), timer_(shard.io) {
    beast_ec ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_addr_ = formatEndpoint(ep);
  }

  void Start() {
    shard_.conns.insert(this);
    registered_ = true;
    if (srv_.shutting_down.load()) {
      Close();
      return;
    }
    beginRequest();
    phase_ = Phase::kHeader;
    req_start_ = Clock::now();
    setDeadline(headerDeadline());
    waitReadable();
  }

  // Closes the connection at once; a handler still running finishes on its own.
  void Close() {
    if (closed_) return;
    closed_ = true;
    phase_ = Phase::kClosed;
    beast_ec ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
    timer_.cancel();
    if (cancel_active_) cancel_();
    if (body_waiting_) completeBody(Error("http: connection closed"));
    release();
  }

  ~Connection() override = default;

  // Graceful shutdown: a connection with no request under way is closed now; the others
  // close after their current answer.
  void CloseIfIdle() {
    if (phase_ == Phase::kIdle ||
        (phase_ == Phase::kHeader && buf_.Size() == 0 && !(parser_ && parser_->got_some()))) {
      Close();
    }
  }

  // ResponseWriter, used by the handler's thread only.
  Headers& Header() override { return resp_headers_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = (status >= 100 && status <= 999) ? status : 500;
  }
  Status Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    resp_body_.append(data);
    return Ok();
  }
  void CloseAfterResponse() override { close_after_ = true; }

  // BodySource, used by the handler's thread.
  Result<Body> Read(std::int64_t limit) override;

  // Parser callbacks (loop thread).
  void onRequestLine(beast::string_view method, beast::string_view target, int version,
                     beast_ec& ec);
  void onField(beast::string_view name, beast::string_view value) {
    req_.headers.Add(sv(name), sv(value));
  }
  void onHeader(beast_ec& ec);
  std::size_t onBodyData(beast::string_view data, beast_ec& ec);

 private:
  enum class Phase { kIdle, kHeader, kHandler, kWriting, kDiscard, kLinger, kClosed };

  class Parser final : public bhttp::basic_parser<true> {
   public:
    explicit Parser(Connection& c) : c_(c) {}

   private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                         int version, beast_ec& ec) override {
      c_.onRequestLine(method, target, version, ec);
    }
    void on_response_impl(int, beast::string_view, int, beast_ec&) override {}
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       beast_ec&) override {
      c_.onField(name, value);
    }
    void on_header_impl(beast_ec& ec) override { c_.onHeader(ec); }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast_ec&) override {}
    std::size_t on_body_impl(beast::string_view body, beast_ec& ec) override {
      return c_.onBodyData(body, ec);
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast_ec&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast_ec& ec) override {
      return c_.onBodyData(body, ec);
    }
    void on_finish_impl(beast_ec&) override {}

    Connection& c_;
  };

  enum class Feed { kDone, kNeedMore, kFull, kBad };

  // -- deadlines --
  Clock::time_point headerDeadline() const {
    auto d = srv_.opts.read_header_timeout.count() > 0 ? srv_.opts.read_header_timeout
                                                       : srv_.opts.read_timeout;
    if (srv_.opts.read_timeout.count() > 0) d = std::min(d, srv_.opts.read_timeout);
    return d.count() > 0 ? req_start_ + d : kNoDeadline;
  }
  Clock::time_point readDeadline() const {
    return srv_.opts.read_timeout.count() > 0 ? req_start_ + srv_.opts.read_timeout : kNoDeadline;
  }
  Clock::time_point writeDeadline() const {
    return srv_.opts.write_timeout.count() > 0 ? header_done_at_ + srv_.opts.write_timeout
                                               : kNoDeadline;
  }
  Clock::time_point idleDeadline() const {
    auto d = srv_.opts.idle_timeout.count() > 0 ? srv_.opts.idle_timeout : srv_.opts.read_timeout;
    return d.count() > 0 ? Clock::now() + d : kNoDeadline;
  }

  // One timer per connection: it is re-armed only when a deadline moves earlier; a later
  // deadline is picked up when the armed wait fires.
  void setDeadline(Clock::time_point t) {
    deadline_ = t;
    if (t == kNoDeadline || closed_) return;
    if (timer_armed_ && timer_at_ <= t) return;
    armTimer(t);
  }
  void armTimer(Clock::time_point t) {
    timer_armed_ = true;
    timer_at_ = t;
    std::uint64_t gen = ++timer_gen_;
    timer_.expires_at(t);
    timer_.async_wait([self = shared_from_this(), gen](const beast_ec&) {
      if (gen != self->timer_gen_ || self->closed_) return;
      self->timer_armed_ = false;
      if (self->deadline_ == kNoDeadline) return;
      if (Clock::now() < self->deadline_) {
        self->armTimer(self->deadline_);
        return;
      }
      self->onTimeout();
    });
  }
  void onTimeout() {
    deadline_ = kNoDeadline;
    if (phase_ == Phase::kHandler && body_waiting_) {
      // The handler gets the failure; its answer is still sent, then the connection closes.
      body_timed_out_ = true;
      must_close_ = true;
      completeBody(Error("http: request body read: i/o timeout"));
      return;
    }
    if (phase_ == Phase::kHandler) return;
    Close();
  }

  // -- reading --
  void doRead() {
    if (read_eof_ && (phase_ == Phase::kIdle || phase_ == Phase::kHeader)) {
      Close();  // a partial request that can never be completed
      return;
    }
    if (reading_ || closed_ || read_eof_ || body_timed_out_) return;
    reading_ = true;
    sock_.async_read_some(
        buf_.Prepare(kReadChunk),
        [self = shared_from_this()](const beast_ec& ec, std::size_t n) { self->onRead(ec, n); });
  }
  // Waits for data without holding a buffer, so that a connection with nothing to say (a
  // fresh one, or one idle between requests) costs no read buffer.
  void waitReadable() {
    if (reading_ || closed_) return;
    if (read_eof_) {
      Close();
      return;
    }
    buf_.ReleaseIfEmpty();
    reading_ = true;
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const beast_ec& ec) {
      self->reading_ = false;
      if (self->closed_) return;
      if (ec) {
        self->onReadError(ec);
        return;
      }
      self->doRead();
    });
  }
  void backgroundRead() {
    if (buf_.Size() < kBackgroundReadCap) doRead();
  }

  void onRead(const beast_ec& ec, std::size_t n) {
    reading_ = false;
    if (closed_) return;
    if (ec) {
      onReadError(ec);
      return;
    }
    buf_.Commit(n);
    switch (phase_) {
      case Phase::kIdle:
        phase_ = Phase::kHeader;
        req_start_ = Clock::now();
        setDeadline(headerDeadline());
        parseHeader();
        break;
      case Phase::kHeader:
        parseHeader();
        break;
      case Phase::kHandler:
        if (body_waiting_) {
          pumpBody();
        } else {
          backgroundRead();
        }
        break;
      case Phase::kWriting:
        backgroundRead();
        break;
      case Phase::kDiscard:
        pumpDiscard();
        break;
      case Phase::kLinger:
        buf_.Consume(buf_.Size());
        doRead();
        break;
      case Phase::kClosed:
        break;
    }
  }

  void onReadError(const beast_ec& ec) {
    read_eof_ = true;
    read_error_ = ec == asio::error::eof ? std::string("unexpected EOF") : errText(ec);
    switch (phase_) {
      case Phase::kHandler:
        // The client went away (or half-closed): the handler's work is for nobody now.
        must_close_ = true;
        if (cancel_active_) cancel_();
        if (body_waiting_) pumpBody();
        break;
      case Phase::kWriting:
        must_close_ = true;
        break;
      default:
        Close();
    }
  }

  // -- request head --
  void beginRequest() {
    parser_.emplace(*this);
    parser_->eager(false);
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.max_header_bytes));
    // A real bound, not "none": this Beast compares the length against an empty optional.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    req_.method.clear();
    req_.target.clear();
    req_.path.clear();
    req_.raw_query.clear();
    req_.headers.Clear();
    req_.version = 11;
    req_.remote_addr = remote_addr_;
    body_.clear();
    store_cap_ = SIZE_MAX;
    discarding_ = false;
    discarded_ = 0;
    reject_status_ = 400;
    expect_continue_ = false;
    continue_sent_ = false;
    body_complete_ = false;
    body_timed_out_ = false;
    read_cache_.reset();
    read_result_.reset();
    must_close_ = false;
    status_ = 0;
    close_after_ = false;
    abort_response_ = false;
    response_pending_ = false;
    resp_headers_.Clear();
    resp_body_.clear();
  }

  void parseHeader() {
    if (buf_.Size() == 0) {
      doRead();
      return;
    }
    beast_ec ec;
    std::size_t n = parser_->put(buf_.Data(), ec);
    buf_.Consume(n);
    if (ec == bhttp::error::need_more) {
      doRead();
      return;
    }
    if (ec) {
      reject(reject_status_);
      return;
    }
    dispatch();
  }

  Feed feedBody() {
    while (!parser_->is_done()) {
      if (buf_.Size() == 0) return Feed::kNeedMore;
      beast_ec ec;
      std::size_t n = parser_->put(buf_.Data(), ec);
      buf_.Consume(n);
      if (ec == bhttp::error::need_buffer) return Feed::kFull;
      if (ec == bhttp::error::need_more) return Feed::kNeedMore;
      if (ec) {
        body_parse_error_ = text::Cat("http: malformed request body: ", errText(ec));
        return Feed::kBad;
      }
      if (n == 0) return Feed::kNeedMore;
    }
    return Feed::kDone;
  }

  void dispatch() {
    header_done_at_ = Clock::now();
    std::string_view expect = req_.headers.Get("Expect");
    if (!expect.empty()) {
      if (req_.version >= 11 && equalFold(expect, "100-continue")) {
        expect_continue_ = true;
      } else if (req_.version >= 11) {
        reject(417);
        return;
      }
    }
    // Take whatever of the body is already buffered, so that a handler reading a small body
    // finds it without a round trip through this thread.
    parser_->eager(true);
    Feed f = feedBody();
    // The rest of a body that has arrived already (more than one read held) is taken here
    // too, up to the background-read bound, so that the handler need not leave the loop to
    // wait for bytes that are there. Not while a read is pending (a pipelined request
    // parsed from what a background read brought in): that read owns the buffer's free
    // space and the next bytes of the stream.
    // One non-blocking receive per round, no separate query of what is pending: a short
    // receive means the socket held no more; nothing (or an error, or the end of the
    // stream) is left for the loop's next read, which meets the same condition.
    while (!reading_ && f == Feed::kNeedMore && body_.size() + buf_.Size() < kBackgroundReadCap) {
      const std::size_t want =
          std::min(kReadChunk, kBackgroundReadCap - body_.size() - buf_.Size());
      asio::mutable_buffer space = buf_.Prepare(want);
      const ssize_t n = ::recv(sock_.native_handle(), space.data(), want, MSG_DONTWAIT);
      if (n <= 0) break;
      buf_.Commit(static_cast<std::size_t>(n));
      f = feedBody();
      if (static_cast<std::size_t>(n) < want) break;
    }
    if (f == Feed::kBad) {
      reject(400);
      return;
    }
    body_complete_ = f == Feed::kDone;

    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    req_.ctx = std::move(ctx);
    cancel_ = std::move(cancel);
    cancel_active_ = true;
    req_.body = std::shared_ptr<BodySource>(shared_from_this(), static_cast<BodySource*>(this));
    handler_active_.store(true, std::memory_order_relaxed);
    handler_running_ = true;
    phase_ = Phase::kHandler;
    setDeadline(kNoDeadline);
    runInPlace();
  }

  // Runs the handler on this, the loop's thread. Should the loop be taken from it meanwhile
  // (it waited, or ran too long), the answer goes back by a post like any other thread's.
  // Callers have nothing left to do after dispatch(), so nothing of the loop's state is
  // touched on this thread after a displacement.
  void runInPlace() {
    Shard& shard = shard_;
    const std::uint64_t running = (++shard.seq << 2) | 1;
    auto self = shared_from_this();
    shard.inline_conn = self;
    t_running = running;
    shard.mark.store(running);
    if (srv_.wd_parked.load()) srv_.wakeWatchdog();
    BlockingRegion::SetHook(&Shard::displaceSelf, &shard);
    runHandler();
    BlockingRegion::SetHook(nullptr, nullptr);
    std::uint64_t expected = running;
    if (shard.mark.compare_exchange_strong(expected, running & ~std::uint64_t{1})) {
      shard.inline_conn.reset();
      onHandlerDone();
      return;
    }
    t_loop = nullptr;
    asio::post(shard.io, [self] { self->onHandlerDone(); });
    if (shard.offloop.fetch_sub(1) == 1) shard.offloop.notify_all();
  }

 public:
  // On the new loop thread, once the handler's thread has given the loop up: watch for
  // the client leaving while the handler runs on.
  void onHandlerLeftLoop() {
    if (closed_ || !handler_running_) return;
    backgroundRead();
  }

 private:
  // Answers a request the server cannot take and closes the connection.
  void reject(int status) {
    std::string_view body = reasonPhrase(status);
    std::string text =
        status == 501 ? std::string("Unsupported transfer encoding") : text::Cat(status, " ", body);
    head_ =
        text::Cat("HTTP/1.1 ", status, " ", body,
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ", text.size(),
                  "\r\nConnection: close\r\n\r\n", text);
    phase_ = Phase::kWriting;
    header_done_at_ = Clock::now();
    setDeadline(writeDeadline());
    writing_ = true;
    asio::async_write(sock_, asio::buffer(head_),
                      [self = shared_from_this()](const beast_ec& ec, std::size_t) {
                        self->writing_ = false;
                        if (ec || self->closed_) {
                          self->Close();
                          return;
                        }
                        self->lingerClose();
                      });
  }

  // -- handler --
  void runHandler() {
    try {
      srv_.handler(*this, req_);
    } catch (const std::exception& e) {
      log::Error("http: handler failed", {{"addr", remote_addr_}, {"error", e.what()}});
      abort_response_ = true;
    } catch (...) {
      log::Error("http: handler failed", {{"addr", remote_addr_}});
      abort_response_ = true;
    }
    handler_active_.store(false, std::memory_order_relaxed);
    req_.body.reset();  // the request held a reference to this connection
  }

  void onHandlerDone() {
    handler_running_ = false;
    if (cancel_active_) {
      cancel_();  // a request's context ends with its handler
      cancel_active_ = false;
    }
    req_.ctx = Context::Background();
    if (closed_) {
      release();
      return;
    }
    if (abort_response_) {
      Close();
      return;
    }
    if (writing_) {  // a 100 Continue is still on its way out
      response_pending_ = true;
      return;
    }
    writeResponse();
  }

  void writeResponse() {
    bool keep = parser_->keep_alive() && !close_after_ && !must_close_ && !read_eof_ &&
                !srv_.shutting_down.load() && !(read_result_ && read_result_->exceeded);
    for (std::string_view v : resp_headers_.Values("Connection")) {
      if (equalFold(v, "close")) keep = false;
    }
    if (keep && !parser_->is_done()) {
      // The handler left (part of) the body unread: drain a small rest, else close.
      if (expect_continue_ && !continue_sent_) {
        keep = false;  // the client is waiting for our word before sending it
      } else if (!parser_->chunked()) {
        auto remaining = parser_->content_length_remaining();
        if (!remaining || *remaining > kMaxDiscard) keep = false;
      }
    }
    keep_ = keep;

    int status = status_ == 0 ? 200 : status_;
    std::string_view reason = reasonPhrase(status);
    head_.clear();
    head_.append("HTTP/1.1 ").append(std::to_string(status)).push_back(' ');
    if (reason.empty()) {
      head_.append("status code ").append(std::to_string(status));
    } else {
      head_.append(reason);
    }
    head_.append("\r\n");
    bool has_date = false;
    for (const auto& [name, value] : resp_headers_.All()) {
      if (!validFieldName(name)) continue;
      if (equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding")) continue;
      if (equalFold(name, "Connection")) continue;
      if (equalFold(name, "Date")) has_date = true;
      head_.append(name).append(": ");
      for (char c : value) head_.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
      head_.append("\r\n");
    }
    if (!has_date) head_.append("Date: ").append(httpDate()).append("\r\n");
    bool allowed = bodyAllowed(status);
    if (allowed)
      head_.append("Content-Length: ").append(std::to_string(resp_body_.size())).append("\r\n");
    if (!keep) {
      head_.append("Connection: close\r\n");
    } else if (req_.version == 10) {
      head_.append("Connection: keep-alive\r\n");
    }
    head_.append("\r\n");

    bool send_body = allowed && req_.method != "HEAD" && !resp_body_.empty();
    phase_ = Phase::kWriting;
    setDeadline(writeDeadline());
    writing_ = true;
    std::array<asio::const_buffer, 2> bufs{
        asio::buffer(head_), asio::buffer(resp_body_.data(), send_body ? resp_body_.size() : 0)};
    asio::async_write(sock_, bufs, [self = shared_from_this()](const beast_ec& ec, std::size_t) {
      self->onResponseWritten(ec);
    });
  }

  void onResponseWritten(const beast_ec& ec) {
    writing_ = false;
    if (ec || closed_) {
      Close();
      return;
    }
    if (!keep_ || must_close_) {
      lingerClose();
      return;
    }
    if (!parser_->is_done()) {
      phase_ = Phase::kDiscard;
      discarding_ = true;
      setDeadline(std::min(readDeadline(), idleDeadline()));
      pumpDiscard();
      return;
    }
    nextRequest();
  }

  void pumpDiscard() {
    Feed f = feedBody();
    if (f == Feed::kBad || discarded_ > kMaxDiscard) {
      Close();
      return;
    }
    if (f == Feed::kDone) {
      nextRequest();
      return;
    }
    doRead();
  }

  void nextRequest() {
    if (resp_body_.capacity() > (1u << 20)) std::string().swap(resp_body_);
    if (body_.capacity() > (1u << 20)) std::string().swap(body_);
    beginRequest();
    if (srv_.shutting_down.load() && buf_.Size() == 0) {
      Close();
      return;
    }
    if (buf_.Size() > 0) {  // a pipelined request is already here
      phase_ = Phase::kHeader;
      req_start_ = Clock::now();
      setDeadline(headerDeadline());
      parseHeader();
      return;
    }
    phase_ = Phase::kIdle;
    setDeadline(idleDeadline());
    waitReadable();
  }

  // Stops sending and drains input for a moment before the close (see kLingerTime).
  void lingerClose() {
    if (closed_) return;
    phase_ = Phase::kLinger;
    beast_ec ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec || read_eof_) {
      Close();
      return;
    }
    buf_.Consume(buf_.Size());
    setDeadline(Clock::now() + kLingerTime);
    doRead();
  }

  // -- body --
  void startBodyRead() {
    if (body_waiting_) return;
    body_waiting_ = true;
    if (closed_) {
      completeBody(Error("http: connection closed"));
      return;
    }
    if (expect_continue_ && !continue_sent_ && !parser_->is_done() && !read_eof_) {
      continue_sent_ = true;
      writing_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](const beast_ec& ec, std::size_t) {
                          self->writing_ = false;
                          if (self->closed_) return;
                          if (ec) {
                            self->must_close_ = true;
                            if (self->body_waiting_)
                              self->completeBody(Error(text::Cat("http: ", errText(ec))));
                          }
                          if (self->response_pending_) {
                            self->response_pending_ = false;
                            self->writeResponse();
                          }
                        });
    }
    setDeadline(readDeadline());
    pumpBody();
  }

  void pumpBody() {
    Feed f = feedBody();
    if (f == Feed::kBad) {
      must_close_ = true;
      completeBody(Error(body_parse_error_));
      return;
    }
    if (f == Feed::kDone || f == Feed::kFull || body_.size() >= store_cap_) {
      body_complete_ = parser_->is_done();
      completeBody(std::nullopt);
      return;
    }
    if (read_eof_) {
      must_close_ = true;
      completeBody(Error(text::Cat("http: request body read: ", read_error_)));
      return;
    }
    doRead();
  }

  void completeBody(std::optional<Error> err) {
    if (!body_waiting_) return;
    body_waiting_ = false;
    body_error_ = std::move(err);
    if (phase_ == Phase::kHandler) setDeadline(kNoDeadline);
    body_sem_.release();
    if (phase_ == Phase::kHandler) backgroundRead();
  }

  void release() {
    // A handler still running keeps the connection counted: graceful shutdown waits for it.
    if (!registered_ || !closed_ || handler_running_) return;
    registered_ = false;
    shard_.conns.erase(this);
    srv_.connectionGone();
  }

  ServerCore& srv_;
  Shard& shard_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::string remote_addr_;

  // Loop-thread state.
  Phase phase_ = Phase::kHeader;
  ReadBuffer buf_;
  std::optional<Parser> parser_;
  bool reading_ = false;
  bool writing_ = false;
  bool read_eof_ = false;
  std::string read_error_;
  bool closed_ = false;
  bool registered_ = false;
  bool keep_ = false;
  bool handler_running_ = false;
  Clock::time_point deadline_ = kNoDeadline;
  Clock::time_point timer_at_{};
  bool timer_armed_ = false;
  std::uint64_t timer_gen_ = 0;
  Clock::time_point req_start_{};
  Clock::time_point header_done_at_{};
  int reject_status_ = 400;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool must_close_ = false;
  bool response_pending_ = false;
  bool body_timed_out_ = false;
  bool cancel_active_ = false;
  Context::CancelFunc cancel_;
  std::string head_;
  std::string body_parse_error_;

  // Body state: written by the loop thread, read by the handler after body_sem_ (or, for
  // what dispatch() stored, after the hand-over to the pool).
  std::string body_;
  std::size_t store_cap_ = SIZE_MAX;
  bool discarding_ = false;
  std::uint64_t discarded_ = 0;
  bool body_complete_ = false;
  bool body_waiting_ = false;
  std::optional<Error> body_error_;
  std::binary_semaphore body_sem_{0};

  // Handler-thread state.
  Request req_;
  std::atomic<bool> handler_active_{false};
  std::optional<Result<Body>> read_cache_;
  std::optional<Body> read_result_;
  Headers resp_headers_;
  int status_ = 0;
  std::string resp_body_;
  bool close_after_ = false;
  bool abort_response_ = false;
};

void Connection::onRequestLine(beast::string_view method, beast::string_view target, int version,
                               beast_ec& ec) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  req_.version = version;
  if (!parseTarget(req_.target, req_.path, req_.raw_query)) {
    ec = bhttp::error::bad_target;
  }
}

void Connection::onHeader(beast_ec& ec) {
  // Only chunked framing is understood; any other transfer coding would leave the body's
  // end unknown, and reading it as "no body" would let it pass as the next request.
  if (req_.headers.Has("Transfer-Encoding") && !parser_->chunked()) {
    reject_status_ = 501;
    ec = bhttp::error::bad_transfer_encoding;
  }
}

std::size_t Connection::onBodyData(beast::string_view data, beast_ec& ec) {
  if (discarding_) {
    discarded_ += data.size();
    return data.size();
  }
  std::size_t room = store_cap_ > body_.size() ? store_cap_ - body_.size() : 0;
  if (room >= data.size()) {
    body_.append(data.data(), data.size());
    return data.size();
  }
  body_.append(data.data(), room);
  ec = bhttp::error::need_buffer;
  return room;
}

Result<BodySource::Body> Connection::Read(std::int64_t limit) {
  if (!handler_active_.load(std::memory_order_relaxed)) {
    return Fail("http: invalid Read on closed Body");
  }
  if (read_cache_) return *read_cache_;
  std::size_t lim = limit < 0 ? 0 : static_cast<std::size_t>(limit);
  if (!body_complete_ && body_.size() <= lim) {
    // More is needed than dispatch() found buffered: let the loop's thread read it, after
    // handing the loop over if this is that thread.
    BlockingRegion blocking;
    if (t_loop == &shard_) {
      read_cache_ = Result<Body>(Fail("http: request body read: no thread free to wait for it"));
      return *read_cache_;
    }
    store_cap_ = lim == SIZE_MAX ? SIZE_MAX : lim + 1;
    asio::post(shard_.io, [self = shared_from_this()] { self->startBodyRead(); });
    body_sem_.acquire();
    if (body_error_) {
      read_cache_ = Result<Body>(std::unexpected(*body_error_));
      return *read_cache_;
    }
  }
  Body b;
  b.exceeded = body_.size() > lim;
  b.data = std::string_view(body_).substr(0, std::min(lim, body_.size()));
  read_result_ = b;
  read_cache_ = Result<Body>(b);
  return b;
}

void handlerLeftLoop(Connection& c) { c.onHandlerLeftLoop(); }

// ---- accepting ----------------------------------------------------------------------------

void ServerCore::doAccept() {
  Shard& shard = *shards[next_shard];
  next_shard = (next_shard + 1) % shards.size();
  acceptor->async_accept(shard.io, [this, &shard](const beast_ec& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Running out of descriptors or buffers passes; keep accepting after a pause.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec.value() == ENFILE) {
        accept_backoff = accept_backoff.count() == 0
                             ? std::chrono::milliseconds(5)
                             : std::min(accept_backoff * 2, std::chrono::milliseconds(1000));
        log::Error("http: accept error, retrying",
                   {{"error", errText(ec)}, {"delay", accept_backoff}});
        accept_retry = std::make_unique<asio::steady_timer>(shards[0]->io, accept_backoff);
        accept_retry->async_wait([this](const beast_ec& e) {
          if (!e && acceptor && acceptor->is_open()) doAccept();
        });
        return;
      }
      std::lock_guard lock(mu);
      serve_error = Error(text::Cat("accept tcp ", addr, ": ", errText(ec)));
      cv.notify_all();
      return;
    }
    accept_backoff = std::chrono::milliseconds(0);
    onAccepted(shard, std::move(socket));
    doAccept();
  });
}

void ServerCore::onAccepted(Shard& shard, tcp::socket socket) {
  beast_ec ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  conn_count.fetch_add(1);
  auto conn = std::make_shared<Connection>(*this, shard, std::move(socket));
  asio::post(shard.io, [conn = std::move(conn)] { conn->Start(); });
}

// ---- Server ------------------------------------------------------------------------------

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() {
  BlockingRegion blocking;
  Close();
  // Handlers that left their loop finish and post their answers, which the loops still run.
  for (auto& s : impl_->shards) s->waitOffloopHandlers();
  impl_->runOn(*impl_->shards[0], [&] {
    impl_->accept_retry.reset();
    impl_->acceptor.reset();
  });
  impl_->stopWatchdog();
  for (auto& s : impl_->shards) {
    Shard& shard = *s;
    shard.threads.Stop();
    shard.guard.reset();
    shard.io.stop();
  }
  for (auto& s : impl_->shards) s->threads.WaitExit();
}

Status Server::Listen(std::string_view addr) {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.closed) return Fail(ErrServerClosed);  // shut down before it ever listened
  }
  if (im.acceptor) return Fail("http: server is already listening");
  std::string text(addr);
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    return Fail(text::Cat("listen tcp: address ", text, ": missing port in address"));
  }
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Fail(text::Cat("listen tcp: address ", text, ": too many colons in address"));
  }
  unsigned long port = 0;
  {
    bool ok = !port_text.empty() && port_text.size() <= 5;
    for (char c : port_text) ok = ok && c >= '0' && c <= '9';
    if (ok) port = std::stoul(port_text);
    if (!ok || port > 65535) {
      return Fail(text::Cat("listen tcp: address ", text, ": invalid port"));
    }
  }

  asio::io_context& io = im.shards[0]->io;
  std::vector<tcp::endpoint> candidates;
  // Every interface: IPv6 with IPv4 mapped in when the host has IPv6, else IPv4 alone.
  bool wildcard = host.empty();
  bool dual = wildcard || host == "::";
  beast_ec ec;
  if (wildcard) {
    candidates.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
    candidates.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  } else {
    asio::ip::address a = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(a, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(host, port_text, ec);
      if (ec) return Fail(text::Cat("listen tcp: lookup ", host, ": ", errText(ec)));
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          candidates.push_back(r.endpoint());
          break;
        }
      }
      if (candidates.empty() && !results.empty()) candidates.push_back(results.begin()->endpoint());
      if (candidates.empty()) return Fail(text::Cat("listen tcp: lookup ", host, ": no such host"));
    }
  }

  std::string last_error;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    auto acc = std::make_unique<tcp::acceptor>(io);
    acc->open(ep.protocol(), ec);
    if (ec) {
      last_error = text::Cat("listen tcp ", text, ": socket: ", errText(ec));
      if (wildcard && i == 0) continue;  // no IPv6 here: fall back to IPv4
      return Fail(last_error);
    }
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6()) acc->set_option(asio::ip::v6_only(!dual), ec);
    acc->bind(ep, ec);
    if (ec) {
      last_error = text::Cat("listen tcp ", text, ": bind: ", errText(ec));
      if (wildcard && i == 0 && ec != asio::error::address_in_use &&
          ec != asio::error::access_denied) {
        continue;
      }
      return Fail(last_error);
    }
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(text::Cat("listen tcp ", text, ": listen: ", errText(ec)));
    tcp::endpoint local = acc->local_endpoint(ec);
    im.addr = formatEndpoint(local);
    im.acceptor = std::move(acc);
    return Ok();
  }
  return Fail(last_error);
}

std::string Server::Addr() const { return impl_->addr; }

Status Server::Serve() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (im.closed) return Fail(ErrServerClosed);
    if (!im.acceptor) return Fail("http: Serve called before Listen");
  }
  im.runOn(*im.shards[0], [&] {
    if (im.acceptor->is_open()) im.doAccept();
  });
  std::unique_lock lock(im.mu);
  im.cv.wait(lock, [&] { return im.closed || im.serve_error.has_value(); });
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
  for (auto& s : im.shards) {
    Shard& shard = *s;
    asio::post(shard.io, [&shard] {
      std::vector<Connection*> conns(shard.conns.begin(), shard.conns.end());
      for (Connection* c : conns) c->CloseIfIdle();
    });
  }
  auto sub = ctx.OnCancel([&im] {
    std::lock_guard lock(im.mu);
    im.cv.notify_all();
  });
  auto deadline = ctx.Deadline();
  std::unique_lock lock(im.mu);
  for (;;) {
    if (im.conn_count.load() == 0) return Ok();
    if (auto err = ctx.Err()) return Fail(*err);
    if (deadline) {
      im.cv.wait_until(lock, *deadline);
    } else {
      im.cv.wait(lock);
    }
  }
}

void Server::Close() {
  Impl& im = *impl_;
  im.stopAccepting();
  for (auto& s : im.shards) {
    Shard& shard = *s;
    im.runOn(shard, [&shard] {
      std::vector<Connection*> conns(shard.conns.begin(), shard.conns.end());
      for (Connection* c : conns) c->Close();
    });
  }
}

}  // namespace vek::net
