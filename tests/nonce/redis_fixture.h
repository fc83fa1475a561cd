// A real redis-server for tests: started on a free loopback port with a scratch
// directory and no persistence, stopped by its process id. Fault tests can stop,
// restart, pause (the server accepts connections but answers nothing) and resume it.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vek::testing {

class RedisServer {
 public:
  struct Options {
    std::vector<std::string> extra_args;  // e.g. {"--requirepass", "secret"}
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
  // Starts it again on the same port (its data is gone: nothing is persisted).
  Status Restart();
  // SIGSTOP / SIGCONT: while paused, connects succeed (the kernel accepts) but nothing
  // is answered, which is how an overloaded or hung server looks to a client.
  Status Pause();
  Status Resume();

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

}  // namespace vek::testing
