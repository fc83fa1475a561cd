// POST /admin/revoke: an operator revokes a status-list index in the local store, with
// the administrative bearer token.
#pragma once

#include <memory>
#include <string>

#include "net/http.h"
#include "revocation/interfaces.h"

namespace vek::revocation {

// The handler over `store` (never null). An empty `token` leaves the endpoint present but
// refusing every POST with 503. The token is never logged.
net::Handler AdminRevokeHandler(std::shared_ptr<LocalStore> store, std::string token);

}  // namespace vek::revocation
