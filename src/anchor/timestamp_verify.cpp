// RFC 3161 reply verification: our own DER walk over TimeStampResp, ContentInfo, SignedData
// and TSTInfo, then OpenSSL for certificates, the signer's signature and path validation at
// the token's genTime. Replies come from disk and may be anything: every step only reads
// within the bounds the DER reader has checked.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>

#include "anchor/der.h"
#include "anchor/timestamp.h"
#include "anchor/timestamp_internal.h"
#include "base/text.h"

// Binds the value of a Result expression to `var`, or returns its error.
#define VEK_ASSIGN_OR_RETURN(var, expr)                 \
  auto var##_result = (expr);                           \
  if (!var##_result) return Fail(var##_result.error()); \
  auto var = std::move(*var##_result)

namespace vek::anchor {
namespace {

using der::Element;
using der::Oid;
using internal::AlgorithmIdentifier;
using internal::SignerInfo;
using internal::X509Ptr;
using internal::X509StackPtr;

// Object identifiers that the parsers compare against, each built once at static initialization
// from its dotted form and compared with operator==.
const Oid oidSignedData = Oid::FromDotted("1.2.840.113549.1.7.2");
const Oid oidTSTInfo = Oid::FromDotted("1.2.840.113549.1.9.16.1.4");
const Oid oidContentTypeAttr = Oid::FromDotted("1.2.840.113549.1.9.3");
const Oid oidMessageDigestAttr = Oid::FromDotted("1.2.840.113549.1.9.4");
const Oid sha256OID = Oid::FromDotted("2.16.840.1.101.3.4.2.1");
const Oid sha384OID = Oid::FromDotted("2.16.840.1.101.3.4.2.2");
const Oid sha512OID = Oid::FromDotted("2.16.840.1.101.3.4.2.3");
const Oid oidSHA256WithRSA = Oid::FromDotted("1.2.840.113549.1.1.11");
const Oid oidSHA384WithRSA = Oid::FromDotted("1.2.840.113549.1.1.12");
const Oid oidSHA512WithRSA = Oid::FromDotted("1.2.840.113549.1.1.13");
const Oid oidECDSAWithSHA256 = Oid::FromDotted("1.2.840.10045.4.3.2");
const Oid oidECDSAWithSHA384 = Oid::FromDotted("1.2.840.10045.4.3.3");
const Oid oidECDSAWithSHA512 = Oid::FromDotted("1.2.840.10045.4.3.4");

// Leaves no OpenSSL errors behind on the calling thread, whatever path a call takes.
struct ClearOpenSSLErrors {
  // Runs when the enclosing scope exits, so every early return and every success path clears the
  // thread's OpenSSL error queue.
  ~ClearOpenSSLErrors() { ERR_clear_error(); }
};

// status holds the PKIStatus integer. Only 0 is accepted, by VerifyTimestampTrusted. token is
// whatever single element follows the status info, and its type is checked later by
// parseContentInfo.
struct TimeStampResp {
  std::int64_t status = 0;
  std::optional<Element> token;
};

struct ContentInfo {
  Oid content_type;
  Element content;
};

// The string views point into the caller's reply buffer, so a SignedData must not outlive the
// token it was parsed from.
struct SignedData {
  Oid econtent_type;
  std::optional<Element> econtent;
  std::string_view certificates;  // contents of [0]; empty when absent
  std::vector<SignerInfo> signer_infos;
};

struct TSTInfo {
  Oid imprint_algorithm;
  std::string_view hashed_message;
  GenTime gen_time;
};

// Reads one element from the front of `in` and advances it. Callers that pass a copy see nothing
// of what follows the element.
Result<Element> parseSequence(std::string_view& in) {
  VEK_ASSIGN_OR_RETURN(e, der::ReadElement(in));
  if (!e.Is(der::kSequence)) return Fail("der: not a SEQUENCE");
  return e;
}

// Only the OID is read. Any parameters after it in the SEQUENCE are left unread, so a NULL
// parameter or none at all parse the same.
Result<AlgorithmIdentifier> parseAlgorithmIdentifier(der::Reader& r) {
  VEK_ASSIGN_OR_RETURN(seq, r.Expect(der::kSequence));
  der::Reader fields(seq.contents);
  VEK_ASSIGN_OR_RETURN(oid_el, fields.Expect(der::kObjectIdentifier));
  VEK_ASSIGN_OR_RETURN(oid, Oid::Parse(oid_el));
  return AlgorithmIdentifier{std::move(oid)};
}

// `in` advances past the reply so that the caller can count what follows it.
Result<TimeStampResp> parseTimeStampResp(std::string_view& in) {
  VEK_ASSIGN_OR_RETURN(outer, parseSequence(in));
  // The status info is required first. The token, when present, is the next element of the outer
  // SEQUENCE.
  der::Reader r(outer.contents);
  VEK_ASSIGN_OR_RETURN(status_info, r.Expect(der::kSequence));
  der::Reader s(status_info.contents);
  VEK_ASSIGN_OR_RETURN(status_el, s.Expect(der::kInteger));
  // The status must fit a signed 64-bit integer, or the whole reply fails to parse.
  VEK_ASSIGN_OR_RETURN(status, der::ParseInt64(status_el));
  // The optional status text (held raw) and failure bits are read as well, so that a
  // malformed one is a parse error rather than an unexplained refusal. The text's place is
  // taken by any element but a BIT STRING, so that failure bits sent without a text are
  // read as what they are.
  if (!s.Empty() && !s.PeekIs(der::kBitString)) {
    VEK_ASSIGN_OR_RETURN(status_string, s.Next());
    (void)status_string;
  }
  if (s.PeekIs(der::kBitString)) {
    VEK_ASSIGN_OR_RETURN(fail_info_el, s.Next());
    VEK_ASSIGN_OR_RETURN(fail_info, der::ParseBitString(fail_info_el));
    (void)fail_info;
  }
  TimeStampResp resp;
  resp.status = status;
  // An empty outer SEQUENCE after the status means no token. VerifyTimestampTrusted turns that
  // into an error only after the status has been found granted.
  if (!r.Empty()) {
    VEK_ASSIGN_OR_RETURN(token, r.Next());
    resp.token = token;
  }
  return resp;
}

// A ContentInfo is an OID followed by an explicit [0] wrapper. Only the first element inside the
// wrapper is taken as the content.
Result<ContentInfo> parseContentInfo(std::string_view in) {
  VEK_ASSIGN_OR_RETURN(outer, parseSequence(in));
  der::Reader r(outer.contents);
  VEK_ASSIGN_OR_RETURN(type_el, r.Expect(der::kObjectIdentifier));
  VEK_ASSIGN_OR_RETURN(type, Oid::Parse(type_el));
  VEK_ASSIGN_OR_RETURN(explicit_el, r.Expect(der::kContext0));
  der::Reader inner(explicit_el.contents);
  VEK_ASSIGN_OR_RETURN(content, inner.Next());
  return ContentInfo{std::move(type), content};
}

// Fields are read in their fixed order: version, sid, digest algorithm, optional [0] signed
// attributes, signature algorithm, signature OCTET STRING, optional [1] unsigned attributes.
// Anything after them is not read.
Result<SignerInfo> parseSignerInfo(der::Reader& set) {
  VEK_ASSIGN_OR_RETURN(seq, set.Expect(der::kSequence));
  der::Reader r(seq.contents);
  SignerInfo si;
  VEK_ASSIGN_OR_RETURN(version_el, r.Expect(der::kInteger));
  VEK_ASSIGN_OR_RETURN(version, der::ParseInt64(version_el));
  si.version = version;
  VEK_ASSIGN_OR_RETURN(sid, r.Next());
  // The sid is kept as its complete encoding, whatever its type, so that extractSignerCert can
  // parse it again by version.
  si.sid = sid.full;
  VEK_ASSIGN_OR_RETURN(digest_alg, parseAlgorithmIdentifier(r));
  si.digest_algorithm = std::move(digest_alg);
  if (r.PeekIs(der::kContext0)) {
    VEK_ASSIGN_OR_RETURN(attrs, r.Next());
    // The full encoding, with its implicit [0] tag, is kept because verifySignerInfoSignature
    // rewrites that first byte to rebuild the signed bytes.
    si.signed_attrs = attrs.full;
  }
  VEK_ASSIGN_OR_RETURN(sig_alg, parseAlgorithmIdentifier(r));
  si.signature_algorithm = std::move(sig_alg);
  VEK_ASSIGN_OR_RETURN(sig, r.Expect(der::kOctetString));
  si.signature = sig.contents;
  if (r.PeekIs(der::kContext1)) {
    VEK_ASSIGN_OR_RETURN(unsigned_attrs, r.Next());
    (void)unsigned_attrs;
  }
  return si;
}

// The version and the digest algorithm set are parsed only for well-formedness. A malformed entry
// in either, or in any signer info, fails the whole parse.
Result<SignedData> parseSignedData(const Element& content) {
  if (!content.Is(der::kSequence)) return Fail("der: not a SEQUENCE");
  der::Reader r(content.contents);
  SignedData sd;
  VEK_ASSIGN_OR_RETURN(version_el, r.Expect(der::kInteger));
  VEK_ASSIGN_OR_RETURN(version, der::ParseInt64(version_el));
  (void)version;
  VEK_ASSIGN_OR_RETURN(digest_set, r.Expect(der::kSet));
  for (der::Reader algs(digest_set.contents); !algs.Empty();) {
    VEK_ASSIGN_OR_RETURN(alg, parseAlgorithmIdentifier(algs));
    (void)alg;
  }
  VEK_ASSIGN_OR_RETURN(encap, r.Expect(der::kSequence));
  der::Reader e(encap.contents);
  VEK_ASSIGN_OR_RETURN(type_el, e.Expect(der::kObjectIdentifier));
  VEK_ASSIGN_OR_RETURN(type, Oid::Parse(type_el));
  sd.econtent_type = std::move(type);
  // eContent is optional here. parseEContent rejects a SignedData without it, because the TSTInfo
  // must be carried inside the token.
  if (e.PeekIs(der::kContext0)) {
    VEK_ASSIGN_OR_RETURN(explicit_el, e.Next());
    der::Reader inner(explicit_el.contents);
    VEK_ASSIGN_OR_RETURN(econtent, inner.Next());
    sd.econtent = econtent;
  }
  if (r.PeekIs(der::kContext0)) {
    VEK_ASSIGN_OR_RETURN(certs, r.Next());
    // Only the [0] contents are kept, as raw DER. forEachCertificate walks them later, and an
    // absent field leaves the view empty.
    sd.certificates = certs.contents;
  }
  if (r.PeekIs(der::kContext1)) {
    VEK_ASSIGN_OR_RETURN(crls, r.Next());
    (void)crls;
  }
  VEK_ASSIGN_OR_RETURN(signer_set, r.Expect(der::kSet));
  for (der::Reader infos(signer_set.contents); !infos.Empty();) {
    VEK_ASSIGN_OR_RETURN(si, parseSignerInfo(infos));
    sd.signer_infos.push_back(std::move(si));
  }
  return sd;
}

// Returns the OCTET STRING's contents. These are the TSTInfo bytes that the imprint, the
// message-digest attribute and the signature are all checked against.
Result<std::string_view> parseEContent(const std::optional<Element>& econtent) {
  if (!econtent) return Fail("der: missing element");
  if (!econtent->Is(der::kOctetString)) return Fail("der: not an OCTET STRING");
  return econtent->contents;
}

// Reads version, policy, messageImprint, serial number and genTime in order. Fields after genTime
// are not read, and only the imprint and genTime are returned.
Result<TSTInfo> parseTSTInfo(std::string_view in) {
  VEK_ASSIGN_OR_RETURN(outer, parseSequence(in));
  der::Reader r(outer.contents);
  VEK_ASSIGN_OR_RETURN(version_el, r.Expect(der::kInteger));
  VEK_ASSIGN_OR_RETURN(version, der::ParseInt64(version_el));
  (void)version;
  VEK_ASSIGN_OR_RETURN(policy_el, r.Expect(der::kObjectIdentifier));
  VEK_ASSIGN_OR_RETURN(policy, Oid::Parse(policy_el));
  (void)policy;
  VEK_ASSIGN_OR_RETURN(imprint, r.Expect(der::kSequence));
  der::Reader m(imprint.contents);
  VEK_ASSIGN_OR_RETURN(alg, parseAlgorithmIdentifier(m));
  VEK_ASSIGN_OR_RETURN(hashed, m.Expect(der::kOctetString));
  VEK_ASSIGN_OR_RETURN(serial_el, r.Expect(der::kInteger));
  // The serial is parsed as an arbitrary-length integer, so large serials are accepted and then
  // discarded.
  VEK_ASSIGN_OR_RETURN(serial, der::ParseBigInteger(serial_el));
  (void)serial;
  VEK_ASSIGN_OR_RETURN(time_el, r.Expect(der::kGeneralizedTime));
  VEK_ASSIGN_OR_RETURN(gen_time, der::ParseGeneralizedTime(time_el));
  return TSTInfo{std::move(alg.algorithm), hashed.contents, gen_time};
}

// Sizes are compared first, and unequal lengths return false without calling CRYPTO_memcmp. For
// equal lengths, the comparison time does not depend on where the bytes differ.
bool equalConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

X509Ptr parseCertificate(std::string_view der_bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(der_bytes.data());
  const auto* end = p + der_bytes.size();
  // d2i_X509 advances p past what it consumed. Any bytes left inside the element after the
  // certificate make the result null.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der_bytes.size())));
  if (cert && p != end) cert.reset();
  return cert;
}

// Calls fn for every parseable certificate of SignedData's certificates field, in order;
// an element that is not well-formed DER ends the walk. fn returns false to stop.
template <class Fn>
void forEachCertificate(std::string_view certificates, Fn fn) {
  std::string_view rest = certificates;
  while (!rest.empty()) {
    auto e = der::ReadElement(rest);
    if (!e) return;
    // An element that is well-formed DER but not a certificate is skipped, and the walk continues
    // with the next element.
    X509Ptr cert = parseCertificate(e->full);
    if (cert && !fn(std::move(cert))) return;
  }
}

// The serial number's INTEGER contents as the certificate encodes it (minimal form).
std::string serialContents(X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  if (!serial) return {};
  unsigned char* buf = nullptr;
  int len = i2d_ASN1_INTEGER(serial, &buf);
  if (len <= 0) return {};
  std::string encoded(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  // i2d allocated buf, so it is freed once the bytes have been copied into `encoded`.
  OPENSSL_free(buf);
  std::string_view in = encoded;
  auto e = der::ReadElement(in);
  return e ? std::string(e->contents) : std::string();
}

// Built once under C++ static initialization, shared by all callers and never freed. It is null
// when the default trust paths cannot be loaded, and validatePath then fails.
X509_STORE* systemStore() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s && X509_STORE_set_default_paths(s) != 1) {
      X509_STORE_free(s);
      s = nullptr;
    }
    // A failed load leaves errors on the queue of whichever thread ran the initializer, so they
    // are cleared here rather than left for that thread's next call.
    ERR_clear_error();
    return s;
  }();
  return store;
}

// id-kp-timeStamping is required along the chain: a certificate without the extension
// permits every usage, as does one listing anyExtendedKeyUsage.
bool permitsTimestamping(X509* cert) {
  if (!(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE)) return true;
  return (X509_get_extended_key_usage(cert) & (XKU_TIMESTAMP | XKU_ANYEKU)) != 0;
}

// A certificate is valid up to and including its NotAfter second; OpenSSL counts that
// second as expired. `at` is the validation time in whole seconds, `exact` tells that the
// time has no fraction (with one, the time lies after a NotAfter equal to `at`).
struct ValidationTime {
  std::time_t at;
  bool exact;
};

// Verify callback for X509_verify_cert. It overrides only the expired error, and only when the
// time has no fraction and the current certificate's NotAfter equals `at`. For example, at = 1000,
// exact, with NotAfter at second 1000 is accepted. At 1000.5 the time becomes at = 1000 and exact
// = false, so the cert stays expired.
int acceptLastSecond(int ok, X509_STORE_CTX* ctx) {
  if (ok || X509_STORE_CTX_get_error(ctx) != X509_V_ERR_CERT_HAS_EXPIRED) return ok;
  const auto* when = static_cast<const ValidationTime*>(X509_STORE_CTX_get_app_data(ctx));
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  if (when == nullptr || !when->exact || cert == nullptr) return ok;
  if (ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), when->at) != 0) return ok;
  // Resetting the error and returning 1 lets verification go on with the remaining checks and
  // certificates.
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

// `when` is a by-value parameter whose address goes into the context's app data. It stays alive
// for the whole X509_verify_cert call, which is the only time the callback reads it.
Status validatePath(X509* signer, STACK_OF(X509) * intermediates, const RootPool* roots,
                    ValidationTime when) {
  // A null roots pointer selects the shared system store. Otherwise the pool's own store is used
  // and left owned by the pool.
  X509_STORE* store = roots ? roots->impl().store : systemStore();
  if (!store) return Fail("no trust store available");
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, signer, intermediates) != 1) {
    return Fail("cannot set up certificate verification");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, when.at);  // also selects checking at that time
  X509_STORE_CTX_set_app_data(ctx.get(), &when);
  X509_STORE_CTX_set_verify_cb(ctx.get(), acceptLastSecond);
  // Every certificate in the pool is an anchor, self-signed or not.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_verify_cert(ctx.get()) != 1) {
    int err = X509_STORE_CTX_get_error(ctx.get());
    // The error text comes from OpenSSL's code for the first failure the callback did not
    // override.
    return Fail(X509_verify_cert_error_string(err));
  }
  // The usage check runs over the chain OpenSSL built, from the signer up to the anchor. It runs
  // only after the path verified.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    if (!permitsTimestamping(sk_X509_value(chain, i))) {
      return Fail("certificate specifies an incompatible key usage");
    }
  }
  return Ok();
}

