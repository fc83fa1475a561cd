// RFC 8032 encoding rules in front of the Ed25519 arithmetic; all verification goes through here.
#include "verify/ed25519.h"

#include <crypto++/donna.h>

#include <exception>

namespace vek::verify {
namespace {

// -1 / 0 / 1 as the little-endian 32-byte numbers a and b compare.
int compareLE(const std::uint8_t* a, const std::uint8_t* b) {
  for (int i = 31; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// RFC 8032 5.1.3: the 255-bit y must be below p = 2^255 - 19, and the sign bit must not be
// set when x = 0, which happens exactly for y = 1 and y = p - 1.
bool canonicalPoint(const std::uint8_t* enc) {
  std::uint8_t y[32];
  for (int i = 0; i < 32; ++i) y[i] = enc[i];
  const bool sign = (y[31] & 0x80) != 0;
  y[31] &= 0x7f;
  static constexpr std::uint8_t kP[32] = {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  static constexpr std::uint8_t kPMinus1[32] = {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  static constexpr std::uint8_t kOne[32] = {1};
  if (compareLE(y, kP) >= 0) return false;
  if (sign && (compareLE(y, kOne) == 0 || compareLE(y, kPMinus1) == 0)) return false;
  return true;
}

}  // namespace

bool verifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                   std::string_view signature) {
  if (signature.size() != 64) return false;
  const auto* sig = reinterpret_cast<const std::uint8_t*>(signature.data());
  if (compareLE(sig + 32, edGroupOrder.data()) >= 0) return false;
  if (!canonicalPoint(key.data()) || !canonicalPoint(sig)) return false;
  // The arithmetic itself, without the Verifier object's key setup and message buffer copy:
  // the signature is already known to be exactly 64 bytes.
  try {
    return CryptoPP::Donna::ed25519_sign_open(
               reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size(), key.data(),
               sig) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vek::verify
