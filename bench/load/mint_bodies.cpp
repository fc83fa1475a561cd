// Writes verify request bodies for the load harness, one JSON body per line:
//   shared:   one delegation chain (human root with consent, attenuating policies, hash
//             links, nbf in the past) and a fresh invocation with its own "inv:" jti in
//             every body, as an agent calling many times under one delegation does;
//   distinct: every body carries a chain of its own (fresh principals, fresh receipts);
//   broken:   one body whose last receipt names a wrong prev_dr_hash.
// Usage: bench_mint shared|distinct|broken COUNT [DEPTH] > bodies.txt
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bodies.h"

namespace {

using namespace vek::benchload;

void Put(const std::string& body) {
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s shared|distinct|broken COUNT [DEPTH]\n", argv[0]);
    return 2;
  }
  std::string_view mode = argv[1];
  long count = std::atol(argv[2]);
  long depth = argc > 3 ? std::atol(argv[3]) : 3;
  if (count < 1 || depth < 1 || depth > 16) {
    std::fprintf(stderr, "COUNT must be positive and DEPTH within 1..16\n");
    return 2;
  }
  const std::int64_t now = Now();
  const auto d = static_cast<std::size_t>(depth);
  if (mode == "shared") {
    Chain c = MintDelegations(d, now, false);
    for (long i = 0; i < count; ++i) Put(InvocationBody(c, now));
  } else if (mode == "distinct") {
    for (long i = 0; i < count; ++i) Put(InvocationBody(MintDelegations(d, now, false), now));
  } else if (mode == "broken") {
    Chain c = MintDelegations(d < 2 ? 2 : d, now, true);
    for (long i = 0; i < count; ++i) Put(InvocationBody(c, now));
  } else {
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
