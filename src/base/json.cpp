#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.h"
#include "base/text.h"

namespace vek::json {
namespace {

// Bytes written unescaped inside a string: printable ASCII except ", \, <, > and &.
constexpr std::array<bool, 128> MakeSafeSet() {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr auto kSafe = MakeSafeSet();

// The end of the run of plain string bytes from `pos`: the first quote, backslash, control
// character or non-ASCII byte, or the end. Sixteen bytes at a time where SSE2 is there.
std::size_t PlainRunEnd(std::string_view in, std::size_t pos) {
  const std::size_t n = in.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (pos + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + pos));
    // As signed bytes, both controls (below 0x20) and non-ASCII bytes are below 0x20.
    __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    int mask = _mm_movemask_epi8(stop);
    if (mask != 0)
      return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    pos += 16;
  }
#endif
  while (pos < n) {
    unsigned char c = static_cast<unsigned char>(in[pos]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++pos;
  }
  return pos;
}

// The character as the error texts show it: in single quotes, escaped like %q.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = text::Quote(std::string(1, static_cast<char>(c)));
  if (c >= 0x80) {
    std::string s;
    text::AppendRune(s, c);
    q = text::Quote(s);
  }
  return "'" + q.substr(1, q.size() - 2) + "'";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsPlainInteger(std::string_view raw, bool allow_minus) {
  std::size_t i = 0;
  if (!raw.empty() && raw[0] == '-') {
    if (!allow_minus) return false;
    i = 1;
  }
  if (i >= raw.size()) return false;
  for (; i < raw.size(); ++i) {
    if (!IsDigit(raw[i])) return false;
  }
  return true;
}

// A finite double from JSON number text; nullopt when it overflows.
std::optional<double> ParseDouble(std::string_view raw) {
  double v = 0;
  auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars also reports underflow; only a magnitude too large is an error.
    std::string s(raw);
    errno = 0;
    v = std::strtod(s.c_str(), nullptr);
    if (std::isinf(v)) return std::nullopt;
    return v;
  }
  if (res.ec != std::errc() || std::isinf(v)) return std::nullopt;
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Writer

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kSafe[b]) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(ascii::HexDigit(b >> 4));
          out.push_back(ascii::HexDigit(b));
      }
      ++i;
      start = i;
      continue;
    }
    text::Rune r = text::DecodeRune(s, i);
    if (r.r == text::kReplacementChar && r.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i += 1;
      start = i;
      continue;
    }
    if (r.r == 0x2028 || r.r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r.r == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (first_.back() == 0) out_.push_back(',');
    first_.back() = 0;
  }
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  first_.push_back(1);
}
void Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
}
void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  first_.push_back(1);
}
void Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
}
void Writer::Key(std::string_view name) {
  Separate();
  AppendString(out_, name);
  out_.push_back(':');
  after_key_ = true;
}
void Writer::String(std::string_view s) {
  Separate();
  AppendString(out_, s);
}
void Writer::Int(std::int64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::Uint(std::uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::Double(double v) {
  Separate();
  text::AppendFloatJSON(out_, v);
}
void Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}
void Writer::Null() {
  Separate();
  out_ += "null";
}
void Writer::Raw(std::string_view encoded) {
  Separate();
  out_ += encoded;
}
void Writer::StringList(std::span<const std::string> items) {
  BeginArray();
  for (const auto& s : items) String(s);
  EndArray();
}
void Writer::Write(const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          Bool(x);
        } else if constexpr (std::is_same_v<T, double>) {
          Double(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          String(x);
        } else if constexpr (std::is_same_v<T, Array>) {
          BeginArray();
          for (const auto& e : x) Write(e);
          EndArray();
        } else {
          BeginObject();
          for (const auto& [k, e] : x) {
            Key(k);
            Write(e);
          }
          EndObject();
        }
      },
      v.v);
}

// ---------------------------------------------------------------------------------------
// Reader

bool Reader::SyntaxError(std::string msg) {
  if (!syntax_) syntax_ = Error(std::move(msg));
  return false;
}

