// Resolution of issuer DIDs: the key cache, coalescing of concurrent resolutions, the
// per-DID circuit breaker and the guarded did:web fetch.
#include "resolver/resolver.h"

#include <condition_variable>
#include <exception>
#include <fstream>
#include <limits>

#include "base/ascii.h"
#include "base/log.h"
#include "base/text.h"
#include "metrics/metrics.h"
#include "net/hostport.h"
#include "net/http_client.h"
#include "resolver/testing.h"

namespace vek::resolver {
namespace {

constexpr std::size_t kCircuitStatesCapacity = 10000;
constexpr std::size_t kMaxDocumentBytes = 1048576;
constexpr std::string_view kDidWebPrefix = "did:web:";

// time + d without overflowing: very long lifetimes and cool-downs mean "for ever".
Resolver::Clock::time_point addSaturating(Resolver::Clock::time_point t,
                                          std::chrono::nanoseconds d) {
  using TP = Resolver::Clock::time_point;
  auto since = t.time_since_epoch();
  if (d.count() > 0 && since > TP::duration::max() - d) return TP::max();
  if (d.count() < 0 && since < TP::duration::min() - d) return TP::min();
  return t + std::chrono::duration_cast<TP::duration>(d);
}

// --- the document address --------------------------------------------------------

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool hostCharAllowed(unsigned char c) {
  if (c >= 0x80) return true;  // bytes of international names
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

struct documentURL {
  std::string hostname;  // without port and without the brackets of an IPv6 literal
};

// Reads the parts of the https address that the guard needs, refusing what a URL parser
// would refuse in the authority (control bytes, bad escapes, foreign characters, bad ports).
Result<documentURL> parseDocumentURL(std::string_view raw) {
  auto fail = [&](std::string_view why) {
    return Fail(text::Cat("parse ", text::Quote(raw), ": ", why));
  };
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail("invalid control character in URL");
  }
  constexpr std::string_view kScheme = "https://";
  std::string_view rest = raw.substr(0, raw.find('#'));
  if (!rest.starts_with(kScheme)) return fail("missing https scheme");
  rest.remove_prefix(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  std::size_t at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);

  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view colon_port = hostport.substr(close + 1);
    if (!validOptionalPort(colon_port)) {
      return fail(text::Cat("invalid port ", text::Quote(colon_port), " after host"));
    }
  } else if (std::size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = hostport.substr(colon);
    if (!validOptionalPort(colon_port)) {
      return fail(text::Cat("invalid port ", text::Quote(colon_port), " after host"));
    }
  }

  std::string host;
  for (std::size_t i = 0; i < hostport.size(); ++i) {
    char c = hostport[i];
    if (c == '%') {
      // Only non-ASCII bytes and "%" itself may be escaped in a host name.
      std::string_view esc = hostport.substr(i, 3);
      const int hi = esc.size() < 3 ? -1 : ascii::HexValue(esc[1]);
      const int lo = esc.size() < 3 ? -1 : ascii::HexValue(esc[2]);
      if (hi < 0 || lo < 0 || (hi < 8 && esc != "%25")) {
        return fail("invalid URL escape " + text::Quote(esc));
      }
      host.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
      continue;
    }
    if (!hostCharAllowed(static_cast<unsigned char>(c))) {
      return fail("invalid character " + text::Quote(std::string_view(&c, 1)) + " in host name");
    }
    host.push_back(c);
  }

  std::string_view name = host;
  if (std::size_t colon = name.rfind(':');
      colon != std::string_view::npos && validOptionalPort(name.substr(colon))) {
    name = name.substr(0, colon);
  }
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  return documentURL{std::string(name)};
}

// A CA file that curl could not use would fail every did:web fetch: it is checked at start.
Status checkCAFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(text::Cat("cannot read ", text::Quote(path)));
  std::string head(1 << 20, '\0');  // a certificate begins within any sane bundle's first MiB
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (head.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Fail(text::Cat(text::Quote(path), " holds no PEM certificate"));
  }
  return Ok();
}

