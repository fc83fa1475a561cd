/*
 * Turns JSON into the service's records and writes verdicts back as JSON. Each record decoder
 * gives json::DecodeObject a table of member names and a lambda; the lambda gets the index of a
 * name in that table, and its switch sends that member to the matching decoder. The Field passed
 * along carries the record and member names. The public entry points wrap these decoders:
 * DecodeStrict for receipt payloads and the bundle, DecodeFirstValue for the request body, and an
 * in-place reader for DelegationClaims. The Write overloads emit one object per record, leaving
 * out absent optionals and empty lists where a record allows it; AppendResult and EncodeResult end
 * the verdict with a line feed.
 */
#include "types/types.h"

#include <array>

namespace vek::types {
namespace {

using json::Decode;
using json::Field;
using json::Reader;

// The case numbers are positions in kNames, so the table and the switch must change together: a
// name added without a case at its index is never decoded into the record.
void DecodeConsent(Reader& r, ConsentRecord& c) {
  static constexpr std::array<std::string_view, 5> kNames = {"method", "timestamp", "session_id",
                                                             "policy_hash", "locale"};
  json::DecodeObject(r, "ConsentRecord", kNames, [&](std::size_t i) {
    Field f{"ConsentRecord", kNames[i]};
    switch (i) {
      case 0: Decode(r, c.Method, f); break;
      case 1: Decode(r, c.Timestamp, f); break;
      case 2: Decode(r, c.SessionID, f); break;
      case 3: Decode(r, c.PolicyHash, f); break;
      case 4: Decode(r, c.Locale, f); break;
    }
  });
}

void DecodeRegulatory(Reader& r, RegulatoryMetadata& m) {
  static constexpr std::array<std::string_view, 3> kNames = {"frameworks", "risk_level",
                                                             "retention_days"};
  json::DecodeObject(r, "RegulatoryMetadata", kNames, [&](std::size_t i) {
    Field f{"RegulatoryMetadata", kNames[i]};
    switch (i) {
      case 0: Decode(r, m.Frameworks, f); break;
      case 1: Decode(r, m.RiskLevel, f); break;
      case 2: Decode(r, m.RetentionDays, f); break;
    }
  });
}

// Nullable records: null makes them absent; otherwise they are decoded over what is there.
template <class T, class Fn>
void DecodeNullable(Reader& r, std::optional<T>& out, Fn&& fn) {
  // Peek only looks at the next token, and a null is consumed by ReadLiteral. Only a successful
  // read resets the record, so a malformed literal leaves out as it was.
  if (r.Peek() == Reader::Token::Null) {
    if (r.ReadLiteral()) out.reset();
    return;
  }
  // Starts a fresh record only when none is held. A second object for the same member is therefore
  // decoded over the first one's fields and does not replace them.
  if (!out) out.emplace();
  fn(r, *out);
}

// One table for both forms of a delegation receipt's claims: the string members decode as
// strings or as views, whichever the record holds.
template <class Delegation>
void DecodeDelegation(Reader& r, Delegation& d) {
  // Instantiated for both DelegationReceipt and DelegationClaims, so the Decode overload is chosen
  // by each member's type (string or string_view). Four members take their own path: cases 6, 12,
  // 14 and 17.
  static constexpr std::array<std::string_view, 18> kNames = {
      "iss", "sub", "aud", "vek_v", "vek_type", "cmd", "policy", "nbf", "exp",
      "iat", "jti", "prev_dr_hash", "vek_consent", "vek_root_type", "vek_regulatory",
      "vek_status_list_index", "correlation_id", "budget"};
  json::DecodeObject(r, "DelegationReceipt", kNames, [&](std::size_t i) {
    Field f{"DelegationReceipt", kNames[i]};
    switch (i) {
      case 0: Decode(r, d.Iss, f); break;
      case 1: Decode(r, d.Sub, f); break;
      case 2: Decode(r, d.Aud, f); break;
      case 3: Decode(r, d.VekV, f); break;
      case 4: Decode(r, d.VekType, f); break;
      case 5: Decode(r, d.Cmd, f); break;
      case 6: DecodePolicy(r, d.Policy); break;
      case 7: Decode(r, d.Nbf, f); break;
      case 8: Decode(r, d.Exp, f); break;
      case 9: Decode(r, d.Iat, f); break;
      case 10: Decode(r, d.Jti, f); break;
      case 11: Decode(r, d.PrevDRHash, f); break;
      case 12: DecodeNullable(r, d.VekConsent, DecodeConsent); break;
      case 13: Decode(r, d.VekRootType, f); break;
      case 14: DecodeNullable(r, d.VekRegulatory, DecodeRegulatory); break;
      case 15: Decode(r, d.VekStatusListIndex, f); break;
      case 16: Decode(r, d.CorrelationID, f); break;
      // DecodeRaw keeps the member's JSON text as it stands, unparsed, so Budget comes back byte
      // for byte.
      case 17: json::DecodeRaw(r, d.Budget); break;
    }
  });
}

void DecodeInvocation(Reader& r, InvocationReceipt& v) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "iss", "sub", "vek_v", "vek_type", "cmd", "args", "dr_chain", "tool_server", "iat",
      "jti", "result_hash", "policy_evaluation", "correlation_id"};
  json::DecodeObject(r, "InvocationReceipt", kNames, [&](std::size_t i) {
    Field f{"InvocationReceipt", kNames[i]};
    switch (i) {
      case 0: Decode(r, v.Iss, f); break;
      case 1: Decode(r, v.Sub, f); break;
      case 2: Decode(r, v.VekV, f); break;
      case 3: Decode(r, v.VekType, f); break;
      case 4: Decode(r, v.Cmd, f); break;
      case 5: Decode(r, v.Args, f); break;
      case 6: Decode(r, v.DrChain, f); break;
      case 7: Decode(r, v.ToolServer, f); break;
      case 8: Decode(r, v.Iat, f); break;
      case 9: Decode(r, v.Jti, f); break;
      case 10: Decode(r, v.ResultHash, f); break;
      case 11: Decode(r, v.PolicyEvaluation, f); break;
      case 12: Decode(r, v.CorrelationID, f); break;
    }
  });
}

