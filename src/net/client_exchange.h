// One exchange of the outbound client: a request sent and its response read on one handle,
// with the client's time-outs for each phase, the caller's context, and the body limit.
// Redirects are not followed here: a redirect is a response, with its target worked out.
// Internal to net.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/client_handle.h"
#include "net/http.h"
#include "net/http_client.h"
#include "net/url.h"

namespace vek::net::client_detail {

using Clock = std::chrono::steady_clock;

// One hop of a request (the first, or one after a redirect) as it goes on the wire.
struct Hop {
  const std::string& url;
  const URLParts& target;  // the parts of url
  const std::string& method;
  const std::string& body;
  const Headers& headers;
  // Asked once the final status and headers are in: false skips the body. May be empty.
  const std::function<bool(int status, const Headers& headers)>& want_body;
  std::size_t max_keep;              // the body bytes kept: the caller's limit + 1
  Clock::time_point total_deadline;  // the whole request's limit; max() for none
};

struct HopResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::optional<Error> body_error;  // the status and headers came, the body did not
  // With a redirect status and a Location header: its target resolved against the hop's
  // URL, or empty when it does not parse.
  std::string location;
};

bool IsRedirect(int status);

// Runs `hop` on `handle`, which the caller holds until this returns. Fails, with the text of
// what happened, when no response arrived (dialing, TLS, a time-out, ctx ending).
Result<HopResponse> Perform(const ClientOptions& opts, const Context& ctx,
                            const std::shared_ptr<Handle>& handle, const Hop& hop);

}  // namespace vek::net::client_detail
