// The test timestamp authority: certificates, TS_RESP_CTX signing, post-signing edits and
// the loopback HTTP server.
#include "anchor/tsa_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vek::anchor::testing {
namespace {

// Setup failures here cannot be recovered from. The message and OpenSSL's queued errors go to
// stderr, and then the process aborts instead of throwing, so no test goes on with a partly built
// certificate or reply.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "tsa fixture: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// Each OpenSSL step whose failure would leave a certificate, request or reply unusable goes
// through this; a false result ends the process through die.
void check(bool ok, const char* what) {
  if (!ok) die(what);
}

// The system clock, as the verifier and the tests read it. Not std::time: glibc serves it
// from the coarse clock, up to a tick behind, so a genTime taken just after a second
// turned could fall before a time the test read a moment earlier.
std::time_t nowSeconds() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

// Inputs for makeCert, with times in Unix seconds for notBefore and notAfter. The constructor
// copies one spec and changes only the fields that differ, so a variant keeps the serial and
// subject of the spec it was copied from unless it resets them.
struct CertSpec {
  std::string cn;
  long serial = 1;
  std::time_t not_before = 0;
  std::time_t not_after = 0;
  // True writes a critical CA:TRUE basic-constraints extension; false still writes CA:FALSE rather
  // than leaving the extension out.
  bool ca = false;
  // Extension values in OpenSSL's configuration syntax; empty means absent.
  std::string key_usage;
  std::string ext_key_usage;
};

// An empty value adds nothing, which is how signer_no_eku ends up with no extended-key-usage
// extension at all. The context is given both issuer and subject, so the values "hash" and "keyid"
// can be worked out from their public keys.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  if (value.empty()) return;
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

// issuer == nullptr: self-signed with `key`.
CertPtr makeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new());
  // Version value 2 means an X.509 v3 certificate, the version that may carry extensions.
  check(cert && X509_set_version(cert.get(), 2) == 1, "new certificate");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("VEK test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0);
  // An issued certificate takes its issuer's subject as its issuer name; a self-signed one repeats
  // its own subject.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), spec.not_before) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), spec.not_after) != nullptr,
        "validity");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  // For a self-signed certificate the certificate stands as its own issuer when extension values
  // are computed.
  X509* ext_issuer = issuer ? issuer : cert.get();
  addExt(cert.get(), ext_issuer, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "CA:FALSE");
  addExt(cert.get(), ext_issuer, NID_key_usage, spec.key_usage);
  addExt(cert.get(), ext_issuer, NID_ext_key_usage, spec.ext_key_usage);
  // The subject key identifier is a hash of the key, so certificates that share a key share this
  // identifier. The authority key identifier is added only to issued certificates and is taken
  // from the issuer's subject key identifier, which makeCert always writes.
  addExt(cert.get(), ext_issuer, NID_subject_key_identifier, "hash");
  if (issuer) addExt(cert.get(), ext_issuer, NID_authority_key_identifier, "keyid");
  // Signs with SHA-256, using the issuer's key, or with the subject's own key when issuer_key is
  // null.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign certificate");
  return cert;
}

// A new P-256 key on each call.
KeyPtr ecKey() {
  KeyPtr k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EC key");
  return k;
}

// BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
// before the BIO is freed.
std::string toPEM(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// The genTime given to the responder through timeCallback. It lives on Reply's stack and is read
// during TS_RESP_create_response.
struct TimeSource {
  std::time_t sec;
  long usec;
};

// Returning 1 reports success. With the three precision digits that Reply sets under extra_fields,
// a usec of 123456 is written as a .123 fraction.
int timeCallback(TS_RESP_CTX*, void* data, long* sec, long* usec) {
  auto* t = static_cast<TimeSource*>(data);
  *sec = static_cast<long>(t->sec);
  *usec = t->usec;
  return 1;
}

// A counter shared by the whole process, so replies get distinct TSTInfo serials even when Reply
// runs on several threads: the first reply gets 1000, the next 1001. Each call returns a newly
// allocated integer.
ASN1_INTEGER* serialCallback(TS_RESP_CTX*, void*) {
  static std::atomic<long> next{1000};
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  ASN1_INTEGER_set(serial, next++);
  return serial;
}

// Replaces the certificate in the stack that equals `from` with `to`.
void swapCert(STACK_OF(X509) * certs, X509* from, X509* to) {
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    // X509_cmp matches the exact certificate the responder placed in the token, not merely one
    // with the same subject.
    if (X509_cmp(sk_X509_value(certs, i), from) == 0) {
      X509* old = sk_X509_value(certs, i);
      // The stack frees its elements along with the token, so it needs its own reference; the
      // CertPtr in Pki keeps the other one.
      X509_up_ref(to);
      sk_X509_set(certs, i, to);  // returns the new element, not the old one
      X509_free(old);
      return;
    }
  }
  // When nothing matches, aborting keeps a test from passing on a token that was never altered.
  die("certificate to swap not in token");
}

