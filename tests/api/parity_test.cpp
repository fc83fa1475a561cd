// One verification implementation: a table of bodies (valid, invalid at several checks,
// replayed, undecodable, too large) goes to the built service's /verify over HTTP and to the
// library's vek_verify with the same settings, a table of bundle headers to its /mcp/ route
// and to vek::ProtectedRoute, and a table of calls to its forward-auth route and to
// vek_authorize; every answer must match byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/chains.h"
#include "e2e/harness.h"
#include "vek/protected_route.h"
#include "vek/vek.h"

namespace vek::apitest {
namespace {

// The settings both sides run with, as the service's environment.
const std::map<std::string, std::string> kSettings = {
    {"MAX_BODY_BYTES", "65536"},
    {"SERVER_IDENTITY", "tool:ours"},
    {"VEK_ADMIN_TOKEN", "parity-token"},
};
constexpr std::uint64_t kRevokedIndex = 7;

struct Case {
  std::string name;
  std::vector<std::string> bodies;  // sent in order to both sides
  std::string want;                 // in the service's last answer: the case is what it says
};

// The bundle with one character of the invocation's signature changed (a receipt's would
// break the hash links first).
types::ChainBundle Tampered(const Chain& chain) {
  types::ChainBundle b = chain.bundle;
  std::string& inv = b.Invocation;
  char& c = inv[inv.rfind('.') + 10];
  c = c == 'A' ? 'B' : 'A';
  return b;
}

std::vector<Case> Cases() {
  types::Policy cheap;
  cheap.MaxCostUSD = 1;
  Chain valid = Mint();
  Chain deep = Mint({.receipts = 17});
  types::ChainBundle malformed = Mint().bundle;
  malformed.Receipts[0] = "x.y.z";
  return {
      {"valid, then replayed", {valid.Body(), valid.Body()}, "REPLAY_DETECTED"},
      {"valid with the timestamp report", {Mint().Body(true)}, R"("valid":true)"},
      {"a signature that does not match",
       {mint::EncodeVerifyRequest(Tampered(Mint()), false)},
       "SIGNATURE"},
      {"a receipt without its parent's hash", {Mint({.prev = mint::Link::Omit}).Body()}, "CHAIN_"},
      {"a command the chain does not grant",
       {Mint({.invoked_cmd = "/files/write"}).Body()},
       "COMMAND_MISMATCH"},
      {"arguments over the policy",
       {Mint({.policy = cheap, .args = {{"estimated_cost_usd", json::Value{5.0}}}}).Body()},
       "POLICY_VIOLATION"},
      {"another tool server",
       {Mint({.tool_server = "tool:theirs"}).Body()},
       "TOOL_SERVER_MISMATCH"},
      {"a revoked index", {Mint({.status_index = kRevokedIndex}).Body()}, "REVOKED"},
      {"an undecodable receipt",
       {mint::EncodeVerifyRequest(malformed, false)},
       "MALFORMED_RECEIPT"},
      {"a chain too deep", {deep.Body()}, "CHAIN_TOO_DEEP"},
      {"no receipts", {"{}"}, "EMPTY_CHAIN"},
      {"a member of the wrong type", {R"({"receipts":5})"}, R"({"error":)"},
      {"not JSON", {R"({"receipts":)"}, R"({"error":)"},
      {"an empty body", {""}, R"({"error":"EOF"})"},
      {"over MAX_BODY_BYTES", {std::string(70000, ' ') + "{}"}, "request body too large"},
  };
}

struct Seen {
  int status = 0;
  std::string content_type;
  std::string nosniff;
  std::string body;
};

Seen FromLibrary(vek_verifier* v, const std::string& body) {
  vek_answer* a = nullptr;
  char* error = nullptr;
  vek_code code = vek_verify(v, body.data(), body.size(), &a, &error);
  EXPECT_EQ(code, VEK_OK) << (error ? error : "");
  vek_string_free(error);
  Seen s;
  if (a == nullptr) return s;
  s.status = vek_answer_status(a);
  s.content_type = vek_answer_content_type(a);
  std::size_t len = 0;
  const char* b = vek_answer_body(a, &len);
  s.body.assign(b, len);
  const char* name = nullptr;
  const char* value = nullptr;
  for (std::size_t i = 0; vek_answer_header(a, i, &name, &value) == 1; ++i) {
    if (e2e::Lower(name) == "x-content-type-options") s.nosniff = value;
  }
  vek_answer_free(a);
  return s;
}

Seen FromService(int port, const std::string& body) {
  auto r = e2e::Http(port, "POST", "/verify", body);
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  return {r->status, r->Header("content-type"), r->Header("x-content-type-options"), r->body};
}

TEST(Parity, TheLibraryAnswersEveryBodyAsTheServiceDoes) {
  e2e::Service service = e2e::StartService(kSettings);
  std::vector<std::string> settings;
  for (const auto& [name, value] : kSettings) settings.push_back(name + "=" + value);
  std::vector<const char*> entries;
  for (const auto& s : settings) entries.push_back(s.c_str());
  vek_verifier* lib = nullptr;
  char* error = nullptr;
  ASSERT_EQ(vek_verifier_new(entries.data(), entries.size(), &lib, &error), VEK_OK) << error;

  auto revoked = e2e::Http(service.port, "POST", "/admin/revoke",
                           R"({"status_list_index":)" + std::to_string(kRevokedIndex) + "}",
                           {{"Authorization", "Bearer parity-token"}});
  ASSERT_TRUE(revoked && revoked->status == 200);
  ASSERT_EQ(vek_revoke(lib, kRevokedIndex, nullptr), VEK_OK);

  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    for (const std::string& body : c.bodies) {
      Seen http = FromService(service.port, body);
      Seen own = FromLibrary(lib, body);
      EXPECT_EQ(own.status, http.status);
      EXPECT_EQ(own.content_type, http.content_type);
      EXPECT_EQ(own.nosniff, http.nosniff);
      EXPECT_EQ(own.body, http.body);
      if (&body == &c.bodies.back()) {
        EXPECT_NE(http.body.find(c.want), std::string::npos) << http.body;
      }
    }
  }
  vek_verifier_free(lib);
}

// The protected route's answers, from the service's /mcp/ and from vek::ProtectedRoute.
TEST(Parity, TheProtectedRouteAnswersEveryHeaderAsTheServicesRouteDoes) {
  e2e::Service service = e2e::StartService(kSettings);
  std::vector<std::string> settings;
  for (const auto& [name, value] : kSettings) settings.push_back(name + "=" + value);
  std::unique_ptr<vek::Verifier> verifier;
  vek::Outcome created = vek::Verifier::Create(settings, &verifier);
  ASSERT_TRUE(created.Ok()) << created.Message();
  ProtectedRoute route(*verifier);

  Chain valid = Mint();
  Chain other = Mint();
  struct HeaderCase {
    std::string name;
    std::optional<std::string> header;
    int status;        // the service's answer
    std::string code;  // the library's
  };
  const std::vector<HeaderCase> cases = {
      {"no bundle", std::nullopt, 401, "MISSING_BUNDLE"},
      {"an empty bundle", "", 401, "MISSING_BUNDLE"},
      {"not base64url", "!!", 400, "MALFORMED_BUNDLE"},
      {"padded", valid.Header() + "=", 400, "MALFORMED_BUNDLE"},
      {"a chain that does not verify", mint::EncodeBundleHeader(Tampered(other)), 403,
       "INVALID_INVOCATION_SIGNATURE"},
      {"valid", valid.Header(), 200, ""},
      {"valid, replayed", valid.Header(), 409, "REPLAY_DETECTED"},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.header) headers.emplace_back("X-VEK-Bundle", *c.header);
    auto http = e2e::Http(service.port, "POST", "/mcp/tools/call", "{}", headers);
    ASSERT_TRUE(http.has_value());
    EXPECT_EQ(http->status, c.status) << http->body;

    vek::Answer own;
    ProtectedRequest request;
    request.header = [&](std::string_view name) -> std::optional<std::string> {
      if (e2e::Lower(std::string(name)) != "x-vek-bundle") return std::nullopt;
      return c.header;
    };
    request.method = "POST";
    request.path = "/mcp/tools/call";
    request.body = "{}";
    ASSERT_TRUE(route.Check(request, &own).Ok());
    EXPECT_EQ(own.Code, c.code);
    EXPECT_EQ(own.Allowed, c.status == 200);
    EXPECT_EQ(own.HttpStatus, http->status);
    if (own.Allowed) continue;  // the service's stub answers behind the route
    EXPECT_EQ(own.ContentType, http->Header("content-type"));
    EXPECT_EQ(own.Body, http->body);
  }

