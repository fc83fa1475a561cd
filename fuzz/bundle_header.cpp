// The X-VEK-Bundle header of the protected routes (base64url of the bundle JSON) and the
// replay check's reading of an invocation's jti. A decoded bundle written back into a
// header must decode to the same bundle.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "middleware/replay.h"
#include "mint/mint.h"

using namespace vek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view header = fuzz::AsText(data, size);

  (void)middleware::decodeInvocationJTI(header);

  auto bundle = middleware::decodeBundle(header);
  if (!bundle) return 0;
  auto back = middleware::decodeBundle(mint::EncodeBundleHeader(*bundle));
  VEK_FUZZ_CHECK(back.has_value());
  VEK_FUZZ_CHECK(back->BundleVersion == bundle->BundleVersion);
  VEK_FUZZ_CHECK(back->Invocation == bundle->Invocation);
  VEK_FUZZ_CHECK(back->Receipts == bundle->Receipts);
  for (const std::string& receipt : bundle->Receipts)
    (void)middleware::decodeInvocationJTI(receipt);
  (void)middleware::decodeInvocationJTI(bundle->Invocation);
  return 0;
}
