// The vekctl commands: argument parsing with CLI11, then minting, bundling, inspecting and
// verifying with the same library code the service and its tests use.
#include "cli/vekctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "base/ascii.h"
#include "base/context.h"
#include "base/text.h"
#include "cli/args.h"
#include "cli/inspect.h"
#include "net/hostport.h"
#include "net/http_client.h"
#include "policy/policy.h"
#include "receipt/compact.h"
#include "receipt/rules.h"
#include "resolver/did.h"
#include "resolver/resolver.h"
#include "verify/chain.h"

namespace vek::cli {
namespace {

constexpr std::string_view kNoCheckHint = " (--no-check mints it anyway)";
constexpr std::string_view kDefaultServer = "http://127.0.0.1:8080";
constexpr std::size_t kMaxAnswer = 16 * 1024 * 1024;

int fail(IO& io, std::string_view msg) {
  io.err << "vekctl: " << msg << "\n";
  return kExitError;
}
int fail(IO& io, const Error& e) { return fail(io, e.Text()); }

Result<types::DelegationReceipt> decodeDelegation(std::string_view compact, std::string_view what) {
  types::DelegationReceipt d;
  if (auto st = receipt::decodeJWTPayload(compact, d); !st) {
    return FailWrap(text::Cat(what, " is not a delegation receipt"), st.error());
  }
  if (d.VekType != "delegation-receipt") {
    return Fail(
        text::Cat(what, " is not a delegation receipt: its vek_type is ", text::Quote(d.VekType)));
  }
  return d;
}

Result<mint::KeyPair> loadKey(IO& io, std::string_view path) {
  auto pem = ReadInput(io, path);
  if (!pem) return std::unexpected(pem.error());
  auto key = mint::KeyPair::FromPEM(*pem);
  if (!key)
    return FailWrap(path == "-" ? std::string("standard input") : std::string(path), key.error());
  return key;
}

// A receipt file: its compact text without the line feed that ends the file.
Result<std::string> loadReceipt(IO& io, std::string_view path) {
  auto text = ReadInput(io, path);
  if (!text) return std::unexpected(text.error());
  std::string_view t = Trim(*text);
  if (receipt::SplitJWT(t).count != 3 || t.find_first_of(" \t\r\n") != std::string_view::npos) {
    return Fail(
        text::Cat(path == "-" ? "standard input" : path,
                  " does not hold one compact receipt (three base64url parts joined by dots)"));
  }
  return std::string(t);
}

// --policy and friends: the JSON itself, or @FILE (@- for standard input).
Result<std::string> jsonArgument(IO& io, const std::string& value) {
  if (value.starts_with('@')) {
    auto text = ReadInput(io, std::string_view(value).substr(1));
    if (!text) return std::unexpected(text.error());
    return std::string(Trim(*text));
  }
  return value;
}

Result<std::uint64_t> parseIndex(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return Fail("--status-index must be a non-negative integer");
  for (char c : s) {
    if (c < '0' || c > '9')
      return Fail(text::Cat("--status-index must be a non-negative integer, got ", text::Quote(s)));
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return Fail(text::Cat("--status-index ", s, " is too large"));
    v = v * 10 + d;
  }
  return v;
}

std::string shellQuote(std::string_view s) {
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '-' || c == '@' || c == ':' || c == '+';
  });
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string verifyURL(std::string_view server) {
  std::string url(server);
  if (url.ends_with("/verify")) return url;
  while (url.ends_with('/')) url.pop_back();
  return url + "/verify";
}

// The issuer a receipt names: --iss, or the key's own did:key. Another did:key than the
// key's cannot verify; a did:web is taken on trust (its document is not fetched here).
Result<std::string> issuerFor(const mint::KeyPair& key, const std::optional<std::string>& iss,
                              bool check) {
  if (!iss) return key.DID();
  if (check && iss->starts_with("did:key:") && *iss != key.DID()) {
    return Fail(
        text::Cat("--iss ", *iss, " is not this key's did:key (", key.DID(), ")", kNoCheckHint));
  }
  if (check && !iss->starts_with("did:key:") && !iss->starts_with("did:web:")) {
    return Fail(text::Cat("--iss ", text::Quote(*iss), " is neither a did:key nor a did:web",
                          kNoCheckHint));
  }
  return *iss;
}

// --server as the user wrote it, checked before anything is read or sent, with what to
// write instead.
Status checkServer(std::string_view server) {
  if (server.find("://") == std::string_view::npos) {
    return Fail(text::Cat("--server ", text::Quote(server),
                          " is not a URL: write it with its scheme, as in http://",
                          server.empty() ? "127.0.0.1:8080" : server));
  }
  if (auto url = net::ParseURL(verifyURL(server)); !url) {
    return FailWrap(text::Cat("--server ", text::Quote(server), " is not a usable URL"),
                    url.error());
  }
  return Ok();
}

// A compact receipt (three dot-separated parts) where a bundle was expected.
bool isLoneReceipt(std::string_view text) {
  std::string_view t = Trim(text);
  return !t.starts_with('{') && receipt::SplitJWT(t).count == 3 &&
         t.find_first_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<std::string> MintDelegation(const DelegationInput& in, std::int64_t now) {
  if (!in.key) return Fail("a signing key is required");
  if (in.aud.empty()) return Fail("--aud must name the delegate's DID");
  if (in.check && !in.aud.starts_with("did:")) {
    return Fail(
        text::Cat("--aud ", text::Quote(in.aud), " is not a DID (did:key:... or did:web:...)"));
  }
  auto issuer = issuerFor(*in.key, in.iss, in.check);
  if (!issuer) return std::unexpected(issuer.error());
  const std::string& iss = *issuer;
  std::optional<types::DelegationReceipt> parent;
  if (in.parent) {
    auto p = decodeDelegation(*in.parent, "--parent");
    if (!p) return std::unexpected(p.error());
    parent = std::move(*p);
  }
  if (!parent && !in.sub)
    return Fail("--sub is required for a root delegation (one without --parent)");
  if (!parent && !in.cmd)
    return Fail("--cmd is required for a root delegation (one without --parent)");

  types::DelegationReceipt d =
      mint::NewDelegation(in.cmd ? *in.cmd : parent->Cmd, in.sub ? *in.sub : parent->Sub, now);
  d.Iss = iss;
  d.Aud = in.aud;
  d.Policy = in.policy ? *in.policy : (parent ? parent->Policy : types::Policy{});
  d.Nbf = in.nbf ? *in.nbf : now - 60;
  if (!in.nbf && parent && parent->Nbf > d.Nbf) d.Nbf = parent->Nbf;
  if (in.exp_given) {
    d.Exp = in.exp;
  } else {
    d.Exp = now + in.ttl;
    if (parent && parent->Exp && *parent->Exp < *d.Exp) d.Exp = parent->Exp;
  }
  if (parent) d.PrevDRHash = receipt::computeChainHash(*in.parent);
  d.VekStatusListIndex = in.status_index;
  d.VekRootType = in.root_type;
  d.VekConsent = in.consent;
  d.VekRegulatory = in.regulatory;
  d.CorrelationID = in.correlation_id;
  d.Budget = in.budget;

  if (in.check) {
    if (d.Exp && *d.Exp < d.Nbf) {
      return Fail(text::Cat("the receipt would expire (", FormatTime(*d.Exp),
                            ") before it becomes valid (", FormatTime(d.Nbf), ")", kNoCheckHint));
    }
    if (!parent && d.VekRootType == "human" && !d.VekConsent) {
      return Fail(
          text::Cat("a root of type \"human\" needs --consent (method, timestamp, session_id, "
                    "policy_hash, locale)",
                    kNoCheckHint));
    }
    if (parent) {
      if (!receipt::IssuedByAudience(iss, *parent)) {
        return Fail(text::Cat("this key (", iss, ") is not the parent's audience (", parent->Aud,
                              "): sign with the key the parent delegated to", kNoCheckHint));
      }
      if (!receipt::SameSubject(d.Sub, *parent)) {  // the parent carries the root's
        return Fail(text::Cat("--sub ", text::Quote(d.Sub), " differs from the chain's subject ",
                              text::Quote(parent->Sub), kNoCheckHint));
      }
      if (!receipt::StartsWithinParent(d, *parent)) {
        return Fail(text::Cat("--nbf ", d.Nbf, " is before the parent's nbf ", parent->Nbf,
                              ": a delegation cannot start before its parent", kNoCheckHint));
      }
      if (receipt::ExpiredAt(*parent, now)) {
        return Fail(text::Cat("the parent expired at ", FormatTime(*parent->Exp), kNoCheckHint));
      }
      if (!receipt::EndsWithinParent(d, *parent)) {
        return Fail(text::Cat("--exp ", *d.Exp, " is after the parent's exp ", *parent->Exp,
                              ": a delegation cannot outlive its parent", kNoCheckHint));
      }
      if (auto st = policy::CheckAttenuation(parent->Policy, d.Policy); !st) {
        return Fail(text::Cat("the policy grants more than the parent's: ", st.error().Text(),
                              kNoCheckHint));
      }
    }
    // The verifier refuses a receipt once now is past its expiry.
    if (d.Exp && now > *d.Exp) {
      return Fail(text::Cat("the receipt would be expired already (exp ", FormatTime(*d.Exp), ", ",
                            FormatRelative(*d.Exp, now), ")", kNoCheckHint));
    }
  }
  return mint::SignJWS(*in.key, mint::EncodeDelegation(d));
}

Result<std::string> MintInvocation(const InvocationInput& in, std::int64_t now) {
  if (!in.key) return Fail("a signing key is required");
  if (in.chain.empty()) return Fail("--chain needs at least one delegation receipt");
  std::vector<types::DelegationReceipt> receipts;
  for (std::size_t i = 0; i < in.chain.size(); ++i) {
    auto d = decodeDelegation(in.chain[i], text::Cat("--chain receipt ", i + 1));
    if (!d) return std::unexpected(d.error());
    receipts.push_back(std::move(*d));
  }
  const auto& root = receipts.front();
  const auto& leaf = receipts.back();
  types::InvocationReceipt v =
      mint::NewInvocation(in.cmd ? *in.cmd : leaf.Cmd, in.sub ? *in.sub : root.Sub, now);
  auto issuer = issuerFor(*in.key, in.iss, in.check);
  if (!issuer) return std::unexpected(issuer.error());
  v.Iss = *issuer;
  v.Args = in.args;
  v.ToolServer = in.tool_server;
  v.CorrelationID = in.correlation_id;
  v.DrChain = receipt::ChainReferences(in.chain);

  if (in.check) {
    if (!receipt::IssuedByAudience(v.Iss, leaf)) {
      return Fail(text::Cat("this key (", v.Iss, ") is not the last receipt's audience (", leaf.Aud,
                            "): the invocation must come from the leaf's delegate", kNoCheckHint));
    }
    if (!receipt::SameSubject(v.Sub, root)) {
      return Fail(text::Cat("--sub ", text::Quote(v.Sub), " differs from the chain's subject ",
                            text::Quote(root.Sub), kNoCheckHint));
    }
    if (!receipt::cmdIsSubpath(root.Cmd, v.Cmd)) {
      return Fail(text::Cat("--cmd ", text::Quote(v.Cmd), " is not the delegated command ",
                            text::Quote(root.Cmd), " or below it", kNoCheckHint));
    }
    for (std::size_t i = 0; i < receipts.size(); ++i) {
      if (receipts[i].Exp && now > *receipts[i].Exp) {
        return Fail(text::Cat("receipt ", i + 1, " of the chain expired at ",
                              FormatTime(*receipts[i].Exp), " (",
                              FormatRelative(*receipts[i].Exp, now),
                              "): the chain needs a fresh receipt", kNoCheckHint));
      }
    }
    for (std::size_t i = 0; i < receipts.size(); ++i) {
      if (auto st = policy::Evaluate(receipts[i].Policy, v.Args); !st) {
        return Fail(text::Cat("the arguments break the policy of receipt ", i + 1, ": ",
                              st.error().Text(), kNoCheckHint));
      }
    }
  }
  return mint::SignJWS(*in.key, mint::EncodeInvocation(v));
}

Result<types::VerificationResult> VerifyOffline(const types::ChainBundle& bundle,
                                                std::chrono::milliseconds timeout) {
  auto res =
      resolver::NewWithCircuitBreaker(1024, std::chrono::hours(1), 5, std::chrono::seconds(60));
  if (!res) return FailWrap("resolver", res.error());
  verify::Deps deps;
  deps.Resolver = res->get();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
  types::VerificationResult r = verify::Chain(ctx, bundle, deps);
  cancel();
  return r;
}

Result<ServerAnswer> PostVerify(std::string_view server, std::string_view body,
                                std::chrono::milliseconds timeout) {
  net::ClientOptions opts;
  opts.connect_timeout = std::chrono::milliseconds(std::min<std::int64_t>(timeout.count(), 10000));
  opts.total_timeout = timeout;
  // A redirect would turn the POST into something else; say where it pointed instead.
  opts.follow_redirects = false;
  opts.redirect_error = [](std::string_view host) {
    return text::Cat("the server redirected to ", host, "; give the service's own address");
  };
  net::HttpClient client(std::move(opts));
  net::ClientRequest req;
  req.method = "POST";
  req.url = verifyURL(server);
  req.headers.Set("Content-Type", "application/json");
  req.body = std::string(body);
  auto resp = client.Do(Context::Background(), req, kMaxAnswer);
  if (!resp) return std::unexpected(resp.error());
  if (resp->body_error) return FailWrap("reading the answer", *resp->body_error);
  ServerAnswer a;
  a.status = resp->status;
  a.content_type = std::string(resp->headers.Get("Content-Type"));
  a.body = std::move(resp->body);
  return a;
}

namespace {

// ---------------------------------------------------------------------------------------
// The commands, after parsing.

struct DelegateArgs {
  std::string key, iss, aud, sub, cmd, policy, nbf, exp,
      ttl = "1h", parent, status_index, root_type, consent, regulatory, correlation_id, budget, out;
  bool no_check = false;
  CLI::Option *iss_opt, *sub_opt, *cmd_opt, *policy_opt, *nbf_opt, *exp_opt, *parent_opt,
      *index_opt, *root_type_opt, *consent_opt, *regulatory_opt, *correlation_opt, *budget_opt;
};

int runDelegate(IO& io, const DelegateArgs& a) {
  std::int64_t now = io.Now();
  DelegationInput in;
  auto key = loadKey(io, a.key);
  if (!key) return fail(io, key.error());
  in.key = *key;
  in.aud = a.aud;
  in.check = !a.no_check;
  if (a.iss_opt->count() > 0) in.iss = a.iss;
  if (a.sub_opt->count() > 0) in.sub = a.sub;
  if (a.cmd_opt->count() > 0) in.cmd = a.cmd;
  if (a.policy_opt->count() > 0) {
    auto text = jsonArgument(io, a.policy);
    if (!text) return fail(io, text.error());
    auto p = DecodePolicyArg(*text);
    if (!p) return fail(io, Wrap("--policy", p.error()));
    // A misspelt member would leave its limit out and widen the delegation unnoticed.
    if (auto st = CheckPolicyMembers(*text); !st && in.check) {
      return fail(io, text::Cat("--policy: ", st.error().Text(), kNoCheckHint));
    }
    in.policy = *p;
  }
  if (a.nbf_opt->count() > 0) {
    auto t = ParseTime(a.nbf, now);
    if (!t) return fail(io, Wrap("--nbf", t.error()));
    in.nbf = *t;
  }
  if (a.exp_opt->count() > 0) {
    in.exp_given = true;
    if (a.exp != "none") {
      auto t = ParseTime(a.exp, now);
      if (!t) return fail(io, Wrap("--exp", t.error()));
      in.exp = *t;
    }
  } else {
    auto d = ParseDuration(a.ttl);
    if (!d) return fail(io, Wrap("--ttl", d.error()));
    if (*d > INT64_MAX - now) return fail(io, "--ttl is too long");
    in.ttl = *d;
  }
  if (a.parent_opt->count() > 0) {
    auto p = loadReceipt(io, a.parent);
    if (!p) return fail(io, Wrap("--parent", p.error()));
    in.parent = *p;
  }
  if (a.index_opt->count() > 0) {
    auto n = parseIndex(a.status_index);
    if (!n) return fail(io, n.error());
    in.status_index = *n;
  }
  if (a.root_type_opt->count() > 0) in.root_type = a.root_type;
  if (a.consent_opt->count() > 0) {
    auto text = jsonArgument(io, a.consent);
    if (!text) return fail(io, text.error());
    auto c = DecodeConsentArg(*text);
    if (!c) return fail(io, Wrap("--consent", c.error()));
    in.consent = *c;
  }
  if (a.regulatory_opt->count() > 0) {
    auto text = jsonArgument(io, a.regulatory);
    if (!text) return fail(io, text.error());
    auto m = DecodeRegulatoryArg(*text);
    if (!m) return fail(io, Wrap("--regulatory", m.error()));
    in.regulatory = *m;
  }
  if (a.correlation_opt->count() > 0) in.correlation_id = a.correlation_id;
  if (a.budget_opt->count() > 0) {
    auto text = jsonArgument(io, a.budget);
    if (!text) return fail(io, text.error());
    if (auto st = CheckSingleJSONValue(*text); !st) return fail(io, Wrap("--budget", st.error()));
    in.budget = std::string(Trim(*text));
  }
  auto jws = MintDelegation(in, now);
  if (!jws) return fail(io, jws.error());
  if (auto st = WriteOutput(io, a.out, *jws + "\n"); !st) return fail(io, st.error());
  return kExitOK;
}

struct InvokeArgs {
  std::string key, iss, cmd, sub, args, tool_server, correlation_id, out;
  std::vector<std::string> chain;
  bool no_check = false;
  CLI::Option *iss_opt, *cmd_opt, *sub_opt, *args_opt, *correlation_opt;
};

Result<std::vector<std::string>> loadChain(IO& io, const std::vector<std::string>& paths) {
  std::vector<std::string> chain;
  for (const auto& path : paths) {
    auto r = loadReceipt(io, path);
    if (!r) return std::unexpected(r.error());
    chain.push_back(std::move(*r));
  }
  return chain;
}

int runInvoke(IO& io, const InvokeArgs& a) {
  std::int64_t now = io.Now();
  InvocationInput in;
  auto key = loadKey(io, a.key);
  if (!key) return fail(io, key.error());
  in.key = *key;
  auto chain = loadChain(io, a.chain);
  if (!chain) return fail(io, chain.error());
  in.chain = std::move(*chain);
  if (a.iss_opt->count() > 0) in.iss = a.iss;
  if (a.cmd_opt->count() > 0) in.cmd = a.cmd;
  if (a.sub_opt->count() > 0) in.sub = a.sub;
  if (a.args_opt->count() > 0) {
    auto text = jsonArgument(io, a.args);
    if (!text) return fail(io, text.error());
    auto args = DecodeArgsArg(*text);
    if (!args) return fail(io, Wrap("--args", args.error()));
    in.args = std::move(*args);
  }
  in.tool_server = a.tool_server;
  if (a.correlation_opt->count() > 0) in.correlation_id = a.correlation_id;
  in.check = !a.no_check;
  auto jws = MintInvocation(in, now);
  if (!jws) return fail(io, jws.error());
  if (auto st = WriteOutput(io, a.out, *jws + "\n"); !st) return fail(io, st.error());
  return kExitOK;
}

struct BundleArgs {
  std::vector<std::string> chain;
  std::string invocation, version = "4.0", out;
  bool include_timestamps = false, header = false;
};

int runBundle(IO& io, const BundleArgs& a) {
  auto chain = loadChain(io, a.chain);
  if (!chain) return fail(io, chain.error());
  auto inv = loadReceipt(io, a.invocation);
  if (!inv) return fail(io, Wrap("--invocation", inv.error()));
  types::ChainBundle b;
  b.BundleVersion = a.version;
  b.Receipts = std::move(*chain);
  b.Invocation = std::move(*inv);
  std::string out =
      a.header ? mint::EncodeBundleHeader(b) : mint::EncodeVerifyRequest(b, a.include_timestamps);
  if (auto st = WriteOutput(io, a.out, out + "\n"); !st) return fail(io, st.error());
  return kExitOK;
}

int runInspect(IO& io, const std::string& path) {
  auto text = ReadInput(io, path);
  if (!text) return fail(io, text.error());
  auto rep = Inspect(*text, io.Now());
  if (!rep) return fail(io, Wrap(path == "-" ? "standard input" : path, rep.error()));
  io.out << rep->text;
  io.out.flush();
  return rep->problems == 0 ? kExitOK : kExitInvalid;
}

struct VerifyArgs {
  std::string server, file, timeout = "30s";
  bool include_timestamps = false;
  CLI::Option* server_opt;
};

// Whether a verdict's JSON says valid.
std::optional<bool> verdictValid(std::string_view body) {
  json::Reader r(body);
  json::Value v;
  json::Decode(r, v, {"", ""});
  if (!r.ok() || r.HasTypeError()) return std::nullopt;
  const json::Object* o = v.AsObject();
  if (o == nullptr) return std::nullopt;
  auto it = o->find("valid");
  if (it == o->end() || it->second.AsBool() == nullptr) return std::nullopt;
  return *it->second.AsBool();
}

int runVerify(IO& io, const VerifyArgs& a) {
  auto timeout = ParseDuration(a.timeout);
  if (!timeout) return fail(io, Wrap("--timeout", timeout.error()));
  if (a.server_opt->count() > 0) {
    if (auto st = checkServer(a.server); !st) return fail(io, st.error());
  }
  auto text = ReadInput(io, a.file);
  if (!text) return fail(io, text.error());
  const std::string what = a.file == "-" ? "standard input" : a.file;
  if (isLoneReceipt(*text)) {
    return fail(io, text::Cat(what,
                              " holds one receipt, not a bundle: vekctl bundle --chain RECEIPTS... "
                              "--invocation INVOCATION makes the bundle to verify (vekctl inspect "
                              "reads a lone receipt)"));
  }
  auto req = ParseBundle(*text);
  if (!req) return fail(io, Wrap(what, req.error()));
  std::chrono::milliseconds limit(*timeout > INT64_MAX / 1000 ? INT64_MAX : *timeout * 1000);

  if (a.server_opt->count() == 0) {
    if (a.include_timestamps) {
      return fail(io,
                  "--include-timestamps needs --server: offline verification stores no receipts");
    }
    auto verdict = VerifyOffline(req->Bundle, limit);
    if (!verdict) return fail(io, verdict.error());
    io.out << types::EncodeResult(*verdict);
    io.out.flush();
    return verdict->Valid ? kExitOK : kExitInvalid;
  }

  std::string_view t = Trim(*text);
  std::string body =
      (t.starts_with('{') && !a.include_timestamps)
          ? std::string(t)
          : mint::EncodeVerifyRequest(req->Bundle, a.include_timestamps || req->IncludeTimestamps);
  auto answer = PostVerify(a.server, body, limit);
  if (!answer) return fail(io, answer.error());
  io.out << answer->body;
  if (!answer->body.empty() && answer->body.back() != '\n') io.out << "\n";
  io.out.flush();
  if (answer->status == 200) {
    auto valid = verdictValid(answer->body);
    if (!valid) return fail(io, "the service answered 200 without a verdict");
    return *valid ? kExitOK : kExitInvalid;
  }
  if (answer->status == 409) {
    io.err
        << "vekctl: the service refused the invocation as a replay (409): mint a new invocation\n";
    return kExitInvalid;
  }
  return fail(io, text::Cat("the service answered ", answer->status));
}

int runKeygen(IO& io, const std::string& out, bool force) {
  mint::KeyPair key = mint::KeyPair::Generate();
  auto pem = key.ToPEM();
  if (!pem) return fail(io, pem.error());
  if (auto st = WriteSecret(io, out, *pem, force); !st) return fail(io, st.error());
  // With the key on standard output, the DID goes to standard error to keep the PEM clean.
  if (out.empty() || out == "-") {
    io.err << key.DID() << "\n";
  } else {
    io.out << key.DID() << "\n";
  }
  return kExitOK;
}

struct DidArgs {
  std::string key, web, out = "did.json";
  bool force = false;
  CLI::Option* web_opt;
};

// did:web:HOST[%3APORT][:SEGMENT...] from HOST[:PORT][/PATH...]: a port's colon is encoded so
// that it does not end the domain, and each path segment becomes a colon-separated part.
Result<std::string> didWebFor(std::string_view spec) {
  auto bad = [&](std::string_view why) {
    return Fail(text::Cat(text::Quote(spec), " ", why,
                          " (write HOST[:PORT][/PATH], as in issuer.example:8443/users/alice)"));
  };
  if (spec.find("://") != std::string_view::npos) {
    return bad(
        "is a URL, not a host: leave out the scheme, the document is always fetched "
        "over https");
  }
  std::string_view rest = spec;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  const bool host_ok = !host.empty() && host.front() != '.' && host.back() != '.' &&
                       std::all_of(host.begin(), host.end(), [](char c) {
                         return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
                       });
  if (!host_ok) return bad("has no usable host name");
  std::string did = text::Cat("did:web:", host);
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (auto number = net::ParsePort(port); !number || *number == 0) {
      return bad("has no usable port");
    }
    did += text::Cat("%3A", port);
  }
  std::size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    bool segment_ok = !segment.empty();
    for (std::size_t i = 0; segment_ok && i < segment.size(); ++i) {
      char c = segment[i];
      if (c == '%') {
        segment_ok = i + 2 < segment.size() && ascii::IsHexDigit(segment[i + 1]) &&
                     ascii::IsHexDigit(segment[i + 2]);
        i += 2;
      } else {
        segment_ok = std::isalnum(static_cast<unsigned char>(c)) ||
                     std::strchr("-._~!$&'()*+,;=@", c) != nullptr;
      }
    }
    if (!segment_ok)
      return bad(text::Cat("has a path segment ", text::Quote(segment),
                           " that cannot be part of a did:web"));
    did += text::Cat(":", segment);
    start = end + 1;
  }
  return did;
}

// The DID document a did:web host serves for one Ed25519 key: the key as publicKeyMultibase,
// which is what follows "did:key:" in the key's own did:key.
std::string didDocument(std::string_view did, const mint::KeyPair& key) {
  const std::string method = text::Cat(did, "#key-1");
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("@context");
  w.BeginArray();
  w.String("https://www.w3.org/ns/did/v1");
  w.String("https://w3id.org/security/suites/ed25519-2020/v1");
  w.EndArray();
  w.Key("id");
  w.String(did);
  w.Key("verificationMethod");
  w.BeginArray();
  w.BeginObject();
  w.Key("id");
  w.String(method);
  w.Key("type");
  w.String("Ed25519VerificationKey2020");
  w.Key("controller");
  w.String(did);
  w.Key("publicKeyMultibase");
  w.String(std::string_view(key.DID()).substr(std::string_view("did:key:").size()));
  w.EndObject();
  w.EndArray();
  for (const char* relation : {"authentication", "assertionMethod"}) {
    w.Key(relation);
    w.BeginArray();
    w.String(method);
    w.EndArray();
  }
  w.EndObject();
  return out;
}

int runDid(IO& io, const DidArgs& a) {
  auto key = loadKey(io, a.key);
  if (!key) return fail(io, key.error());
  if (a.web_opt->count() == 0) {
    io.out << key->DID() << "\n";
    return kExitOK;
  }
  auto did = didWebFor(a.web);
  if (!did) return fail(io, Wrap("--web", did.error()));
  auto url = resolver::didWebDocumentURL(*did);
  if (!url) return fail(io, Wrap("--web", url.error()));
  const std::string document = PrettyJSON(didDocument(*did, *key)) + "\n";
  if (auto st = WriteNew(io, a.out, document, a.force); !st) return fail(io, st.error());
  // With the document on standard output, the identifier goes to standard error.
  const bool to_stdout = a.out.empty() || a.out == "-";
  (to_stdout ? io.err : io.out) << *did << "\n";
  io.err << (to_stdout ? std::string("the document") : a.out) << " must be served at " << *url
         << "\n";
  return kExitOK;
}

// The demo's directory, made (mode 0700: it holds private keys) when it does not exist.
Status demoDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(text::Cat("cannot create ", dir, ": ", std::strerror(errno)));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(text::Cat(dir, " is not a directory"));
  }
  return Ok();
}

