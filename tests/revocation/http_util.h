// Loopback HTTP for the revocation tests: our own server on 127.0.0.1:0 with a handler the
// test swaps, a bare socket server for responses no well-behaved server sends, and a raw
// client that sends exactly the bytes a test writes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "net/http.h"
#include "net/server.h"

namespace vek::revocation::testing {

// net::Server on 127.0.0.1:0 serving on a thread of its own.
class LoopbackServer {
 public:
  explicit LoopbackServer(net::Handler handler)
      : server_(std::move(handler), net::ServerOptions{}) {
    auto st = server_.Listen("127.0.0.1:0");
    if (!st) throw std::runtime_error(st.error().Text());
    addr_ = server_.Addr();
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Closes the listener and every connection; the address then refuses connections.
  void Stop() {
    if (!thread_.joinable()) return;
    server_.Close();
    thread_.join();
  }
  const std::string& addr() const { return addr_; }
  int port() const { return std::stoi(addr_.substr(addr_.rfind(':') + 1)); }
  std::string URL(std::string_view path) const { return "http://" + addr_ + std::string(path); }

 private:
  net::Server server_;
  std::string addr_;
  std::thread thread_;
};

// Accepts connections on 127.0.0.1:0, reads the request head, writes `reply` and closes.
class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~RawReplyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  void SetReply(std::string reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard lock(mu_);
        reply = reply_;
      }
      std::string_view out = reply;
      while (!out.empty()) {
        ssize_t n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }
  std::mutex mu_;
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case, first value
  std::string body;
};

// Sends `request` as it stands (it should ask for Connection: close) and reads the answer
// to the end of the connection.
inline std::optional<RawResponse> RawExchange(int port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  while (!request.empty()) {
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string all;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.size() < 12) return std::nullopt;
  RawResponse r;
  r.status = std::stoi(all.substr(9, 3));
  std::size_t pos = all.find("\r\n") + 2;
  while (pos < end) {
    auto eol = all.find("\r\n", pos);
    std::string line = all.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace(name, value);
    pos = eol + 2;
  }
  r.body = all.substr(end + 4);
  if (r.headers["transfer-encoding"] == "chunked") {
    std::string plain;
    std::size_t at = 0;
    for (;;) {
      auto eol = r.body.find("\r\n", at);
      if (eol == std::string::npos) return std::nullopt;
      std::size_t size = std::stoul(r.body.substr(at, eol - at), nullptr, 16);
      if (size == 0) break;
      plain += r.body.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
    r.body = plain;
  }
  return r;
}

}  // namespace vek::revocation::testing
