// vekctl's commands run in-process: what they write, what they refuse and their exit codes.
// Minting checks are held against the verifier itself: whatever vekctl refuses to mint, the
// same receipt minted with --no-check fails verification with the matching code.
#include "cli/vekctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/context.h"
#include "base/text.h"
#include "cli/args.h"
#include "cli/inspect.h"
#include "resolver/testing.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "verify/chain.h"

namespace vek::cli {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

class Vekctl : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  Outcome Run(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    IO io{in, out, err, clock_, resolver_};
    Outcome o;
    o.code = cli::Run(args, io);
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  // Runs a command that must succeed and returns its standard output.
  std::string Ok(std::vector<std::string> args, const std::string& input = "") {
    Outcome o = Run(args, input);
    EXPECT_EQ(o.code, 0) << o.err;
    return o.out;
  }

  std::string Key(const std::string& name) {
    std::string did = Ok({"keygen", "--out", Path(name + ".pem")});
    return did.substr(0, did.size() - 1);
  }

  void Write(const std::string& name, const std::string& data) {
    std::ofstream(Path(name)) << data;
  }
  std::string Read(const std::string& name) {
    std::ifstream f(Path(name));
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  void ThreePrincipals() {
    root_ = Key("root");
    mid_ = Key("mid");
    leaf_ = Key("leaf");
  }

  std::string Verdict(const std::string& bundle_file) {
    Outcome o = Run({"verify", Path(bundle_file)});
    return o.out;
  }

  testsupport::TempDir tmp_{"vekctl"};
  const fs::path dir_{tmp_.path()};
  std::function<std::int64_t()> clock_;
  std::shared_ptr<resolver::Resolver> resolver_;  // empty: vekctl's own
  std::string root_, mid_, leaf_;
};

TEST_F(Vekctl, KeygenWritesAPrivateKeyAndRefusesToOverwriteIt) {
  std::string did = Key("a");
  EXPECT_TRUE(did.starts_with("did:key:z6Mk")) << did;
  struct stat st {};
  ASSERT_EQ(::stat(Path("a.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Read("a.pem").starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(Ok({"did", Path("a.pem")}), did + "\n");
  EXPECT_EQ(Ok({"did", "-"}, Read("a.pem")), did + "\n");

  Outcome again = Run({"keygen", "--out", Path("a.pem")});
  EXPECT_EQ(again.code, 2);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ(Ok({"did", Path("a.pem")}), did + "\n");  // untouched

  // --force replaces it, and a loosened mode on the old file does not carry over.
  ASSERT_EQ(::chmod(Path("a.pem").c_str(), 0644), 0);
  std::string replaced = Ok({"keygen", "--out", Path("a.pem"), "--force"});
  EXPECT_NE(replaced, did + "\n");
  ASSERT_EQ(::stat(Path("a.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without --out the key goes to standard output and the DID to standard error.
  Outcome o = Run({"keygen"});
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(o.out.starts_with("-----BEGIN PRIVATE KEY-----")) << o.out;
  EXPECT_TRUE(o.err.starts_with("did:key:z")) << o.err;
  EXPECT_EQ(Ok({"did", "-"}, o.out), o.err);
}

TEST_F(Vekctl, ChainMintedStepByStepVerifies) {
  ThreePrincipals();
  Ok({"delegate", "--key", Path("root.pem"), "--aud", mid_, "--sub", "user:bob", "--cmd", "/files",
      "--policy", R"({"allowed_tools":["read"],"max_cost_usd":2})", "--status-index", "7", "--out",
      Path("r0.jws")});
  // The child names only its key, its delegate and its parent; the rest follows the parent.
  Ok({"delegate", "--key", Path("mid.pem"), "--aud", leaf_, "--parent", Path("r0.jws"), "--out",
      Path("r1.jws")});
  Ok({"invoke", "--key", Path("leaf.pem"), "--chain", Path("r0.jws"), Path("r1.jws"), "--cmd",
      "/files/read", "--args", R"({"tool":"read","estimated_cost_usd":1})", "--out",
      Path("inv.jws")});
  Ok({"bundle", "--chain", Path("r0.jws"), Path("r1.jws"), "--invocation", Path("inv.jws"), "--out",
      Path("bundle.json")});

  Outcome v = Run({"verify", Path("bundle.json")});
  EXPECT_EQ(v.code, 0) << v.out << v.err;
  EXPECT_EQ(v.out, "{\"valid\":true,\"context\":{\"root_principal\":\"" + root_ +
                       "\",\"leaf_policy\":{\"max_cost_usd\":2,\"allowed_tools\":[\"read\"]},"
                       "\"chain_depth\":2}}\n");
  Outcome i = Run({"inspect", Path("bundle.json")});
  EXPECT_EQ(i.code, 0) << i.out;
  EXPECT_NE(i.out.find("\"vek_status_list_index\": 7"), std::string::npos) << i.out;
  EXPECT_NE(i.out.find("result: every link holds"), std::string::npos) << i.out;

  // The same bundle in its header form, through standard input.
  std::string header = Ok({"bundle", "--chain", Path("r0.jws"), Path("r1.jws"), "--invocation",
                           Path("inv.jws"), "--header"});
  EXPECT_EQ(header.find_first_of("{\"="), std::string::npos) << header;
  EXPECT_EQ(Run({"verify", "-"}, header).code, 0);
  auto parsed = ParseBundle(header);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Bundle.Receipts.size(), 2u);

  std::string with_ts = Ok({"bundle", "--chain", Path("r0.jws"), Path("r1.jws"), "--invocation",
                            Path("inv.jws"), "--include-timestamps"});
  EXPECT_NE(with_ts.find("\"include_timestamps\":true}"), std::string::npos);
}

TEST_F(Vekctl, ChildFollowsItsParentsBounds) {
  ThreePrincipals();
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  Ok({"delegate", "--key", Path("root.pem"), "--aud", mid_, "--sub", "s", "--cmd", "/c", "--nbf",
      "now+2m", "--ttl", "10m", "--policy", R"({"pii_access":false})", "--out", Path("r0.jws")});
  Ok({"delegate", "--key", Path("mid.pem"), "--aud", leaf_, "--parent", Path("r0.jws"), "--out",
      Path("r1.jws")});
  std::string report = Ok({"inspect", Path("r1.jws")});
  // A default hour would outlive the parent and a default start would precede it.
  EXPECT_NE(report.find("\"nbf\": " + std::to_string(now + 120)), std::string::npos) << report;
  EXPECT_NE(report.find("\"exp\": " + std::to_string(now + 600)), std::string::npos) << report;
  EXPECT_NE(report.find("\"pii_access\": false"), std::string::npos) << report;
}

// What vekctl refuses to mint, and the verdict the same receipt gets when forced out.
TEST_F(Vekctl, RefusalsMatchTheVerifier) {
  ThreePrincipals();
  auto root = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"delegate",
                                  "--key",
                                  Path("root.pem"),
                                  "--aud",
                                  mid_,
                                  "--sub",
                                  "s",
                                  "--cmd",
                                  "/files",
                                  "--ttl",
                                  "10m",
                                  "--policy",
                                  R"({"allowed_tools":["read"],"max_cost_usd":1})"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  Ok(root({"--out", Path("r0.jws")}));
  std::vector<std::string> child = {"delegate", "--key",    Path("mid.pem"), "--aud",
                                    leaf_,      "--parent", Path("r0.jws")};
  auto with = [](std::vector<std::string> base, std::vector<std::string> extra) {
    base.insert(base.end(), extra.begin(), extra.end());
    return base;
  };
  Ok(with(child, {"--out", Path("r1.jws")}));
  std::vector<std::string> invoke = {"invoke",  "--key",        Path("leaf.pem"),
                                     "--chain", Path("r0.jws"), Path("r1.jws")};

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string delegation_out;  // which receipt the forced output replaces
    const char* refusal;
    const char* code;
  } cases[] = {
      {"wrong key for the parent's audience",
       {"delegate", "--key", Path("root.pem"), "--aud", leaf_, "--parent", Path("r0.jws")},
       "r1.jws",
       "is not the parent's audience",
       "ISSUER_MISMATCH"},
      {"wider policy",
       with(child, {"--policy", R"({"allowed_tools":["read","write"],"max_cost_usd":1})"}),
       "r1.jws", "grants more than the parent's", "POLICY_ESCALATION"},
      {"outlives the parent", with(child, {"--exp", "now+1h"}), "r1.jws",
       "cannot outlive its parent", "TEMPORAL_BOUNDS_VIOLATION"},
      {"starts before the parent", with(child, {"--nbf", "now-1h"}), "r1.jws",
       "cannot start before its parent", "TEMPORAL_BOUNDS_VIOLATION"},
      {"expired already", with(child, {"--exp", "now-1m"}), "r1.jws", "would be expired already",
       "EXPIRED"},
      {"human root without consent", root({"--root-type", "human"}), "r0.jws", "needs --consent",
       "MISSING_CONSENT"},
      {"arguments outside the policy", with(invoke, {"--args", R"({"tool":"write"})"}), "",
       "break the policy of receipt 1: tool not permitted", "POLICY_VIOLATION"},
      {"invoker is not the leaf's audience",
       {"invoke", "--key", Path("mid.pem"), "--chain", Path("r0.jws"), Path("r1.jws")},
       "",
       "is not the last receipt's audience",
       "INVOKER_MISMATCH"},
      {"command outside the root's", with(invoke, {"--cmd", "/filesystem"}), "",
       "is not the delegated command", "COMMAND_MISMATCH"},
      {"foreign subject", with(invoke, {"--sub", "other"}), "", "differs from the chain's subject",
       "INVOCATION_SUBJECT_MISMATCH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome refused = Run(c.args);
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find(c.refusal), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--no-check"), std::string::npos);
    EXPECT_EQ(refused.out, "");

    std::string forced = Ok(with(c.args, {"--no-check"}));
    std::string r0 = Read("r0.jws"), r1 = Read("r1.jws");
    if (c.delegation_out == "r0.jws") {
      Write("x0.jws", forced);
      Write("x1.jws", Ok({"delegate", "--key", Path("mid.pem"), "--aud", leaf_, "--parent",
                          Path("x0.jws"), "--no-check"}));
    } else {
      Write("x0.jws", r0);
      Write("x1.jws", c.delegation_out == "r1.jws" ? forced : r1);
    }
    if (c.delegation_out.empty()) {
      Write("xi.jws", forced);
    } else {
      Write("xi.jws", Ok({"invoke", "--key", Path("leaf.pem"), "--chain", Path("x0.jws"),
                          Path("x1.jws"), "--no-check"}));
    }
    Ok({"bundle", "--chain", Path("x0.jws"), Path("x1.jws"), "--invocation", Path("xi.jws"),
        "--out", Path("x.json"), "--no-check"});
    Outcome v = Run({"verify", Path("x.json")});
    EXPECT_EQ(v.code, 1) << v.out << v.err;
    EXPECT_NE(v.out.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos) << v.out;
  }
}

// What the verifier would refuse, found by running it on what is about to be written: an
// invocation or bundle is verified whole, a delegation's parent and the receipt itself are
// held to their issuers' keys and its audience must resolve. Forced out with --no-check, the
// same pieces fail verification with the code the refusal named.
TEST_F(Vekctl, WhatTheVerifierWouldRefuseIsNeitherMintedNorBundled) {
  ThreePrincipals();
  Ok({"delegate", "--key", Path("root.pem"), "--aud", mid_, "--sub", "s", "--cmd", "/c", "--policy",
      "{}", "--out", Path("r0.jws")});
  Ok({"delegate", "--key", Path("mid.pem"), "--aud", leaf_, "--parent", Path("r0.jws"), "--out",
      Path("r1.jws")});
  Ok({"invoke", "--key", Path("leaf.pem"), "--chain", Path("r0.jws"), Path("r1.jws"), "--out",
      Path("inv.jws")});
  std::string r1 = Read("r1.jws");
  std::size_t sig = r1.rfind('.') + 20;
  r1[sig] = r1[sig] == 'A' ? 'B' : 'A';
  Write("t1.jws", r1);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string refusal;
    const char* code;       // the verdict of the forced output, bundled; empty: not bundled
    bool forced_is_bundle;  // the forced output is the bundle itself
  } cases[] = {
      {"invocation over a chain without its root",
       {"invoke", "--key", Path("leaf.pem"), "--chain", Path("r1.jws")},
       "the verifier would refuse this invocation: CHAIN_STRUCTURE: receipt[0] must have no "
       "prev_dr_hash (it is the root delegation). The first receipt in the chain must be the root "
       "delegation with no parent. (--no-check mints it anyway)",
       "CHAIN_STRUCTURE",
       false},
      {"invocation over a tampered receipt",
       {"invoke", "--key", Path("leaf.pem"), "--chain", Path("r0.jws"), Path("t1.jws")},
       "the verifier would refuse this invocation: INVALID_SIGNATURE: receipt[1] signature check "
       "failed: ",
       "INVALID_SIGNATURE",
       false},
      {"a delegation as the invocation",
       {"bundle", "--chain", Path("r0.jws"), Path("r1.jws"), "--invocation", Path("r1.jws")},
       "the verifier would refuse this bundle: WRONG_TYPE: invocation.vek_type is "
       "\"delegation-receipt\" but must be \"invocation-receipt\".",
       "WRONG_TYPE",
       true},
      {"a bundle missing a receipt",
       {"bundle", "--chain", Path("r0.jws"), "--invocation", Path("inv.jws")},
       "the verifier would refuse this bundle: INVOKER_MISMATCH: ",
       "INVOKER_MISMATCH",
       true},
      {"a bundle with a tampered receipt",
       {"bundle", "--chain", Path("r0.jws"), Path("t1.jws"), "--invocation", Path("inv.jws")},
       "the verifier would refuse this bundle: CHAIN_REFERENCE_MISMATCH: ",
       "CHAIN_REFERENCE_MISMATCH",
       true},
      {"an audience that does not resolve",
       {"delegate", "--key", Path("root.pem"), "--aud", "did:key:zBOGUS", "--sub", "s", "--cmd",
        "/c", "--policy", "{}"},
       "--aud \"did:key:zBOGUS\" is not a DID the verifier can resolve: did:key base58 decoding "
       "failed: invalid base58 character: 'O' (--no-check mints it anyway)",
       "",
       false},
      {"an audience of a method the verifier does not resolve",
       {"delegate", "--key", Path("root.pem"), "--aud", "did:example:123", "--sub", "s", "--cmd",
        "/c", "--policy", "{}"},
       "--aud \"did:example:123\" is not a DID the verifier can resolve: unsupported DID method",
       "",
       false},
      {"a tampered parent",
       {"delegate", "--key", Path("leaf.pem"), "--aud", mid_, "--parent", Path("t1.jws")},
       "the verifier would refuse the parent receipt: INVALID_SIGNATURE: signature check failed: ",
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome refused = Run(c.args);
    EXPECT_EQ(refused.code, 2);
    EXPECT_TRUE(refused.err.starts_with("vekctl: " + c.refusal)) << refused.err;
    EXPECT_TRUE(refused.err.ends_with(" anyway)\n")) << refused.err;
    EXPECT_EQ(refused.out, "");

    std::vector<std::string> forced_args = c.args;
    forced_args.push_back("--no-check");
    std::string forced = Ok(forced_args);
    EXPECT_NE(forced, "");
    if (std::string(c.code).empty()) continue;
    if (c.forced_is_bundle) {
      Write("x.json", forced);
    } else {
      Write("xi.jws", forced);
      std::vector<std::string> bundle = {"bundle",       "--no-check",   "--out",  Path("x.json"),
                                         "--invocation", Path("xi.jws"), "--chain"};
      bundle.insert(bundle.end(), c.args.begin() + 4, c.args.end());
      Ok(bundle);
    }
    Outcome v = Run({"verify", Path("x.json")});
    EXPECT_EQ(v.code, 1) << v.out << v.err;
    EXPECT_NE(v.out.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos) << v.out;
  }
}

// A root that limits nothing, and an expiry shortened to the parent's, are minted as asked
// and said on standard error.
TEST_F(Vekctl, WhatIsMintedOtherwiseThanItReadsIsSaid) {
  ThreePrincipals();
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  clock_ = [now] { return now; };
  std::vector<std::string> root = {"delegate", "--key", Path("root.pem"), "--aud",   mid_,
                                   "--sub",    "s",     "--cmd",          "/tickets"};
  auto with = [](std::vector<std::string> base, std::vector<std::string> extra) {
    base.insert(base.end(), extra.begin(), extra.end());
    return base;
  };
  Outcome open = Run(with(root, {"--ttl", "8h", "--out", Path("r0.jws")}));
  EXPECT_EQ(open.code, 0) << open.err;
  EXPECT_EQ(open.err,
            "vekctl: warning: this root has no --policy: it allows every tool, resource, data "
            "class and cost under \"/tickets\" (--policy limits it)\n");
  // Written out, an empty policy is what was meant.
  EXPECT_EQ(Run(with(root, {"--policy", "{}"})).err, "");

  std::vector<std::string> child = {"delegate", "--key",    Path("mid.pem"), "--aud",
                                    leaf_,      "--parent", Path("r0.jws")};
  Outcome cut = Run(with(child, {"--ttl", "30d", "--out", Path("r1.jws")}));
  EXPECT_EQ(cut.code, 0) << cut.err;
  EXPECT_EQ(cut.err,
            "vekctl: warning: --ttl 30d would outlive the parent: the receipt expires "
            "with it, at " +
                FormatTime(now + 8 * 3600) + " (in 8h)\n");
  EXPECT_NE(Ok({"inspect", Path("r1.jws")}).find("\"exp\": " + std::to_string(now + 8 * 3600)),
            std::string::npos);
  // Within the parent's life, or by default (which always follows the parent), nothing is said.
  EXPECT_EQ(Run(with(child, {"--ttl", "1h"})).err, "");
  EXPECT_EQ(Run(child).err, "");
}

TEST_F(Vekctl, UsageAndInputErrorsExitTwo) {
  Key("k");
  std::string did = Ok({"did", Path("k.pem")});
  did.pop_back();
  Write("empty.jws", "");
  Write("notjws.txt", "hello\n");
  Write("bad.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  fs::create_directory(dir_ / "adir");
  std::vector<std::string> mint = {"delegate", "--key", Path("k.pem"), "--aud", did,
                                   "--sub",    "s",     "--cmd",       "/c"};
  auto with = [&](std::vector<std::string> extra) {
    auto a = mint;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  Ok(with({"--out", Path("r.jws")}));
  struct Case {
    std::vector<std::string> args;
    std::string err_part;
  } cases[] = {
      {{}, "A subcommand is required"},
      // An unknown command or option is named before any other complaint.
      {{"frobnicate"},
       "unknown command \"frobnicate\" (the commands are keygen, did, delegate, invoke, bundle, "
       "inspect, verify, demo; vekctl help describes them)"},
      {{"--frob", "delegate"}, "unknown option --frob (vekctl help lists the commands)"},
      {{"delegate", "--frob", "x", "--aud", did},
       "delegate: unknown option --frob (vekctl delegate --help lists its options)"},
      {with({"--polciy={}"}), "delegate: unknown option --polciy"},
      {{"help", "frobnicate"}, "help takes one command name"},
      {{"delegate", "--aud", did}, "--key is required"},
      {with({"--ttl", "5x"}), "--ttl: invalid duration \"5x\""},
      {with({"--exp", "now+1h", "--ttl", "1h"}), "excludes"},
      {with({"--nbf", "yesterday"}), "--nbf: invalid time \"yesterday\""},
      {with({"--policy", "{\"max_calls\":-1}"}), "--policy: policy: json: cannot unmarshal"},
      {with({"--policy", text::Cat("@", Path("missing.json"))}), "cannot read"},
      {with({"--status-index", "-1"}), "--status-index must be a non-negative integer"},
      {with({"--parent", Path("empty.jws")}), "is empty"},
      {with({"--parent", Path("notjws.txt")}), "does not hold one compact receipt"},
      {with({"--parent", Path("adir")}), "is a directory"},
      {{"delegate", "--key", Path("k.pem"), "--aud", did, "--cmd", "/c"}, "--sub is required"},
      {{"delegate", "--key", Path("bad.pem"), "--aud", did, "--sub", "s", "--cmd", "/c"},
       "bad.pem: ed25519 PEM"},
      {{"did", Path("nothere.pem")}, "cannot read"},
      {{"verify", Path("notjws.txt")}, "neither JSON nor a base64url bundle header"},
      // What the user did, and what to do instead.
      {{"verify", Path("r.jws")},
       Path("r.jws") + " holds one receipt, not a bundle: vekctl bundle --chain RECEIPTS... "
                       "--invocation INVOCATION makes the bundle to verify"},
      {{"verify", "--server", "127.0.0.1:8080", Path("r.jws")},
       "--server \"127.0.0.1:8080\" is not a URL: write it with its scheme, as in "
       "http://127.0.0.1:8080"},
      {{"verify", "--server", "http://127.0.0.1:abc", Path("r.jws")},
       "--server \"http://127.0.0.1:abc\" is not a usable URL: parse "
       "\"http://127.0.0.1:abc/verify\": invalid port \":abc\" after host"},
      {{"verify", "--include-timestamps", Path("notjws.txt")}, ""},
      {{"bundle", "--chain", Path("notjws.txt"), "--invocation", Path("notjws.txt"), "--header",
        "--include-timestamps"},
       "excludes"},
      {{"inspect", Path("notjws.txt")}, "not a receipt"},
      {{"verify", "--server", "http://127.0.0.1:1", Path("empty.jws")}, "is empty"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    Outcome o = Run(c.args);
    EXPECT_EQ(o.code, 2) << joined << "\n" << o.err;
    EXPECT_NE(o.err.find(c.err_part), std::string::npos) << joined << "\n" << o.err;
  }
  EXPECT_EQ(Run({"--help"}).code, 0);
  EXPECT_EQ(Run({"delegate", "--help"}).code, 0);
  // help prints the commands, or one command's options.
  Outcome help = Run({"help"});
  EXPECT_EQ(help.code, 0);
  for (const char* command :
       {"keygen", "did", "delegate", "invoke", "bundle", "inspect", "verify", "demo"}) {
    EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos)
        << command << "\n"
        << help.out;
  }
  EXPECT_NE(Ok({"help", "delegate"}).find("--policy"), std::string::npos);
}

TEST_F(Vekctl, PolicyMembersTheServiceDoesNotReadAreRefused) {
  ThreePrincipals();
  std::vector<std::string> mint = {"delegate", "--key", Path("root.pem"), "--aud", leaf_,
                                   "--sub",    "s",     "--cmd",          "/c",    "--policy"};
  auto with = [&](std::vector<std::string> extra) {
    auto a = mint;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const std::string typo = R"({"allowed_tool":["read"],"max_cost":1})";
  Outcome refused = Run(with({typo}));
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err,
            "vekctl: --policy: unknown members \"allowed_tool\", \"max_cost\" (a policy has "
            "max_cost_usd, pii_access, write_access, max_calls, allowed_tools, allowed_resources, "
            "allowed_data_classes) (--no-check mints it anyway)\n");
  EXPECT_EQ(refused.out, "");
  // Forced out, the receipt limits nothing, as the verifier reads it.
  Write("open.jws", Ok(with({typo, "--no-check"})));
  EXPECT_NE(Ok({"inspect", Path("open.jws")}).find("\"policy\": {}"), std::string::npos);
  // Every member the service reads is accepted, in any letter case.
  Ok(with({R"({"MAX_COST_USD":1,"pii_access":false,"write_access":false,"max_calls":3,)"
           R"("allowed_tools":["a"],"allowed_resources":["r"],"Allowed_Data_Classes":["d"]})"}));
}

TEST_F(Vekctl, InspectAndVerifyReportBrokenChains) {
  ThreePrincipals();
  Ok({"delegate", "--key", Path("root.pem"), "--aud", mid_, "--sub", "s", "--cmd", "/c", "--out",
      Path("r0.jws")});
  Ok({"delegate", "--key", Path("mid.pem"), "--aud", leaf_, "--parent", Path("r0.jws"), "--out",
      Path("r1.jws")});
  Ok({"invoke", "--key", Path("leaf.pem"), "--chain", Path("r0.jws"), Path("r1.jws"), "--out",
      Path("inv.jws")});
  // Receipts in the wrong order.
  Ok({"bundle", "--chain", Path("r1.jws"), Path("r0.jws"), "--invocation", Path("inv.jws"), "--out",
      Path("swapped.json"), "--no-check"});
  Outcome i = Run({"inspect", Path("swapped.json")});
  EXPECT_EQ(i.code, 1);
  EXPECT_NE(i.out.find("root: no prev_dr_hash  MISMATCH"), std::string::npos) << i.out;
  EXPECT_NE(i.out.find("dr_chain[0] = hash of receipt[0]  MISMATCH"), std::string::npos) << i.out;
  Outcome v = Run({"verify", Path("swapped.json")});
  EXPECT_EQ(v.code, 1);
  EXPECT_NE(v.out.find("CHAIN_STRUCTURE"), std::string::npos) << v.out;

  // A forged signature on a lone receipt.
  std::string r0 = Read("r0.jws");
  std::size_t sig = r0.rfind('.') + 5;
  r0[sig] = r0[sig] == 'A' ? 'B' : 'A';
  Write("forged.jws", r0);
  Outcome f = Run({"inspect", Path("forged.jws")});
  EXPECT_EQ(f.code, 1);
  EXPECT_NE(f.out.find("signature  INVALID"), std::string::npos) << f.out;
}

TEST_F(Vekctl, ExpiredChainIsAnInvalidVerdict) {
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  clock_ = [now] { return now - 7200; };  // minted two hours ago, for an hour
  ThreePrincipals();
  Ok({"delegate", "--key", Path("root.pem"), "--aud", leaf_, "--sub", "s", "--cmd", "/c", "--out",
      Path("r0.jws")});
  Ok({"invoke", "--key", Path("leaf.pem"), "--chain", Path("r0.jws"), "--out", Path("inv.jws")});
  Ok({"bundle", "--chain", Path("r0.jws"), "--invocation", Path("inv.jws"), "--out",
      Path("b.json")});
  clock_ = nullptr;
  Outcome v = Run({"verify", Path("b.json")});
  EXPECT_EQ(v.code, 1);
  EXPECT_NE(v.out.find("\"code\":\"EXPIRED\""), std::string::npos) << v.out;
  // inspect marks it and counts it as a problem.
  for (const char* file : {"r0.jws", "b.json"}) {
    Outcome i = Run({"inspect", Path(file)});
    EXPECT_EQ(i.code, 1) << file;
    EXPECT_NE(i.out.find(" - EXPIRED\n"), std::string::npos) << i.out;
    EXPECT_NE(i.out.find("result: 1 problem (marked above)"), std::string::npos) << i.out;
  }
  // Nothing expired is minted now unless forced: an invocation over the chain, or a receipt.
  Outcome inv = Run({"invoke", "--key", Path("leaf.pem"), "--chain", Path("r0.jws")});
  EXPECT_EQ(inv.code, 2);
  EXPECT_NE(inv.err.find("receipt 1 of the chain expired at "), std::string::npos) << inv.err;
  EXPECT_NE(inv.err.find("(--no-check mints it anyway)"), std::string::npos) << inv.err;
  Ok({"invoke", "--key", Path("leaf.pem"), "--chain", Path("r0.jws"), "--no-check"});
  std::vector<std::string> late = {"delegate", "--key", Path("root.pem"), "--aud", leaf_,
                                   "--sub",    "s",     "--cmd",          "/c",    "--nbf",
                                   "now-2h",   "--exp", "now-1h"};
  Outcome d = Run(late);
  EXPECT_EQ(d.code, 2);
  EXPECT_NE(d.err.find("the receipt would be expired already (exp "), std::string::npos) << d.err;
  late.push_back("--no-check");
  Ok(late);
}

TEST_F(Vekctl, JSONOptionsFromFilesAndStandardInput) {
  ThreePrincipals();
  Write("policy.json", "{\"allowed_tools\": [\"read\"]}\n");
  Ok({"delegate", "--key", Path("root.pem"), "--aud", leaf_, "--sub", "s", "--cmd", "/c",
      "--policy", text::Cat("@", Path("policy.json")), "--root-type", "human", "--consent", "@-",
      "--out", Path("r0.jws")},
     R"({"method":"click","timestamp":"t","session_id":"s1","policy_hash":"h","locale":"en"})");
  Ok({"invoke", "--key", Path("leaf.pem"), "--chain", Path("r0.jws"), "--args",
      R"({"tool":"read"})", "--out", Path("inv.jws")});
  Ok({"bundle", "--chain", Path("r0.jws"), "--invocation", Path("inv.jws"), "--out",
      Path("b.json")});
  std::string verdict = Verdict("b.json");
  EXPECT_NE(verdict.find("\"root_type\":\"human\",\"consent_record\":{\"method\":\"click\""),
            std::string::npos)
      << verdict;
  EXPECT_NE(verdict.find("\"session_id\":\"s1\""), std::string::npos);
}

TEST_F(Vekctl, DemoWritesAVerifiableChainAndTheCommandForIt) {
  Outcome o = Run({"demo", "--dir", Path("demo"), "--url", "http://127.0.0.1:9999/"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("\n  curl -s -X POST --data-binary @" + Path("demo/bundle.json") +
                       " http://127.0.0.1:9999/verify\n"),
            std::string::npos)
      << o.out;
  for (const char* key : {"root.pem", "mid.pem", "leaf.pem"}) {
    struct stat st {};
    ASSERT_EQ(::stat(Path(std::string("demo/") + key).c_str(), &st), 0) << key;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
  }
  Outcome v = Run({"verify", Path("demo/bundle.json")});
  EXPECT_EQ(v.code, 0) << v.out;
  EXPECT_NE(v.out.find("\"chain_depth\":2"), std::string::npos);
  // The receipts on disk are the ones in the bundle.
  Ok({"bundle", "--chain", Path("demo/root-to-mid.jws"), Path("demo/mid-to-leaf.jws"),
      "--invocation", Path("demo/invocation.jws"), "--out", Path("again.json")});
  EXPECT_EQ(Read("again.json"), Read("demo/bundle.json"));

  // Without --dir: vekctl-demo in the current directory, so that the printed command (and the
  // README's) works as written from there.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_);
  Outcome t = Run({"demo"});
  Outcome again = Run({"demo"});
  const std::string first_key = Read("vekctl-demo/root.pem");
  Outcome forced = Run({"demo", "--force"});
  fs::current_path(old_cwd);
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_NE(t.out.find("Wrote a three-hop delegation chain to vekctl-demo:\n"), std::string::npos)
      << t.out;
  EXPECT_NE(t.out.find("\n  curl -s -X POST --data-binary @vekctl-demo/bundle.json "
                       "http://127.0.0.1:8080/verify\n"),
            std::string::npos)
      << t.out;
  struct stat st {};
  ASSERT_EQ(::stat(Path("vekctl-demo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second run never replaces a key unasked, and writes nothing at all.
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.err,
            "vekctl: vekctl-demo/root.pem already exists: --force replaces the demo's files, or "
            "--dir names another directory\n");
  EXPECT_EQ(again.out, "");
  ASSERT_EQ(forced.code, 0) << forced.err;
  EXPECT_NE(Read("vekctl-demo/root.pem"), first_key);
  ASSERT_EQ(::stat(Path("vekctl-demo/root.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Run({"verify", Path("vekctl-demo/bundle.json")}).code, 0);

  // Any one of the files is enough to refuse.
  fs::create_directory(dir_ / "partial");
  Write("partial/bundle.json", "{}");
  Outcome partial = Run({"demo", "--dir", Path("partial")});
  EXPECT_EQ(partial.code, 2);
  EXPECT_NE(partial.err.find(Path("partial/bundle.json") + " already exists"), std::string::npos)
      << partial.err;
  EXPECT_FALSE(fs::exists(dir_ / "partial" / "root.pem"));
}

// A did:web identity made by vekctl: the document it writes, served where it says, lets the
// verifier resolve the issuer of receipts minted with --iss.
TEST_F(Vekctl, DidWebDocumentVerifiesThroughTheResolver) {
  std::string key_did = Key("web");
  leaf_ = Key("leaf");
  Outcome made = Run(
      {"did", "--web", "issuer.test:8443/users/alice", Path("web.pem"), "--out", Path("did.json")});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string did = "did:web:issuer.test%3A8443:users:alice";
  EXPECT_EQ(made.out, did + "\n");
  EXPECT_EQ(made.err, Path("did.json") +
                          " must be served at https://issuer.test:8443/users/alice/did.json\n");
  const std::string document = Read("did.json");
  EXPECT_NE(document.find("\"publicKeyMultibase\": \"" + key_did.substr(8) + "\""),
            std::string::npos)
      << document;
  // The document is not replaced unasked.
  EXPECT_EQ(Run({"did", "--web", "issuer.test", Path("leaf.pem"), "--out", Path("did.json")}).code,
            2);
  EXPECT_EQ(Read("did.json"), document);

  std::mutex mu;
  std::vector<std::string> asked;
  testsupport::TestHttpServer::Options opts;
  opts.dns_names = {"issuer.test"};
  auto server = testsupport::TestHttpServer::Start(
      [&](net::ResponseWriter& w, net::Request& r) {
        {
          std::lock_guard lock(mu);
          asked.push_back(r.path);
        }
        if (r.path != "/users/alice/did.json") {
          w.WriteHeader(404);
          return;
        }
        w.Header().Set("Content-Type", "application/json");
        (void)w.Write(document);
      },
      opts);
  ASSERT_TRUE(server) << server.error().Text();
  resolver::TestOptions t;
  t.lookup = [](const Context&, std::string_view) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"203.0.113.10"};
  };
  t.connect_to = [&](const resolver::IPAddr&, std::uint16_t) {
    return std::pair<std::string, std::uint16_t>{"127.0.0.1", (*server)->Port()};
  };
  t.ca_file = (*server)->CAFile();
  auto res = resolver::NewForTest(16, std::chrono::hours(1), 5, std::chrono::seconds(60), t);
  ASSERT_TRUE(res) << res.error().Text();
  resolver_ = *res;  // vekctl's checks fetch the document as the verifier does

  Ok({"delegate", "--key", Path("web.pem"), "--iss", did, "--aud", leaf_, "--sub", "s", "--cmd",
      "/c", "--out", Path("r0.jws")});
  Ok({"invoke", "--key", Path("leaf.pem"), "--chain", Path("r0.jws"), "--out", Path("inv.jws")});
  Ok({"bundle", "--chain", Path("r0.jws"), "--invocation", Path("inv.jws"), "--out",
      Path("b.json")});
  auto request = ParseBundle(Read("b.json"));
  ASSERT_TRUE(request) << request.error().Text();
  verify::Deps deps;
  deps.Resolver = res->get();
  types::VerificationResult verdict = verify::Chain(Context::Background(), request->Bundle, deps);
  ASSERT_TRUE(verdict.Valid) << types::EncodeResult(verdict);
  EXPECT_EQ(verdict.Context->RootPrincipal, did);
  EXPECT_EQ(asked, std::vector<std::string>{"/users/alice/did.json"});

  // Another key behind the same identifier does not verify: vekctl refuses to sign with it,
  // and what it signs when forced fails verification.
  std::vector<std::string> forge = {"delegate", "--key", Path("leaf.pem"),  "--iss", did,
                                    "--aud",    leaf_,   "--sub",           "s",     "--cmd",
                                    "/c",       "--out", Path("forged.jws")};
  Outcome refused = Run(forge);
  EXPECT_EQ(refused.code, 2);
  EXPECT_TRUE(
      refused.err.starts_with("vekctl: the verifier would refuse this receipt: "
                              "INVALID_SIGNATURE: signature check failed: "))
      << refused.err;
  forge.push_back("--no-check");
  Ok(forge);
  Ok({"invoke", "--key", Path("leaf.pem"), "--chain", Path("forged.jws"), "--out", Path("inv2.jws"),
      "--no-check"});
  Ok({"bundle", "--chain", Path("forged.jws"), "--invocation", Path("inv2.jws"), "--out",
      Path("b2.json"), "--no-check"});
  auto forged = ParseBundle(Read("b2.json"));
  ASSERT_TRUE(forged);
  EXPECT_FALSE(verify::Chain(Context::Background(), forged->Bundle, deps).Valid);
}

TEST_F(Vekctl, DidWebRefusesWhatCannotBeAnIdentifier) {
  Key("k");
  struct Case {
    std::string spec, err_part;
  } cases[] = {
      {"https://issuer.test", "is a URL, not a host"},
      {"issuer.test:0", "has no usable port"},
      {"issuer.test:99999", "has no usable port"},
      {"issuer.test:", "has no usable port"},
      {"issuer_test", "has no usable host name"},
      {":8443", "has no usable host name"},
      {"issuer.test/a//b", "has a path segment \"\" that cannot be part of a did:web"},
      {"issuer.test/a:b", "has a path segment \"a:b\""},
      {"issuer.test/a%zz", "has a path segment \"a%zz\""},
  };
  for (const auto& c : cases) {
    Outcome o = Run({"did", "--web", c.spec, Path("k.pem"), "--out", Path("d.json")});
    EXPECT_EQ(o.code, 2) << c.spec;
    EXPECT_NE(o.err.find("--web: " + text::Quote(c.spec) + " " + c.err_part), std::string::npos)
        << o.err;
    EXPECT_FALSE(fs::exists(dir_ / "d.json")) << c.spec;
  }
  // A host alone, with a trailing slash: the document goes under /.well-known.
  Outcome o = Run({"did", "--web", "issuer.test/", Path("k.pem"), "--out", "-"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err,
            "did:web:issuer.test\nthe document must be served at "
            "https://issuer.test/.well-known/did.json\n");
  EXPECT_TRUE(o.out.starts_with("{\n  \"@context\": [")) << o.out;
}

}  // namespace
}  // namespace vek::cli
