// A connection's answering side: the response the handler built, the refusals the server
// gives itself (a bad head, no handler free), the unread rest of a body, keep-alive, and
// the closing linger.
#include <array>

#include <boost/asio/write.hpp>

#include "base/ascii.h"
#include "base/text.h"
#include "net/connection.h"
#include "net/wire.h"

namespace vek::net {

namespace asio = boost::asio;

namespace {

// A body the handler left unread is drained up to this size to keep the connection.
constexpr std::uint64_t kMaxDiscard = 256 * 1024;
// After a final answer the connection lingers this long, draining input, so that unread
// request bytes do not turn the close into a reset that destroys the answer in flight.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

}  // namespace

// ---- the handler's response -------------------------------------------------------------

void Connection::WriteHeader(int status) {
  if (x_.status != 0) return;
  x_.status = (status >= 100 && status <= 999) ? status : 500;
}

Status Connection::Write(std::string_view data) {
  if (x_.status == 0) x_.status = 200;
  x_.resp_body.append(data);
  return Ok();
}

void Connection::HandlerDone() {
  handler_running_ = false;
  releaseSlot();
  if (x_.cancel_active) {
    x_.cancel();  // a request's context ends with its handler
    x_.cancel_active = false;
  }
  x_.req.ctx = Context::Background();
  if (closed_) {
    reportWritten(Fail("http: connection closed"));
    release();
    return;
  }
  if (x_.abort_response) {
    Close();
    return;
  }
  if (writing_) {  // a 100 Continue is still on its way out
    x_.response_pending = true;
    return;
  }
  writeResponse();
}

// No handler thread is free (or no room for the body, or no connection slot but a probe's):
// a quick refusal the client may retry.
void Connection::answerBusy() { answerRetryLater(503, kServerBusyBody); }

// The client has as many requests in progress as it may: a quick refusal it may retry.
void Connection::answerTooMany() { answerRetryLater(429, kTooManyInFlightBody); }

void Connection::answerRetryLater(int status, std::string_view body) {
  x_.status = status;
  x_.resp_headers.Set("Content-Type", "application/json");
  x_.resp_headers.Set("Retry-After", "1");
  x_.resp_body.assign(body);
  writeResponse();
}

// Hands the outcome of the answer's write to whoever asked for it, once.
void Connection::reportWritten(const Status& st) {
  if (!x_.on_written) return;
  WriteDone done = std::move(x_.on_written);
  x_.on_written = nullptr;
  done(st);
}

void Connection::writeResponse() {
  releaseSlot();
  releaseBudget();
  bool keep = parser_->keep_alive() && !x_.close_after && !x_.must_close && !read_eof_ &&
              !srv_.shutting_down.load() && !(x_.read_result && x_.read_result->exceeded);
  for (std::string_view v : x_.resp_headers.Values("Connection")) {
    if (ascii::EqualFold(v, "close")) keep = false;
  }
  if (keep && !parser_->is_done()) {
    // The handler left (part of) the body unread: drain a small rest, else close.
    if (x_.expect_continue && !x_.continue_sent) {
      keep = false;  // the client is waiting for our word before sending it
    } else if (!parser_->chunked()) {
      auto remaining = parser_->content_length_remaining();
      if (!remaining || *remaining > kMaxDiscard) keep = false;
    }
  }
  x_.keep = keep;

  const int status = x_.status == 0 ? 200 : x_.status;
  std::string& head = x_.head;
  head.clear();
  wire::AppendStatusLine(head, status);
  bool has_date = false;
  for (const auto& [name, value] : x_.resp_headers.All()) {
    if (!wire::ValidFieldName(name)) continue;
    if (ascii::EqualFold(name, "Content-Length") || ascii::EqualFold(name, "Transfer-Encoding") ||
        ascii::EqualFold(name, "Connection")) {
      continue;
    }
    if (ascii::EqualFold(name, "Date")) has_date = true;
    head.append(name).append(": ");
    for (char c : value) head.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
    head.append("\r\n");
  }
  if (!has_date) head.append("Date: ").append(wire::HttpDate()).append("\r\n");
  const bool allowed = wire::BodyAllowed(status);
  if (allowed) {
    head.append("Content-Length: ").append(std::to_string(x_.resp_body.size())).append("\r\n");
  }
  if (!keep) {
    head.append("Connection: close\r\n");
  } else if (x_.req.version == 10) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");

  const bool send_body = allowed && x_.req.method != "HEAD" && !x_.resp_body.empty();
  phase_ = Phase::kWriting;
  setDeadline(writeDeadline());
  writing_ = true;
  std::array<asio::const_buffer, 2> bufs{
      asio::buffer(head), asio::buffer(x_.resp_body.data(), send_body ? x_.resp_body.size() : 0)};
  asio::async_write(sock_, bufs, [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
    self->onResponseWritten(ec);
  });
}

void Connection::onResponseWritten(const ErrorCode& ec) {
  writing_ = false;
  if (ec) {
    reportWritten(Fail(text::Cat("http: write: ", ErrorText(ec))));
  } else {
    reportWritten(Ok());
  }
  if (ec || closed_) {
    Close();
    return;
  }
  if (!x_.keep || x_.must_close) {
    lingerClose();
    return;
  }
  if (!parser_->is_done()) {
    phase_ = Phase::kDiscard;
    x_.discarding = true;
    setDeadline(std::min(readDeadline(), idleDeadline()));
    pumpDiscard();
    return;
  }
  nextRequest();
}

// The unread rest of a body, after the answer: drained while small, else the connection
// closes (the answer has gone out, so there is nothing left to tell the client).
void Connection::pumpDiscard() {
  const Feed f = feedBody();
  if (f == Feed::kBad || x_.discarded > kMaxDiscard) {
    lingerClose();  // not a reset: that could destroy the answer still on its way
    return;
  }
  if (f == Feed::kDone) {
    nextRequest();
    return;
  }
  doRead();
}

void Connection::nextRequest() {
  beginExchange();  // frees everything the last request brought
  // No read is lent the buffer here (reads past the head end with their phase; a handler's
  // or a writer's watch is a wait), so whatever the connection waits on, its buffer goes
  // back to the size a request needs, or away when nothing is buffered.
  if (!buffer_lent_) {
    buf_.Shrink(kKeepBuffer);
    buf_.ReleaseIfEmpty();
  }
  if (srv_.shutting_down.load() && buf_.Size() == 0) {
    Close();
    return;
  }
  if (buf_.Size() > 0) {  // a pipelined request is already here
    phase_ = Phase::kHeader;
    x_.started = Clock::now();
    setDeadline(headerDeadline());
    parseHeader();
    return;
  }
  phase_ = Phase::kIdle;
  setDeadline(idleDeadline());
  listIdle();
  waitReadable();
}

// ---- refusals and closing ----------------------------------------------------------------

// Answers a request the server cannot take and closes the connection.
void Connection::reject(int status) {
  releaseSlot();
  releaseBudget();
  const std::string_view reason = wire::ReasonPhrase(status);
  const std::string body =
      status == 501 ? std::string("Unsupported transfer encoding") : text::Cat(status, " ", reason);
  x_.head =
      text::Cat("HTTP/1.1 ", status, " ", reason,
                "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ", body.size(),
                "\r\nDate: ", wire::HttpDate(), "\r\nConnection: close\r\n\r\n", body);
  phase_ = Phase::kWriting;
  x_.head_done = Clock::now();
  setDeadline(writeDeadline());
  writing_ = true;
  asio::async_write(sock_, asio::buffer(x_.head),
                    [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
                      self->writing_ = false;
                      if (ec || self->closed_) {
                        self->Close();
                        return;
                      }
                      self->lingerClose();
                    });
}

void Connection::sendContinue() {
  x_.continue_sent = true;
  writing_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
                      self->writing_ = false;
                      if (self->closed_) return;
                      if (ec) {
                        self->x_.must_close = true;
                        if (self->x_.body_waiting) {
                          self->completeBody(Error(text::Cat("http: ", ErrorText(ec))));
                        }
                      }
                      if (self->x_.response_pending) {
                        self->x_.response_pending = false;
                        self->writeResponse();
                      }
                    });
}

// Stops sending and drains input for a moment before the close (see kLingerTime).
void Connection::lingerClose() {
  if (closed_) return;
  phase_ = Phase::kLinger;
  ErrorCode ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec || read_eof_) {
    Close();
    return;
  }
  buf_.Consume(buf_.Size());
  setDeadline(Clock::now() + kLingerTime);
  doRead();
}

void Connection::release() {
  // A handler still running keeps the connection counted: graceful shutdown waits for it.
  if (!registered_ || !closed_ || handler_running_) return;
  registered_ = false;
  loop_.conns().erase(this);
  if (admitted_.address_counted) srv_.admission.per_address.Release(admitted_.address);
  srv_.ConnectionGone();
}

}  // namespace vek::net
