// The rate limiter: token buckets, the per-address cache and the wrapping handler.
#include "middleware/rate_limiter.h"

#include <arpa/inet.h>

#include <climits>
#include <cmath>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "net/hostport.h"

namespace vek::middleware {

namespace {

constexpr std::string_view kTooManyBody =
    R"({"detail":"Too many requests. Retry after 1 second.","error":"RATE_LIMIT_EXCEEDED"})";

// A refusal's record has the attributes ip and path; "suppressed" follows only when
// refusals were left out of the log since the previous record, so the first record of a
// second has the same shape as without thinning.
void logRefusal(std::string_view msg, std::string_view ip, std::string_view path,
                std::uint64_t left_out) {
  if (left_out == 0) {
    log::Warn(msg, {{"ip", ip}, {"path", path}});
  } else {
    log::Warn(msg, {{"ip", ip}, {"path", path}, {"suppressed", left_out}});
  }
}

// White space as the Unicode White_Space property has it.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto rune = text::DecodeRune(s, 0);
    if (!isSpace(rune.r)) break;
    s.remove_prefix(rune.size);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      --start;
    }
    auto rune = text::DecodeRune(s, start);
    if (rune.size != s.size() - start || !isSpace(rune.r)) break;
    s.remove_suffix(rune.size);
  }
  return s;
}

// A textual IPv4 or IPv6 address with no port and no zone.
bool isIPLiteral(std::string_view s) {
  char buf[INET6_ADDRSTRLEN + 1];
  if (s.empty() || s.size() >= sizeof buf) return false;
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  unsigned char addr[16];
  return inet_pton(AF_INET, buf, addr) == 1 || inet_pton(AF_INET6, buf, addr) == 1;
}

}  // namespace

bool TokenBucket::Allow(SteadyClock::time_point now) {
  MutexLock lock(mu_);
  double tokens = tokens_;
  if (rate_ > 0 && now > last_) {
    tokens += std::chrono::duration<double>(now - last_).count() * rate_;
    if (!(tokens <= capacity_)) tokens = capacity_;
  }
  if (tokens < 1) return false;
  tokens_ = tokens - 1;
  if (now > last_) last_ = now;
  return true;
}

int BucketCapacity(double rate, double factor) {
  double c = rate * factor;
  if (!(c >= 1)) return 1;  // NaN, zero, negative and fractions below one
  if (c >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(c);
}

std::optional<std::uint64_t> RefusalLog::Admit(SteadyClock::time_point now, TokenBucket& records) {
  MutexLock lock(mu_);
  if ((last_ && now - *last_ < std::chrono::seconds(1)) || !records.Allow(now)) {
    ++left_out_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(left_out_, 0);
}

RateLimiter::RateLimiter(double perIPRPS, double globalRPS, bool trustProxy, SteadyNowFunc now)
    : nowFunc_(now ? std::move(now) : SteadyNowFunc([] { return SteadyClock::now(); })),
      global_(globalRPS, BucketCapacity(globalRPS, 2), nowFunc_()),
      refusalRecords_(kRefusalRecordsPerSecond, BucketCapacity(kRefusalRecordsPerSecond, 1),
                      nowFunc_()),
      perIP_(kPerIPCacheSize),
      perIPRate_(perIPRPS),
      trustProxy_(trustProxy) {}

std::unique_ptr<RateLimiter> NewRateLimiter(double perIPRPS, double globalRPS, bool trustProxy) {
  return std::make_unique<RateLimiter>(perIPRPS, globalRPS, trustProxy);
}

std::shared_ptr<RateLimiter::IPState> RateLimiter::getOrCreateIPState(std::string_view ip) {
  MutexLock lock(perIPMu_);
  if (auto* s = perIP_.Get(ip)) return *s;
  auto s = std::make_shared<IPState>(perIPRate_, BucketCapacity(perIPRate_, 1), nowFunc_());
  perIP_.Add(std::string(ip), s);
  return s;
}

std::shared_ptr<TokenBucket> RateLimiter::getOrCreateIPLimiter(std::string_view ip) {
  auto s = getOrCreateIPState(ip);
  return std::shared_ptr<TokenBucket>(s, &s->bucket);
}

std::size_t RateLimiter::TrackedAddresses() const {
  MutexLock lock(perIPMu_);
  return perIP_.Len();
}

net::Handler RateLimiter::Middleware(net::Handler next) {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/healthz" || r.path == "/readyz") {
      next(w, r);
      return;
    }
    std::string_view ip = clientIP(r, trustProxy_);
    // One clock reading serves both buckets: the request arrives at one instant.
    const auto now = nowFunc_();
    auto state = getOrCreateIPState(ip);
    if (!state->bucket.Allow(now)) {
      if (auto left_out = state->perIPRefusals.Admit(now, refusalRecords_)) {
        logRefusal("per-IP rate limit exceeded", ip, r.path, *left_out);
      }
      rejectTooManyRequests(w);
      return;
    }
    if (!global_.Allow(now)) {
      if (auto left_out = state->globalRefusals.Admit(now, refusalRecords_)) {
        logRefusal("global rate limit exceeded", ip, r.path, *left_out);
      }
      rejectTooManyRequests(w);
      return;
    }
    next(w, r);
  };
}

std::string_view clientIP(const net::Request& r, bool trustProxy) {
  if (trustProxy) {
    std::string_view xff = r.headers.Get("X-Forwarded-For");
    if (!xff.empty()) {
      auto comma = xff.rfind(',');
      std::string_view last =
          trimSpace(comma == std::string_view::npos ? xff : xff.substr(comma + 1));
      if (isIPLiteral(last)) return last;
    }
  }
  std::string_view remote = r.remote_addr;
  if (auto parts = net::SplitHostPort(remote)) return parts->host;
  return remote;
}

void rejectTooManyRequests(net::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Retry-After", "1");
  net::WriteJSON(w, 429, kTooManyBody);
}

}  // namespace vek::middleware
