// One blocking hiredis connection to a Redis server or sentinel, and the replies it reads.
// Every call is bounded by the caller's deadline; a connection that saw an error is
// marked broken and must not be used again.
//
// Thread-compatible: a Conn is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "redis/address.h"

struct redisContext;

namespace vek::redis {

using Clock = std::chrono::steady_clock;

struct Reply {
  enum class Type { Nil, Status, String, Integer, Error, Array };
  Type type = Type::Nil;
  std::string str;  // Status, String, Error
  long long integer = 0;
  std::vector<Reply> elements;

  bool IsError() const { return type == Type::Error; }
  // A replica refused a write.
  bool IsReadOnly() const { return IsError() && str.starts_with("READONLY"); }
};

// One connection.
class Conn {
 public:
  // A connection to `addr` made before `deadline`, with nothing sent on it. Failures read
  // "dial tcp <addr>: <reason>", or are the deadline.
  static Result<std::unique_ptr<Conn>> Dial(const Endpoint& addr, Clock::time_point deadline);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends one command and reads its reply. A Redis error reply is a Reply of type Error
  // (the connection stays usable); failing to get an answer is an error.
  Result<Reply> Do(std::span<const std::string_view> args, Clock::time_point deadline);
  // Sends one command without reading its reply.
  Status Send(std::span<const std::string_view> args, Clock::time_point deadline);
  // The next reply, or nullopt once `deadline` has passed or `wake_fd` (when >= 0) has
  // become readable.
  Result<std::optional<Reply>> Receive(Clock::time_point deadline, int wake_fd);

  // An error has left the connection unusable.
  bool Broken() const;
  // An idle connection is usable when the server has not closed it and has sent nothing
  // unasked.
  bool Alive() const;
  const Endpoint& Peer() const { return peer_; }

 private:
  friend class Client;
  Conn(redisContext* ctx, Endpoint peer) : ctx_(ctx), peer_(std::move(peer)) {}

  redisContext* ctx_;
  Endpoint peer_;
  std::uint64_t generation_ = 0;  // of the primary's address it was dialled to
  bool broken_ = false;
};

}  // namespace vek::redis
