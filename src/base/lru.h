// A least-recently-used cache bounded by an entry count and, optionally, by bytes: each
// entry is charged what its owner says it costs. Not synchronised: owners guard it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <list>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace vek {

struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The index is sized for at most this many entries up front; beyond, it grows with the
// entries actually held, so a large configured capacity costs nothing until it is used.
inline constexpr std::size_t kLRUMaxPresize = 1024;

template <class K, class V,
          class Hash = std::conditional_t<std::is_same_v<K, std::string>, TransparentStringHash,
                                          std::hash<K>>>
class LRUCache {
  struct Entry {
    K key;
    V value;
    std::size_t bytes;
  };
  using List = std::list<Entry>;
  // String keys are held once, in the list; the index refers to them there (list nodes
  // never move).
  using IndexKey = std::conditional_t<std::is_same_v<K, std::string>, std::string_view, K>;

 public:
  // capacity must be at least 1. max_bytes bounds the sum of the entries' charges.
  explicit LRUCache(std::size_t capacity,
                    std::size_t max_bytes = std::numeric_limits<std::size_t>::max())
      : capacity_(capacity), max_bytes_(max_bytes) {
    index_.reserve(std::min(capacity, kLRUMaxPresize));
  }

  // The value for key, made the most recently used; nullptr when absent.
  template <class Q>
  V* Get(const Q& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->value;
  }

  // The value for key without touching the recency order.
  template <class Q>
  V* Peek(const Q& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->value;
  }

  // Adds or replaces, charging the entry `bytes`; the entry becomes the most recently used.
  // Least recently used entries are dropped until the new one fits both bounds. An entry
  // charged more than the whole byte bound is not held at all (nor is the key's earlier
  // value). Returns true when another entry was dropped.
  bool Add(K key, V value, std::size_t bytes = 0) {
    if (bytes > max_bytes_) {
      Remove(key);
      return false;
    }
    if (auto it = index_.find(key); it != index_.end()) {
      bytes_ -= it->second->bytes;
      it->second->value = std::move(value);
      it->second->bytes = bytes;
      order_.splice(order_.begin(), order_, it->second);
      bytes_ += bytes;
      return evictOver(1);
    }
    return addNew(std::move(key), std::move(value), bytes);
  }

  // Add for a key that a Get or Peek under the same lock has just not found: the key is not
  // looked up a second time.
  bool AddAbsent(K key, V value, std::size_t bytes = 0) {
    if (bytes > max_bytes_) return false;
    return addNew(std::move(key), std::move(value), bytes);
  }

  // Sizes the index for n entries now rather than as they come.
  void Reserve(std::size_t n) { index_.reserve(n); }

  template <class Q>
  bool Remove(const Q& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    auto node = it->second;
    index_.erase(it);  // first: the index's key lives in the node
    bytes_ -= node->bytes;
    order_.erase(node);
    return true;
  }

  std::size_t Len() const { return order_.size(); }
  // Calls f(key, value) for every entry, most recently used first, without touching the
  // order.
  template <class F>
  void ForEach(F&& f) const {
    for (const Entry& e : order_) f(e.key, e.value);
  }
  std::size_t Capacity() const { return capacity_; }
  // The sum of the charges of the entries held.
  std::size_t Bytes() const { return bytes_; }
  std::size_t MaxBytes() const { return max_bytes_; }

 private:
  bool addNew(K key, V value, std::size_t bytes) {
    bool evicted = false;
    while (!order_.empty() && (order_.size() >= capacity_ || bytes_ > max_bytes_ - bytes)) {
      dropBack();
      evicted = true;
    }
    order_.push_front(Entry{std::move(key), std::move(value), bytes});
    index_.emplace(IndexKey(order_.front().key), order_.begin());
    bytes_ += bytes;
    return evicted;
  }
  void dropBack() {
    index_.erase(IndexKey(order_.back().key));
    bytes_ -= order_.back().bytes;
    order_.pop_back();
  }
  // Drops least recently used entries, keeping the `keep` most recent, until within bytes.
  bool evictOver(std::size_t keep) {
    bool evicted = false;
    while (order_.size() > keep && bytes_ > max_bytes_) {
      dropBack();
      evicted = true;
    }
    return evicted;
  }

  std::size_t capacity_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  List order_;  // most recently used first
  std::unordered_map<IndexKey, typename List::iterator, Hash, std::equal_to<>> index_;
};

}  // namespace vek
