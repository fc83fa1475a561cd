// Compact JWS texts: splitting, base64url, header and payload decoding, the chain hash and
// the signature strictness rule. base64url must round-trip both ways.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/encoding.h"
#include "fuzz_util.h"
#include "receipt/compact.h"
#include "verify/jws.h"

using namespace vek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::AsText(data, size);

  const receipt::JWTParts parts = receipt::SplitJWT(text);
  const auto dots = static_cast<int>(std::count(text.begin(), text.end(), '.'));
  VEK_FUZZ_CHECK(parts.count == std::min(dots + 1, 4));

  (void)receipt::decodeJWTHeader(text);
  types::DelegationReceipt d;
  (void)receipt::decodeJWTPayload(text, d);
  types::InvocationReceipt v;
  (void)receipt::decodeJWTPayload(text, v);
  VEK_FUZZ_CHECK(receipt::computeChainHash(text).size() == 71);
  (void)verify::strictVerifyEd25519(text);

  // Any bytes encode to text that decodes back to them.
  auto decoded_back = encoding::Base64URLDecode(encoding::Base64URLEncode(text));
  VEK_FUZZ_CHECK(decoded_back.has_value() && *decoded_back == text);
  // Text that decodes re-encodes to text that decodes to the same bytes.
  if (auto bytes = encoding::Base64URLDecode(text)) {
    auto again = encoding::Base64URLDecode(encoding::Base64URLEncode(*bytes));
    VEK_FUZZ_CHECK(again.has_value() && *again == *bytes);
  }
  return 0;
}
