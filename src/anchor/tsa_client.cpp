// Timestamp requests over HTTP: request encoding, the exchange and the reply's checks.
#include "anchor/tsa_client.h"

#include "anchor/der.h"
#include "base/context.h"
#include "base/text.h"

namespace vek::anchor {
namespace {

using namespace std::string_view_literals;

// The DER of the SHA-256 AlgorithmIdentifier: the OID 2.16.840.1.101.3.4.2.1 and NULL.
constexpr std::string_view kSHA256AlgorithmContents =
    "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00"sv;

}  // namespace

std::shared_ptr<TSAClient> NewTSAClient(std::string endpoint) {
  net::ClientOptions options;
  options.total_timeout = kTSATimeout;
  return std::make_shared<TSAClient>(std::move(endpoint),
                                     std::make_shared<net::HttpClient>(std::move(options)));
}

Result<std::string> buildTimestampRequest(std::span<const std::uint8_t> digest) {
  std::string algorithm, imprint, request, out;
  std::string_view hashed(reinterpret_cast<const char*>(digest.data()), digest.size());
  Status st = der::AppendElement(algorithm, der::kSequence, kSHA256AlgorithmContents);
  if (st) st = der::AppendElement(imprint, der::kOctetString, hashed);
  if (st) {
    imprint.insert(0, algorithm);
    request = "\x02\x01\x01"sv;  // version 1
    st = der::AppendElement(request, der::kSequence, imprint);
  }
  if (st) {
    request.append("\x01\x01\xff"sv);  // certReq TRUE, always written
    st = der::AppendElement(out, der::kSequence, request);
  }
  if (!st) return FailWrap("ASN.1 marshal", st.error());
  return out;
}

Result<net::ClientResponse> TSAClient::postRequest(std::string_view der_request) const {
  // The whole URL is checked before anything is sent: a URL that cannot be used as written
  // is a configuration fault, not a failure of the authority.
  if (auto url = net::ParseURL(endpoint_); !url) {
    return FailWrap("rfc3161: build HTTP request", url.error());
  }
  net::ClientRequest request;
  request.method = "POST";
  request.url = endpoint_;
  request.headers.Set("Content-Type", kTimestampQueryType);
  request.body = std::string(der_request);
  // Status and Content-Type decide before the body: a reply that is refused anyway is not
  // waited for.
  request.want_body = [](int status, const net::Headers& headers) {
    return status == 200 && headers.Get("Content-Type") == kTimestampReplyType;
  };
  auto response = http_client_->Do(Context::Background(), request, kMaxTSAResponseBytes);
  if (!response) return FailWrap("rfc3161: HTTP request to TSA failed", response.error());
  return response;
}

Result<std::string> TSAClient::Timestamp(std::span<const std::uint8_t> hash) const {
  auto request = buildTimestampRequest(hash);
  if (!request) return FailWrap("rfc3161: build request", request.error());
  auto response = postRequest(*request);
  if (!response) return Fail(response.error());
  if (response->status != 200) {
    return Fail(text::Cat("rfc3161: TSA returned HTTP ", response->status));
  }
  std::string_view content_type = response->headers.Get("Content-Type");
  if (content_type != kTimestampReplyType) {
    return Fail(text::Cat("rfc3161: unexpected Content-Type ", text::Quote(content_type), ", want ",
                          text::Quote(kTimestampReplyType)));
  }
  if (response->body_error) {
    return FailWrap("rfc3161: read response body", *response->body_error);
  }
  if (response->body.size() > kMaxTSAResponseBytes) {
    return Fail(text::Cat("rfc3161: response body exceeds ", kMaxTSAResponseBytes, " byte limit"));
  }
  return std::move(response->body);
}

}  // namespace vek::anchor
