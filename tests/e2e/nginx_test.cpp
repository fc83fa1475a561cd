// A real nginx in front of a tool server, with the built service as its auth_request
// endpoint, configured by the file the README shows (contrib/nginx/vek-forward-auth.conf).
// Each test starts its own nginx (own prefix, config, pid and logs, one process, on a
// loopback port), its own service, and a loopback tool server that records what reaches it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/text.h"
#include "e2e/chains.h"
#include "nonce/redis_fixture.h"
#include "support/temp_dir.h"

namespace vek::e2e {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string kConfPath = std::string(VEK_SOURCE_DIR) + "/contrib/nginx/vek-forward-auth.conf";

// The tool server: answers every request 200 "ok" and records it.
class ToolServer {
 public:
  struct Seen {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // names in lower case
  };

  ToolServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(stop_, 0) != 0) {
      throw std::runtime_error("tool server");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ToolServer() {
    char b = 1;
    (void)!::write(stop_[1], &b, 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int Port() const { return port_; }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void run() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }
  // One request (nginx speaks HTTP/1.0 with Content-Length to an upstream by default).
  void serve(int c) {
    std::string data;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    while (head_end == std::string::npos || data.size() < head_end + 4 + want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos &&
          (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        want = parse(data.substr(0, head_end));
      }
    }
    current_.body = data.substr(head_end + 4, want);
    {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(current_));
    }
    std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
  }
  std::size_t parse(const std::string& head) {
    current_ = Seen{};
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);
    std::istringstream first(line);
    first >> current_.method >> current_.target;
    std::size_t length = 0;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      std::string name = Lower(line.substr(0, colon));
      if (name == "content-length") length = std::stoul(value);
      current_.headers[name] = value;
    }
    return length;
  }

  int fd_ = -1, port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  Seen current_;  // the run thread's own
};

// nginx on the README's configuration, pointed at the service and the tool server.
class Nginx {
 public:
  Nginx(int service_port, int tool_port) : port_(FreePort()) {
    std::string site = readFile(kConfPath);
    substitute(site, "127.0.0.1:8080", service_port);
    substitute(site, "127.0.0.1:9000", tool_port);
    substitute(site, "127.0.0.1:8000", port_);
    writeFile(dir_ / "site.conf", site);
    std::string temp;
    for (std::string_view kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      temp += text::Cat("  ", kind, "_temp_path ", dir_ / kind, ";\n");
    }
    writeFile(dir_ / "nginx.conf",
              text::Cat("daemon off;\nmaster_process off;\npid ", dir_ / "nginx.pid",
                        ";\nerror_log ", dir_ / "error.log", " info;\n",
                        "events { worker_connections 256; }\nhttp {\n  access_log off;\n", temp,
                        "  include ", dir_ / "site.conf", ";\n}\n"));
    const char* bin = std::getenv("VEK_NGINX");
    proc_ = std::make_unique<Process>(
        bin ? bin : "/usr/sbin/nginx", std::map<std::string, std::string>{},
        std::vector<std::string>{"-p", dir_.path(), "-c", dir_ / "nginx.conf", "-e",
                                 dir_ / "error.log"});
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (int fd = ConnectLoopback(port_); fd >= 0) {
        ::close(fd);
        return;
      }
      if (proc_->Wait(0ms)) break;
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("nginx did not start: " + proc_->Stderr() + ErrorLog());
  }
  ~Nginx() {
    proc_->Signal(SIGQUIT);
    (void)proc_->Wait(10s);
  }
  int Port() const { return port_; }
  std::string ErrorLog() const { return readFile(dir_ / "error.log"); }

 private:
  static void substitute(std::string& s, std::string_view from, int port) {
    std::size_t at = s.find(from);
    if (at == std::string::npos || s.find(from, at + 1) != std::string::npos) {
      throw std::runtime_error(text::Cat("the configuration names ", from, " not once"));
    }
    s.replace(at, from.size(), text::Cat("127.0.0.1:", port));
  }
  static void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  testsupport::TempDir dir_{"vek-nginx"};
  int port_;
  std::unique_ptr<Process> proc_;
};

