// A stretch of code that may wait: on the network, the disk, or another thread. A thread
// that runs an event loop and does work in place installs a hook; the first region that
// opens on that thread calls it, and the loop passes to another thread before the wait
// begins, so the wait never holds up the loop's other work. Everywhere else opening a
// region costs one thread-local read.
#pragma once

namespace vek {

class BlockingRegion {
 public:
  using Hook = void (*)(void* arg);

  BlockingRegion() {
    if (hook_ != nullptr) fire();
  }
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

  // Installs (or, with nullptr, removes) this thread's hook. It runs at most once: it is
  // removed before it is called.
  static void SetHook(Hook hook, void* arg) noexcept {
    hook_ = hook;
    arg_ = arg;
  }

 private:
  static void fire() {
    Hook h = hook_;
    void* a = arg_;
    hook_ = nullptr;
    h(a);
  }
  static inline thread_local constinit Hook hook_ = nullptr;
  static inline thread_local constinit void* arg_ = nullptr;
};

}  // namespace vek