bool Reader::UnexpectedEnd() {
  hit_end_ = true;
  return SyntaxError("unexpected end of JSON input");
}

bool Reader::InvalidChar(std::string_view context) {
  if (pos_ >= in_.size()) return UnexpectedEnd();
  return SyntaxError("invalid character " + QuoteChar(static_cast<unsigned char>(in_[pos_])) +
                     " " + std::string(context));
}

void Reader::SkipSpace() {
  // Most calls stand at a value or a delimiter already: one comparison for them.
  if (pos_ < in_.size() && static_cast<unsigned char>(in_[pos_]) > ' ') return;
  while (pos_ < in_.size()) {
    char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool Reader::AtEnd() {
  SkipSpace();
  return pos_ >= in_.size();
}

void Reader::TrailingContent() { InvalidChar("after top-level value"); }

Reader::Token Reader::Peek() {
  if (syntax_) return Token::Invalid;
  SkipSpace();
  if (pos_ >= in_.size()) return Token::End;
  switch (in_[pos_]) {
    case 'n': return Token::Null;
    case 't': return Token::True;
    case 'f': return Token::False;
    case '"': return Token::String;
    case '[': return Token::Array;
    case '{': return Token::Object;
    default:
      if (in_[pos_] == '-' || IsDigit(in_[pos_])) return Token::Number;
      return Token::Invalid;
  }
}

std::string_view Reader::KindName(Token t) {
  switch (t) {
    case Token::Null: return "null";
    case Token::True:
    case Token::False: return "bool";
    case Token::Number: return "number";
    case Token::String: return "string";
    case Token::Array: return "array";
    case Token::Object: return "object";
    default: return "value";
  }
}

bool Reader::ReadLiteral() {
  if (syntax_) return false;
  SkipSpace();
  std::string_view word;
  switch (pos_ < in_.size() ? in_[pos_] : '\0') {
    case 'n': word = "null"; break;
    case 't': word = "true"; break;
    case 'f': word = "false"; break;
    default: return pos_ >= in_.size() ? UnexpectedEnd() : InvalidChar("looking for beginning of value");
  }
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ + i >= in_.size()) {
      pos_ = in_.size();
      return UnexpectedEnd();
    }
    if (in_[pos_ + i] != word[i]) {
      pos_ += i;
      return InvalidChar(std::string("in literal ") + std::string(word) + " (expecting " +
                         QuoteChar(static_cast<unsigned char>(word[i])) + ")");
    }
  }
  pos_ += word.size();
  return true;
}

bool Reader::ReadString(std::string& out) {
  out.clear();
  if (syntax_) return false;
  SkipSpace();
  if (pos_ >= in_.size()) return UnexpectedEnd();
  if (in_[pos_] != '"') return InvalidChar("looking for beginning of value");
  return ReadStringInto(&out);
}

bool Reader::ReadStringView(std::string_view& out) {
  if (syntax_) return false;
  SkipSpace();
  if (pos_ >= in_.size()) return UnexpectedEnd();
  if (in_[pos_] != '"') return InvalidChar("looking for beginning of value");
  if (ReadPlainString(out)) return true;
  std::string decoded;
  if (!ReadStringInto(&decoded)) return false;
  out = (decoded_ != nullptr ? *decoded_ : own_decoded_).Keep(std::move(decoded));
  return true;
}

bool Reader::ReadPlainString(std::string_view& out) {
  const std::size_t open = pos_;
  const std::size_t start = open + 1;
  std::size_t at = start;
  for (;;) {
    at = PlainRunEnd(in_, at);
    if (at >= in_.size()) break;
    const unsigned char c = static_cast<unsigned char>(in_[at]);
    if (c == '"') {
      out = in_.substr(start, at - start);
      pos_ = at + 1;
      return true;
    }
    if (c < 0x80) break;  // an escape or a control character
    text::Rune r = text::DecodeRune(in_, at);
    if (r.r == text::kReplacementChar && r.size == 1) break;  // ill-formed: decoded to U+FFFD
    at += r.size;
  }
  // Decoding, and any error, is ReadStringInto's, from the opening quote.
  pos_ = open;
  return false;
}

