// A connection's reading side: deadlines, reads, the request head, the body read ahead
// of the handler, the hand-over to the handler, the rest of a body the handler asks for,
// and what the connection holds of the server's limits.
#include "net/connection.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>

#include "base/ascii.h"
#include "base/log.h"
#include "base/text.h"
#include "net/blocking.h"
#include "net/hostport.h"
#include "net/wire.h"

namespace vek::net {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// How long a connection in a probe slot has for its request head.
constexpr std::chrono::milliseconds kProbeHeadTime{1000};
constexpr auto kNoDeadline = std::chrono::steady_clock::time_point::max();

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// The host of "host:port" (an IPv6 host without its brackets): the default client key.
std::string hostOf(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

}  // namespace

std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return JoinHostPort(a.to_string(), ep.port());
}

AddressKey AddressKeyOf(const boost::asio::ip::address& a) {
  if (a.is_v6()) return a.to_v6().to_bytes();
  return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
}

Connection::Connection(ServerCore& srv, Loop& loop, tcp::socket sock, const tcp::endpoint& remote,
                       const Admitted& admitted)
    : srv_(srv),
      loop_(loop),
      sock_(std::move(sock)),
      timer_(loop.io()),
      remote_addr_(EndpointText(remote)),
      admitted_(admitted) {}

// A connection that a stopped loop let go without a Close must not stay on the idle list.
Connection::~Connection() { (void)srv_.admission.idle.Remove(idle_); }

void Connection::Start() {
  loop_.conns().insert(this);
  registered_ = true;
  idle_.owner = weak_from_this();
  if (srv_.shutting_down.load()) {
    Close();
    return;
  }
  beginExchange();
  phase_ = Phase::kHeader;
  x_.started = Clock::now();
  setDeadline(headerDeadline());
  // A probe slot is not given up for another connection: it is the probes' own.
  if (!admitted_.probe_only) listIdle();
  waitReadable();
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  phase_ = Phase::kClosed;
  (void)leaveIdle();
  ErrorCode ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  timer_.cancel();
  if (x_.cancel_active) x_.cancel();
  if (x_.body_waiting) completeBody(Error("http: connection closed"));
  releaseBudget();
  if (!handler_running_) {
    releaseSlot();
    reportWritten(Fail("http: connection closed"));
  }
  release();
}

void Connection::CloseIfIdle() {
  if (phase_ == Phase::kIdle ||
      (phase_ == Phase::kHeader && buf_.Size() == 0 && !(parser_ && parser_->got_some()))) {
    Close();
  }
}

// ---- deadlines -------------------------------------------------------------------------

Connection::Clock::time_point Connection::headerDeadline() const {
  const ServerOptions& o = srv_.opts;
  auto d = o.read_header_timeout.count() > 0 ? o.read_header_timeout : o.read_timeout;
  if (o.read_timeout.count() > 0) d = std::min(d, o.read_timeout);
  // A probe sends its head at once: a probe slot is not held by a slow one.
  if (admitted_.probe_only) {
    d = d.count() > 0 ? std::min<std::chrono::milliseconds>(d, kProbeHeadTime) : kProbeHeadTime;
  }
  return d.count() > 0 ? x_.started + d : kNoDeadline;
}
Connection::Clock::time_point Connection::readDeadline() const {
  const ServerOptions& o = srv_.opts;
  return o.read_timeout.count() > 0 ? x_.started + o.read_timeout : kNoDeadline;
}
Connection::Clock::time_point Connection::writeDeadline() const {
  const ServerOptions& o = srv_.opts;
  return o.write_timeout.count() > 0 ? x_.head_done + o.write_timeout : kNoDeadline;
}
Connection::Clock::time_point Connection::idleDeadline() const {
  const ServerOptions& o = srv_.opts;
  auto d = o.idle_timeout.count() > 0 ? o.idle_timeout : o.read_timeout;
  return d.count() > 0 ? Clock::now() + d : kNoDeadline;
}

// One timer per connection: it is re-armed only when a deadline moves earlier; a later
// deadline is picked up when the armed wait fires.
void Connection::setDeadline(Clock::time_point t) {
  deadline_ = t;
  if (t == kNoDeadline || closed_) return;
  if (timer_armed_ && timer_at_ <= t) return;
  armTimer(t);
}

