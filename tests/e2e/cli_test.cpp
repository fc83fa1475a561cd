// vekctl end to end: the built command-line tool against the built service over loopback,
// with keys from vekctl and from openssl, tampered receipts, and the exit codes.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "e2e/harness.h"
#include "mint/mint.h"
#include "support/temp_dir.h"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end with its output read to the last byte (the harness's Process
// is made for long-running services). Standard input is /dev/null.
Outcome RunProgram(const std::string& path, const std::vector<std::string>& args) {
  Outcome o;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return o;
  std::vector<std::string> argv_strings{path};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execv(path.c_str(), argv.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&o.out, &o.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, 60000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  o.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return o;
}

class CliE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new Service(StartService()); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Server() const { return "http://127.0.0.1:" + std::to_string(service_->port); }

  Outcome Vekctl(const std::vector<std::string>& args) { return RunProgram(CliBinary(), args); }
  std::string Ok(const std::vector<std::string>& args) {
    Outcome o = Vekctl(args);
    EXPECT_EQ(o.code, 0) << o.err;
    return o.out;
  }
  std::string Read(const std::string& name) {
    std::ifstream f(Path(name));
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void Write(const std::string& name, const std::string& data) {
    std::ofstream(Path(name)) << data;
  }
  std::string Did(const std::string& key) {
    std::string d = Ok({"did", Path(key)});
    return d.empty() ? d : d.substr(0, d.size() - 1);
  }

  // root -> mid -> leaf, leaf invokes: b.json, r0.jws, r1.jws, inv.jws.
  void MintChain() {
    Ok({"delegate", "--key", Path("root.pem"), "--aud", Did("mid.pem"), "--sub", "user:carol",
        "--cmd", "/tickets", "--policy", R"({"allowed_tools":["read","comment"]})", "--out",
        Path("r0.jws")});
    Ok({"delegate", "--key", Path("mid.pem"), "--aud", Did("leaf.pem"), "--parent", Path("r0.jws"),
        "--policy", R"({"allowed_tools":["read"]})", "--out", Path("r1.jws")});
    Ok({"invoke", "--key", Path("leaf.pem"), "--chain", Path("r0.jws"), Path("r1.jws"), "--cmd",
        "/tickets/read", "--args", R"({"tool":"read","ticket":42})", "--out", Path("inv.jws")});
    Ok({"bundle", "--chain", Path("r0.jws"), Path("r1.jws"), "--invocation", Path("inv.jws"),
        "--out", Path("b.json")});
  }

  static Service* service_;
  testsupport::TempDir tmp_{"vekctl-e2e"};
  const fs::path dir_{tmp_.path()};
};
Service* CliE2E::service_ = nullptr;

// A base64url character of the signature part changed to another one, well inside the part
// so that the decoded bytes change too.
std::string FlipSignatureChar(std::string compact) {
  std::size_t i = compact.rfind('.') + 20;
  compact[i] = compact[i] == 'A' ? 'B' : 'A';
  return compact;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST_F(CliE2E, DemoChainVerifiesWithThePrintedCurlCommand) {
  Outcome demo = Vekctl({"demo", "--dir", Path("demo"), "--url", Server()});
  ASSERT_EQ(demo.code, 0) << demo.err;
  std::size_t at = demo.out.find("\n  curl ");
  ASSERT_NE(at, std::string::npos) << demo.out;
  std::size_t end = demo.out.find('\n', at + 1);
  std::string curl = demo.out.substr(at + 3, end - at - 3);
  EXPECT_EQ(curl, "curl -s -X POST --data-binary @" + Path("demo/bundle.json") + " " + Server() +
                      "/verify");

  // The line as a person would paste it into a shell.
  Outcome first = RunProgram("/bin/sh", {"-c", curl});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_TRUE(first.out.starts_with("{\"valid\":true,\"context\":{\"root_principal\":\"" +
                                    Did("demo/root.pem") + "\",\"root_type\":\"human\""))
      << first.out;
  Outcome second = RunProgram("/bin/sh", {"-c", curl});
  EXPECT_NE(second.out.find("\"error\":\"REPLAY_DETECTED\""), std::string::npos) << second.out;
}

TEST_F(CliE2E, KeysFromVekctlAndFromOpensslBothMintChainsThatVerify) {
  for (bool openssl : {false, true}) {
    SCOPED_TRACE(openssl ? "openssl genpkey keys" : "vekctl keygen keys");
    for (const char* name : {"root.pem", "mid.pem", "leaf.pem"}) {
      fs::remove(Path(name));
      if (openssl) {
        Outcome o = RunProgram("/usr/bin/openssl",
                               {"genpkey", "-algorithm", "ed25519", "-out", Path(name)});
        ASSERT_EQ(o.code, 0) << o.err;
      } else {
        Ok({"keygen", "--out", Path(name)});
      }
      // Both tools derive the same public key: openssl's raw key, as a did:key, is vekctl's DID.
      Outcome der = RunProgram("/usr/bin/openssl", {"pkey", "-in", Path(name), "-pubout",
                                                    "-outform", "DER", "-out", Path("pub.der")});
      ASSERT_EQ(der.code, 0) << der.err;
      std::string raw = Read("pub.der");
      ASSERT_EQ(raw.size(), 44u);
      mint::Bytes32 pub;
      std::copy(raw.end() - 32, raw.end(), pub.begin());
      EXPECT_EQ(Did(name), mint::DidKey(pub));
    }
    MintChain();
    Outcome v = Vekctl({"verify", "--server", Server(), Path("b.json")});
    EXPECT_EQ(v.code, 0) << v.out << v.err;
    std::string expected =
        "{\"valid\":true,\"context\":{\"root_principal\":\"" + Did("root.pem") +
        "\",\"leaf_policy\":{\"allowed_tools\":[\"read\"]},\"chain_depth\":2}}\n";
    EXPECT_EQ(v.out, expected);
    // Offline, the same verdict; the service has now consumed the invocation.
    Outcome offline = Vekctl({"verify", Path("b.json")});
    EXPECT_EQ(offline.code, 0);
    EXPECT_EQ(offline.out, expected);
    Outcome replay = Vekctl({"verify", "--server", Server(), Path("b.json")});
    EXPECT_EQ(replay.code, 1);
    EXPECT_NE(replay.out.find("REPLAY_DETECTED"), std::string::npos) << replay.out;
  }
}

TEST_F(CliE2E, TamperedReceiptsFailTheSameWayOnlineAndOffline) {
  for (const char* name : {"root.pem", "mid.pem", "leaf.pem"}) Ok({"keygen", "--out", Path(name)});
  MintChain();
  std::string r0 = Trimmed(Read("r0.jws")), r1 = Trimmed(Read("r1.jws"));
  std::string inv = Trimmed(Read("inv.jws"));

  struct Case {
    const char* name;
    std::string r0, r1;
    bool reinvoke;  // the leaf signs a fresh invocation over the tampered receipts
    const char* code;
  } cases[] = {
      // The root's hash no longer matches what its child links to.
      {"root receipt", FlipSignatureChar(r0), r1, false, "CHAIN_BREAK"},
      // The leaf's hash no longer matches the invocation's reference to it.
      {"leaf receipt", r0, FlipSignatureChar(r1), false, "CHAIN_REFERENCE_MISMATCH"},
      // The invoker covers the tampered leaf with fresh references: the signature decides.
      {"leaf receipt, references renewed", r0, FlipSignatureChar(r1), true, "INVALID_SIGNATURE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("t0.jws", c.r0 + "\n");
    Write("t1.jws", c.r1 + "\n");
    // vekctl refuses to write what the service refuses, naming the same code; forced, it does.
    std::vector<std::string> write = {"bundle",       "--chain",      Path("t0.jws"),
                                      Path("t1.jws"), "--invocation", Path("ti.jws"),
                                      "--out",        Path("t.json")};
    if (c.reinvoke) {
      write = {"invoke",       "--key",       Path("leaf.pem"), "--chain", Path("t0.jws"),
               Path("t1.jws"), "--cmd",       "/tickets/read",  "--args",  R"({"tool":"read"})",
               "--out",        Path("ti.jws")};
    } else {
      Write("ti.jws", inv + "\n");
    }
    Outcome refused = Vekctl(write);
    EXPECT_EQ(refused.code, 2);
    EXPECT_TRUE(refused.err.starts_with(std::string("vekctl: the verifier would refuse this ") +
                                        (c.reinvoke ? "invocation: " : "bundle: ") + c.code + ":"))
        << refused.err;
    write.push_back("--no-check");
    Ok(write);
    if (c.reinvoke) {
      Ok({"bundle", "--chain", Path("t0.jws"), Path("t1.jws"), "--invocation", Path("ti.jws"),
          "--out", Path("t.json"), "--no-check"});
    }
    Outcome online = Vekctl({"verify", "--server", Server(), Path("t.json")});
    Outcome offline = Vekctl({"verify", Path("t.json")});
    EXPECT_EQ(online.code, 1) << online.err;
    EXPECT_EQ(offline.code, 1) << offline.err;
    EXPECT_NE(
        online.out.find(std::string("{\"valid\":false,\"error\":{\"code\":\"") + c.code + "\""),
        std::string::npos)
        << online.out;
    EXPECT_EQ(online.out, offline.out);
  }
  // The untouched invocation was never consumed by the failed attempts.
  EXPECT_EQ(Vekctl({"verify", "--server", Server(), Path("b.json")}).code, 0);
}

TEST_F(CliE2E, HeaderFormPassesTheProtectedRoutes) {
  for (const char* name : {"root.pem", "mid.pem", "leaf.pem"}) Ok({"keygen", "--out", Path(name)});
  MintChain();
  std::string header = Trimmed(Ok({"bundle", "--chain", Path("r0.jws"), Path("r1.jws"),
                                   "--invocation", Path("inv.jws"), "--header"}));
  auto r = Http(service_->port, "POST", "/mcp/tools/call", "{}", {{"X-VEK-Bundle", header}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_NE(r->body.find("\"verified\":true"), std::string::npos);
}

TEST_F(CliE2E, UnreachableServiceExitsTwo) {
  for (const char* name : {"root.pem", "mid.pem", "leaf.pem"}) Ok({"keygen", "--out", Path(name)});
  MintChain();
  Outcome o = Vekctl({"verify", "--server", "http://127.0.0.1:" + std::to_string(FreePort()),
                      "--timeout", "5s", Path("b.json")});
  EXPECT_EQ(o.code, 2);
  EXPECT_TRUE(o.err.starts_with("vekctl: ")) << o.err;
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace vek::e2e
