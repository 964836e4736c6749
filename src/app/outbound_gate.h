// How often a page in a window may hand an address to the default browser. A page
// reaches the browser in two ways: a request for a new window (window.open, a link or
// form with a target of its own), and a navigation that the guard refuses (an outside
// address, a "mailto:" link). Unchecked, one click of a page's script opens any number
// of browser tabs or mail windows, and a timer opens them with nobody at the window.
//
// The rule is the popup rule of browsers: each user gesture in the window (a press of a
// mouse button, a touch or a key) lets the page hand over one address, within
// GESTURE_LIFETIME of the gesture. Without an unused gesture, a new window is never
// handed over, nor a navigation whose frame is not known (a sub-frame's, as far as the
// caller can tell); a refused navigation of the top frame only GESTURELESS_PER_LOAD
// times per document it loads, and only when nothing was handed over in the last
// GESTURELESS_SPACING: a page may still send itself to an outside address (a redirect
// after a sign-in), but a burst or a timer comes out as a few addresses at most.
//
// One gate per window; not thread-safe (the shell keeps it on its main thread). Times
// are given by the caller, so the rule is tested without a clock.
#pragma once

#include <chrono>
#include <optional>
#include <set>

namespace loomwise {

class OutboundGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds GESTURE_LIFETIME{5};
  static constexpr std::chrono::seconds GESTURELESS_SPACING{1};
  static constexpr int GESTURELESS_PER_LOAD = 3;

  enum class Kind {
    NewWindow,
    Navigation,          // of a frame that may be a sub-frame
    TopFrameNavigation,  // of the window's top frame
  };
  enum class Decision {
    Open,            // hand the address over
    Refuse,          // the first refusal since the last address or gesture: worth a line
    RefuseSilently,  // later refusals of the same burst
  };

  // A press of a mouse button or a touch in the window: a new gesture.
  void pointer_pressed(Clock::time_point at);
  // A key went down. A key held down repeats its press; only its first press is a
  // gesture, until it is released. Escape is none (it dismisses, as in browsers).
  void key_pressed(unsigned key, bool escape, Clock::time_point at);
  void key_released(unsigned key);
  // The window lost the keyboard: the releases of keys held now go elsewhere.
  void focus_lost();

  // The top frame committed a new document: its own count of addresses without a
  // gesture starts.
  void page_loaded();

  // Whether an unused gesture would let an address through now.
  bool has_gesture(Clock::time_point at) const;

  // Whether the page's address of this kind goes to the browser now. An Open uses the
  // gesture that allowed it.
  Decision decide(Kind kind, Clock::time_point at);

 private:
  void gesture(Clock::time_point at);

  std::optional<Clock::time_point> gesture_;      // the unused gesture, if any
  std::optional<Clock::time_point> last_opened_;  // the last address handed over
  bool refused_ = false;                           // refused since the last open or gesture
  int gestureless_this_load_ = 0;                  // top-frame addresses handed over without one
  std::set<unsigned> held_keys_;
};

}  // namespace loomwise
