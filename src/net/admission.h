// What clients may hold of one server at once, shared by its listener and its connections
// on every loop: connections per address, requests in flight per client, the bytes of
// request bodies read ahead of their handlers, and the idle connections that the listener
// closes, oldest first, to admit a new one when it holds all it may. Each part guards its
// own state and may be used from any thread. Internal to the server.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace vek::net {

class Connection;

// A client address as 16 bytes (IPv4 as IPv4-mapped IPv6), the key of the connection count.
using AddressKey = std::array<unsigned char, 16>;
struct AddressKeyHash {
  std::size_t operator()(const AddressKey& k) const noexcept;
};

// Counts per key, each held to a cap. A key is kept only while its count is above zero,
// so the table holds no more keys than there are holders.
template <class Key, class Hash = std::hash<Key>>
class CappedCounts {
 public:
  // Takes one for `key` unless it holds `cap` already; `held` (when given) receives what
  // the key held before.
  bool Acquire(const Key& key, std::size_t cap, std::size_t* held = nullptr) {
    MutexLock lock(mu_);
    auto [it, added] = counts_.try_emplace(key, 0);
    if (held != nullptr) *held = it->second;
    if (it->second >= cap) return false;  // a new key holds 0 and passes any cap above 0
    ++it->second;
    return true;
  }
  void Release(const Key& key) {
    MutexLock lock(mu_);
    auto it = counts_.find(key);
    if (it == counts_.end()) return;
    if (--it->second == 0) counts_.erase(it);
  }

 private:
  Mutex mu_;
  std::unordered_map<Key, std::size_t, Hash> counts_ GUARDED_BY(mu_);
};

// A connection's place in the idle list; the fields belong to the list.
struct IdleEntry {
  IdleEntry* prev = nullptr;
  IdleEntry* next = nullptr;
  bool listed = false;
  bool claimed = false;  // taken off by the listener, to be closed
  std::weak_ptr<Connection> owner;
};

// Connections that wait for a request with nothing of one received (fresh ones, and
// keep-alive ones between requests), in the order they began to wait.
class IdleList {
 public:
  // Adds at the newest end.
  void Add(IdleEntry& e);
  // Takes the entry off the list; false when the listener claimed it: the connection must
  // close rather than read a request.
  bool Remove(IdleEntry& e);
  // Takes the oldest entry off the list and marks it claimed: true, with its connection in
  // `conn` (null when that is on its way out already); false when the list is empty.
  bool ClaimOldest(std::shared_ptr<Connection>& conn);
  // Entries on the list now.
  std::size_t Size() const;

 private:
  mutable Mutex mu_;
  std::size_t size_ GUARDED_BY(mu_) = 0;
  IdleEntry* oldest_ GUARDED_BY(mu_) = nullptr;
  IdleEntry* newest_ GUARDED_BY(mu_) = nullptr;
};

// How the listener let a connection in.
struct Admitted {
  AddressKey address{};
  bool address_counted = false;  // holds one of its address's connections
  bool probe_only = false;       // took one of the probe slots
};

struct Admission {
  // Connections per address (the listener adds, a connection's end takes away).
  CappedCounts<AddressKey, AddressKeyHash> per_address;
  // Requests in flight per client key (the head is in until its handler has returned).
  CappedCounts<std::string> in_flight;
  IdleList idle;
  // Bytes of request bodies held by connections that read them before their handler runs.
  std::atomic<std::size_t> body_bytes{0};
};

}  // namespace vek::net
