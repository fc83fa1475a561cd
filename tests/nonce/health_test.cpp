// The replay record's backend state on a hand-moved clock: failures make it unavailable only
// once they have gone on for kDownAfter, the first decision makes it available again, each
// change is one record (and the gauge follows), and flapping does not flood the log.
#include "nonce/health.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/scrape.h"

namespace vek::nonce {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::Scrape;

// The gauge's state with value 1, as a scrape reads it.
std::string GaugeState() {
  std::string on;
  for (auto s : {BackendState::Ok, BackendState::NoPrimary, BackendState::Unreachable,
                 BackendState::ReplicasShort, BackendState::Refused}) {
    auto v = Scrape("vek_nonce_backend_state{state=\"" + std::string(StateName(s)) + "\"}");
    if (v == 1) on += (on.empty() ? "" : "+") + std::string(StateName(s));
  }
  return on;
}

TEST(BackendHealth, UnavailableOnlyAfterFailuresLastAndAvailableAtTheFirstDecision) {
  LogCapture logs;
  BackendHealth::Clock::time_point now{1000h};
  BackendHealth h([&] { return now; });
  const Error refused("dial tcp 127.0.0.1:6379: Connection refused");
  EXPECT_TRUE(h.Ready());
  EXPECT_EQ(GaugeState(), "ok");

  struct Step {
    std::chrono::milliseconds at;
    std::optional<BackendState> failure;  // nullopt: a decision
    bool ready;
    std::string_view state;
    std::string_view record;  // the one record this step writes; "" for none
  } steps[] = {
      {0ms, BackendState::Unreachable, true, "ok",
       "level=WARN msg=\"replay record refusing\" reason=unreachable error=\"dial tcp "
       "127.0.0.1:6379: Connection refused\""},
      {500ms, BackendState::Unreachable, true, "ok", ""},
      {1000ms, BackendState::Unreachable, false, "unreachable",
       "level=ERROR msg=\"replay record unavailable, not ready\" reason=unreachable error=\"dial "
       "tcp 127.0.0.1:6379: Connection refused\" refused=3 for=1s"},
      // Another reason while unavailable: the state follows at once, the record only once a
      // second has passed since the last.
      {1200ms, BackendState::NoPrimary, false, "no_primary", ""},
      {2500ms, BackendState::ReplicasShort, false, "replicas_short",
       "level=ERROR msg=\"replay record unavailable, not ready\" reason=replicas_short "
       "error=\"dial tcp 127.0.0.1:6379: Connection refused\" refused=5 for=2.5s"},
      {3000ms, std::nullopt, true, "ok",
       "level=INFO msg=\"replay record available again\" refused=5 after=3s"},
      {3100ms, std::nullopt, true, "ok", ""},
      // A failure and a decision within a second of the last record: nothing written.
      {3200ms, BackendState::Unreachable, true, "ok", ""},
      {3300ms, std::nullopt, true, "ok", ""},
      {5000ms, BackendState::Refused, true, "ok",
       "level=WARN msg=\"replay record refusing\" reason=refused"},
      {5100ms, std::nullopt, true, "ok",
       "level=INFO msg=\"replay record available again\" refused=1 after=100ms"},
  };
  const auto start = now;
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "at " << s.at.count() << " ms");
    now = start + s.at;
    const auto before = logs.Lines().size();
    if (s.failure) {
      (void)h.Failed(*s.failure, refused);
      EXPECT_TRUE(h.Failing());
    } else {
      h.Decided();
      EXPECT_FALSE(h.Failing());
    }
    EXPECT_EQ(h.Ready(), s.ready);
    EXPECT_EQ(StateName(h.State()), s.state);
    EXPECT_EQ(GaugeState(), s.state);
    auto lines = logs.Lines();
    if (s.record.empty()) {
      EXPECT_EQ(lines.size(), before) << lines.back();
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_NE(lines.back().find(s.record), std::string::npos) << lines.back();
    }
  }
}

TEST(BackendHealth, OnlyTheFirstFailureOfAnEpisodeBeginsIt) {
  BackendHealth h;
  const Error e("x");
  EXPECT_TRUE(h.Failed(BackendState::Unreachable, e));
  EXPECT_FALSE(h.Failed(BackendState::Unreachable, e));
  EXPECT_FALSE(h.Failed(BackendState::NoPrimary, e));
  h.Decided();
  EXPECT_TRUE(h.Failed(BackendState::NoPrimary, e));
}

}  // namespace
}  // namespace vek::nonce