// The identifiers the key decoder takes (itself failing "did:key:z" with nothing after it).
bool isDidKey(std::string_view did) { return did.starts_with("did:key:z"); }

std::string didMethod(std::string_view did) {
  std::size_t first = did.find(':');
  if (first == std::string_view::npos) return "unknown";
  std::string_view rest = did.substr(first + 1);
  return std::string(rest.substr(0, rest.find(':')));
}

// A did:web resolution that failed, by a reason from a closed set.
void countDidWebFailure(std::string_view reason) {
  metrics::DidWebFailures.WithLabelValues({reason}).Inc();
}

}  // namespace

// --- in-flight resolutions ---------------------------------------------------------

struct Resolver::inflightEntry {
  Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  Result<PublicKey> res GUARDED_BY(mu) = std::unexpected(Error("unresolved"));

  void complete(Result<PublicKey> r) {
    {
      MutexLock lock(mu);
      res = std::move(r);
      done = true;
    }
    cv.notify_all();
  }
};

// --- circuit breaker ---------------------------------------------------------------

struct Resolver::circuitState {
  Mutex mu;
  std::int64_t failures GUARDED_BY(mu) = 0;                   // consecutive failures
  std::optional<Clock::time_point> openUntil GUARDED_BY(mu);  // empty: not open

  bool isOpen(Clock::time_point now) {
    MutexLock lock(mu);
    if (!openUntil) return false;
    if (!(now > *openUntil)) return true;
    openUntil.reset();  // half-open: the failure count stays
    return false;
  }

  void recordFailure(std::int64_t threshold, std::chrono::nanoseconds cooldown,
                     Clock::time_point now) {
    std::int64_t count = 0;
    {
      MutexLock lock(mu);
      if (failures < std::numeric_limits<std::int64_t>::max()) ++failures;
      count = failures;
      if (failures < threshold) return;
      openUntil = addSaturating(now, cooldown);
    }
    log::Warn("did:web circuit opened", {{"consecutive_failures", count}});
  }

  void recordSuccess() {
    MutexLock lock(mu);
    failures = 0;
    openUntil.reset();
  }

  // As the metrics name it, without changing anything (isOpen clears an ended cool-down).
  std::string_view stateAt(Clock::time_point now, std::int64_t threshold) {
    MutexLock lock(mu);
    if (openUntil && !(now > *openUntil)) return "open";
    return failures >= threshold ? "half_open" : "closed";
  }
};

// --- construction ------------------------------------------------------------------

Resolver::Resolver(std::size_t cacheSize, std::chrono::nanoseconds ttl, std::vector<IPNet> admitted,
                   const std::string& ca_file, const TestOptions* test)
    : cache_(cacheSize), ttl_(ttl), circuitStates_(kCircuitStatesCapacity) {
  now_ = test != nullptr && test->now ? test->now : [] { return Clock::now(); };
  hooks_.admitted = std::move(admitted);
  FetchTimeouts timeouts;
  if (test != nullptr) {
    hooks_.lookup = test->lookup;
    hooks_.connect_to = test->connect_to;
    on_join_ = test->on_join;
    if (test->timeouts) timeouts = *test->timeouts;
  }
  hooks_.connect_timeout = timeouts.connect;
  hooks_.lookup_timeout = timeouts.total;

  net::ClientOptions opts;
  opts.connect_timeout = timeouts.connect;
  opts.tls_handshake_timeout = timeouts.tls_handshake;
  opts.response_header_timeout = timeouts.response_header;
  opts.total_timeout = timeouts.total;
  opts.idle_conn_timeout = std::chrono::seconds(30);
  opts.max_idle_conns = 10;
  opts.follow_redirects = false;
  opts.redirect_error = [](std::string_view target_host) {
    return text::Cat("did:web: redirects not allowed (to ", target_host, ")");
  };
  // Every connection the client opens goes through the guard.
  opts.dial = [hooks = hooks_](const Context& ctx, std::string_view host, std::uint16_t port) {
    std::string_view bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
      bare = bare.substr(1, bare.size() - 2);
    }
    return safeDialContext(ctx, net::JoinHostPort(bare, port), hooks);
  };
  opts.ca_file = test != nullptr && !test->ca_file.empty() ? test->ca_file : ca_file;
  httpClient_ = std::make_unique<net::HttpClient>(std::move(opts));
}