// Converts through std::tm into whole seconds. An unparsable time or an impossible calendar date
// yields nullopt, which checkCurrentlyValid reports as "invalid time".
std::optional<std::chrono::sys_seconds> certTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(tm.tm_year + 1900),
                                  std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                  std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(tm.tm_hour) +
         std::chrono::minutes(tm.tm_min) + std::chrono::seconds(tm.tm_sec);
}

Status checkCurrentlyValid(X509* cert) {
  auto not_before = certTime(X509_get0_notBefore(cert));
  auto not_after = certTime(X509_get0_notAfter(cert));
  // Compared in whole seconds: certificate times reach year 9999, beyond what a clock in
  // nanoseconds holds. floor(now) < t is now < t, ceil(now) > t is now > t.
  auto now = std::chrono::system_clock::now();
  auto now_floor = std::chrono::floor<std::chrono::seconds>(now);
  auto now_ceil = std::chrono::ceil<std::chrono::seconds>(now);
  // Both bounds are inclusive: the certificate is valid at exactly NotBefore and at exactly
  // NotAfter. A time that fails to convert on either side makes the check fail.
  if (not_before && not_after && !(now_floor < *not_before) && !(now_ceil > *not_after)) {
    return Ok();
  }
  auto show = [](const std::optional<std::chrono::sys_seconds>& t) {
    return t ? internal::FormatTime(*t) : std::string("invalid time");
  };
  return Fail(text::Cat("rfc3161: signer certificate is not currently valid (NotBefore: ",
                        show(not_before), ", NotAfter: ", show(not_after), ")"));
}

}  // namespace