bool Reader::ReadStringInto(std::string* out) {
  ++pos_;  // opening quote
  const std::size_t n = in_.size();
  std::size_t start = pos_;
  for (;;) {
    pos_ = PlainRunEnd(in_, pos_);
    if (out) out->append(in_.data() + start, pos_ - start);
    if (pos_ >= n) return UnexpectedEnd();
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return InvalidChar("in string literal");
    if (c >= 0x80) {
      text::Rune r = text::DecodeRune(in_, pos_);
      if (r.r == text::kReplacementChar && r.size == 1) {
        if (out) text::AppendRune(*out, text::kReplacementChar);
        pos_ += 1;
      } else {
        if (out) out->append(in_.substr(pos_, r.size));
        pos_ += r.size;
      }
      start = pos_;
      continue;
    }
    // Escape sequence.
    ++pos_;
    if (pos_ >= n) return UnexpectedEnd();
    char e = in_[pos_];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return InvalidChar("in string escape code");
    }
    if (plain != 0) {
      if (out) out->push_back(plain);
      ++pos_;
      start = pos_;
      continue;
    }
    auto read_u4 = [&](std::size_t at, bool report) -> int {
      int v = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        if (at + k >= n) {
          if (report) {
            pos_ = n;
            UnexpectedEnd();
          }
          return -1;
        }
        int h = ascii::HexValue(in_[at + k]);
        if (h < 0) {
          if (report) {
            pos_ = at + k;
            InvalidChar("in \\u hexadecimal character escape");
          }
          return -1;
        }
        v = v * 16 + h;
      }
      return v;
    };
    int u = read_u4(pos_ + 1, true);
    if (u < 0) return false;
    pos_ += 5;  // 'u' and four digits
    char32_t rr = static_cast<char32_t>(u);
    if (rr >= 0xD800 && rr <= 0xDFFF) {
      char32_t combined = text::kReplacementChar;
      if (rr <= 0xDBFF && pos_ + 1 < n && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
        int lo = read_u4(pos_ + 2, false);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          combined = 0x10000 + ((rr - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          pos_ += 6;
        }
      }
      rr = combined;
    }
    if (out) text::AppendRune(*out, rr);
    start = pos_;
  }
}

bool Reader::ScanNumber() {
  const std::size_t n = in_.size();
  if (pos_ < n && in_[pos_] == '-') ++pos_;
  if (pos_ >= n) return UnexpectedEnd();
  if (in_[pos_] == '0') {
    ++pos_;
  } else if (IsDigit(in_[pos_])) {
    while (pos_ < n && IsDigit(in_[pos_])) ++pos_;
  } else {
    return InvalidChar("in numeric literal");
  }
  if (pos_ < n && in_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n) return UnexpectedEnd();
    if (!IsDigit(in_[pos_])) return InvalidChar("after decimal point in numeric literal");
    while (pos_ < n && IsDigit(in_[pos_])) ++pos_;
  }
  if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return UnexpectedEnd();
    if (!IsDigit(in_[pos_])) return InvalidChar("in exponent of numeric literal");
    while (pos_ < n && IsDigit(in_[pos_])) ++pos_;
  }
  return true;
}

bool Reader::ReadNumber(std::string_view& raw) {
  if (syntax_) return false;
  SkipSpace();
  std::size_t start = pos_;
  if (pos_ >= in_.size()) return UnexpectedEnd();
  if (in_[pos_] != '-' && !IsDigit(in_[pos_])) return InvalidChar("looking for beginning of value");
  if (!ScanNumber()) return false;
  raw = in_.substr(start, pos_ - start);
  return true;
}

bool Reader::EnterObject() { return EnterContainer(kObjectStart); }

bool Reader::EnterArray() { return EnterContainer(kArrayStart); }

bool Reader::EnterContainer(char open) {
  if (syntax_) return false;
  SkipSpace();
  if (pos_ >= in_.size()) return UnexpectedEnd();
  if (in_[pos_] != open) return InvalidChar("looking for beginning of value");
  if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) return SyntaxError("exceeded max depth");
  ++pos_;
  open_.push_back(open);
  return true;
}

