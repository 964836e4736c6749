// The navigation guard on each window's web view, and the addresses its pages hand to
// the default browser: a link or navigation the guard refuses, and every new-window
// request, each let through the window's outbound gate by the user's own gestures.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "app/navigation.h"
#include "base/browser.h"
#include "shell/gtk_app.h"

namespace loomwise::shell {

namespace {

// The code of WebKit's policy error for a load that the web view's content rules
// blocked (it has no name in the API).
constexpr int BLOCKED_BY_CONTENT_RULES = 104;

// A load of an address that no page has ("mailto:..."): WebKit fails it as one it
// cannot show.
bool cannot_load_scheme(const GError* error) {
  return g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI);
}

bool is_web_address(std::string_view url) {
  std::string scheme = parse_url_parts(url).scheme;
  return scheme == "http" || scheme == "https";
}

}  // namespace

gboolean GtkApp::on_input(WebKitWebView* view, GdkEvent* event, gpointer data) {
  WindowRecord* w = static_cast<GtkApp*>(data)->find_view(view);
  if (!w) return FALSE;
  const auto now = OutboundGate::Clock::now();
  switch (event->type) {
    case GDK_BUTTON_PRESS:
    case GDK_TOUCH_BEGIN:
      w->outbound.pointer_pressed(now);
      break;
    case GDK_KEY_PRESS:
      w->outbound.key_pressed(event->key.hardware_keycode, event->key.keyval == GDK_KEY_Escape, now);
      break;
    case GDK_KEY_RELEASE:
      w->outbound.key_released(event->key.hardware_keycode);
      break;
    case GDK_FOCUS_CHANGE:
      w->outbound.focus_lost();
      break;
    default:
      break;
  }
  return FALSE;  // the web view handles the event as ever
}

// An address that a page of the window hands to the browser, through the window's
// gate: one per user gesture (outbound_gate.h).
void GtkApp::hand_over(WebKitWebView* view, const std::string& url, OutboundGate::Kind kind) {
  if (!is_openable_link(url)) return;  // dropped by open_in_browser anyway: no gesture spent on it
  WindowRecord* w = find_view(view);
  if (!w) return;
  switch (w->outbound.decide(kind, OutboundGate::Clock::now())) {
    case OutboundGate::Decision::Open:
      open_in_browser(url);
      break;
    case OutboundGate::Decision::Refuse:
      std::fprintf(stderr, "[loomwise] not handed to the browser: %s (a page may open one address per click "
                   "or key press)\n", url.c_str());
      break;
    case OutboundGate::Decision::RefuseSilently:
      break;
  }
}

bool GtkApp::has_gesture(WebKitWebView* view) {
  WindowRecord* w = find_view(view);
  return w && w->outbound.has_gesture(OutboundGate::Clock::now());
}

// A page's request for a new window: a link with a target of its own or window.open.
// The program opens no windows on a page's request, and loading the target in place
// would leave the UI with no way back, so the address opens in the default browser
// whether the guard would keep it (a preview, a published site) or not.
void GtkApp::open_new_window_request(WebKitWebView* view, const char* uri) {
  hand_over(view, uri ? uri : "", OutboundGate::Kind::NewWindow);
}

// The guard runs before each navigation of a window's web view, of its top frame and
// of its sub-frames alike: the policy decision does not say which frame navigates. So
// an outside web address goes on to the top-frame rules (compile_guard_rules): a
// sub-frame loads it in place, while in the top frame it is stopped before any request
// is sent and on_load_failed hands it to the browser. A refused address that the
// browser or mail program would open ("mailto:") is handed over here when a gesture
// lets it through; without one it goes on to its frame, where the load fails (no page
// has such an address), and only the top frame's failure reaches on_load_failed, which
// hands it over as the top frame's: a sub-frame's address never reaches the user's
// programs without a gesture. Every other refused address (file, ...) is refused here,
// and so is every outside one when the rules are missing.
gboolean GtkApp::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return self->refuse_outside_main_response(view, WEBKIT_RESPONSE_POLICY_DECISION(decision));
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    self->open_new_window_request(view, uri);
    return TRUE;
  }
  std::string url = uri ? uri : "";
  if (navigation_allowed(url, self->origin())) return FALSE;
  if (self->guard_filter_ && is_web_address(url)) {
    // A blocked redirect is reported under the address first asked for: keep its target.
    if (webkit_navigation_action_is_redirect(action))
      g_object_set_data_full(G_OBJECT(view), "loomwise-redirect", g_strdup(url.c_str()), g_free);
    return FALSE;
  }
  if (!is_web_address(url) && is_openable_link(url) && !self->has_gesture(view)) return FALSE;
  webkit_policy_decision_ignore(decision);
  self->hand_over(view, url, OutboundGate::Kind::Navigation);
  return TRUE;
}

// A main-frame page from an address the guard refuses is never shown, should the
// top-frame rules ever let one through.
gboolean GtkApp::refuse_outside_main_response(WebKitWebView* view, WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return FALSE;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  if (!uri || navigation_allowed(uri, origin())) return FALSE;
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  hand_over(view, uri, OutboundGate::Kind::TopFrameNavigation);
  return TRUE;
}

// The top frame's load of an outside web address, stopped by the top-frame rules, or
// of a refused address that no page has, let on by on_decide_policy: the guard's
// refusal. The window stays on its page, without an error page.
gboolean GtkApp::on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  std::string target = failing_uri ? failing_uri : "";
  if (cannot_load_scheme(error) && !is_web_address(target) && !navigation_allowed(target, self->origin())) {
    self->hand_over(view, target, OutboundGate::Kind::TopFrameNavigation);
    return TRUE;
  }
  if (!g_error_matches(error, WEBKIT_POLICY_ERROR, BLOCKED_BY_CONTENT_RULES)) return FALSE;
  if (navigation_allowed(target, self->origin())) {
    const char* redirect = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "loomwise-redirect"));
    target = redirect ? redirect : "";
  }
  g_object_set_data(G_OBJECT(view), "loomwise-redirect", nullptr);
  if (!target.empty())
    allow_navigation(target, self->origin(), [self, view](const std::string& refused) {
      self->hand_over(view, refused, OutboundGate::Kind::TopFrameNavigation);
    });
  return TRUE;
}

// window.open and other new-window requests of a page; no web view is returned.
GtkWidget* GtkApp::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  static_cast<GtkApp*>(data)->open_new_window_request(
      view, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

}  // namespace loomwise::shell
