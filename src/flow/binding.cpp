// The binding rules: the target's path against cmd, a JSON-RPC body against args.
//
// The body is read where an attacker would make two readers disagree: every member that
// decides what is called must appear once and in its exact spelling (an upstream that
// matches names regardless of case, or keeps the last of two, must not see another call
// than the one checked here), and every compared text and number must mean one thing to
// every reader. Nothing is kept beyond the invocation's own args: memory stays within the
// body's size, which the caller bounds.
#include "flow/binding.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <span>
#include <vector>

#include "base/ascii.h"
#include "base/text.h"
#include "receipt/rules.h"

namespace vek::flow {
namespace {

using Token = json::Reader::Token;

// How much of a client's text a message shows.
constexpr std::size_t kShownBytes = 96;
// Arguments nested deeper than this are refused rather than compared.
constexpr int kMaxArgumentDepth = 32;

constexpr std::string_view kToolsCall = "tools/call";
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD in UTF-8

// s quoted, cut after kShownBytes (never inside a character) with its full length shown.
std::string show(std::string_view s) {
  if (s.size() <= kShownBytes) return text::Quote(s);
  std::size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return text::Cat(text::Quote(s.substr(0, cut)), "...[", s.size(), " bytes]");
}

// A JSON text as it stands, cut like show() but not quoted.
std::string showJSON(std::string_view raw) {
  if (raw.size() <= kShownBytes) return std::string(raw);
  std::size_t cut = kShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(raw[cut]) & 0xC0) == 0x80) --cut;
  return text::Cat(raw.substr(0, cut), "...[", raw.size(), " bytes]");
}

std::string showValue(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.Write(v);
  return showJSON(out);
}

// The tool the invocation names, when args.tool is a string.
const std::string* invokedTool(const types::InvocationReceipt& inv) {
  auto it = inv.Args.find("tool");
  return it == inv.Args.end() ? nullptr : it->second.AsString();
}

std::string toolNamed(const types::InvocationReceipt& inv) {
  const std::string* tool = invokedTool(inv);
  return tool ? text::Cat("tool ", show(*tool)) : std::string("no tool");
}

Status syntaxError(const json::Reader& r) {
  Status st = r.Finish();
  return Fail(text::Cat("the body is not one JSON value: ",
                        st ? std::string("unexpected end") : st.error().Text()));
}

// A text that decides the call: U+FFFD stands for bytes or surrogates that readers decode
// differently, so it is never taken as the same text as anything.
Status plainText(std::string_view what, std::string_view s) {
  if (s.find(kReplacement) == std::string_view::npos) return Ok();
  return Fail(text::Cat(what, " ", show(s),
                        " holds U+FFFD or an unpaired surrogate escape, which readers take "
                        "differently"));
}

// A number's value as an exact decimal: its significant digits and the power of ten of
// the first one, zero as no digits.
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
  bool operator==(const Decimal&) const = default;
};

Decimal exactDecimal(std::string_view raw) {
  Decimal d;
  std::size_t i = 0;
  if (i < raw.size() && raw[i] == '-') d.negative = true, ++i;
  std::int64_t point = 0;
  bool after_point = false;
  for (; i < raw.size() && raw[i] != 'e' && raw[i] != 'E'; ++i) {
    if (raw[i] == '.') {
      after_point = true;
      continue;
    }
    if (d.digits.empty() && raw[i] == '0') {
      if (after_point) --point;  // a leading zero after the point shifts the first digit
      continue;
    }
    d.digits.push_back(raw[i]);
    if (!after_point) ++point;
  }
  std::int64_t exp = 0;
  if (i < raw.size()) {
    ++i;
    bool neg = i < raw.size() && raw[i] == '-';
    if (i < raw.size() && (raw[i] == '-' || raw[i] == '+')) ++i;
    for (; i < raw.size(); ++i) exp = std::min<std::int64_t>(exp * 10 + (raw[i] - '0'), 1 << 30);
    if (neg) exp = -exp;
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) return Decimal{};  // zero, whatever its sign
  d.exponent = point + exp;
  return d;
}

// The number a raw JSON number holds, when a double holds exactly that number: otherwise
// a reader with wider numbers would see another value than the one compared.
std::optional<double> exactNumber(std::string_view raw) {
  double v = 0;
  auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (res.ec != std::errc() || res.ptr != raw.data() + raw.size()) return std::nullopt;
  if (!(exactDecimal(raw) == exactDecimal(text::FormatFloatJSON(v)))) return std::nullopt;
  return v;
}

