// The timestamp authority client and the anchored store against a loopback authority that
// signs real RFC 3161 replies.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "anchor/tier3_store.h"
#include "anchor/timestamp.h"
#include "anchor/tsa_client.h"
#include "anchor/tsa_fixture.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "store/filesystem_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vek::anchor {
namespace {

using testing::LoopbackHttpServer;
using testing::TestTSA;
using testing::TimestampResponder;

// JSON records, so that the tests can match a record's attributes in order.
struct LogCapture : testsupport::LogCapture {
  LogCapture() : testsupport::LogCapture(log::Level::Debug, log::Format::Json) {}
};

// The part of a JSON record after its time: level, message and attributes in order.
std::string warnRecord(std::string_view msg, std::string_view hash, std::string_view error) {
  return text::Cat(R"("level":"WARN","msg":")", msg, R"(","hash":")", hash, R"(","error":")", error,
                   "\"}\n");
}

std::string chainHash(std::string_view jwt) { return "sha256:" + text::Hex(encoding::Sha256(jwt)); }

LoopbackHttpServer::Responder answer(int status, std::string content_type, std::string body) {
  return [=](const LoopbackHttpServer::Received&) {
    LoopbackHttpServer::Answer a;
    a.status = status;
    if (!content_type.empty()) a.headers.emplace_back("Content-Type", content_type);
    a.body = body;
    return a;
  };
}

std::array<std::uint8_t, 32> countingDigest() {
  std::array<std::uint8_t, 32> d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i);
  return d;
}

TEST(TSAClientTest, RequestIsTheExact59Bytes) {
  auto request = buildTimestampRequest(countingDigest());
  ASSERT_TRUE(request);
  EXPECT_EQ(text::Hex(*request),
            "30390201013031300d060960864801650304020105000420"
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
            "0101ff");
  // The same request as OpenSSL's own TS_REQ encoder writes it.
  EXPECT_EQ(*request, TestTSA::Request(countingDigest()));
}

TEST(TSAClientTest, PostsTheRequestAndReturnsTheReplyUnchanged) {
  LoopbackHttpServer server(TimestampResponder(TestTSA::Shared()));
  auto client = NewTSAClient(server.URL("/tsr"));
  const auto digest = encoding::Sha256("receipt");
  auto token = client->Timestamp(digest);
  ASSERT_TRUE(token) << token.error().Text();

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/tsr");
  EXPECT_EQ(req.Header("Content-Type"), "application/timestamp-query");
  EXPECT_EQ(req.Header("Content-Length"), "59");
  EXPECT_EQ(req.Header("Accept"), std::nullopt);
  EXPECT_EQ(req.body, *buildTimestampRequest(digest));

  RootPool pool;
  ASSERT_EQ(pool.AddCertsFromPEM(TestTSA::Shared().RootPEM()), 1u);
  auto gen = VerifyTimestampTrusted(*token, digest, &pool);
  EXPECT_TRUE(gen) << gen.error().Text();
}

TEST(TSAClientTest, ReplyChecks) {
  const std::string reply_type = "application/timestamp-reply";
  const std::string limit_body(65536, 'r');
  const std::string refusal =
      TestTSA::Shared().Reply("not a request");  // a granted-status-free reply
  struct Case {
    const char* name;
    LoopbackHttpServer::Responder responder;
    std::string error;  // empty: success with `body`
    std::string body;
  };
  const Case cases[] = {
      {"HTTP 500", answer(500, reply_type, "oops"), "rfc3161: TSA returned HTTP 500", ""},
      {"HTTP 201", answer(201, reply_type, refusal), "rfc3161: TSA returned HTTP 201", ""},
      {"parameter after the type", answer(200, reply_type + "; charset=binary", refusal),
       R"(rfc3161: unexpected Content-Type "application/timestamp-reply; charset=binary", want "application/timestamp-reply")",
       ""},
      {"other case", answer(200, "Application/Timestamp-Reply", refusal),
       R"(rfc3161: unexpected Content-Type "Application/Timestamp-Reply", want "application/timestamp-reply")",
       ""},
      {"no type", answer(200, "", refusal),
       R"(rfc3161: unexpected Content-Type "", want "application/timestamp-reply")", ""},
      {"one byte over the limit", answer(200, reply_type, limit_body + "r"),
       "rfc3161: response body exceeds 65536 byte limit", ""},
      {"exactly the limit", answer(200, reply_type, limit_body), "", limit_body},
      {"a refusal is returned unparsed", answer(200, reply_type, refusal), "", refusal},
  };
  LoopbackHttpServer server(nullptr);
  auto client = NewTSAClient(server.URL("/"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetResponder(c.responder);
    auto token = client->Timestamp(encoding::Sha256("x"));
    if (c.error.empty()) {
      ASSERT_TRUE(token) << token.error().Text();
      EXPECT_EQ(*token, c.body);
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().Text(), c.error);
    }
  }
}

