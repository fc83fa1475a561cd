// A real redis-server for tests: started on a free loopback port with a scratch
// directory and no persistence, stopped by its process id. Fault tests can stop,
// restart, pause (the server accepts connections but answers nothing) and resume it.
// Also real redis-sentinel processes, and a primary with replicas watched by sentinels, and
// a scripted stand-in for a Redis server or sentinel that a test turns hostile.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace vek::testing {

class RedisServer {
 public:
  struct Options {
    std::vector<std::string> extra_args;  // e.g. {"--requirepass", "secret"}
    // Whether it takes REPLICAOF (and SLAVEOF) as commands. A server outside a sentinel
    // cluster does not: a sentinel of another test, still watching a port this server now
    // has, would otherwise make it a replica and replace its data.
    bool replication_commands = false;
  };

  // Starts a server and waits until it answers (at most 10 s).
  static Result<std::unique_ptr<RedisServer>> Start(Options options);
  static Result<std::unique_ptr<RedisServer>> Start() { return Start(Options{}); }

  ~RedisServer();  // stops the server and removes its directory
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int Port() const { return port_; }
  std::string Addr() const;  // "127.0.0.1:port"
  std::string URL() const;   // "redis://127.0.0.1:port"
  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }

  // SIGTERM, then SIGKILL if it has not gone within 5 s.
  Status Stop();
  // SIGKILL at once: a crash, with nothing written or handed over.
  Status Kill();
  // Starts it again on the same port (its data is gone: nothing is persisted).
  Status Restart();
  // SIGSTOP / SIGCONT: while paused, connects succeed (the kernel accepts) but nothing
  // is answered, which is how an overloaded or hung server looks to a client.
  Status Pause();
  Status Resume();

  // Waits until `n` replicas take part in replication: a freshly synchronised replica
  // receives the stream only after its first acknowledgement, which can take a second.
  Status WaitForReplicas(int n, std::chrono::milliseconds timeout,
                         std::string_view password = "") const;

  // Runs one command on a fresh connection (after AUTH and SELECT when given). Replies
  // become text: strings and status replies as they are, integers in decimal, nil as
  // "(nil)"; an error reply is an error.
  Result<std::string> Command(std::initializer_list<std::string_view> args,
                              std::string_view password = "", int db = 0) const;

 private:
  RedisServer() = default;
  Status spawn();
  Status waitReady();

  Options options_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
};

// One command to the server (or sentinel) on 127.0.0.1:port, as RedisServer::Command; the
// items of an array reply, nested arrays flattened, go to `items` when given.
Result<std::string> CommandAt(int port, std::initializer_list<std::string_view> args,
                              std::vector<std::string>* items = nullptr);

// A redis-sentinel watching one primary, on a free loopback port.
class RedisSentinel {
 public:
  struct Options {
    std::string master{};  // the name it watches the primary under
    int primary_port = 0;
    int quorum = 2;
    int down_after_ms = 500;
    int failover_timeout_ms = 2000;
    std::string password{};     // of the servers, when they require one
    std::string requirepass{};  // its own, which the other sentinels use too; empty: none
  };
  static Result<std::unique_ptr<RedisSentinel>> Start(const Options& options);
  ~RedisSentinel();  // stops it and removes its directory
  RedisSentinel(const RedisSentinel&) = delete;
  RedisSentinel& operator=(const RedisSentinel&) = delete;

  int Port() const { return port_; }
  std::string Addr() const;  // "127.0.0.1:port"
  pid_t Pid() const { return pid_; }
  Status Stop();

 private:
  RedisSentinel() = default;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A primary, its replicas and the sentinels that watch them, all on loopback, with short
// failure detection so that a failover takes seconds.
class SentinelCluster {
 public:
  struct Options {
    std::string master = "vekprimary";
    int replicas = 2;
    int sentinels = 3;
    int quorum = 2;
    int down_after_ms = 500;
    int failover_timeout_ms = 2000;
    std::string password{};           // when set, every server requires it
    std::string sentinel_password{};  // when set, every sentinel requires it
    // The first primary takes no REPLICAOF: the sentinels cannot demote it after a failover.
    bool primary_refuses_demotion = false;
  };
  // Starts them all and waits until every sentinel sees every replica and the other
  // sentinels (at most 30 s).
  static Result<std::unique_ptr<SentinelCluster>> Start(Options options);
  static Result<std::unique_ptr<SentinelCluster>> Start() { return Start(Options{}); }