namespace internal {

// Only the sub-second part of `fraction` is shown, and a negative fraction adds nothing. For
// example, 1'500'000'000 ns leaves 500000000, which prints ".500000000" and is trimmed to ".5".
std::string FormatTime(std::chrono::sys_seconds t, std::chrono::nanoseconds fraction) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (auto ns = fraction.count() % 1000000000; ns > 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out + " +0000 UTC";
}

// Exactly three SHA-2 digests are supported. Any other OID fails with its dotted text in the
// message.
Result<const EVP_MD*> hasherFor(const AlgorithmIdentifier& digest_algorithm) {
  const Oid& oid = digest_algorithm.algorithm;
  if (oid == sha256OID) return EVP_sha256();
  if (oid == sha384OID) return EVP_sha384();
  if (oid == sha512OID) return EVP_sha512();
  return Fail(text::Cat("unsupported digest algorithm: ", oid.String()));
}

// Maps the six RSA and ECDSA OIDs to their enum values. Every other OID maps to kUnknown, which
// verifySignerInfoSignature rejects before choosing a key type or digest.
SignatureAlgorithm mapSignatureAlgorithm(const AlgorithmIdentifier& signature_algorithm) {
  const Oid& oid = signature_algorithm.algorithm;
  if (oid == oidSHA256WithRSA) return SignatureAlgorithm::kSHA256WithRSA;
  if (oid == oidSHA384WithRSA) return SignatureAlgorithm::kSHA384WithRSA;
  if (oid == oidSHA512WithRSA) return SignatureAlgorithm::kSHA512WithRSA;
  if (oid == oidECDSAWithSHA256) return SignatureAlgorithm::kECDSAWithSHA256;
  if (oid == oidECDSAWithSHA384) return SignatureAlgorithm::kECDSAWithSHA384;
  if (oid == oidECDSAWithSHA512) return SignatureAlgorithm::kECDSAWithSHA512;
  return SignatureAlgorithm::kUnknown;
}

// Each attribute must be a SEQUENCE of an OID and a SET. Any element after the SET is not read.
// Attributes keep their order and duplicates are kept, so verifySignedAttrsBinding can detect
// them.
Result<std::vector<CmsAttribute>> parseAttributeSet(std::string_view contents) {
  std::vector<CmsAttribute> attrs;
  for (der::Reader r(contents); !r.Empty();) {
    VEK_ASSIGN_OR_RETURN(seq, r.Expect(der::kSequence));
    der::Reader fields(seq.contents);
    VEK_ASSIGN_OR_RETURN(type_el, fields.Expect(der::kObjectIdentifier));
    VEK_ASSIGN_OR_RETURN(type, Oid::Parse(type_el));
    VEK_ASSIGN_OR_RETURN(values, fields.Expect(der::kSet));
    attrs.push_back(CmsAttribute{std::move(type), values.contents});
  }
  return attrs;
}

// The SET must hold exactly one value, an OID equal to id-ct-TSTInfo. A second value fails even
// when the first is right.
Status checkContentTypeAttr(std::string_view values) {
  der::Reader r(values);
  auto el = r.Expect(der::kObjectIdentifier);
  if (!el) return FailWrap("parse content-type attribute value", el.error());
  auto oid = Oid::Parse(*el);
  if (!oid) return FailWrap("parse content-type attribute value", oid.error());
  if (!r.Empty()) return Fail("content-type attribute has extra values");
  if (!(*oid == oidTSTInfo)) {
    return Fail(text::Cat("content-type is ", oid->String(), ", want id-ct-TSTInfo"));
  }
  return Ok();
}

// The SET must hold exactly one OCTET STRING. It must equal the hash of the TSTInfo bytes under
// the signer info's digest algorithm, so an unsupported digest fails here through hasherFor.
Status checkMessageDigestAttr(std::string_view values, std::string_view tst_info,
                              const AlgorithmIdentifier& digest_algorithm) {
  der::Reader r(values);
  auto digest = r.Expect(der::kOctetString);
  if (!digest) return FailWrap("parse message-digest attribute value", digest.error());
  if (!r.Empty()) return Fail("message-digest attribute has extra values");
  VEK_ASSIGN_OR_RETURN(md, hasherFor(digest_algorithm));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  if (EVP_Digest(tst_info.data(), tst_info.size(), out, &out_len, md, nullptr) != 1) {
    return Fail("cannot hash TSTInfo");
  }
  std::string_view computed(reinterpret_cast<const char*>(out), out_len);
  if (!equalConstantTime(computed, digest->contents)) {
    return Fail("message-digest does not match Hash(TSTInfo)");
  }
  return Ok();
}

Status verifySignedAttrsBinding(std::string_view tst_info, const SignerInfo& signer) {
  // When no attributes are present, the empty view makes ReadElement fail.
  // verifySignerInfoSignature calls this only when they are present.
  std::string_view in = signer.signed_attrs.value_or(std::string_view());
  auto outer = der::ReadElement(in);
  if (!outer) return FailWrap("parse SignedAttrs outer tag", outer.error());
  // The outer tag itself is not checked here. Only its contents are parsed as the attribute set.
  auto attrs = parseAttributeSet(outer->contents);
  if (!attrs) return FailWrap("parse SignedAttrs", attrs.error());
  bool seen_content_type = false;
  bool seen_message_digest = false;
  // Content-type and message-digest are each required exactly once. Attributes of any other type
  // are skipped.
  for (const CmsAttribute& a : *attrs) {
    if (a.type == oidContentTypeAttr) {
      if (seen_content_type) return Fail("duplicate content-type attribute");
      seen_content_type = true;
      if (auto st = checkContentTypeAttr(a.values); !st) return st;
    } else if (a.type == oidMessageDigestAttr) {
      if (seen_message_digest) return Fail("duplicate message-digest attribute");
      seen_message_digest = true;
      if (auto st = checkMessageDigestAttr(a.values, tst_info, signer.digest_algorithm); !st) {
        return st;
      }
    }
  }
  if (!seen_content_type) return Fail("SignedAttrs missing required content-type attribute");
  if (!seen_message_digest) return Fail("SignedAttrs missing required message-digest attribute");
  return Ok();
}

// Checks the algorithm, then the signed-attribute binding when present, then the key type, then
// the signature over the rebuilt bytes. The first failure is returned.
Status verifySignerInfoSignature(const SignerInfo& signer, std::string_view tst_info, X509* cert) {
  ClearOpenSSLErrors clear;
  SignatureAlgorithm alg = mapSignatureAlgorithm(signer.signature_algorithm);
  if (alg == SignatureAlgorithm::kUnknown) {
    return Fail(text::Cat("unsupported TSA signature algorithm: ",
                          signer.signature_algorithm.algorithm.String()));
  }
  const bool rsa = alg == SignatureAlgorithm::kSHA256WithRSA ||
                   alg == SignatureAlgorithm::kSHA384WithRSA ||
                   alg == SignatureAlgorithm::kSHA512WithRSA;
  const int key_type = rsa ? EVP_PKEY_RSA : EVP_PKEY_EC;
  // kUnknown was rejected above, so the last branch is reached only by the two SHA-512 variants.
  const EVP_MD* md =
      (alg == SignatureAlgorithm::kSHA256WithRSA || alg == SignatureAlgorithm::kECDSAWithSHA256)
          ? EVP_sha256()
      : (alg == SignatureAlgorithm::kSHA384WithRSA || alg == SignatureAlgorithm::kECDSAWithSHA384)
          ? EVP_sha384()
          : EVP_sha512();
  std::string signed_content;
  // With signed attributes, the signature covers them and the message-digest attribute ties them
  // to the TSTInfo. Without them, the signature covers the TSTInfo bytes directly.
  if (signer.signed_attrs) {
    if (auto st = verifySignedAttrsBinding(tst_info, signer); !st) {
      return FailWrap("SignedAttrs binding", st.error());
    }
    // The signature covers the attributes with their universal SET OF tag, not the
    // implicit [0] they carry inside the signer info.
    signed_content = *signer.signed_attrs;
    // Only the tag byte changes, because both tags encode in a single byte. The length and
    // contents stay as they were received.
    signed_content[0] = static_cast<char>(der::kSet);
  } else {
    signed_content = tst_info;
  }
  // get0 returns a key owned by the certificate, so it is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (!key) return Fail("signer certificate has an unusable public key");
  // The key must belong to the same family as the signature algorithm. For example, an ECDSA OID
  // with an RSA certificate key fails before any verification runs.
  if (EVP_PKEY_get_base_id(key) != key_type) {
    return Fail(text::Cat("signature algorithm needs an ", rsa ? "RSA" : "ECDSA",
                          " public key, the signer certificate has another"));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) {
    return Fail("cannot set up signature verification");
  }
  // PKCS#1 v1.5 padding is set explicitly for RSA, so verification uses that scheme and not PSS.
  if (rsa && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return Fail("cannot set up signature verification");
  }
  // The one-shot call hashes signed_content with md and checks the signature. Any result other
  // than 1 counts as a mismatch.
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signer.signature.data()),
                       signer.signature.size(),
                       reinterpret_cast<const unsigned char*>(signed_content.data()),
                       signed_content.size()) != 1) {
    return Fail("signature verification failed");
  }
  return Ok();
}

