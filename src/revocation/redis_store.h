// The revocation set shared by every instance through Redis. A revocation goes into a Redis
// set and is published on a channel; each instance keeps its own copy of the set, so a
// lookup never leaves the process. A subscriber thread loads the whole set, applies each
// published index as it arrives, and after any lost connection subscribes again and loads
// the whole set again, so that nothing published while it was away is missed.
//
// Thread-safe: lookups take a shared lock on the copy; the subscriber thread and Revoke
// add to it under the exclusive lock, never across I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "revocation/interfaces.h"

namespace vek::redis {
class Client;
}  // namespace vek::redis

namespace vek::revocation {

// What Lookup answers until the shared set has been loaded once.
inline const Error ErrSharedSetNotLoaded =
    Error::Sentinel("revocation: shared revocation set not loaded yet");

struct RedisRevocationConfig {
  // redis://[user:password@]host[:port][/db]. With Sentinels only its user, password and
  // database are used, and it may be empty.
  std::string URL{};
  std::string Sentinels{};       // "host:port,host:port"; empty: no Sentinel
  std::string SentinelMaster{};  // the primary's name at the sentinels
  int MinReplicas = 0;           // replicas that must hold a revocation before it counts
  std::string Key{};             // the set; empty: "vek:revoked"
  // Bounds one revocation, one step of a load, and the silence after which the
  // subscriber's connection counts as lost; <= 0: 1 second.
  std::chrono::nanoseconds Timeout{0};
};

class RedisRevocationStore final : public LocalStore {
 public:
  ~RedisRevocationStore() override;
  RedisRevocationStore(const RedisRevocationStore&) = delete;
  RedisRevocationStore& operator=(const RedisRevocationStore&) = delete;

  // Answers from the copy. Until the set has been loaded once, every index counts as
  // revoked: an instance that cannot tell must not accept.
  bool IsRevoked(std::uint64_t index) const override;
  // Until the set has been loaded once: the error ErrSharedSetNotLoaded.
  Result<bool> Lookup(std::uint64_t index) const override;
  // SADD to the set, PUBLISH to the other instances, then, with MinReplicas, WAIT until
  // that many replicas hold both; only then is the copy changed and no error returned.
  // After an error the index may still have reached the set (and, when it was published,
  // the copies of every instance, this one's included): a revocation is never undone.
  Status Revoke(std::uint64_t index) override;

  // True once the whole set has been loaded; never false again.
  bool Loaded() const { return loaded_.load(std::memory_order_acquire); }
  // Waits until Loaded() or `timeout` has passed; returns Loaded().
  bool WaitLoaded(std::chrono::nanoseconds timeout);
  // Stops the subscriber thread and closes every connection; later revocations fail, the
  // copy still answers. Safe to call more than once.
  Status Close();

  const std::string& Key() const { return key_; }
  const std::string& Channel() const { return channel_; }
  std::size_t Size() const;

 private:
  friend Result<std::shared_ptr<RedisRevocationStore>> OpenRedisRevocationStore(
      const RedisRevocationConfig& cfg);
  RedisRevocationStore(std::unique_ptr<redis::Client> client, std::string key, std::string channel,
                       std::chrono::nanoseconds timeout, int minReplicas);

  void subscribe();  // the subscriber thread
  Status load();
  void add(std::span<const std::uint64_t> indices);
  // Sleeps for `d` unless Close wakes it; false once closing.
  bool pause(std::chrono::nanoseconds d);

  std::unique_ptr<redis::Client> client_;
  const std::string key_;
  const std::string channel_;
  const std::chrono::nanoseconds timeout_;
  const int minReplicas_;

  mutable SharedMutex mu_;
  std::unordered_set<std::uint64_t> revoked_ GUARDED_BY(mu_);
  std::atomic<bool> loaded_{false};
  Mutex loaded_mu_;
  std::condition_variable loaded_cv_;

  std::atomic<bool> closing_{false};
  int wake_[2] = {-1, -1};  // written once by Close to wake the subscriber
  std::thread subscriber_;
  Mutex close_mu_;
};

// Checks the settings and starts the subscriber, which loads the set in the background
// (see WaitLoaded). An unreachable Redis is not an error here: the store keeps trying.
Result<std::shared_ptr<RedisRevocationStore>> OpenRedisRevocationStore(
    const RedisRevocationConfig& cfg);

}  // namespace vek::revocation
