// The redis-server test fixture.
#include "nonce/redis_fixture.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.h"

namespace vek::testing {

namespace {

using namespace std::chrono_literals;

Result<int> freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Fail("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return Fail("bind to a free loopback port failed");
  }
  close(fd);
  return ntohs(a.sin_port);
}

std::string serverBinary() {
  if (const char* env = std::getenv("REDIS_SERVER"); env && *env) return env;
  return "/usr/bin/redis-server";
}

std::string readTail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

}  // namespace

Result<std::unique_ptr<RedisServer>> RedisServer::Start(Options options) {
  std::unique_ptr<RedisServer> s(new RedisServer());
  s->options_ = std::move(options);
  char tmpl[] = "/tmp/vek-redis-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Fail("mkdtemp failed");
  s->dir_ = tmpl;
  // Another process may take the free port between our probe and the server's bind.
  Status last = Ok();
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = freeLoopbackPort();
    if (!port) return Fail(port.error());
    s->port_ = *port;
    last = s->spawn();
    if (last) last = s->waitReady();
    if (last) return s;
    (void)s->Stop();
  }
  return Fail(last.error());
}

RedisServer::~RedisServer() {
  (void)Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string RedisServer::Addr() const { return text::Cat("127.0.0.1:", port_); }
std::string RedisServer::URL() const { return text::Cat("redis://127.0.0.1:", port_); }

Status RedisServer::spawn() {
  std::vector<std::string> args = {serverBinary(),
                                   "--port",
                                   text::Cat(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--dir",
                                   dir_,
                                   "--daemonize",
                                   "no",
                                   "--logfile",
                                   dir_ + "/redis.log"};
  for (const auto& a : options_.extra_args) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) return Fail("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;
  paused_ = false;
  return Ok();
}

Status RedisServer::waitReady() {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Fail(text::Cat("redis-server exited at start: ", readTail(dir_ + "/redis.log")));
    }
    timeval tv{0, 200000};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
    if (c != nullptr && c->err == 0) {
      redisSetTimeout(c, tv);
      auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
      bool up = r != nullptr;  // an error reply (NOAUTH) also proves it answers
      if (r) freeReplyObject(r);
      redisFree(c);
      if (up) return Ok();
    } else if (c != nullptr) {
      redisFree(c);
    }
    std::this_thread::sleep_for(20ms);
  }
  return Fail("redis-server did not answer within 10 s");
}

Status RedisServer::Stop() {
  if (pid_ <= 0) return Ok();
  if (paused_) kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
  paused_ = false;
  return Ok();
}

Status RedisServer::Restart() {
  if (auto st = Stop(); !st) return st;
  if (auto st = spawn(); !st) return st;
  return waitReady();
}

Status RedisServer::Pause() {
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return Fail("redis-server is not running");
  paused_ = true;
  return Ok();
}

Status RedisServer::Resume() {
  if (pid_ <= 0 || kill(pid_, SIGCONT) != 0) return Fail("redis-server is not running");
  paused_ = false;
  return Ok();
}

Result<std::string> RedisServer::Command(std::initializer_list<std::string_view> args,
                                         std::string_view password, int db) const {
  timeval tv{2, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
  if (c == nullptr) return Fail("redis connect failed");
  if (c->err) {
    Error e(c->errstr);
    redisFree(c);
    return Fail(e);
  }
  redisSetTimeout(c, tv);
  auto run = [c](std::vector<std::string_view> a) -> Result<std::string> {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (auto s : a) {
      argv.push_back(s.data());
      lens.push_back(s.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(a.size()), argv.data(), lens.data()));
    if (r == nullptr) return Fail(Error(c->errstr));
    Result<std::string> out;
    switch (r->type) {
      case REDIS_REPLY_NIL:
        out = "(nil)";
        break;
      case REDIS_REPLY_INTEGER:
        out = text::Cat(r->integer);
        break;
      case REDIS_REPLY_ERROR:
        out = Fail(Error(std::string(r->str, r->len)));
        break;
      case REDIS_REPLY_ARRAY:
        out = text::Cat("(array of ", r->elements, ")");
        break;
      default:
        out = std::string(r->str, r->len);
    }
    freeReplyObject(r);
    return out;
  };
  Result<std::string> out = "";
  if (!password.empty()) out = run({"AUTH", password});
  std::string db_text = text::Cat(db);
  if (out && db != 0) out = run({"SELECT", db_text});
  if (out) out = run(std::vector<std::string_view>(args));
  redisFree(c);
  return out;
}

}  // namespace vek::testing
