// The process's arguments, its help text, settings that are none, and the listen address.
#include "server/startup.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "config/settings.h"
#include "net/hostport.h"

extern char** environ;

namespace vek::server {
namespace {

constexpr std::string_view kUsage = "Usage: vek-verify [--help | --version]\n";

// Beginnings of setting names that other programs use for their own variables.
constexpr std::string_view kForeignPrefixes[] = {"SERVER_"};
constexpr std::string_view kForeignNames[] = {"LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES"};

// The beginnings that mark a variable as meant for this service: each setting's first word
// and its underscore (LISTEN_, DID_, VEK_, REDIS_, ...), less the foreign ones.
const std::set<std::string, std::less<>>& settingPrefixes() {
  static const auto* prefixes = [] {
    auto* out = new std::set<std::string, std::less<>>();
    for (const auto& s : config::kSettings) {
      std::string_view prefix = s.name.substr(0, s.name.find('_') + 1);
      if (std::find(std::begin(kForeignPrefixes), std::end(kForeignPrefixes), prefix) ==
          std::end(kForeignPrefixes)) {
        out->emplace(prefix);
      }
    }
    return out;
  }();
  return *prefixes;
}

bool looksLikeSetting(std::string_view name) {
  if (std::find(std::begin(kForeignNames), std::end(kForeignNames), name) !=
      std::end(kForeignNames)) {
    return false;
  }
  return std::any_of(settingPrefixes().begin(), settingPrefixes().end(),
                     [&](const std::string& p) { return name.starts_with(p); });
}

}  // namespace

std::string HelpText() {
  std::string out = text::Cat(
      "vek-verify ", VEK_VERSION, ": HTTP service that verifies signed delegation chains\n\n",
      kUsage,
      "\n"
      "vek-verify takes no other argument and reads no file: it is configured through\n"
      "environment variables, read once at start. An empty variable counts as unset;\n"
      "values are taken as written, and case matters. A variable that begins like a setting\n"
      "but is none (REDIS_SENTINEL for REDIS_SENTINELS) is warned about at start.\n"
      "\n"
      "Options:\n"
      "  -h, --help     print this help and exit\n"
      "      --version  print the version and exit\n"
      "\n"
      "Environment:\n");
  std::size_t width = 0;
  for (const auto& s : config::kSettings) {
    width = std::max(width, s.name.size() + 1 + s.ShownDefault().size());
  }
  for (const auto& s : config::kSettings) {
    std::string left = text::Cat(s.name, "=", s.ShownDefault());
    out += text::Cat("  ", left, std::string(width + 2 - left.size(), ' '), s.meaning, "\n");
  }
  out +=
      "\n"
      "Exit status:\n"
      "  0  after a clean shutdown (SIGTERM or SIGINT), --help or --version\n"
      "  1  after a fatal start-up or serving error, logged before the exit\n"
      "  2  after an argument other than --help or --version\n";
  return out;
}

std::optional<int> HandleArguments(int argc, const char* const* argv, std::FILE* out,
                                   std::FILE* err) {
  if (argc <= 1) return std::nullopt;
  std::string_view arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::string help = HelpText();
    std::fwrite(help.data(), 1, help.size(), out);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::fprintf(out, "vek-verify %s\n", VEK_VERSION);
    return 0;
  }
  std::string complaint =
      argc == 2 ? text::Cat("vek-verify: unknown argument ", text::Quote(arg), "\n")
                : text::Cat("vek-verify: takes at most one argument, got ", argc - 1, "\n");
  complaint += kUsage;
  std::fwrite(complaint.data(), 1, complaint.size(), err);
  return 2;
}

std::vector<UnknownSetting> UnknownSettings(const std::vector<std::string>& names) {
  std::vector<UnknownSetting> out;
  for (const std::string& name : names) {
    if (config::FindSetting(name) != nullptr || !looksLikeSetting(name)) continue;
    out.push_back({name, std::string(config::ClosestSetting(name))});
  }
  return out;
}

std::vector<std::string> EnvironmentNames() {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    names.emplace_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

Status CheckListenAddr(std::string_view addr) {
  auto parts = net::SplitHostPort(addr);
  if (!parts) return Fail(text::Cat("listen tcp: ", parts.error().Text()));
  if (!net::ParsePort(parts->port)) {
    return Fail(text::Cat("listen tcp: address ", addr, ": invalid port"));
  }
  return Ok();
}

}  // namespace vek::server
