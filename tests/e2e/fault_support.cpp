#include "e2e/fault_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "e2e/chains.h"

namespace vek::e2e {

using namespace std::chrono_literals;

double Quantile(std::vector<double> ms, double q) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5);
  return ms[std::min(i, ms.size() - 1)];
}

void ExpectQuick(const std::vector<double>& ms, double bound, const std::string& what) {
  EXPECT_LT(Quantile(ms, 1.0), bound) << what << ": slowest";
}

// ---- /proc ---------------------------------------------------------------------------------

namespace {

// TCP sockets of a process's network namespace by inode: "local remote st=state" in the
// kernel's hexadecimal notation.
std::map<std::string, std::string> tcpByInode(int pid) {
  std::map<std::string, std::string> tcp;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      tcp[inode] = local + " " + remote + " st=" + state;
    }
  }
  return tcp;
}

// Calls fn(name, target) for every descriptor of the process.
template <class F>
void forEachFd(int pid, F fn) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code rec;
    fn(it->path().filename().string(), std::filesystem::read_symlink(it->path(), rec).string());
  }
}

std::string socketInode(const std::string& target) {
  if (target.rfind("socket:[", 0) != 0) return "";
  return target.substr(8, target.size() - 9);
}

}  // namespace

ProcStats ReadProcStats(int pid) {
  ProcStats s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
  }
  auto tcp = tcpByInode(pid);
  long fds = 0, sockets = 0;
  forEachFd(pid, [&](const std::string&, const std::string& target) {
    ++fds;
    if (tcp.contains(socketInode(target))) ++sockets;
  });
  if (fds > 0) {
    s.fds = fds;
    s.tcp = sockets;
  }
  return s;
}

ProcStats SettledProcStats(int pid, long open) {
  // Connections, as opposed to listeners (state 0A in the kernel's notation).
  auto connections = [pid] {
    auto tcp = tcpByInode(pid);
    long n = 0;
    forEachFd(pid, [&](const std::string&, const std::string& target) {
      auto it = tcp.find(socketInode(target));
      if (it != tcp.end() && !it->second.ends_with("st=0A")) ++n;
    });
    return n;
  };
  for (auto deadline = Clock::now() + 10s; connections() > open && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  return ReadProcStats(pid);
}

std::string DescribeFds(int pid) {
  auto tcp = tcpByInode(pid);
  std::string out;
  forEachFd(pid, [&](const std::string& name, const std::string& target) {
    out += name + " -> " + target;
    if (auto it = tcp.find(socketInode(target)); it != tcp.end()) out += " " + it->second;
    out += "\n";
  });
  return out;
}

long SoftFdLimit(int pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream in(line.substr(14));
      std::string soft;
      in >> soft;
      return soft == "unlimited" ? -1 : std::atol(soft.c_str());
    }
  }
  return -1;
}

long RaiseFdLimit(long want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(want)) {
    lim.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(want), lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return static_cast<long>(lim.rlim_cur);
}

std::map<std::string, std::string> Unlimited(std::map<std::string, std::string> env) {
  env.emplace("RATE_LIMIT_PER_IP", "1000000000");
  env.emplace("RATE_LIMIT_GLOBAL", "1000000000");
  return env;
}

Service StartServiceWithShell(const std::string& prelude, std::map<std::string, std::string> env) {
  Service s;
  s.port = FreePort();
  env.emplace("LISTEN_ADDR", "127.0.0.1:" + std::to_string(s.port));
  s.proc = std::make_unique<Process>(
      "/bin/sh", env, std::vector<std::string>{"-c", prelude + "; exec " + ServiceBinary()});
  auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    auto r = Http(s.port, "GET", "/healthz");
    if (r && r->status == 200) return s;
    if (s.proc->Wait(0ms)) break;
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("service did not start: " + s.proc->Stdout() + s.proc->Stderr());
}

// ---- bodies --------------------------------------------------------------------------------

