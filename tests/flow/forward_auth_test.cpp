// The forward-auth route on requests as each kind of gateway sends them: where it learns
// the call, what it answers, and that a refused call leaves its invocation unused.
#include "flow/forward_auth.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/encoding.h"
#include "mint/mint.h"
#include "nonce/memory_store.h"
#include "resolver/resolver.h"
#include "support/recorder.h"

namespace vek::flow {
namespace {

using namespace std::chrono_literals;
using testsupport::NewRequest;
using testsupport::ResponseRecorder;

constexpr std::int64_t kNow = 1750000000;

class ForwardAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 3; ++i)
      keys_.push_back(*mint::KeyPair::FromSeed(std::string(32, char(i))));
    auto resolver = resolver::New(100, 1h);
    ASSERT_TRUE(resolver);
    resolver_ = std::move(*resolver);
    deps_.Resolver = resolver_.get();
    deps_.NowFunc = [] { return kNow; };
  }

  // A two-receipt chain for cmd /tickets whose invocation is minted with `args` (JSON) for
  // `cmd`, as the X-VEK-Bundle header.
  std::string bundle(std::string_view args = R"({"tool":"read","ticket":42})",
                     std::string cmd = "/tickets/read", std::string sub = "user:alice",
                     bool bad_signature = false) {
    std::vector<mint::DelegationSpec> specs(2);
    for (std::size_t i = 0; i < 2; ++i) {
      specs[i].issuer = &keys_[i];
      specs[i].claims = mint::NewDelegation("/tickets", sub, kNow);
    }
    specs[1].jws.bad_signature = bad_signature;
    mint::InvocationSpec inv;
    inv.issuer = &keys_[2];
    inv.claims = mint::NewInvocation(cmd, sub, kNow);
    json::Reader r(args);
    json::Decode(r, inv.claims.Args, {"args", "args"});
    EXPECT_TRUE(r.Finish());
    return mint::EncodeBundleHeader(mint::MintChain(specs, inv));
  }

  ResponseRecorder call(net::Request r, ForwardAuthOptions options = {.path = "/authz"}) {
    ResponseRecorder w;
    ForwardAuthHandler(deps_, &store_, options)(w, r);
    return w;
  }

  static net::Request traefik(std::string_view bundle, std::string body = {},
                              std::string uri = "/mcp") {
    net::Request r = NewRequest("GET", "/authz", std::move(body));
    if (!bundle.empty()) r.headers.Add("X-VEK-Bundle", bundle);
    r.headers.Add("X-Forwarded-Method", "POST");
    r.headers.Add("X-Forwarded-Uri", uri);
    return r;
  }

  std::vector<mint::KeyPair> keys_;
  std::shared_ptr<resolver::Resolver> resolver_;
  verify::Deps deps_;
  std::unique_ptr<nonce::Checker> store_owner_ = nonce::New(100, 3600s);
  nonce::Checker& store_ = *store_owner_;
};

std::string mcpCall(std::string_view name) {
  return std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")")
      .append(name)
      .append(R"(","arguments":{"ticket":42}}})");
}

std::string decoded(std::string_view b64) {
  auto raw = encoding::Base64URLDecode(b64);
  return raw ? *raw : "undecodable";
}

