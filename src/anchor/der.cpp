// Strict DER element reading and the few primitive types a timestamp reply needs.
#include "anchor/der.h"

#include <charconv>
#include <vector>

#include "base/text.h"

namespace vek::anchor::der {
namespace {

std::string tagName(std::uint8_t tag) {
  return text::Cat("0x", text::Hex(std::string_view(reinterpret_cast<const char*>(&tag), 1)));
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Decimal text of an arbitrary-size arc, base 10^9 limbs, least significant first.
struct BigDecimal {
  std::vector<std::uint32_t> limbs{0};
  void MulAdd(std::uint32_t mul, std::uint32_t add) {
    std::uint64_t carry = add;
    for (auto& l : limbs) {
      std::uint64_t v = std::uint64_t{l} * mul + carry;
      l = static_cast<std::uint32_t>(v % 1000000000);
      carry = v / 1000000000;
    }
    if (carry) limbs.push_back(static_cast<std::uint32_t>(carry));
  }
  // Requires *this >= v.
  void SubSmall(std::uint32_t v) {
    std::int64_t borrow = v;
    for (auto& l : limbs) {
      std::int64_t x = std::int64_t{l} - borrow;
      borrow = 0;
      if (x < 0) {
        x += 1000000000;
        borrow = 1;
      }
      l = static_cast<std::uint32_t>(x);
      if (!borrow) break;
    }
    while (limbs.size() > 1 && limbs.back() == 0) limbs.pop_back();
  }
  bool Below(std::uint32_t v) const { return limbs.size() == 1 && limbs[0] < v; }
  std::string String() const {
    std::string s = std::to_string(limbs.back());
    for (std::size_t i = limbs.size() - 1; i-- > 0;) {
      std::string part = std::to_string(limbs[i]);
      s.append(9 - part.size(), '0').append(part);
    }
    return s;
  }
};

}  // namespace

Result<Element> ReadElement(std::string_view& in) {
  std::size_t pos = 0;
  if (in.size() < 2) return Fail("der: truncated element");
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
  Element e;
  std::uint8_t id = byte(pos++);
  e.class_bits = id & 0xe0;
  e.number = id & 0x1f;
  if (e.number == 0x1f) {
    // High tag number form: base 128, minimal, at least 31, at most 28 bits.
    std::uint32_t n = 0;
    for (int digits = 0;; ++digits) {
      if (pos >= in.size()) return Fail("der: truncated tag");
      std::uint8_t b = byte(pos++);
      if (digits == 0 && b == 0x80) return Fail("der: non-minimal tag number");
      if (digits == 4) return Fail("der: tag number too large");
      n = (n << 7) | (b & 0x7f);
      if (!(b & 0x80)) break;
    }
    if (n < 0x1f) return Fail("der: non-minimal tag number");
    e.number = n;
  }
  if (pos >= in.size()) return Fail("der: truncated length");
  std::uint8_t lb = byte(pos++);
  std::size_t len = lb;
  if (lb == 0x80) return Fail("der: indefinite length");
  if (lb > 0x80) {
    std::size_t count = lb & 0x7f;
    if (count > 4) return Fail("der: length too large");
    if (in.size() - pos < count) return Fail("der: truncated length");
    if (byte(pos) == 0) return Fail("der: non-minimal length");
    len = 0;
    for (std::size_t i = 0; i < count; ++i) len = (len << 8) | byte(pos++);
    if (len < 0x80) return Fail("der: non-minimal length");
  }
  if (in.size() - pos < len) return Fail("der: length exceeds data");
  e.full = in.substr(0, pos + len);
  e.contents = in.substr(pos, len);
  in.remove_prefix(pos + len);
  return e;
}

Result<Element> Reader::Next() {
  if (rest_.empty()) return Fail("der: missing element");
  return ReadElement(rest_);
}

Result<Element> Reader::Expect(std::uint8_t tag) {
  auto e = Next();
  if (!e) return e;
  if (!e->Is(tag)) {
    std::uint8_t got = static_cast<std::uint8_t>(e->full.front());
    return Fail(text::Cat("der: unexpected tag ", tagName(got), ", want ", tagName(tag)));
  }
  return e;
}

Result<std::string_view> ParseBigInteger(const Element& e) {
  if (!e.Is(kInteger)) return Fail("der: not an INTEGER");
  std::string_view c = e.contents;
  if (c.empty()) return Fail("der: empty integer");
  if (c.size() > 1) {
    auto b0 = static_cast<std::uint8_t>(c[0]);
    auto b1 = static_cast<std::uint8_t>(c[1]);
    if ((b0 == 0x00 && !(b1 & 0x80)) || (b0 == 0xff && (b1 & 0x80))) {
      return Fail("der: integer not minimally encoded");
    }
  }
  return c;
}

Result<std::int64_t> ParseInt64(const Element& e) {
  auto c = ParseBigInteger(e);
  if (!c) return Fail(c.error());
  if (c->size() > 8) return Fail("der: integer too large");
  std::uint64_t v = (static_cast<std::uint8_t>((*c)[0]) & 0x80) ? ~std::uint64_t{0} : 0;
  for (char ch : *c) v = (v << 8) | static_cast<std::uint8_t>(ch);
  return static_cast<std::int64_t>(v);
}

Result<std::string_view> ParseBitString(const Element& e) {
  if (!e.Is(kBitString)) return Fail("der: not a BIT STRING");
  std::string_view c = e.contents;
  if (c.empty()) return Fail("der: empty BIT STRING");
  const auto unused = static_cast<std::uint8_t>(c[0]);
  const auto last = static_cast<std::uint8_t>(c.back());
  if (unused > 7 || (c.size() == 1 && unused != 0) || (last & ((1u << unused) - 1)) != 0) {
    return Fail("der: invalid BIT STRING padding");
  }
  return c.substr(1);
}

Result<Oid> Oid::Parse(const Element& e) {
  if (!e.Is(kObjectIdentifier)) return Fail("der: not an OBJECT IDENTIFIER");
  std::string_view c = e.contents;
  if (c.empty()) return Fail("der: empty object identifier");
  // Arcs are bounded (a 128-bit UUID arc takes 19 digits) so that printing one stays cheap.
  constexpr int kMaxArcDigits = 20;
  bool start = true;
  int digits = 0;
  for (char ch : c) {
    auto b = static_cast<std::uint8_t>(ch);
    if (start && b == 0x80) return Fail("der: non-minimal object identifier");
    if (++digits > kMaxArcDigits) return Fail("der: object identifier arc too large");
    start = !(b & 0x80);
    if (start) digits = 0;
  }
  if (!start) return Fail("der: truncated object identifier");
  Oid oid;
  oid.bytes_ = std::string(c);
  return oid;
}

Oid Oid::FromDotted(std::string_view dotted) {
  std::vector<std::uint64_t> arcs;
  while (!dotted.empty()) {
    std::size_t dot = dotted.find('.');
    std::string_view part = dotted.substr(0, dot);
    std::uint64_t v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    arcs.push_back(v);
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(dot + 1);
  }
  Oid oid;
  auto put = [&oid](std::uint64_t v) {
    char buf[10];
    int n = 0;
    do {
      buf[n++] = static_cast<char>(v & 0x7f);
      v >>= 7;
    } while (v);
    for (int i = n - 1; i >= 0; --i)
      oid.bytes_.push_back(static_cast<char>(buf[i] | (i ? 0x80 : 0)));
  };
  if (arcs.size() >= 2) put(arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return oid;
}

std::string Oid::String() const {
  std::string out;
  BigDecimal arc;
  bool first = true;
  for (char ch : bytes_) {
    auto b = static_cast<std::uint8_t>(ch);
    arc.MulAdd(128, b & 0x7f);
    if (b & 0x80) continue;
    if (first) {
      // Appended piece by piece: g++ 12 warns (-Wrestrict) on "literal" + string at -O3.
      if (arc.Below(40)) {
        out = "0.";
      } else if (arc.Below(80)) {
        arc.SubSmall(40);
        out = "1.";
      } else {
        arc.SubSmall(80);
        out = "2.";
      }
      out += arc.String();
      first = false;
    } else {
      out += '.';
      out += arc.String();
    }
    arc = BigDecimal{};
  }
  return out;
}

Status AppendElement(std::string& out, std::uint8_t tag, std::string_view contents) {
  std::uint64_t len = contents.size();
  if (len > 0xffffffffu) return Fail(text::Cat("der: contents of ", len, " bytes too long"));
  out.push_back(static_cast<char>(tag));
  if (len < 0x80) {
    out.push_back(static_cast<char>(len));
  } else {
    int count = len > 0xffffff ? 4 : len > 0xffff ? 3 : len > 0xff ? 2 : 1;
    out.push_back(static_cast<char>(0x80 | count));
    for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  }
  out.append(contents);
  return Ok();
}

Result<Time> ParseGeneralizedTime(const Element& e) {
  if (!e.Is(kGeneralizedTime)) return Fail("der: not a GeneralizedTime");
  std::string_view s = e.contents;
  auto bad = [&] { return Fail(text::Cat("der: invalid GeneralizedTime ", text::Quote(s))); };
  if (s.size() < 15 || !allDigits(s.substr(0, 14))) return bad();
  int year = num(s.substr(0, 4)), month = num(s.substr(4, 2)), day = num(s.substr(6, 2));
  int hour = num(s.substr(8, 2)), minute = num(s.substr(10, 2)), second = num(s.substr(12, 2));
  std::string_view rest = s.substr(14);
  std::int64_t frac_ns = 0;
  if (rest.front() == '.') {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    std::size_t digits = n - 1;
    if (digits == 0 || digits > 9 || rest[n - 1] == '0') return bad();
    frac_ns = num(rest.substr(1, digits));
    for (std::size_t i = digits; i < 9; ++i) frac_ns *= 10;
    rest.remove_prefix(n);
  }
  std::chrono::minutes offset{0};
  if (rest == "Z") {
  } else if (rest.size() == 5 && (rest[0] == '+' || rest[0] == '-') && allDigits(rest.substr(1))) {
    int oh = num(rest.substr(1, 2)), om = num(rest.substr(3, 2));
    if (oh > 23 || om > 59 || (oh == 0 && om == 0)) return bad();
    offset = std::chrono::minutes(oh * 60 + om);
    if (rest[0] == '-') offset = -offset;
  } else {
    return bad();
  }
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  std::chrono::sys_seconds secs = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
                                  std::chrono::minutes(minute) + std::chrono::seconds(second) -
                                  offset;
  // A point in nanoseconds spans the years 1678 to 2261.
  constexpr auto kEarliest =
      std::chrono::floor<std::chrono::seconds>(Time::min()) + std::chrono::seconds(1);
  constexpr auto kLatest =
      std::chrono::floor<std::chrono::seconds>(Time::max()) - std::chrono::seconds(1);
  if (secs < kEarliest || secs > kLatest) {
    return Fail(text::Cat("der: GeneralizedTime ", text::Quote(s), " out of range"));
  }
  return Time(secs) + std::chrono::nanoseconds(frac_ns);
}

}  // namespace vek::anchor::der