Result<X509Ptr> extractSignerCert(std::string_view certificates, const SignerInfo& signer) {
  if (certificates.empty()) return Fail("no certificates embedded in SignedData");
  ClearOpenSSLErrors clear;
  // Version 1 signer infos name their certificate by issuer and serial number; only the
  // serial number is compared.
  std::optional<std::string> sid_serial;
  if (signer.version == 1) {
    std::string_view in = signer.sid;
    auto seq = der::ReadElement(in);
    if (seq && seq->Is(der::kSequence)) {
      der::Reader r(seq->contents);
      auto issuer = r.Next();
      // Each step runs only if the one before it succeeded. A malformed sid leaves sid_serial
      // empty, and the walk below then simply returns the first certificate.
      auto serial_el = issuer ? r.Expect(der::kInteger) : Result<Element>(Fail(issuer.error()));
      auto serial = serial_el ? der::ParseBigInteger(*serial_el)
                              : Result<std::string_view>(Fail(serial_el.error()));
      if (serial) sid_serial = std::string(*serial);
    }
  }
  // `first` keeps the first parseable certificate as the fallback. `match` ends the walk as soon
  // as a serial agrees.
  X509Ptr first;
  X509Ptr match;
  forEachCertificate(certificates, [&](X509Ptr cert) {
    if (sid_serial && serialContents(cert.get()) == *sid_serial) {
      match = std::move(cert);
      return false;
    }
    if (!first) first = std::move(cert);
    return true;
  });
  if (match) return match;
  if (first) return first;
  return Fail("no parseable certificate found in SignedData");
}

