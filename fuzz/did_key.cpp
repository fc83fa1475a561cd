// base58 and did:key. base58 decoding is exact: a decoded text encodes back to itself, and
// a key read from a did:key gives that did:key again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "mint/mint.h"
#include "resolver/did.h"

using namespace vek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::AsText(data, size);

  if (auto bytes = resolver::base58Decode(text)) {
    VEK_FUZZ_CHECK(mint::Base58Encode(*bytes) == text);
  }

  std::string did =
      text.starts_with("did:key:z") ? std::string(text) : "did:key:z" + std::string(text);
  if (auto key = resolver::resolveDidKey(did)) {
    VEK_FUZZ_CHECK(mint::DidKey(*key) == did);
  }
  return 0;
}
