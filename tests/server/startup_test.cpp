// What the process checks before it builds anything: its arguments, variables that look like
// settings but are none, and listen addresses no listener could take.
#include "server/startup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/settings.h"

namespace vek::server {
namespace {

// The status HandleArguments returns and what it wrote on each stream.
struct Outcome {
  std::optional<int> status;
  std::string out, err;
};

Outcome Handle(std::vector<const char*> args) {
  args.insert(args.begin(), "vek-verify");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Outcome o;
  o.status = HandleArguments(static_cast<int>(args.size()), args.data(), out, err);
  for (auto [f, s] : {std::pair{out, &o.out}, std::pair{err, &o.err}}) {
    std::rewind(f);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s->append(buf, n);
    std::fclose(f);
  }
  return o;
}

TEST(HandleArguments, HelpAndVersionPrintAndEndEverythingElseIsRefused) {
  const std::string usage = "Usage: vek-verify [--help | --version]\n";
  struct Case {
    std::vector<const char*> args;
    std::optional<int> status;
    std::string out, err;  // "*": the help text
  } cases[] = {
      {{}, std::nullopt, "", ""},
      {{"--help"}, 0, "*", ""},
      {{"-h"}, 0, "*", ""},
      {{"--version"}, 0, std::string("vek-verify ") + VEK_VERSION + "\n", ""},
      {{"--bogus"}, 2, "", "vek-verify: unknown argument \"--bogus\"\n" + usage},
      {{"-help"}, 2, "", "vek-verify: unknown argument \"-help\"\n" + usage},
      {{"--HELP"}, 2, "", "vek-verify: unknown argument \"--HELP\"\n" + usage},
      {{""}, 2, "", "vek-verify: unknown argument \"\"\n" + usage},
      {{"LISTEN_ADDR=:9090"},
       2,
       "",
       "vek-verify: unknown argument \"LISTEN_ADDR=:9090\"\n" + usage},
      {{"--help", "--version"}, 2, "", "vek-verify: takes at most one argument, got 2\n" + usage},
  };
  for (const auto& c : cases) {
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    auto o = Handle(c.args);
    EXPECT_EQ(o.status, c.status) << name;
    EXPECT_EQ(o.out, c.out == "*" ? HelpText() : c.out) << name;
    EXPECT_EQ(o.err, c.err) << name;
  }
}

// The help text is the source of the manual page: every setting on a line of its own, with
// its default, under the headings help2man turns into sections.
TEST(HelpText, ListsEverySettingWithItsDefaultOneLineEach) {
  const std::string help = HelpText();
  EXPECT_TRUE(help.starts_with(std::string("vek-verify ") + VEK_VERSION + ": ")) << help;
  for (const char* heading : {"\nUsage: vek-verify [--help | --version]\n", "\nOptions:\n",
                              "\nEnvironment:\n", "\nExit status:\n"}) {
    EXPECT_NE(help.find(heading), std::string::npos) << heading;
  }
  for (const auto& s : config::kSettings) {
    std::string line = "\n  " + std::string(s.name) + "=" + std::string(s.ShownDefault()) + " ";
    auto at = help.find(line);
    ASSERT_NE(at, std::string::npos) << s.name;
    std::string rest = help.substr(at + line.size(), help.find('\n', at + 1) - at - line.size());
    EXPECT_EQ(rest.substr(rest.find_first_not_of(' ')), s.meaning) << s.name;
  }
  std::size_t longest = 0;
  for (std::size_t at = 0, end; at < help.size(); at = end + 1) {
    end = help.find('\n', at);
    longest = std::max(longest, end - at);
  }
  EXPECT_LE(longest, 100u) << "a line a terminal shows whole";
}

TEST(UnknownSettings, NamedWithTheClosestSettingOthersLeftAlone) {
  struct Case {
    std::string name;
    std::string closest;  // "" for a name that is left alone
  } cases[] = {
      {"REDIS_SENTINEL", "REDIS_SENTINELS"},
      {"REDIS_PASSWORD", "REDIS_URL"},
      {"VEK_ADMIN_TOKN", "VEK_ADMIN_TOKEN"},
      {"NONCE_BACKEND", "NONCE_STORE_BACKEND"},
      {"DID_WEB_CA", "DID_WEB_CA_FILE"},
      {"LISTEN_ADDRESS", "LISTEN_ADDR"},
      {"LOG_LEVELS", "LOG_LEVEL"},
      {"METRICS_ADRR", "METRICS_ADDR"},
      {"FORWARD_AUTH_BIND", "FORWARD_AUTH_BIND_CMD"},
      {"MAX_BODY_SIZE", "MAX_BODY_BYTES"},
      {"RATE_LIMIT", "RATE_LIMIT_PER_IP"},
      // Settings themselves, and what other programs set.
      {"REDIS_SENTINELS", ""},
      {"LISTEN_ADDR", ""},
      {"LISTEN_FDS", ""},
      {"LISTEN_PID", ""},
      {"LISTEN_FDNAMES", ""},
      {"SERVER_NAME", ""},
      {"SERVER_SOFTWARE", ""},
      {"PATH", ""},
      {"HOME", ""},
      {"LANG", ""},
      {"LOGNAME", ""},
      {"INVOCATION_ID", ""},
      {"JOURNAL_STREAM", ""},
      {"MALLOC_ARENA_MAX", ""},
      {"REDISCLI_AUTH", ""},
      {"redis_sentinels", ""},
  };
  std::vector<std::string> names;
  std::vector<UnknownSetting> want;
  for (const auto& c : cases) {
    names.push_back(c.name);
    if (!c.closest.empty()) want.push_back({c.name, c.closest});
  }
  auto got = UnknownSettings(names);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].closest, want[i].closest) << got[i].name;
  }
}

TEST(CheckListenAddr, HostPortWithAValidPort) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {":8080", ""},
      {"127.0.0.1:0", ""},
      {"[::1]:65535", ""},
      {"localhost:8080", ""},  // the name is looked up when the listener binds
      {"8080", "listen tcp: address 8080: missing port in address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
      {":http", "listen tcp: address :http: invalid port"},
      {":65536", "listen tcp: address :65536: invalid port"},
      {"127.0.0.1:", "listen tcp: address 127.0.0.1:: invalid port"},
  };
  for (auto [addr, error] : cases) {
    auto st = CheckListenAddr(addr);
    EXPECT_EQ(st ? "" : st.error().Text(), error) << addr;
  }
}

}  // namespace
}  // namespace vek::server
