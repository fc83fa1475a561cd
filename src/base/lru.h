// A fixed-capacity least-recently-used cache. Not synchronised: owners guard it.
#pragma once

#include <cstddef>
#include <functional>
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

template <class K, class V,
          class Hash = std::conditional_t<std::is_same_v<K, std::string>, TransparentStringHash,
                                          std::hash<K>>>
class LRUCache {
  using Entry = std::pair<K, V>;
  using List = std::list<Entry>;
  // String keys are held once, in the list; the index refers to them there (list nodes
  // never move).
  using IndexKey = std::conditional_t<std::is_same_v<K, std::string>, std::string_view, K>;

 public:
  // capacity must be at least 1.
  explicit LRUCache(std::size_t capacity) : capacity_(capacity) { index_.reserve(capacity); }

  // The value for key, made the most recently used; nullptr when absent.
  template <class Q>
  V* Get(const Q& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // The value for key without touching the recency order.
  template <class Q>
  V* Peek(const Q& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Adds or replaces; the entry becomes the most recently used. A new key in a full cache
  // drops the least recently used entry first. Returns true when an entry was dropped.
  bool Add(K key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return false;
    }
    bool evicted = false;
    if (order_.size() >= capacity_ && !order_.empty()) {
      index_.erase(IndexKey(order_.back().first));
      order_.pop_back();
      evicted = true;
    }
    order_.emplace_front(std::move(key), std::move(value));
    index_.emplace(IndexKey(order_.front().first), order_.begin());
    return evicted;
  }

  template <class Q>
  bool Remove(const Q& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    auto node = it->second;
    index_.erase(it);  // first: the index's key lives in the node
    order_.erase(node);
    return true;
  }

  std::size_t Len() const { return order_.size(); }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  List order_;  // most recently used first
  std::unordered_map<IndexKey, typename List::iterator, Hash, std::equal_to<>> index_;
};

}  // namespace vek
