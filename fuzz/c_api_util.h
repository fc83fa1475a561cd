// What the C API targets share: one verifier made as a host would make it, and the check that
// keeps bundles naming a did:web issuer out of the run (they would reach for the network).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "receipt/compact.h"
#include "types/types.h"
#include "vek/vek.h"

namespace vek::fuzz {

// A verifier from the fuzz settings and `extra`; ends the run when it cannot be made.
inline vek_verifier* NewFuzzVerifier(std::initializer_list<const char*> extra) {
  std::vector<const char*> settings = {"LOG_LEVEL=error", "SERVER_IDENTITY=vek-fuzz-tools",
                                       "MAX_BODY_BYTES=65536"};
  settings.insert(settings.end(), extra.begin(), extra.end());
  vek_verifier* verifier = nullptr;
  char* error = nullptr;
  if (vek_verifier_new(settings.data(), settings.size(), &verifier, &error) != VEK_OK) {
    std::fprintf(stderr, "vek_verifier_new: %s\n", error);
    std::abort();
  }
  return verifier;
}

template <class Record>
bool NamesDidWeb(std::string_view compact) {
  Record r;
  if (!receipt::decodeJWTPayload(compact, r)) return false;
  return r.Iss.starts_with("did:web:");
}

// Whether any receipt of the bundle, read with the verifier's own payload decoder, is
// issued by a did:web identity.
inline bool NamesDidWeb(const types::ChainBundle& bundle) {
  if (NamesDidWeb<types::InvocationReceipt>(bundle.Invocation)) return true;
  for (const std::string& r : bundle.Receipts) {
    if (NamesDidWeb<types::DelegationReceipt>(r)) return true;
  }
  return false;
}

}  // namespace vek::fuzz