  // Over the service's header limit: refused before any decoding.
  ProtectedRequest huge;
  huge.header = [](std::string_view) {
    return std::optional<std::string>(std::string(VEK_MAX_BUNDLE_BYTES + 1, 'a'));
  };
  vek::Answer answer;
  EXPECT_EQ(route.Check(huge, &answer).Code(), Code::TooLarge);
  EXPECT_EQ(route.Check(huge, nullptr).Code(), Code::InvalidArgument);
}

std::string ToolsCall(std::string_view tool) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + std::string(tool) +
         R"("}})";
}

// The forward-auth route's answers (as nginx's auth_request asks: the call in
// X-Original-Method and X-Original-URI, the body passed on), and vek_authorize's for the
// same call.
TEST(Parity, AuthorizeAnswersEveryCallAsTheForwardAuthRouteDoes) {
  auto settings_map = kSettings;
  settings_map["FORWARD_AUTH_PATH"] = "/authz";
  settings_map["FORWARD_AUTH_BIND_CMD"] = "true";
  settings_map["MAX_BODY_BYTES"] = "4096";
  e2e::Service service = e2e::StartService(settings_map);
  std::vector<std::string> settings;
  for (const auto& [name, value] : settings_map) settings.push_back(name + "=" + value);
  std::vector<const char*> entries;
  for (const auto& s : settings) entries.push_back(s.c_str());
  vek_verifier* lib = nullptr;
  ASSERT_EQ(vek_verifier_new(entries.data(), entries.size(), &lib, nullptr), VEK_OK);

  const Chain valid = Mint();  // cmd /files/read, args {"tool":"search"}
  const std::string tampered = mint::EncodeBundleHeader(Tampered(Mint()));
  struct CallCase {
    std::string name;
    std::optional<std::string> bundle;
    std::string path;
    std::string body;
    int status;
    std::string code;  // X-VEK-Error
  };
  const std::vector<CallCase> cases = {
      {"no bundle", std::nullopt, "/files/read", "", 401, "MISSING_BUNDLE"},
      {"a bundle that cannot be decoded", "!!", "/files/read", "", 401, "MALFORMED_BUNDLE"},
      {"a chain that does not verify", tampered, "/files/read", "", 403,
       "INVALID_INVOCATION_SIGNATURE"},
      {"another tool", valid.Header(), "/files/read", ToolsCall("delete_all"), 403,
       "BINDING_MISMATCH"},
      {"a path the cmd does not cover", valid.Header(), "/files/write", ToolsCall("search"), 403,
       "BINDING_MISMATCH"},
      {"a body over MAX_BODY_BYTES", valid.Header(), "/files/read", std::string(5000, ' '), 403,
       "BINDING_MISMATCH"},
      // The refusals above left the invocation unused.
      {"the call it names", valid.Header(), "/files/read/7", ToolsCall("search"), 200, ""},
      {"the same call again", valid.Header(), "/files/read/7", ToolsCall("search"), 403,
       "REPLAY_DETECTED"},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers = {{"X-Original-Method", "POST"},
                                                                {"X-Original-URI", c.path}};
    if (c.bundle) headers.emplace_back("X-VEK-Bundle", *c.bundle);
    auto http = e2e::Http(service.port, "POST", "/authz", c.body, headers);
    ASSERT_TRUE(http.has_value());
    EXPECT_EQ(http->status, c.status) << http->body;
    EXPECT_EQ(http->Header("x-vek-error"), c.code);

    vek_call call{};
    call.size = sizeof call;
    call.bundle = c.bundle ? c.bundle->c_str() : nullptr;
    call.method = "POST";
    call.path = c.path.c_str();
    call.body = c.body.data();
    call.body_len = c.body.size();
    vek_answer* a = nullptr;
    char* error = nullptr;
    ASSERT_EQ(vek_authorize(lib, &call, &a, &error), VEK_OK) << error;
    EXPECT_EQ(vek_answer_status(a), http->status);
    EXPECT_EQ(vek_answer_allowed(a), c.status == 200 ? 1 : 0);
    EXPECT_STREQ(vek_answer_code(a), c.code.c_str());
    std::size_t len = 0;
    const char* body = vek_answer_body(a, &len);
    EXPECT_EQ(std::string(body, len), http->body);
    // Every header the library names is the route's, value for value (the facts included).
    std::size_t vek_headers = 0;
    const char* name = nullptr;
    const char* value = nullptr;
    for (std::size_t i = 0; vek_answer_header(a, i, &name, &value) == 1; ++i) {
      EXPECT_EQ(http->Header(e2e::Lower(name)), value) << name;
      if (e2e::Lower(name).starts_with("x-vek-")) ++vek_headers;
    }
    EXPECT_EQ(vek_headers, c.status == 200 ? 10u : 1u);
    vek_answer_free(a);
  }
  vek_verifier_free(lib);
}

}  // namespace
}  // namespace vek::apitest
