// Answers of the public API: a ResponseWriter that keeps what a route wrote, and the
// public Answer made of it and the flow's outcome.
#pragma once

#include <string>

#include "flow/verification.h"
#include "net/http.h"
#include "types/types.h"
#include "vek/verifier.h"

namespace vek::api {

// Keeps the status, the headers as they stood when the status was sent, and the body.
class Capture final : public net::ResponseWriter {
 public:
  net::Headers& Header() override { return live_; }
  void WriteHeader(int status) override;
  vek::Status Write(std::string_view data) override;
  void CloseAfterResponse() override {}

  int status = 0;
  net::Headers sent;
  std::string body;

 private:
  net::Headers live_;
};

// The public answer to `outcome`, which `route` wrote into `written`.
Answer MakeAnswer(flow::Route route, const flow::Outcome& outcome, Capture written);
// The public answer of the forward-auth route to `outcome`: it wrote `written_verdict` (whose
// code X-VEK-Error carries) into `written`.
Answer MakeForwardAuthAnswer(const flow::Outcome& outcome,
                             const types::VerificationResult& written_verdict, Capture written);

// The facts of a chain that verified, as JSON (see vek_answer_facts).
std::string FactsJSON(const VerifiedFacts& facts);

}  // namespace vek::api