// Reads the value at `r` and compares it with `want`. The error says what differs, below
// the argument the caller names.
Status matchValue(json::Reader& r, const json::Value& want, int depth) {
  if (depth > kMaxArgumentDepth) {
    return Fail(text::Cat("is nested deeper than ", kMaxArgumentDepth, " levels"));
  }
  const Status differs = Fail(std::string("differs"));
  switch (r.Peek()) {
    case Token::Null:
    case Token::True:
    case Token::False: {
      Token t = r.Peek();
      if (!r.ReadLiteral()) return syntaxError(r);
      if (t == Token::Null) return want.IsNull() ? Ok() : differs;
      const bool* b = want.AsBool();
      return b && *b == (t == Token::True) ? Ok() : differs;
    }
    case Token::Number: {
      std::string_view raw;
      if (!r.ReadNumber(raw)) return syntaxError(r);
      auto v = exactNumber(raw);
      if (!v)
        return Fail(text::Cat("holds ", showJSON(raw), ", which a double does not hold exactly"));
      const double* w = want.AsNumber();
      return w && *w == *v ? Ok() : differs;
    }
    case Token::String: {
      std::string s;
      if (!r.ReadString(s)) return syntaxError(r);
      if (auto st = plainText("holds the text", s); !st) return st;
      const std::string* w = want.AsString();
      return w && *w == s ? Ok() : differs;
    }
    case Token::Array: {
      const json::Array* w = want.AsArray();
      if (!w) return differs;
      if (!r.EnterArray()) return syntaxError(r);
      std::size_t i = 0;
      while (r.NextElement()) {
        if (i >= w->size()) return differs;
        if (auto st = matchValue(r, (*w)[i++], depth + 1); !st) return st;
      }
      if (!r.ok()) return syntaxError(r);
      return i == w->size() ? Ok() : differs;
    }
    case Token::Object: {
      const json::Object* w = want.AsObject();
      if (!w) return differs;
      if (!r.EnterObject()) return syntaxError(r);
      std::set<std::string_view> seen;  // keys of `want`: at most its size
      std::string name;
      while (r.NextMember(name)) {
        if (auto st = plainText("has the member", name); !st) return st;
        auto it = w->find(name);
        if (it == w->end()) return differs;
        if (!seen.insert(it->first).second) {
          return Fail(text::Cat("has the member ", show(name), " twice"));
        }
        if (auto st = matchValue(r, it->second, depth + 1); !st) return st;
      }
      if (!r.ok()) return syntaxError(r);
      return seen.size() == w->size() ? Ok() : differs;
    }
    default:
      (void)r.Skip();  // records the syntax error
      return syntaxError(r);
  }
}

// The members of one object that decide the call, each by its exact name. A member whose
// name equals one of them only under case folding, or that comes twice, is refused: a
// reader that folds names or keeps the last one would see another call.
struct Members {
  std::vector<std::optional<std::string_view>> raw;  // the exact JSON text, per known name
};

Status scanMembers(json::Reader& r, std::string_view where, std::span<const std::string_view> known,
                   Members& out) {
  out.raw.assign(known.size(), std::nullopt);
  if (!r.EnterObject()) return syntaxError(r);
  std::string name;
  while (r.NextMember(name)) {
    std::size_t i = 0;
    while (i < known.size() && name != known[i]) ++i;
    if (i == known.size()) {
      for (std::string_view k : known) {
        if (json::NameMatches(name, k)) {
          return Fail(text::Cat(where, " has the member ", show(name),
                                ", which readers that "
                                "ignore letter case take for ",
                                text::Quote(k)));
        }
      }
      if (!r.Skip()) return syntaxError(r);
      continue;
    }
    if (out.raw[i]) return Fail(text::Cat(where, " has the member ", text::Quote(name), " twice"));
    std::string_view raw;
    if (!r.SkipRaw(raw)) return syntaxError(r);
    out.raw[i] = raw;
  }
  if (!r.ok()) return syntaxError(r);
  return Ok();
}

constexpr std::string_view kEnvelope[] = {"method", "params", "jsonrpc", "id"};
constexpr std::string_view kParams[] = {"name", "arguments"};

