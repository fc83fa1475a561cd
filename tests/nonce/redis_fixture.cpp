// The redis-server test fixture.
#include "nonce/redis_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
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

std::string sentinelBinary() {
  if (const char* env = std::getenv("REDIS_SENTINEL"); env && *env) return env;
  return "/usr/bin/redis-sentinel";
}

std::string serverBinary() {
  if (const char* env = std::getenv("REDIS_SERVER"); env && *env) return env;
  return "/usr/bin/redis-server";
}

// Starts argv[0] with the given arguments, its output to /dev/null; it dies with us.
Result<pid_t> spawnChild(std::vector<std::string> args) {
  // The argv pointers point into the strings of `args`, which is owned by this call and outlives
  // the child's use of it up to exec. The null entry ends the list, as execv requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The parent's pid is taken before fork. The child can then tell whether the parent already died
  // before PR_SET_PDEATHSIG took effect, a case in which the death signal would never arrive.
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) return Fail("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A different parent pid means the original parent is gone and the child was reparented, so
    // the child quits instead of running unsupervised.
    if (getppid() != parent) _exit(127);
    // If /dev/null cannot be opened, the child keeps the inherited stdin, stdout and stderr.
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // execv takes argv[0] as a path and does no PATH search. If it returns, the exec failed, and
    // _exit leaves without running the parent's atexit handlers or flushing its copied stdio
    // buffers.
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// SIGTERM (after SIGCONT, in case it is stopped), then SIGKILL if it has not gone in 5 s.
void stopChild(pid_t pid) {
  // A process stopped by SIGSTOP does not act on SIGTERM until it runs again, so it is continued
  // first.
  kill(pid, SIGCONT);
  kill(pid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  // The child is polled every 10 ms and reaped so that no zombie remains. Any nonzero return ends
  // the loop, including -1 when the pid is not our child.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// mkdtemp replaces the XXXXXX in place. An empty string signals failure, and callers check for it.
std::string makeScratchDir(const char* stem) {
  std::string tmpl = std::string("/tmp/") + stem + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// Returns at most the last 2000 bytes of the file, for error messages. A missing or unreadable
// file gives an empty string.
std::string readTail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

// Waits until the process on `port` answers PING (at most 10 s).
Status waitAnswers(pid_t& pid, int port, const std::string& log) {
  // The pid is taken by reference and set to -1 once it is reaped here, so a later Stop will not
  // signal a pid that may be reused.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return Fail(text::Cat("exited at start: ", readTail(log)));
    }
    // Each attempt uses a 200 ms budget for both connect and reply, which keeps the 10 s loop
    // responsive.
    timeval tv{0, 200000};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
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
  return Fail("it did not answer within 10 s");
}

}  // namespace

Result<std::unique_ptr<RedisServer>> RedisServer::Start(Options options) {
  // The scratch directory is made once and shared by all attempts. If Start fails, the destructor
  // of `s` stops any child and removes the directory.
  std::unique_ptr<RedisServer> s(new RedisServer());
  s->options_ = std::move(options);
  // The template is a writable array because mkdtemp rewrites its last six characters.
  char tmpl[] = "/tmp/vek-redis-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Fail("mkdtemp failed");
  s->dir_ = tmpl;
  // Another process may take the free port between our probe and the server's bind.
  Status last = Ok();
  // Each of up to 5 attempts probes a new port. A failing probe aborts at once, while a spawn or
  // readiness failure is retried after Stop kills whatever is left.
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
  // The server runs in the foreground with RDB snapshots (empty `--save`) and the append-only file
  // both off. It writes its log into the scratch directory, which is the file waitAnswers shows
  // when startup fails.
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
  // With the replication commands renamed, a plain REPLICAOF or SLAVEOF, such as a sentinel sends
  // to demote a server, gets an unknown-command error.
  if (!options_.replication_commands) {
    for (const char* a : {"--rename-command", "REPLICAOF", "vek-test-replicaof", "--rename-command",
                          "SLAVEOF", "vek-test-slaveof"}) {
      args.push_back(a);
    }
  }
  for (const auto& a : options_.extra_args) args.push_back(a);
  auto pid = spawnChild(std::move(args));
  if (!pid) return Fail(pid.error());
  // A fresh process cannot be stopped, so `paused_` is reset along with the new pid.
  pid_ = *pid;
  paused_ = false;
  return Ok();
}

Status RedisServer::waitReady() {
  auto st = waitAnswers(pid_, port_, dir_ + "/redis.log");
  if (!st) return Fail("redis-server: " + st.error().Text());
  return Ok();
}

Status RedisServer::Stop() {
  // Stop can be called any number of times. Without a running child it succeeds and does nothing.
  if (pid_ <= 0) return Ok();
  stopChild(pid_);
  pid_ = -1;
  paused_ = false;
  return Ok();
}

// Kill skips graceful shutdown and, unlike Stop, reports an error when nothing is running. The
// blocking waitpid reaps the child.
Status RedisServer::Kill() {
  if (pid_ <= 0) return Fail("redis-server is not running");
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  paused_ = false;
  return Ok();
}

Status RedisServer::Restart() {
  // Restart keeps the same port and directory. Unlike Start, it does not try another port if the
  // old one was taken meanwhile.
  if (auto st = Stop(); !st) return st;
  if (auto st = spawn(); !st) return st;
  return waitReady();
}

Status RedisServer::Pause() {
  // SIGSTOP freezes the process while its listening socket stays open, so clients hang until their
  // timeout instead of being refused.
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return Fail("redis-server is not running");
  paused_ = true;
  return Ok();
}

Status RedisServer::Resume() {
  if (pid_ <= 0 || kill(pid_, SIGCONT) != 0) return Fail("redis-server is not running");
  paused_ = false;
  return Ok();
}

namespace {

// Flattens a reply depth-first into strings: integers become decimal text, and any reply with a
// string body gives that body. For example, the array ["a", 3, nil] becomes {"a", "3", "(nil)"}.
void flatten(const redisReply* r, std::vector<std::string>& out) {
  if (r->type == REDIS_REPLY_ARRAY) {
    for (std::size_t i = 0; i < r->elements; ++i) flatten(r->element[i], out);
  } else if (r->type == REDIS_REPLY_INTEGER) {
    out.push_back(text::Cat(r->integer));
  } else if (r->str != nullptr) {
    out.emplace_back(r->str, r->len);
  } else {
    out.emplace_back("(nil)");
  }
}

// Runs the commands in order on one connection with a 2 s timeout. The result is the text of the
// last reply run, and an error reply or I/O failure stops the sequence and becomes the result.
// When `items` is given, it holds only the flattened last reply.
Result<std::string> runCommands(int port, std::vector<std::vector<std::string_view>> commands,
                                std::vector<std::string>* items) {
  timeval tv{2, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
  if (c == nullptr) return Fail("redis connect failed");
  if (c->err) {
    Error e(c->errstr);
    redisFree(c);
    return Fail(e);
  }
  redisSetTimeout(c, tv);
  Result<std::string> out = "";
  for (const auto& a : commands) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    // Explicit lengths make the arguments binary-safe, and the string_views need not be
    // NUL-terminated.
    for (auto s : a) {
      argv.push_back(s.data());
      lens.push_back(s.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(a.size()), argv.data(), lens.data()));
    // A null reply means an I/O error or timeout, after which the context is unusable, so the loop
    // stops with its error text.
    if (r == nullptr) {
      out = Fail(Error(c->errstr));
      break;
    }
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
        // An array is summarised by its element count; callers who need the elements pass `items`.
        out = text::Cat("(array of ", r->elements, ")");
        break;
      default:
        out = std::string(r->str, r->len);
    }
    // `items` is cleared for every command, and even an error reply is flattened into it before
    // the loop stops.
    if (items != nullptr) {
      items->clear();
      flatten(r, *items);
    }
    freeReplyObject(r);
    if (!out) break;
  }
  redisFree(c);
  return out;
}

}  // namespace

Result<std::string> RedisServer::Command(std::initializer_list<std::string_view> args,
                                         std::string_view password, int db) const {
  std::vector<std::vector<std::string_view>> commands;
  // AUTH and SELECT go first on the same connection, so a failed AUTH ends the run before the user
  // command is sent.
  if (!password.empty()) commands.push_back({"AUTH", password});
  // The number text lives outside the `if` because the SELECT entry only views it, and the view
  // must stay valid until runCommands returns.
  std::string db_text = text::Cat(db);
  if (db != 0) commands.push_back({"SELECT", db_text});
  commands.emplace_back(args);
  return runCommands(port_, std::move(commands), nullptr);
}

Status RedisServer::WaitForReplicas(int n, std::chrono::milliseconds timeout,
                                    std::string_view password) const {
  // With zero replicas to wait for there is nothing to count, and WAIT is never sent.
  if (n == 0) return Ok();
  // A publication reaches the replicas like a write and leaves no key behind; WAIT, on
  // the same connection, counts those that hold it.
  const std::string count = text::Cat(n);
  auto until = std::chrono::steady_clock::now() + timeout;
  std::string last;
  // The do-while makes at least one try even with a zero timeout. Each try may block up to 1 s
  // inside WAIT, whose integer reply is the count of acknowledging replicas; for n = 2 a reply of
  // "2" or more succeeds.
  do {
    std::vector<std::vector<std::string_view>> commands;
    if (!password.empty()) commands.push_back({"AUTH", password});
    commands.push_back({"PUBLISH", "vek:fixture:sync", "1"});
    commands.push_back({"WAIT", count, "1000"});
    auto got = runCommands(port_, std::move(commands), nullptr);
    if (got && std::stoi(*got) >= n) return Ok();
    // The last outcome is kept so the failure message shows either the count reached or the
    // connection error.
    last = got ? *got + " acknowledged" : got.error().Text();
  } while (std::chrono::steady_clock::now() < until);
  return Fail(text::Cat("replicas not in sync: ", last));
}

Result<std::string> CommandAt(int port, std::initializer_list<std::string_view> args,
                              std::vector<std::string>* items) {
  // Sends one command to any local port, with no AUTH or SELECT.
  return runCommands(port, {std::vector<std::string_view>(args)}, items);
}

// ---- Sentinel ------------------------------------------------------------------------------

Result<std::unique_ptr<RedisSentinel>> RedisSentinel::Start(const Options& o) {
  // The scratch directory is shared by up to 5 attempts, each on a newly probed port. The
  // configuration file is truncated and rewritten every time, because a sentinel from a failed
  // attempt may have rewritten it.
  std::unique_ptr<RedisSentinel> s(new RedisSentinel());
  s->dir_ = makeScratchDir("vek-sentinel");
  if (s->dir_.empty()) return Fail("mkdtemp failed");
  Status last = Ok();
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = freeLoopbackPort();
    if (!port) return Fail(port.error());
    s->port_ = *port;
    // The sentinel rewrites its configuration file as it learns: it must be its own.
    std::string conf = s->dir_ + "/sentinel.conf";
    {
      std::ofstream out(conf, std::ios::trunc);
      // The sentinel watches the named primary on loopback with the given quorum, and lets 2
      // replicas resync at once after a failover.
      out << "port " << s->port_ << "\n"
          << "bind 127.0.0.1\n"
          << "daemonize no\n"
          << "dir " << s->dir_ << "\n"
          << "logfile " << s->dir_ << "/sentinel.log\n"
          << "sentinel monitor " << o.master << " 127.0.0.1 " << o.primary_port << " " << o.quorum
          << "\n"
          << "sentinel down-after-milliseconds " << o.master << " " << o.down_after_ms << "\n"
          << "sentinel failover-timeout " << o.master << " " << o.failover_timeout_ms << "\n"
          << "sentinel parallel-syncs " << o.master << " 2\n";
      // auth-pass is what the sentinel sends to the servers it monitors. requirepass guards the
      // sentinel itself, and sentinel-pass lets it log in to peer sentinels that use the same
      // password.
      if (!o.password.empty())
        out << "sentinel auth-pass " << o.master << " " << o.password << "\n";
      if (!o.requirepass.empty()) {
        out << "requirepass " << o.requirepass << "\n"
            << "sentinel sentinel-pass " << o.requirepass << "\n";
      }
      // The stream state is checked inside the block, before the file closes.
      if (!out) return Fail("cannot write the sentinel configuration");
    }
    auto pid = spawnChild({sentinelBinary(), conf});
    if (!pid) return Fail(pid.error());
    s->pid_ = *pid;
    // waitAnswers sets `pid_` to -1 if the sentinel exited, which is why stopChild below runs only
    // for a positive pid.
    last = waitAnswers(s->pid_, s->port_, s->dir_ + "/sentinel.log");
    if (last) return s;
    if (s->pid_ > 0) stopChild(s->pid_);
    s->pid_ = -1;
  }
  return Fail(last.error());
}

