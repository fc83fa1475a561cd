// A fetched did:web document, up to the resolver's size limit: the Ed25519 key is picked
// out of it or the document is refused.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "resolver/did.h"

using namespace vek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1048576) return 0;
  (void)resolver::extractEd25519FromDIDDocument(fuzz::AsText(data, size));
  return 0;
}
