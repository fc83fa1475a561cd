// The sentinels' answer: SENTINEL get-master-addr-by-name, asked of each in turn.
#include "redis/sentinel.h"

#include <array>
#include <charconv>
#include <string>

#include "base/context.h"
#include "base/text.h"

namespace vek::redis {

Result<SentinelAnswer> AskSentinels(std::span<const Endpoint> order, std::string_view master,
                                    Clock::time_point deadline) {
  std::string errors;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Endpoint& s = order[i];
    auto note = [&](const Error& e) {
      if (!errors.empty()) errors.append("; ");
      if (e.Text().starts_with("dial tcp ")) {
        errors.append(e.Text());
      } else {
        errors.append(text::Cat("sentinel ", s.Text(), ": ", e.Text()));
      }
    };
    // Each sentinel left gets an equal share of the time left, so one that hangs cannot
    // use it all up.
    auto now = Clock::now();
    if (now >= deadline) {
      note(ErrDeadlineExceeded);
      continue;
    }
    auto until = now + (deadline - now) / static_cast<long>(order.size() - i);
    auto conn = Conn::Dial(s, until);
    if (!conn) {
      note(conn.error());
      continue;
    }
    std::array<std::string_view, 3> args{"SENTINEL", "get-master-addr-by-name", master};
    auto r = (*conn)->Do(args, until);
    if (!r) {
      note(r.error());
      continue;
    }
    if (r->type == Reply::Type::Nil) {
      note(Error(text::Cat("does not monitor ", text::Quote(master))));
      continue;
    }
    if (r->IsError()) {
      note(Error(r->str));
      continue;
    }
    int port = 0;
    if (r->type != Reply::Type::Array || r->elements.size() != 2 ||
        r->elements[0].type != Reply::Type::String || r->elements[0].str.empty() ||
        std::from_chars(r->elements[1].str.data(),
                        r->elements[1].str.data() + r->elements[1].str.size(), port)
                .ec != std::errc() ||
        port < 1 || port > 65535) {
      note(Error("unexpected answer to SENTINEL get-master-addr-by-name"));
      continue;
    }
    return SentinelAnswer{Endpoint{r->elements[0].str, port}, i};
  }
  return Fail(
      text::Cat("redis: no sentinel named the primary ", text::Quote(master), ": ", errors));
}

}  // namespace vek::redis
