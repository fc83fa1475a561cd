// docs/openapi.yaml against the service: the document parses, every reference resolves, and
// every answer the running service gives (each route, method and status code used) is
// described there, with a body that fits the described schema. The reverse holds too:
// every documented route and status code is seen in a real answer, but for a short list
// of answers that cannot be provoked from outside.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include "cli/yaml_subset.h"
#include "e2e/harness.h"
#include "mint/mint.h"

namespace vek::testing {
namespace {

using json::Value;

// ---------------------------------------------------------------------------------------
// The YAML subset reader.

std::string Dump(const Value& v) {
  // Writes a Value as compact JSON, so parse results can be compared as text and enum options
  // printed.
  std::string out;
  json::Writer w(out);
  w.Write(v);
  return out;
}

// An empty json column means the YAML must be refused: anchors, continued plain scalars, "yes",
// duplicate keys, a dedent to a level never opened, and nested flow collections. Accepted input
// covers quoted keys, comments, literal | blocks keeping every line break, and folded >- blocks
// joined by spaces without the final break.
TEST(YAMLSubset, ReadsTheConstructsTheDocumentUses) {
  struct Case {
    const char* yaml;
    const char* json;
  } cases[] = {
      {"a: 1\nb: text with 'quotes' and: no\n", ""},  // ": " inside a plain scalar
      {"a: 1\nb:\n  c: true\n  d: null\n", R"({"a":1,"b":{"c":true,"d":null}})"},
      {"list:\n  - x\n  - 'y # z'\n  - \"\\u2014\"\n", R"({"list":["x","y # z","—"]})"},
      {"list:\n- a: 1\n  b: 2\n- c\n", R"({"list":[{"a":1,"b":2},"c"]})"},
      {"f: [a, 'b c', \"d\"]\ng: {x: 1, 'y': z}\nh: []\ni: {}\n",
       R"({"f":["a","b c","d"],"g":{"x":1,"y":"z"},"h":[],"i":{}})"},
      {"'200': ok  # comment\n\"/p/{x}\": 1\n", R"({"/p/{x}":1,"200":"ok"})"},
      {"d: |\n  one\n  two\n\n  three\ne: >-\n  one\n  two\n",
       R"({"d":"one\ntwo\n\nthree\n","e":"one two"})"},
      {"n: -1.5e3\ns: 1.2.3\nv: '1.0'\n", R"({"n":-1500,"s":"1.2.3","v":"1.0"})"},
      {"a: &x 1\n", ""},
      {"a: plain\n  continued\n", ""},
      {"a: yes\n", ""},
      {"a: 1\na: 2\n", ""},
      {"a:\n    b: 1\n  c: 2\n", ""},
      {"a: [1, [2]]\n", ""},
  };
  for (const auto& c : cases) {
    auto v = ParseYAML(c.yaml);
    if (std::string_view(c.json).empty()) {
      EXPECT_FALSE(v) << c.yaml << " -> " << (v ? Dump(*v) : "");
      continue;
    }
    ASSERT_TRUE(v) << c.yaml << ": " << v.error().Text();
    EXPECT_EQ(Dump(*v), c.json) << c.yaml;
  }
}

// ---------------------------------------------------------------------------------------
// The document and a validator for the schema keywords it uses.

class Doc {
 public:
  explicit Doc(Value root) : root_(std::move(root)) {}

  // Only local "#/" pointers are followed. Each slash-separated segment is unescaped (~1 to /, ~0
  // to ~) and looked up as an object member, so "#/paths/~1verify" reaches the "/verify" path
  // item. A non-object or a missing member yields null.
  const Value* At(std::string_view pointer) const {
    if (!pointer.starts_with("#/")) return nullptr;
    const Value* v = &root_;
    std::string_view rest = pointer.substr(2);
    while (v != nullptr) {
      std::size_t slash = rest.find('/');
      std::string_view escaped = rest.substr(0, slash);
      std::string token;  // "~1" stands for "/" and "~0" for "~"
      for (std::size_t i = 0; i < escaped.size(); ++i) {
        // A "~" that is last or not followed by 0 or 1 is kept as a literal character.
        bool escape = escaped[i] == '~' && i + 1 < escaped.size() &&
                      (escaped[i + 1] == '0' || escaped[i + 1] == '1');
        token += escape ? (escaped[++i] == '1' ? '/' : '~') : escaped[i];
      }
      const json::Object* o = v->AsObject();
      if (o == nullptr) return nullptr;
      auto it = o->find(token);
      v = it == o->end() ? nullptr : &it->second;
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
    return v;
  }

  // Follows $ref until a value without one.
  const Value* Resolve(const Value* v) const {
    // At most 16 hops are followed, so a reference cycle yields null instead of looping. A $ref
    // that is not a string, or that points nowhere, also yields null.
    for (int hops = 0; v != nullptr && hops < 16; ++hops) {
      const Value* ref = Member(*v, "$ref");
      if (ref == nullptr) return v;
      v = ref->AsString() ? At(*ref->AsString()) : nullptr;
    }
    return nullptr;
  }

  // Returns null both for a non-object and for an absent member, so callers can chain lookups
  // behind a null check.
  static const Value* Member(const Value& v, std::string_view name) {
    const json::Object* o = v.AsObject();
    if (o == nullptr) return nullptr;
    auto it = o->find(name);
    return it == o->end() ? nullptr : &it->second;
  }

  const Value& root() const { return root_; }

  // Appends "where: reason" to errs and keeps going, so one call reports every mismatch in a body.
  // Recursion extends where with ".member" or "[i]".
  void Validate(const Value& schema_in, const Value& v, const std::string& where,
                std::vector<std::string>& errs) const {
    const Value* schema = Resolve(&schema_in);
    if (schema == nullptr) {
      errs.push_back(where + ": unresolvable schema");
      return;
    }
    // Null passes only where the resolved schema says nullable: true, and nothing else is checked
    // for it.
    if (v.IsNull()) {
      const Value* nullable = Member(*schema, "nullable");
      if (nullable == nullptr || nullable->AsBool() == nullptr || !*nullable->AsBool()) {
        errs.push_back(where + ": null where the schema does not allow it");
      }
      return;
    }
    // enum is checked in addition to type, with values compared as whole Values.
    if (const Value* e = Member(*schema, "enum")) {
      bool found = false;
      for (const Value& option : *e->AsArray()) found = found || option == v;
      if (!found) errs.push_back(where + ": " + Dump(v) + " is not one of " + Dump(*e));
    }
    const Value* type = Member(*schema, "type");
    std::string t = type && type->AsString() ? *type->AsString() : "";
    // Required members must be present. A member named in properties is validated against its
    // schema. An unnamed one is refused when additionalProperties is false, validated when it is a
    // schema, and otherwise let through.
    if (t == "object") {
      const json::Object* o = v.AsObject();
      if (o == nullptr) {
        errs.push_back(where + ": not an object");
        return;
      }
      const Value* props = Member(*schema, "properties");
      if (const Value* req = Member(*schema, "required")) {
        for (const Value& name : *req->AsArray()) {
          if (!o->contains(*name.AsString()))
            errs.push_back(where + ": missing " + *name.AsString());
        }
      }
      const Value* additional = Member(*schema, "additionalProperties");
      for (const auto& [k, member] : *o) {
        const Value* ps = props ? Member(*props, k) : nullptr;
        if (ps != nullptr) {
          Validate(*ps, member, where + "." + k, errs);
        } else if (additional != nullptr && additional->AsBool() && !*additional->AsBool()) {
          errs.push_back(where + ": undocumented member " + k);
        } else if (additional != nullptr && additional->AsObject()) {
          Validate(*additional, member, where + "." + k, errs);
        }
      }
    } else if (t == "array") {
      const json::Array* a = v.AsArray();
      if (a == nullptr) {
        errs.push_back(where + ": not an array");
        return;
      }
      const Value* items = Member(*schema, "items");
      // Without items, array elements are not checked.
      for (std::size_t i = 0; i < a->size() && items; ++i) {
        Validate(*items, (*a)[i], where + "[" + std::to_string(i) + "]", errs);
      }
    } else if (t == "string") {
      if (v.AsString() == nullptr) errs.push_back(where + ": not a string");
    } else if (t == "boolean") {
      if (v.AsBool() == nullptr) errs.push_back(where + ": not a boolean");
    } else if (t == "integer" || t == "number") {
      const double* n = v.AsNumber();
      if (n == nullptr) {
        errs.push_back(where + ": not a number");
        return;
      }
      // A number counts as an integer only if it survives a round trip through long long, so 2.5
      // fails.
      if (t == "integer" && *n != static_cast<double>(static_cast<long long>(*n))) {
        errs.push_back(where + ": not an integer");
      }
      if (const Value* min = Member(*schema, "minimum"); min && *n < *min->AsNumber()) {
        errs.push_back(where + ": below the minimum");
      }
      if (const Value* max = Member(*schema, "maximum"); max && *n > *max->AsNumber()) {
        errs.push_back(where + ": above the maximum");
      }
    } else {
      // A schema without a type, including one with only an enum, is reported instead of passed.
      errs.push_back(where + ": schema without a known type");
    }
  }

 private:
  Value root_;
};

Doc LoadDoc() {
  // The document is read from the source tree. On a parse failure a test failure is recorded and a
  // Doc over a default Value is returned.
  std::ifstream f(std::string(VEK_SOURCE_DIR) + "/docs/openapi.yaml");
  std::string text(std::istreambuf_iterator<char>(f), {});
  auto v = ParseYAML(text);
  if (!v) ADD_FAILURE() << v.error().Text();
  return Doc(v ? std::move(*v) : Value{});
}

// Walks the whole tree depth first, arrays included, and collects every string-valued $ref.
void CollectRefs(const Value& v, std::vector<std::string>& out) {
  if (const json::Object* o = v.AsObject()) {
    for (const auto& [k, m] : *o) {
      if (k == "$ref" && m.AsString()) out.push_back(*m.AsString());
      CollectRefs(m, out);
    }
  } else if (const json::Array* a = v.AsArray()) {
    for (const auto& m : *a) CollectRefs(m, out);
  }
}

// The version must start with 3.0. and more than 20 references must each resolve. Every operation
// needs responses, each resolving to an object with a description. The path-level "parameters" key
// is not an operation.
TEST(OpenAPI, DocumentIsWellFormed) {
  Doc doc = LoadDoc();
  const Value* version = Doc::Member(doc.root(), "openapi");
  ASSERT_TRUE(version && version->AsString());
  EXPECT_TRUE(version->AsString()->starts_with("3.0.")) << *version->AsString();
  std::vector<std::string> refs;
  CollectRefs(doc.root(), refs);
  EXPECT_GT(refs.size(), 20u);
  for (const auto& r : refs) EXPECT_NE(doc.At(r), nullptr) << r;

  std::set<std::string> paths;
  for (const auto& [p, item] : *Doc::Member(doc.root(), "paths")->AsObject()) {
    paths.insert(p);
    for (const auto& [method, op] : *item.AsObject()) {
      if (method == "parameters") continue;
      const Value* responses = Doc::Member(op, "responses");
      ASSERT_NE(responses, nullptr) << p << " " << method;
      for (const auto& [status, resp] : *responses->AsObject()) {
        EXPECT_NE(doc.Resolve(&resp), nullptr) << p << " " << method << " " << status;
        EXPECT_NE(Doc::Member(*doc.Resolve(&resp), "description"), nullptr) << p << " " << status;
      }
    }
  }
  // The routes the service registers, and the two redirects.
  EXPECT_EQ(paths, (std::set<std::string>{"/healthz", "/readyz", "/verify", "/admin/revoke",
                                          "/mcp/{subpath}", "/a2a/{subpath}", "/mcp", "/a2a"}));
}

// ---------------------------------------------------------------------------------------
// Real answers.

struct Exchange {
  std::string method;
  std::string target;
  e2e::Response response;
};

// Drops the query string, then tries the exact path and then the two subpath templates. "/mcp?q=1"
// gives "/mcp", "/mcp/tools/call" gives "/mcp/{subpath}", and "" means no documented route.
std::string DocPath(const Doc& doc, std::string path) {
  path = path.substr(0, path.find('?'));
  const Value* paths = Doc::Member(doc.root(), "paths");
  if (Doc::Member(*paths, path) != nullptr) return path;
  if (path.starts_with("/mcp/")) return "/mcp/{subpath}";
  if (path.starts_with("/a2a/")) return "/a2a/{subpath}";
  return "";
}

// Checks one answer against the document; returns what does not fit.
std::vector<std::string> Check(const Doc& doc, const Exchange& x) {
  std::vector<std::string> errs;
  const e2e::Response& r = x.response;
  std::string where = x.method + " " + x.target + " " + std::to_string(r.status);
  const Value* resp = nullptr;
  std::string path = DocPath(doc, x.target);
  // A target with no documented route may only answer 404, which is checked against the shared
  // NotFound response.
  if (path.empty()) {
    if (r.status != 404) return {where + ": no documented route"};
    resp = doc.At("#/components/responses/NotFound");
  } else {
    const Value* item = Doc::Member(*Doc::Member(doc.root(), "paths"), path);
    // The doc describes "any other method" once, under get.
    std::string method = e2e::Lower(x.method);
    const Value* op = Doc::Member(*item, method);
    if (op == nullptr) op = Doc::Member(*item, "get");
    const Value* responses = op ? Doc::Member(*op, "responses") : nullptr;
    // Status codes are looked up as string keys such as "405", and Resolve follows a $ref into the
    // components.
    resp = responses ? doc.Resolve(Doc::Member(*responses, std::to_string(r.status))) : nullptr;
  }
  if (resp == nullptr) return {where + ": status not documented"};
  if (const Value* headers = Doc::Member(*resp, "headers")) {
    for (const auto& [name, h] : *headers->AsObject()) {
      // Every documented header must be present and non-empty, looked up by lowercase name.
      if (r.Header(e2e::Lower(name)).empty())
        errs.push_back(where + ": header " + name + " missing");
    }
  }
  const Value* content = Doc::Member(*resp, "content");
  // An empty body passes when no content is documented. A HEAD answer also passes, since it never
  // carries the body its GET would.
  if (r.body.empty()) {
    if (content != nullptr && x.method != "HEAD")
      errs.push_back(where + ": empty body, content documented");
    return errs;
  }
  if (content == nullptr) return {where + ": body where none is documented"};
  std::string media = r.Header("content-type");
  // Parameters are cut off, so "application/json; charset=utf-8" is matched as "application/json".
  media = media.substr(0, media.find(';'));
  const Value* m = Doc::Member(*content, media);
  if (m == nullptr) return {where + ": content type " + media + " not documented"};
  const Value* schema = Doc::Member(*m, "schema");
  if (schema == nullptr) return errs;
  // Every body with a documented schema must end in a line feed.
  if (!r.body.ends_with("\n")) errs.push_back(where + ": body does not end in a line feed");
  Value body;
  if (media == "application/json") {
    json::Reader reader(r.body);
    json::Decode(reader, body, {"", ""});
    if (!reader.ok()) return {where + ": body is not JSON"};
  } else {
    // A non-JSON body is validated as one string, and text/plain drops its final line feed first.
    std::string text = r.body;
    if (media == "text/plain" && text.ends_with("\n")) text.pop_back();
    body = Value{text};
  }
  doc.Validate(*schema, body, where, errs);
  return errs;
}

// An answer to HEAD, read until the server closes, so that any bytes after the head (an
// answer to HEAD has no body) make it fail.
std::optional<e2e::Response> Head(int port, const std::string& target) {
  // A raw socket is used so that every byte the server sends is seen. Reading stops at close, on
  // error, or after 10 s without data. Any byte after the blank line ending the head yields
  // nullopt, which send counts as a failure.
  int fd = e2e::ConnectLoopback(port);
  if (fd < 0) return std::nullopt;
  std::string req = "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE in the test process.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char buf[4096];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos || data.size() != head_end + 4) return std::nullopt;
  return e2e::ParseHead(data);
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A valid chain whose root carries consent, regulatory metadata and a correlation id, so
// that every member of the context is exercised.
types::ChainBundle RichChain() {
  // Three fresh key pairs are made: keys 0 and 1 issue the two delegations and key 2 the
  // invocation. Each call builds new claims, so separate calls give separate chains.
  std::vector<mint::KeyPair> keys = {mint::KeyPair::Generate(), mint::KeyPair::Generate(),
                                     mint::KeyPair::Generate()};
  std::vector<mint::DelegationSpec> specs(2);
  for (int i = 0; i < 2; ++i) {
    specs[i].issuer = &keys[i];
    specs[i].claims = mint::NewDelegation("/x", "user:dana", Now());
    specs[i].claims.Policy.MaxCostUSD = 2;
    specs[i].claims.Policy.AllowedTools = {"t"};
  }
  // specs[0] is the root delegation, and it alone gets the root type, consent, regulatory metadata
  // and correlation id.
  auto& root = specs[0].claims;
  root.VekRootType = "human";
  root.VekConsent = types::ConsentRecord{"click", "t", "sess", "h", "en"};
  root.VekRegulatory = types::RegulatoryMetadata{};
  root.CorrelationID = "corr-1";
  mint::InvocationSpec inv;
  inv.issuer = &keys[2];
  inv.claims = mint::NewInvocation("/x", "user:dana", Now());
  return mint::MintChain(specs, inv);
}

TEST(OpenAPI, RealAnswersAreDescribed) {
  Doc doc = LoadDoc();
  std::vector<Exchange> seen;
  auto send = [&](int port, const std::string& method, const std::string& target,
                  const std::string& body = "",
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    // HEAD goes through Head so that any body after the head fails the exchange. Every answer
    // received is kept for Check and for the coverage count.
    auto r = method == "HEAD" ? Head(port, target) : e2e::Http(port, method, target, body, headers);
    EXPECT_TRUE(r) << method << " " << target;
    if (r) seen.push_back({method, target, *r});
    return r ? r->status : 0;
  };

  const std::string store_dir =
      ::testing::TempDir() + "/openapi-store-" + std::to_string(::getpid());
  // With a nonce store of three entries, later new chains reach the full-store 503 answers. The
  // store directory is made unique per process.
  auto a = e2e::StartService(
      {{"VEK_ADMIN_TOKEN", "tok"}, {"NONCE_STORE_MAX_ENTRIES", "3"}, {"STORE_DIR", store_dir}});
  int p = a.port;
  std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer tok"}};
  for (const char* m : {"GET", "HEAD", "POST"}) EXPECT_EQ(send(p, m, "/healthz"), 200);
  EXPECT_EQ(send(p, "GET", "/readyz"), 200);

  types::ChainBundle valid = RichChain();
  EXPECT_EQ(send(p, "POST", "/verify", mint::EncodeVerifyRequest(valid, false)), 200);
  // The same chain sent a second time answers 409.
  EXPECT_EQ(send(p, "POST", "/verify", mint::EncodeVerifyRequest(valid, false)), 409);
  EXPECT_EQ(send(p, "POST", "/verify", mint::EncodeVerifyRequest(RichChain(), true)), 200);
  types::ChainBundle broken = RichChain();
  // Swapping the first two receipts breaks the chain. /verify still answers 200, while the same
  // bundle sent as a header to /mcp/x is refused with 403.
  std::swap(broken.Receipts[0], broken.Receipts[1]);
  EXPECT_EQ(send(p, "POST", "/verify", mint::EncodeVerifyRequest(broken, false)), 200);
  EXPECT_EQ(send(p, "POST", "/verify", ""), 400);
  EXPECT_EQ(send(p, "POST", "/verify", "{\"receipts\":7}"), 400);
  EXPECT_EQ(send(p, "GET", "/verify"), 405);
  EXPECT_EQ(send(p, "PUT", "/verify"), 405);

  // Index 9 is accepted and -1 is refused. A missing bearer token gives 401 and GET gives 405.
  EXPECT_EQ(send(p, "POST", "/admin/revoke", "{\"status_list_index\":9}", auth), 200);
  EXPECT_EQ(send(p, "POST", "/admin/revoke", "{\"status_list_index\":-1}", auth), 400);
  EXPECT_EQ(send(p, "POST", "/admin/revoke", "{}"), 401);
  EXPECT_EQ(send(p, "GET", "/admin/revoke"), 405);

  EXPECT_EQ(send(p, "POST", "/mcp/tools/call", "{}"), 401);
  EXPECT_EQ(send(p, "GET", "/mcp/", "", {{"X-VEK-Bundle", "not base64!"}}), 400);
  EXPECT_EQ(send(p, "POST", "/mcp/x", "", {{"X-VEK-Bundle", mint::EncodeBundleHeader(broken)}}),
            403);
  types::ChainBundle protected_chain = RichChain();
  std::vector<std::pair<std::string, std::string>> bundle = {
      {"X-VEK-Bundle", mint::EncodeBundleHeader(protected_chain)}};
  EXPECT_EQ(send(p, "POST", "/mcp/tools/call", "{}", bundle), 200);
  EXPECT_EQ(send(p, "GET", "/mcp/tools/call", "", bundle), 409);
  // Three jtis recorded: the record is full.
  EXPECT_EQ(
      send(p, "GET", "/a2a/task", "", {{"X-VEK-Bundle", mint::EncodeBundleHeader(RichChain())}}),
      503);
  EXPECT_EQ(send(p, "POST", "/verify", mint::EncodeVerifyRequest(RichChain(), false)), 503);
  // The paths without a trailing slash redirect with 301, and DocPath strips the query before
  // matching.
  EXPECT_EQ(send(p, "GET", "/mcp?q=1"), 301);
  EXPECT_EQ(send(p, "GET", "/a2a"), 301);
  EXPECT_EQ(send(p, "GET", "/nothing"), 404);

  // No admin token, a status list that cannot be fetched, one request per second.
  auto b = e2e::StartService(
      {{"STATUS_LIST_BASE_URL", "http://127.0.0.1:" + std::to_string(e2e::FreePort()) + "/list"},
       {"RATE_LIMIT_PER_IP", "1"}});
  // With no admin token set, revoke answers 503, and readiness fails because the list URL points
  // at a free port. With one request per second, the /verify after two requests gets 429.
  EXPECT_EQ(send(b.port, "GET", "/readyz"), 503);
  EXPECT_EQ(send(b.port, "POST", "/admin/revoke", "{}", auth), 503);
  EXPECT_EQ(send(b.port, "POST", "/verify", "{}"), 429);

  std::filesystem::remove_all(store_dir);

  // Checks run after every request, so each mismatch is printed with the body that caused it.
  for (const auto& x : seen) {
    for (const auto& e : Check(doc, x)) ADD_FAILURE() << e << "\n  body: " << x.response.body;
  }

  // Every documented route and status was seen, except answers that cannot be provoked from
  // outside: a failing revocation file, an invocation without a readable jti behind a valid
  // chain, and rate limits on routes already shown to share the limiter.
  std::set<std::string> observed;
  // Keys are "path status". Targets outside the document are stored as "(unmatched)", so they
  // never match a documented key.
  for (const auto& x : seen) {
    std::string path = DocPath(doc, x.target);
    observed.insert((path.empty() ? "(unmatched)" : path) + " " +
                    std::to_string(x.response.status));
  }
  std::set<std::string> unprovoked = {
      "/admin/revoke 500",  "/admin/revoke 429",  "/mcp/{subpath} 429", "/a2a/{subpath} 429",
      "/mcp 429",           "/a2a 429",           "/a2a/{subpath} 200", "/a2a/{subpath} 401",
      "/a2a/{subpath} 403", "/a2a/{subpath} 400", "/a2a/{subpath} 409", "/mcp/{subpath} 503"};
  // Keys carry no method, so an answer under one method covers the same path and status under
  // every method.
  for (const auto& [path, item] : *Doc::Member(doc.root(), "paths")->AsObject()) {
    for (const auto& [method, op] : *item.AsObject()) {
      if (method == "parameters") continue;
      for (const auto& [status, resp] : *Doc::Member(op, "responses")->AsObject()) {
        std::string key = path + " " + status;
        if (!unprovoked.contains(key)) {
          EXPECT_TRUE(observed.contains(key)) << key << " never seen";
        }
      }
    }
  }
}

}  // namespace
}  // namespace vek::testing
