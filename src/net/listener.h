// The server's listening socket: the listen address, accepting with a pause when the
// process runs out of descriptors, the connection limits (the server's, with the eviction
// of the longest idle connection and the slots kept for probes, and each address's), and
// the even spread of new connections over the event loops. The acceptor lives on the first loop;
// every method but Listen and Addr runs on that loop's thread. Internal to the server.
#pragma once

#include <utility>  // before Asio: its headers use std::exchange without including it

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "net/server_core.h"

namespace vek::net {

class Listener {
 public:
  explicit Listener(ServerCore& core) : core_(core) {}

  // Opens and binds the listening socket ("host:port", an empty host meaning every
  // interface: IPv6 with IPv4 mapped in where the host has IPv6, else IPv4).
  Status Listen(std::string_view addr);
  bool Listening() const { return acceptor_ != nullptr; }
  std::string Addr() const { return addr_; }

  void StartAccepting();
  // Stops accepting; the socket is closed.
  void Close();
  // Frees the socket and the retry timer.
  void Reset();

 private:
  using tcp = boost::asio::ip::tcp;
  enum class Room { kYes, kProbeOnly, kNo };
  void doAccept();
  void onAccepted(Loop& loop, tcp::socket socket);
  Room makeRoom(bool address_holds_others);
  void refuse(tcp::socket& socket);

  ServerCore& core_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<boost::asio::steady_timer> retry_;
  std::chrono::milliseconds backoff_{0};
  std::size_t next_loop_ = 0;
  std::string addr_;
};

}  // namespace vek::net
