// Loopback HTTP(S) peers for tests (see tls_server.h). The HTTPS server is deliberately
// simple and synchronous: a thread per connection, whole requests, answers sent as written.
#include <utility>  // before Asio: its headers use std::exchange without including it

#include "support/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/text.h"
#include "net/wire.h"
#include "support/recorder.h"

namespace vek::testsupport {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// ---- PKI ---------------------------------------------------------------------------------

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

CertPtr makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                 const std::vector<std::pair<int, std::string>>& exts) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vek tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509_set_pubkey(cert.get(), key);
  for (const auto& [nid, value] : exts) {
    if (!addExt(cert.get(), signer, nid, value)) return nullptr;
  }
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return nullptr;
  }
  return cert;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  std::string out = bioText(bio);
  BIO_free(bio);
  return out;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::string out = bioText(bio);
  BIO_free(bio);
  return out;
}

bool writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  return static_cast<bool>(f);
}

}  // namespace

// ---- TestPki -------------------------------------------------------------------------------

Result<std::unique_ptr<TestPki>> TestPki::Make(const std::vector<std::string>& dns_names) {
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key) return Fail("test pki: key generation failed");
  CertPtr ca = makeCert(ca_key.get(), "vek test CA", nullptr, nullptr,
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}});
  if (!ca) return Fail("test pki: CA certificate failed");
  std::string san;
  for (const std::string& name : dns_names) san += "DNS:" + name + ",";
  san += "IP:127.0.0.1,IP:::1";
  std::string cn = dns_names.empty() ? std::string("localhost") : dns_names.front();
  CertPtr leaf = makeCert(leaf_key.get(), cn, ca.get(), ca_key.get(),
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_subject_alt_name, san},
                           {NID_authority_key_identifier, "keyid:always"}});
  if (!leaf) return Fail("test pki: server certificate failed");

  std::unique_ptr<TestPki> pki(new TestPki());
  char tmpl[] = "/tmp/vek-pki-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Fail(text::Cat("test pki: mkdtemp: ", std::strerror(errno)));
  pki->dir_ = tmpl;
  pki->ca_pem_ = certPem(ca.get());
  pki->cert_pem_ = certPem(leaf.get());
  pki->key_pem_ = keyPem(leaf_key.get());
  pki->ca_file_ = pki->dir_ + "/ca.pem";
  pki->cert_file_ = pki->dir_ + "/server.pem";
  pki->key_file_ = pki->dir_ + "/server.key";
  if (!writeFile(pki->ca_file_, pki->ca_pem_) || !writeFile(pki->cert_file_, pki->cert_pem_) ||
      !writeFile(pki->key_file_, pki->key_pem_)) {
    return Fail("test pki: cannot write PEM files");
  }
  return pki;
}

TestPki::~TestPki() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// ---- dialing -------------------------------------------------------------------------------

Result<int> DialTcp(std::string_view ip, std::uint16_t port) {
  std::string host(ip);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return Fail(text::Cat("dial tcp: invalid address ", text::Quote(host)));
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(text::Cat("dial tcp: socket: ", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(text::Cat("dial tcp ", host, ":", port, ": connect: ", std::strerror(err)));
  }
  return fd;
}

std::function<Result<int>(const Context&, std::string_view, std::uint16_t)> DialLoopback(
    std::uint16_t port) {
  return [port](const Context&, std::string_view, std::uint16_t) {
    return DialTcp("127.0.0.1", port);
  };
}

// ---- TestHttpServer --------------------------------------------------------------------------

struct TestHttpServer::Impl {
  net::Handler handler;
  bool tls = false;
  std::unique_ptr<TestPki> pki;
  std::optional<ssl::context> ssl_ctx;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  Context ctx = Context::Background();
  Context::CancelFunc cancel;

  std::mutex mu;
  bool stopping = false;
  std::list<int> open_fds;  // connection sockets, to cut them on stop
  std::vector<std::thread> threads;
  std::thread accept_thread;
  std::atomic<int> connections{0};
  std::atomic<int> requests{0};

  void acceptLoop();
  template <class Stream>
  void serve(Stream& stream, int fd);
  void connection(tcp::socket sock);
};

void TestHttpServer::Impl::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock(io);
    acceptor->accept(sock, ec);
    if (ec) {
      std::lock_guard lock(mu);
      if (stopping) return;
      continue;
    }
    connections.fetch_add(1);
    std::lock_guard lock(mu);
    if (stopping) return;
    threads.emplace_back([this, s = std::move(sock)]() mutable { connection(std::move(s)); });
  }
}

void TestHttpServer::Impl::connection(tcp::socket sock) {
  int fd = sock.native_handle();
  std::list<int>::iterator it;
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    it = open_fds.insert(open_fds.end(), fd);
  }
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  if (tls) {
    ssl::stream<tcp::socket> stream(std::move(sock), *ssl_ctx);
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) {
      serve(stream, fd);
      SSL_shutdown(stream.native_handle());  // send close_notify; do not wait for the peer's
    }
    std::lock_guard lock(mu);
    open_fds.erase(it);
    stream.next_layer().close(ec);
  } else {
    serve(sock, fd);
    std::lock_guard lock(mu);
    open_fds.erase(it);
    sock.close(ec);
  }
}

