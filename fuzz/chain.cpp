// A whole verify request through the chain verifier: decoding of every receipt, the
// structural stages, did:key resolution and Ed25519, policy, time and revocation, and the
// receipt store. Issuers are did:key only: a bundle naming a did:web issuer is set aside
// before verification (read with the verifier's own payload decoder), so the run never
// touches the network.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/context.h"
#include "fuzz_util.h"
#include "receipt/compact.h"
#include "resolver/resolver.h"
#include "revocation/local_store.h"
#include "store/memory_store.h"
#include "types/types.h"
#include "verify/chain.h"

using namespace vek;

namespace {

struct Fixture {
  std::shared_ptr<resolver::Resolver> resolver;
  std::shared_ptr<revocation::LocalRevocationStore> local;
  std::unique_ptr<store::MemoryStore> store;
  verify::Deps deps;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* fx = new Fixture();
    fx->resolver = resolver::New(1000, std::chrono::hours(1)).value();
    fx->local = revocation::NewLocalRevocationStore();
    (void)fx->local->Revoke(3);
    fx->store = store::NewMemoryStore(1000).value();
    fx->deps.Resolver = fx->resolver.get();
    fx->deps.LocalRevocation = fx->local.get();
    fx->deps.Store = fx->store.get();
    fx->deps.ServerIdentity = "vek-fuzz-tools";
    fx->deps.NowFunc = [] { return fuzz::kSeedNow; };
    return fx;
  }();
  return *f;
}

template <class Record>
bool namesDidWeb(std::string_view compact) {
  Record r;
  if (!receipt::decodeJWTPayload(compact, r)) return false;
  return r.Iss.starts_with("did:web:");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  types::VerifyRequest req;
  if (!types::DecodeVerifyRequest(fuzz::AsText(data, size), false, req)) return 0;
  if (namesDidWeb<types::InvocationReceipt>(req.Bundle.Invocation)) return -1;
  for (const std::string& receipt : req.Bundle.Receipts) {
    if (namesDidWeb<types::DelegationReceipt>(receipt)) return -1;
  }

  verify::Deps deps = fixture().deps;
  deps.IncludeTimestamps = req.IncludeTimestamps;
  types::VerificationResult result = verify::Chain(Context::Background(), req.Bundle, deps);
  VEK_FUZZ_CHECK(result.Valid == result.Context.has_value());
  VEK_FUZZ_CHECK(result.Valid != result.Error.has_value());
  if (!result.Valid) {
    VEK_FUZZ_CHECK(!result.Error->Code.empty() && !result.Error->Message.empty());
    VEK_FUZZ_CHECK(result.Timestamps.empty() && result.StoreWarnings.empty());
  }
  return 0;
}
