// The pool executor: one thread per event loop, and a bounded pool of handler threads
// shared by all loops. A free worker takes a handler at once; with none free and fewer
// than the limit running, a new worker is started for it; at the limit the handler is
// refused (the caller answers 503). Workers that stay idle for a minute leave. The most
// recently idle worker is reused first, so a light load keeps few threads warm.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "base/mutex.h"
#include "net/executor.h"

namespace vek::net {

namespace {

class PoolExecutor final : public Executor {
 public:
  PoolExecutor(const std::vector<Loop*>& loops, unsigned max_handlers)
      : loops_(loops), st_(std::make_shared<State>()) {
    st_->max = std::max(1u, max_handlers);
  }
  ~PoolExecutor() override { Join(); }

  void Start() override {
    for (Loop* loop : loops_) {
      loop_threads_.emplace_back([loop] {
        Loop::SetCurrent(loop);
        for (;;) {
          try {
            loop->io().run();
            return;
          } catch (const std::exception& e) {
            log::Error("http: event loop error", {{"error", e.what()}});
          }
        }
      });
    }
  }

  bool Run(Loop& loop, std::shared_ptr<Job> job) override {
    Worker* idle = nullptr;
    {
      MutexLock lock(st_->mu);
      if (st_->stopping) return false;
      if (!st_->idle.empty()) {
        idle = st_->idle.back();
        st_->idle.pop_back();
      } else if (st_->threads >= st_->max) {
        return false;
      } else {
        ++st_->threads;
      }
      ++st_->busy;
    }
    Job* raw = job.get();
    if (idle != nullptr) {
      idle->job = std::move(job);
      idle->loop = &loop;
      idle->go.release();
    } else {
      auto worker = std::make_unique<Worker>();
      worker->job = std::move(job);
      worker->loop = &loop;
      try {
        std::thread(work, st_, std::move(worker)).detach();
      } catch (const std::system_error& e) {
        log::Error("http: cannot start handler thread", {{"error", e.what()}});
        MutexLock lock(st_->mu);
        --st_->threads;
        --st_->busy;
        st_->changed.notify_all();
        return false;
      }
    }
    raw->HandlerDetached();  // the job is kept alive by the worker until HandlerDone
    return true;
  }

  void WaitHandlers() override {
    MutexLock lock(st_->mu);
    lock.Wait(st_->changed, [&]() REQUIRES(st_->mu) { return st_->busy == 0; });
  }

  void Join() override {
    {
      MutexLock lock(st_->mu);
      st_->stopping = true;
      for (Worker* w : st_->idle) {
        w->job.reset();  // no job: leave
        w->go.release();
      }
      st_->idle.clear();
      lock.Wait(st_->changed, [&]() REQUIRES(st_->mu) { return st_->threads == 0; });
    }
    for (auto& t : loop_threads_) {
      if (t.joinable()) t.join();
    }
    loop_threads_.clear();
  }

 private:
  struct Worker {
    std::binary_semaphore go{0};
    std::shared_ptr<Job> job;  // set before `go` is released; none means leave
    Loop* loop = nullptr;
  };
  // Shared with the workers, which are detached: the last of them may still be leaving
  // when the executor is destroyed.
  struct State {
    Mutex mu;
    std::condition_variable changed;
    std::vector<Worker*> idle GUARDED_BY(mu);  // most recently idle last
    unsigned threads GUARDED_BY(mu) = 0;
    // Handlers started whose HandlerDone is not yet posted.
    unsigned busy GUARDED_BY(mu) = 0;
    unsigned max GUARDED_BY(mu) = 1;
    bool stopping GUARDED_BY(mu) = false;
  };

  static void work(std::shared_ptr<State> st, std::unique_ptr<Worker> self) {
    for (;;) {
      std::shared_ptr<Job> job = std::move(self->job);
      Loop* loop = self->loop;
      job->RunHandler();
      // Idle again before the answer is posted, so that the request the answer makes room
      // for finds this warm thread free. Nothing of `self` but `go` is touched after this.
      bool stopping = false;
      {
        MutexLock lock(st->mu);
        stopping = st->stopping;
        if (!stopping) st->idle.push_back(self.get());
      }
      boost::asio::post(loop->io(), [job = std::move(job)] { job->HandlerDone(); });
      {
        MutexLock lock(st->mu);
        if (--st->busy == 0) st->changed.notify_all();
        if (stopping) {
          leave(*st);
          return;
        }
      }
      if (!AwaitOrder(*st, self.get(), self->go, leave)) return;
      if (!self->job) {
        MutexLock lock(st->mu);
        leave(*st);
        return;
      }
    }
  }

  static void leave(State& st) REQUIRES(st.mu) {
    --st.threads;
    st.changed.notify_all();
  }

  std::vector<Loop*> loops_;
  std::vector<std::thread> loop_threads_;
  std::shared_ptr<State> st_;
};

}  // namespace

std::unique_ptr<Executor> NewPoolExecutor(const std::vector<Loop*>& loops, unsigned max_handlers) {
  return std::make_unique<PoolExecutor>(loops, max_handlers);
}

}  // namespace vek::net
