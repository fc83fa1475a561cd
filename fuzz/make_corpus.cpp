// Writes the seed corpus of the fuzz targets (fuzz/corpus/<target>/) and the root the
// timestamp target trusts (fuzz/timestamp_root.pem): receipts, bundles and requests minted
// by the library code that vekctl uses, and timestamp replies signed by the test authority.
// Keys come from fixed seeds and times from kSeedNow, so the chains verify in the chain
// target. Run it by hand (`make fuzz-corpus`) when the formats change; its output is
// committed.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "anchor/tsa_fixture.h"
#include "base/encoding.h"
#include "fuzz_util.h"
#include "mint/mint.h"

using namespace vek;
namespace fs = std::filesystem;

namespace {

fs::path g_root;

void put(const std::string& target, const std::string& name, std::string_view bytes) {
  fs::path dir = g_root / "corpus" / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

mint::KeyPair key(char fill) { return mint::KeyPair::FromSeed(std::string(32, fill)).value(); }

types::DelegationReceipt delegation(const std::string& jti) {
  types::DelegationReceipt d = mint::NewDelegation("/tools/search", "user:alice", fuzz::kSeedNow);
  d.Jti = jti;
  return d;
}

types::InvocationReceipt invocation(const std::string& jti) {
  types::InvocationReceipt v =
      mint::NewInvocation("/tools/search/web", "user:alice", fuzz::kSeedNow);
  v.Jti = jti;
  v.ToolServer = "vek-fuzz-tools";
  return v;
}

std::vector<types::ChainBundle> chains() {
  static const std::vector<mint::KeyPair> k = {key('a'), key('b'), key('c'), key('d')};
  std::vector<types::ChainBundle> out;

  // One delegation, the smallest valid chain.
  {
    mint::DelegationSpec root{&k[0], delegation("dr:seed-1"), mint::Link::Auto, {}, {}};
    mint::InvocationSpec inv{&k[1], invocation("inv:seed-1"), mint::Link::Auto, {}, {}};
    out.push_back(mint::MintChain(std::vector{root}, inv));
  }
  // Three delegations with a human root, consent, regulatory data, policies that narrow
  // down the chain, a status-list index, a budget and invocation arguments.
  {
    types::DelegationReceipt r = delegation("dr:seed-2a");
    r.VekRootType = "human";
    r.VekConsent =
        types::ConsentRecord{"click", "2027-01-15T08:00:00Z", "sess-1", "sha256:00", "en"};
    r.VekRegulatory = types::RegulatoryMetadata{std::vector<std::string>{"gdpr"}, "low", 30};
    r.CorrelationID = "corr-1";
    r.Budget = R"({"usd":10})";
    r.Policy.MaxCostUSD = 10.0;
    r.Policy.AllowedTools = {"search", "fetch"};
    r.Policy.WriteAccess = false;
    r.VekStatusListIndex = 5;
    types::DelegationReceipt m = delegation("dr:seed-2b");
    m.Policy.MaxCostUSD = 5.0;
    m.Policy.AllowedTools = {"search"};
    m.Policy.MaxCalls = 10;
    types::DelegationReceipt l = delegation("dr:seed-2c");
    l.Policy.MaxCostUSD = 1.5;
    l.Policy.AllowedTools = {"search"};
    l.Policy.AllowedResources = {"web/*"};
    l.Policy.PIIAccess = false;
    l.Policy.MaxCalls = 5;
    std::vector<mint::DelegationSpec> specs = {{&k[0], r, mint::Link::Auto, {}, {}},
                                               {&k[1], m, mint::Link::Auto, {}, {}},
                                               {&k[2], l, mint::Link::Auto, {}, {}}};
    types::InvocationReceipt v = invocation("inv:seed-2");
    v.Args["tool"] = json::Value{std::string("search")};
    v.Args["cost_usd"] = json::Value{0.25};
    v.Args["query"] = json::Value{json::Object{{"q", json::Value{std::string("x")}},
                                               {"n", json::Value{json::Array{json::Value{1.0}}}}}};
    mint::InvocationSpec inv{&k[3], v, mint::Link::Auto, {}, {}};
    out.push_back(mint::MintChain(specs, inv));
  }
  // A receipt revoked locally (index 3 in the chain target) and an invocation whose
  // signature is broken.
  {
    types::DelegationReceipt r = delegation("dr:seed-3");
    r.VekStatusListIndex = 3;
    mint::DelegationSpec root{&k[0], r, mint::Link::Auto, {}, {}};
    mint::InvocationSpec inv{&k[1], invocation("inv:seed-3"), mint::Link::Auto, {}, {}};
    out.push_back(mint::MintChain(std::vector{root}, inv));
    mint::DelegationSpec plain{&k[0], delegation("dr:seed-4"), mint::Link::Auto, {}, {}};
    mint::InvocationSpec bad{&k[1], invocation("inv:seed-4"), mint::Link::Auto, {}, {}};
    bad.jws.bad_signature = true;
    out.push_back(mint::MintChain(std::vector{plain}, bad));
  }
  return out;
}

void receiptsAndBundles() {
  const auto bundles = chains();
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    const auto& b = bundles[i];
    const std::string n = std::to_string(i + 1);
    put("verify_request", "chain-" + n, std::string(1, '\0') + mint::EncodeVerifyRequest(b, false));
    put("chain", "chain-" + n, mint::EncodeVerifyRequest(b, i == 1));
    put("c_verify", "chain-" + n, mint::EncodeVerifyRequest(b, i == 1));
    put("bundle_header", "chain-" + n, mint::EncodeBundleHeader(b));
    put("jws", "invocation-" + n, b.Invocation);
    put("jws", "receipt-" + n, b.Receipts.back());
    auto inv = encoding::Base64URLDecode(b.Invocation.substr(
        b.Invocation.find('.') + 1, b.Invocation.rfind('.') - b.Invocation.find('.') - 1));
    put("receipt", "invocation-" + n, inv.value());
    for (std::size_t j = 0; j < b.Receipts.size(); ++j) {
      const std::string& r = b.Receipts[j];
      auto payload =
          encoding::Base64URLDecode(r.substr(r.find('.') + 1, r.rfind('.') - r.find('.') - 1));
      put("receipt", "delegation-" + n + "-" + std::to_string(j + 1), payload.value());
    }
  }
  put("verify_request", "empty-object", std::string(1, '\0') + "{}");
  put("verify_request", "cut-short", std::string(1, '\1') + R"({"receipts":["a.b)");
  put("receipt", "null", "null");

  for (char c : {'a', 'b'}) {
    const std::string did = key(c).DID();
    put("did_key", std::string("did-") + c, did);
    put("did_key", std::string("digits-") + c, did.substr(9));
  }
  put("did_key", "leading-ones", "11111z");
}

void didDocuments() {
  const mint::KeyPair k = key('a');
  const std::string multibase = k.DID().substr(8);  // "z..."
  const std::string x = encoding::Base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(k.PublicKey().data()), 32));
  put("did_document", "multibase",
      R"({"@context":["https://www.w3.org/ns/did/v1"],"id":"did:web:issuer.test",)"
      R"("verificationMethod":[{"id":"did:web:issuer.test#k1","type":"Ed25519VerificationKey2020",)"
      R"("controller":"did:web:issuer.test","publicKeyMultibase":")" +
          multibase + R"("}]})");
  put("did_document", "jwk",
      R"({"id":"did:web:issuer.test","verificationMethod":[{"type":"JsonWebKey2020",)"
      R"("publicKeyJwk":{"kty":"OKP","crv":"Ed25519","x":")" +
          x + R"("}}]})");
  put("did_document", "broken-first",
      R"({"verificationMethod":[{"publicKeyMultibase":"z0OIl","publicKeyJwk":{"kty":"OKP",)"
      R"("crv":"Ed25519","x":")" +
          x + R"("}},{"publicKeyMultibase":")" + multibase + R"("}]})");
  put("did_document", "none", R"({"verificationMethod":null})");

  for (const char* id : {"did:web:issuer.test", "did:web:issuer.test%3A8443",
                         "did:web:issuer.test:users:u1", "did:web:issuer.test:", "did:web:",
                         "did:web::users", "did:web:issuer.test%zz", "did:web:a%2Fb:p%2Fq"}) {
    std::string name = std::string(id).substr(8);
    for (char& c : name) {
      if (c == ':' || c == '%' || c == '/') c = '_';
    }
    put("did_web", name.empty() ? "empty" : name, id);
  }
}

