// The status-list cache: fetch rules, the snapshot and its locks.
//
// Lock order: init_mu_ or refresh_mu_ (never both) before mu_; mu_ is never held across a
// fetch. A lookup of a fresh list takes mu_ shared once and does one bit test.
#include "revocation/status_cache.h"

#include <charconv>
#include <limits>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "metrics/metrics.h"

namespace vek::revocation {
namespace {

// A decimal 64-bit integer of 0 or more, or nothing.
std::optional<std::int64_t> parseContentLength(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  if (negative && v != 0) return std::nullopt;
  return v;
}

}  // namespace

StatusCache::StatusCache(std::string base_url, std::chrono::nanoseconds ttl, Options options)
    : ttl_(ttl), base_url_(std::move(base_url)), options_(std::move(options)), http_client_([&] {
        net::ClientOptions o;
        o.total_timeout = options_.client_timeout;
        o.follow_redirects = true;
        o.max_redirects = 10;
        return o;
      }()) {
  // The age of the snapshot, from the first successful fetch on.
  age_gauge_ = metrics::StatusListAge.Add([this](const metrics::GaugeFuncVec::Emit& emit) {
    ReaderLock lock(mu_);
    if (!has_snapshot_) return;
    emit({}, std::chrono::duration<double>(options_.now() - fetched_at_).count());
  });
}

std::shared_ptr<StatusCache> StatusCache::New(std::string base_url, std::chrono::nanoseconds ttl) {
  return New(std::move(base_url), ttl, Options{});
}

std::shared_ptr<StatusCache> StatusCache::New(std::string base_url, std::chrono::nanoseconds ttl,
                                              Options options) {
  if (!options.now) options.now = [] { return Clock::now(); };
  return std::make_shared<StatusCache>(std::move(base_url), ttl, std::move(options));
}

std::chrono::nanoseconds StatusCache::TTLFromSeconds(std::int64_t secs) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000000000;
  if (secs > kMax) return std::chrono::nanoseconds::max();
  if (secs < -kMax) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(secs);
}

Status StatusCache::WarmUp() { return ensureInitialSnapshot(); }

bool StatusCache::Ready() const { return snapshotPublished(); }

bool StatusCache::snapshotPublished() const {
  ReaderLock lock(mu_);
  return has_snapshot_;
}

Status StatusCache::ensureInitialSnapshot() {
  const std::uint64_t seen = init_attempts_.load();
  if (options_.on_queued) options_.on_queued();
  MutexLock init(init_mu_);
  if (snapshotPublished()) return Ok();
  // A fetch that failed while this caller waited for its turn answers for it too: with a
  // server that hangs, lookups queued behind a fetch wait out one time-out, not one each.
  if (init_attempts_.load() != seen && init_failure_) return Fail(*init_failure_);
  // Not bound to any request: a fetch that a request started outlives that request.
  Status st = refresh(Context::Background());
  init_failure_ = st ? std::nullopt : std::optional<Error>(st.error());
  init_attempts_.fetch_add(1);
  return st;
}

Status StatusCache::refresh(const Context& parent) {
  auto [ctx, cancel] = Context::WithTimeout(parent, options_.fetch_deadline);
  struct Release {
    Context::CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{cancel};

  const std::string& url = base_url_;
  // A URL that does not parse whole (a control character, a blank, a bad escape, a broken
  // host or port, a scheme other than http or https) never makes a request: that is a
  // fault of the setting, not of the server.
  if (auto parsed = net::ParseURL(url); !parsed) {
    return FailWrap(text::Cat("building request for ", url), parsed.error());
  }
  net::ClientRequest request;
  request.method = "GET";
  request.url = url;
  auto response = http_client_.Do(ctx, request, kMaxStatusListBytes);
  if (!response) return FailWrap(text::Cat("HTTP GET ", url), response.error());
  if (response->status != 200) {
    return Fail(text::Cat("HTTP GET ", url, " returned ", response->status));
  }
  if (response->body_error) {
    return FailWrap(text::Cat("status list from ", url, " truncated or unreadable"),
                    *response->body_error);
  }
  std::string& body = response->body;
  if (body.size() > kMaxStatusListBytes) {
    return Fail(
        text::Cat("status list from ", url, " exceeds ", kMaxStatusListBytes, " byte limit"));
  }
  if (body.empty()) return Fail(text::Cat("status list from ", url, " is empty"));
  if (response->headers.Has("Content-Length")) {
    auto declared = parseContentLength(response->headers.Get("Content-Length"));
    if (declared && static_cast<std::uint64_t>(*declared) != body.size()) {
      return Fail(text::Cat("status list from ", url, " truncated: Content-Length ", *declared,
                            ", read ", body.size(), " bytes"));
    }
  }

  // The old snapshot is released after the lock, and readers see one whole list or the other.
  std::string old;
  {
    WriterLock lock(mu_);
    old.swap(bitstring_);
    bitstring_ = std::move(body);
    fetched_at_ = options_.now();
    has_snapshot_ = true;
  }
  return Ok();
}

Result<bool> StatusCache::IsRevoked(const Context& ctx, std::uint64_t status_list_index) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  {
    const auto now = options_.now();
    ReaderLock lock(mu_);
    if (has_snapshot_ && now - fetched_at_ <= ttl_) return getBit(bitstring_, status_list_index);
  }

  if (!snapshotPublished()) {
    if (auto st = ensureInitialSnapshot(); !st) {
      return FailWrap("revocation: no valid status list snapshot available", st.error());
    }
  }
  auto stale = [&] {
    const auto now = options_.now();
    ReaderLock lock(mu_);
    return now - fetched_at_ > ttl_;
  };
  if (stale()) {
    const std::uint64_t seen = refresh_attempts_.load();
    if (options_.on_queued) options_.on_queued();
    MutexLock refreshing(refresh_mu_);
    // Another lookup may have refreshed the list while this one waited; if that refresh
    // failed, its outcome stands for this lookup too rather than a fetch of its own.
    if (stale()) {
      std::optional<Error> failed;
      if (refresh_attempts_.load() != seen && refresh_failure_) {
        failed = refresh_failure_;
      } else {
        Status st = refresh(Context::Background());
        if (!st) failed = st.error();
        refresh_failure_ = failed;
        refresh_attempts_.fetch_add(1);
      }
      if (failed) {
        log::Warn("status list refresh failed, serving stale data", {{"error", failed->Text()}});
      }
    }
  }
  ReaderLock lock(mu_);
  return getBit(bitstring_, status_list_index);
}

bool StatusCache::getBit(std::string_view bitstring, std::uint64_t index) {
  const std::uint64_t byte = index / 8;
  const unsigned bit = static_cast<unsigned>(index % 8);
  if (byte >= bitstring.size()) return false;
  return ((static_cast<unsigned char>(bitstring[byte]) >> (7 - bit)) & 1u) == 1u;
}

}  // namespace vek::revocation
