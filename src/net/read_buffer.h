// Bytes received on a connection and not yet taken by the parser. A read may be pending
// into the free space after the data while the loop's thread consumes from the front, so
// consuming only ever advances the start; data moves (compaction, growth, shrinking) only
// in the calls that say "no read pending". Internal to the server.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include <boost/asio/buffer.hpp>

namespace vek::net {

class ReadBuffer {
 public:
  std::size_t Size() const { return end_ - begin_; }
  std::size_t Capacity() const { return cap_; }
  boost::asio::const_buffer Data() const {
    return boost::asio::const_buffer(data_.get() + begin_, Size());
  }
  void Consume(std::size_t n) { begin_ += std::min(n, Size()); }

  // Exactly n bytes of free space after the data (no read pending).
  boost::asio::mutable_buffer Prepare(std::size_t n) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (cap_ - end_ < n) {
      if (cap_ - Size() >= n) {
        std::memmove(data_.get(), data_.get() + begin_, Size());
        end_ -= begin_;
        begin_ = 0;
      } else {
        reallocate(std::max(Size() + n, cap_ * 2));
      }
    }
    return boost::asio::mutable_buffer(data_.get() + end_, n);
  }
  void Commit(std::size_t n) { end_ += n; }

  // Frees the memory when nothing is buffered (no read pending).
  void ReleaseIfEmpty() {
    if (begin_ != end_) return;
    data_.reset();
    cap_ = begin_ = end_ = 0;
  }
  // Gives back a large allocation that now holds little (no read pending): after a request
  // with a large head, a pipelined remainder keeps only what it needs.
  void Shrink(std::size_t keep) {
    if (cap_ <= keep || Size() > keep / 2) return;
    if (Size() == 0) {
      ReleaseIfEmpty();
      return;
    }
    reallocate(keep);
  }

 private:
  void reallocate(std::size_t cap) {
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    if (end_ > begin_) std::memcpy(grown.get(), data_.get() + begin_, Size());
    end_ -= begin_;
    begin_ = 0;
    data_ = std::move(grown);
    cap_ = cap;
  }

  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace vek::net
