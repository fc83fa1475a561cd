// Signing, key encodings and the assembly of receipts and bundles from their records.
#include "mint/mint.h"

#include <crypto++/osrng.h>
#include <crypto++/xed25519.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstring>
#include <exception>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "receipt/compact.h"
#include "receipt/rules.h"
#include "verify/ed25519.h"

namespace vek::mint {

struct KeyPair::impl {
  Bytes32 seed{};
  Bytes32 pub{};
  std::string did;
  CryptoPP::ed25519::Signer signer;
};

namespace {

std::string_view asChars(const Bytes32& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void randomBytes(unsigned char* out, int n) {
  if (RAND_bytes(out, n) != 1) {
    // The system generator failing is not something to mint keys around.
    std::terminate();
  }
}

// Pads a base64url part to a multiple of four with "=".
void pad(std::string& part) {
  while (part.size() % 4 != 0) part.push_back('=');
}

// Refuses encrypted PEM instead of prompting on the terminal.
int noPassword(char*, int, int, void*) { return 0; }

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

KeyPair KeyPair::Generate() {
  Bytes32 seed;
  randomBytes(seed.data(), static_cast<int>(seed.size()));
  return *FromSeed(asChars(seed));
}

Result<KeyPair> KeyPair::FromSeed(std::string_view seed) {
  if (seed.size() != 32) return Fail(text::Cat("ed25519 seed must be 32 bytes, got ", seed.size()));
  auto p = std::make_shared<impl>();
  std::memcpy(p->seed.data(), seed.data(), 32);
  try {
    p->signer = CryptoPP::ed25519::Signer(p->seed.data());
  } catch (const std::exception& e) {
    return Fail(text::Cat("ed25519 key: ", e.what()));
  }
  const auto& priv = static_cast<const CryptoPP::ed25519PrivateKey&>(p->signer.GetPrivateKey());
  std::memcpy(p->pub.data(), priv.GetPublicKeyBytePtr(), 32);
  p->did = DidKey(p->pub);
  return KeyPair(std::move(p));
}

Result<KeyPair> KeyPair::FromPEM(std::string_view pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail("ed25519 PEM: out of memory");
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
  if (!key) return Fail("ed25519 PEM: no readable unencrypted PRIVATE KEY block");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Fail("ed25519 PEM: the private key is not an Ed25519 key");
  }
  Bytes32 seed;
  std::size_t len = seed.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &len) != 1 || len != 32) {
    return Fail("ed25519 PEM: cannot read the raw private key");
  }
  return FromSeed(asChars(seed));
}

Result<std::string> KeyPair::ToPEM() const {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, p_->seed.data(), p_->seed.size()));
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("ed25519 PEM: encoding failed");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

const Bytes32& KeyPair::Seed() const { return p_->seed; }
const Bytes32& KeyPair::PublicKey() const { return p_->pub; }
const std::string& KeyPair::DID() const { return p_->did; }

std::string KeyPair::Sign(std::string_view message) const {
  std::string sig(64, '\0');
  p_->signer.SignMessage(CryptoPP::NullRNG(),
                         reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size(),
                         reinterpret_cast<CryptoPP::byte*>(sig.data()));
  return sig;
}

std::string Base58Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Big-endian base-58 digits of the number, built by repeated multiply-and-add.
  std::vector<std::uint8_t> digits;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = static_cast<unsigned char>(bytes[i]);
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
      carry += static_cast<unsigned>(*it) << 8;
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.insert(digits.begin(), static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto d : digits) out.push_back(kAlphabet[d]);
  return out;
}

std::string DidKey(const Bytes32& public_key) {
  std::string payload = "\xed\x01";
  payload.append(asChars(public_key));
  return "did:key:z" + Base58Encode(payload);
}

std::string NewJti(std::string_view prefix) {
  std::array<std::uint8_t, 16> b;
  randomBytes(b.data(), static_cast<int>(b.size()));
  return text::Cat(prefix, text::Hex(b));
}

