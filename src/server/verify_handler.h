// POST /verify, and the stub that stands behind the protected routes.
#pragma once

#include "engine/engine.h"
#include "net/http.h"

namespace vek::server {

// Verifies the posted bundle and answers with the verdict (status 200, valid or not),
// applying the replay check to chains that verified (Engine::AnswerVerify). The engine must
// outlive the handler.
net::Handler verifyHandler(const engine::Engine& engine);

// Confirms that a protected-route wrapper let the request through.
void verifierStub(net::ResponseWriter& w, net::Request& r);

}  // namespace vek::server
