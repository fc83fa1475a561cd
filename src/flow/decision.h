// What a verifying route decided, as the operator sees it: every answer is counted by route
// and code (vek_verify_outcomes_total) and timed from the handler's entry
// (vek_verify_duration_seconds), and, when decision records are switched on
// (LOG_DECISIONS=true), written as one log record with the chain's root, the invoker, the
// jti, the command, the chain's depth, the time taken and the client's address, at info
// level whatever LOG_LEVEL says (the setting is its own switch). Records are off by default:
// at full load they are one line per request.
//
// Thread-safe: the options are set once at start, before any request; a Decision belongs to
// one request.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "flow/verification.h"
#include "net/http.h"
#include "types/types.h"

namespace vek::flow {

struct DecisionOptions {
  bool log = false;  // write a record per decision
  // The client's address in the records; empty: the host of the connection's remote address.
  std::function<std::string_view(const net::Request&)> client_address{};
};

// Process-wide, like the logger: set at start, before the routes serve.
void ConfigureDecisions(DecisionOptions options);

// The code an outcome is answered with on `route` (a verdict's code, a refusal's, "OK" for
// a chain that passed), as the metrics and the records name it.
std::string_view CodeOf(Route route, const Outcome& outcome);

// One request of a verifying route, from the handler's entry to its decision.
class Decision {
 public:
  // `route` is one of metrics::kRoute*.
  Decision(std::string_view route, const net::Request& request);

  // The answer, recorded once: its code and, when known, the outcome and the bundle it came
  // from (for the record's facts; a chain that did not verify gives what it claims).
  void Record(std::string_view code, const Outcome* outcome = nullptr,
              const types::ChainBundle* bundle = nullptr);

 private:
  std::string_view route_;
  const net::Request& request_;
  std::chrono::steady_clock::time_point start_;
  bool recorded_ = false;
};

}  // namespace vek::flow