Resolver::~Resolver() = default;

Result<std::shared_ptr<Resolver>> NewResolver(std::int64_t cacheSize, std::chrono::nanoseconds ttl,
                                              std::int64_t threshold,
                                              std::chrono::nanoseconds cooldown,
                                              const DidWebSettings& web, const TestOptions* test) {
  if (cacheSize <= 0) {
    return Fail("resolver: failed to create LRU cache: must provide a positive size");
  }
  auto admitted = ParseAdmittedRanges(web.private_ranges);
  if (!admitted) return FailWrap("resolver: DID_WEB_PRIVATE_RANGES", admitted.error());
  if (!web.ca_file.empty()) {
    if (auto st = checkCAFile(web.ca_file); !st) {
      return FailWrap("resolver: DID_WEB_CA_FILE", st.error());
    }
  }
  std::shared_ptr<Resolver> r;
  try {
    r.reset(new Resolver(static_cast<std::size_t>(cacheSize), ttl, std::move(*admitted),
                         web.ca_file, test));
  } catch (const std::bad_alloc& e) {
    return Fail(text::Cat("resolver: failed to create LRU cache: ", e.what()));
  } catch (const std::length_error& e) {
    return Fail(text::Cat("resolver: failed to create LRU cache: ", e.what()));
  }
  r->cbThreshold_ = threshold;
  r->cbCooldown_ = cooldown;
  r->admitted_text_ = web.private_ranges;
  r->breakers_gauge_ = metrics::CircuitBreakers.Add(
      [raw = r.get()](const metrics::GaugeFuncVec::Emit& emit) { raw->reportBreakers(emit); });
  return r;
}

Result<std::shared_ptr<Resolver>> New(std::int64_t cacheSize, std::chrono::nanoseconds ttl) {
  return NewResolver(cacheSize, ttl, 5, std::chrono::seconds(60), {}, nullptr);
}

Result<std::shared_ptr<Resolver>> NewWithCircuitBreaker(std::int64_t cacheSize,
                                                        std::chrono::nanoseconds ttl,
                                                        std::int64_t threshold,
                                                        std::chrono::nanoseconds cooldown) {
  return NewResolver(cacheSize, ttl, threshold, cooldown, {}, nullptr);
}

Result<std::shared_ptr<Resolver>> NewWithCircuitBreaker(std::int64_t cacheSize,
                                                        std::chrono::nanoseconds ttl,
                                                        std::int64_t threshold,
                                                        std::chrono::nanoseconds cooldown,
                                                        const DidWebSettings& web) {
  return NewResolver(cacheSize, ttl, threshold, cooldown, web, nullptr);
}

// --- resolution --------------------------------------------------------------------