RedisSentinel::~RedisSentinel() {
  (void)Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string RedisSentinel::Addr() const { return text::Cat("127.0.0.1:", port_); }

Status RedisSentinel::Stop() {
  // Like RedisServer::Stop, this can be called repeatedly and always succeeds.
  if (pid_ > 0) stopChild(pid_);
  pid_ = -1;
  return Ok();
}

// ---- A primary, replicas and sentinels ------------------------------------------------------

Result<std::unique_ptr<SentinelCluster>> SentinelCluster::Start(Options options) {
  // Order matters: primary, then replicas pointed at it, a wait until they sync, then sentinels,
  // then a wait until every sentinel agrees. Any failure returns early, and destroying `c` stops
  // every process started so far.
  std::unique_ptr<SentinelCluster> c(new SentinelCluster());
  c->options_ = options;
  // A replica's first sync would otherwise wait five seconds for others to share it.
  std::vector<std::string> server_args = {"--repl-diskless-sync-delay", "0"};
  // The same password serves as requirepass and masterauth on every server, so any of them can
  // authenticate to whichever one is primary.
  if (!options.password.empty()) {
    server_args.insert(server_args.end(),
                       {"--requirepass", options.password, "--masterauth", options.password});
  }
  auto primary = RedisServer::Start(
      {.extra_args = server_args, .replication_commands = !options.primary_refuses_demotion});
  if (!primary) return Fail(primary.error());
  const int primary_port = (*primary)->Port();
  c->servers_.push_back(std::move(*primary));
  for (int i = 0; i < options.replicas; ++i) {
    std::vector<std::string> args = server_args;
    for (std::string a : {"--replicaof", "127.0.0.1"}) args.push_back(a);
    args.push_back(text::Cat(primary_port));
    // Replicas keep the replication commands so sentinels can repoint them during a failover.
    auto r = RedisServer::Start({.extra_args = args, .replication_commands = true});
    if (!r) return Fail(r.error());
    c->servers_.push_back(std::move(*r));
  }
  // Sentinels learn the replicas from the primary's INFO, asked once at start and then
  // only every ten seconds: start them once every replica is in sync.
  if (auto st = c->servers_[0]->WaitForReplicas(options.replicas, 10s, options.password); !st) {
    return Fail(st.error());
  }
  for (int i = 0; i < options.sentinels; ++i) {
    // Each sentinel gets its own directory and port and monitors the same primary under the same
    // name and timings.
    auto s = RedisSentinel::Start({.master = options.master,
                                   .primary_port = primary_port,
                                   .quorum = options.quorum,
                                   .down_after_ms = options.down_after_ms,
                                   .failover_timeout_ms = options.failover_timeout_ms,
                                   .password = options.password,
                                   .requirepass = options.sentinel_password});
    if (!s) return Fail(s.error());
    c->sentinels_.push_back(std::move(*s));
  }
  if (auto st = c->WaitSettled(primary_port, options.replicas, 30s); !st) return Fail(st.error());
  return c;
}

// Gives a comma-separated host:port list in start order, or an empty string when there are no
// sentinels.
std::string SentinelCluster::SentinelList() const {
  std::string out;
  for (const auto& s : sentinels_) {
    if (!out.empty()) out += ",";
    out += s->Addr();
  }
  return out;
}

// Matches by port, so it returns null for a port that no server in `servers_` has.
RedisServer* SentinelCluster::ServerOnPort(int port) {
  for (auto& s : servers_)
    if (s->Port() == port) return s.get();
  return nullptr;
}

Result<std::string> SentinelCluster::askSentinel(const RedisSentinel& s,
                                                 std::vector<std::string_view> args,
                                                 std::vector<std::string>* items) const {
  std::vector<std::vector<std::string_view>> commands;
  // AUTH is prepended only when the sentinels have a password.
  if (!options_.sentinel_password.empty()) commands.push_back({"AUTH", options_.sentinel_password});
  commands.push_back(std::move(args));
  return runCommands(s.Port(), std::move(commands), items);
}

Result<std::string> SentinelCluster::SentinelCommand(std::size_t i,
                                                     std::initializer_list<std::string_view> args,
                                                     std::vector<std::string>* items) const {
  // `at` throws std::out_of_range for an index past the sentinels started.
  return askSentinel(*sentinels_.at(i), args, items);
}

Result<int> SentinelCluster::PrimaryPort() const {
  std::string errors;
  for (const auto& s : sentinels_) {
    if (s->Pid() <= 0) continue;
    std::vector<std::string> items;
    auto r = askSentinel(*s, {"SENTINEL", "get-master-addr-by-name", options_.master}, &items);
    if (r && items.size() == 2) return std::stoi(items[1]);
    errors += s->Addr() + ": " + (r ? *r : r.error().Text()) + "; ";
  }
  return Fail("no sentinel named the primary: " + errors);
}

Status SentinelCluster::WaitSettled(int primary_port, int replicas,
                                    std::chrono::milliseconds timeout) {
  // The value that follows each "flags" key in a flattened list of sentinel records.
  auto healthy = [](const std::vector<std::string>& items, std::string_view want) {
    // Only exact matches count: with want "slave", flags "slave,s_down" do not count. For example,
    // {"flags", "slave", "flags", "slave,s_down"} gives 1.
    int n = 0;
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
      if (items[i] == "flags" && items[i + 1] == want) ++n;
    }
    return n;
  };
  int running = 0;
  // The running count is taken once, and each sentinel should list every running sentinel except
  // itself, hence `running - 1` below.
  for (const auto& s : sentinels_) running += s->Pid() > 0 ? 1 : 0;
  auto until = std::chrono::steady_clock::now() + timeout;
  std::string why;
  while (std::chrono::steady_clock::now() < until) {
    why.clear();
    // A round stops at the first sentinel that is not ready, keeps its reason, and retries after
    // 100 ms until the timeout.
    for (const auto& s : sentinels_) {
      if (s->Pid() <= 0) continue;
      std::vector<std::string> items;
      auto r = askSentinel(*s, {"SENTINEL", "get-master-addr-by-name", options_.master}, &items);
      if (!r || items.size() != 2 || items[1] != text::Cat(primary_port)) {
        why = s->Addr() + " names another primary";
        break;
      }
      // The same `items` vector is reused, because runCommands clears it before each flatten.
      r = askSentinel(*s, {"SENTINEL", "replicas", options_.master}, &items);
      if (!r || healthy(items, "slave") != replicas) {
        why = s->Addr() + " does not see every replica healthy";
        break;
      }
      r = askSentinel(*s, {"SENTINEL", "sentinels", options_.master}, &items);
      if (!r || healthy(items, "sentinel") != running - 1) {
        why = s->Addr() + " does not see the other sentinels";
        break;
      }
    }
    if (why.empty()) {
      RedisServer* primary = ServerOnPort(primary_port);
      // With the sentinels settled, the primary must also report the connected replica count in
      // its own INFO.
      auto info = primary ? primary->Command({"INFO", "replication"}, options_.password)
                          : Result<std::string>(Fail("no such server"));
      if (info && info->find(text::Cat("connected_slaves:", replicas)) != std::string::npos) {
        return Ok();
      }
      why = "the primary does not have every replica connected";
    }
    std::this_thread::sleep_for(100ms);
  }
  return Fail("sentinels did not settle: " + why);
}