void textInputs() {
  put("config", "defaults", "");
  put("config", "full",
      "LISTEN_ADDR=127.0.0.1:8080\nDID_CACHE_SIZE=+42\nDID_CACHE_TTL_SECS=3600\n"
      "STATUS_CACHE_TTL_SECS=300\nSTATUS_LIST_BASE_URL=https://status.test/list\n"
      "MAX_BODY_BYTES=-5\nLOG_LEVEL=debug\nLOG_FORMAT=json\nVEK_ADMIN_TOKEN=t\n"
      "TSA_URL=http://tsa.test/\nSTORE_DIR=/var/lib/vek\nSERVER_IDENTITY=tools.test\n"
      "NONCE_STORE_MAX_ENTRIES=100000\nNONCE_STORE_TTL_SECS=3600\nTSA_ROOT_CERT_PEM=\n"
      "RATE_LIMIT_PER_IP=1e3\nRATE_LIMIT_GLOBAL=inf\nTRUST_PROXY=true\n"
      "CIRCUIT_BREAKER_THRESHOLD=5\nCIRCUIT_BREAKER_COOLDOWN_SECS=60\n"
      "REVOCATION_STORE_PATH=/tmp/r.txt\nNONCE_STORE_BACKEND=redis\n"
      "REDIS_URL=redis://127.0.0.1:6379/0\nMETRICS_ADDR=:9090\n");
  put("config", "bad-int", "DID_CACHE_SIZE=0x10\nMAX_BODY_BYTES=1_000\n");
  put("config", "bad-backend", "NONCE_STORE_BACKEND=Redis\n");

  put("revocation_file", "mixed", "7\n  8  \n\n# comment\nx9\n-1\n18446744073709551616\n");
  put("revocation_file", "torn-tail", "1\n2\n34");
  put("revocation_file", "crlf", "10\r\n11\r\n");
  put("revocation_file", "max", "18446744073709551615\n0007\n");

  put("admin_body", "index", R"({"status_list_index": 7})");
  put("admin_body", "max", R"({"status_list_index": 18446744073709551615})");
  put("admin_body", "negative", R"({"status_list_index": -1})");
  put("admin_body", "null", "null");
  put("admin_body", "trailing", R"({"STATUS_LIST_INDEX": 9}   garbage)");

  for (const char* p : {"\x01/verify", "\x00/mcp", "\x01//a2a/./x/../y?q=1", "\x00/healthz/",
                        "\x01/../admin/revoke", "\x00/%2e%2e/verify"}) {
    std::string s(p[0] == '\0' ? std::string(1, '\0') + (p + 1) : std::string(p));
    std::string name = s.substr(1);
    for (char& c : name) {
      if (c == '/' || c == '?' || c == '.' || c == '%' || c == '=') c = '_';
    }
    put("router", name, s);
  }

  // Request streams: pipelined, chunked with extensions and a trailer, 100-continue, one
  // HTTP/1.0 request with Transfer-Encoding, and one whose chunk extension repeats a byte.
  const std::string h = " HTTP/1.1\r\nHost: t\r\n";
  put("server_stream", "pipelined",
      "GET /healthz" + h + "\r\nPOST /body" + h + "Content-Length: 5\r\n\r\nhelloGET /x" + h +
          "\r\n");
  put("server_stream", "chunked",
      "POST /body" + h + "Transfer-Encoding: chunked\r\n\r\n5;ext=v\r\nhello\r\n0\r\n" +
          "X-Trailer: v\r\n\r\nPOST /x" + h +
          "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  put("server_stream", "continue",
      "POST /body" + h + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\nabcHEAD /close" + h +
          "\r\n");
  put("server_stream", "http10-chunked",
      "GET /x HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
      "GET /healthz" +
          h + "\r\n");
  put("server_stream", "repeated-extension",
      "POST /x" + h + "Transfer-Encoding: chunked\r\n\r\n1;e=a" + std::string("\x01\x00\x02", 3) +
          "\r\nx\r\n0\r\n\r\n");
}