Result<PublicKey> Resolver::Resolve(const Context& ctx, std::string_view did) {
  // Refused before it can take a place in the cache, the in-flight map or the breaker, or
  // reach a log record or the network.
  if (did.starts_with(kDidWebPrefix) && did.size() > kMaxDidWebBytes) {
    return Fail(text::Cat("did:web identifier too long: ", did.size(), " bytes, at most ",
                          kMaxDidWebBytes, " allowed"));
  }
  // A did:key carries its key: decoding it is bounded work that waits on nothing and costs
  // less than a cache look-up and insertion. Kept out of the cache, identifiers that anyone
  // can mint by the million cannot push out the keys of did:web documents, which cost a
  // fetch each.
  if (isDidKey(did)) return resolveDidKey(did);
  {
    MutexLock lock(cacheMu_);
    if (cacheEntry* e = cache_.Get(did)) {
      if (now_() < e->expiry) return e->key;
      cache_.Remove(did);
    }
  }

  std::shared_ptr<inflightEntry> entry;
  bool leader = false;
  {
    MutexLock lock(inflightMu_);
    if (auto it = inflight_.find(did); it != inflight_.end()) {
      entry = it->second;
    } else {
      entry = std::make_shared<inflightEntry>();
      inflight_.emplace(std::string(did), entry);
      leader = true;
    }
  }
  if (!leader) {
    if (on_join_) on_join_();
    return waitInflight(ctx, entry);
  }

  // Waiters must never be left hanging, even if the resolution throws.
  struct finisher {
    Resolver& self;
    std::string_view did;
    inflightEntry& entry;
    bool completed = false;
    ~finisher() {
      if (!completed) entry.complete(std::unexpected(Error("resolution aborted")));
      MutexLock lock(self.inflightMu_);
      if (auto it = self.inflight_.find(did); it != self.inflight_.end()) self.inflight_.erase(it);
    }
  };
  Result<PublicKey> res = std::unexpected(Error("unresolved"));
  {
    finisher fin{*this, did, *entry};
    res = resolveUncached(ctx, did);
    entry->complete(res);
    fin.completed = true;
  }
  if (res) {
    MutexLock lock(cacheMu_);
    cache_.Add(std::string(did), cacheEntry{*res, addSaturating(now_(), ttl_)});
  }
  return res;
}

Result<PublicKey> Resolver::waitInflight(const Context& ctx,
                                         const std::shared_ptr<inflightEntry>& entry) {
  // The callback holds the entry: a cancellation may still be running it after we left.
  Context::Subscription sub = ctx.OnCancel([entry] {
    MutexLock lock(entry->mu);
    entry->cv.notify_all();
  });
  auto deadline = ctx.Deadline();
  MutexLock lock(entry->mu);
  while (!entry->done) {
    if (auto err = ctx.Err()) return std::unexpected(*err);
    if (deadline) {
      lock.WaitUntil(entry->cv, *deadline);
    } else {
      lock.Wait(entry->cv);
    }
  }
  return entry->res;
}

Result<PublicKey> Resolver::resolveUncached(const Context& ctx, std::string_view did) {
  if (isDidKey(did)) return resolveDidKey(did);
  if (did.starts_with(kDidWebPrefix)) return resolveDidWeb(ctx, did);
  return Fail("unsupported DID method: " + text::Quote(didMethod(did)));
}

std::shared_ptr<Resolver::circuitState> Resolver::findCircuitState(std::string_view did) {
  MutexLock lock(circuitMu_);
  if (auto* s = circuitStates_.Get(did)) return *s;
  return nullptr;
}

std::shared_ptr<Resolver::circuitState> Resolver::getCircuitState(std::string_view did) {
  MutexLock lock(circuitMu_);
  if (auto* s = circuitStates_.Get(did)) return *s;
  auto state = std::make_shared<circuitState>();
  circuitStates_.Add(std::string(did), state);
  return state;
}

// The refusal names the address and, when the setting could admit it, the value that
// would: an operator who runs did:web hosts on a private network learns what to set. The
// logger cuts every value to its bound, so a long DID or host costs no more than any other.
void Resolver::logRefusal(std::string_view did, std::string_view host, const IPAddr& ip) const {
  bool admissible = false;
  for (const IPNet& block : privateRanges()) admissible = admissible || block.Contains(ip);
  if (!admissible) {
    log::Warn("did:web SSRF blocked", {{"did", did}, {"host", host}, {"address", ip.String()}});
    return;
  }
  std::string admit_with =
      text::Cat("DID_WEB_PRIVATE_RANGES=", admitted_text_, admitted_text_.empty() ? "" : ",",
                ip.String(), ip.IsV4() ? "/32" : "/128");
  log::Warn("did:web SSRF blocked",
            {{"did", did}, {"host", host}, {"address", ip.String()}, {"admit_with", admit_with}});
}

