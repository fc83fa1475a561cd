// The X-VEK-Bundle header of the protected routes (base64url of the bundle JSON) and the
// replay check's reading of an invocation's jti. A decoded bundle written back into a
// header must decode to the same bundle.
#include <cstddef>
#include <cstdint>

#include "flow/protected_routes.h"
#include "fuzz_util.h"
#include "mint/mint.h"
#include "receipt/compact.h"

using namespace vek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view header = fuzz::AsText(data, size);

  (void)receipt::decodeInvocationJTI(header);

  auto bundle = flow::decodeBundle(header);
  if (!bundle) return 0;
  auto back = flow::decodeBundle(mint::EncodeBundleHeader(*bundle));
  VEK_FUZZ_CHECK(back.has_value());
  VEK_FUZZ_CHECK(back->BundleVersion == bundle->BundleVersion);
  VEK_FUZZ_CHECK(back->Invocation == bundle->Invocation);
  VEK_FUZZ_CHECK(back->Receipts == bundle->Receipts);
  for (const std::string& receipt : bundle->Receipts) (void)receipt::decodeInvocationJTI(receipt);
  (void)receipt::decodeInvocationJTI(bundle->Invocation);
  return 0;
}