// Unlike swapCert, a certificate that is not in the stack is passed over silently. sk_X509_delete
// hands back the removed element, which is released here.
void removeCert(STACK_OF(X509) * certs, X509* cert) {
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    if (X509_cmp(sk_X509_value(certs, i), cert) == 0) {
      X509_free(sk_X509_delete(certs, i));
      return;
    }
  }
}

// Works on the signed attributes of the given signer info. After every edit except kNone the
// signer info is signed again, so the signature still covers the changed attributes and any
// refusal must come from their structure.
void editAttributes(PKCS7_SIGNER_INFO* si, TSAAttrEdit edit) {
  STACK_OF(X509_ATTRIBUTE)* attrs = si->auth_attr;
  // Removes the first attribute with this nid. It aborts when none exists, so it is only used for
  // attributes the responder writes.
  auto drop = [attrs](int nid) {
    int idx = X509at_get_attr_by_NID(attrs, nid, -1);
    check(idx >= 0, "attribute to drop");
    X509_ATTRIBUTE_free(X509at_delete_attr(attrs, idx));
  };
  // Appends a contentType attribute. Under kDuplicateContentType this leaves two contentType
  // attributes, both naming TSTInfo.
  auto add_content_type = [attrs](int content_nid) {
    X509_ATTRIBUTE* a =
        X509_ATTRIBUTE_create(NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(content_nid));
    check(a != nullptr && sk_X509_ATTRIBUTE_push(attrs, a) > 0, "add attribute");
  };
  switch (edit) {
    // Returns before signing again, so the responder's signature bytes stay exactly as they were.
    case TSAAttrEdit::kNone:
      return;
    case TSAAttrEdit::kDuplicateContentType:
      add_content_type(NID_id_smime_ct_TSTInfo);
      break;
    case TSAAttrEdit::kDropMessageDigest:
      drop(NID_pkcs9_messageDigest);
      break;
    // The old attribute is removed before the new one is added, so exactly one contentType
    // remains, naming id-data instead of TSTInfo.
    case TSAAttrEdit::kContentTypeData:
      drop(NID_pkcs9_contentType);
      add_content_type(NID_pkcs7_data);
      break;
  }
  check(PKCS7_SIGNER_INFO_sign(si) == 1, "sign again");
}

// With no signed attributes, the signature must cover the encapsulated TSTInfo octets themselves.
// So the attributes are freed and those octets are signed with EVP_DigestSign. The first call,
// with a null buffer, reports the largest possible length. The second call signs and writes the
// real length back, which for ECDSA can be shorter.
void signContentDirectly(PKCS7* p7, PKCS7_SIGNER_INFO* si, EVP_PKEY* key, const EVP_MD* md) {
  sk_X509_ATTRIBUTE_pop_free(si->auth_attr, X509_ATTRIBUTE_free);
  // Null rather than an empty stack, so no attribute set is encoded at all.
  si->auth_attr = nullptr;
  // The responder stores TSTInfo as content of type OCTET STRING; this is checked before the bytes
  // are read.
  ASN1_TYPE* content = p7->d.sign->contents->d.other;
  check(content != nullptr && content->type == V_ASN1_OCTET_STRING, "TSTInfo content");
  const ASN1_OCTET_STRING* tst = content->value.octet_string;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t len = 0;
  // A null md means SHA-256, the same default Reply uses for the signer digest.
  check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, md ? md : EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx.get(), nullptr, &len, ASN1_STRING_get0_data(tst),
                           static_cast<std::size_t>(ASN1_STRING_length(tst))) == 1,
        "sign content");
  std::string sig(len, '\0');
  // ASN1_STRING_set receives the length returned by the second call, so the signature carries no
  // unused trailing bytes.
  check(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       ASN1_STRING_get0_data(tst),
                       static_cast<std::size_t>(ASN1_STRING_length(tst))) == 1 &&
            ASN1_STRING_set(si->enc_digest, sig.data(), static_cast<int>(len)) == 1,
        "sign content");
}

