// A receipt payload, decoded both as a delegation and as an invocation. Whatever decodes
// must survive being written out and read back: the second encoding equals the first.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "mint/mint.h"
#include "types/types.h"

using namespace vek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload = fuzz::AsText(data, size);

  types::DelegationReceipt d;
  if (types::DecodeDelegationReceipt(payload, d)) {
    const std::string once = mint::EncodeDelegation(d);
    types::DelegationReceipt d2;
    VEK_FUZZ_CHECK(types::DecodeDelegationReceipt(once, d2).has_value());
    VEK_FUZZ_CHECK(mint::EncodeDelegation(d2) == once);
  }

  types::InvocationReceipt v;
  if (types::DecodeInvocationReceipt(payload, v)) {
    const std::string once = mint::EncodeInvocation(v);
    types::InvocationReceipt v2;
    VEK_FUZZ_CHECK(types::DecodeInvocationReceipt(once, v2).has_value());
    VEK_FUZZ_CHECK(mint::EncodeInvocation(v2) == once);
  }
  return 0;
}
