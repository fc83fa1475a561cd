// The C API's vek_authorize with arbitrary call fields, through one verifier as a host would
// hold it. The input's first byte says which fields are given (bit 0 the bundle, then the
// method, the path, the tool, the arguments, the body); the given ones follow in that order,
// each ended by a NUL byte except the body, which takes the rest. Seeds carry chains without
// an expiry, so that their calls reach the binding rules. Every call is answered or refused
// with a code; an answer's parts agree with each other. Bundles naming a did:web issuer are
// set aside, so the run never touches the network.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "c_api_util.h"
#include "flow/protected_routes.h"
#include "fuzz_util.h"
#include "types/types.h"
#include "vek/vek.h"

using namespace vek;

namespace {

vek_verifier* g_verifier = nullptr;

bool namesDidWeb(const std::string& header) {
  auto bundle = flow::decodeBundle(header);
  return bundle && fuzz::NamesDidWeb(*bundle);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  g_verifier = fuzz::NewFuzzVerifier({"FORWARD_AUTH_BIND_CMD=true"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned given = data[0];
  std::string_view rest = fuzz::AsText(data + 1, size - 1);
  std::optional<std::string> fields[5];  // bundle, method, path, tool, arguments
  for (int i = 0; i < 5; ++i) {
    if ((given & (1u << i)) == 0) continue;
    std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) return 0;
    fields[i] = std::string(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  if (fields[0] && namesDidWeb(*fields[0])) return -1;

  vek_call call{};
  call.size = sizeof call;
  auto text = [](const std::optional<std::string>& f) { return f ? f->c_str() : nullptr; };
  call.bundle = text(fields[0]);
  call.method = text(fields[1]);
  call.path = text(fields[2]);
  call.tool = text(fields[3]);
  call.arguments = text(fields[4]);
  if ((given & (1u << 5)) != 0) {
    call.body = rest.data();
    call.body_len = rest.size();
  }

  vek_answer* answer = nullptr;
  char* error = nullptr;
  const vek_code code = vek_authorize(g_verifier, &call, &answer, &error);
  if (code != VEK_OK) {
    VEK_FUZZ_CHECK(code == VEK_INVALID_ARGUMENT || code == VEK_TOO_LARGE);
    VEK_FUZZ_CHECK(answer == nullptr && error != nullptr && *error != '\0');
    vek_string_free(error);
    return 0;
  }
  VEK_FUZZ_CHECK(error == nullptr && answer != nullptr);
  const int status = vek_answer_status(answer);
  VEK_FUZZ_CHECK(status == 200 || status == 401 || status == 403 || status == 503);
  const bool allowed = vek_answer_allowed(answer) == 1;
  const std::string_view refusal = vek_answer_code(answer);
  const bool valid = vek_answer_valid(answer) == 1;
  VEK_FUZZ_CHECK(allowed == (status == 200) && allowed == refusal.empty());
  VEK_FUZZ_CHECK(!allowed || valid);
  VEK_FUZZ_CHECK(valid == (vek_answer_facts(answer)[0] == '{'));
  std::size_t len = 0;
  std::string_view out(vek_answer_body(answer, &len), len);
  VEK_FUZZ_CHECK(!out.empty() && out.back() == '\n');
  // A refusal names its code in X-VEK-Error; an allowed call sends the facts instead.
  bool error_header = false;
  const char* name = nullptr;
  const char* value = nullptr;
  for (std::size_t i = 0; vek_answer_header(answer, i, &name, &value) == 1; ++i) {
    if (std::string_view(name) == "X-VEK-Error") {
      error_header = true;
      VEK_FUZZ_CHECK(std::string_view(value) == refusal);
    }
  }
  VEK_FUZZ_CHECK(error_header == !allowed);
  vek_answer_free(answer);
  return 0;
}
