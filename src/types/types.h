// The records the service reads and writes: receipt payloads, the chain bundle, the verify
// request and the verdict. Nullable members are std::optional (absent, null and present
// differ); list members that are omitted when empty are plain vectors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vek::types {

struct Policy {
  std::optional<double> MaxCostUSD;
  std::optional<bool> PIIAccess;
  std::optional<bool> WriteAccess;
  std::optional<std::uint64_t> MaxCalls;
  std::vector<std::string> AllowedTools;
  std::vector<std::string> AllowedResources;
  std::vector<std::string> AllowedDataClasses;
};

struct ConsentRecord {
  std::string Method;
  std::string Timestamp;
  std::string SessionID;
  std::string PolicyHash;
  std::string Locale;
};

struct RegulatoryMetadata {
  std::optional<std::vector<std::string>> Frameworks;  // written as null when absent
  std::string RiskLevel;
  std::uint64_t RetentionDays = 0;
};

struct DelegationReceipt {
  std::string Iss;
  std::string Sub;
  std::string Aud;
  std::string VekV;
  std::string VekType;
  std::string Cmd;
  types::Policy Policy;
  std::int64_t Nbf = 0;
  std::optional<std::int64_t> Exp;
  std::int64_t Iat = 0;
  std::string Jti;
  std::optional<std::string> PrevDRHash;
  std::optional<ConsentRecord> VekConsent;
  std::optional<std::string> VekRootType;
  std::optional<RegulatoryMetadata> VekRegulatory;
  std::optional<std::uint64_t> VekStatusListIndex;
  std::optional<std::string> CorrelationID;
  std::string Budget;  // the member's JSON text, verbatim; empty when absent
};

// A delegation receipt's claims as the verifier reads them: the members of
// DelegationReceipt, decoded by the same rules, with the strings as views. They view the
// decoded payload that the record holds, or its own copies of the few strings that had to
// be unescaped, so decoding copies no text. The record is neither copied nor moved: the
// views point into it.
struct DelegationClaims {
  DelegationClaims() = default;
  DelegationClaims(const DelegationClaims&) = delete;
  DelegationClaims& operator=(const DelegationClaims&) = delete;

  std::string_view Iss;
  std::string_view Sub;
  std::string_view Aud;
  std::string_view VekV;
  std::string_view VekType;
  std::string_view Cmd;
  types::Policy Policy;
  std::int64_t Nbf = 0;
  std::optional<std::int64_t> Exp;
  std::int64_t Iat = 0;
  std::string_view Jti;
  std::optional<std::string_view> PrevDRHash;
  std::optional<ConsentRecord> VekConsent;
  std::optional<std::string_view> VekRootType;
  std::optional<RegulatoryMetadata> VekRegulatory;
  std::optional<std::uint64_t> VekStatusListIndex;
  std::optional<std::string_view> CorrelationID;
  std::string_view Budget;  // the member's JSON text, verbatim; empty when absent

  // What the views point into.
  std::string Payload;
  json::DecodedStrings Decoded;
};

struct InvocationReceipt {
  std::string Iss;
  std::string Sub;
  std::string VekV;
  std::string VekType;
  std::string Cmd;
  json::Object Args;
  std::vector<std::string> DrChain;
  std::string ToolServer;
  std::int64_t Iat = 0;
  std::string Jti;
  std::optional<std::string> ResultHash;
  std::optional<std::string> PolicyEvaluation;
  std::optional<std::string> CorrelationID;
};

struct ChainBundle {
  std::string BundleVersion;
  std::string Invocation;
  std::vector<std::string> Receipts;
};

// The body of a verify request: the bundle's members at the top level.
struct VerifyRequest {
  ChainBundle Bundle;
  bool IncludeTimestamps = false;
};

struct VerificationContext {
  std::string RootPrincipal;
  std::optional<std::string> RootType;
  std::optional<types::ConsentRecord> ConsentRecord;
  std::optional<RegulatoryMetadata> Regulatory;
  Policy LeafPolicy;
  std::int64_t ChainDepth = 0;
  std::optional<std::string> SessionID;
  std::optional<std::string> CorrelationID;
};

struct VerificationError {
  std::string Code;
  std::string Message;
  std::string Suggestion;
};

struct TimestampResult {
  std::int64_t Index = 0;
  bool Valid = false;
  std::string Time;
  std::string Error;
};

struct VerificationResult {
  bool Valid = false;
  std::optional<VerificationContext> Context;
  std::optional<VerificationError> Error;
  std::vector<TimestampResult> Timestamps;
  std::vector<std::string> StoreWarnings;
};

// A failed verdict: valid false and the one error record.
VerificationResult Invalid(std::string code, std::string message, std::string suggestion);

// Decoding. Receipt payloads and the bundle header must hold one value and nothing but
// white space after it.
Status DecodeDelegationReceipt(std::string_view json, DelegationReceipt& out);
// Takes the payload's bytes into out.Payload and decodes them there; out must be fresh.
Status DecodeDelegationClaims(std::string payload, DelegationClaims& out);
Status DecodeInvocationReceipt(std::string_view json, InvocationReceipt& out);
Status DecodeChainBundle(std::string_view json, ChainBundle& out);
// The verify request body: one JSON value read from `body`, anything after it ignored.
// `more` tells that the body went on past these bytes (its size limit was reached).
Status DecodeVerifyRequest(std::string_view body, bool more, VerifyRequest& out);

// Reader-level decoders, for callers that read these records inside other input.
void DecodePolicy(json::Reader& r, Policy& out);
void DecodeChainBundleValue(json::Reader& r, ChainBundle& out);

// Writing, in declaration order with the omission rules of each record.
void Write(json::Writer& w, const Policy& p);
void Write(json::Writer& w, const ConsentRecord& c);
void Write(json::Writer& w, const RegulatoryMetadata& m);
void Write(json::Writer& w, const VerificationContext& c);
void Write(json::Writer& w, const VerificationError& e);
void Write(json::Writer& w, const TimestampResult& t);
void Write(json::Writer& w, const VerificationResult& r);
// The verdict as sent: one JSON object and a line feed.
std::string EncodeResult(const VerificationResult& r);
void AppendResult(std::string& out, const VerificationResult& r);

}  // namespace vek::types
