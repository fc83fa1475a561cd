// In-memory stand-ins for handler tests: a ResponseWriter that records what a handler wrote,
// and requests built from a method, a target and a body without any socket.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"

namespace vek::testsupport {

class ResponseRecorder final : public net::ResponseWriter {
 public:
  net::Headers& Header() override { return live_headers_; }
  void WriteHeader(int status) override {
    if (code != 0) return;
    code = status;
    headers = live_headers_;  // what was sent: later changes to Header() are not
  }
  Status Write(std::string_view data) override {
    if (code == 0) WriteHeader(200);
    body.append(data);
    return Ok();
  }
  void CloseAfterResponse() override { close_after = true; }

  int code = 0;          // 0 until the handler wrote something
  net::Headers headers;  // as of WriteHeader
  std::string body;
  bool close_after = false;

 private:
  net::Headers live_headers_;
};

// A body held in memory, read with the server's limit semantics.
class StringBodySource final : public net::BodySource {
 public:
  explicit StringBodySource(std::string body) : body_(std::move(body)) {}
  Result<Body> Read(std::int64_t limit) override {
    std::size_t lim = limit < 0 ? 0 : static_cast<std::size_t>(limit);
    Body b;
    b.exceeded = body_.size() > lim;
    b.data = std::string_view(body_).substr(0, std::min(lim, body_.size()));
    return b;
  }

 private:
  std::string body_;
};

// A request as the server would hand it over; the target's path is used as given (no
// percent-decoding), the query is split off.
inline net::Request NewRequest(std::string method, std::string target, std::string body = {}) {
  net::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  std::string_view t = r.target;
  std::size_t q = t.find('?');
  r.path = std::string(t.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(t.substr(q + 1));
  r.remote_addr = "192.0.2.10:40000";
  r.body = std::make_shared<StringBodySource>(std::move(body));
  return r;
}

}  // namespace vek::testsupport
