// Argument values: times and durations as people write them, JSON records as the service
// reads them.
#include "cli/args.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <vector>

#include "base/text.h"

namespace vek::cli {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits only, within int64.
std::optional<std::int64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    int d = c - '0';
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool isObjectText(std::string_view text) {
  std::string_view t = Trim(text);
  return !t.empty() && t.front() == '{';
}

Status requireObject(std::string_view text, std::string_view what) {
  if (auto st = CheckSingleJSONValue(text); !st) return FailWrap(what, st.error());
  if (!isObjectText(text)) return Fail(text::Cat(what, ": must be a JSON object"));
  return Ok();
}

}  // namespace

Result<std::int64_t> ParseDuration(std::string_view s) {
  auto bad = [&] {
    return Fail(text::Cat("invalid duration ", text::Quote(s),
                          " (write seconds, or units such as 90s, 30m, 1h, 1h30m, 7d)"));
  };
  if (auto whole = parseDigits(s)) {
    if (*whole <= 0) return Fail(text::Cat("duration ", text::Quote(s), " must be positive"));
    return *whole;
  }
  std::int64_t total = 0;
  std::size_t i = 0;
  if (s.empty()) return bad();
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && isDigit(s[j])) ++j;
    if (j == i || j == s.size()) return bad();
    auto n = parseDigits(s.substr(i, j - i));
    if (!n) return bad();
    std::int64_t unit = 0;
    switch (s[j]) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        return bad();
    }
    if (*n > (kMax - total) / unit)
      return Fail(text::Cat("duration ", text::Quote(s), " is too long"));
    total += *n * unit;
    i = j + 1;
  }
  if (total <= 0) return Fail(text::Cat("duration ", text::Quote(s), " must be positive"));
  return total;
}

Result<std::int64_t> ParseTime(std::string_view s, std::int64_t now) {
  if (s == "now") return now;
  if (s.starts_with("now+") || s.starts_with("now-")) {
    auto d = ParseDuration(s.substr(4));
    if (!d) return FailWrap(text::Cat("invalid time ", text::Quote(s)), d.error());
    if (s[3] == '+') {
      if (now > 0 && *d > kMax - now)
        return Fail(text::Cat("time ", text::Quote(s), " is out of range"));
      return now + *d;
    }
    return now - *d;
  }
  if (auto v = parseDigits(s.starts_with('-') ? s.substr(1) : s))
    return s.starts_with('-') ? -*v : *v;
  // 2025-03-01T12:00:00Z
  if (s.size() == 20 && s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' &&
      s[16] == ':' && s[19] == 'Z') {
    auto field = [&](std::size_t pos, std::size_t len) { return parseDigits(s.substr(pos, len)); };
    auto y = field(0, 4), mo = field(5, 2), d = field(8, 2), h = field(11, 2), mi = field(14, 2),
         se = field(17, 2);
    if (y && mo && d && h && mi && se && *mo >= 1 && *mo <= 12 && *d >= 1 && *d <= 31 && *h <= 23 &&
        *mi <= 59 && *se <= 60) {
      std::tm tm{};
      tm.tm_year = static_cast<int>(*y - 1900);
      tm.tm_mon = static_cast<int>(*mo - 1);
      tm.tm_mday = static_cast<int>(*d);
      tm.tm_hour = static_cast<int>(*h);
      tm.tm_min = static_cast<int>(*mi);
      tm.tm_sec = static_cast<int>(*se);
      std::time_t t = ::timegm(&tm);
      // timegm normalises 31 February into March; a date that moved was not a date.
      if (tm.tm_mday == static_cast<int>(*d)) return static_cast<std::int64_t>(t);
    }
  }
  return Fail(text::Cat("invalid time ", text::Quote(s),
                        " (write seconds since the epoch, now, now+1h, now-30m or "
                        "2025-03-01T12:00:00Z)"));
}

