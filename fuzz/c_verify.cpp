// The C API's vek_verify with arbitrary request bodies, through one verifier as a host would
// hold it: every body gets an answer (never an error code, never a crash), and the answer's
// parts agree with each other. Bodies naming a did:web issuer are set aside (read with the
// verifier's own payload decoder), so the run never touches the network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "c_api_util.h"
#include "fuzz_util.h"
#include "types/types.h"
#include "vek/vek.h"

using namespace vek;

namespace {

vek_verifier* g_verifier = nullptr;

bool namesDidWeb(std::string_view body) {
  types::VerifyRequest req;
  return types::DecodeVerifyRequest(body, false, req) && fuzz::NamesDidWeb(req.Bundle);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  g_verifier = fuzz::NewFuzzVerifier({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::AsText(data, size);
  if (namesDidWeb(body)) return -1;

  vek_answer* answer = nullptr;
  char* error = nullptr;
  VEK_FUZZ_CHECK(vek_verify(g_verifier, body.data(), body.size(), &answer, &error) == VEK_OK);
  VEK_FUZZ_CHECK(error == nullptr && answer != nullptr);
  const int status = vek_answer_status(answer);
  VEK_FUZZ_CHECK(status == 200 || status == 400 || status == 409 || status == 503);
  std::size_t len = 0;
  std::string_view out(vek_answer_body(answer, &len), len);
  VEK_FUZZ_CHECK(!out.empty() && out.back() == '\n');
  const bool allowed = vek_answer_allowed(answer) == 1;
  const bool valid = vek_answer_valid(answer) == 1;
  const std::string_view code = vek_answer_code(answer);
  const std::string_view facts = vek_answer_facts(answer);
  VEK_FUZZ_CHECK(allowed == code.empty());
  VEK_FUZZ_CHECK(!allowed || (valid && status == 200));
  VEK_FUZZ_CHECK(valid == !facts.empty());
  VEK_FUZZ_CHECK(!valid || facts.front() == '{');
  VEK_FUZZ_CHECK(vek_answer_header_count(answer) >= 1);
  vek_answer_free(answer);
  return 0;
}