TEST(TSAClientTest, TransportAndURLFailures) {
  std::string closed_url;
  {
    LoopbackHttpServer gone(nullptr);
    closed_url = gone.URL("/");
  }
  auto refused = NewTSAClient(closed_url)->Timestamp(encoding::Sha256("x"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("rfc3161: HTTP request to TSA failed: "))
      << refused.error().Text();

  // A URL that cannot be used as written is refused before anything is sent.
  LoopbackHttpServer server(TimestampResponder(TestTSA::Shared()));
  const std::string escape_url = server.URL("/%zz");
  const std::pair<std::string, std::string> bad_urls[] = {
      {"http://127.0.0.1/\n", R"(parse "http://127.0.0.1/\n": invalid control character in URL)"},
      {"http://127.0.0.1:abc/tsa",
       R"(parse "http://127.0.0.1:abc/tsa": invalid port ":abc" after host)"},
      {"http://[::1/tsa", R"(parse "http://[::1/tsa": missing ']' in host)"},
      {"127.0.0.1:18660/tsa", R"(parse "127.0.0.1:18660/tsa": missing protocol scheme)"},
      {"http://a b/tsa", R"(parse "http://a b/tsa": invalid character " " in host name)"},
      {escape_url, text::Cat("parse ", text::Quote(escape_url), R"(: invalid URL escape "%zz")")},
  };
  for (const auto& [url, error] : bad_urls) {
    auto token = NewTSAClient(url)->Timestamp(encoding::Sha256("x"));
    ASSERT_FALSE(token) << url;
    EXPECT_EQ(token.error().Text(), "rfc3161: build HTTP request: " + error);
  }
  EXPECT_TRUE(server.Requests().empty());
}

// The status and the Content-Type decide before the body: a refusal that announces 100
// bytes, sends 3 and then nothing fails at once, not when the 15 s run out.
TEST(TSAClientTest, RefusalIsNotHeldByItsBody) {
  auto stalled = [](int status, std::string content_type) {
    return [=](const LoopbackHttpServer::Received&) {
      LoopbackHttpServer::Answer a;
      a.status = status;
      a.headers.emplace_back("Content-Type", content_type);
      a.body = "abc";
      a.declared_length = 100;
      return a;
    };
  };
  const std::pair<LoopbackHttpServer::Responder, std::string> cases[] = {
      {stalled(500, "text/plain"), "rfc3161: TSA returned HTTP 500"},
      {stalled(200, "text/html"),
       R"(rfc3161: unexpected Content-Type "text/html", want "application/timestamp-reply")"},
  };
  LoopbackHttpServer server(nullptr);
  auto client = NewTSAClient(server.URL("/"));
  for (const auto& [responder, error] : cases) {
    server.SetResponder(responder);
    auto t0 = std::chrono::steady_clock::now();
    auto token = client->Timestamp(encoding::Sha256("x"));
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Text(), error);
    EXPECT_LT(took, std::chrono::seconds(7)) << error;  // well before the 15 s
  }
}

class Tier3StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fs = store::NewFilesystemStore(dir_.path(), std::chrono::nanoseconds(0));
    ASSERT_TRUE(fs);
    inner_ = std::move(*fs);
    anchored_ = NewTier3Store(inner_, NewTSAClient(server_.URL("/tsa")));
    ASSERT_EQ(pool_.AddCertsFromPEM(TestTSA::Shared().RootPEM()), 1u);
  }

  std::string digestHex(std::string_view jwt) { return text::Hex(encoding::Sha256(jwt)); }

  testsupport::TempDir dir_;
  LoopbackHttpServer server_{TimestampResponder(TestTSA::Shared())};
  std::shared_ptr<store::FilesystemStore> inner_;
  std::shared_ptr<Tier3Store> anchored_;
  RootPool pool_;
  LogCapture logs_;
};

TEST_F(Tier3StoreTest, PutStoresTheReceiptAndItsTokenSideBySide) {
  const std::string jwt = "eyJhbGciOiJFZERTQSJ9.eyJpc3MiOiJkaWQ6a2V5OnoifQ.c2ln";
  const std::string key = chainHash(jwt);
  ASSERT_TRUE(anchored_->Put(key, jwt));

  EXPECT_EQ(*anchored_->Get(key), jwt);
  auto token = anchored_->Get(key + ".tst");
  ASSERT_TRUE(token);
  std::string d = digestHex(jwt);
  std::string shard = dir_.path() + "/" + d.substr(0, 4) + "/";
  EXPECT_TRUE(std::filesystem::exists(shard + d + ".jwt"));
  EXPECT_TRUE(std::filesystem::exists(shard + d + ".tst"));
  auto gen = VerifyTimestampTrusted(*token, encoding::Sha256(jwt), &pool_);
  EXPECT_TRUE(gen) << gen.error().Text();
  // The request carried the digest of the value.
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].body, *buildTimestampRequest(encoding::Sha256(jwt)));

  // Every put asks again, and the new reply replaces the old one.
  ASSERT_TRUE(anchored_->Put(key, jwt));
  EXPECT_EQ(server_.Requests().size(), 2u);
  auto second = anchored_->Get(key + ".tst");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *token);  // a new serial number at least
  EXPECT_TRUE(logs_.Lines().empty());

  ASSERT_TRUE(anchored_->Delete(key));
  EXPECT_TRUE(anchored_->Get(key).error().Is(store::ErrNotFound));
  EXPECT_TRUE(anchored_->Get(key + ".tst").error().Is(store::ErrNotFound));
}

