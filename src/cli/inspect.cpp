// The inspection report: every piece decoded, hashed and checked against its neighbours.
// Signatures are checked for did:key issuers only, so inspecting never touches the network.
#include "cli/inspect.h"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/args.h"
#include "receipt/compact.h"
#include "receipt/rules.h"
#include "resolver/resolver.h"
#include "verify/jws.h"

namespace vek::cli {
namespace {

constexpr std::string_view kLabelPad = "             ";  // width of the label column

struct Piece {
  std::string compact;
  std::string hash;
  std::string header;  // JSON text, or the reason it could not be read
  bool header_ok = false;
  std::string payload;  // JSON text
  bool payload_ok = false;
  std::string error;  // why the payload does not decode as its record
  std::optional<types::DelegationReceipt> delegation;
  std::optional<types::InvocationReceipt> invocation;
};

Piece decodePiece(std::string_view compact, bool want_invocation) {
  Piece p;
  p.compact = std::string(compact);
  p.hash = receipt::computeChainHash(compact);
  receipt::JWTParts parts = receipt::SplitJWT(compact);
  if (parts.count != 3) {
    p.error = text::Cat("expected 3 dot-separated parts, got ", parts.count);
    return p;
  }
  if (auto h = encoding::Base64URLDecode(parts.part[0]); !h) {
    p.header = "not base64url: " + h.error().Text();
  } else if (auto st = CheckSingleJSONValue(*h); !st) {
    p.header = "not JSON: " + st.error().Text();
  } else {
    p.header = std::string(Trim(*h));
    p.header_ok = true;
  }
  auto body = encoding::Base64URLDecode(parts.part[1]);
  if (!body) {
    p.error = "payload is not base64url: " + body.error().Text();
    return p;
  }
  if (auto st = CheckSingleJSONValue(*body); !st) {
    p.error = "payload is not JSON: " + st.error().Text();
    return p;
  }
  p.payload = std::string(Trim(*body));
  p.payload_ok = true;
  if (want_invocation) {
    types::InvocationReceipt v;
    if (auto st = types::DecodeInvocationReceipt(*body, v); !st) {
      p.error = st.error().Text();
    } else {
      p.invocation = std::move(v);
    }
  } else {
    types::DelegationReceipt d;
    if (auto st = types::DecodeDelegationReceipt(*body, d); !st) {
      p.error = st.error().Text();
    } else {
      p.delegation = std::move(d);
    }
  }
  return p;
}

// The kind a lone receipt claims to be.
bool claimsInvocation(std::string_view compact) {
  types::InvocationReceipt v;
  return receipt::decodeJWTPayload(compact, v) && v.VekType == "invocation-receipt";
}

class Report {
 public:
  explicit Report(std::int64_t now) : now_(now) {
    auto r = resolver::New(64, std::chrono::hours(1));
    if (r) resolver_ = std::move(*r);
  }

  void Line(std::string_view s = "") { out_.append(s).append("\n"); }
  void Field(std::string_view label, std::string_view value) {
    std::string l(label);
    l.resize(kLabelPad.size() - 2, ' ');
    out_.append("  ").append(l).append(value).append("\n");
  }
  void Check(std::string_view what, bool ok, std::string_view detail = "") {
    std::string v(what);
    v.append(ok ? "  ok" : "  MISMATCH");
    if (!ok) {
      ++problems_;
      if (!detail.empty()) v.append(": ").append(detail);
    }
    if (first_link_) {
      Field("links", v);
      first_link_ = false;
    } else {
      out_.append(kLabelPad).append(v).append("\n");
    }
  }
  void Problem() { ++problems_; }

  void Piece(std::string_view title, const cli::Piece& p) {
    first_link_ = true;
    Line(text::Cat(title, "  ", p.hash));
    Field("header", p.header);
    if (p.payload_ok) {
      Field("claims", PrettyJSON(p.payload, kLabelPad));
    }
    if (!p.error.empty()) {
      Field("error", p.error);
      ++problems_;
      return;
    }
    if (p.delegation) {
      const auto& d = *p.delegation;
      std::string window =
          text::Cat("from ", FormatTime(d.Nbf), " (", FormatRelative(d.Nbf, now_), ")");
      if (d.Exp) {
        window += text::Cat(" until ", FormatTime(*d.Exp), " (", FormatRelative(*d.Exp, now_), ")");
      } else {
        window += ", no expiry";
      }
      if (receipt::NotYetValid(d, now_)) {
        window += " - not yet valid";
      } else if (receipt::ExpiredAt(d, now_)) {
        window += " - EXPIRED";
        ++problems_;  // the verifier refuses it
      }
      Field("valid", window);
      signature(p, d.Iss);
    } else if (p.invocation) {
      Field("issued", text::Cat(FormatTime(p.invocation->Iat), " (",
                                FormatRelative(p.invocation->Iat, now_), ")"));
      signature(p, p.invocation->Iss);
    }
  }

