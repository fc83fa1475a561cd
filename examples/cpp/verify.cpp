// Verifies a bundle inside this process with the embedded verifier, as POST /verify would,
// then sends it again to show the replay record refusing the same invocation.
//
//   cmake -S . -B build -DCMAKE_PREFIX_PATH=<where vek is installed> && cmake --build build
//   build/verify bundle.json     (the /verify request body, e.g. from `vekctl demo`)
//
// Exit status 0 when the bundle was allowed, 1 when it was refused, 2 on an error.
#include <vek/verifier.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " BUNDLE.json\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << argv[1] << ": cannot be read\n";
    return 2;
  }
  const std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  // The service's settings, by the same names; everything else keeps its default.
  std::unique_ptr<vek::Verifier> verifier;
  vek::Outcome created = vek::Verifier::Create(
      {"DID_CACHE_SIZE=1000", "NONCE_STORE_TTL_SECS=3600", "LOG_LEVEL=warn"}, &verifier);
  if (!created.Ok()) {
    std::cerr << "vek: " << created.Message() << "\n";
    return 2;
  }

  int status = 2;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    vek::Answer answer;
    vek::Outcome verified = verifier->Verify(body, &answer);
    if (!verified.Ok()) {
      std::cerr << "vek: " << verified.Message() << "\n";
      break;
    }
    if (answer.Allowed) {
      std::cout << "attempt " << attempt << ": allowed, status " << answer.HttpStatus << "\n"
                << "root principal: " << answer.Facts->RootPrincipal << "\n"
                << "invoker: " << answer.Facts->Invoker << ", cmd " << answer.Facts->Cmd << "\n";
    } else {
      std::cout << "attempt " << attempt << ": refused, status " << answer.HttpStatus << ", code "
                << answer.Code << " (" << answer.Message << ")\n";
    }
    if (attempt == 1) status = answer.Allowed ? 0 : 1;
  }
  return status;
}