bool Reader::CloseContainer() {
  ++pos_;
  open_.pop_back();
  return false;
}

// Up to a member's name: true at its opening quote, false at the closing brace or an error.
bool Reader::BeginMember() {
  if (syntax_) return false;
  SkipSpace();
  if (pos_ >= in_.size()) return UnexpectedEnd();
  if (in_[pos_] == '}') return CloseContainer();
  if (open_.back() == kObjectStart) {
    open_.back() = kObjectRest;
  } else {
    if (in_[pos_] != ',') return InvalidChar("after object key:value pair");
    ++pos_;
    SkipSpace();
    if (pos_ >= in_.size()) return UnexpectedEnd();
  }
  if (in_[pos_] != '"') return InvalidChar("looking for beginning of object key string");
  return true;
}

bool Reader::EndMemberName() {
  SkipSpace();
  if (pos_ >= in_.size()) return UnexpectedEnd();
  if (in_[pos_] != ':') return InvalidChar("after object key");
  ++pos_;
  return true;
}

bool Reader::NextMember(std::string& name) {
  if (!BeginMember()) return false;
  name.clear();
  if (!ReadStringInto(&name)) return false;
  return EndMemberName();
}

bool Reader::NextMember(std::string_view& name) {
  if (!BeginMember()) return false;
  if (!ReadPlainString(name)) {
    name_.clear();
    if (!ReadStringInto(&name_)) return false;
    name = name_;
  }
  return EndMemberName();
}

bool Reader::NextElement() {
  if (syntax_) return false;
  SkipSpace();
  if (pos_ >= in_.size()) return UnexpectedEnd();
  if (open_.back() == kArrayStart) {
    open_.back() = kArrayRest;
    if (in_[pos_] == ']') return CloseContainer();
    return true;
  }
  if (in_[pos_] == ']') return CloseContainer();
  if (in_[pos_] != ',') return InvalidChar("after array element");
  ++pos_;
  return true;
}

bool Reader::Skip() {
  if (syntax_) return false;
  const std::size_t base = open_.size();
  std::string_view name;
  bool need_value = true;
  for (;;) {
    if (need_value) {
      Token t = Peek();
      switch (t) {
        case Token::End: return UnexpectedEnd();
        case Token::Invalid: return InvalidChar("looking for beginning of value");
        case Token::Null:
        case Token::True:
        case Token::False:
          if (!ReadLiteral()) return false;
          need_value = false;
          break;
        case Token::Number: {
          std::string_view raw;
          if (!ReadNumber(raw)) return false;
          need_value = false;
          break;
        }
        case Token::String:
          if (!ReadStringInto(nullptr)) return false;
          need_value = false;
          break;
        case Token::Object:
          if (!EnterObject()) return false;
          need_value = NextMember(name);
          if (!ok()) return false;
          break;
        case Token::Array:
          if (!EnterArray()) return false;
          need_value = NextElement();
          if (!ok()) return false;
          break;
      }
      continue;
    }
    if (open_.size() == base) return true;
    const bool in_object = open_.back() == kObjectStart || open_.back() == kObjectRest;
    need_value = in_object ? NextMember(name) : NextElement();
    if (!ok()) return false;
  }
}

bool Reader::SkipRaw(std::string_view& raw) {
  if (syntax_) return false;
  SkipSpace();
  std::size_t start = pos_;
  if (!Skip()) return false;
  raw = in_.substr(start, pos_ - start);
  return true;
}

void Reader::TypeMismatch(std::string_view got, std::string_view record, std::string_view field,
                          std::string_view type) {
  if (type_error_) return;
  std::string msg = "json: cannot unmarshal ";
  msg.append(got);
  if (field.empty()) {
    msg.append(" into value of type ").append(type);
  } else {
    msg.append(" into field ").append(record).append(".").append(field).append(" of type ").append(type);
  }
  type_error_ = Error(std::move(msg));
}

