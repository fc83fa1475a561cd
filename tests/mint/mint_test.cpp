// The minting library: keys against RFC 8032 and OpenSSL's PEM, did:key identifiers against
// the resolver's decoder, payloads against the record decoders, and the chain links and
// knobs in the minted texts.
#include "mint/mint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/text.h"
#include "receipt/compact.h"
#include "resolver/did.h"
#include "support/temp_dir.h"
#include "verify/ed25519.h"
#include "verify/jws.h"

namespace vek::mint {
namespace {

std::string Unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string AsString(const Bytes32& b) { return {reinterpret_cast<const char*>(b.data()), 32}; }

KeyPair Seeded(int i) { return *KeyPair::FromSeed(std::string(32, static_cast<char>(i))); }

// Runs a shell command, returning its standard output; fails the test on a non-zero exit.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen " << cmd;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

using testsupport::TempDir;

TEST(KeyPairTest, SignsLikeRfc8032) {
  auto k =
      KeyPair::FromSeed(Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(text::Hex(k->PublicKey()),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(text::Hex(k->Sign("")),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
            "39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_FALSE(KeyPair::FromSeed("short").has_value());
  KeyPair g1 = KeyPair::Generate(), g2 = KeyPair::Generate();
  EXPECT_NE(g1.PublicKey(), g2.PublicKey());
  EXPECT_TRUE(verify::verifyEd25519(g1.PublicKey(), "msg", g1.Sign("msg")));
}

TEST(KeyPairTest, PemInteroperatesWithOpenSSL) {
  TempDir dir;
  // A key made by the openssl tool imports, and its public half matches OpenSSL's.
  Shell("openssl genpkey -algorithm ed25519 -out " + (dir / "a.pem"));
  std::ifstream in(dir / "a.pem");
  std::stringstream pem;
  pem << in.rdbuf();
  auto k = KeyPair::FromPEM(pem.str());
  ASSERT_TRUE(k.has_value()) << k.error().Text();
  std::string der = Shell("openssl pkey -in " + (dir / "a.pem") + " -pubout -outform DER");
  ASSERT_EQ(der.size(), 44u);
  EXPECT_EQ(der.substr(12), AsString(k->PublicKey()));

  // Ours reads back in OpenSSL and round-trips here.
  auto ours = Seeded(7).ToPEM();
  ASSERT_TRUE(ours.has_value());
  EXPECT_TRUE(ours->starts_with("-----BEGIN PRIVATE KEY-----\n"));
  std::ofstream((dir / "b.pem")) << *ours;
  der = Shell("openssl pkey -in " + (dir / "b.pem") + " -pubout -outform DER");
  EXPECT_EQ(der.substr(12), AsString(Seeded(7).PublicKey()));
  auto back = KeyPair::FromPEM(*ours);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Seed(), Seeded(7).Seed());

  // Encrypted keys and other key types are refused, without prompting for a password.
  Shell("openssl genpkey -algorithm ed25519 -aes256 -pass pass:x -out " + (dir / "c.pem") +
        " 2>/dev/null");
  std::ifstream enc((dir / "c.pem"));
  std::stringstream enc_pem;
  enc_pem << enc.rdbuf();
  EXPECT_FALSE(KeyPair::FromPEM(enc_pem.str()).has_value());
  Shell("openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 -out " + (dir / "d.pem"));
  std::ifstream ec((dir / "d.pem"));
  std::stringstream ec_pem;
  ec_pem << ec.rdbuf();
  auto r = KeyPair::FromPEM(ec_pem.str());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "ed25519 PEM: the private key is not an Ed25519 key");
  EXPECT_FALSE(KeyPair::FromPEM("not a pem").has_value());
}

TEST(DidKeyTest, Base58AndResolverRoundTrip) {
  EXPECT_EQ(Base58Encode("Hello World!"), "2NEpo7TZRRrLZSi2U");
  EXPECT_EQ(Base58Encode(std::string("\0\0\x01", 3)), "112");
  EXPECT_EQ(Base58Encode(""), "");
  for (int i = 0; i < 4; ++i) {
    KeyPair k = i == 0 ? KeyPair::Generate() : Seeded(i);
    EXPECT_TRUE(k.DID().starts_with("did:key:z6Mk")) << k.DID();
    auto decoded = resolver::resolveDidKey(k.DID());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(*decoded, k.PublicKey());
  }
}

TEST(PayloadTest, RecordsRoundTripThroughTheDecoders) {
  types::DelegationReceipt d = NewDelegation("/files/read", "user:alice", 1000);
  d.Iss = "did:key:zA";
  d.Aud = "did:key:zB";
  d.Policy.MaxCostUSD = 0.5;
  d.Policy.AllowedTools = {"read", "<b>"};
  d.PrevDRHash = "sha256:00";
  d.VekConsent = types::ConsentRecord{"click", "now", "", "h", "en"};
  d.VekRootType = "human";
  d.VekRegulatory = types::RegulatoryMetadata{};
  d.VekStatusListIndex = 0;
  d.CorrelationID = "c-1";
  d.Budget = R"({"usd": 1.50})";
  types::DelegationReceipt back;
  ASSERT_TRUE(types::DecodeDelegationReceipt(EncodeDelegation(d), back).has_value());
  EXPECT_EQ(back.Jti, d.Jti);
  EXPECT_TRUE(back.Jti.starts_with("dr:"));
  EXPECT_EQ(back.Nbf, 940);
  EXPECT_EQ(back.Exp, 4600);
  EXPECT_EQ(back.Policy.MaxCostUSD, 0.5);
  EXPECT_EQ(back.Policy.AllowedTools, d.Policy.AllowedTools);
  EXPECT_EQ(back.PrevDRHash, d.PrevDRHash);
  ASSERT_TRUE(back.VekConsent.has_value());
  EXPECT_EQ(back.VekConsent->Method, "click");
  EXPECT_TRUE(back.VekRegulatory.has_value());
  EXPECT_EQ(back.VekStatusListIndex, 0u);
  EXPECT_EQ(back.Budget, d.Budget);

  types::DelegationReceipt bare = NewDelegation("/c", "s", 0);
  bare.Exp.reset();
  std::string json = EncodeDelegation(bare);
  EXPECT_EQ(json.find("exp"), std::string::npos);
  EXPECT_EQ(json.find("prev_dr_hash"), std::string::npos);

  types::InvocationReceipt v = NewInvocation("/c", "s", 5);
  v.Args = {{"tool", json::Value{std::string("read")}}, {"n", json::Value{2.0}}};
  v.DrChain = {"a", "b"};
  types::InvocationReceipt vback;
  ASSERT_TRUE(types::DecodeInvocationReceipt(EncodeInvocation(v), vback).has_value());
  EXPECT_EQ(vback.Args, v.Args);
  EXPECT_EQ(vback.DrChain, v.DrChain);
  EXPECT_TRUE(vback.Jti.starts_with("inv:"));
}

TEST(MintChainTest, LinksAreFilledFromTheChain) {
  std::vector<KeyPair> p = {Seeded(1), Seeded(2), Seeded(3), Seeded(4)};
  types::ChainBundle b = SimpleChain(p, "/x", "sub", 100);
  ASSERT_EQ(b.Receipts.size(), 3u);
  types::InvocationReceipt inv;
  ASSERT_TRUE(receipt::decodeJWTPayload(b.Invocation, inv).has_value());
  EXPECT_EQ(inv.Iss, p[3].DID());
  for (std::size_t i = 0; i < 3; ++i) {
    types::DelegationReceipt r;
    ASSERT_TRUE(receipt::decodeJWTPayload(b.Receipts[i], r).has_value());
    EXPECT_EQ(r.Iss, p[i].DID());
    EXPECT_EQ(r.Aud, p[i + 1].DID());
    if (i == 0) {
      EXPECT_FALSE(r.PrevDRHash.has_value());
    } else {
      EXPECT_EQ(r.PrevDRHash, receipt::computeChainHash(b.Receipts[i - 1]));
    }
    EXPECT_EQ(inv.DrChain[i], receipt::computeChainHash(b.Receipts[i]));
    auto alg = receipt::decodeJWTHeader(b.Receipts[i]);
    ASSERT_TRUE(alg.has_value());
    EXPECT_EQ(*alg, "EdDSA");
  }
}

TEST(MintChainTest, KnobsBreakTheTextAsAsked) {
  KeyPair k = Seeded(9);
  auto parts = [](const std::string& c) { return receipt::SplitJWT(c); };
  auto sigOf = [&](const std::string& c) { return *encoding::Base64URLDecode(parts(c).part[2]); };
  auto signedOk = [&](const std::string& c) {
    auto p = parts(c);
    std::string input = c.substr(0, p.part[0].size() + 1 + p.part[1].size());
    return verify::verifyEd25519(k.PublicKey(), input, sigOf(c));
  };
  std::string good = SignJWS(k, "{}");
  EXPECT_TRUE(signedOk(good));
  EXPECT_EQ(*encoding::Base64URLDecode(parts(good).part[0]), R"({"alg":"EdDSA","typ":"JWT"})");

  JwsKnobs no_alg;
  no_alg.alg.reset();
  EXPECT_EQ(*encoding::Base64URLDecode(parts(SignJWS(k, "{}", no_alg)).part[0]),
            R"({"typ":"JWT"})");

  JwsKnobs bad;
  bad.bad_signature = true;
  EXPECT_FALSE(signedOk(SignJWS(k, "{}", bad)));

  JwsKnobs high_s;
  high_s.non_canonical_s = true;
  std::string s1 = sigOf(good), s2 = sigOf(SignJWS(k, "{}", high_s));
  EXPECT_EQ(s1.substr(0, 32), s2.substr(0, 32));
  EXPECT_NE(s1, s2);
  EXPECT_FALSE(verify::strictVerifyEd25519(s2).has_value());

  JwsKnobs tamper;
  tamper.tampered_payload = R"({"x":1})";
  std::string t = SignJWS(k, "{}", tamper);
  EXPECT_EQ(*encoding::Base64URLDecode(parts(t).part[1]), R"({"x":1})");
  EXPECT_FALSE(signedOk(t));

  JwsKnobs lf;
  lf.payload_line_break = true;
  std::string with_lf = SignJWS(k, R"({"a":"some payload"})", lf);
  EXPECT_NE(with_lf.find('\n'), std::string::npos);
  EXPECT_TRUE(signedOk(with_lf));

  JwsKnobs padded;
  padded.pad_signature = true;
  EXPECT_TRUE(SignJWS(k, "{}", padded).ends_with("=="));
}

TEST(BundleTest, EncodingsDecodeBack) {
  std::vector<KeyPair> p = {Seeded(1), Seeded(2)};
  types::ChainBundle b = SimpleChain(p, "/x", "sub", 100);
  types::VerifyRequest req;
  ASSERT_TRUE(types::DecodeVerifyRequest(EncodeVerifyRequest(b, true), false, req).has_value());
  EXPECT_TRUE(req.IncludeTimestamps);
  EXPECT_EQ(req.Bundle.Receipts, b.Receipts);
  EXPECT_EQ(req.Bundle.Invocation, b.Invocation);
  EXPECT_EQ(req.Bundle.BundleVersion, "4.0");
  ASSERT_TRUE(types::DecodeVerifyRequest(EncodeVerifyRequest(b, false), false, req).has_value());
  EXPECT_FALSE(req.IncludeTimestamps);

  std::string header = EncodeBundleHeader(b);
  EXPECT_EQ(header.find('='), std::string::npos);
  types::ChainBundle back;
  ASSERT_TRUE(types::DecodeChainBundle(*encoding::Base64URLDecode(header), back).has_value());
  EXPECT_EQ(back.Receipts, b.Receipts);
  EXPECT_EQ(back.Invocation, b.Invocation);
}

}  // namespace
}  // namespace vek::mint