constexpr const char* kDemoFiles[] = {"root.pem",        "mid.pem",         "leaf.pem",
                                      "root-to-mid.jws", "mid-to-leaf.jws", "invocation.jws",
                                      "bundle.json"};

int runDemo(IO& io, const std::string& dir_arg, const std::string& url, bool force) {
  const std::string dir = dir_arg.empty() ? std::string(".") : dir_arg;
  // Nothing is written unless every file can be: a key is never replaced unasked.
  if (!force) {
    for (const char* name : kDemoFiles) {
      std::string path = dir + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) {
        return fail(io, text::Cat(path,
                                  " already exists: --force replaces the demo's files, or --dir "
                                  "names another directory"));
      }
    }
  }
  if (auto st = demoDir(dir); !st) return fail(io, st.error());
  std::int64_t now = io.Now();
  mint::KeyPair root = mint::KeyPair::Generate(), mid = mint::KeyPair::Generate(),
                leaf = mint::KeyPair::Generate();

  types::Policy root_policy;
  root_policy.MaxCostUSD = 5;
  root_policy.PIIAccess = false;
  root_policy.AllowedTools = {"search", "summarize"};
  types::Policy mid_policy = root_policy;
  mid_policy.MaxCostUSD = 1;
  mid_policy.AllowedTools = {"search"};
  std::string policy_json;
  {
    json::Writer w(policy_json);
    types::Write(w, root_policy);
  }

  DelegationInput d0;
  d0.key = root;
  d0.aud = mid.DID();
  d0.sub = "user:alice";
  d0.cmd = "/docs/search";
  d0.policy = root_policy;
  d0.root_type = "human";
  d0.consent = types::ConsentRecord{"explicit-click", FormatTime(now), "demo-session-1",
                                    receipt::computeChainHash(policy_json), "en-GB"};
  auto r0 = MintDelegation(d0, now);
  if (!r0) return fail(io, r0.error());

  DelegationInput d1;
  d1.key = mid;
  d1.aud = leaf.DID();
  d1.parent = *r0;
  d1.policy = mid_policy;
  auto r1 = MintDelegation(d1, now);
  if (!r1) return fail(io, r1.error());

  InvocationInput iv;
  iv.key = leaf;
  iv.chain = {*r0, *r1};
  iv.args["tool"] = json::Value{std::string("search")};
  iv.args["query"] = json::Value{std::string("quarterly report")};
  iv.args["estimated_cost_usd"] = json::Value{0.25};
  auto inv = MintInvocation(iv, now);
  if (!inv) return fail(io, inv.error());

  types::ChainBundle b;
  b.BundleVersion = "4.0";
  b.Receipts = {*r0, *r1};
  b.Invocation = *inv;

  // The demo's promise is a chain that verifies; hold it to that before printing the command.
  auto verdict = VerifyOffline(b, std::chrono::seconds(10));
  if (!verdict) return fail(io, verdict.error());
  if (!verdict->Valid)
    return fail(io, "the demo chain does not verify: " + types::EncodeResult(*verdict));

  const std::string data[] = {*root.ToPEM(),
                              *mid.ToPEM(),
                              *leaf.ToPEM(),
                              *r0 + "\n",
                              *r1 + "\n",
                              *inv + "\n",
                              mint::EncodeVerifyRequest(b, false) + "\n"};
  for (std::size_t i = 0; i < std::size(kDemoFiles); ++i) {
    std::string path = dir + "/" + kDemoFiles[i];
    Status st = std::string_view(kDemoFiles[i]).ends_with(".pem")
                    ? WriteSecret(io, path, data[i], force)
                    : WriteNew(io, path, data[i], force);
    if (!st) return fail(io, st.error());
  }

  std::string bundle_path = shellQuote(dir + "/bundle.json");
  io.out
      << "Wrote a three-hop delegation chain to " << dir << ":\n"
      << "  root.pem mid.pem leaf.pem   keys of the three principals\n"
      << "  root-to-mid.jws             root delegates /docs/search for user:alice to mid\n"
      << "                              (human root with consent; search or summarize, at most "
         "$5)\n"
      << "  mid-to-leaf.jws             mid narrows it to search, at most $1, and delegates to "
         "leaf\n"
      << "  invocation.jws              leaf calls search with an estimated cost of $0.25\n"
      << "  bundle.json                 the verify request carrying all three\n"
      << "\n"
      << "  root  " << root.DID() << "\n"
      << "  mid   " << mid.DID() << "\n"
      << "  leaf  " << leaf.DID() << "\n"
      << "\n"
      << "With vek-verify running, verify the chain:\n"
      << "\n"
      << "  curl -s -X POST --data-binary @" << bundle_path << " " << verifyURL(url) << "\n"
      << "\n"
      << "The answer begins {\"valid\":true. Sent a second time, the same invocation is refused\n"
      << "as a replay (409). To read the pieces: vekctl inspect " << bundle_path << "\n";
  io.out.flush();
  return kExitOK;
}