template <class Stream>
void TestHttpServer::Impl::serve(Stream& stream, int) {
  boost::beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64u << 20);
    parser.header_limit(1u << 20);
    boost::system::error_code ec;
    bhttp::read(stream, buf, parser, ec);
    if (ec) return;
    auto& msg = parser.get();

    net::Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    std::size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    req.version = msg.version();
    for (const auto& field : msg) {
      req.headers.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                      std::string_view(field.value().data(), field.value().size()));
    }
    req.ctx = ctx;
    req.remote_addr = "127.0.0.1:0";
    req.body = std::make_shared<StringBodySource>(std::move(msg.body()));

    ResponseRecorder w;
    try {
      handler(w, req);
    } catch (...) {
      return;
    }
    requests.fetch_add(1);
    int status = w.code == 0 ? 200 : w.code;
    const net::Headers& headers = w.Header();  // as set by the handler, written or not
    bool own_length = headers.Has("Content-Length");
    bool close = w.close_after || own_length || !msg.keep_alive();
    std::string out = text::Cat("HTTP/1.1 ", status, " ", net::wire::ReasonPhrase(status), "\r\n");
    for (const auto& [name, value] : headers.All()) out += name + ": " + value + "\r\n";
    if (!own_length && status != 204 && status != 304) {
      out += text::Cat("Content-Length: ", w.body.size(), "\r\n");
    }
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (req.method != "HEAD") out += w.body;
    asio::write(stream, asio::buffer(out), ec);
    if (ec || close) return;
  }
}

TestHttpServer::TestHttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<TestHttpServer>> TestHttpServer::Start(net::Handler handler,
                                                              Options options) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->tls = options.tls;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  impl->ctx = ctx;
  impl->cancel = cancel;
  if (impl->tls) {
    auto pki = TestPki::Make(options.dns_names);
    if (!pki) return std::unexpected(pki.error());
    impl->pki = std::move(*pki);
    try {
      impl->ssl_ctx.emplace(ssl::context::tls_server);
      impl->ssl_ctx->use_certificate_chain(asio::buffer(impl->pki->CertPem()));
      impl->ssl_ctx->use_private_key(asio::buffer(impl->pki->KeyPem()), ssl::context::pem);
    } catch (const std::exception& e) {
      return Fail(text::Cat("test server: TLS setup: ", e.what()));
    }
  }
  boost::system::error_code ec;
  impl->acceptor.emplace(impl->io);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor->open(ep.protocol(), ec);
  if (!ec) impl->acceptor->bind(ep, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(text::Cat("test server: listen: ", ec.message()));
  impl->port = impl->acceptor->local_endpoint().port();
  Impl* raw = impl.get();
  impl->accept_thread = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<TestHttpServer>(new TestHttpServer(std::move(impl)));
}

TestHttpServer::~TestHttpServer() {
  Impl& im = *impl_;
  im.cancel();
  {
    std::lock_guard lock(im.mu);
    im.stopping = true;
    for (int fd : im.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes the blocking accept.
  ::shutdown(im.acceptor->native_handle(), SHUT_RDWR);
  im.accept_thread.join();
  boost::system::error_code ec;
  im.acceptor->close(ec);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(im.mu);
    threads.swap(im.threads);
  }
  for (auto& t : threads) t.join();
}

std::uint16_t TestHttpServer::Port() const { return impl_->port; }
bool TestHttpServer::Tls() const { return impl_->tls; }
std::string TestHttpServer::CAFile() const { return impl_->pki ? impl_->pki->CAFile() : ""; }
int TestHttpServer::Connections() const { return impl_->connections.load(); }
int TestHttpServer::Requests() const { return impl_->requests.load(); }

std::string TestHttpServer::URL(std::string_view host, std::string_view path) const {
  return text::Cat(impl_->tls ? "https://" : "http://", host, ":", impl_->port, path);
}

std::string TestHttpServer::DefaultPortURL(std::string_view host, std::string_view path) const {
  return text::Cat(impl_->tls ? "https://" : "http://", host, path);
}

// ---- ServerThread --------------------------------------------------------------------------

Result<std::unique_ptr<ServerThread>> ServerThread::Start(net::Handler handler,
                                                          net::ServerOptions options) {
  std::unique_ptr<ServerThread> st(new ServerThread());
  st->server_ = std::make_unique<net::Server>(std::move(handler), options);
  if (auto s = st->server_->Listen("127.0.0.1:0"); !s) return std::unexpected(s.error());
  st->addr_ = st->server_->Addr();
  ServerThread* raw = st.get();
  st->thread_ = std::thread([raw] { raw->result_ = raw->server_->Serve(); });
  return st;
}

ServerThread::~ServerThread() {
  if (server_) server_->Close();
  if (thread_.joinable()) thread_.join();
}

std::uint16_t ServerThread::Port() const {
  return static_cast<std::uint16_t>(std::stoi(addr_.substr(addr_.rfind(':') + 1)));
}

Status ServerThread::Wait() {
  if (thread_.joinable()) thread_.join();
  return result_.value_or(Status());
}

}  // namespace vek::testsupport
