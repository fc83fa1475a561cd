// The admin revoke endpoint: method, token, body, store, answer, in that order, and the
// audit record of each.
#include "revocation/admin_handler.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "net/hostport.h"

namespace vek::revocation {
namespace {

constexpr std::int64_t kMaxBodyBytes = 1024;
constexpr std::string_view kNotConfigured =
    "admin endpoint not configured \xE2\x80\x94 set VEK_ADMIN_TOKEN";

// The index is optional while decoding so that a body naming none ({}, null, a misspelt
// member, an explicit null) is told apart from index 0: revoking cannot be undone.
struct revokeRequest {
  std::optional<std::uint64_t> status_list_index;
};

struct revokeResponse {
  bool revoked = true;
  std::uint64_t status_list_index = 0;

  void WriteTo(json::Writer& w) const {
    w.BeginObject();
    w.Key("revoked");
    w.Bool(revoked);
    w.Key("status_list_index");
    w.Uint(status_list_index);
    w.EndObject();
  }
};

void decodeRevokeRequest(json::Reader& r, revokeRequest& out) {
  static constexpr std::string_view kNames[] = {"status_list_index"};
  json::DecodeObject(r, "revokeRequest", kNames, [&](std::size_t) {
    json::Decode(r, out.status_list_index, {"revokeRequest", "status_list_index"});
  });
}

// One JSON object and a line feed, as application/json. The status is sent before the
// body, so a client that has gone only costs a warning.
void writeJSON(net::ResponseWriter& w, int status, std::string body) {
  body.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (auto st = w.Write(body); !st) {
    log::Warn("admin_handler: encode response", {{"error", st.error().Text()}});
  }
}

void writeJSON(net::ResponseWriter& w, int status, const revokeResponse& value) {
  std::string body;
  json::Writer writer(body);
  value.WriteTo(writer);
  writeJSON(w, status, std::move(body));
}

using Clock = std::chrono::steady_clock;

// Paces the records of refusals: at most kRefusalRecordsPerSecond in each second.
class RefusalRecords {
 public:
  // nullopt: leave this one out. Otherwise write it, with the number left out before it.
  std::optional<std::uint64_t> Admit(Clock::time_point now) {
    MutexLock lock(mu_);
    if (!window_ || now - *window_ >= std::chrono::seconds(1)) {
      window_ = now;
      written_ = 0;
    }
    if (written_ >= kRefusalRecordsPerSecond) {
      ++left_out_;
      return std::nullopt;
    }
    ++written_;
    return std::exchange(left_out_, 0);
  }

 private:
  Mutex mu_;
  std::optional<Clock::time_point> window_ GUARDED_BY(mu_);
  int written_ GUARDED_BY(mu_) = 0;
  std::uint64_t left_out_ GUARDED_BY(mu_) = 0;
};

// What the handler keeps between requests for its records.
struct Audit {
  AdminOptions options;
  RefusalRecords refusals;

  std::string_view client(const net::Request& r) const {
    if (options.client_address) return options.client_address(r);
    auto parts = net::SplitHostPort(r.remote_addr);
    return parts ? parts->host : std::string_view(r.remote_addr);
  }

  void unauthorized(const net::Request& r) {
    auto left_out = refusals.Admit(options.now());
    if (!left_out) return;
    if (*left_out == 0) {
      log::Warn("admin revoke: unauthorized", {{"ip", client(r)}});
    } else {
      log::Warn("admin revoke: unauthorized", {{"ip", client(r)}, {"suppressed", *left_out}});
    }
  }

  void refused(const net::Request& r, int status, std::string_view why) {
    auto left_out = refusals.Admit(options.now());
    if (!left_out) return;
    if (*left_out == 0) {
      log::Warn("admin revoke: refused", {{"ip", client(r)}, {"status", status}, {"error", why}});
    } else {
      log::Warn("admin revoke: refused",
                {{"ip", client(r)}, {"status", status}, {"error", why}, {"suppressed", *left_out}});
    }
  }
};

}  // namespace

net::Handler AdminRevokeHandler(std::shared_ptr<LocalStore> store, std::string token,
                                AdminOptions options) {
  if (!options.now) options.now = [] { return Clock::now(); };
  auto audit = std::make_shared<Audit>();
  audit->options = std::move(options);
  // Only the digest of the expected header is kept; the comparison is of fixed-size
  // digests in constant time, so neither the token's length nor its content leaks.
  const bool configured = !token.empty();
  encoding::Sha256Digest expected{};
  if (configured) expected = encoding::Sha256("Bearer " + token);

  return [store = std::move(store), configured, expected, audit](net::ResponseWriter& w,
                                                                 net::Request& req) {
    if (req.method != "POST") {
      audit->refused(req, 405, "method not allowed");
      w.WriteHeader(405);
      return;
    }
    if (!configured) {
      audit->refused(req, 503, "admin endpoint not configured");
      writeJSON(w, 503, net::ErrorJSON(kNotConfigured));
      return;
    }
    const encoding::Sha256Digest presented = encoding::Sha256(req.headers.Get("Authorization"));
    if (CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) != 0) {
      audit->unauthorized(req);
      writeJSON(w, 401, net::ErrorJSON("unauthorized"));
      return;
    }

    // From here on the client holds the token: each of its requests is recorded.
    auto bad_request = [&](const std::string& why) {
      log::Warn("admin revoke: refused",
                {{"ip", audit->client(req)}, {"status", 400}, {"error", why}});
      writeJSON(w, 400, net::ErrorJSON(why));
    };
    auto body = req.ReadBody(kMaxBodyBytes);
    if (!body) return bad_request(body.error().Text());
    revokeRequest in;
    if (auto st = json::DecodeFirstValue(body->data, body->exceeded, in, decodeRevokeRequest);
        !st) {
      return bad_request(st.error().Text());
    }
    if (!in.status_list_index) return bad_request("missing status_list_index");
    const std::uint64_t index = *in.status_list_index;

    if (auto st = store->Revoke(index); !st) {
      log::Error("admin revoke: persist failed", {{"index", index}, {"error", st.error().Text()}});
      writeJSON(w, 500, net::ErrorJSON("revocation did not persist: " + st.error().Text()));
      return;
    }
    log::Info("admin revoke: revoked", {{"ip", audit->client(req)}, {"index", index}});
    writeJSON(w, 200, revokeResponse{true, index});
  };
}

}  // namespace vek::revocation
