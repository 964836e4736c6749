#include "app/outbound_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace loomwise {
namespace {

using namespace std::chrono_literals;
using Kind = OutboundGate::Kind;
using Decision = OutboundGate::Decision;

// One step of a scenario: the user's input, or a page's address and what the gate must
// say of it. Times are milliseconds from the scenario's start.
struct Step {
  enum What { Click, KeyDown, KeyUp, Escape, FocusOut, Load, NewWindow, Navigation, TopFrame } what;
  int at_ms = 0;
  Decision expected = Decision::Open;  // for an address
  unsigned key = 1;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

const auto O = Decision::Open, R = Decision::Refuse, S = Decision::RefuseSilently;

TEST(OutboundGate, OneAddressPerGesture) {
  const int life = static_cast<int>(std::chrono::milliseconds(OutboundGate::GESTURE_LIFETIME).count());
  const int spacing = static_cast<int>(std::chrono::milliseconds(OutboundGate::GESTURELESS_SPACING).count());
  const std::vector<Scenario> scenarios = {
      {"a click's burst of window.open: the first opens, one line for the rest",
       {{Step::Click, 0}, {Step::NewWindow, 5, O}, {Step::NewWindow, 6, R}, {Step::NewWindow, 7, S},
        {Step::NewWindow, 8, S}}},
      {"each click opens one more, however close together",
       {{Step::Click, 0}, {Step::NewWindow, 1, O}, {Step::NewWindow, 2, R}, {Step::Click, 3},
        {Step::NewWindow, 4, O}, {Step::NewWindow, 5, R}}},
      {"no window without a gesture, at any distance",
       {{Step::NewWindow, 0, R}, {Step::NewWindow, 10 * spacing, S}}},
      {"a gesture expires",
       {{Step::Click, 0}, {Step::NewWindow, life + 1, R}, {Step::Click, life + 2}, {Step::NewWindow, 2 * life + 2, O}}},
      {"a gesture's address and a navigation of the same burst: one of them",
       {{Step::Click, 0}, {Step::NewWindow, 1, O}, {Step::Navigation, 2, R}, {Step::Navigation, 3, S}}},
      {"a click's burst of navigations (mailto frames): the first",
       {{Step::Click, 0}, {Step::Navigation, 1, O}, {Step::Navigation, 2, R}, {Step::Navigation, 3, S}}},
      {"a page sends itself away without a gesture: once per spacing",
       {{Step::TopFrame, 0, O}, {Step::TopFrame, spacing - 1, R}, {Step::TopFrame, spacing, O},
        {Step::TopFrame, spacing + 1, R}}},
      {"a top frame's timer without a gesture: a few per document, then none until the next",
       {{Step::TopFrame, 0, O}, {Step::TopFrame, spacing, O}, {Step::TopFrame, 2 * spacing, O},
        {Step::TopFrame, 3 * spacing, R}, {Step::TopFrame, 30 * spacing, S}, {Step::Load, 31 * spacing},
        {Step::TopFrame, 32 * spacing, O}}},
      {"a navigation that may be a sub-frame's: never without a gesture, at any distance",
       {{Step::Navigation, 0, R}, {Step::Navigation, 10 * spacing, S}, {Step::Load, 11 * spacing},
        {Step::Navigation, 12 * spacing, R}, {Step::Click, 13 * spacing}, {Step::Navigation, 13 * spacing + 1, O}}},
      {"a gesture is not held back by the spacing or the count",
       {{Step::TopFrame, 0, O}, {Step::TopFrame, spacing, O}, {Step::TopFrame, 2 * spacing, O}, {Step::Click, 2 * spacing + 1},
        {Step::NewWindow, 2 * spacing + 2, O}, {Step::Click, 2 * spacing + 3}, {Step::TopFrame, 2 * spacing + 4, O}}},
      {"a held key repeats its press: one gesture until it is released",
       {{Step::KeyDown, 0}, {Step::NewWindow, 1, O}, {Step::KeyDown, 30}, {Step::NewWindow, 31, R},
        {Step::KeyDown, 60}, {Step::NewWindow, 61, S}, {Step::KeyUp, 70}, {Step::KeyDown, 80},
        {Step::NewWindow, 81, O}}},
      {"two presses before any address: still one address (a gesture is a state, not a count)",
       {{Step::KeyDown, 0, O, 1}, {Step::KeyDown, 1, O, 2}, {Step::NewWindow, 2, O}, {Step::NewWindow, 3, R}}},
      {"Escape is no gesture",
       {{Step::Escape, 0}, {Step::NewWindow, 1, R}}},
      {"a key released in another window counts again once the focus is back",
       {{Step::KeyDown, 0}, {Step::NewWindow, 1, O}, {Step::FocusOut, 2}, {Step::KeyDown, 3},
        {Step::NewWindow, 4, O}}},
  };
  for (const Scenario& scenario : scenarios) {
    OutboundGate gate;
    const auto start = OutboundGate::Clock::time_point{} + 1h;
    for (size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      const auto at = start + std::chrono::milliseconds(step.at_ms);
      switch (step.what) {
        case Step::Click: gate.pointer_pressed(at); break;
        case Step::KeyDown: gate.key_pressed(step.key, false, at); break;
        case Step::Escape: gate.key_pressed(step.key, true, at); break;
        case Step::KeyUp: gate.key_released(step.key); break;
        case Step::FocusOut: gate.focus_lost(); break;
        case Step::Load: gate.page_loaded(); break;
        case Step::NewWindow:
        case Step::Navigation:
        case Step::TopFrame: {
          const Kind kind = step.what == Step::NewWindow    ? Kind::NewWindow
                            : step.what == Step::Navigation ? Kind::Navigation
                                                            : Kind::TopFrameNavigation;
          Decision got = gate.decide(kind, at);
          EXPECT_EQ(static_cast<int>(got), static_cast<int>(step.expected))
              << scenario.name << ", step " << i << " (0 open, 1 refuse, 2 refuse silently)";
        }
      }
    }
  }
}

}  // namespace
}  // namespace loomwise