// The request has the bundle's three members at its top level plus include_timestamps, so these
// names fill q.Bundle and only case 3 fills the request itself.
void DecodeRequest(Reader& r, VerifyRequest& q) {
  static constexpr std::array<std::string_view, 4> kNames = {"bundle_version", "invocation",
                                                             "receipts", "include_timestamps"};
  json::DecodeObject(r, "verifyRequest", kNames, [&](std::size_t i) {
    Field f{"verifyRequest", kNames[i]};
    switch (i) {
      case 0: Decode(r, q.Bundle.BundleVersion, f); break;
      case 1: Decode(r, q.Bundle.Invocation, f); break;
      case 2: Decode(r, q.Bundle.Receipts, f); break;
      case 3: Decode(r, q.IncludeTimestamps, f); break;
    }
  });
}

// When the optional is empty, the key is omitted as well as the value, so the output never holds a
// null for these members.
template <class T>
void WriteOptionalString(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (v) {
    w.Key(key);
    w.String(*v);
  }
}

}  // namespace

// Context, Timestamps and StoreWarnings stay empty, so the written verdict holds only "valid":
// false and the "error" object.
VerificationResult Invalid(std::string code, std::string message, std::string suggestion) {
  VerificationResult r;
  r.Valid = false;
  r.Error = VerificationError{std::move(code), std::move(message), std::move(suggestion)};
  return r;
}