std::string EncodeDelegation(const types::DelegationReceipt& d) {
  std::string out;
  json::Writer w(out);
  auto str = [&](std::string_view k, std::string_view v) {
    w.Key(k);
    w.String(v);
  };
  auto optStr = [&](std::string_view k, const std::optional<std::string>& v) {
    if (v) str(k, *v);
  };
  w.BeginObject();
  str("iss", d.Iss);
  str("sub", d.Sub);
  str("aud", d.Aud);
  str("vek_v", d.VekV);
  str("vek_type", d.VekType);
  str("cmd", d.Cmd);
  w.Key("policy");
  types::Write(w, d.Policy);
  w.Key("nbf");
  w.Int(d.Nbf);
  if (d.Exp) {
    w.Key("exp");
    w.Int(*d.Exp);
  }
  w.Key("iat");
  w.Int(d.Iat);
  str("jti", d.Jti);
  optStr("prev_dr_hash", d.PrevDRHash);
  if (d.VekConsent) {
    w.Key("vek_consent");
    types::Write(w, *d.VekConsent);
  }
  optStr("vek_root_type", d.VekRootType);
  if (d.VekRegulatory) {
    w.Key("vek_regulatory");
    types::Write(w, *d.VekRegulatory);
  }
  if (d.VekStatusListIndex) {
    w.Key("vek_status_list_index");
    w.Uint(*d.VekStatusListIndex);
  }
  optStr("correlation_id", d.CorrelationID);
  if (!d.Budget.empty()) {
    w.Key("budget");
    w.Raw(d.Budget);
  }
  w.EndObject();
  return out;
}

std::string EncodeInvocation(const types::InvocationReceipt& v) {
  std::string out;
  json::Writer w(out);
  auto str = [&](std::string_view k, std::string_view s) {
    w.Key(k);
    w.String(s);
  };
  auto optStr = [&](std::string_view k, const std::optional<std::string>& s) {
    if (s) str(k, *s);
  };
  w.BeginObject();
  str("iss", v.Iss);
  str("sub", v.Sub);
  str("vek_v", v.VekV);
  str("vek_type", v.VekType);
  str("cmd", v.Cmd);
  w.Key("args");
  w.Write(json::Value{v.Args});
  w.Key("dr_chain");
  w.StringList(v.DrChain);
  str("tool_server", v.ToolServer);
  w.Key("iat");
  w.Int(v.Iat);
  str("jti", v.Jti);
  optStr("result_hash", v.ResultHash);
  optStr("policy_evaluation", v.PolicyEvaluation);
  optStr("correlation_id", v.CorrelationID);
  w.EndObject();
  return out;
}

types::DelegationReceipt NewDelegation(std::string cmd, std::string sub, std::int64_t now) {
  types::DelegationReceipt d;
  d.Sub = std::move(sub);
  d.VekV = "4.0";
  d.VekType = "delegation-receipt";
  d.Cmd = std::move(cmd);
  d.Nbf = now - 60;
  d.Exp = now + 3600;
  d.Iat = now;
  d.Jti = NewJti("dr:");
  return d;
}

types::InvocationReceipt NewInvocation(std::string cmd, std::string sub, std::int64_t now) {
  types::InvocationReceipt v;
  v.Sub = std::move(sub);
  v.VekV = "4.0";
  v.VekType = "invocation-receipt";
  v.Cmd = std::move(cmd);
  v.Iat = now;
  v.Jti = NewJti("inv:");
  return v;
}

std::string SignJWS(const KeyPair& signer, std::string_view payload_json, const JwsKnobs& knobs) {
  std::string header_json;
  if (knobs.header) {
    header_json = *knobs.header;
  } else {
    json::Writer w(header_json);
    w.BeginObject();
    if (knobs.alg) {
      w.Key("alg");
      w.String(*knobs.alg);
    }
    w.Key("typ");
    w.String("JWT");
    w.EndObject();
  }
  std::string header = encoding::Base64URLEncode(header_json);
  std::string payload = encoding::Base64URLEncode(payload_json);
  if (knobs.payload_line_break) payload.insert(payload.size() / 2, "\n");
  if (knobs.pad_header) pad(header);
  if (knobs.pad_payload) pad(payload);
  std::string signing_input = header + "." + payload;

  std::string sig;
  if (knobs.signature) {
    sig = *knobs.signature;
  } else {
    sig = (knobs.sign_with != nullptr ? *knobs.sign_with : signer).Sign(signing_input);
    if (knobs.non_canonical_s) {
      unsigned carry = 0;
      for (std::size_t i = 0; i < 32; ++i) {
        carry += static_cast<unsigned char>(sig[32 + i]) + verify::edGroupOrder[i];
        sig[32 + i] = static_cast<char>(carry & 0xff);
        carry >>= 8;
      }
    }
    if (knobs.bad_signature) sig[0] = static_cast<char>(sig[0] ^ 0x01);
  }
  if (knobs.tampered_payload) {
    payload = encoding::Base64URLEncode(*knobs.tampered_payload);
    if (knobs.pad_payload) pad(payload);
  }
  std::string sig_part = encoding::Base64URLEncode(sig);
  if (knobs.pad_signature) pad(sig_part);
  return header + "." + payload + "." + sig_part;
}

