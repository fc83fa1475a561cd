// The reply reader: every reply form read whole and a byte at a time alike, and each limit
// refusing at the header that would break it, before the bytes it announces arrive.
#include "redis/reply.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace vek::redis {
namespace {

// A reply as compact text: +status, -error, :integer, "string", nil, [elements].
std::string show(const Reply& r) {
  switch (r.type) {
    case Reply::Type::Nil:
      return "nil";
    case Reply::Type::Status:
      return "+" + r.str;
    case Reply::Type::Error:
      return "-" + r.str;
    case Reply::Type::Integer:
      return text::Cat(":", r.integer);
    case Reply::Type::String:
      return text::Quote(r.str);
    case Reply::Type::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < r.elements.size(); ++i) {
        if (i != 0) out += ", ";
        out += show(r.elements[i]);
      }
      return out + "]";
    }
  }
  return "?";
}

// Reads one reply from `wire` fed in pieces of `step` bytes: the reply shown, the error's
// text, or "incomplete"; and how many bytes were left over after it.
std::string readIn(std::string_view wire, std::size_t step, ReplyLimits limits,
                   std::size_t* left = nullptr) {
  ReplyReader reader(limits);
  while (!wire.empty()) {
    std::string_view piece = wire.substr(0, step);
    const std::size_t before = piece.size();
    auto r = reader.Read(piece);
    wire.remove_prefix(before - piece.size());
    if (!r) return r.error().Text();
    if (*r) {
      if (left) *left = wire.size();
      return show(**r);
    }
  }
  return "incomplete";
}

const ReplyLimits kSmall{.max_bytes = 64, .max_elements = 4, .max_depth = 2};

TEST(ReplyReader, ReadsEveryFormWholeOrAByteAtATime) {
  struct Case {
    std::string wire, want;
    ReplyLimits limits = {};
  };
  const Case cases[] = {
      {"+OK\r\n", "+OK"},
      {"+\r\n", "+"},
      {"-ERR wrong\r\n", "-ERR wrong"},
      {":-42\r\n", ":-42"},
      {":9223372036854775807\r\n", ":9223372036854775807"},
      {"$3\r\nabc\r\n", "\"abc\""},
      {"$0\r\n\r\n", "\"\""},
      {"$4\r\na\r\nb\r\n", "\"a\\r\\nb\""},  // a payload may hold CRLF
      {"$-1\r\n", "nil"},
      {"*-1\r\n", "nil"},
      {"*0\r\n", "[]"},
      {"*2\r\n$1\r\n0\r\n*2\r\n$1\r\n7\r\n:8\r\n", "[\"0\", [\"7\", :8]]"},
      // Exactly at each limit.
      {"*1\r\n*3\r\n:1\r\n:2\r\n:3\r\n", "[[:1, :2, :3]]", kSmall},
      {"$57\r\n" + std::string(57, 'x') + "\r\n", "\"" + std::string(57, 'x') + "\"", kSmall},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {c.wire.size(), std::size_t{1}, std::size_t{3}}) {
      EXPECT_EQ(readIn(c.wire, step, c.limits), c.want) << text::Quote(c.wire) << " step " << step;
    }
  }
}

