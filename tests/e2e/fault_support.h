// Tools of the fault, hostile-client and shutdown tests: process figures from /proc, a
// keep-alive HTTP client that tells complete, missing and truncated answers apart, a
// closed-loop load driver, a /healthz prober, and a peer that accepts connections and never
// answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "mint/mint.h"

namespace vek::e2e {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The q-th quantile (0 to 1) of a set of times; 0 for none.
double Quantile(std::vector<double> ms, double q);

// Every time is below `bound`: a bound loose enough that only a wait on the fault itself
// (an outside server that never answers, connections that are never cut) reaches it, and
// never a figure a busy machine could reach by stalling.
void ExpectQuick(const std::vector<double>& ms, double bound, const std::string& what);
// The bound for answers that must not wait on a hung outside server or on held
// connections: those waits last 5 s (a probe's own time-out) or more.
inline constexpr double kProbeBoundMs = 3000;

// A mebibyte in the kilobytes of /proc (VmRSS).
inline constexpr long kMiB = 1024;

// Figures of a running process, from /proc/<pid>/status and /proc/<pid>/fd.
struct ProcStats {
  long rss_kb = -1;
  long threads = -1;
  long fds = -1;
  long tcp = -1;  // descriptors that are TCP sockets (the listener and connections)
};
ProcStats ReadProcStats(int pid);
// The same once connections that were just answered have been let go (a closed connection
// lingers for up to half a second in the server): once the process holds at most `open`
// TCP connections besides its listeners, or after 10 s.
ProcStats SettledProcStats(int pid, long open = 0);
// What each descriptor of a process refers to, one per line (for failure messages).
std::string DescribeFds(int pid);
// The soft "Max open files" of a process, from /proc/<pid>/limits (-1 if unreadable).
long SoftFdLimit(int pid);
// Raises this process's soft RLIMIT_NOFILE to at least `want` if the hard limit allows;
// returns the soft limit in force afterwards.
long RaiseFdLimit(long want);

// Settings every load test needs: the rate limiter out of the way (all our clients share
// one address).
std::map<std::string, std::string> Unlimited(std::map<std::string, std::string> env = {});

// Runs the service through `/bin/sh -c "<prelude>; exec vek-verify"` (for ulimit and trap)
// and waits until /healthz answers. The shell execs, so the pid is the service's.
Service StartServiceWithShell(const std::string& prelude,
                              std::map<std::string, std::string> env = {});

// Verify request bodies over one minted chain, each with a fresh invocation and so a fresh
// jti. Safe to call from several threads.
class BodyMint {
 public:
  explicit BodyMint(int receipts, std::optional<std::uint64_t> status_index = std::nullopt);
  std::string Next(bool include_timestamps = false);
  const types::ChainBundle& Bundle() const { return bundle_; }
  const std::vector<mint::KeyPair>& Keys() const { return keys_; }

 private:
  std::vector<mint::KeyPair> keys_;
  types::ChainBundle bundle_;
  std::mutex mu_;
};

// "POST /verify" (or any request) as bytes, keep-alive unless asked otherwise.
std::string RequestBytes(const std::string& method, const std::string& target,
                         const std::string& body = "", bool keep_alive = true);

// One client connection that sends requests and reads their answers one by one.
class Conn {
 public:
  enum class Outcome {
    kAnswered,   // a complete response
    kRefused,    // the connection could not be made
    kNoAnswer,   // closed or reset before any byte of a response
    kTruncated,  // closed or reset part-way through a response
    kTimeout,    // nothing complete within the time-out
  };
  struct Result {
    Outcome outcome = Outcome::kNoAnswer;
    Response response;
    bool server_closes = false;  // the response said Connection: close
    Clock::duration elapsed{};
  };

  explicit Conn(int port);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Sends bytes (all of them, or false).
  bool Send(std::string_view bytes);
  // Reads the next response.
  Result Read(std::chrono::milliseconds timeout);
  Result RoundTrip(std::string_view request, std::chrono::milliseconds timeout);
  // Closes with a reset (SO_LINGER 0) instead of an orderly close.
  void Reset();
  void Close();

 private:
  int fd_ = -1;
  std::string buf_;
};

const char* OutcomeName(Conn::Outcome o);

// Closed-loop load: `connections` threads, each on its own keep-alive connection, sending
// the requests that `next` makes and recording every answer. A connection that the server
// closes (or that fails) is replaced by a new one.
class LoadDriver {
 public:
  struct Sample {
    Clock::time_point start;
    Clock::duration elapsed{};
    Conn::Outcome outcome = Conn::Outcome::kNoAnswer;
    int status = 0;
    std::string body;     // the first 300 bytes
    std::string request;  // kept only when it went unanswered
  };
  using NextRequest = std::function<std::string()>;

  // `pause`: how long each connection waits between an answer and its next request.
  LoadDriver(int port, int connections, NextRequest next,
             std::chrono::milliseconds timeout = std::chrono::seconds(10),
             std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  ~LoadDriver();
  void Stop();
  // Answers so far, of every kind but kRefused.
  std::size_t Attempts() const { return attempts_.load(); }
  std::vector<Sample> Samples();  // the answers so far
  // Waits until `n` answers so far satisfy `pred`; false on time-out.
  bool WaitFor(const std::function<bool(const Sample&)>& pred, std::size_t n,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void run(int port, std::chrono::milliseconds timeout, std::chrono::milliseconds pause);
  void record(Sample s);
  NextRequest next_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> attempts_{0};
  std::mutex mu_;
  std::vector<Sample> samples_;
  std::vector<std::thread> threads_;
};

// Polls GET /healthz on a fresh connection every `every` and records the latencies.
class HealthProbe {
 public:
  HealthProbe(int port, std::chrono::milliseconds every = std::chrono::milliseconds(20));
  ~HealthProbe();
  struct Summary {
    int probes = 0;
    int failures = 0;  // not a complete 200
    double max_ms = 0;
    double p50_ms = 0;
    double p95_ms = 0;
    double max_at_ms = 0;  // when the slowest probe began, from the prober's start
    std::vector<double> ms;
  };
  Summary Stop();

 private:
  std::atomic<bool> stop_{false};
  std::vector<double> ms_;
  std::vector<double> at_;
  int failures_ = 0;
  std::thread thread_;
};

// A peer that accepts every connection and never answers (nor reads): how a hung server
// looks to a client. Counts the connections it took.
class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  int Port() const { return port_; }
  std::string URL(std::string_view path) const;
  int Accepted() const { return accepted_.load(); }
  bool WaitAccepted(int n, std::chrono::milliseconds timeout) const;

 private:
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<int> conns_;
  std::thread thread_;
};

// Waits until a process sent SIGSTOP has stopped (the signal takes effect a moment after
// kill() returns); false after 10 s.
bool WaitStopped(int pid);

// Counts the lines of `text` that contain `needle`.
std::size_t CountLines(const std::string& text, std::string_view needle);
// Waits until the process's standard output holds `count` lines with `needle` (its output
// reaches us through a pipe, a moment after the answer that followed it); the count then.
std::size_t WaitForLines(Process& p, std::string_view needle, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace vek::e2e
