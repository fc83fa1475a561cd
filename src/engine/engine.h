// The verifier's engine: everything the verifying routes share, built once from a Config in
// a fixed order (resolver, status list and its warm-up, local revocation, receipt store,
// timestamp roots, the verifier's caches and Deps, the replay record), with the start-up
// records each step logs. The service and the embeddable library both hold one engine, so
// they verify with the same collaborators built the same way.
//
// A collaborator that cannot be built ends New with a StartupFailure: the engine never
// ends the process; the service logs the failure and exits, the library returns it.
//
// Thread-safe: after New, every member is safe for concurrent use; Close is called once,
// after the last request has finished.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "flow/verification.h"
#include "net/http.h"
#include "verify/chain.h"
#include "verify/decoded_cache.h"
#include "verify/verified_cache.h"

namespace vek::anchor {
class RootPool;
}
namespace vek::nonce {
class Checker;
}
namespace vek::resolver {
class Resolver;
}
namespace vek::revocation {
class LocalStore;
class RedisRevocationStore;
class StatusCache;
}  // namespace vek::revocation
namespace vek::store {
class Store;
}

namespace vek::engine {

// A collaborator that could not be built: the error record the service logs before it
// exits (its message and text attributes, in order).
struct StartupFailure {
  std::string message;
  std::vector<std::pair<std::string, std::string>> attrs;

  // The record as one error text: the message, then "key=value" for each attribute.
  Error AsError() const;
};

// The logger the settings ask for (LOG_LEVEL, LOG_FORMAT), writing to `sink`.
std::shared_ptr<const log::Logger> NewLogger(const config::Config& cfg, log::Sink sink);

class Engine {
 public:
  // Builds every collaborator from `cfg`, logging as it goes.
  static std::expected<std::unique_ptr<Engine>, StartupFailure> New(config::Config cfg);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Runs the closers if Close has not run yet.
  ~Engine();

  const config::Config& Config() const { return cfg_; }
  // The verifier's collaborators, without the timestamp report; and with it.
  const verify::Deps& Deps() const { return deps_; }
  const verify::Deps& DepsWithTimestamps() const { return deps_with_timestamps_; }
  // The replay record; never null.
  nonce::Checker* NonceStore() const { return nonce_store_.get(); }
  // The status-list cache; null when no list is configured.
  const std::shared_ptr<revocation::StatusCache>& StatusCache() const { return status_cache_; }
  // The local revocation set (in memory, a file, or the shared set); never null.
  const std::shared_ptr<revocation::LocalStore>& LocalRevocation() const { return local_; }
  // The shared revocation set; null unless it lives in Redis.
  const std::shared_ptr<revocation::RedisRevocationStore>& SharedRevocation() const {
    return shared_;
  }

  // What POST /verify does with one request's body, read with MaxBodyBytes() as the limit:
  // decodes it, verifies the chain, records a valid chain's jti, counts the verification,
  // and writes the answer to `w` (a body that ran past the limit and could not be decoded
  // also closes the connection). Returns the outcome it answered; a body that could not be
  // read or decoded is UndecodableBundle with the decoder's text.
  // `bundle_out`, when not null, receives the bundle the body held (for a decision record).
  flow::Outcome AnswerVerify(const Context& ctx, const Result<net::BodySource::Body>& body,
                             net::ResponseWriter& w,
                             types::ChainBundle* bundle_out = nullptr) const;
  // The /verify body limit: MAX_BODY_BYTES, a negative one acting as 0.
  std::int64_t MaxBodyBytes() const { return cfg_.MaxBodyBytes < 0 ? 0 : cfg_.MaxBodyBytes; }

  // Closes the stores that hold connections or files, newest first (the replay record's
  // before the revocation file's). Idempotent. Nothing may use the engine afterwards.
  void Close();

 private:
  explicit Engine(config::Config cfg);
  std::expected<void, StartupFailure> build();

  using Closers = std::vector<std::function<void()>>;

  const config::Config cfg_;
  // Filled by the store build steps; run before any member is destroyed, which lets the
  // replay record's closer hold a plain pointer.
  Closers closers_;
  std::shared_ptr<resolver::Resolver> resolver_;
  std::shared_ptr<revocation::StatusCache> status_cache_;
  std::shared_ptr<revocation::LocalStore> local_;
  std::shared_ptr<revocation::RedisRevocationStore> shared_;  // null unless shared via Redis
  std::shared_ptr<store::Store> receipt_store_;
  std::unique_ptr<anchor::RootPool> root_pool_;
  // Delegation receipts seen once skip decoding and the curve arithmetic when they come again.
  verify::VerifiedCache verified_receipts_{verify::kDefaultVerifiedCacheEntries};
  verify::DecodedReceiptCache decoded_receipts_{verify::kDefaultDecodedReceiptEntries};
  // Point into every member above; handlers hold copies.
  verify::Deps deps_;
  verify::Deps deps_with_timestamps_;
  std::unique_ptr<nonce::Checker> nonce_store_;
};

}  // namespace vek::engine