std::string MintInvocation(const InvocationSpec& spec, std::span<const std::string> receipts) {
  if (spec.raw_payload) return SignJWS(*spec.issuer, *spec.raw_payload, spec.jws);
  types::InvocationReceipt claims = spec.claims;
  if (claims.Iss.empty()) claims.Iss = spec.issuer->DID();
  switch (spec.chain) {
    case Link::Auto:
      claims.DrChain = receipt::ChainReferences(receipts);
      break;
    case Link::Omit:
      claims.DrChain.clear();
      break;
    case Link::AsGiven:
      break;
  }
  return SignJWS(*spec.issuer, EncodeInvocation(claims), spec.jws);
}

types::ChainBundle MintChain(std::span<const DelegationSpec> receipts, const InvocationSpec& inv,
                             std::string bundle_version) {
  types::ChainBundle b;
  b.BundleVersion = std::move(bundle_version);
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    const DelegationSpec& spec = receipts[i];
    if (spec.raw_payload) {
      b.Receipts.push_back(SignJWS(*spec.issuer, *spec.raw_payload, spec.jws));
      continue;
    }
    types::DelegationReceipt claims = spec.claims;
    if (claims.Iss.empty()) claims.Iss = spec.issuer->DID();
    if (claims.Aud.empty()) {
      const KeyPair* next = i + 1 < receipts.size() ? receipts[i + 1].issuer : inv.issuer;
      claims.Aud = next->DID();
    }
    switch (spec.prev) {
      case Link::Auto:
        if (i == 0) {
          claims.PrevDRHash.reset();
        } else {
          claims.PrevDRHash = receipt::computeChainHash(b.Receipts[i - 1]);
        }
        break;
      case Link::Omit:
        claims.PrevDRHash.reset();
        break;
      case Link::AsGiven:
        break;
    }
    b.Receipts.push_back(SignJWS(*spec.issuer, EncodeDelegation(claims), spec.jws));
  }
  b.Invocation = MintInvocation(inv, b.Receipts);
  return b;
}

types::ChainBundle SimpleChain(std::span<const KeyPair> principals, std::string_view cmd,
                               std::string_view sub, std::int64_t now) {
  std::vector<DelegationSpec> specs(principals.size() - 1);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    specs[i].issuer = &principals[i];
    specs[i].claims = NewDelegation(std::string(cmd), std::string(sub), now);
  }
  InvocationSpec inv;
  inv.issuer = &principals.back();
  inv.claims = NewInvocation(std::string(cmd), std::string(sub), now);
  return MintChain(specs, inv);
}

std::string EncodeBundle(const types::ChainBundle& b) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("bundle_version");
  w.String(b.BundleVersion);
  w.Key("invocation");
  w.String(b.Invocation);
  w.Key("receipts");
  w.StringList(b.Receipts);
  w.EndObject();
  return out;
}

std::string EncodeVerifyRequest(const types::ChainBundle& b, bool include_timestamps) {
  std::string out = EncodeBundle(b);
  out.pop_back();
  out.append(include_timestamps ? ",\"include_timestamps\":true}"
                                : ",\"include_timestamps\":false}");
  return out;
}

std::string EncodeBundleHeader(const types::ChainBundle& b) {
  return encoding::Base64URLEncode(EncodeBundle(b));
}

}  // namespace vek::mint