// Equality that ignores ASCII case. It is used both for header names and for the value of Expect.
bool headerNameIs(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Every key and certificate the fixture makes. signer, signer_no_eku, signer_mixed_eku and
// until_9999_signer share signer_key, and the three intermediates share intermediate_key. This
// sharing is what lets a certificate swapped in after signing still verify.
struct TestTSA::Pki {
  KeyPtr root_key, unrelated_key, intermediate_key, signer_key, expired_key, future_key, rsa_key;
  CertPtr until_9999_signer;
  CertPtr root, unrelated_root, intermediate, intermediate_server_auth, intermediate_any_eku;
  CertPtr signer, signer_no_eku, signer_mixed_eku, expired_signer, future_signer, rsa_signer;
};

// A function-local static, built on the first call even when several threads call at once, and
// kept until the process exits.
const TestTSA& TestTSA::Shared() {
  static const TestTSA tsa;
  return tsa;
}

// Roots are self-signed and intermediates are issued by root. Every signer is issued by the plain
// intermediate. Because the three intermediates share a key, and so a key identifier, each
// signer's authority key identifier also matches an intermediate variant swapped in for the plain
// one.
TestTSA::TestTSA() : pki_(std::make_unique<Pki>()) {
  Pki& p = *pki_;
  const std::time_t long_ago = 1546300800;     // 2019-01-01
  const std::time_t far_ahead = 253402300799;  // 9999-12-31 23:59:59
  p.root_key = ecKey();
  p.unrelated_key = ecKey();
  p.intermediate_key = ecKey();
  p.signer_key = ecKey();
  p.expired_key = ecKey();
  p.future_key = ecKey();
  // The one RSA key, 2048 bits, used only by rsa_signer.
  p.rsa_key.reset(EVP_RSA_gen(2048));
  check(p.rsa_key != nullptr, "RSA key");

  // Serial 1, valid from 2019 to the end of 9999, a CA with no extended key usage.
  CertSpec root{
      "VEK Test TSA Root", 1, long_ago, far_ahead, true, "critical,keyCertSign,cRLSign", ""};
  p.root = makeCert(root, p.root_key.get(), nullptr, nullptr);
  // The same spec, serial included, under another CN and key; nothing is issued by this root.
  CertSpec unrelated = root;
  unrelated.cn = "VEK Unrelated Root";
  p.unrelated_root = makeCert(unrelated, p.unrelated_key.get(), nullptr, nullptr);

  // Serial 2 for all three intermediates; the two variants below differ only in their extended key
  // usage.
  CertSpec inter{"VEK Test TSA Intermediate",    2, long_ago, far_ahead, true,
                 "critical,keyCertSign,cRLSign", ""};
  p.intermediate = makeCert(inter, p.intermediate_key.get(), p.root.get(), p.root_key.get());
  inter.ext_key_usage = "serverAuth";
  p.intermediate_server_auth =
      makeCert(inter, p.intermediate_key.get(), p.root.get(), p.root_key.get());
  inter.ext_key_usage = "anyExtendedKeyUsage";
  p.intermediate_any_eku =
      makeCert(inter, p.intermediate_key.get(), p.root.get(), p.root_key.get());

  X509* ic = p.intermediate.get();
  EVP_PKEY* ik = p.intermediate_key.get();
  // Validity runs from one day before construction to 365 days after. For Shared() this window is
  // fixed by the first call, so a process running longer than a year would outlive it.
  CertSpec signer{"VEK Test TSA Signer",      0x1001, nowSeconds() - 86400,
                  nowSeconds() + 365 * 86400, false,  "critical,digitalSignature",
                  "critical,timeStamping"};
  p.signer = makeCert(signer, p.signer_key.get(), ic, ik);
  // Same serial 0x1001, subject and key as signer, so it can replace signer in a signed token.
  CertSpec no_eku = signer;
  no_eku.ext_key_usage = "";
  p.signer_no_eku = makeCert(no_eku, p.signer_key.get(), ic, ik);
  CertSpec mixed = signer;
  mixed.ext_key_usage = "serverAuth,timeStamping";
  p.signer_mixed_eku = makeCert(mixed, p.signer_key.get(), ic, ik);

  // The expired signer has its own key and serial, with the kExpired validity constants from the
  // header.
  CertSpec expired = signer;
  expired.cn = "VEK Test TSA Expired Signer";
  expired.serial = 0x1002;
  expired.not_before = kExpiredNotBefore;
  expired.not_after = kExpiredNotAfter;
  p.expired_signer = makeCert(expired, p.expired_key.get(), ic, ik);
  // Copied from expired for its flags, then given its own CN, serial, validity and key
  // (future_key).
  CertSpec future = expired;
  future.cn = "VEK Test TSA Future Signer";
  future.serial = 0x1004;
  future.not_before = kFutureNotBefore;
  future.not_after = kFutureNotAfter;
  p.future_signer = makeCert(future, p.future_key.get(), ic, ik);
  // Keeps the signer's CN and key and differs in serial and notAfter. This is why Reply keeps
  // signer_key for kUntil9999.
  CertSpec until_9999 = signer;
  until_9999.serial = 0x1005;
  until_9999.not_after = far_ahead;
  p.until_9999_signer = makeCert(until_9999, p.signer_key.get(), ic, ik);
  CertSpec rsa = signer;
  rsa.cn = "VEK Test TSA RSA Signer";
  rsa.serial = 0x1003;
  p.rsa_signer = makeCert(rsa, p.rsa_key.get(), ic, ik);
}

// Defined here, where Pki is a complete type, as the unique_ptr to it requires.
TestTSA::~TestTSA() = default;

std::string TestTSA::RootPEM() const { return toPEM(pki_->root.get()); }
std::string TestTSA::UnrelatedRootPEM() const { return toPEM(pki_->unrelated_root.get()); }
std::string TestTSA::IntermediatePEM() const { return toPEM(pki_->intermediate.get()); }

std::string TestTSA::Request(std::span<const std::uint8_t> digest, const EVP_MD* md, bool nonce) {
  std::unique_ptr<TS_REQ, decltype(&TS_REQ_free)> req(TS_REQ_new(), &TS_REQ_free);
  std::unique_ptr<TS_MSG_IMPRINT, decltype(&TS_MSG_IMPRINT_free)> imprint(TS_MSG_IMPRINT_new(),
                                                                          &TS_MSG_IMPRINT_free);
  std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> alg(X509_ALGOR_new(), &X509_ALGOR_free);
  check(req && imprint && alg, "request objects");
  // The imprint names the digest algorithm with NULL parameters. The digest bytes are used as
  // given; their length is not checked against md.
  X509_ALGOR_set0(alg.get(), OBJ_nid2obj(EVP_MD_get_type(md ? md : EVP_sha256())), V_ASN1_NULL,
                  nullptr);
  check(TS_MSG_IMPRINT_set_algo(imprint.get(), alg.get()) == 1 &&
            TS_MSG_IMPRINT_set_msg(imprint.get(), const_cast<std::uint8_t*>(digest.data()),
                                   static_cast<int>(digest.size())) == 1 &&
            TS_REQ_set_version(req.get(), 1) == 1 &&
            TS_REQ_set_msg_imprint(req.get(), imprint.get()) == 1 &&
            TS_REQ_set_cert_req(req.get(), 1) == 1,
        "request");
  if (nonce) {
    std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> n(ASN1_INTEGER_new(),
                                                                  &ASN1_INTEGER_free);
    // A fixed nonce value; ReplyFor asks for a nonce exactly when extra_fields is set.
    ASN1_INTEGER_set(n.get(), 0x5eed1234);
    check(TS_REQ_set_nonce(req.get(), n.get()) == 1, "nonce");
  }
  unsigned char* buf = nullptr;
  // With a null *buf, i2d allocates the output; it is copied into the string and then freed with
  // OPENSSL_free.
  int len = i2d_TS_REQ(req.get(), &buf);
  check(len > 0, "encode request");
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return out;
}

std::string TestTSA::ReplyFor(std::span<const std::uint8_t> digest, const Options& options) const {
  // The request uses SHA-256 and carries a nonce only when extra_fields is set, so the nonce
  // appears in the TSTInfo only then.
  return Reply(Request(digest, nullptr, options.extra_fields), options);
}

// Picks the signer, key and time, configures a TS_RESP_CTX, and answers the DER request. It then
// edits the token in a fixed order: swaps, removal, reordering, signer-info edits, attribute
// edits, signed-attribute removal, then dropping certificates and signer infos. Status comes last.
// The order matters, since a later step can undo an earlier one.
std::string TestTSA::Reply(std::string_view request_der, const Options& o) const {
  const Pki& p = *pki_;
  X509* signer = p.signer.get();
  EVP_PKEY* key = p.signer_key.get();
  TimeSource when{nowSeconds(), o.gen_time_usec};
  switch (o.signer) {
    case Signer::kEcdsa:
      break;
    case Signer::kRsa:
      signer = p.rsa_signer.get();
      key = p.rsa_key.get();
      break;
    case Signer::kExpired:
      signer = p.expired_signer.get();
      key = p.expired_key.get();
      // The expired and future signers sign at a time inside their own validity unless gen_time
      // says otherwise.
      when.sec = kExpiredGenTime;
      break;
    case Signer::kUntil9999:
      signer = p.until_9999_signer.get();
      break;
    case Signer::kFuture:
      signer = p.future_signer.get();
      key = p.future_key.get();
      when.sec = kFutureGenTime;
      break;
  }
  // An explicit gen_time wins even for kExpired or kFuture. For example, kExpired with gen_time
  // set to now yields a genTime outside the signer's 2020 validity.
  if (o.gen_time) when.sec = *o.gen_time;

  std::unique_ptr<TS_RESP_CTX, decltype(&TS_RESP_CTX_free)> ctx(TS_RESP_CTX_new(),
                                                                &TS_RESP_CTX_free);
  check(ctx != nullptr, "TS_RESP_CTX");
  check(TS_RESP_CTX_set_signer_cert(ctx.get(), signer) == 1, "signer certificate");
  check(TS_RESP_CTX_set_signer_key(ctx.get(), key) == 1, "signer key");
  check(TS_RESP_CTX_set_signer_digest(ctx.get(),
                                      o.signer_digest ? o.signer_digest : EVP_sha256()) == 1,
        "signer digest");
  // The stack only borrows Pki's intermediate, so its deleter frees the stack alone (sk_X509_free,
  // not pop_free).
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> extra(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
  // The token so carries the signer followed by this intermediate, two certificates, which
  // intermediate_first counts on.
  sk_X509_push(extra.get(), p.intermediate.get());
  check(TS_RESP_CTX_set_certs(ctx.get(), extra.get()) == 1, "certificates");
  // The responder needs a default policy to answer requests that name none.
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> policy(
      OBJ_txt2obj("1.3.6.1.4.1.55555.1.1", 1), &ASN1_OBJECT_free);
  check(TS_RESP_CTX_set_def_policy(ctx.get(), policy.get()) == 1, "policy");
  // The only imprint algorithms the responder accepts; a request using any other digest gets a
  // refusal status instead of a token.
  for (const EVP_MD* md : {EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
    TS_RESP_CTX_add_md(ctx.get(), md);
  }
  // &when points into this stack frame and is only read during TS_RESP_create_response below.
  TS_RESP_CTX_set_time_cb(ctx.get(), timeCallback, &when);
  TS_RESP_CTX_set_serial_cb(ctx.get(), serialCallback, nullptr);
  if (o.extra_fields) {
    // Accuracy of 1 s, 500 ms and 100 µs.
    TS_RESP_CTX_set_accuracy(ctx.get(), 1, 500, 100);
    TS_RESP_CTX_set_clock_precision_digits(ctx.get(), 3);
    // TS_ORDERING writes ordering TRUE, and TS_TSA_NAME adds the TSA name after genTime, as the
    // header lists.
    TS_RESP_CTX_add_flags(ctx.get(), TS_ORDERING | TS_TSA_NAME);
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(request_der.data(), static_cast<int>(request_der.size())), &BIO_free);
  std::unique_ptr<TS_RESP, decltype(&TS_RESP_free)> resp(
      TS_RESP_create_response(ctx.get(), in.get()), &TS_RESP_free);
  // A refused request still yields a response, with a refusal status and no token; that case is
  // handled by the if below.
  check(resp != nullptr, "create response");

  // There is a token only when the request was granted, so every edit is skipped for refusals.
  if (PKCS7* p7 = TS_RESP_get_token(resp.get())) {
    // The responder writes a single signer info; all signer-info edits act on it.
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
    STACK_OF(X509)* certs = p7->d.sign->cert;
    switch (o.cert_swap) {
      case CertSwap::kNone:
        break;
      case CertSwap::kSignerWithoutEku:
        // Swaps replace whichever signer certificate was chosen above.
        swapCert(certs, signer, p.signer_no_eku.get());
        break;
      case CertSwap::kSignerMixedNonCriticalEku:
        swapCert(certs, signer, p.signer_mixed_eku.get());
        break;
      case CertSwap::kIntermediateServerAuthOnly:
        swapCert(certs, p.intermediate.get(), p.intermediate_server_auth.get());
        break;
      case CertSwap::kIntermediateAnyEku:
        swapCert(certs, p.intermediate.get(), p.intermediate_any_eku.get());
        break;
    }
    if (o.omit_intermediate) removeCert(certs, p.intermediate.get());
    // Moves the first certificate to the back. With exactly two this puts the intermediate first;
    // after omit_intermediate only one is left and nothing moves.
    if (o.intermediate_first && sk_X509_num(certs) == 2) {
      X509* first = sk_X509_shift(certs);
      sk_X509_push(certs, first);
    }
    // No certificate in Pki has this serial. The issuer-and-serial field is not among the signed
    // attributes, so the signature still holds.
    if (o.unknown_sid_serial) ASN1_INTEGER_set(si->issuer_and_serial->serial, 0x7777);
    // Only the algorithm label changes; the signature bytes are left as they are.
    if (o.relabel_rsa_sha256) {
      X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(NID_sha256WithRSAEncryption), V_ASN1_NULL,
                      nullptr);
    }
    editAttributes(si, o.attr_edit);
    // Runs after editAttributes and discards every signed attribute, so combining it with
    // attr_edit leaves no trace of the edit.
    if (o.no_signed_attrs) signContentDirectly(p7, si, key, o.signer_digest);
    if (o.drop_certificates) {
      while (sk_X509_num(certs) > 0) X509_free(sk_X509_pop(certs));
    }
    // Leaves the SignedData with an empty set of signer infos.
    if (o.drop_signer_infos) {
      STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
      while (sk_PKCS7_SIGNER_INFO_num(infos) > 0) {
        PKCS7_SIGNER_INFO_free(sk_PKCS7_SIGNER_INFO_pop(infos));
      }
    }
  }
  // Set on the response after signing, outside what the token's signature covers; for example,
  // status 1 on a granted token.
  if (o.status) {
    check(TS_STATUS_INFO_set_status(TS_RESP_get_status_info(resp.get()), *o.status) == 1, "status");
  }
  unsigned char* buf = nullptr;
  int len = i2d_TS_RESP(resp.get(), &buf);
  check(len > 0, "encode response");
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return out;
}

// Returns the first match in arrival order; later headers with the same name are never returned.
std::optional<std::string> LoopbackHttpServer::Received::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (headerNameIs(k, name)) return v;
  }
  return std::nullopt;
}