void Reader::NumberMismatch(std::string_view raw, std::string_view record, std::string_view field,
                            std::string_view type) {
  TypeMismatch("number " + std::string(raw), record, field, type);
}

Status Reader::Finish() const {
  if (syntax_) return Fail(*syntax_);
  if (type_error_) return Fail(*type_error_);
  return Ok();
}

// ---------------------------------------------------------------------------------------
// Name matching under simple case folding. Known names are ASCII; besides ASCII letters
// only two code points fold onto ASCII letters: U+212A KELVIN SIGN (k) and U+017F LATIN
// SMALL LETTER LONG S (s).

bool NameMatches(std::string_view member, std::string_view known) {
  std::size_t i = 0;
  for (char k : known) {
    if (i >= member.size()) return false;
    unsigned char c = static_cast<unsigned char>(member[i]);
    const char lk = ascii::ToLower(k);
    if (c < 0x80) {
      if (ascii::ToLower(static_cast<char>(c)) != lk) return false;
      ++i;
      continue;
    }
    text::Rune r = text::DecodeRune(member, i);
    if (r.r == 0x212A && lk == 'k') {
      i += r.size;
      continue;
    }
    if (r.r == 0x17F && lk == 's') {
      i += r.size;
      continue;
    }
    return false;
  }
  return i == member.size();
}

// ---------------------------------------------------------------------------------------
// Field decoders

namespace {

// For a token that is not what the field takes: record the type error and skip the value.
void Mismatch(Reader& r, Reader::Token t, Field f, std::string_view type) {
  if (t == Reader::Token::Invalid || t == Reader::Token::End) {
    r.Skip();  // reports the syntax error
    return;
  }
  r.TypeMismatch(Reader::KindName(t), f.record, f.name, type);
  r.Skip();
}

}  // namespace

void Decode(Reader& r, std::string& out, Field f) {
  Reader::Token t = r.Peek();
  if (t == Reader::Token::String) {
    r.ReadString(out);
  } else if (t == Reader::Token::Null) {
    r.ReadLiteral();
  } else {
    Mismatch(r, t, f, "string");
  }
}

void Decode(Reader& r, std::string_view& out, Field f) {
  Reader::Token t = r.Peek();
  if (t == Reader::Token::String) {
    r.ReadStringView(out);
  } else if (t == Reader::Token::Null) {
    r.ReadLiteral();
  } else {
    Mismatch(r, t, f, "string");
  }
}

void Decode(Reader& r, std::int64_t& out, Field f) {
  Reader::Token t = r.Peek();
  if (t == Reader::Token::Null) {
    r.ReadLiteral();
    return;
  }
  if (t != Reader::Token::Number) return Mismatch(r, t, f, "int64");
  std::string_view raw;
  if (!r.ReadNumber(raw)) return;
  std::int64_t v = 0;
  auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (!IsPlainInteger(raw, true) || res.ec != std::errc() || res.ptr != raw.data() + raw.size()) {
    r.NumberMismatch(raw, f.record, f.name, "int64");
    return;
  }
  out = v;
}

void Decode(Reader& r, std::uint64_t& out, Field f) {
  Reader::Token t = r.Peek();
  if (t == Reader::Token::Null) {
    r.ReadLiteral();
    return;
  }
  if (t != Reader::Token::Number) return Mismatch(r, t, f, "uint64");
  std::string_view raw;
  if (!r.ReadNumber(raw)) return;
  std::uint64_t v = 0;
  auto res = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (!IsPlainInteger(raw, false) || res.ec != std::errc() || res.ptr != raw.data() + raw.size()) {
    r.NumberMismatch(raw, f.record, f.name, "uint64");
    return;
  }
  out = v;
}

void Decode(Reader& r, double& out, Field f) {
  Reader::Token t = r.Peek();
  if (t == Reader::Token::Null) {
    r.ReadLiteral();
    return;
  }
  if (t != Reader::Token::Number) return Mismatch(r, t, f, "float64");
  std::string_view raw;
  if (!r.ReadNumber(raw)) return;
  auto v = ParseDouble(raw);
  if (!v) {
    r.NumberMismatch(raw, f.record, f.name, "float64");
    return;
  }
  out = *v;
}

