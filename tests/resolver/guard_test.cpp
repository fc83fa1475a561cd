// The address guard: the refused blocks, the check of a host before the request and the
// guarded dial, with name lookups answered by the test and real loopback listeners.
#include "resolver/guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "net/hostport.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vek::resolver {
namespace {

// A TCP listener on 127.0.0.1 with an ephemeral port.
class Listener {
 public:
  // Value-initialising the address leaves the port at zero, so bind takes an ephemeral port, which
  // getsockname then reads back; the backlog is passed to listen unchanged, and
  // ConnectTimeoutAndCancellation passes 0 so the accept queue fills after very few connections.
  explicit Listener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT: a failed bind or listen is recorded, but construction still
    // completes and the test goes on with whatever port getsockname reports.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing the listening socket frees its port; a Listener destroyed at once leaves a port where
  // connections are refused.
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // The peer port of the next accepted connection.
  std::uint16_t AcceptPeerPort() {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Blocks until a connection is queued; on failure 0 is returned, which the port of a connected
    // peer never equals, so a comparison with a real local port fails.
    int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    if (c < 0) return 0;
    ::close(c);
    // The client's own port, compared with localPort of the dialled socket to prove that this
    // socket is the one that reached the listener.
    return ntohs(a.sin_port);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The local end of a connected socket, read the same way the listener reads its own port.
std::uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Name lookups from a table; records every dial target it is asked to stand in for.
struct FakeNet {
  // Host text to the address texts the lookup answers; the transparent std::less<> lets find take
  // the string_view host without building a string, and a host mapped to an empty list answers
  // with no addresses.
  std::map<std::string, std::vector<std::string>, std::less<>> names;
  std::uint16_t stand_in_port = 0;
  // Guards lookups and connects, which the hooks fill from whatever thread calls them; the
  // canceller in ConnectTimeoutAndCancellation takes it to read connects while a dial runs.
  std::mutex mu;
  std::vector<std::string> lookups;
  std::vector<std::string> connects;

  // Both hooks capture this, so the FakeNet must outlive every copy of the returned hooks.
  NetHooks Hooks() {
    NetHooks h;
    // Records each host asked, then answers from the table; an unknown name fails with the same
    // shape of message as a system lookup, "lookup <host>: no such host".
    h.lookup = [this](const Context&, std::string_view host) -> Result<std::vector<std::string>> {
      std::lock_guard lock(mu);
      lookups.emplace_back(host);
      auto it = names.find(host);
      if (it == names.end()) return Fail(text::Cat("lookup ", host, ": no such host"));
      return it->second;
    };
    // Receives the address that passed the guard and records it with JoinHostPort, which brackets
    // IPv6; the returned loopback pair is where the real connect goes, so the record shows what
    // was checked and the listener shows what was reached.
    h.connect_to = [this](const IPAddr& checked, std::uint16_t port) {
      std::lock_guard lock(mu);
      connects.push_back(net::JoinHostPort(checked.String(), port));
      return std::pair<std::string, std::uint16_t>{"127.0.0.1", stand_in_port};
    };
    return h;
  }
};

TEST(IsPrivateIPTest, Table) {
  struct Case {
    std::string ip;
    bool private_;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"10.1.2.3", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.128.0.0", false},
      {"169.254.169.254", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.168.0.1", true},
      {"0.0.0.0", true},
      {"0.255.255.255", true},
      {"::1", true},
      {"fd00::1", true},
      {"fc00::", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"::ffff:192.168.0.1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"8.8.8.8", false},
      {"2001:4860::1", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"203.0.113.10", false},
      {"ff02::1", false},
      {"::2", false},
      // Connecting to the IPv6 unspecified address reaches this host itself.
      {"::", true},
  };
  for (const Case& c : cases) {
    auto ip = ParseIP(c.ip);
    // ASSERT stops the loop on a text ParseIP rejects, so a typo in the table cannot pass as a
    // false result.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(isPrivateIP(*ip), c.private_) << c.ip;
  }
}

TEST(IsPrivateIPTest, TenBlocksInOrder) {
  std::vector<std::string> got;
  // Each block is rendered as base "/" prefix length, so both the order and the exact bases of the
  // ten blocks are pinned.
  for (const IPNet& n : privateRanges())
    got.push_back(text::Cat(n.base.String(), "/", n.prefix_len));
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.0/8", "::1/128", "169.254.0.0/16", "fe80::/10",
                                           "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                           "fc00::/7", "100.64.0.0/10", "0.0.0.0/8"}));
}

// The operator's private ranges: only blocks inside the refused ones, so loopback, link-local
// and the rest open only when an entry names them.
TEST(AdmittedRangesTest, Parsing) {
  struct Case {
    std::string list;
    std::vector<std::string> want;  // base/prefix of each entry
    std::string error;              // non-empty: refused with this text
  };
  // The suffix every out-of-block refusal ends with, after the quoted entry.
  const std::string kNotInside = " is not inside a private or reserved block";
  // Empty and blank lists yield no entries; entries split on commas with surrounding spaces
  // dropped; a single address becomes /32 or /128, and an IPv4-mapped one becomes its IPv4 /32; a
  // trailing comma leaves an empty entry, which is refused, and a semicolon is not a separator, so
  // that whole text is one invalid entry.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"  ", {}, ""},
      {"10.0.0.0/8", {"10.0.0.0/8"}, ""},
      {"10.1.0.0/16, 192.168.7.0/24 ,fd12::/16",
       {"10.1.0.0/16", "192.168.7.0/24", "fd12::/16"},
       ""},
      {"127.0.0.1", {"127.0.0.1/32"}, ""},
      {"::1", {"::1/128"}, ""},
      {"::ffff:10.1.2.3", {"10.1.2.3/32"}, ""},
      {"127.0.0.0/8,::1/128", {"127.0.0.0/8", "::1/128"}, ""},
      {"169.254.169.254/32", {"169.254.169.254/32"}, ""},
      // Wider than any refused block, or outside all of them.
      {"0.0.0.0/0", {}, "address range \"0.0.0.0/0\"" + kNotInside},
      {"::/0", {}, "address range \"::/0\"" + kNotInside},
      {"10.0.0.0/7", {}, "address range \"10.0.0.0/7\"" + kNotInside},
      {"fc00::/6", {}, "address range \"fc00::/6\"" + kNotInside},
      {"8.8.8.0/24", {}, "address range \"8.8.8.0/24\"" + kNotInside},
      {"::", {}, "address range \"::\"" + kNotInside},
      {"::ffff:10.0.0.0/104", {}, "address range \"::ffff:10.0.0.0/104\"" + kNotInside},
      {"10.0.0.0/8,8.8.8.8", {}, "address range \"8.8.8.8\"" + kNotInside},
      // Not a block at all.
      {"10.0.0.0/33",
       {},
       "invalid address range \"10.0.0.0/33\" (want a block such as "
       "10.1.0.0/16 or a single address)"},
      {"10.0.0.0/8,",
       {},
       "invalid address range \"\" (want a block such as 10.1.0.0/16 or a "
       "single address)"},
      {"localhost",
       {},
       "invalid address range \"localhost\" (want a block such as "
       "10.1.0.0/16 or a single address)"},
      {"10.0.0.0/8;192.168.0.0/16",
       {},
       "invalid address range \"10.0.0.0/8;192.168.0.0/16\" "
       "(want a block such as 10.1.0.0/16 or a single address)"},
  };
  for (const Case& c : cases) {
    auto got = ParseAdmittedRanges(c.list);
    // An error case checks the exact refusal text and skips the entry rendering.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.list;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    // gtest evaluates the streamed message only when the assertion fails, so got.error() is read
    // only for a failed parse.
    ASSERT_TRUE(got) << c.list << ": " << got.error().Text();
    std::vector<std::string> texts;
    // Entries are rendered as base/prefix, the same form the want lists use.
    for (const IPNet& n : *got) texts.push_back(text::Cat(n.base.String(), "/", n.prefix_len));
    EXPECT_EQ(texts, c.want) << c.list;
  }
}

TEST(AdmittedRangesTest, OnlyListedPrivateAddressesPass) {
  struct Case {
    std::string admitted;
    std::string ip;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"", "10.1.2.3", true},
      {"", "8.8.8.8", false},
      {"10.0.0.0/8", "10.1.2.3", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", false},
      {"10.0.0.0/8", "8.8.8.8", false},
      // Loopback only when an entry names it.
      {"10.0.0.0/8", "127.0.0.1", true},
      {"10.0.0.0/8,192.168.0.0/16,172.16.0.0/12,fc00::/7", "127.0.0.1", true},
      {"10.0.0.0/8,192.168.0.0/16,172.16.0.0/12,fc00::/7", "::1", true},
      {"10.0.0.0/8", "169.254.169.254", true},
      {"127.0.0.1", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.2", true},
      {"127.0.0.1", "::1", true},
      {"::1", "::1", false},
      {"::1", "127.0.0.1", true},
      {"fd12::/16", "fd12::7", false},
      {"fd12::/16", "fd13::7", true},
      // Reaches this host whatever is admitted.
      {"127.0.0.0/8,0.0.0.0/8,::1", "::", true},
  };
  for (const Case& c : cases) {
    auto admitted = ParseAdmittedRanges(c.admitted);
    ASSERT_TRUE(admitted) << c.admitted;
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    // The pair is streamed so a failing row names both its list and its address.
    EXPECT_EQ(isRefusedIP(*ip, *admitted), c.refused) << c.admitted << " / " << c.ip;
  }
}

// Both checks honour the admitted ranges: before the request and at the dial, where every
// address of the host must pass.
TEST(AdmittedRangesTest, HostCheckAndDial) {
  Listener listener;
  FakeNet net;
  // Every dial lands on this listener, so the successful dials below have a real peer.
  net.stand_in_port = listener.port();
  net.names["lan.test"] = {"10.1.2.3"};
  // One admitted address and one unadmitted loopback address: the host check and the dial must
  // both judge every address, not only the first.
  net.names["half.test"] = {"10.1.2.3", "127.0.0.1"};
  NetHooks hooks = net.Hooks();
  hooks.admitted = *ParseAdmittedRanges("10.0.0.0/8");
  auto ctx = Context::Background();

  // The result nests an optional inside a Result: an error for a failed lookup, an empty optional
  // when every address passes, otherwise the first refused address.
  auto lan = firstRefusedAddress(ctx, "lan.test", hooks);
  ASSERT_TRUE(lan) << lan.error().Text();
  EXPECT_FALSE(lan->has_value());
  // A host:port text is accepted too; the port is dropped before the lookup.
  auto half = firstRefusedAddress(ctx, "half.test:443", hooks);
  ASSERT_TRUE(half && half->has_value());
  EXPECT_EQ((*half)->String(), "127.0.0.1");

  auto fd = safeDialContext(ctx, "lan.test:443", hooks);
  ASSERT_TRUE(fd) << fd.error().Text();
  ::close(*fd);
  auto literal = safeDialContext(ctx, "10.9.9.9:443", hooks);
  ASSERT_TRUE(literal) << literal.error().Text();
  ::close(*literal);
  // Only the two dials above are recorded at this point; the refusals below are checked by their
  // error text.
  EXPECT_EQ(net.connects, (std::vector<std::string>{"10.1.2.3:443", "10.9.9.9:443"}));
  // A name and a literal are refused with different texts: the name's text says what it resolves
  // to.
  EXPECT_EQ(safeDialContext(ctx, "half.test:443", hooks).error().Text(),
            "safeDial: \"half.test\" resolves to private address 127.0.0.1");
  EXPECT_EQ(safeDialContext(ctx, "127.0.0.1:443", hooks).error().Text(),
            "safeDial: refused connection to private address 127.0.0.1");
}

TEST(IsPrivateHostTest, ResolvedAddresses) {
  FakeNet net;
  const std::vector<std::string> refused = {"127.0.0.1",         "10.1.2.3", "100.64.0.1",
                                            "169.254.169.254",   "::1",      "fd00::1",
                                            "::ffff:192.168.0.1"};
  // Each refused address gets its own name, "h-" followed by the address, so each one is checked
  // alone.
  for (const std::string& addr : refused) net.names["h-" + addr] = {addr};
  // A multicast address among public ones leaves the host public.
  net.names["public.test"] = {"8.8.8.8", "2001:4860::1", "224.0.0.1"};
  net.names["mixed.test"] = {"203.0.113.10", "10.0.0.7"};
  // An answer that does not parse as an address is passed over, so this host counts as public by
  // its one valid address.
  net.names["junk.test"] = {"not-an-address", "203.0.113.10"};
  NetHooks hooks = net.Hooks();
  auto ctx = Context::Background();

  for (const std::string& addr : refused) {
    auto got = isPrivateHost(ctx, "h-" + addr, hooks);
    ASSERT_TRUE(got) << addr;
    EXPECT_TRUE(*got) << addr;
  }
  struct Case {
    std::string host;
    bool private_;
  };
  // A single private address makes the host private (mixed.test); ports, brackets and IPv4-mapped
  // literals are handled before any lookup.
  const std::vector<Case> cases = {
      {"public.test", false}, {"mixed.test", true}, {"mixed.test:8443", true},
      {"junk.test", false},   {"127.0.0.1", true},  {"[::1]:443", true},
      {"::1", true},          {"8.8.8.8", false},   {"::ffff:10.0.0.1", true},
  };
  for (const Case& c : cases) {
    auto got = isPrivateHost(ctx, c.host, hooks);
    ASSERT_TRUE(got) << c.host << ": " << got.error().Text();
    EXPECT_EQ(*got, c.private_) << c.host;
  }
  // IP literals never reach the name lookup.
  EXPECT_EQ(std::count(net.lookups.begin(), net.lookups.end(), "127.0.0.1"), 0);

  // A failed lookup is an error, not a public verdict, and its text wraps the lookup's own
  // message.
  auto failed = isPrivateHost(ctx, "unknown.test", hooks);
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().Text(),
      "did:web host resolution failed for \"unknown.test\": lookup unknown.test: no such host");
}

TEST(IsPrivateHostTest, SystemResolver) {
  auto ctx = Context::Background();
  // Empty hooks mean the system resolver answers.
  auto local = isPrivateHost(ctx, "localhost", {});
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_TRUE(*local);

  // A name with a label longer than 63 bytes cannot be put into a DNS query, so the system
  // resolver refuses it without sending anything off the machine.
  const std::string unsendable = std::string(64, 'a') + ".test";
  auto missing = isPrivateHost(ctx, unsendable, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), text::Cat("did:web host resolution failed for \"", unsendable,
                                              "\": lookup ", unsendable, ": no such host"));

  // A context cancelled before the call makes the lookup fail with the context's error, even for a
  // name the system knows.
  auto [cancelled, cancel] = Context::WithCancel(ctx);
  cancel();
  auto ended = isPrivateHost(cancelled, "localhost", {});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Text(),
            "did:web host resolution failed for \"localhost\": lookup localhost: context canceled");
}

// The look-up before a request waits for a slow name server no longer than the fetch's
// limit, and not at all once the request has ended.
TEST(IsPrivateHostTest, LookupEndsWithItsTimeOutOrTheRequest) {
  NetHooks hooks;
  // Shared and atomic so the canceller thread can count calls without touching the hooks.
  auto asked = std::make_shared<std::atomic<int>>(0);
  hooks.lookup = [asked](const Context& ctx,
                         std::string_view host) -> Result<std::vector<std::string>> {
    ++*asked;
    // Waits up to 30 seconds unless the context ends first, then reports the context's error text,
    // so the result shows which ending cut the wait short.
    ctx.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    return Fail(text::Cat("lookup ", host, ": ", ctx.Err() ? ctx.Err()->Text() : "answered"));
  };
  // This limit reaches the lookup as a deadline on its context, giving "context deadline exceeded"
  // after about 200ms.
  hooks.lookup_timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto timed_out = isPrivateHost(Context::Background(), "slow.test", hooks);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Text(),
            "did:web host resolution failed for \"slow.test\": lookup slow.test: context deadline "
            "exceeded");
  // Far below the 30-second wait, proving the deadline ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));

