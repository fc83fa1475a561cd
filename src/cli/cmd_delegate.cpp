// vekctl delegate: a delegation receipt, root or child, from the options given.
#include <CLI/CLI.hpp>
#include <cstdint>

#include "base/text.h"
#include "cli/args.h"
#include "cli/command.h"
#include "cli/inputs.h"
#include "cli/minting.h"
#include "cli/verifier.h"

namespace vek::cli {
namespace {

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

// The parent and the new receipt held to their issuers' keys as the verifier holds them (a
// did:web issuer's document is fetched): a link from a receipt that does not verify, or to
// one, is refused there.
Status checkSignatures(IO& io, const std::optional<std::string>& parent, std::string_view jws) {
  if (parent) {
    if (auto st = CheckSignature(io, *parent, "the parent receipt", kNoCheckHint); !st) return st;
  }
  return CheckSignature(io, jws, "this receipt", kNoCheckHint);
}

class DelegateCommand final : public Command {
 public:
  DelegateCommand() : Command("delegate", "Mint a delegation receipt (compact JWS)") {}

  void Define(CLI::App& app) override;
  int Run(IO& io) override;

 private:
  Status readPolicy(IO& io, DelegationInput& in) const;
  Status readTimes(std::int64_t now, DelegationInput& in) const;
  Status readRecords(IO& io, DelegationInput& in) const;

