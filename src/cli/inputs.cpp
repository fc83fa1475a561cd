// Reading vekctl's inputs: keys, receipts and JSON option values.
#include "cli/inputs.h"

#include "base/text.h"
#include "cli/args.h"
#include "receipt/compact.h"

namespace vek::cli {

std::string InputName(std::string_view path) {
  return path == "-" ? std::string("standard input") : std::string(path);
}

Result<mint::KeyPair> LoadKey(IO& io, std::string_view path) {
  auto pem = ReadInput(io, path);
  if (!pem) return std::unexpected(pem.error());
  auto key = mint::KeyPair::FromPEM(*pem);
  if (!key) return FailWrap(InputName(path), key.error());
  return key;
}

Result<std::string> LoadReceipt(IO& io, std::string_view path) {
  auto text = ReadInput(io, path);
  if (!text) return std::unexpected(text.error());
  std::string_view t = Trim(*text);
  if (receipt::SplitJWT(t).count != 3 || t.find_first_of(" \t\r\n") != std::string_view::npos) {
    return Fail(
        text::Cat(InputName(path),
                  " does not hold one compact receipt (three base64url parts joined by dots)"));
  }
  return std::string(t);
}

Result<std::vector<std::string>> LoadChain(IO& io, const std::vector<std::string>& paths) {
  std::vector<std::string> chain;
  for (const auto& path : paths) {
    auto r = LoadReceipt(io, path);
    if (!r) return std::unexpected(r.error());
    chain.push_back(std::move(*r));
  }
  return chain;
}

Result<std::string> JSONArgument(IO& io, const std::string& value) {
  if (value.starts_with('@')) {
    auto text = ReadInput(io, std::string_view(value).substr(1));
    if (!text) return std::unexpected(text.error());
    return std::string(Trim(*text));
  }
  return value;
}

}  // namespace vek::cli