  // A 30-second limit leaves cancellation as the only thing that can end the second lookup early.
  hooks.lookup_timeout = std::chrono::seconds(30);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([asked, cancel = cancel] {  // once the look-up waits
    // Waits until the second lookup has started, at most 3000 × 10ms = 30 seconds, and then
    // cancels either way.
    for (int i = 0; i < 3000 && asked->load() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  start = std::chrono::steady_clock::now();
  auto cancelled = isPrivateHost(ctx, "slow.test", hooks);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Text(),
            "did:web host resolution failed for \"slow.test\": lookup slow.test: context canceled");
  // Two calls in all: each isPrivateHost call here made exactly one lookup, with no retry after
  // the failure.
  EXPECT_EQ(asked->load(), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST(SafeDialTest, Refusals) {
  FakeNet net;
  net.names["mixed.test"] = {"203.0.113.10", "10.0.0.7"};
  // A name that resolves to no addresses, refused with its own message.
  net.names["empty.test"] = {};
  NetHooks hooks = net.Hooks();
  struct Case {
    std::string address;
    std::string want;
  };
  // Bare IPv6 without brackets fails the host/port split; IPv4-mapped literals are reported in
  // IPv4 form; mixed.test is refused for its second address even though the first is public.
  const std::vector<Case> cases = {
      {"nohostport",
       "safeDial: split host/port \"nohostport\": address nohostport: missing port "
       "in address"},
      {"::1:443",
       "safeDial: split host/port \"::1:443\": address ::1:443: too many colons in "
       "address"},
      {"127.0.0.1:443", "safeDial: refused connection to private address 127.0.0.1"},
      {"[::1]:443", "safeDial: refused connection to private address ::1"},
      {"[::ffff:192.168.0.1]:443", "safeDial: refused connection to private address 192.168.0.1"},
      {"[::]:443", "safeDial: refused connection to private address ::"},
      {"mixed.test:443", "safeDial: \"mixed.test\" resolves to private address 10.0.0.7"},
      {"empty.test:443", "safeDial: no addresses for \"empty.test\""},
      {"unknown.test:443", "safeDial: resolve \"unknown.test\": lookup unknown.test: no such host"},
      {"localhost:443", ""},  // through the system resolver: refused, whatever address it gives
  };
  for (const Case& c : cases) {
    auto got = safeDialContext(Context::Background(), c.address,
                               c.address.starts_with("localhost") ? NetHooks{} : hooks);
    ASSERT_FALSE(got) << c.address;
    if (c.want.empty()) {
      EXPECT_TRUE(
          got.error().Text().starts_with("safeDial: \"localhost\" resolves to private "
                                         "address "))
          << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
  // None of the refused dials reached connect_to.
  EXPECT_TRUE(net.connects.empty()) << "a refused dial must not connect";
}

TEST(SafeDialTest, ConnectsOnlyToTheFirstCheckedAddress) {
  Listener listener;
  FakeNet net;
  net.stand_in_port = listener.port();
  net.names["issuer.test"] = {"203.0.113.10", "203.0.113.11", "2001:db8::1"};
  // Three checked addresses, all public.
  auto fd = safeDialContext(Context::Background(), "issuer.test:8443", net.Hooks());
  ASSERT_TRUE(fd) << fd.error().Text();
  std::uint16_t ours = localPort(*fd);
  // The accepted peer port matching the returned socket's local port proves the descriptor is the
  // connection the listener accepted.
  EXPECT_EQ(listener.AcceptPeerPort(), ours);
  ::close(*fd);
  // Only the first address was dialled.
  EXPECT_EQ(net.connects, (std::vector<std::string>{"203.0.113.10:8443"}));

  // A failed connect is not retried on the next address.
  net.connects.clear();
  // The temporary Listener is destroyed at the end of this statement, leaving a port where
  // connects are refused.
  net.stand_in_port = Listener().port();  // closed again at once: refused
  auto refused = safeDialContext(Context::Background(), "issuer.test:443", net.Hooks());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "dial tcp 203.0.113.10:443: connect: Connection refused");
  // One connect_to call: the failure did not move on to 203.0.113.11.
  EXPECT_EQ(net.connects, (std::vector<std::string>{"203.0.113.10:443"}));

  // IPv6 addresses are shown in brackets.
  net.names["v6.test"] = {"2001:db8::1"};
  net.connects.clear();
  net.stand_in_port = listener.port();
  auto v6 = safeDialContext(Context::Background(), "v6.test:443", net.Hooks());
  ASSERT_TRUE(v6) << v6.error().Text();
  ::close(*v6);
  // JoinHostPort brackets the IPv6 address in the record.
  EXPECT_EQ(net.connects, (std::vector<std::string>{"[2001:db8::1]:443"}));
}

TEST(SafeDialTest, ConnectTimeoutAndCancellation) {
  // A listener whose accept queue is full drops further SYNs, so connecting hangs.
  Listener full(0);
  // Each successful dial stays open so it keeps occupying the accept queue; all are closed at the
  // end.
  std::vector<int> fillers;
  FakeNet net;
  net.stand_in_port = full.port();
  net.names["slow.test"] = {"203.0.113.10"};
  NetHooks hooks = net.Hooks();
  // The connect limit that turns the hang into "i/o timeout".
  hooks.connect_timeout = std::chrono::milliseconds(200);
  Result<int> got = Fail("not dialled");
  // Up to eight dials, stopping at the first failure; each success fills the queue further.
  for (int i = 0; i < 8; ++i) {
    got = safeDialContext(Context::Background(), "slow.test:443", hooks);
    if (!got) break;
    fillers.push_back(*got);
  }
  // If all eight connected, the queue never filled and the timeout could not be observed.
  ASSERT_FALSE(got) << "the accept queue never filled";
  EXPECT_EQ(got.error().Text(), "dial tcp 203.0.113.10:443: i/o timeout");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // A 30-second limit leaves cancellation as the only thing that can end this dial early.
  hooks.connect_timeout = std::chrono::seconds(30);
  // A count of connects above this snapshot means connect_to was called, so the connect is under
  // way.
  const std::size_t dialled = net.connects.size();
  std::thread canceller([&net, dialled, cancel = cancel] {  // once the connect is under way
    // Polls under net.mu for up to 30 seconds, then cancels either way.
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(net.mu);
        if (net.connects.size() > dialled) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto cancelled = safeDialContext(ctx, "slow.test:443", hooks);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Text(), "dial tcp 203.0.113.10:443: context canceled");
  // Well under the 30-second limit, so cancellation ended the dial.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  for (int fd : fillers) ::close(fd);
}

}  // namespace
}  // namespace vek::resolver