void Connection::armTimer(Clock::time_point t) {
  timer_armed_ = true;
  timer_at_ = t;
  const std::uint64_t gen = ++timer_gen_;
  timer_.expires_at(t);
  timer_.async_wait([self = shared_from_this(), gen](const ErrorCode&) {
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

void Connection::onTimeout() {
  deadline_ = kNoDeadline;
  if (phase_ == Phase::kBody) {
    x_.body_timed_out = true;
    failReadAhead("http: request body read: i/o timeout");
    return;
  }
  if (phase_ == Phase::kWriting) reportWritten(Fail("http: write: i/o timeout"));
  if (phase_ == Phase::kHandler && x_.body_waiting) {
    // The handler gets the failure; its answer is still sent, then the connection closes.
    x_.body_timed_out = true;
    x_.must_close = true;
    completeBody(Error("http: request body read: i/o timeout"));
    return;
  }
  if (phase_ == Phase::kHandler) return;
  Close();
}

// ---- reading ---------------------------------------------------------------------------

void Connection::beginExchange() {
  releaseBudget();
  releaseSlot();
  x_ = {};
  x_.req.remote_addr = remote_addr_;
  parser_.emplace(*this);
  parser_->eager(false);
  parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.max_header_bytes));
  // A real bound, not "none": this Beast compares the length against an empty optional.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
}

// How much one read may take now: past the head the parser must make progress within
// kMaxBuffered bytes.
std::size_t Connection::readRoom() const {
  if (phase_ == Phase::kIdle || phase_ == Phase::kHeader || phase_ == Phase::kLinger) {
    return kReadChunk;
  }
  return buf_.Size() >= kMaxBuffered ? 0 : std::min(kReadChunk, kMaxBuffered - buf_.Size());
}

// A read into the buffer's free space. Only where the loop consumes what it reads (the
// head, a body, a drain): it lends the buffer to the read until it completes.
void Connection::doRead() {
  if (read_eof_ && (phase_ == Phase::kIdle || phase_ == Phase::kHeader)) {
    Close();  // a partial request that can never be completed
    return;
  }
  if (reading_ || closed_ || read_eof_ || x_.body_timed_out) return;
  const std::size_t want = readRoom();
  if (want == 0) return;
  reading_ = true;
  buffer_lent_ = true;
  sock_.async_read_some(
      buf_.Prepare(want),
      [self = shared_from_this()](const ErrorCode& ec, std::size_t n) { self->onRead(ec, n); });
}

// Waits for data without holding a buffer, so that a connection with nothing to say (a
// fresh one, or one idle between requests) costs no read buffer.
void Connection::waitReadable() {
  if (reading_ || closed_) return;
  if (read_eof_) {
    Close();
    return;
  }
  buf_.ReleaseIfEmpty();
  awaitReadable();
}

// While a handler runs, or its answer is written, the connection watches its socket to
// notice a client that leaves, and takes what arrives up to kMaxBuffered (an unread body
// never piles up in memory). It waits rather than reads: a pending wait holds no part of
// the buffer, which can then be shrunk whenever the request ends.
void Connection::backgroundRead() {
  if (reading_ || closed_ || read_eof_ || x_.body_timed_out) return;
  if (buf_.Size() >= kMaxBuffered) return;
  awaitReadable();
}

void Connection::awaitReadable() {
  reading_ = true;
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const ErrorCode& ec) {
    self->reading_ = false;
    if (self->closed_) return;
    if (!self->leaveIdle()) {
      self->Close();  // the listener closes it to make room
      return;
    }
    if (ec) {
      self->onReadError(ec);
      return;
    }
    self->receiveNow();
  });
}

// Takes what the socket holds now, after a wait said there is something (no read pending).
void Connection::receiveNow() {
  const std::size_t want = readRoom();
  if (want == 0) return;
  asio::mutable_buffer space = buf_.Prepare(want);
  const ssize_t n = ::recv(sock_.native_handle(), space.data(), want, MSG_DONTWAIT);
  if (n > 0) {
    onRead({}, static_cast<std::size_t>(n));
  } else if (n == 0) {
    onRead(asio::error::eof, 0);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    resumeRead();  // nothing after all
  } else {
    onRead(ErrorCode(errno, asio::error::get_system_category()), 0);
  }
}

// Reads on as the phase wants.
void Connection::resumeRead() {
  const bool nothing_yet = phase_ == Phase::kHeader && buf_.Size() == 0 && !parser_->got_some();
  if (phase_ == Phase::kIdle || nothing_yet) {
    // Still waiting for a request with nothing of one: idle as before the wake-up.
    if (!admitted_.probe_only) listIdle();
    waitReadable();
    return;
  }
  switch (phase_) {
    case Phase::kHandler:
      if (x_.body_waiting) {
        doRead();
      } else {
        backgroundRead();
      }
      break;
    case Phase::kWriting:
      backgroundRead();
      break;
    case Phase::kClosed:
      break;
    default:
      doRead();
  }
}

