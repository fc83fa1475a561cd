// The hand-off executor: handlers run in place on the thread that runs their event loop,
// so a quick request costs no hand-over between threads. Before a handler starts, a
// standby thread of the loop is reserved (an idle one, or a new one up to the limit);
// with none to be had the handler is refused. When the handler is about to wait (a
// BlockingRegion opens) or the watchdog sees it hold the loop for a tick, the standby
// takes the loop over; the handler finishes on its own thread, posts its answer back,
// and that thread becomes a standby itself. Idle threads leave after a minute.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "base/mutex.h"
#include "net/blocking.h"
#include "net/executor.h"

namespace vek::net {

namespace {

// The watchdog's tick: a handler seen running at two ticks in a row loses its loop.
// ThreadSanitizer runs code several times slower, so the tick stretches with it and still
// measures the same work.
#if defined(__SANITIZE_THREAD__)
constexpr int kTickMs = 20;
#else
constexpr int kTickMs = 2;
#endif

// The threads of one loop. Exactly one of them runs the loop at a time.
class LoopThreads {
 public:
  struct Worker {
    std::binary_semaphore sem{0};
    bool own = false;  // set before the release: take the loop; false: leave
  };
  // Runs the loop until this thread is displaced (true) or the loop has stopped (false).
  using Body = std::function<bool()>;

  LoopThreads(unsigned max_threads, Body body) : st_(std::make_shared<State>()) {
    st_->max = std::max(1u, max_threads);
    st_->body = std::move(body);
  }

  // A thread ready to take the loop (an idle one, or one started for it), or null when the
  // limit is reached or no thread can be started.
  Worker* Reserve() {
    MutexLock lock(st_->mu);
    if (!st_->idle.empty()) {
      Worker* w = st_->idle.back();
      st_->idle.pop_back();
      return w;
    }
    if (st_->threads >= st_->max || st_->stopping) return nullptr;
    ++st_->threads;
    lock.Unlock();
    auto w = std::make_unique<Worker>();
    Worker* raw = w.get();
    try {
      std::thread(run, st_, std::move(w)).detach();
    } catch (const std::system_error& e) {
      log::Error("http: cannot start handler thread", {{"error", e.what()}});
      lock.Lock();
      leave(*st_);
      return nullptr;
    }
    return raw;
  }
  // Hands the loop to a reserved thread.
  static void Promote(Worker* w) {
    w->own = true;
    w->sem.release();
  }
  // Gives a reserved thread back unused.
  void Release(Worker* w) {
    MutexLock lock(st_->mu);
    if (st_->stopping) {
      w->own = false;
      w->sem.release();
      return;
    }
    st_->idle.push_back(w);
  }
  // Idle threads leave now, the others once their work is done.
  void Stop() {
    MutexLock lock(st_->mu);
    st_->stopping = true;
    for (Worker* w : st_->idle) {
      w->own = false;
      w->sem.release();
    }
    st_->idle.clear();
  }
  // Waits until every thread has left (after Stop and the loop's end).
  void WaitExit() {
    MutexLock lock(st_->mu);
    lock.Wait(st_->exited, [&]() REQUIRES(st_->mu) { return st_->threads == 0; });
  }

 private:
  struct State {
    Mutex mu;
    std::condition_variable exited;
    // Most recently idle last: hot threads are reused first.
    std::vector<Worker*> idle GUARDED_BY(mu);
    unsigned threads GUARDED_BY(mu) = 0;
    unsigned max GUARDED_BY(mu) = 1;
    bool stopping GUARDED_BY(mu) = false;
    Body body;
  };

  static void leave(State& st) REQUIRES(st.mu) {
    --st.threads;
    if (st.threads == 0) st.exited.notify_all();
  }

  static void run(std::shared_ptr<State> st, std::unique_ptr<Worker> self) {
    for (;;) {
      if (!AwaitOrder(*st, self.get(), self->sem, leave)) return;
      const bool displaced = self->own && st->body();
      self->own = false;
      MutexLock lock(st->mu);
      if (!displaced || st->stopping) {
        leave(*st);
        return;
      }
      st->idle.push_back(self.get());
    }
  }

  std::shared_ptr<State> st_;
};

// The mark of the handler that this thread runs in place.
thread_local std::uint64_t t_running = 0;

// The hand-off state of one loop.
struct Lane {
  Lane(Loop& l, unsigned max_threads)
      : loop(l), threads(max_threads, [this] { return runLoop(); }) {}

  Loop& loop;
  LoopThreads threads;
  // The handler running in place: (sequence << 2) | 1 while it runs, | 2 once the loop has
  // been taken from it. Written by the loop's thread; the watchdog reads it and displaces.
  std::atomic<std::uint64_t> mark{0};
  std::uint64_t seq = 0;                   // the loop's thread only
  std::shared_ptr<Job> inline_job;         // the handler running in place
  LoopThreads::Worker* standby = nullptr;  // reserved for it
  std::atomic<int> offloop{0};             // displaced handlers not yet finished
  std::uint64_t watch_seen = 0;            // the watchdog's previous look at mark

  // Runs the loop on this thread until displaced (true) or stopped (false).
  bool runLoop() {
    Loop::SetCurrent(&loop);
    for (;;) {
      try {
        loop.io().run_one();
      } catch (const std::exception& e) {
        log::Error("http: event loop error", {{"error", e.what()}});
      }
      if (!loop.OnThisThread()) return true;
      if (loop.io().stopped()) {
        Loop::SetCurrent(nullptr);
        return false;
      }
    }
  }