// A chain of `depth` delegations for /mcp/tickets, invoked for /mcp/tickets/read and the
// tool "read" (with a note of `note_bytes` among the args), as the X-VEK-Bundle header.
std::string Bundle(int depth = 2, bool bad_signature = false, std::size_t note_bytes = 0) {
  std::vector<mint::KeyPair> keys;
  for (int i = 0; i <= depth; ++i) keys.push_back(mint::KeyPair::Generate());
  std::vector<mint::DelegationSpec> specs(static_cast<std::size_t>(depth));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    specs[i].issuer = &keys[i];
    specs[i].claims = mint::NewDelegation("/mcp/tickets", "user:alice", Now());
  }
  specs[0].jws.bad_signature = bad_signature;
  mint::InvocationSpec inv;
  inv.issuer = &keys.back();
  inv.claims = mint::NewInvocation("/mcp/tickets/read", "user:alice", Now());
  inv.claims.Args["tool"].v = std::string("read");
  if (note_bytes > 0) inv.claims.Args["note"].v = std::string(note_bytes, 'n');
  return mint::EncodeBundleHeader(mint::MintChain(specs, inv));
}

std::map<std::string, std::string> ServiceEnv(std::map<std::string, std::string> more = {}) {
  more.emplace("FORWARD_AUTH_PATH", "/authz");
  more.emplace("FORWARD_AUTH_BIND_CMD", "true");
  more.emplace("TRUST_PROXY", "true");
  return more;
}

// A call through nginx: the status, the code the client is told, and whether the tool
// server saw it.
struct Through {
  int status = 0;
  std::string code;
  std::string body;
};

Through Call(int port, const std::string& target, const std::string& bundle,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  if (!bundle.empty()) headers.emplace_back("X-VEK-Bundle", bundle);
  auto r = Http(port, "POST", target, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", headers);
  if (!r) return {0, "no answer", ""};
  return {r->status, r->Header("x-vek-error"), r->body};
}

TEST(NginxTest, TheReadmeShowsTheTestedConfiguration) {
  std::string readme = readFile(std::string(VEK_SOURCE_DIR) + "/README.md");
  std::string conf = readFile(kConfPath);
  ASSERT_FALSE(conf.empty());
  EXPECT_NE(readme.find("```nginx\n" + conf + "```\n"), std::string::npos)
      << "README.md must show contrib/nginx/vek-forward-auth.conf verbatim in an nginx block";
}

// Allowed calls reach the tool server with the verified facts; refused ones never do, and
// the client sees the status and code the service gave.
TEST(NginxTest, OnlyTheNamedCallReachesTheToolServer) {
  ToolServer tool;
  Service svc = StartService(ServiceEnv());
  Nginx nginx(svc.port, tool.Port());

  std::string bundle = Bundle();
  Through ok = Call(nginx.Port(), "/mcp/tickets/read", bundle,
                    {{"X-VEK-Tool", "delete_all_tickets"}, {"X-VEK-Session-Id", "forged"}});
  ASSERT_EQ(ok.status, 200) << ok.body << nginx.ErrorLog();
  EXPECT_EQ(ok.body, "ok");
  auto seen = tool.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& h = seen[0].headers;
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/mcp/tickets/read");
  EXPECT_EQ(seen[0].body, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(h.at("x-vek-tool"), "read");         // the client's own value replaced
  EXPECT_FALSE(h.contains("x-vek-session-id"));  // the chain has none: the forged one dropped
  EXPECT_FALSE(h.contains("x-vek-bundle"));
  EXPECT_EQ(h.at("x-vek-cmd"), "/mcp/tickets/read");
  EXPECT_EQ(h.at("x-vek-subject"), "user:alice");
  EXPECT_EQ(h.at("x-vek-chain-depth"), "2");
  EXPECT_TRUE(h.at("x-vek-jti").starts_with("inv:"));
  EXPECT_TRUE(h.at("x-vek-root-principal").starts_with("did:key:z"));
  EXPECT_TRUE(h.at("x-vek-invoker").starts_with("did:key:z"));
  EXPECT_EQ(*encoding::Base64URLDecode(h.at("x-vek-args")), R"({"tool":"read"})");
  EXPECT_TRUE(encoding::Base64URLDecode(h.at("x-vek-context"))->starts_with("{\"root_principal\""));

  struct Refused {
    std::string name;
    std::string target;
    std::string bundle;
    int status;
    std::string code;
  };
  std::string fresh = Bundle();
  const std::vector<Refused> refused = {
      {"the same bundle again", "/mcp/tickets/read", bundle, 403, "REPLAY_DETECTED"},
      {"no bundle", "/mcp/tickets/read", "", 401, "MISSING_BUNDLE"},
      {"not a bundle", "/mcp/tickets/read", "not*base64", 401, "MALFORMED_BUNDLE"},
      {"a forged signature", "/mcp/tickets/read", Bundle(2, true), 403, "INVALID_SIGNATURE"},
      {"another path than cmd", "/mcp/tickets/delete", fresh, 403, "BINDING_MISMATCH"},
      {"dot segments past cmd", "/mcp/tickets/read/%2e%2e/delete", fresh, 403, "BINDING_MISMATCH"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    Through r = Call(nginx.Port(), c.target, c.bundle);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, "{\"error\":\"" + c.code + "\"}\n");
  }
  EXPECT_EQ(tool.Requests().size(), 1u) << "a refused call reached the tool server";

  // The refused calls left the fresh bundle unused: it still makes the call it names.
  EXPECT_EQ(Call(nginx.Port(), "/mcp/tickets/read", fresh).status, 200);
  // The deepest chain the verifier takes, an 18 KB header, and facts near their bounds fit
  // the buffers configured.
  std::string deep = Bundle(16, false, 5500);
  EXPECT_GT(deep.size(), 16000u);
  Through d = Call(nginx.Port(), "/mcp/tickets/read/16", deep);
  EXPECT_EQ(d.status, 200) << d.body << nginx.ErrorLog();
  seen = tool.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].headers.at("x-vek-chain-depth"), "16");
  EXPECT_GT(seen[2].headers.at("x-vek-args").size(), 7000u);
}

