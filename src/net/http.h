// HTTP types that handlers and middleware use: Request, ResponseWriter, Handler.
// Nothing here exposes the server library; domain modules include only this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vek::net {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  // Removes every field and frees their storage.
  void Clear() { std::vector<std::pair<std::string, std::string>>().swap(fields_); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Where a request's body comes from; the server provides it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the body up to `limit` bytes (a negative limit acts as 0). `exceeded` is true
  // when the body holds more than `limit` bytes: only the first `limit` are returned and
  // the connection is closed after the answer. Repeated calls return the same result.
  struct Body {
    std::string_view data;
    bool exceeded = false;
  };
  virtual Result<Body> Read(std::int64_t limit) = 0;
};

struct Request {
  std::string method;     // as received, case preserved ("post" is not "POST")
  std::string target;     // the request target as received
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // the target's query without "?"
  int version = 11;       // 10 or 11
  Headers headers;
  std::string remote_addr;              // "host:port", IPv6 hosts in brackets
  Context ctx = Context::Background();  // ends when the client goes away
  std::shared_ptr<BodySource> body;     // never null for requests from the server

  Result<BodySource::Body> ReadBody(std::int64_t limit) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sends the status line with the headers set so far; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (status 200 when no status was written yet).
  virtual Status Write(std::string_view data) = 0;
  // The connection is closed after this response.
  virtual void CloseAfterResponse() = 0;
  // Reports what became of the answer: `done` runs once the answer has been written to the
  // client (an ok status) or could not be (the error), on one of the server's threads and
  // after the handler has returned. Called at most once per request, after the answer has
  // been written. A writer that keeps the answer in memory has nothing left to write and
  // runs `done` at once.
  using WriteDone = std::function<void(const Status&)>;
  virtual void OnWritten(WriteDone done) { done(Ok()); }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Writes `text` and a line feed as text/plain with nosniff, dropping any Content-Length.
void WritePlainError(ResponseWriter& w, int status, std::string_view text);
// Writes a JSON body (already encoded, without the final line feed) with the status.
void WriteJSON(ResponseWriter& w, int status, std::string_view json);
// {"error":<text>}, the body of a refusal that carries no code, for WriteJSON.
std::string ErrorJSON(std::string_view text);

}  // namespace vek::net
