// The admin revoke endpoint: method, token, body, store, answer, in that order.
#include "revocation/admin_handler.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"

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

}  // namespace

net::Handler AdminRevokeHandler(std::shared_ptr<LocalStore> store, std::string token) {
  // Only the digest of the expected header is kept; the comparison is of fixed-size
  // digests in constant time, so neither the token's length nor its content leaks.
  const bool configured = !token.empty();
  encoding::Sha256Digest expected{};
  if (configured) expected = encoding::Sha256("Bearer " + token);

  return [store = std::move(store), configured, expected](net::ResponseWriter& w,
                                                          net::Request& req) {
    if (req.method != "POST") {
      w.WriteHeader(405);
      return;
    }
    if (!configured) {
      writeJSON(w, 503, net::ErrorJSON(kNotConfigured));
      return;
    }
    const encoding::Sha256Digest presented = encoding::Sha256(req.headers.Get("Authorization"));
    if (CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) != 0) {
      writeJSON(w, 401, net::ErrorJSON("unauthorized"));
      return;
    }

    auto body = req.ReadBody(kMaxBodyBytes);
    if (!body) {
      writeJSON(w, 400, net::ErrorJSON(body.error().Text()));
      return;
    }
    revokeRequest in;
    if (auto st = json::DecodeFirstValue(body->data, body->exceeded, in, decodeRevokeRequest);
        !st) {
      writeJSON(w, 400, net::ErrorJSON(st.error().Text()));
      return;
    }
    if (!in.status_list_index) {
      writeJSON(w, 400, net::ErrorJSON("missing status_list_index"));
      return;
    }
    const std::uint64_t index = *in.status_list_index;

    if (auto st = store->Revoke(index); !st) {
      log::Error("admin revoke: persist failed", {{"index", index}, {"error", st.error().Text()}});
      writeJSON(w, 500, net::ErrorJSON("revocation did not persist: " + st.error().Text()));
      return;
    }
    writeJSON(w, 200, revokeResponse{true, index});
  };
}

}  // namespace vek::revocation