// The names of the commands, in the order they are defined.
std::string commandNames(const CLI::App& app) {
  std::string names;
  for (const CLI::App* sub : app.get_subcommands(std::function<bool(const CLI::App*)>())) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  return names;
}

// An unknown command or option, named before anything else is looked at: the parser checks
// required options first, and would answer a misspelt option with a missing one.
std::optional<std::string> unknownName(const CLI::App& app, const std::vector<std::string>& args) {
  const CLI::App* scope = &app;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    // "-" is standard input and "-5" a number: values, not options.
    const bool option = a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9');
    if (option) {
      const std::string name = a.substr(0, a.find('='));
      const CLI::Option* opt = scope->get_option_no_throw(name);
      if (opt == nullptr) {
        return scope == &app
                   ? text::Cat("unknown option ", name, " (vekctl help lists the commands)")
                   : text::Cat(scope->get_name(), ": unknown option ", name, " (vekctl ",
                               scope->get_name(), " --help lists its options)");
      }
      if (a.find('=') == std::string::npos && opt->get_items_expected_max() > 0) ++i;
      continue;
    }
    if (scope != &app) continue;  // a positional argument of the command
    for (const CLI::App* sub : app.get_subcommands(std::function<bool(const CLI::App*)>())) {
      if (sub->check_name(a)) scope = sub;
    }
    if (scope == &app) {
      return text::Cat("unknown command ", text::Quote(a), " (the commands are ", commandNames(app),
                       "; vekctl help describes them)");
    }
  }
  return std::nullopt;
}

}  // namespace

