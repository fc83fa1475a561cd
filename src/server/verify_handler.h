// POST /verify, and the stub that stands behind the protected routes.
#pragma once

#include <cstdint>

#include "net/http.h"
#include "nonce/nonce.h"
#include "verify/chain.h"

namespace vek::server {

// Verifies the posted bundle and answers with the verdict (status 200, valid or not),
// applying the replay check to chains that verified. Bodies are bounded by max_body_bytes
// (a negative limit acts as 0).
net::Handler verifyHandler(std::int64_t max_body_bytes, verify::Deps deps,
                           nonce::Checker* nonceStore);

// Confirms that a protected-route wrapper let the request through.
void verifierStub(net::ResponseWriter& w, net::Request& r);

}  // namespace vek::server
