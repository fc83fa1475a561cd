// A small pool of blocking connections to one Redis primary, found at a fixed address or
// through Sentinel. Every call is bounded by the caller's deadline; a connection that saw
// an error is dropped, never reused.
//
// With sentinels, the primary's address is asked of the sentinels in turn (those that
// agreed last are asked first) and used only once more than half of the configured
// sentinels name the same IP address; only then is the password sent there, and every new
// connection must say ROLE master before it is used. While they disagree, or too few
// answer, no primary is used (the one already in use stays until it fails). The address is
// forgotten, and the pooled connections to it closed, when a command fails on the connection, when
// a write is answered READONLY, or when the sentinels, asked again at most once a second, name
// another server. One caller at a time asks the sentinels; the others wait for its answer within
// their own deadlines.
//
// Thread-safe: Client guards its state with one mutex that is never held across I/O.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "redis/address.h"
#include "redis/conn.h"

namespace vek::redis {

struct Options {
  Endpoint server;                  // used when `sentinels` is empty
  std::vector<Endpoint> sentinels;  // when set, they name the primary
  std::string master;               // the name under which the sentinels monitor it
  std::string username;
  std::string password;
  std::int64_t db = 0;
  std::size_t max_conns = 32;
  // The sentinels' own login; an empty password sends no AUTH to them.
  std::string sentinel_username;
  std::string sentinel_password;
};

// The options for a server named by `url` and/or the `sentinels` (a host:port list) that
// watch `master`; either may be empty, not both (the caller checks). Failures read
// "parse redis URL: ...", "parse redis sentinels: ...", or `missing_master` when sentinels
// come without a master name; each caller puts its own prefix before them.
Result<Options> OptionsFor(std::string_view url, std::string_view sentinels,
                           std::string_view master, std::string_view missing_master);

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A pooled connection to the primary, held until the lease ends. Commands that must
  // share a connection (a write, then WAIT for its replicas) go through one lease.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    // One command, bounded by the lease's deadline (or the one given).
    Result<Reply> Do(std::span<const std::string_view> args);
    Result<Reply> Do(std::span<const std::string_view> args, Clock::time_point deadline);
    Clock::time_point Deadline() const { return deadline_; }

   private:
    friend class Client;
    Lease(Client* client, std::unique_ptr<Conn> conn, Clock::time_point deadline)
        : client_(client), conn_(std::move(conn)), deadline_(deadline) {}
    Client* client_;
    std::unique_ptr<Conn> conn_;
    Clock::time_point deadline_;
  };

  Result<Lease> Acquire(Clock::time_point deadline);
  // One command on a pooled connection. A write that a replica refused (READONLY) is
  // sent again, within the deadline, to the primary the sentinels name.
  Result<Reply> Do(std::span<const std::string_view> args, Clock::time_point deadline);
  // A connection outside the pool (a subscriber's), to the primary.
  Result<std::unique_ptr<Conn>> Dial(Clock::time_point deadline);
  // Where the primary is now: the fixed server, or the one the sentinels name. A
  // connection kept outside the pool compares its peer with this now and then.
  Result<Endpoint> Primary(Clock::time_point deadline);

  // Closes every idle connection; later calls fail, leased connections close on return.
  // Safe to call more than once.
  void Close();

  bool UsesSentinels() const { return !opts_.sentinels.empty(); }

 private:
  struct Target {
    Endpoint addr;
    std::uint64_t generation = 0;
  };

  Result<std::unique_ptr<Conn>> acquire(Clock::time_point deadline);
  void release(std::unique_ptr<Conn> conn);
  // A command on `generation`'s primary failed in a way that casts doubt on the address.
  void lost(std::uint64_t generation);

  // Where the primary is, asking the sentinels when that is not known. `lock` holds mu_ and
  // is waited on; mu_ is let go while the sentinels are asked.
  Result<Target> resolveLocked(MutexLock& lock, Clock::time_point deadline) REQUIRES(mu_);
  // Asks the sentinels again when the last answer is over a second old (mu_ let go while
  // they are asked).
  void refreshLocked(Clock::time_point deadline) REQUIRES(mu_);
  // Forgets the address and the idle connections to it (handed back in `doomed` to be
  // closed once the lock is let go).
  void forgetPrimaryLocked(std::vector<std::unique_ptr<Conn>>& doomed) REQUIRES(mu_);
  // Asks the sentinels for the address a majority names, without holding mu_.
  Result<Endpoint> askSentinels(Clock::time_point deadline) EXCLUDES(mu_);
  // A new connection to `target`, logged in, with its database selected and, with
  // sentinels, its role checked.
  Result<std::unique_ptr<Conn>> dialData(const Target& target, Clock::time_point deadline);

  const Options opts_;
  Mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_ GUARDED_BY(mu_);
  std::size_t open_ GUARDED_BY(mu_) = 0;  // pooled connections, idle and leased
  bool closed_ GUARDED_BY(mu_) = false;
  // Sentinel state.
  std::vector<Endpoint> sentinels_ GUARDED_BY(mu_);  // the one that answered last first
  std::optional<Endpoint> primary_ GUARDED_BY(mu_);
  // Bumped whenever the primary's address is forgotten.
  std::uint64_t generation_ GUARDED_BY(mu_) = 1;
  bool asking_ GUARDED_BY(mu_) = false;  // a caller is asking the sentinels
  // No new attempt before this after a failure.
  Clock::time_point retry_at_ GUARDED_BY(mu_){};
  Clock::time_point refresh_at_ GUARDED_BY(mu_){};
  std::optional<Error> last_error_ GUARDED_BY(mu_);
};

}  // namespace vek::redis