int Run(const std::vector<std::string>& args, IO& io) {
  CLI::App app{"vekctl: keys, delegation receipts and bundles for vek-verify", "vekctl"};
  app.set_version_flag("--version", "vekctl " VEK_VERSION);
  app.require_subcommand(1);
  app.footer(
      "vekctl help COMMAND (or vekctl COMMAND --help) shows the options of a command.\n"
      "Exit status: 0 done (or valid), 1 invalid verdict, 2 bad arguments, unreadable input or an "
      "unreachable service.\nFile arguments accept - for standard input; JSON options accept "
      "@FILE.");
  app.get_formatter()->column_width(34);

  // keygen
  std::string keygen_out;
  bool keygen_force = false;
  auto* keygen =
      app.add_subcommand("keygen", "Generate an Ed25519 key (PKCS #8 PEM) and print its did:key");
  keygen->add_option("--out", keygen_out,
                     "Write the key here (mode 0600); default: standard output");
  keygen->add_flag("--force", keygen_force, "Replace an existing key file");

  // did
  DidArgs dd;
  auto* did = app.add_subcommand(
      "did", "Print the did:key of a key file, or make a did:web and its DID document");
  did->add_option("key", dd.key, "PEM key file (PKCS #8, Ed25519), or -")->required();
  dd.web_opt = did->add_option("--web", dd.web,
                               "HOST[:PORT][/PATH]: print its did:web and write the DID document "
                               "the host serves");
  auto* did_out =
      did->add_option("--out", dd.out, "With --web: where the document goes; default did.json");
  auto* did_force =
      did->add_flag("--force", dd.force, "With --web: replace an existing document file");
  did_out->needs(dd.web_opt);
  did_force->needs(dd.web_opt);

  // delegate
  DelegateArgs da;
  auto* delegate = app.add_subcommand("delegate", "Mint a delegation receipt (compact JWS)");
  delegate->add_option("--key", da.key, "The delegator's key file")->required();
  da.iss_opt = delegate->add_option(
      "--iss", da.iss, "Issuer DID; default: the key's did:key (a did:web must serve this key)");
  delegate->add_option("--aud", da.aud, "DID of the delegate")->required();
  da.sub_opt =
      delegate->add_option("--sub", da.sub, "Subject (resource owner); default: the parent's");
  da.cmd_opt =
      delegate->add_option("--cmd", da.cmd, "Delegated command path; default: the parent's");
  da.policy_opt =
      delegate->add_option("--policy", da.policy, "Policy JSON; default: the parent's, or none");
  da.nbf_opt = delegate->add_option(
      "--nbf", da.nbf,
      "Not before: epoch seconds, now, now+1h, 2025-03-01T12:00:00Z; default: now-60s");
  da.exp_opt = delegate->add_option("--exp", da.exp, "Expiry as a time, or none");
  auto* ttl = delegate->add_option(
      "--ttl", da.ttl,
      "Lifetime from now (90s, 30m, 1h, 7d); default 1h, never past the parent's expiry");
  da.exp_opt->excludes(ttl);
  da.parent_opt =
      delegate->add_option("--parent", da.parent, "The parent receipt; this one links to it");
  da.index_opt = delegate->add_option("--status-index", da.status_index,
                                      "Index in the issuer's revocation status list");
  da.root_type_opt = delegate->add_option("--root-type", da.root_type,
                                          "Kind of root principal (human needs --consent)");
  da.consent_opt = delegate->add_option("--consent", da.consent, "Consent record JSON");
  da.regulatory_opt =
      delegate->add_option("--regulatory", da.regulatory, "Regulatory metadata JSON");
  da.correlation_opt =
      delegate->add_option("--correlation-id", da.correlation_id, "Correlation identifier");
  da.budget_opt = delegate->add_option("--budget", da.budget, "Budget JSON, carried as written");
  delegate->add_option("--out", da.out, "Write the receipt here; default: standard output");
  delegate->add_flag("--no-check", da.no_check, "Mint even what the verifier will refuse");

  // invoke
  InvokeArgs ia;
  auto* invoke = app.add_subcommand("invoke", "Mint an invocation over a chain of receipts");
  invoke->add_option("--key", ia.key, "The invoker's key file (the leaf's audience)")->required();
  ia.iss_opt = invoke->add_option("--iss", ia.iss, "Invoker DID; default: the key's did:key");
  invoke->add_option("--chain", ia.chain, "Delegation receipt files, root first")->required();
  ia.cmd_opt = invoke->add_option("--cmd", ia.cmd, "Invoked command; default: the leaf's");
  ia.sub_opt = invoke->add_option("--sub", ia.sub, "Subject; default: the root's");
  ia.args_opt = invoke->add_option("--args", ia.args, "Arguments JSON object");
  invoke->add_option("--tool-server", ia.tool_server,
                     "Identity of the tool server the call is for");
  ia.correlation_opt =
      invoke->add_option("--correlation-id", ia.correlation_id, "Correlation identifier");
  invoke->add_option("--out", ia.out, "Write the invocation here; default: standard output");
  invoke->add_flag("--no-check", ia.no_check, "Mint even what the verifier will refuse");

  // bundle
  BundleArgs ba;
  auto* bundle =
      app.add_subcommand("bundle", "Assemble the verify request (or the X-VEK-Bundle header)");
  bundle->add_option("--chain", ba.chain, "Delegation receipt files, root first")->required();
  bundle->add_option("--invocation", ba.invocation, "The invocation file")->required();
  auto* its = bundle->add_flag("--include-timestamps", ba.include_timestamps,
                               "Ask for the timestamp report");
  auto* hdr = bundle->add_flag("--header", ba.header,
                               "Print the base64url form for the X-VEK-Bundle header");
  hdr->excludes(its);
  bundle->add_option("--bundle-version", ba.version, "bundle_version member; default 4.0");
  bundle->add_option("--out", ba.out, "Write the bundle here; default: standard output");

  // inspect
  std::string inspect_file;
  auto* inspect = app.add_subcommand(
      "inspect", "Decode a receipt, an invocation or a bundle and check its links");
  inspect->add_option("file", inspect_file, "Receipt, bundle JSON or bundle header, or -")
      ->required();

  // verify
  VerifyArgs va;
  auto* verify = app.add_subcommand("verify", "Verify a bundle offline, or with a running service");
  va.server_opt = verify->add_option(
      "--server", va.server, "Service base URL (e.g. http://127.0.0.1:8080); default: verify here");
  verify->add_flag("--include-timestamps", va.include_timestamps,
                   "Ask the service for the timestamp report");
  verify->add_option("--timeout", va.timeout, "Give up after this long; default 30s");
  verify->add_option("file", va.file, "Bundle JSON (or verify request, or header form), or -")
      ->required();

  // demo
  std::string demo_dir = "vekctl-demo";
  std::string demo_url(kDefaultServer);
  bool demo_force = false;
  auto* demo = app.add_subcommand(
      "demo", "Write keys and a valid three-hop chain, and print the curl that verifies it");
  demo->add_option("--dir", demo_dir,
                   "Directory to write into (made if missing); default: vekctl-demo here");
  demo->add_option("--url", demo_url,
                   "Service URL for the printed command; default http://127.0.0.1:8080");
  demo->add_flag("--force", demo_force, "Replace the files of an earlier demo");

  // "vekctl help [COMMAND]": what --help prints.
  if (!args.empty() && args[0] == "help") {
    if (args.size() == 1) {
      io.out << app.help();
      return kExitOK;
    }
    for (CLI::App* sub : app.get_subcommands(std::function<bool(CLI::App*)>())) {
      if (args.size() == 2 && sub->check_name(args[1])) {
        io.out << sub->help();
        return kExitOK;
      }
    }
    return fail(
        io, text::Cat("help takes one command name (the commands are ", commandNames(app), ")"));
  }
  if (auto unknown = unknownName(app, args)) return fail(io, *unknown);

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e, io.out, io.err);
    return code == 0 ? kExitOK : kExitError;
  } catch (const CLI::Error& e) {
    return fail(io, e.what());
  }

  if (keygen->parsed()) return runKeygen(io, keygen_out, keygen_force);
  if (did->parsed()) return runDid(io, dd);
  if (delegate->parsed()) return runDelegate(io, da);
  if (invoke->parsed()) return runInvoke(io, ia);
  if (bundle->parsed()) return runBundle(io, ba);
  if (inspect->parsed()) return runInspect(io, inspect_file);
  if (verify->parsed()) return runVerify(io, va);
  if (demo->parsed()) return runDemo(io, demo_dir, demo_url, demo_force);
  return fail(io, "no command given (run vekctl --help)");
}

}  // namespace vek::cli
