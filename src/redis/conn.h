// One connection to a Redis server or sentinel. The socket is non-blocking and every wait
// is a poll bounded by the caller's deadline, so a command ends by its deadline whatever
// the server sends, or however slowly; replies are read by a ReplyReader and held to its
// limits. A connection that saw an error or ran out of time mid-exchange is marked
// broken and must not be used again.
//
// Thread-compatible: a Conn is used by one thread at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "redis/address.h"
#include "redis/reply.h"

namespace vek::redis {

using Clock = std::chrono::steady_clock;

class Conn {
 public:
  // A connection to `addr` made before `deadline`, with nothing sent on it. Failures read
  // "dial tcp <addr>: <reason>", or are the deadline.
  static Result<std::unique_ptr<Conn>> Dial(const Endpoint& addr, Clock::time_point deadline,
                                            ReplyLimits limits = {});

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends one command and reads its reply, both before `deadline`. A Redis error reply is
  // a Reply of type Error (the connection stays usable); no whole answer in time, or one
  // beyond the reply limits, is an error.
  Result<Reply> Do(std::span<const std::string_view> args, Clock::time_point deadline);
  // AUTH with `password`, and `username` when not empty: anything but OK is an error.
  Status Auth(std::string_view username, std::string_view password, Clock::time_point deadline);
  // Sends one command without reading its reply.
  Status Send(std::span<const std::string_view> args, Clock::time_point deadline);
  // The next reply, or nullopt once `deadline` has passed or `wake_fd` (when >= 0) has
  // become readable; a reply begun by then is kept and finished by the next call.
  Result<std::optional<Reply>> Receive(Clock::time_point deadline, int wake_fd);

  // An error has left the connection unusable.
  bool Broken() const { return broken_; }
  // An idle connection is usable when the server has not closed it and has sent nothing
  // unasked: a restarted Redis leaves every pooled connection at end-of-file.
  bool Alive() const;
  const Endpoint& Peer() const { return peer_; }

 private:
  friend class Client;
  Conn(int fd, Endpoint peer, ReplyLimits limits)
      : fd_(fd), peer_(std::move(peer)), reader_(limits) {}

  // Waits until the socket is ready for `events` (or `wake_fd` is readable): false at
  // the deadline or on the wake-up.
  Result<bool> wait(short events, Clock::time_point deadline, int wake_fd);
  // Reads what has arrived into in_; false when nothing had.
  Status fill();
  std::unexpected<Error> broke(Error e);

  const int fd_;
  Endpoint peer_;
  ReplyReader reader_;
  // Bytes received and not yet read into a reply: in_[in_begin_, in_end_).
  std::array<char, 16384> in_{};
  std::size_t in_begin_ = 0, in_end_ = 0;
  std::uint64_t generation_ = 0;  // of the primary's address it was dialled to
  bool broken_ = false;
};

}  // namespace vek::redis
