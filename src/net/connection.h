// One HTTP/1.1 connection: a single-threaded state machine on its loop's thread that
// reads a request head and its body (up to the server's body limit), hands the request to
// a handler (through the executor, or on the loop for the loop paths), writes the answer,
// and goes on with the next request or closes. Everything that belongs to one request
// lives in one Exchange, replaced whole between requests, so nothing a request brought
// (its fields, its body) outlives it.
//
// Threads: the loop's thread owns the socket, the read buffer, the parser and the timer.
// The handler's thread owns the request, the response being built and the body it reads;
// the two meet only at the hand-over to the handler, at the body semaphore (a body read
// that needs more than the loop read ahead), and at the post that reports the handler's
// end. Internal to the server.
#pragma once

#include <utility>  // before Asio: its headers use std::exchange without including it

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "base/context.h"
#include "net/admission.h"
#include "net/executor.h"
#include "net/http.h"
#include "net/read_buffer.h"
#include "net/server_core.h"

namespace vek::net {

// "address:port" of a socket's end, an IPv4-mapped address as plain IPv4 and any other
// IPv6 address in brackets: the remote address handlers see and the listener's address.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);
// The address as the connection count keys it (IPv4 and IPv4-mapped IPv6 alike).
AddressKey AddressKeyOf(const boost::asio::ip::address& a);

class Connection final : public std::enable_shared_from_this<Connection>,
                         public ResponseWriter,
                         public BodySource,
                         public Job {
 public:
  using tcp = boost::asio::ip::tcp;
  using Clock = std::chrono::steady_clock;
  using ErrorCode = boost::system::error_code;

  Connection(ServerCore& srv, Loop& loop, tcp::socket sock, const tcp::endpoint& remote,
             const Admitted& admitted);
  ~Connection();

  Loop& loop() const { return loop_; }

  // Loop thread.
  void Start();
  // Closes the connection at once; a handler still running finishes on its own.
  void Close();
  // Graceful shutdown: closed now when no request is under way, else after its answer.
  void CloseIfIdle();

  // ResponseWriter, for the handler.
  Headers& Header() override { return x_.resp_headers; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  void CloseAfterResponse() override { x_.close_after = true; }
  void OnWritten(WriteDone done) override { x_.on_written = std::move(done); }

  // BodySource, for the handler.
  Result<Body> Read(std::int64_t limit) override;

  // Job, for the executor.
  void RunHandler() override;
  void HandlerDetached() override;
  void HandlerDone() override;

 private:
  enum class Phase { kIdle, kHeader, kBody, kHandler, kWriting, kDiscard, kLinger, kClosed };
  enum class Feed { kDone, kNeedMore, kFull, kBad };

  class Parser final : public boost::beast::http::basic_parser<true> {
   public:
    explicit Parser(Connection& c) : c_(c) {}

   private:
    using sv = boost::beast::string_view;
    void on_request_impl(boost::beast::http::verb, sv method, sv target, int version,
                         ErrorCode& ec) override {
      c_.onRequestLine(method, target, version, ec);
    }
    void on_response_impl(int, sv, int, ErrorCode&) override {}
    void on_field_impl(boost::beast::http::field, sv name, sv value, ErrorCode& ec) override {
      c_.onField(name, value, ec);
    }
    void on_header_impl(ErrorCode& ec) override { c_.onHeader(ec); }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
    std::size_t on_body_impl(sv body, ErrorCode& ec) override { return c_.onBodyData(body, ec); }
    void on_chunk_header_impl(std::uint64_t, sv, ErrorCode&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, sv body, ErrorCode& ec) override {
      return c_.onBodyData(body, ec);
    }
    void on_finish_impl(ErrorCode&) override {}

    Connection& c_;
  };

  // Everything of one request and its answer.
  struct Exchange {
    // Loop thread.
    Clock::time_point started{};    // the first byte of the head
    Clock::time_point head_done{};  // the head parsed (the write deadline counts from here)
    bool head_parsed = false;       // fields after this are trailers, which are dropped
    std::size_t fields = 0;
    int reject_status = 400;  // the answer to a head the parser refuses
    bool expect_continue = false;
    bool continue_sent = false;
    bool must_close = false;
    bool response_pending = false;  // the answer waits for a 100 Continue on its way out
    bool body_timed_out = false;
    bool keep = false;
    bool discarding = false;
    std::uint64_t discarded = 0;
    bool cancel_active = false;
    Context::CancelFunc cancel;
    std::size_t budgeted = 0;  // body bytes counted in the server's read-ahead total
    bool over_budget = false;
    std::string head;  // the answer's status line and fields, while they are written
    std::string body_error_text;

    // The body: written by the loop's thread, read by the handler after the hand-over or
    // after body_sem_.
    std::string body;
    std::size_t store_cap = SIZE_MAX;
    bool body_complete = false;
    bool body_waiting = false;
    std::optional<Error> body_error;

    // Handler thread (the loop's thread before and after the handler).
    Request req;
    std::optional<Result<Body>> read_cache;
    std::optional<Body> read_result;
    Headers resp_headers;
    int status = 0;
    std::string resp_body;
    bool close_after = false;
    bool abort_response = false;
    WriteDone on_written;  // run on the loop's thread once the answer is out or failed
  };

  // Parser callbacks.
  void onRequestLine(boost::beast::string_view method, boost::beast::string_view target,
                     int version, ErrorCode& ec);
  void onField(boost::beast::string_view name, boost::beast::string_view value, ErrorCode& ec);
  void onHeader(ErrorCode& ec);
  std::size_t onBodyData(boost::beast::string_view data, ErrorCode& ec);

  // Deadlines (connection.cpp).
  Clock::time_point headerDeadline() const;
  Clock::time_point readDeadline() const;
  Clock::time_point writeDeadline() const;
  Clock::time_point idleDeadline() const;
  void setDeadline(Clock::time_point t);
  void armTimer(Clock::time_point t);
  void onTimeout();

  // Reading (connection.cpp).
  void beginExchange();
  std::size_t readRoom() const;
  void doRead();
  void waitReadable();
  void backgroundRead();
  void awaitReadable();
  void receiveNow();
  void resumeRead();
  void onRead(const ErrorCode& ec, std::size_t n);
  void onReadError(const ErrorCode& ec);
  void parseHeader();
  Feed feedBody();
  void dispatch();
  void pumpReadAhead();
  void failReadAhead(std::string text);
  void startHandler();
  void startBodyRead();
  void pumpBody();
  void completeBody(std::optional<Error> err);

  // What the connection holds of the server's limits (connection.cpp).
  void listIdle();
  bool leaveIdle();
  void releaseSlot();
  void releaseBudget();

  // Answering (answer.cpp).
  void reject(int status);
  void answerBusy();
  void answerTooMany();
  // A JSON refusal with Retry-After: 1.
  void answerRetryLater(int status, std::string_view body);
  void writeResponse();
  void reportWritten(const Status& st);
  void onResponseWritten(const ErrorCode& ec);
  void pumpDiscard();
  void nextRequest();
  void lingerClose();
  void sendContinue();
  void release();

  ServerCore& srv_;
  Loop& loop_;
  tcp::socket sock_;
  boost::asio::steady_timer timer_;
  std::string remote_addr_;
  const Admitted admitted_;
  IdleEntry idle_;            // the entry belongs to the server's idle list
  bool idle_listed_ = false;  // a hint for this thread: idle_ may be on the list
  std::string slot_key_;      // the client whose in-flight request this connection holds
  bool slot_held_ = false;

  // Loop thread, for the life of the connection.
  Phase phase_ = Phase::kHeader;
  ReadBuffer buf_;
  std::optional<Parser> parser_;
  bool reading_ = false;      // a read or a wait is pending
  bool buffer_lent_ = false;  // a read is pending into the buffer's free space
  bool writing_ = false;
  bool read_eof_ = false;
  std::string read_error_;
  bool closed_ = false;
  bool registered_ = false;
  bool handler_running_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timer_at_{};
  bool timer_armed_ = false;
  std::uint64_t timer_gen_ = 0;

  Exchange x_;
  std::binary_semaphore body_sem_{0};
  std::atomic<bool> handler_active_{false};  // Read is allowed
};

}  // namespace vek::net