// params.arguments against the invocation's args: every argument the call passes must be
// one the invocation names, with the same value. The invocation may name more (a cost
// estimate, the tool itself).
Status bindArguments(std::string_view raw, const types::InvocationReceipt& inv) {
  json::Reader r(raw);
  if (r.Peek() == Token::Null) return Ok();
  if (r.Peek() != Token::Object) return Fail("tools/call params.arguments is not an object");
  if (!r.EnterObject()) return syntaxError(r);
  std::set<std::string_view> seen;  // keys of the invocation's args
  std::string name;
  while (r.NextMember(name)) {
    if (auto st = plainText("tools/call has the argument", name); !st) return st;
    auto it = inv.Args.find(name);
    if (it == inv.Args.end()) {
      return Fail(text::Cat("tools/call passes the argument ", show(name),
                            ", which the invocation's args do not name"));
    }
    if (!seen.insert(it->first).second) {
      return Fail(text::Cat("tools/call passes the argument ", show(name), " twice"));
    }
    std::string_view value;
    json::Reader peek = r;
    if (!peek.SkipRaw(value)) return syntaxError(peek);
    if (auto st = matchValue(r, it->second, 1); !st) {
      return Fail(text::Cat("tools/call argument ", show(name), " ", st.error().Text(), ": ",
                            showJSON(value), " is called, the invocation names ",
                            showValue(it->second)));
    }
  }
  if (!r.ok()) return syntaxError(r);
  return Ok();
}

Status bindToolName(std::string_view name, const types::InvocationReceipt& inv) {
  const std::string* tool = invokedTool(inv);
  if (!tool) {
    return Fail(text::Cat("tools/call of ", show(name),
                          " under an invocation that names no tool (args.tool)"));
  }
  if (name != *tool) {
    return Fail(
        text::Cat("tools/call of ", show(name), ", but the invocation names ", toolNamed(inv)));
  }
  return Ok();
}

Status bindToolCall(std::optional<std::string_view> params, const types::InvocationReceipt& inv) {
  if (!params) return Fail("tools/call without params names no tool");
  json::Reader r(*params);
  if (r.Peek() != Token::Object) return Fail("tools/call params is not an object");
  Members m;
  if (auto st = scanMembers(r, "tools/call params", kParams, m); !st) return st;
  if (!m.raw[0]) return Fail("tools/call without params.name names no tool");
  json::Reader nr(*m.raw[0]);
  std::string name;
  if (nr.Peek() != Token::String || !nr.ReadString(name)) {
    return Fail(text::Cat("tools/call params.name is ", showJSON(*m.raw[0]), ", not a text"));
  }
  if (auto st = plainText("tools/call names the tool", name); !st) return st;
  if (auto st = bindToolName(name, inv); !st) return st;
  if (!m.raw[1]) return Ok();
  return bindArguments(*m.raw[1], inv);
}

// One JSON-RPC message (or anything else) at the reader. In a batch a tools/call is
// refused: one invocation authorizes one call.
Status bindMessage(json::Reader& r, const types::InvocationReceipt& inv, bool in_batch) {
  if (r.Peek() != Token::Object) return r.Skip() ? Ok() : syntaxError(r);
  Members m;
  if (auto st = scanMembers(r, "the JSON-RPC message", kEnvelope, m); !st) return st;
  if (!m.raw[0]) return Ok();  // not a request (a response, or no JSON-RPC at all)
  json::Reader mr(*m.raw[0]);
  std::string method;
  bool is_text = mr.Peek() == Token::String && mr.ReadString(method);
  if (is_text) {
    if (auto st = plainText("the JSON-RPC method", method); !st) return st;
  }
  if (is_text && method == kToolsCall) {
    if (in_batch) {
      return Fail(
          "the body is a JSON-RPC batch with a tools/call: one invocation authorizes "
          "one call");
    }
    return bindToolCall(m.raw[1], inv);
  }
  if (is_text && ascii::EqualFold(method, kToolsCall)) {
    return Fail(
        text::Cat("the JSON-RPC method ", show(method), " is tools/call in another letter case"));
  }
  if (invokedTool(inv)) {
    return Fail(text::Cat("the JSON-RPC method ", is_text ? show(method) : showJSON(*m.raw[0]),
                          " under an invocation that names ", toolNamed(inv),
                          ": it authorizes that tools/call only"));
  }
  return Ok();
}