std::string FormatTime(std::int64_t epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return text::Cat(epoch_seconds);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::string FormatRelative(std::int64_t t, std::int64_t now) {
  if (t == now) return "now";
  // Differences beyond a few thousand years are not worth exact arithmetic.
  constexpr std::int64_t kFar = std::int64_t{100000} * 365 * 86400;
  bool future = t > now;
  std::int64_t d;
  if ((future && t - kFar > now) || (!future && now - kFar > t)) {
    d = kFar;
  } else {
    d = future ? t - now : now - t;
  }
  std::string span;
  if (d >= 86400) {
    span = text::Cat(d / 86400, "d");
    if (d % 86400 / 3600 != 0) span += text::Cat(d % 86400 / 3600, "h");
  } else if (d >= 3600) {
    span = text::Cat(d / 3600, "h");
    if (d % 3600 / 60 != 0) span += text::Cat(d % 3600 / 60, "m");
  } else if (d >= 60) {
    span = text::Cat(d / 60, "m");
    if (d % 60 != 0) span += text::Cat(d % 60, "s");
  } else {
    span = text::Cat(d, "s");
  }
  return future ? "in " + span : span + " ago";
}

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Status CheckSingleJSONValue(std::string_view text) {
  json::Reader r(text);
  if (r.AtEnd()) return Fail("empty JSON text");
  r.Skip();
  if (r.ok() && !r.AtEnd()) r.TrailingContent();
  return r.Finish();
}

Result<types::Policy> DecodePolicyArg(std::string_view text) {
  if (auto st = requireObject(text, "policy"); !st) return std::unexpected(st.error());
  types::Policy p;
  auto st = json::DecodeStrict(
      text, p, [](json::Reader& r, types::Policy& out) { types::DecodePolicy(r, out); });
  if (!st) return FailWrap("policy", st.error());
  return p;
}

Status CheckPolicyMembers(std::string_view text) {
  // The members the service reads, matched as it matches them (letter case aside).
  static constexpr std::string_view kKnown[] = {
      "max_cost_usd",  "pii_access",        "write_access",        "max_calls",
      "allowed_tools", "allowed_resources", "allowed_data_classes"};
  json::Reader r(text);
  if (!r.EnterObject()) return Ok();  // not an object: DecodePolicyArg says so
  std::vector<std::string> unknown;
  std::string name;
  while (r.NextMember(name)) {
    bool known = std::any_of(std::begin(kKnown), std::end(kKnown),
                             [&](std::string_view k) { return json::NameMatches(name, k); });
    if (!known && std::find(unknown.begin(), unknown.end(), name) == unknown.end()) {
      unknown.push_back(name);
    }
    if (!r.Skip()) break;
  }
  if (unknown.empty()) return Ok();
  std::string names;
  for (const auto& u : unknown) names += (names.empty() ? "" : ", ") + text::Quote(u);
  std::string known_list;
  for (std::string_view k : kKnown) known_list += text::Cat(known_list.empty() ? "" : ", ", k);
  return Fail(text::Cat(unknown.size() == 1 ? "unknown member " : "unknown members ", names,
                        " (a policy has ", known_list, ")"));
}

Result<types::ConsentRecord> DecodeConsentArg(std::string_view text) {
  if (auto st = requireObject(text, "consent"); !st) return std::unexpected(st.error());
  types::DelegationReceipt d;
  // The record inside a receipt, so that it is read exactly as the verifier reads it.
  if (auto st = types::DecodeDelegationReceipt(text::Cat("{\"vek_consent\":", text, "}"), d); !st) {
    return FailWrap("consent", st.error());
  }
  return *d.VekConsent;
}

Result<types::RegulatoryMetadata> DecodeRegulatoryArg(std::string_view text) {
  if (auto st = requireObject(text, "regulatory"); !st) return std::unexpected(st.error());
  types::DelegationReceipt d;
  if (auto st = types::DecodeDelegationReceipt(text::Cat("{\"vek_regulatory\":", text, "}"), d);
      !st) {
    return FailWrap("regulatory", st.error());
  }
  return *d.VekRegulatory;
}

Result<json::Object> DecodeArgsArg(std::string_view text) {
  if (auto st = requireObject(text, "args"); !st) return std::unexpected(st.error());
  types::InvocationReceipt v;
  if (auto st = types::DecodeInvocationReceipt(text::Cat("{\"args\":", text, "}"), v); !st) {
    return FailWrap("args", st.error());
  }
  return v.Args;
}

}  // namespace vek::cli
