// The sentinels' answer: SENTINEL get-master-addr-by-name asked of each in turn, after AUTH
// when they require it, and the votes counted.
#include "redis/sentinel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/text.h"

namespace vek::redis {

namespace {

// How much of a host name an error quotes.
constexpr std::size_t kQuotedHost = 64;

// The canonical text of an IP literal ("::1" for "0:0::1"), or nullopt for anything else.
std::optional<std::string> ipLiteral(const std::string& host) {
  unsigned char addr[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN];
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, host.c_str(), addr) == 1 &&
        inet_ntop(family, addr, out, sizeof out) != nullptr) {
      return std::string(out);
    }
  }
  return std::nullopt;
}

// What one sentinel names, as an IP literal and a port.
Result<Endpoint> askOne(const Endpoint& sentinel, const SentinelQuery& q,
                        Clock::time_point deadline) {
  auto conn = Conn::Dial(sentinel, deadline);
  if (!conn) return Fail(conn.error());
  if (!q.password.empty()) {
    if (auto st = (*conn)->Auth(q.username, q.password, deadline); !st) return Fail(st.error());
  }
  std::array<std::string_view, 3> args{"SENTINEL", "get-master-addr-by-name", q.master};
  auto r = (*conn)->Do(args, deadline);
  if (!r) return Fail(r.error());
  if (r->IsNil()) return Fail(text::Cat("does not monitor ", text::Quote(q.master)));
  if (r->IsError()) return Fail(Error(r->str));
  int port = 0;
  if (r->type != Reply::Type::Array || r->elements.size() != 2 ||
      r->elements[0].type != Reply::Type::String || r->elements[0].str.empty() ||
      r->elements[1].type != Reply::Type::String ||
      std::from_chars(r->elements[1].str.data(),
                      r->elements[1].str.data() + r->elements[1].str.size(), port)
              .ec != std::errc() ||
      port < 1 || port > 65535) {
    return Fail("unexpected answer to SENTINEL get-master-addr-by-name");
  }
  auto host = ipLiteral(r->elements[0].str);
  if (!host) {
    return Fail(text::Cat("names the host ",
                          text::Quote(std::string_view(r->elements[0].str).substr(0, kQuotedHost)),
                          ", not an IP address"));
  }
  return Endpoint{std::move(*host), port};
}

}  // namespace

Result<SentinelAnswer> AskSentinels(std::span<const Endpoint> order, const SentinelQuery& query,
                                    Clock::time_point deadline) {
  const std::size_t need = order.size() / 2 + 1;
  std::vector<SentinelAnswer> named;  // each address named, with who named it
  std::string notes;
  auto note = [&](const Endpoint& s, const std::string& what) {
    if (!notes.empty()) notes.append("; ");
    if (what.starts_with("dial tcp ")) {
      notes.append(what);
    } else {
      notes.append(text::Cat("sentinel ", s.Text(), ": ", what));
    }
  };
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Each sentinel left gets an equal share of the time left, so one that hangs cannot
    // use it all up.
    auto now = Clock::now();
    if (now >= deadline) {
      note(order[i], ErrDeadlineExceeded.Text());
      continue;
    }
    auto found =
        askOne(order[i], query, now + (deadline - now) / static_cast<long>(order.size() - i));
    if (!found) {
      note(order[i], found.error().Text());
      continue;
    }
    note(order[i], text::Cat("named ", found->Text()));
    auto it = std::find_if(named.begin(), named.end(),
                           [&](const SentinelAnswer& a) { return a.primary == *found; });
    if (it == named.end()) it = named.insert(named.end(), SentinelAnswer{*found, {}});
    it->agreed.push_back(i);
    if (it->agreed.size() >= need) return std::move(*it);
  }
  if (named.empty()) {
    return Fail(
        text::Cat("redis: no sentinel named the primary ", text::Quote(query.master), ": ", notes));
  }
  return Fail(text::Cat("redis: too few sentinels agree on the primary ", text::Quote(query.master),
                        " (", need, " of ", order.size(), " needed): ", notes));
}

}  // namespace vek::redis
