// Compact JWS texts: every failure text here is part of a verdict message.
#include "receipt/compact.h"

#include "base/ascii.h"
#include "base/json.h"
#include "base/text.h"

namespace vek::receipt {
namespace {

Status decodeHeaderJSON(std::string_view in, std::string& alg) {
  static constexpr std::array<std::string_view, 1> kNames = {"alg"};
  return json::DecodeStrict(in, alg, [](json::Reader& r, std::string& out) {
    json::DecodeObject(r, "jwtHeader", kNames, [&](std::size_t) {
      json::Decode(r, out, {"jwtHeader", "Alg"});
    });
  });
}

Status decodeJTIJSON(std::string_view in, std::string& jti) {
  static constexpr std::array<std::string_view, 1> kNames = {"jti"};
  return json::DecodeStrict(in, jti, [](json::Reader& r, std::string& out) {
    json::DecodeObject(r, "jtiPayload", kNames, [&](std::size_t) {
      json::Decode(r, out, json::Field{"jtiPayload", "jti"});
    });
  });
}

// Payloads of up to this many characters are decoded into one buffer per thread, which
// keeps that capacity; a larger one gets a buffer of its own, released with the call.
constexpr std::size_t kReusedPayloadChars = 16 * 1024;

template <class Record, class DecodeFn>
Status decodePayload(std::string_view compact, Record& out, DecodeFn decode) {
  JWTParts p = SplitJWT(compact);
  if (p.count != 3) return Fail(text::Cat("expected 3 dot-separated parts, got ", p.count));
  // The decoders copy what they keep, so the bytes are needed only during this call.
  thread_local std::string reused;
  std::string outsized;
  auto bytes = encoding::Base64URLDecodeReusing(p.part[1], kReusedPayloadChars, reused, outsized);
  if (!bytes) return FailWrap("base64 decode", bytes.error());
  if (auto s = decode(*bytes, out); !s) return FailWrap("JSON unmarshal", s.error());
  return Ok();
}

}  // namespace

JWTParts SplitJWT(std::string_view compact) {
  JWTParts p;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = p.count < 3 ? compact.find('.', start) : std::string_view::npos;
    std::string_view piece =
        compact.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (p.count < 3) p.part[p.count] = piece;
    ++p.count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return p;
}

Result<std::string> decodeJWTHeader(std::string_view compact) {
  JWTParts p = SplitJWT(compact);
  if (p.count != 3) return Fail(text::Cat("expected 3 dot-separated JWT parts, got ", p.count));
  auto bytes = encoding::Base64URLDecode(p.part[0]);
  if (!bytes) return FailWrap("JWT header base64 decode", bytes.error());
  std::string alg;
  if (auto s = decodeHeaderJSON(*bytes, alg); !s) {
    return FailWrap("JWT header JSON unmarshal", s.error());
  }
  return alg;
}

Status decodeJWTPayload(std::string_view compact, types::DelegationReceipt& out) {
  return decodePayload(compact, out, types::DecodeDelegationReceipt);
}

Status decodeJWTPayload(std::string_view compact, types::InvocationReceipt& out) {
  return decodePayload(compact, out, types::DecodeInvocationReceipt);
}

Status decodeJWTPayload(std::string_view compact, types::DelegationClaims& out) {
  JWTParts p = SplitJWT(compact);
  if (p.count != 3) return Fail(text::Cat("expected 3 dot-separated parts, got ", p.count));
  // The bytes go to the record, whose strings view them.
  auto bytes = encoding::Base64URLDecode(p.part[1]);
  if (!bytes) return FailWrap("base64 decode", bytes.error());
  if (auto s = types::DecodeDelegationClaims(std::move(*bytes), out); !s) {
    return FailWrap("JSON unmarshal", s.error());
  }
  return Ok();
}

Result<std::string> decodeInvocationJTI(std::string_view compact) {
  std::string jti;
  if (auto s = decodePayload(compact, jti, decodeJTIJSON); !s) return std::unexpected(s.error());
  return jti;
}

void ChainHashInto(const encoding::Sha256Digest& digest, std::array<char, kChainHashChars>& out) {
  constexpr std::string_view kPrefix = "sha256:";
  kPrefix.copy(out.data(), kPrefix.size());
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[7 + 2 * i] = ascii::HexDigit(digest[i] >> 4);
    out[8 + 2 * i] = ascii::HexDigit(digest[i]);
  }
}

std::string ChainHashText(const encoding::Sha256Digest& digest) {
  std::array<char, kChainHashChars> text;
  ChainHashInto(digest, text);
  return std::string(text.data(), text.size());
}

std::string computeChainHash(std::string_view compact) {
  return ChainHashText(encoding::Sha256(compact));
}

}  // namespace vek::receipt
