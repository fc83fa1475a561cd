// One event loop of the server and the connections it owns. A loop runs on one thread at
// a time (which thread is the executor's business, net/executor.h); connection state is
// touched only by the thread running the connection's loop. Internal to the server.
#pragma once

#include <utility>  // before Asio: its headers use std::exchange without including it

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <unordered_set>

namespace vek::net {

class Connection;

class Loop {
 public:
  explicit Loop(unsigned index) : index_(index) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& io() { return io_; }
  unsigned index() const { return index_; }
  // The connections of this loop (its thread only).
  std::unordered_set<Connection*>& conns() { return conns_; }

  // Whether the calling thread runs this loop now.
  bool OnThisThread() const { return current_ == this; }
  // Marks the calling thread as the one running `loop` (or none).
  static void SetCurrent(Loop* loop) { current_ = loop; }
  static Loop* Current() { return current_; }

  // Lets run() return once the queue is empty, and stops the loop at once.
  void Stop() {
    guard_.reset();
    io_.stop();
  }

 private:
  static inline thread_local constinit Loop* current_ = nullptr;

  // Locking scheduler: the hand-off executor moves a loop between threads while the
  // thread it leaves is still inside a handler, and handler threads post to it.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{
      boost::asio::make_work_guard(io_)};
  std::unordered_set<Connection*> conns_;
  unsigned index_;
};

}  // namespace vek::net