  std::string key_, iss_, aud_, sub_, cmd_, policy_, nbf_, exp_,
      ttl_ = "1h", parent_, status_index_, root_type_, consent_, regulatory_, correlation_id_,
      budget_, out_;
  bool no_check_ = false;
  CLI::Option *iss_opt_, *sub_opt_, *cmd_opt_, *policy_opt_, *nbf_opt_, *exp_opt_, *ttl_opt_,
      *parent_opt_, *index_opt_, *root_type_opt_, *consent_opt_, *regulatory_opt_,
      *correlation_opt_, *budget_opt_;
};

void DelegateCommand::Define(CLI::App& app) {
  app.add_option("--key", key_, "The delegator's key file")->required();
  iss_opt_ = app.add_option(
      "--iss", iss_, "Issuer DID; default: the key's did:key (a did:web must serve this key)");
  app.add_option("--aud", aud_, "DID of the delegate")->required();
  sub_opt_ = app.add_option("--sub", sub_, "Subject (resource owner); default: the parent's");
  cmd_opt_ = app.add_option("--cmd", cmd_, "Delegated command path; default: the parent's");
  policy_opt_ = app.add_option("--policy", policy_, "Policy JSON; default: the parent's, or none");
  nbf_opt_ = app.add_option(
      "--nbf", nbf_,
      "Not before: epoch seconds, now, now+1h, 2025-03-01T12:00:00Z; default: now-60s");
  exp_opt_ = app.add_option("--exp", exp_, "Expiry as a time, or none");
  ttl_opt_ = app.add_option(
      "--ttl", ttl_,
      "Lifetime from now (90s, 30m, 1h, 7d); default 1h, never past the parent's expiry");
  exp_opt_->excludes(ttl_opt_);
  parent_opt_ = app.add_option("--parent", parent_, "The parent receipt; this one links to it");
  index_opt_ = app.add_option("--status-index", status_index_,
                              "Index in the issuer's revocation status list");
  root_type_opt_ =
      app.add_option("--root-type", root_type_, "Kind of root principal (human needs --consent)");
  consent_opt_ = app.add_option("--consent", consent_, "Consent record JSON");
  regulatory_opt_ = app.add_option("--regulatory", regulatory_, "Regulatory metadata JSON");
  correlation_opt_ = app.add_option("--correlation-id", correlation_id_, "Correlation identifier");
  budget_opt_ = app.add_option("--budget", budget_, "Budget JSON, carried as written");
  app.add_option("--out", out_, "Write the receipt here; default: standard output");
  app.add_flag("--no-check", no_check_, "Mint even what the verifier will refuse");
}

// --nbf, and --exp or --ttl.
Status DelegateCommand::readTimes(std::int64_t now, DelegationInput& in) const {
  if (nbf_opt_->count() > 0) {
    auto t = ParseTime(nbf_, now);
    if (!t) return Fail(Wrap("--nbf", t.error()));
    in.nbf = *t;
  }
  if (exp_opt_->count() > 0) {
    in.exp_given = true;
    if (exp_ != "none") {
      auto t = ParseTime(exp_, now);
      if (!t) return Fail(Wrap("--exp", t.error()));
      in.exp = *t;
    }
    return Ok();
  }
  auto d = ParseDuration(ttl_);
  if (!d) return Fail(Wrap("--ttl", d.error()));
  if (*d > INT64_MAX - now) return Fail("--ttl is too long");
  in.ttl = *d;
  if (ttl_opt_->count() > 0) in.ttl_text = ttl_;
  return Ok();
}

Status DelegateCommand::readPolicy(IO& io, DelegationInput& in) const {
  if (policy_opt_->count() > 0) {
    auto text = JSONArgument(io, policy_);
    if (!text) return Fail(text.error());
    auto p = DecodePolicyArg(*text);
    if (!p) return Fail(Wrap("--policy", p.error()));
    // A misspelt member would leave its limit out and widen the delegation unnoticed.
    if (auto st = CheckPolicyMembers(*text); !st && in.check) {
      return Fail(text::Cat("--policy: ", st.error().Text(), kNoCheckHint));
    }
    in.policy = *p;
  }
  return Ok();
}

// The other JSON records: --consent, --regulatory and --budget.
Status DelegateCommand::readRecords(IO& io, DelegationInput& in) const {
  if (consent_opt_->count() > 0) {
    auto text = JSONArgument(io, consent_);
    if (!text) return Fail(text.error());
    auto c = DecodeConsentArg(*text);
    if (!c) return Fail(Wrap("--consent", c.error()));
    in.consent = *c;
  }
  if (regulatory_opt_->count() > 0) {
    auto text = JSONArgument(io, regulatory_);
    if (!text) return Fail(text.error());
    auto m = DecodeRegulatoryArg(*text);
    if (!m) return Fail(Wrap("--regulatory", m.error()));
    in.regulatory = *m;
  }
  if (budget_opt_->count() > 0) {
    auto text = JSONArgument(io, budget_);
    if (!text) return Fail(text.error());
    if (auto st = CheckSingleJSONValue(*text); !st) return Fail(Wrap("--budget", st.error()));
    in.budget = std::string(Trim(*text));
  }
  return Ok();
}

int DelegateCommand::Run(IO& io) {
  std::int64_t now = io.Now();
  DelegationInput in;
  auto key = LoadKey(io, key_);
  if (!key) return ErrorExit(io, key.error());
  in.key = *key;
  in.aud = aud_;
  in.check = !no_check_;
  if (iss_opt_->count() > 0) in.iss = iss_;
  if (sub_opt_->count() > 0) in.sub = sub_;
  if (cmd_opt_->count() > 0) in.cmd = cmd_;
  if (auto st = readPolicy(io, in); !st) return ErrorExit(io, st.error());
  if (auto st = readTimes(now, in); !st) return ErrorExit(io, st.error());
  if (parent_opt_->count() > 0) {
    auto p = LoadReceipt(io, parent_);
    if (!p) return ErrorExit(io, Wrap("--parent", p.error()));
    in.parent = *p;
  }
  if (index_opt_->count() > 0) {
    auto n = parseIndex(status_index_);
    if (!n) return ErrorExit(io, n.error());
    in.status_index = *n;
  }
  if (root_type_opt_->count() > 0) in.root_type = root_type_;
  if (correlation_opt_->count() > 0) in.correlation_id = correlation_id_;
  if (auto st = readRecords(io, in); !st) return ErrorExit(io, st.error());
  auto minted = MintDelegation(in, now);
  if (!minted) return ErrorExit(io, minted.error());
  if (in.check) {
    if (auto st = checkSignatures(io, in.parent, minted->jws); !st) {
      return ErrorExit(io, st.error());
    }
  }
  for (const std::string& warning : minted->warnings) {
    io.err << "vekctl: warning: " << warning << "\n";
  }
  if (auto st = WriteOutput(io, out_, minted->jws + "\n"); !st) return ErrorExit(io, st.error());
  return kExitOK;
}

}  // namespace

std::unique_ptr<Command> NewDelegateCommand() { return std::make_unique<DelegateCommand>(); }

}  // namespace vek::cli
