#include "base/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/ascii.h"

namespace vek::text {
namespace {

struct Range {
  char32_t lo, hi;
};
constexpr Range kPrintable[] = {
#include "base/printable_table.inc"
};

void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out.push_back(ascii::HexDigit(r >> 4));
    out.push_back(ascii::HexDigit(r));
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out.push_back(ascii::HexDigit(r >> s));
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(ascii::HexDigit(r >> s));
  }
}

}  // namespace

Rune DecodeRune(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  std::size_t n = s.size() - pos;
  if (n == 0) return {kReplacementChar, 0};
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kReplacementChar, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 2) return {kReplacementChar, 1};
    unsigned char c1 = p[1];
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2)) return {kReplacementChar, 1};
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 2) return {kReplacementChar, 1};
    unsigned char c1 = p[1];
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2) || !cont(3)) return {kReplacementChar, 1};
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                  (p[3] & 0x3F)),
            4};
  }
  return {kReplacementChar, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.r == kReplacementChar && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.r == kReplacementChar && r.size == 1) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& rg) { return v < rg.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.r == kReplacementChar && r.size == 1) {
      out += "\\x";
      out.push_back(ascii::HexDigit(c >> 4));
      out.push_back(ascii::HexDigit(c));
      ++i;
      continue;
    }
    AppendEscapedRune(out, r.r, '"');
    i += r.size;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string QuoteRune(char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'');
  out.push_back('\'');
  return out;
}

namespace {

// The shortest decimal digits that read back to v (no sign, no trailing zeros) and the
// decimal exponent of the first digit: 123456789012345680000 is {"12345678901234568", 20}.
// The digits come from the scientific form: the fixed form of to_chars prefers the exact
// binary value when both are equally long, which adds digits that were never needed.
struct Shortest {
  char digits[24];
  std::size_t n = 0;
  int exp = 0;
  bool negative = false;
};

Shortest shortestDigits(double v) {
  Shortest s;
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    s.negative = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') s.digits[s.n++] = *p;
  }
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, s.exp);
  while (s.n > 1 && s.digits[s.n - 1] == '0') --s.n;
  return s;
}

// d.ddde<sign>XX: the exponent with at least `min_exp_digits` digits; a negative one
// always carries its sign, a positive one only when `plus` is set.
void appendScientific(std::string& out, const Shortest& s, int min_exp_digits) {
  if (s.negative) out.push_back('-');
  out.push_back(s.digits[0]);
  if (s.n > 1) {
    out.push_back('.');
    out.append(s.digits + 1, s.n - 1);
  }
  out.push_back('e');
  out.push_back(s.exp < 0 ? '-' : '+');
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, s.exp < 0 ? -s.exp : s.exp);
  for (auto k = res.ptr - buf; k < min_exp_digits; ++k) out.push_back('0');
  out.append(buf, res.ptr);
}

// The digits laid out around the decimal point: zeros up to the point for a large
// exponent, "0.000" before them for a negative one.
void appendPlain(std::string& out, const Shortest& s) {
  if (s.negative) out.push_back('-');
  const int n = static_cast<int>(s.n);
  if (s.exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-s.exp - 1), '0');
    out.append(s.digits, s.n);
  } else if (s.exp + 1 >= n) {
    out.append(s.digits, s.n);
    out.append(static_cast<std::size_t>(s.exp + 1 - n), '0');
  } else {
    out.append(s.digits, static_cast<std::size_t>(s.exp + 1));
    out.push_back('.');
    out.append(s.digits + s.exp + 1, static_cast<std::size_t>(n - s.exp - 1));
  }
}

}  // namespace

void AppendFloatJSON(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // JSON has no such numbers: writers that may hold one write it as text instead.
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
    return;
  }
  const Shortest s = shortestDigits(v);
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    appendScientific(out, s, 1);
  } else {
    appendPlain(out, s);
  }
}

std::string FormatFloatJSON(double v) {
  std::string out;
  AppendFloatJSON(out, v);
  return out;
}

std::string FormatFloatV(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const Shortest s = shortestDigits(v);
  std::string out;
  if (v != 0 && (s.exp < -4 || s.exp >= 6)) {
    appendScientific(out, s, 2);
  } else {
    appendPlain(out, s);
  }
  return out;
}

std::string FormatFixed2(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // snprintf rounds the exact binary value correctly (glibc).
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.2f", v);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string HexByte(std::uint8_t b) {
  std::string out = "0x";
  if (b >= 16) out.push_back(ascii::HexDigit(b >> 4));
  out.push_back(ascii::HexDigit(b));
  return out;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = ascii::HexDigit(bytes[i] >> 4);
    out[2 * i + 1] = ascii::HexDigit(bytes[i]);
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  return Hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size()));
}

bool PercentDecode(std::string_view s, std::string& out, std::size_t& bad_at) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    int hi = i + 2 < s.size() ? ascii::HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? ascii::HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      bad_at = i;
      return false;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::size_t FindBadEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !ascii::IsHexDigit(s[i + 1]) || !ascii::IsHexDigit(s[i + 2])) {
      return i;
    }
    i += 2;
  }
  return std::string_view::npos;
}

}  // namespace vek::text
