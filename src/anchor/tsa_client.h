// The RFC 3161 timestamp authority client: asks the authority to sign a SHA-256 digest and
// returns its reply unparsed (the reply is verified when it is read back).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_client.h"

namespace vek::anchor {

inline constexpr std::chrono::seconds kTSATimeout{15};
inline constexpr std::size_t kMaxTSAResponseBytes = 65536;
inline constexpr std::string_view kTimestampQueryType = "application/timestamp-query";
inline constexpr std::string_view kTimestampReplyType = "application/timestamp-reply";

class TSAClient {
 public:
  TSAClient(std::string endpoint, std::shared_ptr<net::HttpClient> http_client)
      : endpoint_(std::move(endpoint)), http_client_(std::move(http_client)) {}

  // The authority's whole reply body (a DER TimeStampResp, granted or not) for a request
  // that declares SHA-256 over `hash`, which callers give as 32 bytes.
  Result<std::string> Timestamp(std::span<const std::uint8_t> hash) const;

  // POSTs the DER request to the endpoint with the timestamp-query content type.
  Result<net::ClientResponse> postRequest(std::string_view der_request) const;

  const std::string& Endpoint() const { return endpoint_; }

 private:
  std::string endpoint_;
  std::shared_ptr<net::HttpClient> http_client_;
};

// A client with its own HTTP client whose overall time-out per request is kTSATimeout.
// The URL is not checked here.
std::shared_ptr<TSAClient> NewTSAClient(std::string endpoint);

// The DER TimeStampReq: version 1, a SHA-256 message imprint of `digest`, certReq TRUE;
// no policy, nonce or extensions. 59 bytes for a 32-byte digest.
Result<std::string> buildTimestampRequest(std::span<const std::uint8_t> digest);

}  // namespace vek::anchor