void Decode(Reader& r, bool& out, Field f) {
  Reader::Token t = r.Peek();
  if (t == Reader::Token::True || t == Reader::Token::False) {
    if (r.ReadLiteral()) out = t == Reader::Token::True;
  } else if (t == Reader::Token::Null) {
    r.ReadLiteral();
  } else {
    Mismatch(r, t, f, "bool");
  }
}

void Decode(Reader& r, std::vector<std::string>& out, Field f) {
  Reader::Token t = r.Peek();
  if (t == Reader::Token::Null) {
    if (r.ReadLiteral()) out.clear();
    return;
  }
  if (t != Reader::Token::Array) return Mismatch(r, t, f, "[]string");
  if (!r.EnterArray()) return;
  // Elements are decoded over the list's existing entries, which a repeated member reuses.
  std::size_t i = 0;
  while (r.NextElement()) {
    if (i >= out.size()) {
      // Lists in receipts are short: room for a few at once rather than growing 1, 2, 4.
      if (out.capacity() < 4) out.reserve(4);
      out.emplace_back();
    }
    Decode(r, out[i], f);
    if (!r.ok()) return;
    ++i;
  }
  if (r.ok()) out.resize(i);
}

void Decode(Reader& r, Value& out, Field f) {
  Reader::Token t = r.Peek();
  switch (t) {
    case Reader::Token::Null:
      if (r.ReadLiteral()) out.v = nullptr;
      return;
    case Reader::Token::True:
    case Reader::Token::False:
      if (r.ReadLiteral()) out.v = t == Reader::Token::True;
      return;
    case Reader::Token::Number: {
      std::string_view raw;
      if (!r.ReadNumber(raw)) return;
      auto v = ParseDouble(raw);
      if (!v) {
        r.NumberMismatch(raw, f.record, f.name, "float64");
        out.v = nullptr;
        return;
      }
      out.v = *v;
      return;
    }
    case Reader::Token::String: {
      std::string s;
      if (r.ReadString(s)) out.v = std::move(s);
      return;
    }
    case Reader::Token::Array: {
      Array a;
      if (!r.EnterArray()) return;
      while (r.NextElement()) {
        a.emplace_back();
        Decode(r, a.back(), f);
        if (!r.ok()) return;
      }
      if (r.ok()) out.v = std::move(a);
      return;
    }
    case Reader::Token::Object: {
      Object o;
      if (!r.EnterObject()) return;
      std::string name;
      while (r.NextMember(name)) {
        Value v;
        Decode(r, v, f);
        if (!r.ok()) return;
        o.insert_or_assign(name, std::move(v));
      }
      if (r.ok()) out.v = std::move(o);
      return;
    }
    default:
      r.Skip();
      return;
  }
}

void Decode(Reader& r, Object& out, Field f) {
  Reader::Token t = r.Peek();
  if (t == Reader::Token::Null) {
    if (r.ReadLiteral()) out.clear();
    return;
  }
  if (t != Reader::Token::Object) return Mismatch(r, t, f, "map[string]interface {}");
  if (!r.EnterObject()) return;
  std::string name;
  while (r.NextMember(name)) {
    Value v;
    Decode(r, v, f);
    if (!r.ok()) return;
    out.insert_or_assign(name, std::move(v));
  }
}

void DecodeRaw(Reader& r, std::string& out) {
  std::string_view raw;
  if (r.SkipRaw(raw)) out.assign(raw);
}

void DecodeRaw(Reader& r, std::string_view& out) {
  std::string_view raw;
  if (r.SkipRaw(raw)) out = raw;
}

std::size_t DecodedStrings::HeapBytes() const {
  // A list node: the link and the string record, rounded up by the allocator.
  constexpr std::size_t kNode = sizeof(void*) + sizeof(std::string) + 16;
  std::size_t n = 0;
  for (const std::string& s : kept_) {
    n += kNode;
    if (s.capacity() > std::string().capacity()) n += s.capacity() + 1;
  }
  return n;
}

}  // namespace vek::json