// What Redis servers and sentinels answer the service's commands, behind the first byte
// that picks the limits and the pieces (see the target).
void redisReplies() {
  auto b = [](std::string_view v) {
    return "$" + std::to_string(v.size()) + "\r\n" + std::string(v) + "\r\n";
  };
  put("redis_reply", "statuses", "\x02+OK\r\n+PONG\r\n-NOAUTH Authentication required.\r\n:0\r\n");
  put("redis_reply", "nils", std::string(1, '\0') + "$-1\r\n*-1\r\n*0\r\n$0\r\n\r\n");
  put("redis_reply", "sscan",
      "\x06*2\r\n" + b("0") + "*3\r\n" + b("7") + b("42") + b("18446744073709551615"));
  put("redis_reply", "message", "\x01*3\r\n" + b("message") + b("vek:revoked:0") + b("5"));
  put("redis_reply", "role",
      "\x0a*3\r\n" + b("master") + ":1234\r\n*1\r\n*3\r\n" + b("127.0.0.1") + b("6380") +
          b("1234"));
  put("redis_reply", "sentinel", "\x04*2\r\n" + b("127.0.0.1") + b("6379"));
  put("redis_reply", "huge-array", "\x03*2147483647\r\n:1\r\n:1\r\n");
  put("redis_reply", "huge-bulk", std::string(1, '\0') + "$3221225472\r\nxxxx");
}