BodyMint::BodyMint(int receipts, std::optional<std::uint64_t> status_index) {
  for (int i = 0; i <= receipts; ++i) keys_.push_back(mint::KeyPair::Generate());
  std::vector<mint::DelegationSpec> specs(static_cast<std::size_t>(receipts));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    specs[i].issuer = &keys_[i];
    specs[i].claims = mint::NewDelegation("/files/read", "user:alice", Now());
  }
  if (status_index) specs[0].claims.VekStatusListIndex = *status_index;
  mint::InvocationSpec inv;
  inv.issuer = &keys_.back();
  inv.claims = mint::NewInvocation("/files/read", "user:alice", Now());
  bundle_ = mint::MintChain(specs, inv);
}

std::string BodyMint::Next(bool include_timestamps) {
  types::ChainBundle b;
  {
    std::lock_guard lock(mu_);
    mint::InvocationSpec inv;
    inv.issuer = &keys_.back();
    inv.claims = mint::NewInvocation("/files/read", "user:alice", Now());
    b.BundleVersion = bundle_.BundleVersion;
    b.Receipts = bundle_.Receipts;
    b.Invocation = mint::MintInvocation(inv, b.Receipts);
  }
  return mint::EncodeVerifyRequest(b, include_timestamps);
}

std::string RequestBytes(const std::string& method, const std::string& target,
                         const std::string& body, bool keep_alive) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!keep_alive) r += "Connection: close\r\n";
  if (!body.empty() || method == "POST") {
    r +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  r += "\r\n" + body;
  return r;
}

// ---- connection ----------------------------------------------------------------------------

namespace {

// Takes one complete response off the front of buf; nullopt while more is needed.
std::optional<Response> takeResponse(std::string& buf) {
  auto head_end = buf.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  auto parsed = ParseHead(buf);
  if (!parsed) return std::nullopt;
  Response& r = *parsed;
  std::size_t length = 0;
  if (auto cl = r.headers.find("content-length"); cl != r.headers.end()) {
    length = std::stoul(cl->second);
  }
  if (buf.size() < head_end + 4 + length) return std::nullopt;
  r.body = buf.substr(head_end + 4, length);
  buf.erase(0, head_end + 4 + length);
  if (r.status >= 100 && r.status < 200) return takeResponse(buf);  // interim: skip
  return r;
}

}  // namespace

Conn::Conn(int port) : fd_(ConnectLoopback(port)) {}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Conn::Reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

bool Conn::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

