// A real RFC 3161 timestamp authority for tests: a throw-away root, intermediate and signers
// made at start, replies signed with OpenSSL's TS API, broken variants made by editing the
// signed structures with OpenSSL, and a loopback HTTP server to serve them.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vek::anchor::testing {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Validity of the expired and the future signer certificates (Unix seconds, UTC).
inline constexpr std::time_t kExpiredNotBefore = 1577836800;  // 2020-01-01 00:00:00
inline constexpr std::time_t kExpiredNotAfter = 1609459200;   // 2021-01-01 00:00:00
inline constexpr std::time_t kExpiredGenTime = 1590969600;    // 2020-06-01 00:00:00
inline constexpr std::time_t kFutureNotBefore = 3786912000;   // 2090-01-01 00:00:00
inline constexpr std::time_t kFutureNotAfter = 3818448000;    // 2091-01-01 00:00:00
inline constexpr std::time_t kFutureGenTime = 3800000000;     // 2090-06-01 ...

enum class TSASigner {
  kEcdsa,      // P-256, critical id-kp-timeStamping, valid now
  kRsa,        // RSA 2048; OpenSSL labels its signature with the bare rsaEncryption OID
  kExpired,    // valid 2020 only; sign with gen_time = kExpiredGenTime
  kFuture,     // valid 2090 only; sign with gen_time = kFutureGenTime
  kUntil9999,  // valid from now until 9999-12-31 23:59:59, the "no expiry" date
};
// Certificates swapped into the token after signing. The swapped-in certificate has the
// same key, subject and serial number as the one it replaces, so signatures still hold.
enum class TSACertSwap {
  kNone,
  kSignerWithoutEku,            // no extended-key-usage extension at all
  kSignerMixedNonCriticalEku,   // serverAuth + timeStamping, not critical
  kIntermediateServerAuthOnly,  // intermediate with an EKU lacking timeStamping
  kIntermediateAnyEku,          // intermediate with anyExtendedKeyUsage
};
// Edits of the signed attributes; the signer info is signed again afterwards.
enum class TSAAttrEdit { kNone, kDuplicateContentType, kDropMessageDigest, kContentTypeData };

struct ReplyOptions {
  TSASigner signer = TSASigner::kEcdsa;
  const EVP_MD* signer_digest = nullptr;  // SHA-256 when null
  std::optional<std::time_t> gen_time;    // now when unset
  // Accuracy, ordering, nonce (when the request has one) and the TSA name after genTime,
  // and a genTime with milliseconds (the fraction below).
  bool extra_fields = false;
  long gen_time_usec = 0;
  std::optional<int> status;  // set after signing, e.g. 1 for "granted with modifications"
  TSACertSwap cert_swap = TSACertSwap::kNone;
  TSAAttrEdit attr_edit = TSAAttrEdit::kNone;
  bool omit_intermediate = false;
  bool intermediate_first = false;
  bool unknown_sid_serial = false;  // the signer info names a serial no certificate has
  bool relabel_rsa_sha256 = false;  // rsaEncryption relabelled as sha256WithRSAEncryption
  // The signer info carries no signed attributes and signs the TSTInfo itself.
  bool no_signed_attrs = false;
  bool drop_signer_infos = false;
  bool drop_certificates = false;
};

class TestTSA {
 public:
  using Signer = TSASigner;
  using CertSwap = TSACertSwap;
  using AttrEdit = TSAAttrEdit;
  using Options = ReplyOptions;

  // The process-wide authority (key generation is slow enough to do once).
  static const TestTSA& Shared();

  TestTSA();
  ~TestTSA();
  TestTSA(const TestTSA&) = delete;
  TestTSA& operator=(const TestTSA&) = delete;

  std::string RootPEM() const;
  // Another self-signed root that signed nothing here.
  std::string UnrelatedRootPEM() const;
  std::string IntermediatePEM() const;

  // A DER TimeStampReq built with OpenSSL's TS API: the imprint of `digest` under `md`
  // (SHA-256 when null), certReq TRUE, and a nonce when asked.
  static std::string Request(std::span<const std::uint8_t> digest, const EVP_MD* md = nullptr,
                             bool nonce = false);
  // The DER TimeStampResp answering a DER request.
  std::string Reply(std::string_view request_der, const Options& options = {}) const;
  // Reply(Request(digest)).
  std::string ReplyFor(std::span<const std::uint8_t> digest, const Options& options = {}) const;

 private:
  struct Pki;
  std::unique_ptr<Pki> pki_;
};

// A loopback HTTP/1.1 server answering one connection at a time with a responder; it
// records every request it receives.
class LoopbackHttpServer {
 public:
  struct Received {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first value of a header (name compared without case), or nullopt.
    std::optional<std::string> Header(std::string_view name) const;
  };
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A Content-Length larger than the body: the body is sent and then nothing more, and
    // the connection is held until the client closes it (at most 5 s).
    std::optional<std::size_t> declared_length;
  };
  using Responder = std::function<Answer(const Received&)>;

  explicit LoopbackHttpServer(Responder responder);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path = "/") const;
  std::vector<Received> Requests() const;
  void SetResponder(Responder responder);

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  Responder responder_;
  std::vector<Received> requests_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// A responder that answers every request as a timestamp authority: 200,
// "application/timestamp-reply", the reply signed with `options`.
LoopbackHttpServer::Responder TimestampResponder(const TestTSA& tsa, ReplyOptions options = {});

}  // namespace vek::anchor::testing