  const std::string& Master() const { return options_.master; }
  // "127.0.0.1:p1,127.0.0.1:p2,..." for REDIS_SENTINELS.
  std::string SentinelList() const;
  // Server 0 is the first primary, the others its first replicas.
  RedisServer& Server(std::size_t i) { return *servers_.at(i); }
  std::size_t Servers() const { return servers_.size(); }
  RedisServer* ServerOnPort(int port);
  RedisSentinel& Sentinel(std::size_t i) { return *sentinels_.at(i); }

  // One command to sentinel `i`, after AUTH when the sentinels require it; as CommandAt.
  Result<std::string> SentinelCommand(std::size_t i, std::initializer_list<std::string_view> args,
                                      std::vector<std::string>* items = nullptr) const;

  // The primary's port as the first sentinel that answers names it.
  Result<int> PrimaryPort() const;
  // Waits until every sentinel names `primary_port` and sees `replicas` healthy replicas
  // and all the other sentinels.
  Status WaitSettled(int primary_port, int replicas, std::chrono::milliseconds timeout);

 private:
  SentinelCluster() = default;
  Result<std::string> askSentinel(const RedisSentinel& s, std::vector<std::string_view> args,
                                  std::vector<std::string>* items) const;
  Options options_;
  std::vector<std::unique_ptr<RedisServer>> servers_;
  std::vector<std::unique_ptr<RedisSentinel>> sentinels_;
};

// A loopback TCP relay to 127.0.0.1:target: the network link between one client and a
// server, which a test can cut (every relayed connection closed, new ones closed at once),
// turn into a black hole (connections stay open, every byte is dropped) and restore.
class TcpRelay {
 public:
  static Result<std::unique_ptr<TcpRelay>> Start(int target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int Port() const { return port_; }
  std::string URL() const;  // "redis://127.0.0.1:port"
  // Each returns once the relay has acted on it.
  void Cut();
  void BlackHole();
  void Restore();
  // Connections the relay has accepted so far, those it closed at once included: a client
  // that dials again after losing its link shows up here.
  std::uint64_t Accepted() const { return accepted_.load(); }

 private:
  TcpRelay() = default;
  void run();
  void command(int what);

  int target_ = 0;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t asked_ = 0, done_ = 0;
  int pending_ = 0;  // 1 cut, 2 restore, 3 quit, 4 black hole
  std::atomic<std::uint64_t> accepted_{0};
  std::thread thread_;
};

// A loopback server that speaks as much of the Redis protocol as a test scripts. Each
// command it receives (an array of bulk strings) is recorded and answered with what the
// script returns for it: at once, trickled a byte at a time, or followed by filler sent as
// fast as the client takes it until the client hangs up. One thread per connection.
class FakeRedis {
 public:
  struct Answer {
    std::string bytes{};                   // sent first
    std::chrono::milliseconds trickle{0};  // > 0: one byte of `bytes` per this interval
    std::string filler{};                  // then sent again and again until the client closes
    bool close = false;                    // close the connection once sent
  };
  using Command = std::vector<std::string>;
  using Script = std::function<Answer(const Command&)>;

  static Result<std::unique_ptr<FakeRedis>> Start(Script script);
  ~FakeRedis();  // closes every connection and waits for its threads
  FakeRedis(const FakeRedis&) = delete;
  FakeRedis& operator=(const FakeRedis&) = delete;

  int Port() const { return port_; }
  std::string Addr() const;  // "127.0.0.1:port"
  // Every command received so far, over every connection, in the order they came.
  std::vector<Command> Commands() const;
  // Every byte received so far.
  std::string Received() const;
  int Connections() const;
  // Waits until `n` connections have ended (the client closed them or the script did).
  bool WaitClosed(int n, std::chrono::milliseconds timeout) const;

  // What a plain Redis primary would answer: OK, PONG, role master, 1 for counts, an
  // empty set, a subscription confirmed; enough for a client to take it for the real one.
  static Answer Plausible(const Command& cmd);

 private:
  FakeRedis() = default;
  void acceptLoop();
  void serve(int fd);
  // Sends all of `bytes`; false once the peer is gone or the server is stopping.
  bool sendAll(int fd, std::string_view bytes);
  // Waits `d` unless the server stops first; false once stopping.
  bool pause(std::chrono::milliseconds d);

  Script script_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Command> commands_;
  std::string received_;
  int connections_ = 0, closed_ = 0;
  std::set<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace vek::testing
