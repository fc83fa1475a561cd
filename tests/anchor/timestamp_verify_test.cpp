// Timestamp reply verification against replies signed by a real RFC 3161 signer (OpenSSL's
// TS API) and broken variants of them, with the exact error of each step.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "anchor/der.h"
#include "anchor/timestamp.h"
#include "anchor/timestamp_internal.h"
#include "anchor/tsa_fixture.h"
#include "base/encoding.h"

namespace vek::anchor {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace std::string_view_literals;
using testing::ReplyOptions;
using testing::TestTSA;
using testing::TSAAttrEdit;
using testing::TSACertSwap;
using testing::TSASigner;

const RootPool& rootPool() {
  static RootPool* pool = [] {
    auto* p = new RootPool();
    if (p->AddCertsFromPEM(TestTSA::Shared().RootPEM()) != 1) std::abort();
    return p;
  }();
  return *pool;
}

const encoding::Sha256Digest kDigest = encoding::Sha256("eyJhbGciOiJFZERTQSJ9.receipt.sig");

std::string wrap(std::uint8_t tag, std::string_view contents) {
  std::string out;
  EXPECT_TRUE(der::AppendElement(out, tag, contents));
  return out;
}

std::string oid(std::string_view dotted) {
  return wrap(der::kObjectIdentifier, der::Oid::FromDotted(dotted).Bytes());
}

// A granted TimeStampResp around a ContentInfo built from its parts.
std::string grantedReply(std::string_view content_type, std::string_view content) {
  std::string status = wrap(der::kSequence, "\x02\x01\x00"sv);
  std::string content_info =
      wrap(der::kSequence, oid(content_type) + wrap(der::kContext0, content));
  return wrap(der::kSequence, status + content_info);
}

TEST(TimestampVerifyTest, ValidRepliesYieldTheirGenTime) {
  struct Case {
    const char* name;
    ReplyOptions options;
  };
  ReplyOptions sha384_signer;
  sha384_signer.signer_digest = EVP_sha384();
  ReplyOptions sha512_signer;
  sha512_signer.signer_digest = EVP_sha512();
  ReplyOptions rsa;
  rsa.signer = TSASigner::kRsa;
  rsa.relabel_rsa_sha256 = true;
  ReplyOptions intermediate_first;
  intermediate_first.intermediate_first = true;
  ReplyOptions unknown_serial_signer_first;
  unknown_serial_signer_first.unknown_sid_serial = true;
  ReplyOptions mixed_eku;
  mixed_eku.cert_swap = TSACertSwap::kSignerMixedNonCriticalEku;
  ReplyOptions until_9999;
  until_9999.signer = TSASigner::kUntil9999;
  ReplyOptions no_signed_attrs;
  no_signed_attrs.no_signed_attrs = true;
  ReplyOptions any_eku_intermediate;
  any_eku_intermediate.cert_swap = TSACertSwap::kIntermediateAnyEku;
  const Case cases[] = {
      {"ecdsa-with-SHA256", {}},
      {"ecdsa-with-SHA384", sha384_signer},
      {"ecdsa-with-SHA512", sha512_signer},
      {"sha256WithRSAEncryption", rsa},
      {"no signed attributes: the TSTInfo itself is signed", no_signed_attrs},
      {"signer valid until 9999", until_9999},
      {"intermediate listed first, signer found by serial", intermediate_first},
      {"serial matches nothing, first certificate signed", unknown_serial_signer_first},
      // OpenSSL's own time-stamping purpose would refuse both of these.
      {"signer EKU not critical and not only timeStamping", mixed_eku},
      {"intermediate with anyExtendedKeyUsage", any_eku_intermediate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = std::chrono::system_clock::now() - 1s;
    std::string reply = TestTSA::Shared().ReplyFor(kDigest, c.options);
    auto gen = VerifyTimestampTrusted(reply, kDigest, &rootPool());
    ASSERT_TRUE(gen) << gen.error().Text();
    EXPECT_GE(*gen, before);
    EXPECT_LE(*gen, std::chrono::system_clock::now());
  }
}

TEST(TimestampVerifyTest, FieldsAfterGenTimeAreAcceptedAndFractionsKept) {
  ReplyOptions options;
  options.extra_fields = true;  // accuracy, ordering, nonce, TSA name; millisecond genTime
  const std::time_t gen_time = std::time(nullptr) - 3600;
  options.gen_time = gen_time;
  options.gen_time_usec = 123456;
  std::string reply = TestTSA::Shared().ReplyFor(kDigest, options);
  auto gen = VerifyTimestampTrusted(reply, kDigest, &rootPool());
  ASSERT_TRUE(gen) << gen.error().Text();
  EXPECT_EQ(gen->time_since_epoch(), std::chrono::seconds(gen_time) + 123ms);
}

TEST(TimestampVerifyTest, EachStepFailsWithItsOwnText) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
    const RootPool* roots = &rootPool();
  };
  auto with = [](auto edit) {
    ReplyOptions o;
    edit(o);
    return TestTSA::Shared().ReplyFor(kDigest, o);
  };
  const encoding::Sha256Digest other = encoding::Sha256("another receipt");
  std::array<std::uint8_t, 48> sha384_digest{};
  RootPool unrelated;
  ASSERT_EQ(unrelated.AddCertsFromPEM(TestTSA::Shared().UnrelatedRootPEM()), 1u);

