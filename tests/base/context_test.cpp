#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace vek {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [other, cancel_other] = Context::WithCancel(parent);
  int key;
  Context valued = child.WithValue(&key, std::make_shared<int>(7));

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(other.Done());

  cancel_parent();
  ASSERT_TRUE(other.Err().has_value());
  EXPECT_TRUE(other.Err()->Is(ErrCanceled));
  EXPECT_EQ(*std::static_pointer_cast<const int>(valued.Value(&key)), 7);
  EXPECT_EQ(valued.Value(&cancel_parent), nullptr);
}

TEST(Context, DeadlineEndsContextAndWaiters) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  EXPECT_FALSE(ctx.Done());
  ctx.Wait();
  ASSERT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
  // The earlier deadline of an ancestor wins.
  auto [child, cancel_child] = Context::WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
}

TEST(Context, OnCancelRunsOnceAndUnsubscribes) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> runs{0};
  {
    auto sub = ctx.OnCancel([&] { ++runs; });
  }  // unsubscribed
  auto sub = ctx.OnCancel([&] { runs += 10; });
  std::thread t([&] { cancel(); });
  EXPECT_TRUE(ctx.WaitUntil(Context::Clock::now() + 10s));
  t.join();
  cancel();
  EXPECT_EQ(runs.load(), 10);
  // Registering on an ended context runs at once.
  auto late = ctx.OnCancel([&] { runs += 100; });
  EXPECT_EQ(runs.load(), 110);
}

// Whoever resets a subscription may release what its callback uses (a descriptor, a
// buffer) right after: a callback already running must have finished by then, one not yet
// run must never run, and a callback resetting its own subscription must not wait for
// itself.
TEST(Context, ResetWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false}, later_ran{false};
  std::promise<void> go;
  std::shared_future<void> go_on = go.get_future().share();
  auto slow = ctx.OnCancel([&, go_on] {
    started = true;
    go_on.wait();
    finished = true;
  });
  auto later = ctx.OnCancel([&] { later_ran = true; });
  Context::Subscription self_reset;
  self_reset = ctx.OnCancel([&] { self_reset.Reset(); });

  std::thread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  later.Reset();  // not run yet, as `slow` holds the canceller: dropped
  // `slow` goes on a moment after its reset has begun, so that a reset that did not wait
  // would be seen returning before it finished; the outcome holds whenever it goes on.
  std::thread releaser([&go] {
    std::this_thread::sleep_for(100ms);
    go.set_value();
  });
  slow.Reset();  // running on the canceller's thread: waited for
  EXPECT_TRUE(finished);
  releaser.join();
  canceller.join();
  EXPECT_FALSE(later_ran);
}

TEST(Context, WaitUntilTimesOutOnLiveContext) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitUntil(Context::Clock::now() + 20ms));
  EXPECT_FALSE(Context::Background().Done());
}

}  // namespace
}  // namespace vek
