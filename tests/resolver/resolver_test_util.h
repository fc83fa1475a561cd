// Helpers for the resolver tests: a base58 encoder and made-up Ed25519 keys in their
// did:key and multibase forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "resolver/did.h"

namespace vek::resolver::testutil {

inline std::string Base58Encode(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == '\0') ++zeros;
  std::vector<int> digits;  // little-endian base 58
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    int carry = static_cast<unsigned char>(bytes[i]);
    for (int& d : digits) {
      carry += d * 256;
      d = carry % 58;
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(carry % 58);
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

// A made-up public key: 32 bytes derived from a seed (not a point check, just bytes).
inline PublicKey TestKey(int seed) {
  PublicKey k;
  for (std::size_t i = 0; i < k.size(); ++i) {
    k[i] = static_cast<std::uint8_t>(seed * 31 + static_cast<int>(i) * 7 + 1);
  }
  return k;
}

inline std::string MultibaseFor(const PublicKey& key) {
  std::string payload("\xed\x01", 2);
  payload.append(reinterpret_cast<const char*>(key.data()), key.size());
  return text::Cat("z", Base58Encode(payload));
}

inline std::string DidKeyFor(const PublicKey& key) { return "did:key:" + MultibaseFor(key); }

}  // namespace vek::resolver::testutil
