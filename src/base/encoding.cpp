#include "base/encoding.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/text.h"

namespace vek::encoding {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

Error IllegalAt(std::size_t pos) {
  return Error(text::Cat("illegal base64 data at input byte ", pos));
}

}  // namespace

Status Base64URLDecodeAppend(std::string_view in, std::string& out) {
  const std::size_t base = out.size();
  out.resize(base + in.size() / 4 * 3 + 3);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + base);
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  // Whole quanta of four characters while nothing but the alphabet comes; the first line
  // break or stray character ends this and the careful loop below takes over.
  while (i + 4 <= n) {
    std::int32_t a = kDecode[src[i]], b = kDecode[src[i + 1]], c = kDecode[src[i + 2]],
                 d = kDecode[src[i + 3]];
    if ((a | b | c | d) < 0) break;
    std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) |
                      (static_cast<std::uint32_t>(b) << 12) | (static_cast<std::uint32_t>(c) << 6) |
                      static_cast<std::uint32_t>(d);
    dst[0] = static_cast<unsigned char>(v >> 16);
    dst[1] = static_cast<unsigned char>(v >> 8);
    dst[2] = static_cast<unsigned char>(v);
    dst += 3;
    i += 4;
  }
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t count = 0;  // characters that carry data, from i on (i is a multiple of 4)
  for (; i < n; ++i) {
    unsigned char ch = src[i];
    if (ch == '\r' || ch == '\n') continue;
    std::int8_t v = kDecode[ch];
    if (v < 0) {
      out.resize(base + static_cast<std::size_t>(
                            dst - reinterpret_cast<unsigned char*>(out.data() + base)));
      return Fail(IllegalAt(i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      *dst++ = static_cast<unsigned char>((acc >> bits) & 0xFF);
    }
  }
  out.resize(base +
             static_cast<std::size_t>(dst - reinterpret_cast<unsigned char*>(out.data() + base)));
  if (count % 4 == 1) {
    // A lone trailing character cannot hold a whole byte.
    std::size_t pos = in.size();
    while (pos > 0 && (in[pos - 1] == '\r' || in[pos - 1] == '\n')) --pos;
    return Fail(IllegalAt(pos > 0 ? pos - 1 : 0));
  }
  return Ok();
}

Result<std::string_view> Base64URLDecodeReusing(std::string_view in, std::size_t max_chars,
                                                std::string& reused, std::string& outsized) {
  std::string& out = in.size() <= max_chars ? reused : outsized;
  out.clear();
  if (auto st = Base64URLDecodeAppend(in, out); !st) return std::unexpected(st.error());
  return std::string_view(out);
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
  auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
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
  // The one-shot SHA256() looks the algorithm up by name on every call; a digest fetched
  // once and a context kept per thread leave only the hashing itself.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct CtxHolder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~CtxHolder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local CtxHolder holder;
  unsigned int len = 0;
  if (md != nullptr && holder.ctx != nullptr && EVP_DigestInit_ex2(holder.ctx, md, nullptr) == 1 &&
      EVP_DigestUpdate(holder.ctx, data.data(), data.size()) == 1 &&
      EVP_DigestFinal_ex(holder.ctx, d.data(), &len) == 1 && len == d.size()) {
    return d;
  }
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

}  // namespace vek::encoding
