// Loopback HTTP(S) peers for tests: a throw-away PKI, a small HTTPS (or plain HTTP) server
// that serves a net::Handler, a dial hook that sends every host to it, and our own
// net::Server running in a background thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "net/server.h"

namespace vek::testsupport {

// The integer value of `key` in a request's query (key=N), or `def` when absent.
inline std::int64_t QueryInt(const net::Request& r, std::string_view key, std::int64_t def) {
  const std::string prefix = std::string(key) + "=";
  const std::size_t at = r.raw_query.find(prefix);
  if (at == std::string::npos) return def;
  return std::stoll(r.raw_query.substr(at + prefix.size()));
}

// A CA and one server certificate (for the given DNS names, plus 127.0.0.1 and ::1), made
// at test time and written as PEM files into a fresh temporary directory that is removed
// with the object.
class TestPki {
 public:
  static Result<std::unique_ptr<TestPki>> Make(const std::vector<std::string>& dns_names);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& CAFile() const { return ca_file_; }  // what a client should trust
  const std::string& CertFile() const { return cert_file_; }
  const std::string& KeyFile() const { return key_file_; }
  const std::string& CAPem() const { return ca_pem_; }
  const std::string& CertPem() const { return cert_pem_; }
  const std::string& KeyPem() const { return key_pem_; }

 private:
  TestPki() = default;
  std::string dir_, ca_file_, cert_file_, key_file_, ca_pem_, cert_pem_, key_pem_;
};

// Connects to ip:port (a numeric address) and returns the socket; the shape of
// net::ClientOptions::dial once the host and port are bound.
Result<int> DialTcp(std::string_view ip, std::uint16_t port);

// A dial hook for net::ClientOptions that sends every host and port to 127.0.0.1:port.
std::function<Result<int>(const Context&, std::string_view, std::uint16_t)> DialLoopback(
    std::uint16_t port);

// One thread per connection, requests read whole (up to 64 MiB), HTTP/1.1 keep-alive.
// The handler's answer is sent as written; a Content-Length the handler sets itself is sent
// unchanged and the connection is closed after the body, so a test can promise more bytes
// than it sends. Request::ctx ends when the server stops.
class TestHttpServer {
 public:
  struct Options {
    bool tls = true;
    std::vector<std::string> dns_names = {"localhost"};
  };

  static Result<std::unique_ptr<TestHttpServer>> Start(net::Handler handler, Options options);
  static Result<std::unique_ptr<TestHttpServer>> Start(net::Handler handler) {
    return Start(std::move(handler), Options{});
  }
  // Stops accepting, cuts every connection and waits for the handlers to return.
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t Port() const;
  bool Tls() const;
  // The CA file that verifies this server's certificate ("" for plain HTTP).
  std::string CAFile() const;
  // "https://issuer.test:PORT/path" (the scheme follows Tls()).
  std::string URL(std::string_view host, std::string_view path) const;
  // "https://issuer.test/path": for clients whose dial hook routes port 443 (or 80) here.
  std::string DefaultPortURL(std::string_view host, std::string_view path) const;
  std::function<Result<int>(const Context&, std::string_view, std::uint16_t)> DialHook() const {
    return DialLoopback(Port());
  }

  int Connections() const;  // accepted so far
  int Requests() const;     // handled so far

 private:
  struct Impl;
  explicit TestHttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Our own net::Server on 127.0.0.1 with an ephemeral port, serving in a background thread.
class ServerThread {
 public:
  static Result<std::unique_ptr<ServerThread>> Start(net::Handler handler,
                                                     net::ServerOptions options = {});
  // Closes the server (if still open) and joins the serving thread.
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  net::Server& server() { return *server_; }
  std::string Addr() const { return addr_; }  // "127.0.0.1:PORT"
  std::uint16_t Port() const;
  std::string URL(std::string_view path) const { return "http://" + addr_ + std::string(path); }
  // Waits for Serve to return (after Shutdown or Close) and gives its result.
  Status Wait();

 private:
  ServerThread() = default;
  std::unique_ptr<net::Server> server_;
  std::string addr_;
  std::thread thread_;
  std::optional<Status> result_;
};

}  // namespace vek::testsupport
