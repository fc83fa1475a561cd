// The steps of timestamp verification, exposed for tests and fuzzing. Nothing outside the
// anchor module calls these.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anchor/der.h"
#include "anchor/root_pool.h"
#include "base/error.h"

namespace vek::anchor {

struct RootPool::Impl {
  X509_STORE* store = nullptr;
  std::size_t count = 0;
};

namespace internal {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

struct AlgorithmIdentifier {
  der::Oid algorithm;
};

struct SignerInfo {
  std::int64_t version = 0;
  std::string_view sid;  // complete encoding
  AlgorithmIdentifier digest_algorithm;
  std::optional<std::string_view> signed_attrs;  // complete encoding, [0] tag included
  AlgorithmIdentifier signature_algorithm;
  std::string_view signature;
};

struct CmsAttribute {
  der::Oid type;
  std::string_view values;  // the contents of the value SET
};

enum class SignatureAlgorithm {
  kUnknown,
  kSHA256WithRSA,
  kSHA384WithRSA,
  kSHA512WithRSA,
  kECDSAWithSHA256,
  kECDSAWithSHA384,
  kECDSAWithSHA512,
};

// `certificates` is the contents of SignedData's certificates field (empty when absent).
Result<X509Ptr> extractSignerCert(std::string_view certificates, const SignerInfo& signer);
Status verifySignerInfoSignature(const SignerInfo& signer, std::string_view tst_info, X509* cert);
Status verifySignedAttrsBinding(std::string_view tst_info, const SignerInfo& signer);
Result<std::vector<CmsAttribute>> parseAttributeSet(std::string_view contents);
Status checkContentTypeAttr(std::string_view values);
Status checkMessageDigestAttr(std::string_view values, std::string_view tst_info,
                              const AlgorithmIdentifier& digest_algorithm);
Result<const EVP_MD*> hasherFor(const AlgorithmIdentifier& digest_algorithm);
SignatureAlgorithm mapSignatureAlgorithm(const AlgorithmIdentifier& signature_algorithm);
X509StackPtr extractIntermediateCerts(std::string_view certificates, X509* signer);
bool hasTimestampingEKU(X509* cert);

// The text form of a time in UTC: "2025-03-01 12:34:56 +0000 UTC", with a fraction of a
// second (trailing zeros dropped) only when it is not zero. Whole seconds and the fraction
// are apart so that every certificate time (up to year 9999) can be shown.
std::string FormatTime(std::chrono::sys_seconds t,
                       std::chrono::nanoseconds fraction = std::chrono::nanoseconds(0));

}  // namespace internal
}  // namespace vek::anchor
