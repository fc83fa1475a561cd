// Verification for vekctl: the verifier run in this process, and the service's /verify
// reached over HTTP.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "types/types.h"

namespace vek::cli {

// The verifier run in this process: did:key and did:web issuers, no revocation, no
// replay record, no receipt store.
Result<types::VerificationResult> VerifyOffline(const types::ChainBundle& bundle,
                                                std::chrono::milliseconds timeout);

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
