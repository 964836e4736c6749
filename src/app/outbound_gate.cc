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

void OutboundGate::page_loaded() {
  gestureless_this_load_ = 0;
  refused_ = false;
}

bool OutboundGate::has_gesture(Clock::time_point at) const { return gesture_ && at - *gesture_ <= GESTURE_LIFETIME; }

OutboundGate::Decision OutboundGate::decide(Kind kind, Clock::time_point at) {
  bool open = false;
  if (has_gesture(at)) {
    open = true;
    gesture_.reset();
  } else if (kind == Kind::TopFrameNavigation) {
    open = gestureless_this_load_ < GESTURELESS_PER_LOAD &&
           (!last_opened_ || at - *last_opened_ >= GESTURELESS_SPACING);
    gestureless_this_load_ += open;
  }
  if (open) {
    last_opened_ = at;
    refused_ = false;
    return Decision::Open;
  }
  return std::exchange(refused_, true) ? Decision::RefuseSilently : Decision::Refuse;
}

}  // namespace loomwise
