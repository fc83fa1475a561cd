// Private-address checks, guarded name lookup and guarded dialling for did:web fetches.
#include "resolver/guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "net/blocking.h"
#include "net/hostport.h"

namespace vek::resolver {
namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<IPNet> parseCIDR(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view len_text = text.substr(slash + 1);
  int len = -1;
  auto [ptr, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), len);
  if (ec != std::errc() || ptr != len_text.data() + len_text.size() || len_text.empty()) {
    return std::nullopt;
  }
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (len < 0 || len > (v4 ? 32 : 128)) return std::nullopt;
  return IPNet{*ip, len, v4};
}

std::vector<IPNet> buildPrivateRanges() {
  static constexpr std::string_view kBlocks[] = {
      "127.0.0.0/8",   "::1/128",        "169.254.0.0/16", "fe80::/10",     "10.0.0.0/8",
      "172.16.0.0/12", "192.168.0.0/16", "fc00::/7",       "100.64.0.0/10", "0.0.0.0/8",
  };
  std::vector<IPNet> out;
  for (std::string_view block : kBlocks) {
    auto net = parseCIDR(block);
    if (!net) {
      std::string msg = "resolver: invalid private CIDR " + text::Quote(block) +
                        ": invalid CIDR address: " + std::string(block);
      log::Error(msg);
      std::exit(1);
    }
    out.push_back(*net);
  }
  return out;
}

IPAddr fromSockaddr(const sockaddr* sa) {
  IPAddr ip;
  if (sa->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(ip.bytes.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size());
    std::memcpy(ip.bytes.data() + 12, &in4->sin_addr, 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
  }
  return ip;
}

// --- system name resolution, bound to a context -------------------------------------
// getaddrinfo cannot be interrupted, so it runs on a thread of its own whose state is shared
// with the caller: a caller whose context ends leaves at once and the thread finishes alone.
// The number of lookups running at once is capped; callers beyond it wait for a slot.

constexpr int kMaxConcurrentLookups = 500;

struct LookupSlots {
  Mutex mu;
  std::condition_variable cv;
  int active GUARDED_BY(mu) = 0;
};

LookupSlots& slots() {
  static LookupSlots s;
  return s;
}

void releaseSlot() {
  {
    MutexLock lock(slots().mu);
    --slots().active;
  }
  slots().cv.notify_all();
}

struct LookupState {
  Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  int rc = 0;
  int sys_errno = 0;
  addrinfo* result = nullptr;
  std::string host;
  ~LookupState() {
    if (result != nullptr) freeaddrinfo(result);
  }
};

// Waits on cv (under lock) until ready() or the context ends; false when it ended. ready()
// runs with the lock held, which the analysis cannot see through a reference to the lock.
template <class Ready>
bool waitBound(const Context& ctx, std::condition_variable& cv, MutexLock& lock,
               Ready ready) NO_THREAD_SAFETY_ANALYSIS {
  auto deadline = ctx.Deadline();
  while (!ready()) {
    if (ctx.Done()) return false;
    if (deadline) {
      lock.WaitUntil(cv, *deadline);
    } else {
      lock.Wait(cv);
    }
  }
  return true;
}

std::string gaiText(int rc, int sys_errno) {
  if (rc == EAI_NONAME) return "no such host";
  if (rc == EAI_SYSTEM && sys_errno != 0) return std::strerror(sys_errno);
  return gai_strerror(rc);
}

Result<std::vector<IPAddr>> systemLookup(const Context& ctx, std::string_view host) {
  auto lookupErr = [&](std::string_view why) {
    return Fail(text::Cat("lookup ", host, ": ", why));
  };
  auto ctxErr = [&] { return lookupErr(ctx.Err().value_or(ErrCanceled).Text()); };
  if (host.find('\0') != std::string_view::npos) return lookupErr("no such host");
  if (ctx.Done()) return ctxErr();

  {
    Context::Subscription sub = ctx.OnCancel([] {
      MutexLock lock(slots().mu);
      slots().cv.notify_all();
    });
    MutexLock lock(slots().mu);
    if (!waitBound(ctx, slots().cv, lock,
                   []() REQUIRES(slots().mu) { return slots().active < kMaxConcurrentLookups; })) {
      return ctxErr();
    }
    ++slots().active;
  }

  auto st = std::make_shared<LookupState>();
  st->host = std::string(host);
  try {
    std::thread([st] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* result = nullptr;
      int rc = ::getaddrinfo(st->host.c_str(), nullptr, &hints, &result);
      int sys_errno = errno;
      releaseSlot();
      {
        MutexLock lock(st->mu);
        st->rc = rc;
        st->sys_errno = sys_errno;
        st->result = result;
        st->done = true;
      }
      st->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    releaseSlot();
    return lookupErr(e.what());
  }

  Context::Subscription sub = ctx.OnCancel([st] {
    MutexLock lock(st->mu);
    st->cv.notify_all();
  });
  MutexLock lock(st->mu);
  if (!waitBound(ctx, st->cv, lock, [&]() REQUIRES(st->mu) { return st->done; })) return ctxErr();
  if (st->rc != 0) return lookupErr(gaiText(st->rc, st->sys_errno));
  std::vector<IPAddr> out;
  for (addrinfo* ai = st->result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      out.push_back(fromSockaddr(ai->ai_addr));
    }
  }
  return out;
}

// --- connecting ------------------------------------------------------------------

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

Result<int> connectTCP(const Context& ctx, const IPAddr& ip, std::uint16_t port,
                       std::string_view shown, std::chrono::milliseconds timeout) {
  auto dialErr = [&](std::string_view why) {
    return Fail(text::Cat("dial tcp ", shown, ": ", why));
  };
  if (auto err = ctx.Err()) return dialErr(err->Text());

  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.IsV4()) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    std::memcpy(&in4->sin_addr, ip.bytes.data() + 12, 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, ip.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }

  FdCloser sock{::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return dialErr(text::Cat("socket: ", std::strerror(errno)));
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return dialErr(text::Cat("connect: ", std::strerror(errno)));

    // Wait for the connection, the time-out, the context's deadline or its cancellation.
    FdCloser wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    if (wake.fd < 0) return dialErr(text::Cat("eventfd: ", std::strerror(errno)));
    int wake_fd = wake.fd;
    Context::Subscription sub = ctx.OnCancel([wake_fd] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    });
    auto until = Context::Clock::now() + timeout;
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    for (;;) {
      if (auto err = ctx.Err()) return dialErr(err->Text());
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Context::Clock::now());
      if (left.count() <= 0) return dialErr("i/o timeout");
      pollfd fds[2] = {{sock.fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return dialErr(text::Cat("poll: ", std::strerror(errno)));
      }
      if (n > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) break;
    }
    sub.Reset();  // before `wake` closes its descriptor: waits for a callback writing to it
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) so_error = errno;
    if (so_error != 0) return dialErr(text::Cat("connect: ", std::strerror(so_error)));
  }
  // Hand over a plain blocking socket; the client sets its own modes.
  int flags = ::fcntl(sock.fd, F_GETFL);
  if (flags >= 0) ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK);
  return sock.release();
}