TEST_F(Tier3StoreTest, AuthorityFailuresAreLoggedAndThePutSucceeds) {
  struct Case {
    const char* name;
    LoopbackHttpServer::Responder responder;
    std::string error;
  };
  const Case cases[] = {
      {"HTTP 500", answer(500, "text/plain", "down"), "rfc3161: TSA returned HTTP 500"},
      {"one byte over the limit",
       answer(200, "application/timestamp-reply", std::string(65537, 'r')),
       "rfc3161: response body exceeds 65536 byte limit"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetResponder(c.responder);
    const std::string jwt = "receipt-" + std::to_string(n++);
    const std::string key = chainHash(jwt);
    std::size_t before = logs_.Lines().size();
    ASSERT_TRUE(anchored_->Put(key, jwt));
    EXPECT_EQ(*anchored_->Get(key), jwt);
    EXPECT_TRUE(anchored_->Get(key + ".tst").error().Is(store::ErrNotFound));
    auto lines = logs_.Lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_TRUE(lines.back().ends_with(warnRecord("tier3: TSA timestamp failed", key, c.error)))
        << lines.back();
  }
}

TEST_F(Tier3StoreTest, ALimitSizedReplyIsStoredAsTheToken) {
  const std::string body(65536, 'r');
  server_.SetResponder(answer(200, "application/timestamp-reply", body));
  const std::string key = chainHash("receipt");
  ASSERT_TRUE(anchored_->Put(key, "receipt"));
  EXPECT_EQ(*anchored_->Get(key + ".tst"), body);
}

TEST_F(Tier3StoreTest, RefusedReceiptSendsNoRequest) {
  auto put = anchored_->Put("sha256:not-a-digest", "receipt");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(),
            "store: invalid key \"sha256:not-a-digest\": must be 64 lowercase hex characters with "
            "an optional .jwt or .tst extension");
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(Tier3StoreTest, TokenPutFailureIsLoggedWithTheReceiptKey) {
  const std::string jwt = "receipt";
  const std::string key = chainHash(jwt);
  std::string d = digestHex(jwt);
  std::string token_path = dir_.path() + "/" + d.substr(0, 4) + "/" + d + ".tst";
  std::filesystem::create_directories(token_path);  // the token file cannot be written
  ASSERT_TRUE(anchored_->Put(key, jwt));
  EXPECT_EQ(*anchored_->Get(key), jwt);
  auto lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(R"("level":"WARN","msg":"tier3: failed to store timestamp token","hash":")" +
                    key + R"(","error":"store: write: rename )" + token_path),
      std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace vek::anchor
