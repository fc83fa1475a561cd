// The listening socket and accepting.
#include "net/listener.h"

#include <sys/resource.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "net/connection.h"
#include "net/hostport.h"

namespace vek::net {

namespace asio = boost::asio;

std::size_t DefaultMaxConnections(unsigned max_workers, std::size_t other_connections) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  const std::size_t files = static_cast<std::size_t>(lim.rlim_cur);
  const std::size_t reserve =
      std::min<std::size_t>(2 * std::size_t{max_workers} + 1024 + other_connections, files / 2);
  return std::max<std::size_t>(1, files - reserve);
}

Status Listener::Listen(std::string_view addr) {
  const std::string text(addr);
  auto parts = SplitHostPort(text);
  if (!parts) return Fail(text::Cat("listen tcp: ", parts.error().Text()));
  const std::string host(parts->host);
  const std::string port_text(parts->port);
  const auto port = ParsePort(port_text);
  if (!port) return Fail(text::Cat("listen tcp: address ", text, ": invalid port"));

  asio::io_context& io = core_.loops[0]->io();
  std::vector<tcp::endpoint> candidates;
  // Every interface: IPv6 with IPv4 mapped in when the host has IPv6, else IPv4 alone.
  const bool wildcard = host.empty();
  const bool dual = wildcard || host == "::";
  boost::system::error_code ec;
  if (wildcard) {
    candidates.emplace_back(asio::ip::address_v6::any(), *port);
    candidates.emplace_back(asio::ip::address_v4::any(), *port);
  } else {
    asio::ip::address a = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(a, *port);
    } else {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(host, port_text, ec);
      if (ec) return Fail(text::Cat("listen tcp: lookup ", host, ": ", ErrorText(ec)));
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          candidates.push_back(r.endpoint());
          break;
        }
      }
      if (candidates.empty() && !results.empty()) candidates.push_back(results.begin()->endpoint());
      if (candidates.empty()) return Fail(text::Cat("listen tcp: lookup ", host, ": no such host"));
    }
  }

  std::string last_error;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    auto acc = std::make_unique<tcp::acceptor>(io);
    acc->open(ep.protocol(), ec);
    if (ec) {
      last_error = text::Cat("listen tcp ", text, ": socket: ", ErrorText(ec));
      if (wildcard && i == 0) continue;  // no IPv6 here: fall back to IPv4
      return Fail(last_error);
    }
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6()) acc->set_option(asio::ip::v6_only(!dual), ec);
    acc->bind(ep, ec);
    if (ec) {
      last_error = text::Cat("listen tcp ", text, ": bind: ", ErrorText(ec));
      if (wildcard && i == 0 && ec != asio::error::address_in_use &&
          ec != asio::error::access_denied) {
        continue;
      }
      return Fail(last_error);
    }
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(text::Cat("listen tcp ", text, ": listen: ", ErrorText(ec)));
    addr_ = EndpointText(acc->local_endpoint(ec));
    acceptor_ = std::move(acc);
    return Ok();
  }
  return Fail(last_error);
}

void Listener::StartAccepting() {
  if (acceptor_ && acceptor_->is_open()) doAccept();
}

void Listener::Close() {
  if (!acceptor_) return;
  boost::system::error_code ec;
  acceptor_->close(ec);
  retry_.reset();
}

void Listener::Reset() {
  retry_.reset();
  acceptor_.reset();
}

void Listener::doAccept() {
  Loop& loop = *core_.loops[next_loop_];
  next_loop_ = (next_loop_ + 1) % core_.loops.size();
  acceptor_->async_accept(loop.io(), [this, &loop](const boost::system::error_code& ec,
                                                   tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_ || !acceptor_->is_open()) return;
    if (ec) {
      // Running out of descriptors or buffers passes; keep accepting after a pause.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec.value() == ENFILE) {
        backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
        log::Error("http: accept error, retrying", {{"error", ErrorText(ec)}, {"delay", backoff_}});
        retry_ = std::make_unique<asio::steady_timer>(core_.loops[0]->io(), backoff_);
        retry_->async_wait([this](const boost::system::error_code& e) {
          if (!e && acceptor_ && acceptor_->is_open()) doAccept();
        });
        return;
      }
      MutexLock lock(core_.mu);
      core_.serve_error = Error(text::Cat("accept tcp ", addr_, ": ", ErrorText(ec)));
      core_.cv.notify_all();
      return;
    }
    backoff_ = std::chrono::milliseconds(0);
    onAccepted(loop, std::move(socket));
    doAccept();
  });
}

// Over a limit: closed at once, before it costs more than the descriptor it had (and
// counted first, so that whoever sees the close finds it counted).
void Listener::refuse(tcp::socket& socket) {
  if (core_.opts.on_connection_refused) core_.opts.on_connection_refused();
  boost::system::error_code ec;
  socket.close(ec);
}

// Whether there is room for one more connection, making it when the server is full: the
// connection that has waited longest for a request is closed, else the new one may take a
// probe slot (kProbeOnly) if its address holds no other connection (so that those who
// filled the server cannot take the probes' slots too), else there is none.
Listener::Room Listener::makeRoom(bool address_holds_others) {
  const std::size_t cap = core_.opts.max_connections;
  if (cap == 0) return Room::kYes;
  const std::size_t probe_slots = std::min(core_.opts.probe_slots, cap - 1);
  const std::size_t count = core_.conn_count.load();
  if (count < cap - probe_slots) return Room::kYes;
  std::shared_ptr<Connection> oldest;
  if (core_.admission.idle.ClaimOldest(oldest)) {
    // Counted until its own loop has closed it, a moment from now.
    if (oldest) {
      Loop& at = oldest->loop();
      asio::post(at.io(), [c = std::move(oldest)] { c->Close(); });
    }
    return Room::kYes;
  }
  return count < cap && !address_holds_others ? Room::kProbeOnly : Room::kNo;
}

void Listener::onAccepted(Loop& loop, tcp::socket socket) {
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) {  // gone already
    socket.close(ec);
    return;
  }
  Admitted admitted;
  admitted.address = AddressKeyOf(remote.address());
  const std::size_t per_address = core_.opts.max_connections_per_address;
  std::size_t held = 0;
  if (per_address != 0) {
    if (!core_.admission.per_address.Acquire(admitted.address, per_address, &held)) {
      refuse(socket);
      return;
    }
    admitted.address_counted = true;
  }
  const Room room = makeRoom(held > 0);
  if (room == Room::kNo) {
    if (admitted.address_counted) core_.admission.per_address.Release(admitted.address);
    refuse(socket);
    return;
  }
  admitted.probe_only = room == Room::kProbeOnly;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  core_.conn_count.fetch_add(1);
  auto conn = std::make_shared<Connection>(core_, loop, std::move(socket), remote, admitted);
  asio::post(loop.io(), [conn = std::move(conn)] { conn->Start(); });
}

}  // namespace vek::net