LoopbackHttpServer::LoopbackHttpServer(Responder responder) : responder_(std::move(responder)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listen_fd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  addr.sin_port = 0;
  check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(listen_fd_, 16) == 0,
        "bind/listen");
  socklen_t len = sizeof addr;
  check(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
  port_ = ntohs(addr.sin_port);
  // Started last, so listen_fd_ and port_ are set before serve reads them.
  thread_ = std::thread([this] { serve(); });
}

// serve sees stop_ within one 50 ms poll, or once the connection in progress ends, which can take
// up to the 5 s socket timeouts. The socket is closed only after the join, so serve never polls a
// closed descriptor.
LoopbackHttpServer::~LoopbackHttpServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string LoopbackHttpServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Returns a copy taken under the lock, since the server thread appends to requests_ at the same
// time.
std::vector<LoopbackHttpServer::Received> LoopbackHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Takes effect for the next request whose handle copies the responder; a request already past that
// step keeps the old one.
void LoopbackHttpServer::SetResponder(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

// Answers one connection at a time on this thread. The poll timeout makes it check stop_ about
// every 50 ms, and failed accepts are skipped.
void LoopbackHttpServer::serve() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Send and receive timeouts of 5 s, so a silent client can hold serve, and so the destructor,
    // for only a bounded time.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    handle(fd);
    ::close(fd);
  }
}

