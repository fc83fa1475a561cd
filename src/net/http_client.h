// Outbound HTTP(S) over libcurl: one client per purpose (DID documents, the status list,
// the timestamp authority), each with its own time-outs, redirect policy and dialing hook.
// Safe for concurrent use; idle connections are kept and reused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "net/url.h"  // the URLs Do accepts are those ParseURL accepts

namespace vek::net {

struct ClientOptions {
  // Zero means no limit.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds tls_handshake_timeout{0};
  std::chrono::milliseconds response_header_timeout{0};
  std::chrono::milliseconds total_timeout{0};  // the whole exchange, body included
  // An idle connection is closed once it has been idle this long, whether or not another
  // request comes (zero: kept until reused or the client goes).
  std::chrono::milliseconds idle_conn_timeout{90000};
  unsigned max_idle_conns = 100;

  // Redirects: followed up to max_redirects, or refused. A refused redirect ends the
  // exchange with the error text redirect_error(host[:port] of the target).
  bool follow_redirects = true;
  int max_redirects = 10;
  std::function<std::string(std::string_view target_host)> redirect_error;

  // Opens every new connection when set: returns a connected TCP socket or an error, whose
  // text becomes the transport error. The hook sees the URL's host and port.
  std::function<Result<int>(const Context& ctx, std::string_view host, std::uint16_t port)> dial;

  // Test seam: trust these CA certificates (PEM file) instead of the system store.
  std::string ca_file;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Asked once the final status and headers have arrived: false ends the exchange there,
  // without waiting for a body the caller will not use (the response then has an empty
  // body and no body error). Unset: the body is always read.
  std::function<bool(int status, const Headers& headers)> want_body;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;  // at most max_body + 1 bytes
  // Set when the status and headers arrived but reading the body failed (the connection
  // closed early, a time-out): the text describes the failure.
  std::optional<Error> body_error;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads at most max_body + 1 bytes of the response body (so that a
  // caller can tell a body over its limit). Fails, with a text of the form
  //   Get "https://host/path": <what happened>
  // when no response arrived (a URL that does not parse, name resolution, dialing, TLS,
  // time-outs, a refused redirect, too many redirects, ctx ending).
  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& request, std::size_t max_body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vek::net