Result<int> dialChecked(const Context& ctx, const IPAddr& ip, std::uint16_t port,
                        const NetHooks& hooks) {
  std::string shown = net::JoinHostPort(ip.String(), port);
  if (!hooks.connect_to) return connectTCP(ctx, ip, port, shown, hooks.connect_timeout);
  auto [to_host, to_port] = hooks.connect_to(ip, port);
  auto to_ip = ParseIP(to_host);
  if (!to_ip) return Fail(text::Cat("dial tcp ", shown, ": bad stand-in address ", to_host));
  return connectTCP(ctx, *to_ip, to_port, shown, hooks.connect_timeout);
}

}  // namespace

bool IPAddr::IsV4() const {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes.begin());
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (IsV4()) {
    ::inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  IPAddr ip;
  in_addr a4{};
  if (s.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, s.c_str(), &a4) != 1) return std::nullopt;
    std::memcpy(ip.bytes.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size());
    std::memcpy(ip.bytes.data() + 12, &a4, 4);
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

bool IPNet::Contains(const IPAddr& ip) const {
  if (ip.IsV4() != v4) return false;
  std::size_t offset = v4 ? 12 : 0;
  int bits = prefix_len;
  for (std::size_t i = offset; bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((ip.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
  }
  return true;
}

const std::vector<IPNet>& privateRanges() {
  static const std::vector<IPNet> ranges = buildPrivateRanges();
  return ranges;
}

bool isPrivateIP(const IPAddr& ip) {
  for (const IPNet& net : privateRanges()) {
    if (net.Contains(ip)) return true;
  }
  // A connection to the IPv6 unspecified address reaches this host itself.
  return ip == IPAddr{};
}

bool isRefusedIP(const IPAddr& ip, std::span<const IPNet> admitted) {
  if (!isPrivateIP(ip)) return false;
  for (const IPNet& net : admitted) {
    if (net.Contains(ip)) return false;
  }
  return true;
}

Result<std::vector<IPNet>> ParseAdmittedRanges(std::string_view list) {
  std::vector<IPNet> out;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  if (trim(list).empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    std::string_view entry = trim(list.substr(start, comma - start));
    std::optional<IPNet> net;
    if (entry.find('/') != std::string_view::npos) {
      net = parseCIDR(entry);
    } else if (auto ip = ParseIP(entry)) {
      const bool v4 = ip->IsV4();  // an IPv4-mapped address is tested as IPv4, as the guard does
      net = IPNet{*ip, v4 ? 32 : 128, v4};
    }
    if (!net) {
      return Fail(text::Cat("invalid address range ", text::Quote(entry),
                            " (want a block such as 10.1.0.0/16 or a single address)"));
    }
    // Inside one refused block: that block's family and at least as long a prefix.
    bool inside = false;
    for (const IPNet& block : privateRanges()) {
      inside = inside || (block.v4 == net->v4 && net->prefix_len >= block.prefix_len &&
                          block.Contains(net->base));
    }
    if (!inside) {
      return Fail(text::Cat("address range ", text::Quote(entry),
                            " is not inside a private or reserved block"));
    }
    out.push_back(*net);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::vector<IPAddr>> LookupHost(const Context& ctx, std::string_view host,
                                       const NetHooks& hooks) {
  if (auto ip = ParseIP(host)) return std::vector<IPAddr>{*ip};
  net::BlockingRegion blocking;  // a name server may take seconds
  if (!hooks.lookup) return systemLookup(ctx, host);
  auto texts = hooks.lookup(ctx, host);
  if (!texts) return std::unexpected(texts.error());
  std::vector<IPAddr> out;
  for (const std::string& t : *texts) {
    if (auto ip = ParseIP(t)) out.push_back(*ip);
  }
  return out;
}

Result<std::optional<IPAddr>> firstRefusedAddress(const Context& ctx, std::string_view host,
                                                  const NetHooks& hooks) {
  if (auto parts = net::SplitHostPort(host)) host = parts->host;
  // A slow name server must not hold the request longer than a whole fetch could.
  auto [lookup_ctx, cancel] = Context::WithTimeout(ctx, hooks.lookup_timeout);
  auto addrs = LookupHost(lookup_ctx, host, hooks);
  cancel();
  if (!addrs) {
    return FailWrap(text::Cat("did:web host resolution failed for ", text::Quote(host)),
                    addrs.error());
  }
  for (const IPAddr& ip : *addrs) {
    if (isRefusedIP(ip, hooks.admitted)) return ip;
  }
  return std::nullopt;
}

Result<bool> isPrivateHost(const Context& ctx, std::string_view host, const NetHooks& hooks) {
  auto refused = firstRefusedAddress(ctx, host, hooks);
  if (!refused) return std::unexpected(refused.error());
  return refused->has_value();
}

Result<int> safeDialContext(const Context& ctx, std::string_view address, const NetHooks& hooks) {
  auto parts = net::SplitHostPort(address);
  if (!parts) {
    return FailWrap(text::Cat("safeDial: split host/port ", text::Quote(address)), parts.error());
  }
  auto [host, port_text] = *parts;
  std::uint16_t port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size()) {
    return Fail(text::Cat("dial tcp: address ", address, ": invalid port"));
  }

  if (auto ip = ParseIP(host)) {
    if (isRefusedIP(*ip, hooks.admitted)) {
      return Fail("safeDial: refused connection to private address " + ip->String());
    }
    return dialChecked(ctx, *ip, port, hooks);
  }

  auto addrs = LookupHost(ctx, host, hooks);
  if (!addrs) return FailWrap(text::Cat("safeDial: resolve ", text::Quote(host)), addrs.error());
  if (addrs->empty()) return Fail(text::Cat("safeDial: no addresses for ", text::Quote(host)));
  for (const IPAddr& ip : *addrs) {
    if (isRefusedIP(ip, hooks.admitted)) {
      return Fail(
          text::Cat("safeDial: ", text::Quote(host), " resolves to private address ", ip.String()));
    }
  }
  return dialChecked(ctx, addrs->front(), port, hooks);
}

}  // namespace vek::resolver