void Resolver::reportBreakers(const metrics::GaugeFuncVec::Emit& emit) {
  // The states are copied out so that resolutions wait on the cache's lock only for the copy.
  std::vector<std::shared_ptr<circuitState>> states;
  {
    MutexLock lock(circuitMu_);
    states.reserve(circuitStates_.Len());
    circuitStates_.ForEach(
        [&](const std::string&, const std::shared_ptr<circuitState>& s) { states.push_back(s); });
  }
  const auto now = now_();
  double open = 0, half_open = 0, closed = 0;
  for (const auto& s : states) {
    std::string_view state = s->stateAt(now, cbThreshold_);
    (state == "open" ? open : state == "half_open" ? half_open : closed) += 1;
  }
  emit({"open"}, open);
  emit({"half_open"}, half_open);
  emit({"closed"}, closed);
}

void Resolver::recordFailure(std::string_view did) {
  getCircuitState(did)->recordFailure(cbThreshold_, cbCooldown_, now_());
}

Result<PublicKey> Resolver::resolveDidWeb(const Context& ctx, std::string_view did) {
  auto url = didWebDocumentURL(did);
  if (!url) {
    countDidWebFailure("malformed");
    return std::unexpected(url.error());
  }

  // Only a look-up: a state is made by a failure that reached the network, so identifiers
  // that never get that far (malformed, refused by the guard) leave nothing behind.
  if (auto state = findCircuitState(did); state && state->isOpen(now_())) {
    countDidWebFailure("circuit_open");
    return Fail(text::Cat("did:web circuit open for ", text::Quote(did),
                          " \u2014 endpoint was recently unreachable"));
  }

  auto parsed = parseDocumentURL(*url);
  if (!parsed) {
    countDidWebFailure("url");
    return FailWrap("did:web URL parse failed", parsed.error());
  }

  auto refused = firstRefusedAddress(ctx, parsed->hostname, hooks_);
  if (!refused) {
    countDidWebFailure("lookup");
    return FailWrap("did:web SSRF check failed", refused.error());
  }
  if (*refused) {
    countDidWebFailure("private_address");
    logRefusal(did, parsed->hostname, **refused);
    return Fail(text::Cat("did:web host ", text::Quote(parsed->hostname),
                          " resolves to a private or reserved address"));
  }

  // From here on the document host is asked: what it answers is the breaker's business.
  net::ClientRequest req;
  req.method = "GET";
  req.url = *url;
  // Only a 200 answer's body is read: another status fails without waiting for it.
  req.want_body = [](int status, const net::Headers&) { return status == 200; };
  auto resp = httpClient_->Do(ctx, req, kMaxDocumentBytes);
  if (!resp) {
    countDidWebFailure("fetch");
    recordFailure(did);
    return FailWrap(text::Cat("did:web fetch failed for ", *url), resp.error());
  }
  if (resp->status != 200) {
    countDidWebFailure("status");
    recordFailure(did);
    return Fail(text::Cat("did:web fetch failed: HTTP ", resp->status, " from ", *url));
  }
  if (resp->body_error) {
    countDidWebFailure("read");
    recordFailure(did);
    return FailWrap("did:web document read failed", *resp->body_error);
  }
  if (resp->body.size() > kMaxDocumentBytes) {
    countDidWebFailure("too_large");
    recordFailure(did);
    return Fail(text::Cat("did:web document exceeds ", kMaxDocumentBytes, " byte limit"));
  }

  auto key = extractEd25519FromDIDDocument(resp->body);
  if (!key) {
    countDidWebFailure("document");
    recordFailure(did);
    return std::unexpected(key.error());
  }
  if (auto state = findCircuitState(did)) state->recordSuccess();
  log::Debug("did:web resolved", {{"did", did}, {"url", *url}});
  return *key;
}

}  // namespace vek::resolver