TEST_F(ForwardAuthTest, AllowsTheNamedCallWithItsFacts) {
  std::string b = bundle(R"({"tool":"read","ticket":42})", "/tickets/read", "user:al ice%");
  ResponseRecorder w = call(traefik(b, mcpCall("read")));
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.headers.Get("X-VEK-Error"), "");
  EXPECT_EQ(w.headers.Get("X-VEK-Root-Principal"), keys_[0].DID());
  EXPECT_EQ(w.headers.Get("X-VEK-Invoker"), keys_[2].DID());
  EXPECT_EQ(w.headers.Get("X-VEK-Subject"), "user:al%20ice%25");
  EXPECT_TRUE(w.headers.Get("X-VEK-Jti").starts_with("inv:"));
  EXPECT_EQ(w.headers.Get("X-VEK-Cmd"), "/tickets/read");
  EXPECT_EQ(w.headers.Get("X-VEK-Tool"), "read");
  EXPECT_EQ(w.headers.Get("X-VEK-Chain-Depth"), "2");
  EXPECT_TRUE(w.headers.Has("X-VEK-Session-Id"));  // empty: the root has no consent
  EXPECT_EQ(w.headers.Get("X-VEK-Session-Id"), "");
  EXPECT_EQ(decoded(w.headers.Get("X-VEK-Args")), R"({"ticket":42,"tool":"read"})");
  EXPECT_EQ(decoded(w.headers.Get("X-VEK-Context")),
            R"({"root_principal":")" + keys_[0].DID() + R"(","leaf_policy":{},"chain_depth":2})");
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(w.body.starts_with(R"({"valid":true,)")) << w.body;

  // An invocation is good for one call.
  ResponseRecorder again = call(traefik(b, mcpCall("read")));
  EXPECT_EQ(again.code, 403);
  EXPECT_EQ(again.headers.Get("X-VEK-Error"), "REPLAY_DETECTED");
  EXPECT_EQ(again.body,
            "{\"valid\":false,\"error\":{\"code\":\"REPLAY_DETECTED\",\"message\":\"nonce replay "
            "detected: this invocation JTI has already been consumed\",\"suggestion\":\"Generate a "
            "new invocation with a unique jti.\"}}\n");
}