  std::string Finish() {
    if (problems_ == 0) {
      Line("result: every link holds and every did:key signature verifies");
    } else {
      Line(text::Cat("result: ", problems_, problems_ == 1 ? " problem" : " problems",
                     " (marked above)"));
    }
    return std::move(out_);
  }
  int problems() const { return problems_; }

 private:
  void signature(const cli::Piece& p, const std::string& iss) {
    if (!iss.starts_with("did:key:")) {
      Field("signature", "not checked here (issuer is not a did:key; vekctl verify resolves it)");
      return;
    }
    if (!resolver_) {
      Field("signature", "not checked (no resolver)");
      return;
    }
    auto st = verify::verifyJWTSignature(Context::Background(), p.compact, iss, *resolver_);
    if (st) {
      Field("signature", "ok (did:key)");
    } else {
      Field("signature", "INVALID: " + st.error().Text());
      ++problems_;
    }
  }

  std::int64_t now_;
  std::shared_ptr<resolver::Resolver> resolver_;
  std::string out_;
  int problems_ = 0;
  bool first_link_ = true;
};

void inspectBundle(Report& rep, const types::VerifyRequest& req) {
  const auto& b = req.Bundle;
  rep.Line(text::Cat("bundle (bundle_version ", text::Quote(b.BundleVersion),
                     "): ", b.Receipts.size(),
                     b.Receipts.size() == 1 ? " delegation receipt" : " delegation receipts",
                     b.Invocation.empty() ? ", no invocation" : " and an invocation",
                     req.IncludeTimestamps ? ", timestamp report requested" : ""));
  if (b.Receipts.empty()) rep.Problem();
  std::vector<cli::Piece> pieces;
  for (std::size_t i = 0; i < b.Receipts.size(); ++i) {
    pieces.push_back(decodePiece(b.Receipts[i], false));
    rep.Line();
    const cli::Piece& p = pieces.back();
    rep.Piece(text::Cat("receipt[", i, "]  delegation"), p);
    if (!p.delegation) continue;
    const auto& d = *p.delegation;
    if (d.VekType != "delegation-receipt") {
      rep.Check(text::Cat("vek_type ", text::Quote(d.VekType)), false,
                "must be \"delegation-receipt\"");
    }
    if (i == 0) {
      rep.Check("root: no prev_dr_hash", receipt::NamesNoParent(d),
                "the root must not reference a parent");
      continue;
    }
    const std::string& expected = pieces[i - 1].hash;
    rep.Check(text::Cat("prev_dr_hash = hash of receipt[", i - 1, "]"),
              receipt::CheckHashLink(d, expected) == receipt::HashLink::Holds,
              d.PrevDRHash ? text::Cat("claims ", *d.PrevDRHash, ", receipt[", i - 1,
                                       "] hashes to ", expected)
                           : text::Cat("missing; receipt[", i - 1, "] hashes to ", expected));
    if (pieces[i - 1].delegation) {
      const types::DelegationReceipt& parent = *pieces[i - 1].delegation;
      rep.Check(text::Cat("iss = receipt[", i - 1, "].aud"),
                receipt::IssuedByAudience(d.Iss, parent),
                text::Cat("iss ", d.Iss, ", receipt[", i - 1, "].aud ", parent.Aud));
      const std::string& root_sub = pieces[0].delegation ? pieces[0].delegation->Sub : d.Sub;
      rep.Check("sub = root sub",
                !pieces[0].delegation || receipt::SameSubject(d.Sub, *pieces[0].delegation),
                text::Cat(text::Quote(d.Sub), " vs ", text::Quote(root_sub)));
    }
  }
  if (b.Invocation.empty()) {
    rep.Line();
    rep.Line("invocation: missing");
    rep.Problem();
    return;
  }
  rep.Line();
  cli::Piece inv = decodePiece(b.Invocation, true);
  rep.Piece("invocation", inv);
  if (!inv.invocation) return;
  const auto& v = *inv.invocation;
  if (v.VekType != "invocation-receipt") {
    rep.Check(text::Cat("vek_type ", text::Quote(v.VekType)), false,
              "must be \"invocation-receipt\"");
  }
  if (!pieces.empty() && pieces.back().delegation) {
    const types::DelegationReceipt& leaf = *pieces.back().delegation;
    rep.Check(text::Cat("iss = receipt[", pieces.size() - 1, "].aud"),
              receipt::IssuedByAudience(v.Iss, leaf),
              text::Cat("iss ", v.Iss, ", leaf aud ", leaf.Aud));
  }
  if (!pieces.empty() && pieces[0].delegation) {
    const types::DelegationReceipt& root = *pieces[0].delegation;
    rep.Check("sub = root sub", receipt::SameSubject(v.Sub, root),
              text::Cat(text::Quote(v.Sub), " vs ", text::Quote(root.Sub)));
  }
  if (v.DrChain.size() != pieces.size()) {
    rep.Check(text::Cat("dr_chain has ", v.DrChain.size(), " entries"), false,
              text::Cat("the bundle has ", pieces.size(), " receipts"));
  }
  for (std::size_t i = 0; i < v.DrChain.size() && i < pieces.size(); ++i) {
    rep.Check(text::Cat("dr_chain[", i, "] = hash of receipt[", i, "]"),
              v.DrChain[i] == pieces[i].hash,
              text::Cat("claims ", v.DrChain[i], ", receipt[", i, "] hashes to ", pieces[i].hash));
  }
}

}  // namespace

Result<types::VerifyRequest> ParseBundle(std::string_view input) {
  std::string_view t = Trim(input);
  types::VerifyRequest req;
  if (t.starts_with('{')) {
    if (auto st = CheckSingleJSONValue(t); !st) return FailWrap("not a bundle", st.error());
    if (auto st = types::DecodeVerifyRequest(t, false, req); !st) {
      return FailWrap("not a bundle", st.error());
    }
  } else {
    auto json = encoding::Base64URLDecode(t);
    if (!json) return FailWrap("neither JSON nor a base64url bundle header", json.error());
    if (auto st = types::DecodeChainBundle(*json, req.Bundle); !st) {
      return FailWrap("the base64url text is not a bundle", st.error());
    }
  }
  if (req.Bundle.Receipts.empty() && req.Bundle.Invocation.empty()) {
    return Fail("not a bundle: it has neither receipts nor an invocation");
  }
  return req;
}

Result<InspectReport> Inspect(std::string_view input, std::int64_t now) {
  std::string_view t = Trim(input);
  Report rep(now);
  if (t.starts_with('{')) {
    auto req = ParseBundle(t);
    if (!req) return std::unexpected(req.error());
    inspectBundle(rep, *req);
  } else if (receipt::SplitJWT(t).count == 3) {
    bool inv = claimsInvocation(t);
    cli::Piece p = decodePiece(t, inv);
    rep.Piece(inv ? "invocation" : "delegation receipt", p);
    if (p.invocation) {
      rep.Field("dr_chain", text::Cat(p.invocation->DrChain.size(),
                                      " hashes (inspect the bundle to check them)"));
    } else if (p.delegation && !p.delegation->PrevDRHash) {
      rep.Field("links", "root delegation (no prev_dr_hash)");
    }
  } else {
    auto req = ParseBundle(t);
    if (!req) {
      return Fail(
          "not a receipt (three dot-separated base64url parts), a bundle or a bundle header");
    }
    inspectBundle(rep, *req);
  }
  rep.Line();
  InspectReport out;
  out.problems = rep.problems();
  out.text = rep.Finish();
  return out;
}

std::string PrettyJSON(std::string_view json, std::string_view margin) {
  std::string out;
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(margin);
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  auto nextSignificant = [&](std::size_t i) {
    while (i < json.size() &&
           (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r'))
      ++i;
    return i < json.size() ? json[i] : '\0';
  };
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"': {
        std::size_t j = i + 1;
        while (j < json.size() && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
        out.append(json.substr(i, j - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        if (nextSignificant(i + 1) == close) {
          out.push_back(c);
          out.push_back(close);
          i = json.find(close, i + 1);
          break;
        }
        out.push_back(c);
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace vek::cli
