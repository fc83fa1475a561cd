// The /verify request body: one JSON value read from a possibly truncated body. The first
// input byte says whether the body went on past the bytes given (its size limit was hit).
// A decoded request written back out must decode to the same request.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "mint/mint.h"
#include "types/types.h"

using namespace vek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool more = (data[0] & 1) != 0;
  std::string_view body = fuzz::AsText(data + 1, size - 1);
  types::VerifyRequest req;
  if (!types::DecodeVerifyRequest(body, more, req)) return 0;

  const std::string again = mint::EncodeVerifyRequest(req.Bundle, req.IncludeTimestamps);
  types::VerifyRequest back;
  VEK_FUZZ_CHECK(types::DecodeVerifyRequest(again, false, back).has_value());
  VEK_FUZZ_CHECK(back.IncludeTimestamps == req.IncludeTimestamps);
  VEK_FUZZ_CHECK(back.Bundle.BundleVersion == req.Bundle.BundleVersion);
  VEK_FUZZ_CHECK(back.Bundle.Invocation == req.Bundle.Invocation);
  VEK_FUZZ_CHECK(back.Bundle.Receipts == req.Bundle.Receipts);
  return 0;
}