// Reads until the blank line that ends the headers, parses the request line and the headers, reads
// a body of Content-Length bytes, and records the request. It then asks the responder for an
// answer and writes it back with Connection: close.
void LoopbackHttpServer::handle(int fd) {
  std::string data;
  char buf[8192];
  // Returns false at end of stream, on a receive error or on the 5 s timeout.
  auto fill = [&]() {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  // MSG_NOSIGNAL makes a closed peer show up as an error instead of SIGPIPE; on any error the rest
  // is dropped without notice.
  auto send_all = [fd](std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  std::size_t header_end;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    // Headers are looked for only in the first 64 KiB or so. A larger head, or a connection that
    // ends first, is closed with no answer and no record.
    if (data.size() > (1 << 16) || !fill()) return;
  }
  Received rec;
  std::string_view head(data.data(), header_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  // The method is what comes before the first space, and the target what lies between the first
  // and the last space: "POST /tsr HTTP/1.1" gives POST and /tsr.
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = request_line.rfind(' ');
  rec.method = std::string(request_line.substr(0, sp1));
  rec.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  // Each pass starts after the previous CRLF, and the last line runs to the end of the head. Lines
  // without a colon are skipped; only leading spaces are trimmed from values.
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    rec.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  std::size_t content_length = 0;
  // Without Content-Length the body is empty. strtoul reads leading digits only, so a value with
  // no digits counts as 0.
  if (auto cl = rec.Header("Content-Length"))
    content_length = std::strtoul(cl->c_str(), nullptr, 10);
  // Sent before the body is read, for clients that hold the body back until they see it.
  if (auto expect = rec.Header("Expect"); expect && headerNameIs(*expect, "100-continue")) {
    send_all("HTTP/1.1 100 Continue\r\n\r\n");
  }
  // Drops the head and its blank line (4 bytes); whatever was read beyond them is already body.
  data.erase(0, header_end + 4);
  while (data.size() < content_length) {
    if (!fill()) return;
  }
  // Bytes beyond Content-Length are discarded.
  rec.body = data.substr(0, content_length);

  // The responder is copied under the lock and called outside it, so it may be slow or call
  // Requests without deadlock.
  Responder responder;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
    responder = responder_;
  }
  Answer answer = responder(rec);
  // The reason phrase is always "Status", whatever the code.
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Status\r\n";
  for (const auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
  // A declared_length replaces the real size, so a 10-byte body with declared_length 100 announces
  // 100 bytes and sends 10.
  out += "Content-Length: " + std::to_string(answer.declared_length.value_or(answer.body.size())) +
         "\r\nConnection: close\r\n\r\n";
  out += answer.body;
  send_all(out);
  // An empty optional compares below any size, so this runs only when a declared length exceeds
  // the body. It then reads until the client closes or the 5 s receive timeout ends it.
  if (answer.declared_length > answer.body.size()) {
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
}

// Answers every request the same way, whatever its method or path, treating the body as a DER
// request. The TestTSA is captured by reference and must outlive the server; the options are
// copied.
LoopbackHttpServer::Responder TimestampResponder(const TestTSA& tsa, ReplyOptions options) {
  return [&tsa, options](const LoopbackHttpServer::Received& req) {
    LoopbackHttpServer::Answer a;
    a.headers.emplace_back("Content-Type", "application/timestamp-reply");
    a.body = tsa.Reply(req.body, options);
    return a;
  };
}

}  // namespace vek::anchor::testing