// Collects every parseable certificate whose serial differs from the signer's, including the
// signer's issuers, for path building. It returns null only when the stack cannot be allocated,
// and X509_STORE_CTX_init accepts a null untrusted set.
X509StackPtr extractIntermediateCerts(std::string_view certificates, X509* signer) {
  ClearOpenSSLErrors clear;
  X509StackPtr pool(sk_X509_new_null());
  if (!pool) return pool;
  const ASN1_INTEGER* signer_serial = X509_get0_serialNumber(signer);
  forEachCertificate(certificates, [&](X509Ptr cert) {
    if (ASN1_INTEGER_cmp(X509_get0_serialNumber(cert.get()), signer_serial) != 0 &&
        sk_X509_push(pool.get(), cert.get()) > 0) {
      cert.release();
    }
    return true;
  });
  return pool;
}

// Stricter than permitsTimestamping: the signer must carry the extension and list
// id-kp-timeStamping itself. anyExtendedKeyUsage alone, or no extension at all, fails.
bool hasTimestampingEKU(X509* cert) {
  return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) &&
         (X509_get_extended_key_usage(cert) & XKU_TIMESTAMP);
}

}  // namespace internal

Result<GenTime> VerifyTimestampTrusted(std::string_view token,
                                       std::span<const std::uint8_t> expected_hash,
                                       const RootPool* trusted_roots) {
  using namespace internal;
  ClearOpenSSLErrors clear;
  // `rest` is a copy so that parseTimeStampResp can advance it and leave the trailing byte count
  // behind.
  std::string_view rest = token;
  auto resp = parseTimeStampResp(rest);
  if (!resp) return FailWrap("rfc3161: parse TimeStampResp", resp.error());
  if (!rest.empty()) {
    return Fail(text::Cat("rfc3161: ", rest.size(), " trailing bytes in TimeStampResp"));
  }
  if (resp->status != 0) {
    return Fail(text::Cat("rfc3161: TSA status not granted, PKIStatus=", resp->status));
  }
  if (!resp->token) return Fail("rfc3161: TimeStampResp has no timeStampToken");
  auto content_info = parseContentInfo(resp->token->full);
  if (!content_info) return FailWrap("rfc3161: parse ContentInfo", content_info.error());
  if (!(content_info->content_type == oidSignedData)) {
    return Fail(text::Cat("rfc3161: ContentInfo type is not SignedData, got ",
                          content_info->content_type.String()));
  }
  auto signed_data = parseSignedData(content_info->content);
  if (!signed_data) return FailWrap("rfc3161: parse SignedData", signed_data.error());
  if (!(signed_data->econtent_type == oidTSTInfo)) {
    return Fail("rfc3161: EncapContentInfo type is not id-ct-TSTInfo");
  }
  auto tst_bytes = parseEContent(signed_data->econtent);
  if (!tst_bytes) return FailWrap("rfc3161: parse eContent OCTET STRING", tst_bytes.error());
  auto tst = parseTSTInfo(*tst_bytes);
  if (!tst) return FailWrap("rfc3161: parse TSTInfo", tst.error());
  // The imprint must use SHA-256 whatever digest the signer info names, and its bytes must equal
  // expected_hash exactly.
  if (!(tst->imprint_algorithm == sha256OID)) {
    return Fail(text::Cat("rfc3161: messageImprint uses unexpected algorithm ",
                          tst->imprint_algorithm.String()));
  }
  std::string_view expected(reinterpret_cast<const char*>(expected_hash.data()),
                            expected_hash.size());
  if (!equalConstantTime(tst->hashed_message, expected)) {
    return Fail("rfc3161: messageImprint hash mismatch");
  }
  if (signed_data->signer_infos.empty()) return Fail("rfc3161: SignedData has no signerInfos");
  // Only the first signer info is checked. Any others are parsed but take no part in verification.
  const SignerInfo& signer = signed_data->signer_infos.front();
  auto cert = extractSignerCert(signed_data->certificates, signer);
  if (!cert) return FailWrap("rfc3161: extract signer certificate", cert.error());
  if (auto st = verifySignerInfoSignature(signer, *tst_bytes, cert->get()); !st) {
    return FailWrap("rfc3161: TSA signature invalid", st.error());
  }
  X509StackPtr intermediates = extractIntermediateCerts(signed_data->certificates, cert->get());
  // Path validation works in whole seconds. For example, a genTime of 12.000 s gives at = 12 and
  // exact = true, while 12.25 s gives at = 12 and exact = false, so a NotAfter of 12 counts as
  // expired.
  const auto gen_seconds = std::chrono::floor<std::chrono::seconds>(tst->gen_time);
  const ValidationTime when{gen_seconds.time_since_epoch().count(), gen_seconds == tst->gen_time};
  if (auto st = validatePath(cert->get(), intermediates.get(), trusted_roots, when); !st) {
    return FailWrap("rfc3161: certificate chain validation failed", st.error());
  }
  // The EKU check runs after path validation, and the check against the current clock runs last.
  // An expired but otherwise sound certificate therefore reports the validity error.
  if (!hasTimestampingEKU(cert->get())) {
    return Fail("rfc3161: signer certificate does not have timestamping EKU (id-kp-timeStamping)");
  }
  // The error is passed through unwrapped because checkCurrentlyValid's message already carries
  // the rfc3161 prefix.
  if (auto st = checkCurrentlyValid(cert->get()); !st) return Fail(st.error());
  // genTime is returned at full nanosecond precision, not the whole seconds used for path
  // validation.
  return tst->gen_time;
}

}  // namespace vek::anchor
