// Which primary the client trusts, with stand-in sentinels that each name what the test
// says: the address a majority of the configured sentinels names, and no other; a host
// name refused unresolved; the data password sent only to the vetted address, the
// sentinels' login before their answer; the primary in use kept while they disagree.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/text.h"
#include "nonce/redis_fixture.h"
#include "redis/client.h"
#include "redis/sentinel.h"

namespace vek::redis {
namespace {

using namespace std::chrono_literals;
using testing::FakeRedis;

std::string bulk(std::string_view s) { return text::Cat("$", s.size(), "\r\n", s, "\r\n"); }

// A sentinel that names whatever `*names` holds when asked ("" answers nil), after AUTH.
std::unique_ptr<FakeRedis> fakeSentinel(std::shared_ptr<std::atomic<std::string*>> names) {
  auto f = FakeRedis::Start([names](const FakeRedis::Command& cmd) -> FakeRedis::Answer {
    if (cmd.at(0) != "SENTINEL") return {.bytes = "+OK\r\n"};
    const std::string& addr = *names->load();
    if (addr.empty()) return {.bytes = "*-1\r\n"};
    auto colon = addr.rfind(':');
    return {.bytes = "*2\r\n" + bulk(addr.substr(0, colon)) + bulk(addr.substr(colon + 1))};
  });
  EXPECT_TRUE(f) << f.error().Text();
  return f ? std::move(*f) : nullptr;
}

std::unique_ptr<FakeRedis> plausiblePrimary() {
  auto f = FakeRedis::Start(FakeRedis::Plausible);
  EXPECT_TRUE(f) << f.error().Text();
  return f ? std::move(*f) : nullptr;
}

// A loopback port that nothing listens on (a stand-in was there a moment ago).
Endpoint closedEndpoint() {
  auto f = FakeRedis::Start(FakeRedis::Plausible);
  EXPECT_TRUE(f);
  return {"127.0.0.1", f ? (*f)->Port() : 1};
}

Options options(const std::vector<Endpoint>& sentinels) {
  Options o;
  o.sentinels = sentinels;
  o.master = "vek";
  o.password = "data-s3cret";
  o.sentinel_username = "svc";
  o.sentinel_password = "sentinel-s3cret";
  return o;
}

// The default budget bounds a write that should succeed: long enough for a busy machine.
Status write(Client& c, Clock::duration budget = 10s) {
  std::array<std::string_view, 3> args{"SET", "k", "1"};
  auto r = c.Do(args, Clock::now() + budget);
  if (!r) return Fail(r.error());
  if (!r->IsStatus("OK")) return Fail(Unexpected(*r, "OK"));
  return Ok();
}

// Stand-in sentinels, one for each letter of `who`: D is a port nothing listens on, any
// other letter a sentinel that names what `names` maps it to.
struct StandIns {
  std::vector<std::unique_ptr<FakeRedis>> fakes;
  std::vector<Endpoint> endpoints;
};
StandIns standIns(std::string_view who, const std::map<char, std::string*>& names) {
  StandIns out;
  for (char c : who) {
    if (c == 'D') {
      out.endpoints.push_back(closedEndpoint());
      continue;
    }
    out.fakes.push_back(fakeSentinel(std::make_shared<std::atomic<std::string*>>(names.at(c))));
    out.endpoints.push_back({"127.0.0.1", out.fakes.back() ? out.fakes.back()->Port() : 1});
  }
  return out;
}

// `text` with {0}, {1}, ... replaced by those addresses.
std::string fill(std::string text, const std::vector<Endpoint>& endpoints) {
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const std::string mark = text::Cat("{", i, "}");
    for (auto p = text.find(mark); p != std::string::npos; p = text.find(mark)) {
      text.replace(p, mark.size(), endpoints[i].Text());
    }
  }
  return text;
}

// Each stand-in that was asked saw the sentinels' login first, and nothing but the login
// and the question.
void expectLoginThenQuestion(const StandIns& sentinels) {
  const FakeRedis::Command login{"AUTH", "svc", "sentinel-s3cret"};
  const FakeRedis::Command question{"SENTINEL", "get-master-addr-by-name", "vek"};
  for (const auto& f : sentinels.fakes) {
    auto cmds = f->Commands();
    if (cmds.empty()) continue;
    EXPECT_EQ(cmds[0], login);
    for (const auto& cmd : cmds) EXPECT_TRUE(cmd == login || cmd == question);
  }
}

TEST(SentinelMajority, OnlyTheAddressAMajorityNamesIsUsed) {
  auto real = plausiblePrimary();
  auto rogue = plausiblePrimary();
  ASSERT_TRUE(real && rogue);
  std::string real_addr = real->Addr(), rogue_addr = rogue->Addr(), none;
  // A name that would reach the real primary, were it looked up.
  std::string host_name = text::Cat("localhost:", real->Port());
  struct Case {
    std::string sentinels;  // per sentinel: R names the real, X the rogue, H a host name,
                            // N answers nil, D does not answer at all
    std::string want;       // "" when the real primary is used; else the error, with
                            // {0}, {1}, {2} for the sentinels' addresses
  };
  const std::string real_named = "named " + real_addr, rogue_named = "named " + rogue_addr;
  const Case cases[] = {
      {"RRX", ""},
      {"XRR", ""},
      {"RDR", ""},
      {"R", ""},
      {"RXD",
       "redis: too few sentinels agree on the primary \"vek\" (2 of 3 needed): sentinel "
       "{0}: " +
           real_named + "; sentinel {1}: " + rogue_named + "; dial tcp {2}: Connection refused"},
      {"RD",
       "redis: too few sentinels agree on the primary \"vek\" (2 of 2 needed): sentinel "
       "{0}: " +
           real_named + "; dial tcp {1}: Connection refused"},
      {"HHR",
       "redis: too few sentinels agree on the primary \"vek\" (2 of 3 needed): sentinel "
       "{0}: names the host \"localhost\", not an IP address; sentinel {1}: names the "
       "host \"localhost\", not an IP address; sentinel {2}: " +
           real_named},
      {"NND",
       "redis: no sentinel named the primary \"vek\": sentinel {0}: does not monitor "
       "\"vek\"; sentinel {1}: does not monitor \"vek\"; dial tcp {2}: Connection refused"},
  };
  const std::map<char, std::string*> names{
      {'R', &real_addr}, {'X', &rogue_addr}, {'H', &host_name}, {'N', &none}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentinels);
    const int real_before = real->Connections();
    const StandIns sentinels = standIns(c.sentinels, names);
    const Options opts = options(sentinels.endpoints);
    Client client(opts);
    const std::string want = fill(c.want, sentinels.endpoints);
    // A write that cannot succeed is tried again until its budget runs out.
    auto st = want.empty() ? write(client) : write(client, 1s);
    EXPECT_EQ(st.has_value(), want.empty()) << (st ? "" : st.error().Text());
    // The reasons, from one round of questions (the client asks round after round until
    // its deadline, and the last round may be cut short by it).
    auto answer = AskSentinels(sentinels.endpoints,
                               {opts.master, opts.sentinel_username, opts.sentinel_password},
                               Clock::now() + 5s);
    EXPECT_EQ(answer ? "" : answer.error().Text(), want);
    // The rogue is never dialled; the real one only once vetted, with the data password.
    EXPECT_EQ(rogue->Connections(), 0);
    if (want.empty()) {
      EXPECT_GT(real->Connections(), real_before);
    } else {
      EXPECT_EQ(real->Connections(), real_before);
    }
    expectLoginThenQuestion(sentinels);
  }
  auto cmds = real->Commands();
  ASSERT_GE(cmds.size(), 3u);
  EXPECT_EQ(cmds[0], (FakeRedis::Command{"AUTH", "data-s3cret"}));
  EXPECT_EQ(cmds[1], (FakeRedis::Command{"ROLE"}));
  EXPECT_EQ(cmds[2], (FakeRedis::Command{"SET", "k", "1"}));
}

