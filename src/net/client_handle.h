// The outbound client's unit of work: one curl easy handle driven by a multi handle of its
// own, which keeps the handle's one idle connection between exchanges. Internal to net (the
// client's files include it); a Handle is used by one exchange at a time.
#pragma once

#include <curl/curl.h>

#include <utility>
#include <vector>

namespace vek::net::client_detail {

// curl's process-wide set-up, done once before the first handle.
void GlobalInit();

struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // Placeholder descriptor -> the dial hook's connected socket, waiting for the swap.
  std::vector<std::pair<int, int>> swaps;
  // Sockets curl is connecting itself in the current exchange (no dial hook), watched to
  // learn when the TCP connection stands: curl reports its connect time only once TLS is
  // done as well.
  std::vector<int> watch;

  Handle();
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Whether curl takes a socket the dial hook has connected as it is (CURLOPT_SOCKOPTFUNCTION
  // answering CURL_SOCKOPT_ALREADY_CONNECTED), or needs AdoptConnected's placeholder.
  static bool TakesConnectedSockets();

  // What curl is handed for `fd`, a socket the dial hook connected, when it does not take
  // connected sockets: a placeholder, with `address` rewritten to where it "connects", that
  // FinishSwaps replaces with `fd`. CURL_SOCKET_BAD (and `fd` closed) when none can be made.
  curl_socket_t AdoptConnected(int fd, curl_sockaddr* address);

  // Puts the waiting sockets in their placeholders' places; called right after every
  // curl_multi_perform, before curl looks at them again.
  void FinishSwaps();

  // CURLOPT_CLOSESOCKETFUNCTION, with the handle as its data.
  static int OnCloseSocket(void* handle, curl_socket_t fd);
};

}  // namespace vek::net::client_detail