// What cannot be decided is refused: Redis gone under the Redis replay record, and the rate
// limit, reach the client with their own status through the configuration's mapping.
TEST(NginxTest, FailsClosedWithTheServiceStatus) {
  auto redis = testing::RedisServer::Start();
  ASSERT_TRUE(redis) << redis.error().Text();
  ToolServer tool;
  Service svc =
      StartService(ServiceEnv({{"NONCE_STORE_BACKEND", "redis"}, {"REDIS_URL", (*redis)->URL()}}));
  Nginx nginx(svc.port, tool.Port());
  ASSERT_EQ(Call(nginx.Port(), "/mcp/tickets/read", Bundle()).status, 200);
  ASSERT_TRUE((*redis)->Stop());
  Through down = Call(nginx.Port(), "/mcp/tickets/read", Bundle());
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_EQ(down.code, "NONCE_STORE_EXHAUSTED");
  EXPECT_EQ(tool.Requests().size(), 1u);

  // One request a client address, ever (the bucket holds one token and refills in days).
  Service limited = StartService(ServiceEnv({{"RATE_LIMIT_PER_IP", "0.000001"}}));
  Nginx limited_nginx(limited.port, tool.Port());
  ASSERT_EQ(Call(limited_nginx.Port(), "/mcp/tickets/read", Bundle()).status, 200);
  Through over = Call(limited_nginx.Port(), "/mcp/tickets/read", Bundle());
  EXPECT_EQ(over.status, 429) << over.body;
  EXPECT_EQ(over.code, "RATE_LIMIT_EXCEEDED");
  EXPECT_EQ(tool.Requests().size(), 2u);
}

// Without FORWARD_AUTH_PATH there is no such route: nginx refuses every call (500, its
// answer to a status it does not expect from auth_request).
TEST(NginxTest, TheRouteIsOffByDefault) {
  ToolServer tool;
  Service svc = StartService();
  EXPECT_EQ(Http(svc.port, "GET", "/authz")->status, 404);
  Nginx nginx(svc.port, tool.Port());
  Through r = Call(nginx.Port(), "/mcp/tickets/read", Bundle());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.code, "AUTHORIZATION_FAILED");
  EXPECT_TRUE(tool.Requests().empty());
}

}  // namespace
}  // namespace vek::e2e
