// The desktop shell's application object on GTK and WebKitGTK, shared by the shell's
// own sources only; gtk_shell.cc builds and runs it. One object, its parts by role,
// each in a file of its own:
//   app_scheme.cc         the application's own URI scheme, its addresses, the window icon
//   guard_rules.cc        the navigation guard's compiled top-frame rules
//   app_handle.cc         the AppHandle and ShellApp calls the core makes
//   windows.cc            windows: creation, scripts after load, crash reload, closing
//   menus.cc              the application menu and the shell's own menu actions
//   navigation_policy.cc  the navigation guard's decisions and the links handed to the browser
//   command_bridge.cc     the relay of the injected API and the commands it carries
// The toolkit is used on the main thread only: the AppHandle calls that may come from
// any thread hop there (app_handle.cc).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/outbound_gate.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "shell/gtk_shell.h"

namespace loomwise::shell {

// Runs a heap-held task (a std::function<void()>) once on the main loop.
gboolean run_task(gpointer data);

// Maximizes a window that is not maximized, and gives a maximized one its size back.
void toggle_maximized(GtkWindow* window);

struct WindowRecord {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* menubar = nullptr;
  // The window's own start address: where it was created, or where the program last
  // sent it (window "main" moves from the loader page to the UI). A crashed web
  // process loads it again.
  std::string home;
  std::vector<gint64> crashes;  // monotonic times of its web process's recent ends
  // What the window's pages may hand to the browser, by the user's gestures in it.
  OutboundGate outbound;
  // Scripts for the page that the web view is loading, run once it has loaded: a
  // script run earlier would meet the document before it (or none).
  std::vector<std::string> after_load;
};

class CommandAnswer;  // command_bridge.cc

class GtkApp final : public ShellApp, public std::enable_shared_from_this<GtkApp> {
 public:
  GtkApp(AppContext context, std::vector<Plugin> plugins,
         std::function<void(ShellApp&, const std::string&, WindowEvent)> window_listener)
      : context_(std::move(context)), plugins_(std::move(plugins)), window_listener_(std::move(window_listener)) {}
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;
  ~GtkApp() override {
    if (guard_filter_) webkit_user_content_filter_unref(guard_filter_);
  }

  void register_scheme();

  // Compiles the top-frame rules of the navigation guard once, before any window
  // exists, into the cache; when the cache cannot hold them (read-only, full, a file in
  // the way), into a fresh temporary folder that remove_temporary_rules() deletes at
  // exit. Only when neither works does the policy decision refuse an outside web
  // address in every frame, as it cannot tell a sub-frame's navigation from the
  // window's own.
  void compile_guard_rules();

  // Deletes the temporary folder of the rules, if one was made. Called at exit.
  void remove_temporary_rules();

  // Ends the program the way closing its windows does: each destroyed window stops the
  // engine and the kernel, and the last one ends the event loop.
  void close_all_windows();

  // --- AppHandle ---------------------------------------------------------------
  void navigate(const std::string& window, const std::string& url) override;
  void eval_script(const std::string& window, const std::string& script) override;
  bool run_on_main_thread(std::function<void()> task) override;
  void show_message(const std::string& title, const std::string& text) override;
  std::optional<std::filesystem::path> data_dir() const override;
  bool has_window(const std::string& label) override;
  void show_and_focus(const std::string& label) override;
  Status create_window(const WindowSpec& spec) override;

  // --- ShellApp ----------------------------------------------------------------
  std::optional<std::filesystem::path> resource_dir() const override;
  std::optional<std::filesystem::path> home_dir() const override;
  std::string app_url(const std::string& page) const override;
  ShellOrigin origin() const override { return ShellOrigin{APP_SCHEME, std::nullopt}; }
  Status set_application_menu(const std::vector<SubmenuSpec>& appended) override;
  void on_menu_event(std::function<void(const std::string& id)> listener) override;

  // --- running -----------------------------------------------------------------
  void mark_ended() { ended_ = true; }

 private:
  void on_main(std::function<void()> task) { run_on_main_thread(std::move(task)); }

  // --- the scheme (app_scheme.cc) ------------------------------------------------
  static void serve_scheme(WebKitURISchemeRequest* request, gpointer data);

  // --- the guard's rules (guard_rules.cc) -----------------------------------------
  // The guard's rules compiled in a store at `dir`; none, with the reason in `error`,
  // when the store fails.
  WebKitUserContentFilter* compile_rules_in(const std::string& dir, std::string& error);

  // --- windows (windows.cc) --------------------------------------------------------
  WindowRecord* find(const std::string& label);
  WindowRecord* find_view(WebKitWebView* view);
  static void run_script(WebKitWebView* view, const std::string& script);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer data);
  static void on_destroy(GtkWidget* widget, gpointer data);

  // --- menus (menus.cc) --------------------------------------------------------------
  static std::vector<SubmenuSpec> default_menu();
  GtkWidget* build_menubar(const std::string& label);
  static void on_menu_activate(GtkMenuItem* item, gpointer data);
  void default_menu_action(const std::string& id, const std::string& label);

  // --- the navigation guard and outbound links (navigation_policy.cc) ----------------
  static gboolean on_input(WebKitWebView* view, GdkEvent* event, gpointer data);
  void hand_over(WebKitWebView* view, const std::string& url, OutboundGate::Kind kind);
  // Whether an unused gesture in the view's window would let an address through now.
  bool has_gesture(WebKitWebView* view);
  void open_new_window_request(WebKitWebView* view, const char* uri);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  gboolean refuse_outside_main_response(WebKitWebView* view, WebKitResponsePolicyDecision* decision);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                 gpointer data);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);

  // --- the script bridge (command_bridge.cc) -----------------------------------------
  void add_script_bridge(WebKitUserContentManager* content, const std::string& label);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  void dispatch(const std::string& label, const CommandAnswer& answer, const std::string& cmd, const Json& args);

  AppContext context_;
  std::vector<Plugin> plugins_;
  std::function<void(ShellApp&, const std::string&, WindowEvent)> window_listener_;
  std::function<void(const std::string&)> menu_listener_;
  std::map<std::string, WindowRecord> windows_;  // main thread only
  Mutex labels_mutex_;
  std::set<std::string> labels_ GUARDED_BY(labels_mutex_);  // read from any thread
  std::vector<SubmenuSpec> menus_;
  std::vector<uint8_t> icon_pixels_;
  std::atomic<bool> ended_{false};
  WebKitUserContentFilter* guard_filter_ = nullptr;  // none when the rules did not compile
  std::string temporary_rules_dir_;  // where the rules were compiled when the cache failed
};

}  // namespace loomwise::shell