Status bindBody(std::string_view body, const types::InvocationReceipt& inv) {
  if (!text::IsValidUtf8(body)) return Fail("the body is not valid UTF-8");
  json::Reader r(body);
  switch (r.Peek()) {
    case Token::End:
      return Ok();  // white space only: nothing is called
    case Token::Array: {
      if (!r.EnterArray()) return syntaxError(r);
      while (r.NextElement()) {
        if (auto st = bindMessage(r, inv, true); !st) return st;
      }
      if (!r.ok()) return syntaxError(r);
      break;
    }
    default:
      if (auto st = bindMessage(r, inv, false); !st) return st;
  }
  if (!r.ok()) return syntaxError(r);
  if (!r.AtEnd()) return Fail("the body holds more than one JSON value");
  return Ok();
}

Status bindParsedToolCall(const ToolCall& call, const types::InvocationReceipt& inv) {
  if (auto st = plainText("tools/call names the tool", call.name); !st) return st;
  if (auto st = bindToolName(call.name, inv); !st) return st;
  for (const auto& [name, value] : call.arguments) {
    auto it = inv.Args.find(name);
    if (it == inv.Args.end()) {
      return Fail(text::Cat("tools/call passes the argument ", show(name),
                            ", which the invocation's args do not name"));
    }
    if (!(it->second == value)) {
      return Fail(text::Cat("tools/call argument ", show(name), " differs: ", showValue(value),
                            " is called, the invocation names ", showValue(it->second)));
    }
  }
  return Ok();
}

// Whether a percent-decoded byte may stand in a bound path. A "/" or "\" written encoded,
// a "%" left after decoding and control characters mean different paths to different
// servers.
bool pathByteAllowed(unsigned char c) { return c >= 0x20 && c != 0x7f && c != '\\' && c != '%'; }

// The target's path, percent-decoded, when it names one path to every server: no dot or
// empty segments (which servers resolve or merge), nothing encoded that splits segments.
Result<std::string> boundPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path.empty() || path.front() != '/') {
    return Fail(text::Cat("the called target ", show(target), " is not a path"));
  }
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c == '%') {
      int hi = i + 2 < path.size() ? ascii::HexValue(path[i + 1]) : -1;
      int lo = hi >= 0 ? ascii::HexValue(path[i + 2]) : -1;
      if (lo < 0) return Fail(text::Cat("the called path ", show(path), " has a bad escape"));
      c = static_cast<unsigned char>(hi * 16 + lo);
      if (c == '/' || !pathByteAllowed(c)) {
        return Fail(text::Cat("the called path ", show(path), " encodes ", text::HexByte(c),
                              ", which servers decode differently"));
      }
      i += 2;
    } else if (!pathByteAllowed(c)) {
      return Fail(text::Cat("the called path ", show(path), " holds ", text::HexByte(c)));
    }
    decoded.push_back(static_cast<char>(c));
  }
  if (!text::IsValidUtf8(decoded)) {
    return Fail(text::Cat("the called path ", show(path), " is not UTF-8"));
  }
  for (std::size_t at = 1; at <= decoded.size();) {
    std::size_t end = std::min(decoded.find('/', at), decoded.size());
    std::string_view seg = std::string_view(decoded).substr(at, end - at);
    std::string_view bare = seg.substr(0, seg.find(';'));  // path parameters do not count
    bool last = end == decoded.size();
    if ((seg.empty() && !last) || bare == "." || bare == "..") {
      return Fail(text::Cat("the called path ", show(path),
                            " has empty or dot segments, which servers resolve differently"));
    }
    at = end + 1;
  }
  return decoded;
}

Status bindPath(const Call& call, const types::InvocationReceipt& inv) {
  if (!call.target) return Fail("the call's path is not known, and cmd binds the path");
  auto path = boundPath(*call.target);
  if (!path) return Fail(path.error());
  if (!receipt::cmdIsSubpath(inv.Cmd, *path)) {
    return Fail(text::Cat(call.method.empty() ? std::string() : std::string(call.method) + " ",
                          show(*path), " is called, but the invocation's cmd ", show(inv.Cmd),
                          " covers only itself and the paths below it"));
  }
  return Ok();
}

}  // namespace

Status BindCall(const Call& call, const types::InvocationReceipt& invocation,
                const BindingOptions& options) {
  if (options.cmd_binds_path) {
    if (auto st = bindPath(call, invocation); !st) return st;
  }
  if (call.body_cut || call.body.size() > options.max_body_bytes) {
    return Fail(text::Cat("the body is larger than the ", options.max_body_bytes,
                          " bytes that are checked"));
  }
  if (!call.body.empty()) {
    if (auto st = bindBody(call.body, invocation); !st) return st;
  }
  if (call.tool_call) return bindParsedToolCall(*call.tool_call, invocation);
  return Ok();
}

}  // namespace vek::flow
