// vekctl demo: keys and a valid three-hop chain written to a directory, and the curl command
// that verifies the chain with a running service.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/text.h"
#include "cli/args.h"
#include "cli/command.h"
#include "cli/minting.h"
#include "cli/verifier.h"
#include "receipt/compact.h"

namespace vek::cli {
namespace {

constexpr std::string_view kDefaultServer = "http://127.0.0.1:8080";

constexpr const char* kDemoFiles[] = {"root.pem",        "mid.pem",         "leaf.pem",
                                      "root-to-mid.jws", "mid-to-leaf.jws", "invocation.jws",
                                      "bundle.json"};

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

// Nothing is written unless every file can be: a key is never replaced unasked.
Status refuseEarlierFiles(const std::string& dir) {
  for (const char* name : kDemoFiles) {
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      return Fail(text::Cat(path,
                            " already exists: --force replaces the demo's files, or --dir "
                            "names another directory"));
    }
  }
  return Ok();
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

// The demo's principals and what they sign.
struct DemoChain {
  mint::KeyPair root = mint::KeyPair::Generate(), mid = mint::KeyPair::Generate(),
                leaf = mint::KeyPair::Generate();
  types::ChainBundle bundle;  // root-to-mid, mid-to-leaf, and the leaf's invocation
};

// root delegates /docs/search for user:alice to mid (a human root with consent), mid narrows
// it and delegates to leaf, and leaf invokes search within both policies.
Result<DemoChain> mintDemoChain(std::int64_t now) {
  DemoChain c;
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
  d0.key = c.root;
  d0.aud = c.mid.DID();
  d0.sub = "user:alice";
  d0.cmd = "/docs/search";
  d0.policy = root_policy;
  d0.root_type = "human";
  d0.consent = types::ConsentRecord{"explicit-click", FormatTime(now), "demo-session-1",
                                    receipt::computeChainHash(policy_json), "en-GB"};
  auto r0 = MintDelegation(d0, now);
  if (!r0) return std::unexpected(r0.error());
  DelegationInput d1;
  d1.key = c.mid;
  d1.aud = c.leaf.DID();
  d1.parent = r0->jws;
  d1.policy = mid_policy;
  auto r1 = MintDelegation(d1, now);
  if (!r1) return std::unexpected(r1.error());
  InvocationInput iv;
  iv.key = c.leaf;
  iv.chain = {r0->jws, r1->jws};
  iv.args["tool"] = json::Value{std::string("search")};
  iv.args["query"] = json::Value{std::string("quarterly report")};
  iv.args["estimated_cost_usd"] = json::Value{0.25};
  auto inv = MintInvocation(iv, now);
  if (!inv) return std::unexpected(inv.error());
  c.bundle.BundleVersion = "4.0";
  c.bundle.Receipts = {r0->jws, r1->jws};
  c.bundle.Invocation = *inv;
  return c;
}

Status writeDemoFiles(IO& io, const std::string& dir, const DemoChain& c, bool force) {
  const types::ChainBundle& b = c.bundle;
  const std::string data[] = {*c.root.ToPEM(),
                              *c.mid.ToPEM(),
                              *c.leaf.ToPEM(),
                              b.Receipts[0] + "\n",
                              b.Receipts[1] + "\n",
                              b.Invocation + "\n",
                              mint::EncodeVerifyRequest(b, false) + "\n"};
  for (std::size_t i = 0; i < std::size(kDemoFiles); ++i) {
    std::string path = dir + "/" + kDemoFiles[i];
    Status st = std::string_view(kDemoFiles[i]).ends_with(".pem")
                    ? WriteSecret(io, path, data[i], force)
                    : WriteNew(io, path, data[i], force);
    if (!st) return st;
  }
  return Ok();
}

void printGuide(IO& io, const std::string& dir, const std::string& url, const DemoChain& c) {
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
      << "  root  " << c.root.DID() << "\n"
      << "  mid   " << c.mid.DID() << "\n"
      << "  leaf  " << c.leaf.DID() << "\n"
      << "\n"
      << "With vek-verify running, verify the chain:\n"
      << "\n"
      << "  curl -s -X POST --data-binary @" << bundle_path << " " << VerifyURL(url) << "\n"
      << "\n"
      << "The answer begins {\"valid\":true. Sent a second time, the same invocation is refused\n"
      << "as a replay (409). To read the pieces: vekctl inspect " << bundle_path << "\n";
  io.out.flush();
}

class DemoCommand final : public Command {
 public:
  DemoCommand()
      : Command("demo",
                "Write keys and a valid three-hop chain, and print the curl that verifies it") {}

  void Define(CLI::App& app) override {
    app.add_option("--dir", dir_,
                   "Directory to write into (made if missing); default: vekctl-demo here");
    app.add_option("--url", url_,
                   "Service URL for the printed command; default http://127.0.0.1:8080");
    app.add_flag("--force", force_, "Replace the files of an earlier demo");
  }

  int Run(IO& io) override {
    const std::string dir = dir_.empty() ? std::string(".") : dir_;
    if (!force_) {
      if (auto st = refuseEarlierFiles(dir); !st) return ErrorExit(io, st.error());
    }
    if (auto st = demoDir(dir); !st) return ErrorExit(io, st.error());
    auto chain = mintDemoChain(io.Now());
    if (!chain) return ErrorExit(io, chain.error());
    // The demo's promise is a chain that verifies; hold it to that before printing the command.
    auto verdict = VerifyOffline(io, chain->bundle, std::chrono::seconds(10));
    if (!verdict) return ErrorExit(io, verdict.error());
    if (!verdict->Valid) {
      return ErrorExit(io, "the demo chain does not verify: " + types::EncodeResult(*verdict));
    }
    if (auto st = writeDemoFiles(io, dir, *chain, force_); !st) return ErrorExit(io, st.error());
    printGuide(io, dir, url_, *chain);
    return kExitOK;
  }

 private:
  std::string dir_ = "vekctl-demo";
  std::string url_{kDefaultServer};
  bool force_ = false;
};

}  // namespace

std::unique_ptr<Command> NewDemoCommand() { return std::make_unique<DemoCommand>(); }

}  // namespace vek::cli