void timestampReplies() {
  using anchor::testing::TestTSA;
  TestTSA tsa;
  { std::ofstream(g_root / "timestamp_root.pem") << tsa.RootPEM(); }
  const encoding::Sha256Digest digest = encoding::Sha256(fuzz::kSeedReceipt);
  struct Seed {
    const char* name;
    TestTSA::Options options;
  };
  std::vector<Seed> seeds(8);
  seeds[0].name = "ecdsa";
  seeds[1].name = "rsa-relabelled";
  seeds[1].options.signer = TestTSA::Signer::kRsa;
  seeds[1].options.relabel_rsa_sha256 = true;
  seeds[2].name = "extra-fields";
  seeds[2].options.extra_fields = true;
  seeds[2].options.gen_time_usec = 250000;
  seeds[3].name = "no-signed-attrs";
  seeds[3].options.no_signed_attrs = true;
  seeds[4].name = "granted-with-mods";
  seeds[4].options.status = 1;
  seeds[5].name = "duplicate-content-type";
  seeds[5].options.attr_edit = TestTSA::AttrEdit::kDuplicateContentType;
  seeds[6].name = "intermediate-first";
  seeds[6].options.intermediate_first = true;
  seeds[7].name = "sha512-signer";
  seeds[7].options.signer_digest = EVP_sha512();
  for (const Seed& s : seeds) put("timestamp", s.name, tsa.ReplyFor(digest, s.options));
}

// Chains that verify at any time from now on (issued in the past, no expiry), for the C
// API's targets: the library verifies with the system clock.
std::vector<types::ChainBundle> lastingChains() {
  static const std::vector<mint::KeyPair> k = {key('e'), key('f'), key('g')};
  constexpr std::int64_t kIssued = 1700000000;
  std::vector<types::ChainBundle> out;
  for (std::size_t depth = 1; depth <= 2; ++depth) {
    const std::string n = std::to_string(depth);
    std::vector<mint::DelegationSpec> specs;
    for (std::size_t i = 0; i < depth; ++i) {
      types::DelegationReceipt d = mint::NewDelegation("/tools/search", "user:alice", kIssued);
      d.Exp.reset();
      d.Jti = "dr:lasting-" + n + "-" + std::to_string(i);
      specs.push_back({&k[i], d, mint::Link::Auto, {}, {}});
    }
    types::InvocationReceipt v = mint::NewInvocation("/tools/search/web", "user:alice", kIssued);
    v.Jti = "inv:lasting-" + n;
    v.ToolServer = "vek-fuzz-tools";
    v.Args["tool"] = json::Value{std::string("search")};
    v.Args["q"] = json::Value{std::string("x")};
    out.push_back(mint::MintChain(specs, {&k[depth], v, mint::Link::Auto, {}, {}}));
  }
  return out;
}

// A vek_authorize input of c_authorize: which fields are given, then those fields.
std::string authorizeInput(const std::vector<std::pair<int, std::string>>& fields,
                           std::optional<std::string> body) {
  std::string out(1, '\0');
  for (const auto& [bit, value] : fields) {
    out[0] = static_cast<char>(out[0] | (1 << bit));
    out.append(value).push_back('\0');
  }
  if (body) {
    out[0] = static_cast<char>(out[0] | (1 << 5));
    out.append(*body);
  }
  return out;
}

void apiInputs() {
  const auto chains = lastingChains();
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search","arguments":{"q":"x"}}})";
  for (std::size_t i = 0; i < chains.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    put("c_verify", "lasting-" + n, mint::EncodeVerifyRequest(chains[i], false));
    const std::string bundle = mint::EncodeBundleHeader(chains[i]);
    put("c_authorize", "body-" + n,
        authorizeInput({{0, bundle}, {1, "POST"}, {2, "/tools/search/web"}}, call));
    put("c_authorize", "tool-" + n,
        authorizeInput(
            {{0, bundle}, {2, "/tools/search/web?x=1"}, {3, "search"}, {4, R"({"q":"x"})"}},
            std::nullopt));
  }
  const std::string bundle = mint::EncodeBundleHeader(chains[0]);
  put("c_authorize", "other-tool",
      authorizeInput(
          {{0, bundle}, {1, "POST"}, {2, "/tools/search"}},
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"fetch"}})"));
  put("c_authorize", "no-bundle", authorizeInput({{1, "GET"}, {2, "/tools/search"}}, ""));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FUZZ_DIR\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  receiptsAndBundles();
  didDocuments();
  textInputs();
  timestampReplies();
  redisReplies();
  apiInputs();
  return 0;
}
