#include "base/encoding.h"

#include <openssl/sha.h>

#include "base/text.h"

namespace vek::encoding {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

Error IllegalAt(std::size_t pos) {
  return Error(text::Cat("illegal base64 data at input byte ", pos));
}

}  // namespace

Status Base64URLDecodeAppend(std::string_view in, std::string& out) {
  out.reserve(out.size() + in.size() * 3 / 4 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t count = 0;  // characters that carry data
  for (std::size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\r' || c == '\n') continue;
    std::int8_t v = kDecode[c];
    if (v < 0) return Fail(IllegalAt(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (count % 4 == 1) {
    // A lone trailing character cannot hold a whole byte.
    std::size_t pos = in.size();
    while (pos > 0 && (in[pos - 1] == '\r' || in[pos - 1] == '\n')) --pos;
    return Fail(IllegalAt(pos > 0 ? pos - 1 : 0));
  }
  return Ok();
}

Result<std::string> Base64URLDecode(std::string_view in) {
  std::string out;
  if (auto st = Base64URLDecodeAppend(in, out); !st) return std::unexpected(st.error());
  return out;
}

std::string Base64URLEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = b(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

}  // namespace vek::encoding
