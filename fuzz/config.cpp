// The configuration from an arbitrary environment. The input is read as NAME=VALUE lines
// (a later line for the same name wins); every name the loader asks for is looked up there.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "config/config.h"
#include "fuzz_util.h"

using namespace vek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  std::map<std::string, std::string, std::less<>> vars;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  config::Env env = [&vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };

  auto cfg = config::Load(env);
  if (!cfg) {
    VEK_FUZZ_CHECK(!cfg.error().Text().empty());
    return 0;
  }
  // Defaults stand in for empty text, and only the two known backends pass.
  VEK_FUZZ_CHECK(!cfg->ListenAddr.empty() && !cfg->LogLevel.empty() && !cfg->LogFormat.empty());
  VEK_FUZZ_CHECK(cfg->NonceStoreBackend == "memory" || cfg->NonceStoreBackend == "redis");
  VEK_FUZZ_CHECK(cfg->NonceStoreBackend != "redis" || !cfg->RedisURL.empty());
  VEK_FUZZ_CHECK(cfg->TrustProxy ==
                 (vars.contains("TRUST_PROXY") && vars["TRUST_PROXY"] == "true"));
  return 0;
}
