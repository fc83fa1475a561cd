// The probes: every method, exact bodies, and readiness that follows the status list.
#include "health/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "support/recorder.h"

namespace vek::health {
namespace {

using Recorder = testsupport::ResponseRecorder;

Recorder Serve(const net::Handler& h, std::string method, std::string path) {
  net::Request r;
  r.method = std::move(method);
  r.path = path;
  r.target = std::move(path);
  r.remote_addr = "127.0.0.1:5000";
  Recorder w;
  h(w, r);
  return w;
}

TEST(Health, Answers) {
  struct Case {
    std::string path;
    std::optional<bool> ready;  // nullopt: no status list configured
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/healthz", std::nullopt, 200, "{\"status\":\"ok\"}\n"},
      {"/healthz", false, 200, "{\"status\":\"ok\"}\n"},
      {"/readyz", std::nullopt, 200, "{\"status\":\"ready\"}\n"},
      {"/readyz", true, 200, "{\"status\":\"ready\"}\n"},
      {"/readyz", false, 503,
       "{\"reason\":\"status_list_not_fetched\",\"status\":\"not_ready\"}\n"},
  };
  for (const auto& c : cases) {
    ReadyFunc probe;
    if (c.ready) probe = [v = *c.ready] { return v; };
    auto h = Handler(probe);
    for (const char* method : {"GET", "POST", "HEAD", "DELETE", "get"}) {
      auto w = Serve(h, method, c.path);
      SCOPED_TRACE(c.path + " " + method);
      EXPECT_EQ(w.code, c.status);
      EXPECT_EQ(w.body, c.body);
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    }
  }
}

TEST(Health, ReadinessAsksTheCacheOnEveryRequest) {
  struct Cache {
    bool Ready() const { return ready.load(); }
    std::atomic<bool> ready{false};
  };
  auto cache = std::make_shared<Cache>();
  auto h = Handler(cache);
  EXPECT_EQ(Serve(h, "GET", "/readyz").code, 503);
  cache->ready = true;
  EXPECT_EQ(Serve(h, "GET", "/readyz").code, 200);
  EXPECT_EQ(Serve(h, "GET", "/healthz").code, 200);

  auto none = Handler(std::shared_ptr<Cache>());
  EXPECT_EQ(Serve(none, "GET", "/readyz").body, "{\"status\":\"ready\"}\n");
}

TEST(Health, ReadyOnlyWhenEveryConditionHoldsAndNamesTheFirstThatDoesNot) {
  std::atomic<bool> list{false}, revocations{false};
  auto h = Handler({{std::string(kStatusListNotFetched), [&] { return list.load(); }},
                    {std::string(kRevocationSetNotLoaded), [&] { return revocations.load(); }}});
  struct Step {
    bool list, revocations;
    int status;
    std::string body;
  };
  const Step steps[] = {
      {false, false, 503, "{\"reason\":\"status_list_not_fetched\",\"status\":\"not_ready\"}\n"},
      {true, false, 503, "{\"reason\":\"revocation_set_not_loaded\",\"status\":\"not_ready\"}\n"},
      {false, true, 503, "{\"reason\":\"status_list_not_fetched\",\"status\":\"not_ready\"}\n"},
      {true, true, 200, "{\"status\":\"ready\"}\n"},
  };
  for (const auto& s : steps) {
    list = s.list;
    revocations = s.revocations;
    auto w = Serve(h, "GET", "/readyz");
    EXPECT_EQ(w.code, s.status) << s.body;
    EXPECT_EQ(w.body, s.body);
    EXPECT_EQ(Serve(h, "GET", "/healthz").code, 200);
  }
  EXPECT_EQ(Serve(Handler(std::vector<Condition>{}), "GET", "/readyz").code, 200);
}

TEST(Health, OtherPathsAreNotFound) {
  auto h = Handler(ReadyFunc{});
  for (const char* path : {"/", "/healthz/x", "/ready", "/verify"}) {
    EXPECT_EQ(Serve(h, "GET", path).code, 404) << path;
  }
}

}  // namespace
}  // namespace vek::health
