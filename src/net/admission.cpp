// The idle list and the address key's hash.
#include "net/admission.h"

#include <cstring>

namespace vek::net {

// The 16 bytes are read as two 64-bit halves with memcpy, which needs no alignment. The first half
// is multiplied before the xor so that equal halves do not cancel to zero.
std::size_t AddressKeyHash::operator()(const AddressKey& k) const noexcept {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  return std::hash<std::uint64_t>()(a * 0x9e3779b97f4a7c15ULL ^ b);
}

void IdleList::Add(IdleEntry& e) {
  MutexLock lock(mu_);
  // Entries already listed or claimed are ignored, so a claimed connection never rejoins the list.
  if (e.listed || e.claimed) return;
  e.listed = true;
  e.prev = newest_;
  e.next = nullptr;
  if (newest_ != nullptr) {
    newest_->next = &e;
  } else {
    oldest_ = &e;
  }
  newest_ = &e;
  ++size_;
}

bool IdleList::Remove(IdleEntry& e) {
  MutexLock lock(mu_);
  if (e.claimed) return false;
  // Removing an entry that is not listed is not an error and still reports true.
  if (!e.listed) return true;
  (e.prev != nullptr ? e.prev->next : oldest_) = e.next;
  (e.next != nullptr ? e.next->prev : newest_) = e.prev;
  e.prev = e.next = nullptr;
  e.listed = false;
  --size_;
  return true;
}

bool IdleList::ClaimOldest(std::shared_ptr<Connection>& conn) {
  MutexLock lock(mu_);
  IdleEntry* e = oldest_;
  if (e == nullptr) return false;
  oldest_ = e->next;
  (oldest_ != nullptr ? oldest_->prev : newest_) = nullptr;
  e->prev = e->next = nullptr;
  e->listed = false;
  e->claimed = true;
  --size_;
  // The entry is claimed even when lock() yields null, so the caller still gets true.
  conn = e->owner.lock();
  return true;
}

std::size_t IdleList::Size() const {
  MutexLock lock(mu_);
  return size_;
}

}  // namespace vek::net
