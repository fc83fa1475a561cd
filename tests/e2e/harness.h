// End-to-end test harness: runs the built service binary with an environment, collects its
// standard output and error, and talks HTTP to it over loopback sockets.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vek::e2e {

// A free TCP port on 127.0.0.1 (bound once and released).
int FreePort();

// A child process with captured output. The destructor kills it (SIGKILL) if still running.
class Process {
 public:
  Process(const std::string& path, const std::map<std::string, std::string>& env,
          const std::vector<std::string>& args = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the exit status (or a signal as 128+n); nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stdout();
  std::string Stderr();
  // Waits until standard output (or error) contains `needle`.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout,
                     bool on_stderr = false);

 private:
  void Pump(int fd, std::string* into);
  int pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::string out_, err_;
  std::thread out_thread_, err_thread_;
};

struct Response {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

// The status and headers of the response head at the start of `data` (up to the blank line
// that ends it; the body is left to the caller). nullopt when the head is incomplete or has
// no status.
std::optional<Response> ParseHead(const std::string& data);
// Lower-cased ASCII, as header names are kept.
std::string Lower(std::string s);

// A TCP connection to 127.0.0.1:port with Nagle off; -1 when it cannot be made.
int ConnectLoopback(int port);
// The same from the loopback address `from` ("127.0.0.2"), so that a test can be several
// hosts.
int ConnectLoopbackFrom(int port, const std::string& from);
// Sends all of `bytes` (false when the connection fails first).
bool SendAll(int fd, std::string_view bytes);
// Reads one response on a connection that has one on its way (an interim 1xx one ends with
// its head, others are Content-Length framed, else go up to the close; anything after it is
// dropped). nullopt when the connection closes or the
// time-out passes before it is complete.
std::optional<Response> ReadResponseOn(int fd, std::chrono::milliseconds timeout);
// Sends raw bytes and reads one response (Content-Length or until close). nullopt when the
// connection fails or no complete response arrives within the time-out.
std::optional<Response> RawRequest(int port, const std::string& bytes,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
// A request with a body and Content-Length, Connection: close.
std::optional<Response> Http(int port, const std::string& method, const std::string& target,
                             const std::string& body = "",
                             const std::vector<std::pair<std::string, std::string>>& headers = {});

// The service binary under test: from the build, or the one VEK_E2E_SERVICE_BINARY names.
std::string ServiceBinary();
std::string CliBinary();

// Starts the service on a free port with the given extra environment and waits until it
// answers /healthz. The port is in env LISTEN_ADDR.
struct Service {
  int port = 0;
  std::unique_ptr<Process> proc;
};
Service StartService(std::map<std::string, std::string> env = {});

}  // namespace vek::e2e
