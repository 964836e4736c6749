// The connections that peers other than loopback may hold: a cap per address and one
// in all, taken as a connection is accepted and given back when it ends.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>

#include "base/thread_annotations.h"

namespace loomwise {

// The connections that peers other than loopback hold, per address and in all. Any
// thread may call every member.
class LanPeers {
 public:
  LanPeers(int per_address, int total) : per_address_(per_address), max_total_(total) {}
  LanPeers(const LanPeers&) = delete;
  LanPeers& operator=(const LanPeers&) = delete;

  // Counts one more connection from `address`; false, counting nothing, when that
  // would pass either cap.
  bool take(const std::string& address);
  void give_back(const std::string& address);

 private:
  const int per_address_;
  const int max_total_;
  Mutex mutex_;
  std::unordered_map<std::string, int> held_ GUARDED_BY(mutex_);
  int total_ GUARDED_BY(mutex_) = 0;
};

// One connection's share of LanPeers, given back when the connection ends (or when its
// thread cannot be started). Empty for a loopback peer.
class LanSlot {
 public:
  LanSlot() = default;
  LanSlot(LanPeers* peers, std::string address) : peers_(peers), address_(std::move(address)) {}
  LanSlot(LanSlot&& other) noexcept
      : peers_(std::exchange(other.peers_, nullptr)), address_(std::move(other.address_)) {}
  LanSlot& operator=(LanSlot&&) = delete;
  LanSlot(const LanSlot&) = delete;
  LanSlot& operator=(const LanSlot&) = delete;
  ~LanSlot() {
    if (peers_) peers_->give_back(address_);
  }

 private:
  LanPeers* peers_ = nullptr;
  std::string address_;
};

}  // namespace loomwise