TEST(ReplyReader, RefusesWhatBreaksALimitOrTheProtocol) {
  struct Case {
    std::string wire, want;
    ReplyLimits limits = {};
  };
  const std::string big_bulk = "$3221225472\r\n";
  const Case cases[] = {
      // Announced beyond the limits: refused at the header, whatever follows.
      {big_bulk + std::string(100, 'x'),
       "redis: bulk string of 3221225472 bytes over the reply's limit of 524288 bytes"},
      {"*2147483647\r\n:1\r\n",
       "redis: array of 2147483647 elements over the reply's limit of 8192 elements and "
       "524288 bytes"},
      {"*9000\r\n",
       "redis: array of 9000 elements over the reply's limit of 8192 elements and "
       "524288 bytes"},
      // Each header within the limits, the reply as a whole not.
      {"*2\r\n$40\r\n" + std::string(40, 'x') + "\r\n$20\r\n",
       "redis: bulk string of 20 bytes over the reply's limit of 64 bytes", kSmall},
      {"*3\r\n*2\r\n:1\r\n:2\r\n*2\r\n",
       "redis: array of 2 elements over the reply's limit of 4 elements and 64 bytes", kSmall},
      {"*1\r\n*1\r\n*1\r\n", "redis: arrays nested over the limit of 2", kSmall},
      {"+" + std::string(70, 'x'), "redis: reply over the limit of 64 bytes", kSmall},
      // Twenty elements cannot fit in the 64 bytes, whatever the element limit.
      {"*20\r\n",
       "redis: array of 20 elements over the reply's limit of 100 elements and 64 bytes",
       {.max_bytes = 64, .max_elements = 100, .max_depth = 2}},
      // Not the protocol.
      {"%1\r\n", "redis: protocol error: unknown reply type 0x25"},
      {"+OK\n", "redis: protocol error: a line not ended by CRLF"},
      {"\r\n", "redis: protocol error: a line not ended by CRLF"},
      {":12a\r\n", "redis: protocol error: malformed integer"},
      {":\r\n", "redis: protocol error: malformed integer"},
      {":+1\r\n", "redis: protocol error: malformed integer"},
      {":99999999999999999999\r\n", "redis: protocol error: malformed integer"},
      {"$-2\r\n", "redis: protocol error: malformed bulk length"},
      {"$ 1\r\n", "redis: protocol error: malformed bulk length"},
      {"*x\r\n", "redis: protocol error: malformed array length"},
      {"$3\r\nabcX\r\n", "redis: protocol error: a bulk string not ended by CRLF"},
      {"$3\r\nabc\rX", "redis: protocol error: a bulk string not ended by CRLF"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {c.wire.size(), std::size_t{1}}) {
      EXPECT_EQ(readIn(c.wire, step, c.limits), c.want) << text::Quote(c.wire) << " step " << step;
    }
  }
}

TEST(ReplyReader, StopsAtTheEndOfOneReplyAndStartsAfreshAfterIt) {
  // Two replies that each use most of the limits: the second is not charged for the first.
  const std::string one = "*3\r\n:1\r\n:2\r\n$30\r\n" + std::string(30, 'y') + "\r\n";
  const std::string wire = one + one + "+O";
  ReplyReader reader(kSmall);
  std::string_view in = wire;
  for (int i = 0; i < 2; ++i) {
    auto r = reader.Read(in);
    ASSERT_TRUE(r && *r) << i;
    EXPECT_EQ((**r).elements.size(), 3u);
    EXPECT_FALSE(reader.Partial());
  }
  EXPECT_EQ(in, "+O");
  auto r = reader.Read(in);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(in.empty());
  EXPECT_TRUE(reader.Partial());
  std::string_view rest = "K\r\n";
  r = reader.Read(rest);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(show(**r), "+OK");

  // After an error the reader answers nothing more.
  std::string_view bad = "%\r\n+OK\r\n";
  EXPECT_FALSE(reader.Read(bad));
  std::string_view good = "+OK\r\n";
  EXPECT_FALSE(reader.Read(good));
}

TEST(ReplyReader, UnexpectedNamesWhatCameInstead) {
  auto read = [](std::string_view wire) {
    ReplyReader reader;
    auto r = reader.Read(wire);
    return r && *r ? **r : Reply{};
  };
  struct Case {
    std::string wire, want;
  };
  const Case cases[] = {
      {":0\r\n", "unexpected reply: integer 0 (want OK)"},
      {"*0\r\n", "unexpected reply: array of 0 (want OK)"},
      {"$-1\r\n", "unexpected reply: nil (want OK)"},
      {"$2\r\nOK\r\n", "unexpected reply: string of 2 bytes (want OK)"},
      {"+QUEUED\r\n", "unexpected reply: status \"QUEUED\" (want OK)"},
      {"-NOAUTH Authentication required.\r\n", "NOAUTH Authentication required."},
  };
  for (const auto& c : cases) EXPECT_EQ(Unexpected(read(c.wire), "OK").Text(), c.want) << c.wire;
}

}  // namespace
}  // namespace vek::redis