  const std::string good = TestTSA::Shared().ReplyFor(kDigest);
  // A rejection (status 2) whose status info ends in `tail`, after a status text when asked.
  auto refusal = [](bool with_text, std::string_view tail) {
    std::string info = "\x02\x01\x02"s;
    if (with_text) info += wrap(der::kSequence, wrap(0x0c, "bad request"));
    info += tail;
    return wrap(der::kSequence, wrap(der::kSequence, info));
  };
  // A TSTInfo that covers kDigest, to wrap in hand-made SignedData shells.
  const std::string tst_info = [&] {
    std::string_view in = good;
    std::string_view outer = der::ReadElement(in)->contents;
    der::Reader r(outer);
    (void)r.Next();
    std::string_view token = r.Next()->full;
    der::Reader ci(der::ReadElement(token)->contents);
    (void)ci.Next();
    der::Reader sd(der::Reader(ci.Next()->contents).Next()->contents);
    (void)sd.Next();
    (void)sd.Next();
    der::Reader encap(sd.Next()->contents);
    (void)encap.Next();
    return std::string(der::Reader(encap.Next()->contents).Next()->contents);
  }();
  auto signed_data = [](std::string_view econtent_type, std::string_view econtent) {
    std::string encap = oid(econtent_type);
    if (!econtent.empty()) encap += wrap(der::kContext0, wrap(der::kOctetString, econtent));
    return wrap(der::kSequence, "\x02\x01\x03" + wrap(der::kSet, "") + wrap(der::kSequence, encap) +
                                    wrap(der::kSet, ""));
  };