void DecodePolicy(Reader& r, Policy& p) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "max_cost_usd", "pii_access", "write_access", "max_calls",
      "allowed_tools", "allowed_resources", "allowed_data_classes"};
  json::DecodeObject(r, "Policy", kNames, [&](std::size_t i) {
    Field f{"Policy", kNames[i]};
    switch (i) {
      case 0: Decode(r, p.MaxCostUSD, f); break;
      case 1: Decode(r, p.PIIAccess, f); break;
      case 2: Decode(r, p.WriteAccess, f); break;
      case 3: Decode(r, p.MaxCalls, f); break;
      case 4: Decode(r, p.AllowedTools, f); break;
      case 5: Decode(r, p.AllowedResources, f); break;
      case 6: Decode(r, p.AllowedDataClasses, f); break;
    }
  });
}

void DecodeChainBundleValue(Reader& r, ChainBundle& b) {
  static constexpr std::array<std::string_view, 3> kNames = {"bundle_version", "invocation",
                                                             "receipts"};
  json::DecodeObject(r, "ChainBundle", kNames, [&](std::size_t i) {
    Field f{"ChainBundle", kNames[i]};
    switch (i) {
      case 0: Decode(r, b.BundleVersion, f); break;
      case 1: Decode(r, b.Invocation, f); break;
      case 2: Decode(r, b.Receipts, f); break;
    }
  });
}

Status DecodeDelegationReceipt(std::string_view in, DelegationReceipt& out) {
  return json::DecodeStrict(in, out, DecodeDelegation<DelegationReceipt>);
}

Status DecodeDelegationClaims(std::string payload, DelegationClaims& out) {
  // Moved in before any view is taken: the bytes stay where the views will point.
  out.Payload = std::move(payload);
  // The reader runs over out.Payload, which was moved in first, and the unescaped strings go into
  // out.Decoded. Every view therefore points into out itself, which is why out must not be copied
  // or moved afterwards.
  Reader r(out.Payload, &out.Decoded);
  DecodeDelegation(r, out);
  // Runs only when the value decoded cleanly and input remains; TrailingContent then marks that
  // input. Finish turns the reader's state into the returned status.
  if (r.ok() && !r.AtEnd()) r.TrailingContent();
  return r.Finish();
}

Status DecodeInvocationReceipt(std::string_view in, InvocationReceipt& out) {
  return json::DecodeStrict(in, out, DecodeInvocation);
}

Status DecodeChainBundle(std::string_view in, ChainBundle& out) {
  return json::DecodeStrict(in, out, DecodeChainBundleValue);
}

Status DecodeVerifyRequest(std::string_view body, bool more, VerifyRequest& out) {
  // The first JSON value is decoded and anything after it is ignored; `more` tells the reader the
  // body was cut off at its size limit.
  return json::DecodeFirstValue(body, more, out, DecodeRequest);
}

void Write(json::Writer& w, const Policy& p) {
  // Every Policy member is optional or a list that is omitted when empty, so a policy with nothing
  // set is written as {}.
  w.BeginObject();
  if (p.MaxCostUSD) {
    w.Key("max_cost_usd");
    w.Double(*p.MaxCostUSD);
  }
  if (p.PIIAccess) {
    w.Key("pii_access");
    w.Bool(*p.PIIAccess);
  }
  if (p.WriteAccess) {
    w.Key("write_access");
    w.Bool(*p.WriteAccess);
  }
  if (p.MaxCalls) {
    w.Key("max_calls");
    w.Uint(*p.MaxCalls);
  }
  if (!p.AllowedTools.empty()) {
    w.Key("allowed_tools");
    w.StringList(p.AllowedTools);
  }
  if (!p.AllowedResources.empty()) {
    w.Key("allowed_resources");
    w.StringList(p.AllowedResources);
  }
  if (!p.AllowedDataClasses.empty()) {
    w.Key("allowed_data_classes");
    w.StringList(p.AllowedDataClasses);
  }
  w.EndObject();
}