// A primary that a majority named stays in use when the sentinels stop agreeing, and is
// left only for one that a majority names.
TEST(SentinelMajority, ThePrimaryInUseStaysWhileTheSentinelsDisagree) {
  auto real = plausiblePrimary();
  auto rogue = plausiblePrimary();
  auto other = plausiblePrimary();
  ASSERT_TRUE(real && rogue && other);
  std::string real_addr = real->Addr(), rogue_addr = rogue->Addr(), other_addr = other->Addr();
  std::string none;
  std::vector<std::shared_ptr<std::atomic<std::string*>>> names;
  std::vector<std::unique_ptr<FakeRedis>> fakes;
  std::vector<Endpoint> endpoints;
  for (int i = 0; i < 3; ++i) {
    names.push_back(std::make_shared<std::atomic<std::string*>>(&real_addr));
    fakes.push_back(fakeSentinel(names.back()));
    ASSERT_TRUE(fakes.back());
    endpoints.push_back({"127.0.0.1", fakes.back()->Port()});
  }
  Client client(options(endpoints));
  ASSERT_TRUE(write(client));

  // Asked again (at most once a second) once the sentinels' answers have changed.
  auto askedAgain = [&](std::size_t sentinel) {
    const std::size_t before = fakes[sentinel]->Commands().size();
    auto until = Clock::now() + 30s;
    while (fakes[sentinel]->Commands().size() == before && Clock::now() < until) {
      auto st = write(client);
      EXPECT_TRUE(st) << st.error().Text();
      std::this_thread::sleep_for(20ms);
    }
    return fakes[sentinel]->Commands().size() > before;
  };
  names[0]->store(&rogue_addr);
  names[1]->store(&none);
  ASSERT_TRUE(askedAgain(2));
  const std::size_t written = real->Commands().size();
  EXPECT_TRUE(write(client));
  EXPECT_GT(real->Commands().size(), written);
  EXPECT_EQ(rogue->Connections(), 0);

  // Two of three name another server: a failover the sentinels agree on is followed.
  names[1]->store(&other_addr);
  names[2]->store(&other_addr);
  auto until = Clock::now() + 30s;
  while (other->Connections() == 0 && Clock::now() < until) {
    (void)write(client);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(other->Connections(), 0);
  EXPECT_EQ(rogue->Connections(), 0);
}

}  // namespace
}  // namespace vek::redis
