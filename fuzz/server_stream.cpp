// The HTTP server on the byte stream of one connection: requests one after another,
// pipelined, chunked, cut anywhere, with bodies read, ignored and refused. The stream goes
// over a real loopback connection to a real server, so every phase of a connection runs.
//
// A byte 0x01 followed by two bytes H and L repeats the byte before it (H * 256 + L) * 256
// times (0x01 0x00 0x00 is a plain 0x01): a short input can send a 16 MiB chunk extension,
// trailer or header. Run with a low -malloc_limit_mb and -rss_limit_mb (fuzz/run.sh does),
// a server that buffers what it cannot parse fails at the first such input.
//
// Properties: the server keeps making progress and closes the connection once the client
// has finished sending, and everything it sends is a sequence of complete, well-formed
// responses.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_util.h"
#include "net/server.h"

using namespace vek;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxStream = 64u << 20;  // bytes one input may expand to

// /body reads the body (up to 4 KiB), /healthz (a loop path) and everything else answer
// without reading it; /close asks for the connection to close.
void handle(net::ResponseWriter& w, net::Request& r) {
  if (r.method == "HEAD") {
    w.WriteHeader(204);  // an answer without a body, as HEAD answers are sent
    return;
  }
  if (r.path == "/body") {
    auto b = r.ReadBody(4096);
    if (!b) {
      net::WritePlainError(w, 400, b.error().Text());
      return;
    }
    (void)w.Write(std::to_string(b->data.size()));
    return;
  }
  if (r.path == "/close") w.CloseAfterResponse();
  (void)w.Write(r.path);
}

std::uint16_t serverPort() {
  static const std::uint16_t port = [] {
    fuzz::QuietLogs();
    net::ServerOptions o;
    o.io_threads = 1;
    o.max_workers = 4;
    o.read_header_timeout = 2s;
    o.read_timeout = 3s;
    o.write_timeout = 3s;
    o.idle_timeout = 2s;
    o.max_header_bytes = 64 * 1024;
    o.loop_paths = {"/healthz"};
    auto* srv = new net::Server(handle, o);  // lives as long as the process
    if (!srv->Listen("127.0.0.1:0")) std::abort();
    std::thread([srv] { (void)srv->Serve(); }).detach();
    const std::string addr = srv->Addr();
    return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }();
  return port;
}

// The expanded stream, produced piece by piece so that it is never held whole.
class Stream {
 public:
  explicit Stream(std::string_view in) : in_(in) {}
  // Up to `max` more bytes into `out`; false once the stream has ended.
  bool Next(std::string& out, std::size_t max) {
    out.clear();
    while (out.size() < max && total_ < kMaxStream) {
      if (repeat_ > 0) {
        const std::size_t n = std::min({repeat_, max - out.size(), kMaxStream - total_});
        out.append(n, last_);
        repeat_ -= n;
        total_ += n;
        continue;
      }
      if (pos_ >= in_.size()) break;
      const char c = in_[pos_++];
      if (c == '\x01' && pos_ + 2 <= in_.size()) {
        const std::size_t count = (static_cast<unsigned char>(in_[pos_]) << 8 |
                                   static_cast<unsigned char>(in_[pos_ + 1]));
        pos_ += 2;
        if (count != 0) {
          repeat_ = count * 256;
          continue;
        }
      }
      out.push_back(c);
      last_ = c;
      ++total_;
    }
    return !out.empty();
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t repeat_ = 0;
  std::size_t total_ = 0;
  char last_ = 0;
};

// Takes the complete responses at the start of `data` off it, checking each; what is left
// is the start of one not yet complete.
void takeResponses(std::string& data) {
  std::string_view rest = data;
  for (;;) {
    if (rest.size() >= 9) VEK_FUZZ_CHECK(rest.starts_with("HTTP/1.1 "));
    const std::size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      VEK_FUZZ_CHECK(rest.size() < 256 * 1024);  // a head never grows that large
      break;
    }
    const std::string_view head = rest.substr(0, end + 2);
    const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    VEK_FUZZ_CHECK(status >= 100 && status <= 599);
    VEK_FUZZ_CHECK(head.find("\r\nDate: ") != std::string_view::npos || status / 100 == 1);
    std::size_t length = 0;
    if (const std::size_t at = head.find("\r\nContent-Length: "); at != std::string_view::npos) {
      length = std::strtoul(std::string(head.substr(at + 18, 20)).c_str(), nullptr, 10);
      VEK_FUZZ_CHECK(length < 256 * 1024);
    } else {
      VEK_FUZZ_CHECK(status / 100 == 1 || status == 204 || status == 304);
    }
    if (rest.size() < end + 4 + length) break;
    rest.remove_prefix(end + 4 + length);
  }
  data.erase(0, data.size() - rest.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::uint16_t port = serverPort();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  VEK_FUZZ_CHECK(fd >= 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    VEK_FUZZ_CHECK(errno == EINPROGRESS);
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  Stream stream(fuzz::AsText(bytes, size));
  std::string piece;
  std::size_t piece_off = 0;
  bool sending = stream.Next(piece, 64 * 1024);
  if (!sending) ::shutdown(fd, SHUT_WR);
  std::string received;
  bool closed = false;
  // The server makes progress all along (its time-outs end every wait), and closes once
  // the client has finished.
  auto stalled_at = std::chrono::steady_clock::now() + 10s;
  while (!closed) {
    VEK_FUZZ_CHECK(std::chrono::steady_clock::now() < stalled_at);
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        received.append(buf, static_cast<std::size_t>(n));
        takeResponses(received);
        stalled_at = std::chrono::steady_clock::now() + 10s;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed = true;  // an orderly close, or a reset after the server's linger
      }
    }
    if (sending && (p.revents & POLLOUT) != 0) {
      const ssize_t n = ::send(fd, piece.data() + piece_off, piece.size() - piece_off,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        stalled_at = std::chrono::steady_clock::now() + 10s;
        piece_off += static_cast<std::size_t>(n);
        if (piece_off == piece.size()) {
          piece_off = 0;
          sending = stream.Next(piece, 64 * 1024);
          if (!sending) ::shutdown(fd, SHUT_WR);
        }
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the server stopped reading and closed
      }
    }
  }
  ::close(fd);
  // Whatever arrived before the close was whole responses.
  VEK_FUZZ_CHECK(received.empty());
  return 0;
}
