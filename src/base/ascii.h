// ASCII-only character helpers for protocol text (header names, hex digits, schemes). They
// never look at the locale and treat every byte outside ASCII as itself, so they are safe
// on untrusted bytes and agree on every machine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vek::ascii {

// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool IsHexDigit(char c) { return HexValue(c) >= 0; }

// The hexadecimal digit of the low four bits of `v`: lower case, as hashes and %x are
// written, or upper case, as percent-escapes are.
constexpr char HexDigit(unsigned v) { return "0123456789abcdef"[v & 15]; }
constexpr char HexDigitUpper(unsigned v) { return "0123456789ABCDEF"[v & 15]; }

// 'A'..'Z' to 'a'..'z'; every other byte unchanged.
constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
// 'a'..'z' to 'A'..'Z'; every other byte unchanged.
constexpr char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

// Equal when compared with ASCII letters folded to one case ("Content-Length" and
// "content-length"); other bytes must match exactly.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// True when `s` starts with `prefix`, letters compared as EqualFold does.
constexpr bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace vek::ascii
