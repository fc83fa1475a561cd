// A raw loopback TCP client for server tests: sends exact bytes and reads answers back,
// so that framing, pipelining, time-outs and closes can be observed as a client sees them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace vek::net::testing {

using namespace std::chrono_literals;

class RawConn {
 public:
  using Clock = std::chrono::steady_clock;

  struct Response {
    int status = 0;
    Headers headers;
    std::string body;
  };

  // `from`: the loopback address the connection comes from ("127.0.0.2"), so that tests
  // can be several clients.
  explicit RawConn(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &src.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of a FIN.
  void Abort() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response framed by Content-Length (none means no body); nullopt on a close or
  // time-out before it is complete. The default time-outs bound waits for what must happen,
  // so they are long enough that only a fault, never a busy machine, runs them out. `head` answers
  // carry no body whatever they announce.
  std::optional<Response> ReadResponse(std::chrono::milliseconds timeout = 30s, bool head = false) {
    auto deadline = Clock::now() + timeout;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    std::string_view block(buf_.data(), end);
    Response r;
    std::size_t line_end = block.find("\r\n");
    std::string_view status_line = block.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(status_line.substr(9, 3)));
    if (line_end != std::string_view::npos) {
      std::string_view rest = block.substr(line_end + 2);
      while (!rest.empty()) {
        std::size_t e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        std::size_t colon = line.find(':');
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        r.headers.Add(line.substr(0, colon), value);
        if (e == std::string_view::npos) break;
        rest.remove_prefix(e + 2);
      }
    }
    buf_.erase(0, end + 4);
    std::size_t len = 0;
    if (!head && r.status != 204 && r.status != 304 && r.status / 100 != 1 &&
        r.headers.Has("Content-Length")) {
      len = std::stoul(std::string(r.headers.Get("Content-Length")));
    }
    while (buf_.size() < len) {
      if (!fill(deadline)) return std::nullopt;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

  // True when the server ends the connection (FIN or reset) within the time-out; any data
  // still arriving is discarded.
  bool WaitClosed(std::chrono::milliseconds timeout = 30s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      buf_.clear();
      if (!fill(deadline)) return eof_;
    }
  }

  // Bytes received but not yet consumed by ReadResponse.
  const std::string& Pending() const { return buf_; }

 private:
  // Reads more into buf_; false on EOF, error or time-out (eof_ tells which).
  bool fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace vek::net::testing
