// What the verify handler makes of its answer's write: the request duration is observed
// once the answer has been written (or could not be), so that it includes the write, and a
// failed write of a verdict or of an error answer is logged with the error. A refusal by
// the replay check is that check's answer and is not logged here.
#include "server/verify_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "config/config.h"
#include "engine/engine.h"
#include "metrics/metrics.h"
#include "mint/mint.h"
#include "support/log_capture.h"
#include "support/recorder.h"
#include "types/types.h"

namespace vek::server {
namespace {

// A writer whose answer goes out when the test says, with the outcome the test gives.
class DeferredWriter final : public net::ResponseWriter {
 public:
  net::Headers& Header() override { return rec_.Header(); }
  void WriteHeader(int status) override { rec_.WriteHeader(status); }
  Status Write(std::string_view data) override { return rec_.Write(data); }
  void CloseAfterResponse() override { rec_.CloseAfterResponse(); }
  void OnWritten(WriteDone done) override {
    ++registered;
    done_ = std::move(done);
  }
  void Finish(const Status& st) {
    ASSERT_TRUE(done_);
    WriteDone d = std::move(done_);
    d(st);
  }
  int Code() const { return rec_.code; }

  int registered = 0;

 private:
  testsupport::ResponseRecorder rec_;
  WriteDone done_;
};

using testsupport::LogCapture;

std::uint64_t Observations() {
  return metrics::RequestDuration.WithLabelValues({"/verify"}).Read().cumulative.back();
}

TEST(VerifyHandlerTest, AnswerWriteOutcomeIsObservedAndLogged) {
  // The collaborators the service builds by default.
  auto cfg = config::Load([](std::string_view) { return std::optional<std::string>(); });
  ASSERT_TRUE(cfg);
  auto engine = engine::Engine::New(std::move(*cfg));
  ASSERT_TRUE(engine);
  net::Handler handler = verifyHandler(**engine);
  const std::int64_t now = std::time(nullptr);

  std::vector<mint::KeyPair> keys;
  for (int i = 1; i <= 2; ++i) keys.push_back(*mint::KeyPair::FromSeed(std::string(32, char(i))));
  std::vector<mint::DelegationSpec> specs(1);
  specs[0].issuer = &keys[0];
  specs[0].claims = mint::NewDelegation("/files", "user:alice", now);
  mint::InvocationSpec inv;
  inv.issuer = &keys[1];
  inv.claims = mint::NewInvocation("/files", "user:alice", now);
  const std::string valid = mint::EncodeVerifyRequest(mint::MintChain(specs, inv), false);

  const Status broken = Fail("http: write: broken pipe");
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    int status;
    Status written;
    std::string logged;  // the record's message, or "" for none
    std::string code;    // as vek_verify_outcomes_total{route="/verify"} counts it
  };
  const Case cases[] = {
      {"a verdict that could not be written", "POST", valid, 200, broken,
       "encode verify result failed", "OK"},
      {"a replay refusal: the replay check's answer", "POST", valid, 409, broken, "",
       "REPLAY_DETECTED"},
      {"an undecodable body's answer", "POST", "{", 400, broken, "encode error response failed",
       "MALFORMED_REQUEST"},
      {"a method not allowed", "GET", "", 405, broken, "", "METHOD_NOT_ALLOWED"},
      {"an answer written", "POST", "{", 400, Ok(), "", "MALFORMED_REQUEST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    DeferredWriter w;
    net::Request r = testsupport::NewRequest(c.method, "/verify", c.body);
    const std::uint64_t before = Observations();
    auto& counted = metrics::Outcomes.WithLabelValues({metrics::kRouteVerify, c.code});
    const double counted_before = counted.Value();
    auto& timed = metrics::RouteDuration.WithLabelValues({metrics::kRouteVerify});
    const std::uint64_t timed_before = timed.Read().cumulative.back();
    handler(w, r);
    EXPECT_EQ(counted.Value(), counted_before + 1);
    EXPECT_EQ(timed.Read().cumulative.back(), timed_before + 1);
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.registered, 1);
    EXPECT_EQ(Observations(), before) << "observed before the answer was written";
    w.Finish(c.written);
    EXPECT_EQ(Observations(), before + 1);
    const std::string text = log.Text();
    if (c.logged.empty()) {
      EXPECT_EQ(text.find("msg=\"encode"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("level=WARN msg=\"" + c.logged + "\" error=\"http: write: broken pipe\""),
                std::string::npos)
          << text;
    }
  }
}

}  // namespace
}  // namespace vek::server