Conn::Result Conn::Read(std::chrono::milliseconds timeout) {
  Result res;
  auto start = Clock::now();
  auto deadline = start + timeout;
  for (;;) {
    if (auto r = takeResponse(buf_)) {
      res.outcome = Outcome::kAnswered;
      res.server_closes = Lower(r->Header("connection")) == "close";
      res.response = std::move(*r);
      break;
    }
    if (fd_ < 0) {
      res.outcome = buf_.empty() ? Outcome::kNoAnswer : Outcome::kTruncated;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      res.outcome = Outcome::kTimeout;
      break;
    }
    pollfd p{fd_, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Close();
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
  res.elapsed = Clock::now() - start;
  return res;
}

Conn::Result Conn::RoundTrip(std::string_view request, std::chrono::milliseconds timeout) {
  auto start = Clock::now();
  if (!Send(request)) {
    // A reset before the request got out counts like a close before the answer.
    Result r;
    r.outcome = fd_ < 0 ? Outcome::kRefused : Outcome::kNoAnswer;
    Close();
    r.elapsed = Clock::now() - start;
    return r;
  }
  Result r = Read(timeout);
  r.elapsed = Clock::now() - start;
  return r;
}

const char* OutcomeName(Conn::Outcome o) {
  switch (o) {
    case Conn::Outcome::kAnswered:
      return "answered";
    case Conn::Outcome::kRefused:
      return "refused";
    case Conn::Outcome::kNoAnswer:
      return "no answer";
    case Conn::Outcome::kTruncated:
      return "truncated";
    case Conn::Outcome::kTimeout:
      return "timeout";
  }
  return "?";
}

// ---- load ----------------------------------------------------------------------------------

LoadDriver::LoadDriver(int port, int connections, NextRequest next,
                       std::chrono::milliseconds timeout, std::chrono::milliseconds pause)
    : next_(std::move(next)) {
  for (int i = 0; i < connections; ++i) {
    threads_.emplace_back([this, port, timeout, pause] { run(port, timeout, pause); });
  }
}

LoadDriver::~LoadDriver() { Stop(); }

void LoadDriver::Stop() {
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::vector<LoadDriver::Sample> LoadDriver::Samples() {
  std::lock_guard lock(mu_);
  return samples_;
}

void LoadDriver::run(int port, std::chrono::milliseconds timeout, std::chrono::milliseconds pause) {
  std::unique_ptr<Conn> conn;
  while (!stop_) {
    std::string request = next_();
    Sample s;
    s.start = Clock::now();
    if (!conn || !conn->Connected()) conn = std::make_unique<Conn>(port);
    if (!conn->Connected()) {
      s.outcome = Conn::Outcome::kRefused;
      s.elapsed = Clock::now() - s.start;
      record(std::move(s));
      conn.reset();
      std::this_thread::sleep_for(10ms);
      continue;
    }
    ++attempts_;
    Conn::Result r = conn->RoundTrip(request, timeout);
    s.elapsed = r.elapsed;
    s.outcome = r.outcome;
    s.status = r.response.status;
    s.body = r.response.body.substr(0, 300);
    if (r.outcome != Conn::Outcome::kAnswered) s.request = std::move(request);
    record(std::move(s));
    if (r.outcome != Conn::Outcome::kAnswered || r.server_closes) conn.reset();
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

void LoadDriver::record(Sample s) {
  std::lock_guard lock(mu_);
  samples_.push_back(std::move(s));
}

bool LoadDriver::WaitFor(const std::function<bool(const Sample&)>& pred, std::size_t n,
                         std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (static_cast<std::size_t>(std::count_if(samples_.begin(), samples_.end(), pred)) >= n)
        return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// ---- health probe --------------------------------------------------------------------------

HealthProbe::HealthProbe(int port, std::chrono::milliseconds every) {
  thread_ = std::thread([this, port, every] {
    const std::string req = RequestBytes("GET", "/healthz", "", false);
    const auto began = Clock::now();
    while (!stop_) {
      auto start = Clock::now();
      at_.push_back(Ms(start - began));
      Conn c(port);
      Conn::Result r = c.RoundTrip(req, 5s);
      ms_.push_back(Ms(Clock::now() - start));
      if (r.outcome != Conn::Outcome::kAnswered || r.response.status != 200) ++failures_;
      std::this_thread::sleep_for(every);
    }
  });
}

HealthProbe::~HealthProbe() { Stop(); }

HealthProbe::Summary HealthProbe::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  Summary s;
  s.probes = static_cast<int>(ms_.size());
  s.failures = failures_;
  if (!ms_.empty()) {
    std::vector<double> v = ms_;
    std::sort(v.begin(), v.end());
    s.max_ms = v.back();
    s.p50_ms = Quantile(v, 0.5);
    s.p95_ms = Quantile(v, 0.95);
    s.ms = ms_;
    s.max_at_ms =
        at_[static_cast<std::size_t>(std::max_element(ms_.begin(), ms_.end()) - ms_.begin())];
  }
  return s;
}

// ---- black hole ----------------------------------------------------------------------------

BlackHole::BlackHole() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 512) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("black hole: cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents != 0) return;
      if (p[0].revents != 0) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          conns_.push_back(fd);
          ++accepted_;
        }
      }
    }
  });
}

BlackHole::~BlackHole() {
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  thread_.join();
  for (int fd : conns_) ::close(fd);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string BlackHole::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool BlackHole::WaitAccepted(int n, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  while (accepted_.load() < n) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool WaitStopped(int pid) {
  // The state follows the command's closing parenthesis in /proc/<pid>/stat.
  auto stopped = [pid] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'T';
  };
  for (auto deadline = Clock::now() + 10s; !stopped();) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::size_t CountLines(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

std::size_t WaitForLines(Process& p, std::string_view needle, std::size_t count,
                         std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::size_t n = CountLines(p.Stdout(), needle);
    if (n >= count || Clock::now() >= deadline) return n;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace vek::e2e