  // Takes the loop from the handler that `running` names and gives it to its standby;
  // false when that handler has finished (or lost the loop) already.
  bool displace(std::uint64_t running) {
    offloop.fetch_add(1);
    if (!mark.compare_exchange_strong(running, running | 2)) {
      if (offloop.fetch_sub(1) == 1) offloop.notify_all();
      return false;
    }
    // The handler's thread touches neither field once the mark says displaced, and the
    // new loop thread starts only below: taking them here is safe from any thread.
    std::shared_ptr<Job> job = std::move(inline_job);
    LoopThreads::Worker* w = std::exchange(standby, nullptr);
    boost::asio::post(loop.io(), [job = std::move(job)] { job->HandlerDetached(); });
    LoopThreads::Promote(w);
    return true;
  }

  // A BlockingRegion opened in a handler running in place.
  static void displaceSelf(void* arg) {
    Lane& self = *static_cast<Lane*>(arg);
    self.displace(t_running);
    Loop::SetCurrent(nullptr);  // displaced now, or already by the watchdog
  }

  void waitOffloop() {
    for (int v = offloop.load(); v != 0; v = offloop.load()) offloop.wait(v);
  }
};

class HandOffExecutor final : public Executor {
 public:
  HandOffExecutor(const std::vector<Loop*>& loops, unsigned max_handlers) {
    const unsigned n = static_cast<unsigned>(loops.size());
    const unsigned per_loop = std::max(1u, (std::max(1u, max_handlers) + n - 1) / n);
    // Up to per_loop handlers off their loop, and the loop's own thread.
    for (Loop* l : loops) lanes_.push_back(std::make_unique<Lane>(*l, per_loop + 1));
  }
  ~HandOffExecutor() override { Join(); }

  void Start() override {
    for (auto& lane : lanes_) {
      LoopThreads::Worker* w = lane->threads.Reserve();
      if (w == nullptr) throw std::runtime_error("http: cannot start the event loop thread");
      LoopThreads::Promote(w);
    }
    watchdog_ = std::thread([this] { watch(); });
  }

  bool Run(Loop& loop, std::shared_ptr<Job> job) override {
    Lane& lane = *lanes_[loop.index()];
    LoopThreads::Worker* standby = lane.threads.Reserve();
    if (standby == nullptr) return false;
    const std::uint64_t running = (++lane.seq << 2) | 1;
    lane.standby = standby;
    lane.inline_job = job;
    t_running = running;
    lane.mark.store(running);
    if (parked_.load()) wakeWatchdog();
    BlockingRegion::SetHook(&Lane::displaceSelf, &lane);
    job->RunHandler();
    BlockingRegion::SetHook(nullptr, nullptr);
    std::uint64_t expected = running;
    if (lane.mark.compare_exchange_strong(expected, running & ~std::uint64_t{1})) {
      lane.inline_job.reset();
      lane.threads.Release(std::exchange(lane.standby, nullptr));
      job->HandlerDone();
      return true;
    }
    // Displaced: another thread runs the loop now, so the answer goes back by a post.
    Loop::SetCurrent(nullptr);
    boost::asio::post(loop.io(), [job = std::move(job)] { job->HandlerDone(); });
    if (lane.offloop.fetch_sub(1) == 1) lane.offloop.notify_all();
    return true;
  }

  void WaitHandlers() override {
    for (auto& lane : lanes_) lane->waitOffloop();
  }

  void Join() override {
    stopWatchdog();
    for (auto& lane : lanes_) lane->threads.Stop();
    for (auto& lane : lanes_) lane->threads.WaitExit();
  }

 private:
  // Looks at every loop each tick: a handler seen running in place at two looks in a row
  // has held its loop for at least a tick and is displaced, whatever it waits on. With no
  // handler running for a while the watchdog sleeps until the next one starts.
  void watch() {
    constexpr auto kTick = std::chrono::milliseconds(kTickMs);
    constexpr int kQuietTicks = 50;
    int quiet = 0;
    MutexLock lock(mu_);
    while (!stop_) {
      lock.WaitFor(cv_, kTick);
      if (stop_) break;
      lock.Unlock();
      bool busy = false;
      for (auto& lane : lanes_) {
        const std::uint64_t m = lane->mark.load(std::memory_order_acquire);
        if ((m & 3) == 1) {
          busy = true;
          if (m == lane->watch_seen) lane->displace(m);
        }
        lane->watch_seen = m;
      }
      lock.Lock();
      if (busy) {
        quiet = 0;
        continue;
      }
      if (++quiet < kQuietTicks) continue;
      // Park; a handler that starts after this store sees it and wakes us, one that
      // started before it is seen by the look below.
      parked_.store(true);
      bool running = false;
      for (auto& lane : lanes_) running = running || (lane->mark.load() & 3) == 1;
      if (!running) lock.Wait(cv_, [&]() REQUIRES(mu_) { return stop_ || !parked_.load(); });
      parked_.store(false);
      quiet = 0;
    }
  }
  void wakeWatchdog() {
    {
      MutexLock lock(mu_);
      parked_.store(false);
    }
    cv_.notify_one();
  }
  void stopWatchdog() {
    {
      MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (watchdog_.joinable()) watchdog_.join();
  }

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::thread watchdog_;
  Mutex mu_;
  std::condition_variable cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::atomic<bool> parked_{false};
};

}  // namespace

std::unique_ptr<Executor> NewHandOffExecutor(const std::vector<Loop*>& loops,
                                             unsigned max_handlers) {
  return std::make_unique<HandOffExecutor>(loops, max_handlers);
}

}  // namespace vek::net
