#include "types/types.h"

#include <gtest/gtest.h>

namespace vek::types {
namespace {

DelegationReceipt DecodeDR(std::string_view in) {
  DelegationReceipt d;
  auto st = DecodeDelegationReceipt(in, d);
  EXPECT_TRUE(st.has_value()) << in << ": " << (st ? "" : st.error().Text());
  return d;
}

bool DRFails(std::string_view in) {
  DelegationReceipt d;
  return !DecodeDelegationReceipt(in, d).has_value();
}

TEST(DecodeDelegationReceipt, NamesFoldNullsAndDuplicates) {
  auto d = DecodeDR(R"({"ISS":"did:key:a","\u017fub":"s","Aud":"b","exp":null,"nbf":null,
                        "policy":{"max_calls":1},"policy":{"pii_access":false},
                        "vek_root_type":"human","vek_root_type":null,"iss":"did:key:z",
                        "budget":{ "x" : [1, 2] },"unknown":[{}],"prev_dr_hash":""})");
  EXPECT_EQ(d.Iss, "did:key:z");  // exact match later in the object wins too
  EXPECT_EQ(d.Sub, "s");
  EXPECT_EQ(d.Aud, "b");
  EXPECT_FALSE(d.Exp.has_value());
  EXPECT_EQ(d.Nbf, 0);
  EXPECT_EQ(d.Policy.MaxCalls, 1u);  // a repeated record is decoded over the first
  EXPECT_EQ(d.Policy.PIIAccess, false);
  EXPECT_FALSE(d.VekRootType.has_value());
  EXPECT_EQ(d.Budget, R"({ "x" : [1, 2] })");
  ASSERT_TRUE(d.PrevDRHash.has_value());
  EXPECT_EQ(*d.PrevDRHash, "");
}

TEST(DecodeDelegationReceipt, PlainMembersIgnoreNull) {
  auto d = DecodeDR(R"({"iss":"a","iss":null,"policy":null,"exp":0})");
  EXPECT_EQ(d.Iss, "a");
  ASSERT_TRUE(d.Exp.has_value());
  EXPECT_EQ(*d.Exp, 0);
  EXPECT_FALSE(d.Policy.MaxCostUSD.has_value());
  auto n = DecodeDR("null");
  EXPECT_EQ(n.Iss, "");
}

TEST(DecodeDelegationReceipt, NumberAndKindRules) {
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {
      {R"({"nbf":1.5})", false},
      {R"({"nbf":"1"})", false},
      {R"({"nbf":1e3})", false},
      {R"({"nbf":-9223372036854775808})", true},
      {R"({"nbf":9223372036854775808})", false},
      {R"({"vek_status_list_index":18446744073709551615})", true},
      {R"({"vek_status_list_index":18446744073709551616})", false},
      {R"({"vek_status_list_index":-0})", false},
      {R"({"policy":{"max_calls":-1}})", false},
      {R"({"policy":{"max_cost_usd":0.5}})", true},
      {R"({"policy":{"allowed_tools":"read"}})", false},
      {R"({"policy":[]})", false},
      {R"({"iss":5})", false},
      {R"({"vek_consent":"yes"})", false},
      {R"([])", false},
      {R"({} {})", false},
      {"{}\n\t ", true},
      {R"({"iss":"\ud800"})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(!DRFails(c.in), c.ok) << c.in;
}

TEST(DecodeDelegationReceipt, IllFormedUtf8BecomesReplacement) {
  auto d = DecodeDR("{\"sub\":\"a\xff\"}");
  EXPECT_EQ(d.Sub, "a\xef\xbf\xbd");
}

// The claims the verifier reads are the receipt's own claims: the same inputs decode to the
// same values, or fail with the same text, whether into strings or into views.
TEST(DecodeDelegationClaims, SameAsTheReceipt) {
  const std::string inputs[] = {
      R"({"iss":"did:key:a","sub":"s\u00e9","aud":"did:key:b","vek_v":"4.0",
          "vek_type":"delegation-receipt","cmd":"/a/b","policy":{"allowed_tools":["x","y\n"]},
          "nbf":1,"exp":2,"iat":3,"jti":"dr:1","prev_dr_hash":"sha256:00",
          "vek_consent":{"method":"m","session_id":"s1"},"vek_root_type":"human",
          "vek_regulatory":{"frameworks":["f"],"risk_level":"low","retention_days":7},
          "vek_status_list_index":0,"correlation_id":"c","budget":{"b":[1]}})",
      R"({"ISS":"a","iss":"b","Iss":"c","\u0069ss":"d","vek_root_type":null,"prev_dr_hash":""})",
      "{\"cmd\":\"bad \xff byte\"}",
      R"({"iss":"a","iss":null})",
      "null",
      R"({"iss":1})",
      R"({"nbf":1.5})",
      R"({"iss":"a"} x)",
      R"({"iss":"a\x"})",
      R"({"iss":"a")",
  };
  for (const std::string& in : inputs) {
    DelegationReceipt want;
    Status want_st = DecodeDelegationReceipt(in, want);
    DelegationClaims got;
    Status got_st = DecodeDelegationClaims(in, got);
    ASSERT_EQ(got_st.has_value(), want_st.has_value()) << in;
    if (!want_st) {
      EXPECT_EQ(got_st.error().Text(), want_st.error().Text()) << in;
      continue;
    }
    EXPECT_EQ(got.Iss, want.Iss) << in;
    EXPECT_EQ(got.Sub, want.Sub) << in;
    EXPECT_EQ(got.Aud, want.Aud) << in;
    EXPECT_EQ(got.VekV, want.VekV) << in;
    EXPECT_EQ(got.VekType, want.VekType) << in;
    EXPECT_EQ(got.Cmd, want.Cmd) << in;
    EXPECT_EQ(got.Policy.AllowedTools, want.Policy.AllowedTools) << in;
    EXPECT_EQ(got.Nbf, want.Nbf) << in;
    EXPECT_EQ(got.Exp, want.Exp) << in;
    EXPECT_EQ(got.Iat, want.Iat) << in;
    EXPECT_EQ(got.Jti, want.Jti) << in;
    EXPECT_EQ(got.PrevDRHash, want.PrevDRHash) << in;
    EXPECT_EQ(got.VekConsent.has_value(), want.VekConsent.has_value()) << in;
    if (got.VekConsent) {
      EXPECT_EQ(got.VekConsent->SessionID, want.VekConsent->SessionID);
    }
    EXPECT_EQ(got.VekRootType, want.VekRootType) << in;
    EXPECT_EQ(got.VekRegulatory.has_value(), want.VekRegulatory.has_value()) << in;
    if (got.VekRegulatory) {
      EXPECT_EQ(got.VekRegulatory->Frameworks, want.VekRegulatory->Frameworks);
    }
    EXPECT_EQ(got.VekStatusListIndex, want.VekStatusListIndex) << in;
    EXPECT_EQ(got.CorrelationID, want.CorrelationID) << in;
    EXPECT_EQ(got.Budget, want.Budget) << in;
  }
}

TEST(DecodeInvocationReceipt, ArgsAreGenericAndMerge) {
  InvocationReceipt v;
  ASSERT_TRUE(DecodeInvocationReceipt(
      R"({"args":{"estimated_cost_usd":2,"tool":"read"},"args":{"x":[1]},"dr_chain":["a","b"]})",
      v));
  EXPECT_EQ(v.Args.size(), 3u);
  EXPECT_EQ(*v.Args.at("estimated_cost_usd").AsNumber(), 2.0);
  EXPECT_EQ(v.DrChain, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(DecodeInvocationReceipt(R"({"args":null})", v));
  EXPECT_TRUE(v.Args.empty());
}

TEST(DecodeVerifyRequest, BodyRules) {
  VerifyRequest q;
  ASSERT_TRUE(DecodeVerifyRequest(R"({"receipts":["a"],"invocation":"i"} trailing)", false, q));
  EXPECT_EQ(q.Bundle.Receipts.size(), 1u);
  EXPECT_FALSE(q.IncludeTimestamps);
  ASSERT_TRUE(DecodeVerifyRequest(R"({"INCLUDE_TIMESTAMPS":true})", false, q));
  EXPECT_TRUE(q.IncludeTimestamps);
  EXPECT_EQ(DecodeVerifyRequest("", false, q).error().Text(), "EOF");
  EXPECT_EQ(DecodeVerifyRequest("{\"receipts\":[", true, q).error().Text(),
            "http: request body too large");
  EXPECT_EQ(DecodeVerifyRequest(R"({"receipts":"x"})", false, q).error().Text(),
            "json: cannot unmarshal string into field verifyRequest.receipts of type []string");
}

TEST(DecodeChainBundle, TrailingContentFails) {
  ChainBundle b;
  EXPECT_TRUE(DecodeChainBundle(R"({"receipts":[],"invocation":""} )", b));
  EXPECT_FALSE(DecodeChainBundle(R"({"receipts":[]}x)", b));
}

TEST(EncodeResult, FailureVerdictBytes) {
  auto r = Invalid("CHAIN_BREAK", "receipt[1] prev_dr_hash mismatch: claimed \"<x>\" — ≠",
                   "Fix & retry.");
  EXPECT_EQ(EncodeResult(r),
            "{\"valid\":false,\"error\":{\"code\":\"CHAIN_BREAK\",\"message\":\"receipt[1] "
            "prev_dr_hash mismatch: claimed \\\"\\u003cx\\u003e\\\" — ≠\",\"suggestion\":\"Fix "
            "\\u0026 retry.\"}}\n");
}

TEST(EncodeResult, SuccessVerdictOmissionRules) {
  VerificationResult r;
  r.Valid = true;
  VerificationContext c;
  c.RootPrincipal = "did:key:zRoot";
  c.RootType = "";
  c.ConsentRecord = ConsentRecord{"ui", "t", "", "h", "en"};
  c.Regulatory = RegulatoryMetadata{};
  c.LeafPolicy.MaxCostUSD = 1e-7;
  c.LeafPolicy.AllowedTools = {"read"};
  c.ChainDepth = 3;
  c.SessionID = "";
  r.Context = c;
  r.Timestamps.push_back({0, false, "", "no timestamp token stored for this receipt"});
  r.Timestamps.push_back({1, true, "2025-03-01T12:34:56Z", ""});
  r.StoreWarnings.push_back("w");
  EXPECT_EQ(EncodeResult(r),
            "{\"valid\":true,\"context\":{\"root_principal\":\"did:key:zRoot\",\"root_type\":\"\","
            "\"consent_record\":{\"method\":\"ui\",\"timestamp\":\"t\",\"session_id\":\"\","
            "\"policy_hash\":\"h\",\"locale\":\"en\"},\"regulatory\":{\"frameworks\":null,"
            "\"risk_level\":\"\",\"retention_days\":0},\"leaf_policy\":{\"max_cost_usd\":1e-7,"
            "\"allowed_tools\":[\"read\"]},\"chain_depth\":3,\"session_id\":\"\"},"
            "\"timestamps\":[{\"index\":0,\"valid\":false,\"error\":\"no timestamp token stored "
            "for this receipt\"},{\"index\":1,\"valid\":true,\"time\":\"2025-03-01T12:34:56Z\"}],"
            "\"store_warnings\":[\"w\"]}\n");

  VerificationResult bare;
  bare.Valid = true;
  bare.Context = VerificationContext{};
  EXPECT_EQ(EncodeResult(bare),
            "{\"valid\":true,\"context\":{\"root_principal\":\"\",\"leaf_policy\":{},"
            "\"chain_depth\":0}}\n");
}

TEST(DecodeRegulatory, FrameworksNullVersusEmpty) {
  auto d = DecodeDR(R"({"vek_regulatory":{"frameworks":[]}})");
  ASSERT_TRUE(d.VekRegulatory && d.VekRegulatory->Frameworks);
  EXPECT_TRUE(d.VekRegulatory->Frameworks->empty());
  auto e = DecodeDR(R"({"vek_regulatory":{}})");
  ASSERT_TRUE(e.VekRegulatory);
  EXPECT_FALSE(e.VekRegulatory->Frameworks.has_value());
}

}  // namespace
}  // namespace vek::types
