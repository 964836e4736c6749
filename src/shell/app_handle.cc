// The calls the core makes on the shell (AppHandle, ShellApp) that belong to no window
// role of their own: main-thread tasks, dialogs, the program's folders, and the
// per-window calls that hop to the main thread to find their window there.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "base/app_values.h"
#include "base/proc.h"
#include "shell/gtk_app.h"

namespace loomwise::shell {

namespace fs = std::filesystem;

// Idle callback for run_on_main_thread. It owns the heap function it is given, runs it once and
// frees it, then returns G_SOURCE_REMOVE so the idle source is not called again.
gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  delete task;
  return G_SOURCE_REMOVE;
}

void GtkApp::navigate(const std::string& window, const std::string& url) {
  // The window is looked up on the main thread when the task runs, so a label whose window is gone
  // by then does nothing. The captured shared pointer keeps the app alive until that point.
  on_main([self = shared_from_this(), window, url] {
    if (WindowRecord* w = self->find(window)) {
      w->home = url;
      webkit_web_view_load_uri(w->view, url.c_str());
    }
  });
}

void GtkApp::eval_script(const std::string& window, const std::string& script) {
  on_main([self = shared_from_this(), window, script] {
    WindowRecord* w = self->find(window);
    if (!w) return;
    // A script for a view that is still loading is queued in after_load rather than run at once.
    if (webkit_web_view_is_loading(w->view)) w->after_load.push_back(script);
    else run_script(w->view, script);
  });
}

bool GtkApp::run_on_main_thread(std::function<void()> task) {
  // Once ended_ is set, the task is dropped and the caller learns this from the false result.
  if (ended_) return false;
  g_idle_add(run_task, new std::function<void()>(std::move(task)));
  return true;
}

void GtkApp::show_message(const std::string& title, const std::string& text) {
  on_main([title, text] {
    // The text goes through a "%s" format, so a percent sign in it is shown rather than read as a
    // directive. The response handler destroys the dialog when it is answered.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                               text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_widget_set_name(dialog, "message-dialog");
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(dialog);
  });
}

std::optional<fs::path> GtkApp::data_dir() const {
  return user_data_dir(context_.config.identifier, home_dir());
}

bool GtkApp::has_window(const std::string& label) {
  MutexLock lock(labels_mutex_);
  return labels_.count(label) > 0;
}

void GtkApp::show_and_focus(const std::string& label) {
  on_main([self = shared_from_this(), label] {
    if (WindowRecord* w = self->find(label)) {
      gtk_widget_show_all(w->window);
      gtk_window_present(GTK_WINDOW(w->window));
    }
  });
}

std::optional<fs::path> GtkApp::resource_dir() const {
  return own_executable_dir();
}

std::optional<fs::path> GtkApp::home_dir() const {
  const char* home = std::getenv("HOME");
  // HOME wins when it is set and non-empty, then GLib's home directory; the result is none when
  // both are empty.
  if (home && *home) return fs::path(home);
  const char* glib_home = g_get_home_dir();
  if (glib_home && *glib_home) return fs::path(glib_home);
  return std::nullopt;
}

}  // namespace loomwise::shell
