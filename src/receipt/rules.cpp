// The chain's rules that need more than a comparison.
#include "receipt/rules.h"

#include "receipt/compact.h"

namespace vek::receipt {

std::vector<std::string> ChainReferences(std::span<const std::string> receipts) {
  std::vector<std::string> refs;
  refs.reserve(receipts.size());
  for (const std::string& r : receipts) refs.push_back(computeChainHash(r));
  return refs;
}

}  // namespace vek::receipt