void Write(json::Writer& w, const ConsentRecord& c) {
  w.BeginObject();
  w.Key("method");
  w.String(c.Method);
  w.Key("timestamp");
  w.String(c.Timestamp);
  w.Key("session_id");
  w.String(c.SessionID);
  w.Key("policy_hash");
  w.String(c.PolicyHash);
  w.Key("locale");
  w.String(c.Locale);
  w.EndObject();
}

void Write(json::Writer& w, const RegulatoryMetadata& m) {
  w.BeginObject();
  // Unlike the other records, an absent Frameworks is written as an explicit null. risk_level and
  // retention_days are always written, with 0 for an unset retention.
  w.Key("frameworks");
  if (m.Frameworks) {
    w.StringList(*m.Frameworks);
  } else {
    w.Null();
  }
  w.Key("risk_level");
  w.String(m.RiskLevel);
  w.Key("retention_days");
  w.Uint(m.RetentionDays);
  w.EndObject();
}

void Write(json::Writer& w, const VerificationContext& c) {
  // root_principal, leaf_policy and chain_depth are always written; the optional members appear
  // only when set, in declaration order.
  w.BeginObject();
  w.Key("root_principal");
  w.String(c.RootPrincipal);
  WriteOptionalString(w, "root_type", c.RootType);
  if (c.ConsentRecord) {
    w.Key("consent_record");
    Write(w, *c.ConsentRecord);
  }
  if (c.Regulatory) {
    w.Key("regulatory");
    Write(w, *c.Regulatory);
  }
  w.Key("leaf_policy");
  Write(w, c.LeafPolicy);
  w.Key("chain_depth");
  w.Int(c.ChainDepth);
  WriteOptionalString(w, "session_id", c.SessionID);
  WriteOptionalString(w, "correlation_id", c.CorrelationID);
  w.EndObject();
}

void Write(json::Writer& w, const VerificationError& e) {
  w.BeginObject();
  w.Key("code");
  w.String(e.Code);
  w.Key("message");
  w.String(e.Message);
  w.Key("suggestion");
  w.String(e.Suggestion);
  w.EndObject();
}

void Write(json::Writer& w, const TimestampResult& t) {
  w.BeginObject();
  w.Key("index");
  w.Int(t.Index);
  w.Key("valid");
  w.Bool(t.Valid);
  // Empty Time and Error strings stand for absent and are omitted, so a failed entry writes index,
  // valid false and error, but no time.
  if (!t.Time.empty()) {
    w.Key("time");
    w.String(t.Time);
  }
  if (!t.Error.empty()) {
    w.Key("error");
    w.String(t.Error);
  }
  w.EndObject();
}

void Write(json::Writer& w, const VerificationResult& r) {
  // Only "valid" is always present. An Invalid verdict writes valid and error; a success writes
  // valid and context, plus timestamps or store_warnings when they have entries.
  w.BeginObject();
  w.Key("valid");
  w.Bool(r.Valid);
  if (r.Context) {
    w.Key("context");
    Write(w, *r.Context);
  }
  if (r.Error) {
    w.Key("error");
    Write(w, *r.Error);
  }
  if (!r.Timestamps.empty()) {
    w.Key("timestamps");
    w.BeginArray();
    for (const auto& t : r.Timestamps) Write(w, t);
    w.EndArray();
  }
  if (!r.StoreWarnings.empty()) {
    w.Key("store_warnings");
    w.StringList(r.StoreWarnings);
  }
  w.EndObject();
}

void AppendResult(std::string& out, const VerificationResult& r) {
  // The writer appends to out, so several verdicts can share one buffer, each ending with its own
  // line feed.
  json::Writer w(out);
  Write(w, r);
  out.push_back('\n');
}

std::string EncodeResult(const VerificationResult& r) {
  std::string out;
  // Reserves 512 bytes up front, so a verdict up to that size is written without the buffer
  // growing.
  out.reserve(512);
  AppendResult(out, r);
  return out;
}

}  // namespace vek::types
