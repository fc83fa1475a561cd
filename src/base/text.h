// Text helpers for the service's messages: quoting, number formats, UTF-8 and concatenation.
// The formats follow the message conventions: %q quoting, shortest round-trip doubles,
// %.2f, %#x and lower-case hex.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace vek::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded code point and the number of bytes it took. Ill-formed input (a stray
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF, a truncated
// sequence) decodes as U+FFFD with size 1.
struct Rune {
  char32_t r;
  std::size_t size;
};
Rune DecodeRune(std::string_view s, std::size_t pos);
void AppendRune(std::string& out, char32_t r);
// Replaces every byte of an ill-formed sequence with U+FFFD.
std::string ToValidUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// s in double quotes with backslash escapes for the quote, the backslash and
// non-printable characters (the %q verb).
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);
// One character in single quotes, escaped like Quote (the %q verb of a character).
std::string QuoteRune(char32_t r);

// Shortest decimal that reads back to the same double, exponent form only below 1e-6 or
// from 1e21 (1e-7, 1e+21): the JSON number form.
std::string FormatFloatJSON(double v);
void AppendFloatJSON(std::string& out, double v);
// The %v form of a double: shortest digits, exponent form (with sign and at least two
// exponent digits) when the decimal exponent is below -4 or at least 6.
std::string FormatFloatV(double v);
// Exactly two decimals, correctly rounded (%.2f).
std::string FormatFixed2(double v);
// URL percent-decoding ("+" stays itself). On a "%" not followed by two hex digits it
// returns false and sets bad_at to that "%"'s offset.
bool PercentDecode(std::string_view s, std::string& out, std::size_t& bad_at);
// The offset of the first "%" in s not followed by two hex digits, or npos: the check of
// PercentDecode for texts that are passed on still encoded.
std::size_t FindBadEscape(std::string_view s);
// s with every byte that `keep` refuses written as "%" and two upper-case hex digits.
template <class Keep>
std::string PercentEncode(std::string_view s, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A byte as 0x and lower-case hex without leading zero (%#x).
std::string HexByte(std::uint8_t b);
// Lower-case hex of bytes (%x).
std::string Hex(std::span<const std::uint8_t> bytes);
std::string Hex(std::string_view bytes);

// Concatenation of strings and integers: Cat("receipt[", i, "] failed: ", err.Text()).
namespace internal {
inline void AppendPiece(std::string& out, std::string_view s) { out.append(s); }
inline void AppendPiece(std::string& out, const char* s) { out.append(s); }
inline void AppendPiece(std::string& out, const std::string& s) { out.append(s); }
inline void AppendPiece(std::string& out, char c) { out.push_back(c); }
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void AppendPiece(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace internal

template <class... Args>
std::string Cat(const Args&... args) {
  std::string out;
  (internal::AppendPiece(out, args), ...);
  return out;
}

}  // namespace vek::text