TEST_F(ForwardAuthTest, RefusalsCarryTheirCode) {
  std::string good = bundle();
  std::string forged = bundle(R"({"tool":"read"})", "/tickets/read", "user:alice", true);
  struct Refusal {
    std::string name;
    net::Request request;
    int status;
    std::string code;
  };
  std::vector<Refusal> cases;
  cases.push_back({"no bundle", traefik("", mcpCall("read")), 401, "MISSING_BUNDLE"});
  cases.push_back({"not base64url", traefik("!!", mcpCall("read")), 401, "MALFORMED_BUNDLE"});
  cases.push_back({"invalid chain", traefik(forged, mcpCall("read")), 403, "INVALID_SIGNATURE"});
  cases.push_back(
      {"another tool", traefik(good, mcpCall("delete_all_tickets")), 403, "BINDING_MISMATCH"});
  for (Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w = call(std::move(c.request));
    EXPECT_EQ(w.code, c.status) << w.body;
    EXPECT_EQ(w.headers.Get("X-VEK-Error"), c.code);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    EXPECT_NE(w.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << w.body;
  }
  // The refused calls consumed nothing: the bundle still makes the call it names.
  EXPECT_EQ(call(traefik(good, mcpCall("read"))).code, 200);
}

// Every gateway's way of naming the call, and what happens when two of them disagree.
TEST_F(ForwardAuthTest, LearnsTheCallFromEachGateway) {
  ForwardAuthOptions bound{.path = "/authz", .bind_cmd_to_path = true};
  auto nginx = [](std::string b, std::string uri) {
    net::Request r = NewRequest("GET", "/authz");
    r.headers.Add("X-VEK-Bundle", b);
    r.headers.Add("X-Original-Method", "GET");
    r.headers.Add("X-Original-URI", uri);
    return r;
  };
  auto envoy = [](std::string b, std::string target, std::string body) {
    net::Request r = NewRequest("POST", target, std::move(body));
    r.headers.Add("X-VEK-Bundle", b);
    return r;
  };
  struct Gateway {
    std::string name;
    net::Request request;
    std::string want;  // empty: allowed; else a part of the refusal's message
  };
  std::vector<Gateway> cases;
  cases.push_back({"nginx, below cmd", nginx(bundle(), "/tickets/read/42?x=1"), ""});
  cases.push_back(
      {"nginx, another path", nginx(bundle(), "/tickets/delete"), "covers only itself"});
  cases.push_back({"traefik", traefik(bundle(), mcpCall("read"), "/tickets/read"), ""});
  cases.push_back(
      {"envoy, path and body", envoy(bundle(), "/authz/tickets/read", mcpCall("read")), ""});
  cases.push_back({"envoy, another tool", envoy(bundle(), "/authz/tickets/read", mcpCall("write")),
                   "but the invocation names tool"});
  cases.push_back({"direct, no path", envoy(bundle(), "/authz", mcpCall("read")), "not known"});
  cases.push_back({"envoy, the root path", envoy(bundle(), "/authz/", ""), "POST \\\"/\\\" is called"});
  net::Request both = nginx(bundle(), "/tickets/delete");
  both.headers.Add("X-Forwarded-Uri", "/tickets/read");
  cases.push_back(
      {"a client's header against the gateway's", std::move(both), "the request names two calls"});
  net::Request twice = traefik(bundle(), "", "/tickets/read");
  twice.headers.Add("X-Forwarded-Uri", "/tickets/delete");
  cases.push_back({"a header twice", std::move(twice), "carries X-Forwarded-Uri twice"});
  net::Request path_and_header = envoy(bundle(), "/authz/tickets/read", "");
  path_and_header.headers.Add("X-Forwarded-Uri", "/tickets/read/ok");
  cases.push_back(
      {"envoy path against a client's header", std::move(path_and_header), "two calls"});
  for (Gateway& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w = call(std::move(c.request), bound);
    if (c.want.empty()) {
      EXPECT_EQ(w.code, 200) << w.body;
    } else {
      EXPECT_EQ(w.code, 403);
      EXPECT_EQ(w.headers.Get("X-VEK-Error"), "BINDING_MISMATCH");
      EXPECT_NE(w.body.find(c.want), std::string::npos) << w.body;
    }
  }
}

TEST_F(ForwardAuthTest, FailsClosedWhenTheReplayRecordCannotDecide) {
  auto full = nonce::New(1, 3600s);
  ASSERT_TRUE(full->Check("inv:taken"));
  ResponseRecorder w;
  net::Request r = traefik(bundle(), mcpCall("read"));
  ForwardAuthHandler(deps_, full.get(), {.path = "/authz"})(w, r);
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.headers.Get("X-VEK-Error"), "NONCE_STORE_EXHAUSTED");
  EXPECT_EQ(w.headers.Get("Retry-After"), "1");
}

// Facts a gateway could not hold in its buffer are refused before the jti is used; a body
// over the limit is refused unread.
TEST_F(ForwardAuthTest, BoundsFactsAndBodies) {
  std::string big_args = R"({"tool":"read","note":")" + std::string(8000, 'n') + "\"}";
  std::string b = bundle(big_args);
  ResponseRecorder w = call(traefik(b));
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(w.headers.Get("X-VEK-Error"), "FACTS_TOO_LARGE");
  EXPECT_NE(w.body.find("X-VEK-Args would take"), std::string::npos) << w.body;

  std::string body = mcpCall("read");
  ResponseRecorder over = call(traefik(bundle(), body),
                               {.path = "/authz", .max_body_bytes = std::int64_t(body.size()) - 1});
  EXPECT_EQ(over.code, 403);
  EXPECT_NE(over.body.find("larger than"), std::string::npos) << over.body;
}

TEST(PercentEncodeFactTest, EncodesWhatAHeaderCannotCarry) {
  EXPECT_EQ(PercentEncodeFact("did:web:h%3A8443"), "did:web:h%253A8443");
  EXPECT_EQ(PercentEncodeFact("a b\r\nX-Evil: 1"), "a%20b%0D%0AX-Evil:%201");
  EXPECT_EQ(PercentEncodeFact("caf\xc3\xa9"), "caf%C3%A9");
}

}  // namespace
}  // namespace vek::flow
