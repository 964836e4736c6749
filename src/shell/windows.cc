// The shell's windows: each a GTK window with an optional menu bar above one web view,
// created on the main thread and known by its label. Scripts sent while a page loads
// run once it has loaded; a web process that ends is restarted on the window's start
// address; the last window to close ends the event loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk_app.h"

namespace loomwise::shell {

namespace {

// A web process that ends this often within the window is not restarted again: the
// page would only take it down once more.
constexpr size_t CRASHES_BEFORE_GIVING_UP = 3;
constexpr gint64 CRASH_WINDOW_US = 60 * G_USEC_PER_SEC;

}  // namespace

Status GtkApp::create_window(const WindowSpec& spec) {
  if (windows_.count(spec.label)) return make_error("a window with the label \"" + spec.label + "\" already exists");
  WindowRecord record;
  record.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(record.window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(record.window), spec.width, spec.height);
  gtk_widget_set_name(record.window, spec.label.c_str());
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(record.window), box);
  if (!menus_.empty()) {
    record.menubar = build_menubar(spec.label);
    gtk_box_pack_start(GTK_BOX(box), record.menubar, FALSE, FALSE, 0);
    int bar_height = 0;
    gtk_widget_show_all(record.menubar);
    gtk_widget_get_preferred_height(record.menubar, nullptr, &bar_height);
    gtk_window_set_default_size(GTK_WINDOW(record.window), spec.width, spec.height + bar_height);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_script_bridge(content, spec.label);
  if (guard_filter_) webkit_user_content_manager_add_filter(content, guard_filter_);
  record.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  gtk_widget_set_name(GTK_WIDGET(record.view), (spec.label + "-view").c_str());
  if (spec.min_size) gtk_widget_set_size_request(GTK_WIDGET(record.view), spec.min_size->first, spec.min_size->second);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(record.view), TRUE, TRUE, 0);
  g_signal_connect(record.view, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), this);
  g_signal_connect(record.view, "load-failed", G_CALLBACK(&GtkApp::on_load_failed), this);
  g_signal_connect(record.view, "create", G_CALLBACK(&GtkApp::on_create), this);
  g_signal_connect(record.view, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), this);
  // The user's gestures, seen before the web view handles them.
  for (const char* input : {"button-press-event", "touch-event", "key-press-event", "key-release-event",
                            "focus-out-event"})
    g_signal_connect(record.view, input, G_CALLBACK(&GtkApp::on_input), this);
  g_signal_connect(record.view, "web-process-terminated", G_CALLBACK(&GtkApp::on_web_process_terminated), this);
  record.home = spec.url;
  g_object_set_data_full(G_OBJECT(record.window), "loomwise-label", g_strdup(spec.label.c_str()), g_free);
  g_signal_connect(record.window, "destroy", G_CALLBACK(&GtkApp::on_destroy), this);

  windows_[spec.label] = record;
  {
    MutexLock lock(labels_mutex_);
    labels_.insert(spec.label);
  }
  webkit_web_view_load_uri(record.view, spec.url.c_str());
  gtk_widget_show_all(record.window);
  return ok_status();
}

void GtkApp::close_all_windows() {
  if (windows_.empty()) {
    gtk_main_quit();
    return;
  }
  std::vector<GtkWidget*> all;
  for (auto& [label, record] : windows_) all.push_back(record.window);
  for (GtkWidget* window : all) gtk_widget_destroy(window);
}

WindowRecord* GtkApp::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

WindowRecord* GtkApp::find_view(WebKitWebView* view) {
  for (auto& [label, record] : windows_)
    if (record.view == view) return &record;
  return nullptr;
}

void toggle_maximized(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
  else gtk_window_maximize(window);
}

void GtkApp::run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkApp::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  WindowRecord* w = static_cast<GtkApp*>(data)->find_view(view);
  if (!w) return;
  // A new document in the top frame: its own few addresses without a gesture.
  if (event == WEBKIT_LOAD_COMMITTED) w->outbound.page_loaded();
  if (event != WEBKIT_LOAD_FINISHED) return;
  for (const std::string& script : std::exchange(w->after_load, {})) run_script(view, script);
}

// The window's web process ended (a crash, or killed for its memory): without a
// process the window shows its last picture and answers nothing, so it loads its own
// start address again, unless it has crashed too often within the last minute.
void GtkApp::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                       gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* self = static_cast<GtkApp*>(data);
  for (auto& [label, w] : self->windows_) {
    if (w.view != view) continue;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
    gint64 now = g_get_monotonic_time();
    std::erase_if(w.crashes, [now](gint64 at) { return now - at > CRASH_WINDOW_US; });
    w.crashes.push_back(now);
    if (w.crashes.size() >= CRASHES_BEFORE_GIVING_UP) {
      std::fprintf(stderr, "[loomwise] the web process of window \"%s\" %s, %zu times within a minute: "
                   "not loading %s again\n", label.c_str(), why, w.crashes.size(), w.home.c_str());
      return;
    }
    std::fprintf(stderr, "[loomwise] the web process of window \"%s\" %s: loading %s again\n", label.c_str(), why,
                 w.home.c_str());
    webkit_web_view_load_uri(view, w.home.c_str());
    return;
  }
}

void GtkApp::on_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "loomwise-label"));
  self->windows_.erase(label);
  {
    MutexLock lock(self->labels_mutex_);
    self->labels_.erase(label);
  }
  if (self->window_listener_) self->window_listener_(*self, label, WindowEvent::Destroyed);
  if (self->windows_.empty()) gtk_main_quit();
}

}  // namespace loomwise::shell
