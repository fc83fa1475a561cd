// A stored timestamp reply, checked as the verifier checks it: against the digest the
// seed replies cover and the root of the authority that signed them, so that mutations of
// real replies reach signature, attribute and path checks.
#include <cstddef>
#include <cstdint>

#include "anchor/root_pool.h"
#include "anchor/timestamp.h"
#include "base/encoding.h"
#include "fuzz_util.h"

using namespace vek;

namespace {

constexpr std::string_view kRootPEM =
#include "timestamp_root.inc"
    ;

const anchor::RootPool& roots() {
  static const anchor::RootPool* pool = [] {
    auto* p = new anchor::RootPool();
    p->AddCertsFromPEM(kRootPEM);
    return p;
  }();
  return *pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const encoding::Sha256Digest digest = encoding::Sha256(fuzz::kSeedReceipt);
  auto t = anchor::VerifyTimestampTrusted(fuzz::AsText(data, size), digest, &roots());
  if (!t) VEK_FUZZ_CHECK(t.error().Text().starts_with("rfc3161: "));
  return 0;
}
