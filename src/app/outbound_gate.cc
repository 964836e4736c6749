#include "app/outbound_gate.h"

#include <utility>

namespace loomwise {

void OutboundGate::gesture(Clock::time_point at) {
  gesture_ = at;
  refused_ = false;
}

void OutboundGate::pointer_pressed(Clock::time_point at) { gesture(at); }

void OutboundGate::key_pressed(unsigned key, bool escape, Clock::time_point at) {
  if (!held_keys_.insert(key).second || escape) return;
  gesture(at);
}

void OutboundGate::key_released(unsigned key) { held_keys_.erase(key); }

void OutboundGate::focus_lost() { held_keys_.clear(); }

OutboundGate::Decision OutboundGate::decide(Kind kind, Clock::time_point at) {
  bool open = false;
  if (gesture_ && at - *gesture_ <= GESTURE_LIFETIME) {
    open = true;
    gesture_.reset();
  } else if (kind == Kind::Navigation) {
    open = !last_opened_ || at - *last_opened_ >= GESTURELESS_SPACING;
  }
  if (open) {
    last_opened_ = at;
    refused_ = false;
    return Decision::Open;
  }
  return std::exchange(refused_, true) ? Decision::RefuseSilently : Decision::Refuse;
}

}  // namespace loomwise
