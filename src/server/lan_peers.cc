/*
 * Counts connections per peer address and in all under one mutex, refusing any over either cap and
 * forgetting an address whose count returns to zero.
 */
#include "server/lan_peers.h"

namespace loomwise {

bool LanPeers::take(const std::string& address) {
  MutexLock lock(mutex_);
  if (total_ >= max_total_) return false;
  int& held = held_[address];
  if (held >= per_address_) return false;
  ++held;
  ++total_;
  return true;
}

void LanPeers::give_back(const std::string& address) {
  MutexLock lock(mutex_);
  auto it = held_.find(address);
  // Giving back an address that holds nothing changes neither count.
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
  --total_;
}

}  // namespace loomwise
