// Verification for vekctl: the verifier run in this process (for `verify`, and for the checks
// that keep vekctl from writing what the verifier would refuse), and the service's /verify
// reached over HTTP.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/io.h"
#include "types/types.h"

namespace vek::cli {

// The verifier run in this process with io's resolver and clock: did:key and did:web
// issuers, no revocation, no replay record, no receipt store.
Result<types::VerificationResult> VerifyOffline(IO& io, const types::ChainBundle& bundle,
                                                std::chrono::milliseconds timeout);

// How long a check before writing may take: it may fetch did:web documents.
inline constexpr std::chrono::seconds kCheckTimeout{30};

// Fails, unless the verifier run here finds `bundle` valid, with
//   the verifier would refuse <what>: <code>: <message> <suggestion><hint>
Status CheckBundle(IO& io, const types::ChainBundle& bundle, std::string_view what,
                   std::string_view hint);

// Fails, in the same form, unless the receipt `compact` is signed with the key its issuer
// resolves to, as the verifier resolves it (did:key in place, did:web fetched).
Status CheckSignature(IO& io, std::string_view compact, std::string_view what,
                      std::string_view hint);

// The service's verify address for --server: a base URL, or one ending in /verify.
std::string VerifyURL(std::string_view server);

// --server as the user wrote it, checked before anything is read or sent, with what to
// write instead.
Status CheckServer(std::string_view server);

// POSTs `body` to the service at `server` (as VerifyURL takes it).
struct ServerAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};
Result<ServerAnswer> PostVerify(std::string_view server, std::string_view body,
                                std::chrono::milliseconds timeout);

}  // namespace vek::cli