// ---- A relay that can be cut -----------------------------------------------------------------

Result<std::unique_ptr<TcpRelay>> TcpRelay::Start(int target_port) {
  // The relay listens on a kernel-chosen loopback port and forwards each accepted connection to
  // `target_port`. The wake pipe is nonblocking so run can drain it without blocking.
  std::unique_ptr<TcpRelay> r(new TcpRelay());
  r->target_ = target_port;
  r->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (r->listen_fd_ < 0) return Fail("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(r->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(r->listen_fd_, 64) != 0 ||
      getsockname(r->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return Fail("relay: cannot listen on loopback");
  }
  r->port_ = ntohs(a.sin_port);
  if (pipe2(r->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Fail("relay: pipe failed");
  // The thread holds a raw pointer. The destructor joins it before any member goes away.
  r->thread_ = std::thread([p = r.get()] { p->run(); });
  return r;
}

TcpRelay::~TcpRelay() {
  if (thread_.joinable()) {
    // Command 3 makes run close every pair and return, so the join below can finish.
    command(3);
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

std::string TcpRelay::URL() const { return text::Cat("redis://127.0.0.1:", port_); }

// Cut (1) closes all pairs and makes the relay close new connections on accept. Restore (2) clears
// both cut and black-hole modes. BlackHole (4) keeps connections open but discards all data.
void TcpRelay::Cut() { command(1); }
void TcpRelay::Restore() { command(2); }
void TcpRelay::BlackHole() { command(4); }

// The caller blocks until the relay thread has applied the command. Tickets number the requests,
// and the thread acknowledges every ticket up to `asked_` at once.
void TcpRelay::command(int what) {
  std::unique_lock lock(mu_);
  pending_ = what;
  const std::uint64_t ticket = ++asked_;
  char b = 1;
  // If the pipe is full the write fails, but the pipe is then readable anyway, so poll still
  // wakes.
  ssize_t n = write(wake_[1], &b, 1);
  (void)n;
  cv_.wait(lock, [&] { return done_ >= ticket; });
}

// In the poll set, index 0 is the listener and index 1 the wake pipe, and pair i uses indexes 2+2i
// (client side) and 3+2i (target side).
void TcpRelay::run() {
  struct Pair {
    int a, b;
  };
  std::vector<Pair> pairs;
  bool cut = false, drop = false;
  auto close_all = [&] {
    for (auto& p : pairs) {
      close(p.a);
      close(p.b);
    }
    pairs.clear();
  };
  for (;;) {
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (auto& p : pairs) {
      fds.push_back({p.a, POLLIN, 0});
      fds.push_back({p.b, POLLIN, 0});
    }
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    // A command takes the whole round. Poll is level-triggered, so any data or connection left
    // pending shows up in the next round.
    if (fds[1].revents != 0) {
      char buf[16];
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
      std::lock_guard lock(mu_);
      int what = pending_;
      // Every command recomputes both modes, so one replaces the last: BlackHole after Cut clears
      // `cut`, and Restore clears both.
      if (what == 1 || what == 3) close_all();
      cut = what == 1;
      drop = what == 4;
      done_ = asked_;
      cv_.notify_all();
      if (what == 3) return;
      continue;
    }
    // Only the pairs polled above have entries in fds; one accepted below waits for the
    // next round.
    const std::size_t polled = pairs.size();
    if (fds[0].revents != 0) {
      int in = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in >= 0) {
        ++accepted_;
        // While cut, no outgoing socket is made and the accepted socket is closed at once, so the
        // client sees a connect followed by EOF. It still counts in `accepted_`.
        int out = cut ? -1 : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(target_));
        // The connect blocks. If the target refuses, the incoming connection is closed.
        if (out >= 0 && connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pairs.push_back({in, out});
        } else {
          if (out >= 0) close(out);
          close(in);
        }
      }
    }
    // Copy what arrived; a side that closed or failed ends its pair.
    std::vector<std::size_t> dead;
    for (std::size_t i = 0; i < polled; ++i) {
      for (int side = 0; side < 2; ++side) {
        const pollfd& f = fds[2 + 2 * i + side];
        if (f.revents == 0) continue;
        int from = side == 0 ? pairs[i].a : pairs[i].b;
        int to = side == 0 ? pairs[i].b : pairs[i].a;
        char buf[65536];
        ssize_t n = read(from, buf, sizeof buf);
        bool ok = n > 0;
        // In black-hole mode the read bytes are dropped, but EOF or a read error still ends the
        // pair. Partial sends are resumed, and MSG_NOSIGNAL turns a closed peer into an error
        // instead of SIGPIPE.
        for (ssize_t off = 0; ok && !drop && off < n;) {
          ssize_t w = send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) ok = false;
          off += w > 0 ? w : 0;
        }
        if (!ok) {
          dead.push_back(i);
          // Once a pair is dead, its other side is not read, which also keeps its index from being
          // added twice.
          break;
        }
      }
    }
    // Dead indexes are ascending, so erasing from the back keeps the earlier indexes valid.
    for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
      close(pairs[*it].a);
      close(pairs[*it].b);
      pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(*it));
    }
  }
}

}  // namespace vek::testing