  const Case cases[] = {
      {"empty reply", "", "rfc3161: parse TimeStampResp: der: truncated element"},
      {"not DER", "not a reply", "rfc3161: parse TimeStampResp: der: length exceeds data"},
      {"not a SEQUENCE", std::string("\x02\x01\x00", 3),
       "rfc3161: parse TimeStampResp: der: not a SEQUENCE"},
      {"trailing bytes", good + std::string("\0\0\x05", 3),
       "rfc3161: 3 trailing bytes in TimeStampResp"},
      {"granted with modifications", with([](auto& o) { o.status = 1; }),
       "rfc3161: TSA status not granted, PKIStatus=1"},
      {"rejection for a malformed request", TestTSA::Shared().Reply("garbage"),
       "rfc3161: TSA status not granted, PKIStatus=2"},
      {"granted without a token",
       [] {
         ReplyOptions o;
         o.status = 0;
         return TestTSA::Shared().Reply("garbage", o);
       }(),
       "rfc3161: TimeStampResp has no timeStampToken"},
      {"token is not a ContentInfo",
       wrap(der::kSequence, wrap(der::kSequence, "\x02\x01\x00"sv) + wrap(der::kSet, "")),
       "rfc3161: parse ContentInfo: der: not a SEQUENCE"},
      {"ContentInfo of plain data",
       grantedReply("1.2.840.113549.1.7.1", wrap(der::kOctetString, "x")),
       "rfc3161: ContentInfo type is not SignedData, got 1.2.840.113549.1.7.1"},
      {"SignedData not a SEQUENCE", grantedReply("1.2.840.113549.1.7.2", wrap(der::kSet, "")),
       "rfc3161: parse SignedData: der: not a SEQUENCE"},
      {"eContent of plain data",
       grantedReply("1.2.840.113549.1.7.2", signed_data("1.2.840.113549.1.7.1", tst_info)),
       "rfc3161: EncapContentInfo type is not id-ct-TSTInfo"},
      {"eContent absent",
       grantedReply("1.2.840.113549.1.7.2", signed_data("1.2.840.113549.1.9.16.1.4", "")),
       "rfc3161: parse eContent OCTET STRING: der: missing element"},
      {"TSTInfo not DER",
       grantedReply("1.2.840.113549.1.7.2", signed_data("1.2.840.113549.1.9.16.1.4", "\x30\x05")),
       "rfc3161: parse TSTInfo: der: length exceeds data"},
      {"SHA-384 imprint", TestTSA::Shared().Reply(TestTSA::Request(sha384_digest, EVP_sha384())),
       "rfc3161: messageImprint uses unexpected algorithm 2.16.840.1.101.3.4.2.2"},
      {"another receipt's digest", TestTSA::Shared().ReplyFor(other), "rfc3161: messageImprint hash mismatch"},
      {"no signer infos", with([](auto& o) { o.drop_signer_infos = true; }),
       "rfc3161: SignedData has no signerInfos"},
      {"no signer infos in a hand-made shell",
       grantedReply("1.2.840.113549.1.7.2", signed_data("1.2.840.113549.1.9.16.1.4", tst_info)),
       "rfc3161: SignedData has no signerInfos"},
      {"no certificates", with([](auto& o) { o.drop_certificates = true; }),
       "rfc3161: extract signer certificate: no certificates embedded in SignedData"},
      {"bare rsaEncryption", with([](auto& o) { o.signer = TSASigner::kRsa; }),
       "rfc3161: TSA signature invalid: unsupported TSA signature algorithm: "
       "1.2.840.113549.1.1.1"},
      {"duplicate content-type",
       with([](auto& o) { o.attr_edit = TSAAttrEdit::kDuplicateContentType; }),
       "rfc3161: TSA signature invalid: SignedAttrs binding: duplicate content-type attribute"},
      {"missing message-digest",
       with([](auto& o) { o.attr_edit = TSAAttrEdit::kDropMessageDigest; }),
       "rfc3161: TSA signature invalid: SignedAttrs binding: SignedAttrs missing required "
       "message-digest attribute"},
      {"content-type of plain data",
       with([](auto& o) { o.attr_edit = TSAAttrEdit::kContentTypeData; }),
       "rfc3161: TSA signature invalid: SignedAttrs binding: content-type is "
       "1.2.840.113549.1.7.1, want id-ct-TSTInfo"},
      {"serial matches nothing, first certificate did not sign", with([](auto& o) {
         o.unknown_sid_serial = true;
         o.intermediate_first = true;
       }),
       "rfc3161: TSA signature invalid: signature verification failed"},
      {"intermediate not embedded", with([](auto& o) { o.omit_intermediate = true; }),
       "rfc3161: certificate chain validation failed: unable to get local issuer certificate"},
      {"root not in the pool", good,
       "rfc3161: certificate chain validation failed: unable to get local issuer certificate",
       &unrelated},
      {"root not in the system trust store", good,
       "rfc3161: certificate chain validation failed: unable to get local issuer certificate",
       nullptr},
      {"intermediate EKU without timeStamping",
       with([](auto& o) { o.cert_swap = TSACertSwap::kIntermediateServerAuthOnly; }),
       "rfc3161: certificate chain validation failed: certificate specifies an incompatible key "
       "usage"},
      {"signer without EKU", with([](auto& o) { o.cert_swap = TSACertSwap::kSignerWithoutEku; }),
       "rfc3161: signer certificate does not have timestamping EKU (id-kp-timeStamping)"},
      {"signer valid at genTime, expired now",
       with([](auto& o) { o.signer = TSASigner::kExpired; }),
       "rfc3161: signer certificate is not currently valid (NotBefore: 2020-01-01 00:00:00 +0000 "
       "UTC, NotAfter: 2021-01-01 00:00:00 +0000 UTC)"},
      {"signer valid at genTime, not yet valid now",
       with([](auto& o) { o.signer = TSASigner::kFuture; }),
       "rfc3161: signer certificate is not currently valid (NotBefore: 2090-01-01 00:00:00 +0000 "
       "UTC, NotAfter: 2091-01-01 00:00:00 +0000 UTC)"},
      {"expired signer with genTime now", with([](auto& o) {
         o.signer = TSASigner::kExpired;
         o.gen_time = std::time(nullptr);
       }),
       "rfc3161: certificate chain validation failed: certificate has expired"},
      // A certificate is valid through its NotAfter second: the path holds at genTime, and
      // only the check against the current time refuses the signer.
      {"genTime on the signer's NotAfter", with([](auto& o) {
         o.signer = TSASigner::kExpired;
         o.gen_time = testing::kExpiredNotAfter;
       }),
       "rfc3161: signer certificate is not currently valid (NotBefore: 2020-01-01 00:00:00 +0000 "
       "UTC, NotAfter: 2021-01-01 00:00:00 +0000 UTC)"},
      {"genTime on the signer's NotBefore", with([](auto& o) {
         o.signer = TSASigner::kExpired;
         o.gen_time = testing::kExpiredNotBefore;
       }),
       "rfc3161: signer certificate is not currently valid (NotBefore: 2020-01-01 00:00:00 +0000 "
       "UTC, NotAfter: 2021-01-01 00:00:00 +0000 UTC)"},
      {"genTime a millisecond after the signer's NotAfter", with([](auto& o) {
         o.signer = TSASigner::kExpired;
         o.gen_time = testing::kExpiredNotAfter;
         o.extra_fields = true;  // genTime in milliseconds
         o.gen_time_usec = 1000;
       }),
       "rfc3161: certificate chain validation failed: certificate has expired"},
      {"genTime a second after the signer's NotAfter", with([](auto& o) {
         o.signer = TSASigner::kExpired;
         o.gen_time = testing::kExpiredNotAfter + 1;
       }),
       "rfc3161: certificate chain validation failed: certificate has expired"},
      // The status text and failure bits are parsed: malformed bits are a parse error.
      {"failure bits with padding over 7", refusal(true, wrap(der::kBitString, "\x08\x80"sv)),
       "rfc3161: parse TimeStampResp: der: invalid BIT STRING padding"},
      {"failure bits whose unused bits are set", refusal(true, wrap(der::kBitString, "\x07\xc0"sv)),
       "rfc3161: parse TimeStampResp: der: invalid BIT STRING padding"},
      {"empty failure bits without a text", refusal(false, wrap(der::kBitString, "")),
       "rfc3161: parse TimeStampResp: der: empty BIT STRING"},
      {"status text cut short", refusal(false, "\x30\x05\x0c\x01x"sv),
       "rfc3161: parse TimeStampResp: der: length exceeds data"},
      {"well-formed text and failure bits", refusal(true, wrap(der::kBitString, "\x07\x80"sv)),
       "rfc3161: TSA status not granted, PKIStatus=2"},
      {"failure bits without a text", refusal(false, wrap(der::kBitString, "\x00\x20"sv)),
       "rfc3161: TSA status not granted, PKIStatus=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gen = VerifyTimestampTrusted(c.reply, kDigest, c.roots);
    ASSERT_FALSE(gen);
    EXPECT_EQ(gen.error().Text(), c.error);
  }
  // The digest must match in length too.
  auto short_hash = VerifyTimestampTrusted(good, std::span(kDigest).first(31), &rootPool());
  ASSERT_FALSE(short_hash);
  EXPECT_EQ(short_hash.error().Text(), "rfc3161: messageImprint hash mismatch");
}

// The system trust store is used when no pool is given: with our root in it (through
// SSL_CERT_FILE, read once per process, hence a fresh child process) the token validates.
TEST(TimestampVerifyDeathTest, SystemTrustStoreHoldingTheRoot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string dir = ::testing::TempDir();
  std::string file = dir + "/vek-tsa-root.pem";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string pem = TestTSA::Shared().RootPEM();
    std::fwrite(pem.data(), 1, pem.size(), f);
    std::fclose(f);
  }
  std::string reply = TestTSA::Shared().ReplyFor(kDigest);
  EXPECT_EXIT(
      {
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
        ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
        auto gen = VerifyTimestampTrusted(reply, kDigest, nullptr);
        if (!gen) std::fprintf(stderr, "%s\n", gen.error().Text().c_str());
        std::exit(gen ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::remove(file.c_str());
}

TEST(RootPoolTest, AddsEveryCertificateBlockAndSkipsTheRest) {
  std::string root = TestTSA::Shared().RootPEM();
  std::string inter = TestTSA::Shared().IntermediatePEM();
  struct Case {
    const char* name;
    std::string pem;
    std::size_t added;
  };
  std::string with_headers = root;
  with_headers.insert(with_headers.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  std::string corrupt = root;
  corrupt[corrupt.size() / 2] = '*';
  const Case cases[] = {
      {"one", root, 1},
      {"two with text around and between", "intro\n" + root + "between\n" + inter + "end\n", 2},
      {"other block types skipped",
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + root, 1},
      {"corrupt block skipped", corrupt + inter, 1},
      {"block with headers skipped", with_headers, 0},
      {"nothing", "", 0},
      {"no PEM at all", "not a certificate", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RootPool pool;
    EXPECT_EQ(pool.AddCertsFromPEM(c.pem), c.added);
    EXPECT_EQ(pool.Size(), c.added);
  }
}

// Every certificate in the pool is an anchor, like the root pool of any X.509 library: a
// pool holding only the intermediate validates the signer.
TEST(RootPoolTest, IntermediateInThePoolIsAnAnchor) {
  RootPool pool;
  ASSERT_EQ(pool.AddCertsFromPEM(TestTSA::Shared().IntermediatePEM()), 1u);
  auto gen = VerifyTimestampTrusted(TestTSA::Shared().ReplyFor(kDigest), kDigest, &pool);
  EXPECT_TRUE(gen) << gen.error().Text();
}

TEST(TimestampVerifyTest, TimeTextShowsFractionsOnlyWhenPresent) {
  using namespace std::chrono;
  const sys_seconds t = sys_days(year(2025) / 3 / 1) + 12h + 34min + 56s;
  EXPECT_EQ(internal::FormatTime(t), "2025-03-01 12:34:56 +0000 UTC");
  EXPECT_EQ(internal::FormatTime(t, 500ms), "2025-03-01 12:34:56.5 +0000 UTC");
  EXPECT_EQ(internal::FormatTime(t, 1ns), "2025-03-01 12:34:56.000000001 +0000 UTC");
  EXPECT_EQ(internal::FormatTime(sys_days(year(1950) / 1 / 1)), "1950-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(internal::FormatTime(sys_days(year(9999) / 12 / 31) + 86399s),
            "9999-12-31 23:59:59 +0000 UTC");
}

// Stored replies are outside input: every truncation and single-byte change of a real reply
// must give an error or the same genTime, never a crash.
TEST(TimestampVerifyTest, SurvivesTruncationsAndByteChanges) {
  ReplyOptions options;
  options.extra_fields = true;
  const std::string good = TestTSA::Shared().ReplyFor(kDigest, options);
  auto want = VerifyTimestampTrusted(good, kDigest, &rootPool());
  ASSERT_TRUE(want);
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(VerifyTimestampTrusted(std::string_view(good).substr(0, n), kDigest, &rootPool()))
        << n;
  }
  int accepted = 0;
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (unsigned char mask : {0x01, 0x80, 0xff}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ mask);
      auto gen = VerifyTimestampTrusted(bad, kDigest, &rootPool());
      if (gen) {
        ++accepted;
        EXPECT_EQ(*gen, *want) << "byte " << i;
      }
    }
  }
  // Only bytes that nothing signs or checks can change unnoticed: the SignedData version
  // and digest algorithm set, the signer's issuer-and-serial reference (the first
  // certificate, the signer's, is then used) and the digest algorithm's parameters.
  EXPECT_LT(accepted, static_cast<int>(good.size()));
}

}  // namespace
}  // namespace vek::anchor
