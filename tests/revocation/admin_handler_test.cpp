// The admin revoke endpoint over real HTTP: method, token, body rules and store failures,
// and that the token never reaches the log.
#include "revocation/admin_handler.h"

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "revocation/http_util.h"
#include "revocation/local_store.h"
#include "revocation/test_util.h"

namespace vek::revocation {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using namespace vek::revocation::testing;

constexpr std::string_view kToken = "s3cr3t-adm1n-t0ken";

std::string Request(std::string_view method, std::string_view authorization, std::string_view body,
                    bool with_auth = true) {
  std::string r = std::string(method) + " /admin/revoke HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (with_auth) r += "Authorization: " + std::string(authorization) + "\r\n";
  r += "Content-Type: application/json\r\nConnection: close\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

std::string Bearer() { return "Bearer " + std::string(kToken); }

class AdminHandlerTest : public ::testing::Test {
 protected:
  void Serve(std::shared_ptr<LocalStore> store, std::string token) {
    server_ =
        std::make_unique<LoopbackServer>(AdminRevokeHandler(std::move(store), std::move(token)));
  }
  RawResponse Exchange(const std::string& request) {
    auto r = RawExchange(server_->port(), request);
    EXPECT_TRUE(r.has_value());
    return r.value_or(RawResponse{});
  }

  LogCapture logs_;
  std::shared_ptr<LocalRevocationStore> memory_ = NewLocalRevocationStore();
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(AdminHandlerTest, AnswersEveryCaseAsSpecifiedByItsStatusAndBody) {
  Serve(memory_, std::string(kToken));
  const std::string object_2000 =
      R"({"status_list_index": 7, "pad": ")" + std::string(2000 - 35, 'p') + R"("})";
  ASSERT_EQ(object_2000.size(), 2000u);
  const std::string kMissing = "{\"error\":\"missing status_list_index\"}\n";
  struct Case {
    std::string name;
    std::string method;
    std::string authorization;
    std::string body;
    int status;
    std::string response;  // the exact body; "" for none
    bool with_auth = true;
  } cases[] = {
      {"GET", "GET", Bearer(), R"({"status_list_index": 1})", 405, ""},
      {"PUT", "PUT", Bearer(), R"({"status_list_index": 1})", 405, ""},
      {"lower-case post", "post", Bearer(), R"({"status_list_index": 1})", 405, ""},
      {"lower-case scheme", "POST", "bearer " + std::string(kToken), R"({"status_list_index": 1})",
       401, "{\"error\":\"unauthorized\"}\n"},
      {"two spaces", "POST", "Bearer  " + std::string(kToken), R"({"status_list_index": 1})", 401,
       "{\"error\":\"unauthorized\"}\n"},
      {"token prefix", "POST", Bearer().substr(0, Bearer().size() - 1), "{}", 401,
       "{\"error\":\"unauthorized\"}\n"},
      {"token with more", "POST", Bearer() + "x", "{}", 401, "{\"error\":\"unauthorized\"}\n"},
      {"no header", "POST", "", R"({"status_list_index": 1})", 401,
       "{\"error\":\"unauthorized\"}\n", false},
      // The token is checked before the body is looked at.
      {"wrong token, bad body", "POST", "Bearer nope", "{", 401, "{\"error\":\"unauthorized\"}\n"},
      {"index 7", "POST", Bearer(), R"({"status_list_index": 7})", 200,
       "{\"revoked\":true,\"status_list_index\":7}\n"},
      {"same again", "POST", Bearer(), R"({"status_list_index": 7})", 200,
       "{\"revoked\":true,\"status_list_index\":7}\n"},
      {"negative", "POST", Bearer(), R"({"status_list_index": -1})", 400,
       "{\"error\":\"json: cannot unmarshal number -1 into field "
       "revokeRequest.status_list_index of type uint64\"}\n"},
      {"fraction", "POST", Bearer(), R"({"status_list_index": 1.5})", 400,
       "{\"error\":\"json: cannot unmarshal number 1.5 into field "
       "revokeRequest.status_list_index of type uint64\"}\n"},
      {"string", "POST", Bearer(), R"({"status_list_index": "7"})", 400,
       "{\"error\":\"json: cannot unmarshal string into field revokeRequest.status_list_index "
       "of type uint64\"}\n"},
      {"empty body", "POST", Bearer(), "", 400, "{\"error\":\"EOF\"}\n"},
      {"cut short", "POST", Bearer(), R"({"status_list_index": 7)", 400,
       "{\"error\":\"unexpected EOF\"}\n"},
      {"2,000-byte object", "POST", Bearer(), object_2000, 400,
       "{\"error\":\"http: request body too large\"}\n"},
      {"7 then 2,000 spaces", "POST", Bearer(),
       R"({"status_list_index": 8})" + std::string(2000, ' '), 200,
       "{\"revoked\":true,\"status_list_index\":8}\n"},
      {"only the first value", "POST", Bearer(),
       R"({"status_list_index": 9} {"status_list_index": 10} ][)", 200,
       "{\"revoked\":true,\"status_list_index\":9}\n"},
      {"name in other case", "POST", Bearer(), R"({"Status_List_INDEX": 11, "other": [1, {}]})",
       200, "{\"revoked\":true,\"status_list_index\":11}\n"},
      // A body that names no index revokes nothing: index 0 must be asked for.
      {"empty object", "POST", Bearer(), "{}", 400, kMissing},
      {"null", "POST", Bearer(), "null", 400, kMissing},
      {"null index", "POST", Bearer(), R"({"status_list_index": null})", 400, kMissing},
      {"misspelt member", "POST", Bearer(), R"({"index": 7})", 400, kMissing},
      {"index then null", "POST", Bearer(),
       R"({"status_list_index": 3, "STATUS_LIST_INDEX": null})", 400, kMissing},
      {"largest", "POST", Bearer(), R"({"status_list_index": 18446744073709551615})", 200,
       "{\"revoked\":true,\"status_list_index\":18446744073709551615}\n"},
      {"one more", "POST", Bearer(), R"({"status_list_index": 18446744073709551616})", 400,
       "{\"error\":\"json: cannot unmarshal number 18446744073709551616 into field "
       "revokeRequest.status_list_index of type uint64\"}\n"},
      {"not an object", "POST", Bearer(), "7", 400,
       "{\"error\":\"json: cannot unmarshal number into value of type revokeRequest\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t records = logs_.Lines().size();
    auto r = Exchange(Request(c.method, c.authorization, c.body, c.with_auth));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.response);
    if (c.response.empty()) {
      EXPECT_EQ(r.headers.count("content-type"), 0u);
    } else {
      EXPECT_EQ(r.headers["content-type"], "application/json");
    }
    // One audit record per request, with the client's address; a refusal's names its status.
    auto lines = logs_.Lines();
    ASSERT_EQ(lines.size(), records + 1);
    const std::string& record = lines.back();
    EXPECT_THAT(record, HasSubstr("\"ip\":\"127.0.0.1\""));
    if (c.status == 200) {
      EXPECT_THAT(record, HasSubstr("\"level\":\"INFO\",\"msg\":\"admin revoke: revoked\""));
      EXPECT_THAT(record, HasSubstr(",\"index\":"));
    } else if (c.status == 401) {
      EXPECT_THAT(record, HasSubstr("\"level\":\"WARN\",\"msg\":\"admin revoke: unauthorized\""));
    } else {
      EXPECT_THAT(record, HasSubstr("\"level\":\"WARN\",\"msg\":\"admin revoke: refused\""));
      EXPECT_THAT(record, HasSubstr(text::Cat("\"status\":", c.status, ",\"error\":")));
    }
  }
  for (std::uint64_t i : {std::uint64_t{7}, std::uint64_t{8}, std::uint64_t{9}, std::uint64_t{11},
                          std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_TRUE(memory_->IsRevoked(i)) << i;
  }
  for (std::uint64_t i : {0, 1, 3, 10}) EXPECT_FALSE(memory_->IsRevoked(i)) << i;
  // Index 0 is a real index when it is named.
  auto zero = Exchange(Request("POST", Bearer(), R"({"status_list_index": 0})"));
  EXPECT_EQ(zero.status, 200);
  EXPECT_EQ(zero.body, "{\"revoked\":true,\"status_list_index\":0}\n");
  EXPECT_TRUE(memory_->IsRevoked(0));

  EXPECT_THAT(logs_.Matching({"admin revoke: revoked", "\"index\":0}"}), SizeIs(1));
  // Nothing of the token or the header reaches the log.
  EXPECT_THAT(logs_.All(), ::testing::Not(HasSubstr(kToken)));
  EXPECT_THAT(logs_.All(), ::testing::Not(HasSubstr("Bearer")));
}

TEST_F(AdminHandlerTest, WithoutTokenEveryPostIsRefused) {
  Serve(memory_, "");
  for (const std::string& auth : {std::string("Bearer "), std::string(""), Bearer()}) {
    auto r = Exchange(Request("POST", auth, R"({"status_list_index": 3})"));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body,
              "{\"error\":\"admin endpoint not configured \xE2\x80\x94 set VEK_ADMIN_TOKEN\"}\n");
    EXPECT_EQ(r.headers["content-type"], "application/json");
  }
  EXPECT_EQ(Exchange(Request("GET", "", "")).status, 405);
  EXPECT_FALSE(memory_->IsRevoked(3));
}

TEST_F(AdminHandlerTest, StoreThatCannotWriteAnswers500AndRevokesNothing) {
  TempDir dir;
  auto opened = OpenFileBackedRevocationStore(dir / "revoked.txt");
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  std::shared_ptr<FileBackedRevocationStore> store = *opened;
  Serve(store, std::string(kToken));

  ASSERT_EQ(Exchange(Request("POST", Bearer(), R"({"status_list_index": 1})")).status, 200);
  RawResponse r;
  {
    // The file may not grow past its 2 bytes: the write itself is refused by the kernel.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old;
    lim.rlim_cur = 2;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    r = Exchange(Request("POST", Bearer(), R"({"status_list_index": 7})"));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
  }
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"revocation did not persist: revocation: write index 7: write " +
                        (dir / "revoked.txt") + ": file too large\"}\n");
  EXPECT_FALSE(store->IsRevoked(7));
  auto errors = logs_.Matching({"\"level\":\"ERROR\"", "admin revoke: persist failed"});
  ASSERT_THAT(errors, SizeIs(1));
  EXPECT_THAT(errors[0], HasSubstr("\"index\":7,\"error\":\"revocation: write index 7: "));

  // After a close the handle is gone: the write error again.
  ASSERT_TRUE(store->Close().has_value());
  r = Exchange(Request("POST", Bearer(), R"({"status_list_index": 8})"));
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("revocation did not persist: revocation: write index 8: "));
  EXPECT_EQ(ReadFile(dir / "revoked.txt"), "1\n");
}

// Refusals before the token is checked come as fast as the rate limiter allows: their
// records are paced, and the next one written counts those left out. A revocation, which
// needs the token, is always recorded; the client's address is the one the service names.
TEST_F(AdminHandlerTest, RefusalRecordsArePacedRevocationsAlwaysRecorded) {
  auto now = std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>();
  server_ = std::make_unique<LoopbackServer>(AdminRevokeHandler(
      memory_, std::string(kToken),
      {.client_address = [](const net::Request&) { return std::string_view("198.51.100.7"); },
       .now = [now] { return now->load(); }}));
  for (int i = 0; i < kRefusalRecordsPerSecond + 5; ++i) {
    EXPECT_EQ(Exchange(Request("POST", "Bearer guess", "{}")).status, 401);
  }
  EXPECT_EQ(Exchange(Request("GET", Bearer(), "")).status, 405);
  EXPECT_EQ(Exchange(Request("POST", Bearer(), R"({"status_list_index": 4})")).status, 200);
  EXPECT_THAT(logs_.Matching({"admin revoke: unauthorized"}), SizeIs(kRefusalRecordsPerSecond));
  EXPECT_THAT(logs_.Matching({"admin revoke: refused"}), SizeIs(0));
  EXPECT_THAT(logs_.Matching({"admin revoke: revoked", "\"ip\":\"198.51.100.7\",\"index\":4}"}),
              SizeIs(1));

  *now = now->load() + std::chrono::seconds(1);
  EXPECT_EQ(Exchange(Request("PUT", Bearer(), "")).status, 405);
  EXPECT_THAT(logs_.Matching({"admin revoke: refused",
                              "\"ip\":\"198.51.100.7\",\"status\":405,\"error\":\"method not "
                              "allowed\",\"suppressed\":6}"}),
              SizeIs(1))
      << logs_.All();
  EXPECT_THAT(logs_.All(), ::testing::Not(HasSubstr("guess")));
}

// A client that is gone by the time the answer is written costs a warning only.
TEST(AdminWriteTest, FailedBodyWriteIsLogged) {
  class GoneWriter : public net::ResponseWriter {
   public:
    net::Headers& Header() override { return headers; }
    void WriteHeader(int s) override {
      if (status == 0) status = s;
    }
    Status Write(std::string_view) override { return Fail("write tcp: broken pipe"); }
    void CloseAfterResponse() override {}
    net::Headers headers;
    int status = 0;
  };
  LogCapture logs;
  auto handler = AdminRevokeHandler(NewLocalRevocationStore(), "");
  GoneWriter w;
  net::Request req;
  req.method = "POST";
  handler(w, req);
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  auto warnings = logs.Matching(
      {"\"level\":\"WARN\"", "admin_handler: encode response", "write tcp: broken pipe"});
  EXPECT_THAT(warnings, SizeIs(1)) << logs.All();
}

}  // namespace
}  // namespace vek::revocation