// ---- A scripted stand-in -------------------------------------------------------------------

namespace vek::testing {

namespace {

// Encodes a RESP bulk string: "foo" becomes "$3\r\nfoo\r\nfoo"'s framing, that is `$3`, CRLF,
// `foo`, CRLF.
std::string bulk(std::string_view s) { return text::Cat("$", s.size(), "\r\n", s, "\r\n"); }

std::string upper(std::string s) {
  // The cast through unsigned char keeps toupper defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// An acceptor thread takes connections, and each connection gets its own thread that parses
// commands and answers them through `script_`.
Result<std::unique_ptr<FakeRedis>> FakeRedis::Start(Script script) {
  std::unique_ptr<FakeRedis> f(new FakeRedis());
  f->script_ = std::move(script);
  f->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (f->listen_fd_ < 0) return Fail("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(f->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(f->listen_fd_, 64) != 0 ||
      getsockname(f->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return Fail("fake redis: cannot listen on loopback");
  }
  f->port_ = ntohs(a.sin_port);
  if (pipe2(f->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Fail("fake redis: pipe failed");
  f->acceptor_ = std::thread([p = f.get()] { p->acceptLoop(); });
  return f;
}

FakeRedis::~FakeRedis() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutting down the sockets under the lock makes every serve thread's recv return, and
    // acceptLoop checks `stopping_` under the same lock, so no connection slips past.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  if (wake_[1] >= 0) {
    char b = 1;
    // The byte wakes acceptLoop and makes every later pause return false at once. It is never
    // drained, so this holds for the rest of the object's life.
    ssize_t n = write(wake_[1], &b, 1);
    (void)n;
  }
  // The acceptor is joined first, since it is the only thread that adds to `threads_`, which can
  // then be walked safely.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

std::string FakeRedis::Addr() const { return text::Cat("127.0.0.1:", port_); }

std::vector<FakeRedis::Command> FakeRedis::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

std::string FakeRedis::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

int FakeRedis::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

// `closed_` counts every connection ever finished, so n is a total rather than a count since this
// call. Returns false on timeout.
bool FakeRedis::WaitClosed(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_ >= n; });
}

// The default answers go by the command name, ignoring case. ROLE claims a primary at offset 0
// with no replicas, WAIT claims 16 replicas, SSCAN returns cursor 0 with no members, which ends a
// scan, and anything else, even an empty command, gets +OK.
FakeRedis::Answer FakeRedis::Plausible(const Command& cmd) {
  const std::string name = cmd.empty() ? "" : upper(cmd[0]);
  if (name == "PING") return {.bytes = "+PONG\r\n"};
  if (name == "ROLE") return {.bytes = "*3\r\n" + bulk("master") + ":0\r\n*0\r\n"};
  if (name == "SADD" || name == "PUBLISH" || name == "DEL") return {.bytes = ":1\r\n"};
  if (name == "WAIT") return {.bytes = ":16\r\n"};
  if (name == "SSCAN") return {.bytes = "*2\r\n" + bulk("0") + "*0\r\n"};
  if (name == "SUBSCRIBE" && cmd.size() == 2) {
    return {.bytes = "*3\r\n" + bulk("subscribe") + bulk(cmd[1]) + ":1\r\n"};
  }
  return {.bytes = "+OK\r\n"};
}

void FakeRedis::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // A readable wake pipe means destruction has begun.
    if (fds[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        close(fd);
        return;
      }
      open_fds_.insert(fd);
      ++connections_;
    }
    // Connection threads are kept until destruction and joined only there.
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// Sleeps for `d` and returns true, or returns false early once the wake pipe is readable.
bool FakeRedis::pause(std::chrono::milliseconds d) {
  pollfd p{wake_[0], POLLIN, 0};
  return poll(&p, 1, static_cast<int>(d.count())) == 0;
}

bool FakeRedis::sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void FakeRedis::serve(int fd) {
  // The hiredis reader parses the client's RESP arrays, and flatten turns each one into a Command.
  // Bytes of an incomplete command stay buffered in the reader until more arrive.
  redisReader* reader = redisReaderCreate();
  // One command's answer: false once the connection is to end.
  auto answer = [&](const Answer& a) {
    // A trickled answer goes out one byte at a time with a pause before each byte, and stops if
    // the fake is shutting down or a send fails.
    if (a.trickle.count() > 0) {
      for (char c : a.bytes)
        if (!pause(a.trickle) || !sendAll(fd, std::string_view(&c, 1))) return false;
    } else if (!sendAll(fd, a.bytes)) {
      return false;
    }
    // Filler is resent until a send fails, flooding the client, and the connection then ends.
    if (!a.filler.empty()) {
      while (sendAll(fd, a.filler)) {
      }
      return false;
    }
    return !a.close;
  };
  char buf[16384];
  bool open = true;
  while (open) {
    // recv returns 0 when the client closes or the destructor shuts the socket down.
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    {
      std::lock_guard lock(mu_);
      received_.append(buf, static_cast<std::size_t>(n));
    }
    redisReaderFeed(reader, buf, static_cast<std::size_t>(n));
    void* raw = nullptr;
    // A null `raw` with REDIS_OK means no full command is buffered yet. After an answer ends the
    // connection, the remaining buffered commands go unanswered.
    while (open && redisReaderGetReply(reader, &raw) == REDIS_OK && raw != nullptr) {
      Command cmd;
      flatten(static_cast<redisReply*>(raw), cmd);
      freeReplyObject(raw);
      {
        std::lock_guard lock(mu_);
        commands_.push_back(cmd);
      }
      open = answer(script_(cmd));
    }
  }
  redisReaderFree(reader);
  {
    std::lock_guard lock(mu_);
    // The fd leaves `open_fds_` before it is closed, so the destructor never shuts down a reused
    // descriptor number.
    open_fds_.erase(fd);
    ++closed_;
  }
  // Wakes any WaitClosed caller, which rechecks `closed_`.
  cv_.notify_all();
  close(fd);
}

}  // namespace vek::testing
