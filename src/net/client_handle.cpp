// The outbound client's curl handles, and the hand-over of sockets the dial hook connected.
//
// From 8.0 on curl honours CURL_SOCKOPT_ALREADY_CONNECTED; 7.87 and 7.88 call connect() on
// such a socket all the same and fail with EISCONN. For those, curl is given a placeholder: a
// Unix socket whose non-blocking connect() to an always-full listener reports EAGAIN ("in
// progress"). Right after curl_multi_perform returns, the hook's socket is put in the
// placeholder's place with dup3, before curl looks at it again; curl then finds it connected
// and goes on.
#include "net/client_handle.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

namespace vek::net::client_detail {

namespace {

struct PendingListener {
  sockaddr_un addr{};
  socklen_t len = 0;
  bool ok = false;
};

// A process-wide Unix listener with a backlog of zero and one queued connection that is
// never accepted, so that every further non-blocking connect() to it fails with EAGAIN.
const PendingListener& pendingListener() {
  static const PendingListener pl = [] {
    PendingListener p;
    std::random_device rd;
    std::string name =
        "vek-curl-placeholder-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
    p.addr.sun_family = AF_UNIX;
    std::memcpy(p.addr.sun_path + 1, name.data(), name.size());  // abstract namespace
    p.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    p.ok = listener >= 0 && filler >= 0 &&
           ::bind(listener, reinterpret_cast<sockaddr*>(&p.addr), p.len) == 0 &&
           ::listen(listener, 0) == 0 &&
           ::connect(filler, reinterpret_cast<sockaddr*>(&p.addr), p.len) == 0;
    return p;  // both descriptors stay open for the life of the process
  }();
  return pl;
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Handle::Handle() {
  easy = curl_easy_init();
  multi = curl_multi_init();
  if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
}

Handle::~Handle() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);
  for (auto& [placeholder, real] : swaps) ::close(real);
}

bool Handle::TakesConnectedSockets() {
  static const bool takes = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
  return takes;
}

curl_socket_t Handle::AdoptConnected(int fd, curl_sockaddr* address) {
  const PendingListener& pl = pendingListener();
  int placeholder = pl.ok ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  if (placeholder < 0) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  // curl connects to what this struct says; its storage is a full sockaddr_storage.
  address->family = AF_UNIX;
  address->socktype = SOCK_STREAM;
  address->protocol = 0;
  address->addrlen = pl.len;
  std::memcpy(reinterpret_cast<char*>(address) + offsetof(curl_sockaddr, addr), &pl.addr, pl.len);
  swaps.emplace_back(placeholder, fd);
  return placeholder;
}

void Handle::FinishSwaps() {
  for (auto& [placeholder, real] : swaps) {
    int flags = ::fcntl(real, F_GETFL);
    ::fcntl(real, F_SETFL, flags | O_NONBLOCK);
    int one = 1;
    ::setsockopt(real, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::dup3(real, placeholder, O_CLOEXEC);
    ::close(real);
  }
  swaps.clear();
}

// curl closes every socket of its connections through here (also long after the exchange
// that opened it), so a placeholder closed before its swap also drops the hook's socket.
int Handle::OnCloseSocket(void* handle, curl_socket_t fd) {
  auto* h = static_cast<Handle*>(handle);
  std::erase(h->watch, fd);
  std::erase_if(h->swaps, [fd](const std::pair<int, int>& s) {
    if (s.first != fd) return false;
    ::close(s.second);
    return true;
  });
  return ::close(fd);
}

}  // namespace vek::net::client_detail