void Connection::onRead(const ErrorCode& ec, std::size_t n) {
  reading_ = false;
  buffer_lent_ = false;
  if (closed_) return;
  if (!leaveIdle()) {
    Close();
    return;
  }
  if (ec) {
    onReadError(ec);
    return;
  }
  buf_.Commit(n);
  switch (phase_) {
    case Phase::kIdle:
      phase_ = Phase::kHeader;
      x_.started = Clock::now();
      setDeadline(headerDeadline());
      parseHeader();
      break;
    case Phase::kHeader:
      parseHeader();
      break;
    case Phase::kBody:
      pumpReadAhead();
      break;
    case Phase::kHandler:
      if (x_.body_waiting) {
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

void Connection::onReadError(const ErrorCode& ec) {
  read_eof_ = true;
  read_error_ = ec == asio::error::eof ? std::string("unexpected EOF") : ErrorText(ec);
  switch (phase_) {
    case Phase::kBody:
      // A client that half-closed may still read the answer to what it sent; one that
      // reset the connection is gone.
      if (ec == asio::error::eof) {
        pumpReadAhead();
      } else {
        Close();
      }
      break;
    case Phase::kHandler:
      // The client went away (or half-closed): the handler's work is for nobody now.
      x_.must_close = true;
      if (x_.cancel_active) x_.cancel();
      if (x_.body_waiting) pumpBody();
      break;
    case Phase::kWriting:
      x_.must_close = true;
      break;
    default:
      Close();
  }
}

void Connection::parseHeader() {
  if (buf_.Size() == 0) {
    doRead();
    return;
  }
  ErrorCode ec;
  const std::size_t n = parser_->put(buf_.Data(), ec);
  buf_.Consume(n);
  if (ec == bhttp::error::need_more) {
    doRead();
    return;
  }
  if (ec) {
    reject(x_.reject_status);
    return;
  }
  dispatch();
}

Connection::Feed Connection::feedBody() {
  while (!parser_->is_done()) {
    if (buf_.Size() == 0) return Feed::kNeedMore;
    ErrorCode ec;
    const std::size_t n = parser_->put(buf_.Data(), ec);
    buf_.Consume(n);
    if (ec == bhttp::error::need_buffer) return Feed::kFull;
    if (ec && ec != bhttp::error::need_more) {
      x_.body_error_text = text::Cat("http: malformed request body: ", ErrorText(ec));
      return Feed::kBad;
    }
    if (ec || n == 0) {
      // Nothing more can be taken from what is here. Were a whole kMaxBuffered here, a
      // chunk line, its extensions or the trailer would be longer than we hold.
      if (buf_.Size() < kMaxBuffered) return Feed::kNeedMore;
      x_.body_error_text =
          text::Cat("http: malformed request body: chunk line or trailer longer than ",
                    kMaxBuffered, " bytes");
      return Feed::kBad;
    }
  }
  return Feed::kDone;
}

void Connection::dispatch() {
  x_.head_done = Clock::now();
  const std::string_view expect = x_.req.headers.Get("Expect");
  if (!expect.empty() && x_.req.version >= 11) {
    if (!ascii::EqualFold(expect, "100-continue")) {
      reject(417);
      return;
    }
    x_.expect_continue = true;
  }
  parser_->eager(true);
  const bool loop_path = srv_.IsLoopPath(x_.req.path);
  if (admitted_.probe_only) {
    // A probe slot serves one probe: anything else is what the slots are kept from.
    x_.must_close = true;
    if (!loop_path) {
      answerBusy();
      return;
    }
  }
  if (loop_path) {
    // Answered on the loop at once: the handler gets what of the body is here already.
    const Feed f = feedBody();
    if (f == Feed::kBad) {
      reject(400);
      return;
    }
    x_.body_complete = f == Feed::kDone;
    startHandler();
    return;
  }
  if (const std::size_t cap = srv_.opts.max_in_flight_per_client; cap != 0) {
    slot_key_ = srv_.opts.client_key ? srv_.opts.client_key(x_.req) : hostOf(remote_addr_);
    if (!srv_.admission.in_flight.Acquire(slot_key_, cap)) {
      answerTooMany();
      return;
    }
    slot_held_ = true;
  }
  // The body is read here, on the loop, before any handler thread is taken for it.
  const std::size_t limit = srv_.opts.max_body_bytes;
  x_.store_cap = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  phase_ = Phase::kBody;
  setDeadline(readDeadline());
  if (x_.expect_continue && !parser_->is_done() && !read_eof_) sendContinue();
  pumpReadAhead();
}

// Feeds the body read so far to the parser; hands the request over once the body is
// complete, or as much of it as the limit lets through.
void Connection::pumpReadAhead() {
  const Feed f = feedBody();
  if (x_.over_budget) {
    x_.must_close = true;
    answerBusy();
    return;
  }
  if (f == Feed::kBad) {
    failReadAhead(x_.body_error_text);
    return;
  }
  if (f == Feed::kDone || f == Feed::kFull) {
    x_.body_complete = parser_->is_done();
    startHandler();
    return;
  }
  if (read_eof_) {
    failReadAhead(text::Cat("http: request body read: ", read_error_));
    return;
  }
  doRead();
}

// The body could not be had: the handler learns why from its read, as it would have had
// it read the body itself, and the connection closes after the answer.
void Connection::failReadAhead(std::string text) {
  x_.body_error = Error(std::move(text));
  x_.must_close = true;
  startHandler();
}

void Connection::startHandler() {
  releaseBudget();
  // The room a large head took is not kept while the handler runs.
  if (!buffer_lent_) buf_.Shrink(kKeepBuffer);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  x_.req.ctx = std::move(ctx);
  x_.cancel = std::move(cancel);
  x_.cancel_active = true;
  x_.req.body = std::shared_ptr<BodySource>(shared_from_this(), static_cast<BodySource*>(this));
  handler_active_.store(true, std::memory_order_relaxed);
  handler_running_ = true;
  phase_ = Phase::kHandler;
  setDeadline(kNoDeadline);
  if (srv_.IsLoopPath(x_.req.path)) {
    RunHandler();
    HandlerDone();
    return;
  }
  if (srv_.executor->Run(loop_,
                         std::shared_ptr<Job>(shared_from_this(), static_cast<Job*>(this)))) {
    return;  // nothing of the connection may be touched here now
  }
  // No handler thread is free: refuse here, on the loop, at once.
  handler_active_.store(false, std::memory_order_relaxed);
  x_.req.body.reset();
  handler_running_ = false;
  x_.cancel();
  x_.cancel_active = false;
  answerBusy();
}

void Connection::RunHandler() {
  try {
    srv_.handler(*this, x_.req);
  } catch (const std::exception& e) {
    log::Error("http: handler failed", {{"addr", remote_addr_}, {"error", e.what()}});
    x_.abort_response = true;
  } catch (...) {
    log::Error("http: handler failed", {{"addr", remote_addr_}});
    x_.abort_response = true;
  }
  handler_active_.store(false, std::memory_order_relaxed);
  x_.req.body.reset();  // the request held a reference to this connection
}

void Connection::HandlerDetached() {
  if (closed_ || !handler_running_) return;
  backgroundRead();
}

// ---- the body, for the handler --------------------------------------------------------

Result<BodySource::Body> Connection::Read(std::int64_t limit) {
  if (!handler_active_.load(std::memory_order_relaxed)) {
    return Fail("http: invalid Read on closed Body");
  }
  if (x_.read_cache) return *x_.read_cache;
  if (x_.body_error) {  // what reading it ahead ran into
    x_.read_cache = Result<Body>(std::unexpected(*x_.body_error));
    return *x_.read_cache;
  }
  const std::size_t lim = limit < 0 ? 0 : static_cast<std::size_t>(limit);
  if (!x_.body_complete && x_.body.size() <= lim) {
    // More is needed than the loop read ahead: the loop's thread reads it, after the loop
    // has been handed on if this is that thread.
    BlockingRegion blocking;
    if (loop_.OnThisThread()) {
      x_.read_cache = Result<Body>(Fail("http: request body read: no thread free to wait for it"));
      return *x_.read_cache;
    }
    x_.store_cap = lim == SIZE_MAX ? SIZE_MAX : lim + 1;
    asio::post(loop_.io(), [self = shared_from_this()] { self->startBodyRead(); });
    body_sem_.acquire();
    if (x_.body_error) {
      x_.read_cache = Result<Body>(std::unexpected(*x_.body_error));
      return *x_.read_cache;
    }
  }
  Body b;
  b.exceeded = x_.body.size() > lim;
  b.data = std::string_view(x_.body).substr(0, std::min(lim, x_.body.size()));
  x_.read_result = b;
  x_.read_cache = Result<Body>(b);
  return b;
}

void Connection::startBodyRead() {
  if (x_.body_waiting) return;
  x_.body_waiting = true;
  if (closed_) {
    completeBody(Error("http: connection closed"));
    return;
  }
  if (x_.expect_continue && !x_.continue_sent && !parser_->is_done() && !read_eof_) {
    sendContinue();
  }
  setDeadline(readDeadline());
  pumpBody();
}

void Connection::pumpBody() {
  const Feed f = feedBody();
  if (f == Feed::kBad) {
    x_.must_close = true;
    completeBody(Error(x_.body_error_text));
    return;
  }
  if (f == Feed::kDone || f == Feed::kFull || x_.body.size() >= x_.store_cap) {
    x_.body_complete = parser_->is_done();
    completeBody(std::nullopt);
    return;
  }
  if (read_eof_) {
    x_.must_close = true;
    completeBody(Error(text::Cat("http: request body read: ", read_error_)));
    return;
  }
  doRead();
}

void Connection::completeBody(std::optional<Error> err) {
  if (!x_.body_waiting) return;
  x_.body_waiting = false;
  x_.body_error = std::move(err);
  if (phase_ == Phase::kHandler) setDeadline(kNoDeadline);
  body_sem_.release();
  if (phase_ == Phase::kHandler) backgroundRead();
}

// ---- parser callbacks ------------------------------------------------------------------

void Connection::onRequestLine(boost::beast::string_view method, boost::beast::string_view target,
                               int version, ErrorCode& ec) {
  x_.req.method.assign(method.data(), method.size());
  x_.req.target.assign(target.data(), target.size());
  x_.req.version = version;
  if (!wire::ParseTarget(x_.req.target, x_.req.path, x_.req.raw_query)) {
    ec = bhttp::error::bad_target;
  }
}

void Connection::onField(boost::beast::string_view name, boost::beast::string_view value,
                         ErrorCode& ec) {
  if (x_.head_parsed) return;  // a trailer field: nothing reads them
  if (++x_.fields > srv_.opts.max_header_fields) {
    x_.reject_status = 431;
    ec = bhttp::error::header_limit;
    return;
  }
  x_.req.headers.Add(sv(name), sv(value));
}

void Connection::onHeader(ErrorCode& ec) {
  x_.head_parsed = true;
  if (!x_.req.headers.Has("Transfer-Encoding")) return;
  // Only chunked framing is understood; any other transfer coding would leave the body's
  // end unknown, and reading it as "no body" would let it pass as the next request.
  if (!parser_->chunked()) {
    x_.reject_status = 501;
    ec = bhttp::error::bad_transfer_encoding;
    return;
  }
  // An HTTP/1.0 message has no chunked framing of its own: a proxy in front may have read
  // the body differently, so nothing after this request can be trusted.
  if (x_.req.version < 11) x_.must_close = true;
}

std::size_t Connection::onBodyData(boost::beast::string_view data, ErrorCode& ec) {
  if (x_.discarding) {
    x_.discarded += data.size();
    return data.size();
  }
  const std::size_t room = x_.store_cap > x_.body.size() ? x_.store_cap - x_.body.size() : 0;
  const std::size_t take = std::min(room, data.size());
  if (phase_ == Phase::kBody && take > 0) {
    // Bodies read ahead of their handlers are held to one total for the whole server.
    const std::size_t held = srv_.admission.body_bytes.fetch_add(take) + take;
    if (held > srv_.opts.max_body_buffer_bytes) {
      srv_.admission.body_bytes.fetch_sub(take);
      x_.over_budget = true;
      ec = bhttp::error::need_buffer;
      return 0;
    }
    x_.budgeted += take;
  }
  x_.body.append(data.data(), take);
  if (take < data.size()) ec = bhttp::error::need_buffer;
  return take;
}

// ---- the server's limits ---------------------------------------------------------------

// Puts the connection on the list of those the listener may close to make room: it waits
// for a request and holds nothing of one.
void Connection::listIdle() {
  srv_.admission.idle.Add(idle_);
  idle_listed_ = true;
}

// Takes the connection off that list when something arrives; false when the listener has
// claimed it, and then it must close.
bool Connection::leaveIdle() {
  if (!idle_listed_) return true;
  idle_listed_ = false;
  return srv_.admission.idle.Remove(idle_);
}

void Connection::releaseSlot() {
  if (!slot_held_) return;
  slot_held_ = false;
  srv_.admission.in_flight.Release(slot_key_);
}

void Connection::releaseBudget() {
  if (x_.budgeted == 0) return;
  srv_.admission.body_bytes.fetch_sub(x_.budgeted);
  x_.budgeted = 0;
}

}  // namespace vek::net
