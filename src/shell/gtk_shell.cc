#include "shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include "app/navigation.h"
#include "app/outbound_gate.h"
#include "app/permissions.h"
#include "app/shell_commands.h"
#include "base/browser.h"
#include "base/json.h"
#include "engine/engine_state.h"

namespace loomwise::shell {

namespace fs = std::filesystem;

namespace {

// Runs a heap-held task once on the main loop.
gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  (*task)();
  delete task;
  return G_SOURCE_REMOVE;
}

// The code of WebKit's policy error for a load that the web view's content rules
// blocked (it has no name in the API).
constexpr int BLOCKED_BY_CONTENT_RULES = 104;

bool is_web_address(std::string_view url) {
  std::string scheme = parse_url_parts(url).scheme;
  return scheme == "http" || scheme == "https";
}

std::string mime_for_asset(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

class GtkApp;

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

// A web process that ends this often within the window is not restarted again: the
// page would only take it down once more.
constexpr size_t CRASHES_BEFORE_GIVING_UP = 3;
constexpr gint64 CRASH_WINDOW_US = 60 * G_USEC_PER_SEC;

struct MessageContext {
  GtkApp* app;
  std::string label;
};

// The script world of the shell's relay. Only scripts that the shell puts there can see
// the message channel: a page's own scripts run in the page's world, where the channel
// does not exist, and can reach the shell only by handing their calls to the relay.
constexpr const char* RELAY_WORLD = "loomwise-shell";

// The relay, in every frame: it takes the calls of the injected API (a page's world)
// and sends each one with the address of the document that it runs in. That address is
// read in the relay's own world, so no script of the page can change it, and it is the
// sending document's own address at every moment: while a navigation is under way the
// old document still reports where it is, not where the frame is going. The answer
// goes back to the same document.
constexpr const char* RELAY_SCRIPT = R"JS((function () {
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.loomwise;
  if (!channel) return;
  window.addEventListener('loomwise:invoke', function (event) {
    if (typeof event.detail !== 'string') return;
    channel.postMessage(JSON.stringify({ sender: location.href, call: event.detail })).then(function (answer) {
      window.dispatchEvent(new CustomEvent('loomwise:settle', { detail: answer }));
    }, function () {});
  });
  var ready = function () { window.dispatchEvent(new CustomEvent('loomwise:ready')); };
  window.addEventListener('loomwise:hello', ready);
  ready();
})();)JS";

// The answer to one command, for the document that sent it. Copies share the one reply,
// which the last one releases; an answer never given leaves the call unsettled.
class CommandAnswer {
 public:
  // `context` is the one the message came in, where the answer is made.
  CommandAnswer(WebKitScriptMessageReply* reply, JSCContext* context, int64_t id)
      : reply_(webkit_script_message_reply_ref(reply), webkit_script_message_reply_unref),
        context_(JSC_CONTEXT(g_object_ref(context)), g_object_unref),
        id_(id) {}

  void settle(bool ok, const Json& value) const {
    std::string text = json_compact(Json{{"id", id_}, {"ok", ok}, {"value", value}});
    JSCValue* answer = jsc_value_new_string(context_.get(), text.c_str());
    webkit_script_message_reply_return_value(reply_.get(), answer);
    g_object_unref(answer);
  }

 private:
  std::shared_ptr<WebKitScriptMessageReply> reply_;
  std::shared_ptr<JSCContext> context_;
  int64_t id_;
};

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

  void register_scheme() {
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, APP_SCHEME, &GtkApp::serve_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, APP_SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, APP_SCHEME);
    if (context_.default_window_icon) {
      const RgbaImage& icon = *context_.default_window_icon;
      icon_pixels_ = icon.pixels;
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon_pixels_.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                   icon.height, icon.width * 4, nullptr, nullptr);
      gtk_window_set_default_icon(pixbuf);
      g_object_unref(pixbuf);
    }
  }

  // Compiles the top-frame rules of the navigation guard once, before any window
  // exists, into the cache; when the cache cannot hold them (read-only, full, a file in
  // the way), into a fresh temporary folder that remove_temporary_rules() deletes at
  // exit. Only when neither works does the policy decision refuse an outside web
  // address in every frame, as it cannot tell a sub-frame's navigation from the
  // window's own.
  void compile_guard_rules() {
    const char* cache = g_get_user_cache_dir();
    std::string dir = (fs::path(cache ? cache : "/tmp") / context_.config.identifier / "content-rules").string();
    std::string error;
    guard_filter_ = compile_rules_in(dir, error);
    if (guard_filter_) return;
    GError* made = nullptr;
    char* temporary = g_dir_make_tmp("loomwise-rules-XXXXXX", &made);
    if (!temporary) {
      std::fprintf(stderr, "[loomwise] navigation rules unavailable (%s; no temporary folder: %s): outside web "
                   "addresses are refused in every frame\n", error.c_str(), made->message);
      g_error_free(made);
      return;
    }
    temporary_rules_dir_ = temporary;
    g_free(temporary);
    std::string second;
    guard_filter_ = compile_rules_in(temporary_rules_dir_, second);
    if (guard_filter_) {
      std::fprintf(stderr, "[loomwise] navigation rules cannot be kept in %s (%s): compiled in %s for this run\n",
                   dir.c_str(), error.c_str(), temporary_rules_dir_.c_str());
    } else {
      std::fprintf(stderr, "[loomwise] navigation rules unavailable (%s; %s): outside web addresses are refused "
                   "in every frame\n", error.c_str(), second.c_str());
      remove_temporary_rules();
    }
  }

  // Deletes the temporary folder of the rules, if one was made. Called at exit.
  void remove_temporary_rules() {
    if (temporary_rules_dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(temporary_rules_dir_, ec);
    temporary_rules_dir_.clear();
  }

  // Ends the program the way closing its windows does: each destroyed window stops the
  // engine and the kernel, and the last one ends the event loop.
  void close_all_windows() {
    if (windows_.empty()) {
      gtk_main_quit();
      return;
    }
    std::vector<GtkWidget*> all;
    for (auto& [label, record] : windows_) all.push_back(record.window);
    for (GtkWidget* window : all) gtk_widget_destroy(window);
  }

  // --- AppHandle ---------------------------------------------------------------
  void navigate(const std::string& window, const std::string& url) override {
    on_main([self = shared_from_this(), window, url] {
      if (WindowRecord* w = self->find(window)) {
        w->home = url;
        webkit_web_view_load_uri(w->view, url.c_str());
      }
    });
  }

  void eval_script(const std::string& window, const std::string& script) override {
    on_main([self = shared_from_this(), window, script] {
      WindowRecord* w = self->find(window);
      if (!w) return;
      if (webkit_web_view_is_loading(w->view)) w->after_load.push_back(script);
      else run_script(w->view, script);
    });
  }

  bool run_on_main_thread(std::function<void()> task) override {
    if (ended_) return false;
    g_idle_add(run_task, new std::function<void()>(std::move(task)));
    return true;
  }

  void show_message(const std::string& title, const std::string& text) override {
    on_main([title, text] {
      GtkWidget* dialog =
          gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                 text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      gtk_widget_set_name(dialog, "message-dialog");
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show_all(dialog);
    });
  }

  std::optional<fs::path> data_dir() const override {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    fs::path base;
    if (xdg && *xdg) {
      base = xdg;
    } else if (auto home = home_dir()) {
      base = *home / ".local/share";
    } else {
      return std::nullopt;
    }
    return base / context_.config.identifier;
  }

  bool has_window(const std::string& label) override {
    std::lock_guard lock(labels_mutex_);
    return labels_.count(label) > 0;
  }

  void show_and_focus(const std::string& label) override {
    on_main([self = shared_from_this(), label] {
      if (WindowRecord* w = self->find(label)) {
        gtk_widget_show_all(w->window);
        gtk_window_present(GTK_WINDOW(w->window));
      }
    });
  }

  Status create_window(const WindowSpec& spec) override {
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
    for (std::string_view script : context_.global_scripts) {
      std::string text(script);
      WebKitUserScript* user_script =
          webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, user_script);
      webkit_user_script_unref(user_script);
    }
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        RELAY_SCRIPT, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, RELAY_WORLD,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_script_unref(relay);
    auto* message_context = new MessageContext{this, spec.label};
    g_signal_connect_data(content, "script-message-with-reply-received::loomwise",
                          G_CALLBACK(&GtkApp::on_script_message), message_context,
                          [](gpointer data, GClosure*) { delete static_cast<MessageContext*>(data); },
                          GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "loomwise", RELAY_WORLD);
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
      std::lock_guard lock(labels_mutex_);
      labels_.insert(spec.label);
    }
    webkit_web_view_load_uri(record.view, spec.url.c_str());
    gtk_widget_show_all(record.window);
    return ok_status();
  }

  Engine& engine() override { return engine_; }
  Kernel& kernel() override { return kernel_; }

  // --- ShellApp ----------------------------------------------------------------
  std::optional<fs::path> resource_dir() const override {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
  }

  std::optional<fs::path> home_dir() const override {
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home);
    const char* glib_home = g_get_home_dir();
    if (glib_home && *glib_home) return fs::path(glib_home);
    return std::nullopt;
  }

  std::string app_url(const std::string& page) const override {
    return std::string(APP_SCHEME) + "://" + APP_SCHEME_HOST + "/" + page;
  }

  ShellOrigin origin() const override { return ShellOrigin{APP_SCHEME, std::nullopt}; }

  Status set_application_menu(const std::vector<SubmenuSpec>& appended) override {
    menus_ = default_menu();
    menus_.insert(menus_.end(), appended.begin(), appended.end());
    // Windows that exist already get the menu bar too.
    for (auto& [label, record] : windows_) {
      if (record.menubar) gtk_widget_destroy(record.menubar);
      record.menubar = build_menubar(label);
      GtkWidget* box = gtk_bin_get_child(GTK_BIN(record.window));
      gtk_box_pack_start(GTK_BOX(box), record.menubar, FALSE, FALSE, 0);
      gtk_box_reorder_child(GTK_BOX(box), record.menubar, 0);
      gtk_widget_show_all(record.menubar);
      // The window's size is its web view's (inner) size: grow it by the bar.
      int bar_height = 0, width = 0, height = 0;
      gtk_widget_get_preferred_height(record.menubar, nullptr, &bar_height);
      gtk_window_get_size(GTK_WINDOW(record.window), &width, &height);
      gtk_window_resize(GTK_WINDOW(record.window), width, height + bar_height);
    }
    return ok_status();
  }

  void on_menu_event(std::function<void(const std::string& id)> listener) override {
    menu_listener_ = std::move(listener);
  }

  // --- running -----------------------------------------------------------------
  void mark_ended() { ended_ = true; }

 private:
  void on_main(std::function<void()> task) { run_on_main_thread(std::move(task)); }

  // The guard's rules compiled in a store at `dir`; none, with the reason in `error`,
  // when the store fails.
  WebKitUserContentFilter* compile_rules_in(const std::string& dir, std::string& error) {
    struct Compiled {
      bool done = false;
      WebKitUserContentFilter* filter = nullptr;
      std::string error;
    };
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
    std::string rules = top_frame_guard_rules(origin());
    GBytes* bytes = g_bytes_new(rules.data(), rules.size());
    auto compiled = std::make_shared<Compiled>();
    webkit_user_content_filter_store_save(
        store, "navigation-guard", bytes, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Compiled>> held(static_cast<std::shared_ptr<Compiled>*>(data));
          GError* failure = nullptr;
          (*held)->filter =
              webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &failure);
          if (failure) {
            (*held)->error = failure->message;
            g_error_free(failure);
          }
          (*held)->done = true;
        },
        new std::shared_ptr<Compiled>(compiled));
    g_bytes_unref(bytes);
    g_object_unref(store);
    // Compiling takes milliseconds; the limit only keeps a broken store from hanging
    // the start.
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!compiled->done && g_get_monotonic_time() < deadline)
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    if (!compiled->done) error = "timed out";
    else if (!compiled->filter) error = compiled->error.empty() ? "no rules" : compiled->error;
    return std::exchange(compiled->filter, nullptr);
  }

  WindowRecord* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
  }

  WindowRecord* find_view(WebKitWebView* view) {
    for (auto& [label, record] : windows_)
      if (record.view == view) return &record;
    return nullptr;
  }

  static void run_script(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    WindowRecord* w = static_cast<GtkApp*>(data)->find_view(view);
    if (!w) return;
    for (const std::string& script : std::exchange(w->after_load, {})) run_script(view, script);
  }

  static gboolean on_input(WebKitWebView* view, GdkEvent* event, gpointer data) {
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
  void hand_over(WebKitWebView* view, const std::string& url, OutboundGate::Kind kind) {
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

  // A page's request for a new window: a link with a target of its own or window.open.
  // The program opens no windows on a page's request, and loading the target in place
  // would leave the UI with no way back, so the address opens in the default browser
  // whether the guard would keep it (a preview, a published site) or not.
  void open_new_window_request(WebKitWebView* view, const char* uri) {
    hand_over(view, uri ? uri : "", OutboundGate::Kind::NewWindow);
  }

  // The shell's default application menu.
  static std::vector<SubmenuSpec> default_menu() {
    return {
        {"File", true, {{"close-window", "Close Window", true}, {"quit", "Quit", true}}},
        {"Edit",
         true,
         {{"undo", "Undo", true},
          {"redo", "Redo", true},
          {"cut", "Cut", true},
          {"copy", "Copy", true},
          {"paste", "Paste", true},
          {"select-all", "Select All", true}}},
        {"View", true, {{"fullscreen", "Toggle Full Screen", true}}},
        {"Window", true, {{"minimize", "Minimize", true}, {"maximize", "Maximize", true}}},
        {"Help", true, {{"about", "About Loomwise", true}}},
    };
  }

  GtkWidget* build_menubar(const std::string& label) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const SubmenuSpec& sub : menus_) {
      GtkWidget* top = gtk_menu_item_new_with_label(sub.text.c_str());
      gtk_widget_set_sensitive(top, sub.enabled);
      GtkWidget* menu = gtk_menu_new();
      for (const MenuItemSpec& item : sub.items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(entry, item.enabled);
        g_object_set_data_full(G_OBJECT(entry), "loomwise-id", g_strdup(item.id.c_str()), g_free);
        g_object_set_data_full(G_OBJECT(entry), "loomwise-window", g_strdup(label.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(&GtkApp::on_menu_activate), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
  }

  static void on_menu_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "loomwise-id"));
    std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "loomwise-window"));
    self->default_menu_action(id, label);
    if (self->menu_listener_) self->menu_listener_(id);
  }

  // What the shell itself does for the items of its default menu.
  void default_menu_action(const std::string& id, const std::string& label) {
    WindowRecord* w = find(label);
    if (!w) return;
    static const std::map<std::string, const char*> editing = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    if (auto it = editing.find(id); it != editing.end()) {
      webkit_web_view_execute_editing_command(w->view, it->second);
    } else if (id == "close-window") {
      gtk_widget_destroy(w->window);
    } else if (id == "quit") {
      close_all_windows();
    } else if (id == "fullscreen") {
      GdkWindow* gdk = gtk_widget_get_window(w->window);
      if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) gtk_window_unfullscreen(GTK_WINDOW(w->window));
      else gtk_window_fullscreen(GTK_WINDOW(w->window));
    } else if (id == "minimize") {
      gtk_window_iconify(GTK_WINDOW(w->window));
    } else if (id == "maximize") {
      if (gtk_window_is_maximized(GTK_WINDOW(w->window))) gtk_window_unmaximize(GTK_WINDOW(w->window));
      else gtk_window_maximize(GTK_WINDOW(w->window));
    } else if (id == "about") {
      show_message("About Loomwise", context_.config.product_name + " " + context_.config.version);
    }
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "loomwise-label"));
    self->windows_.erase(label);
    {
      std::lock_guard lock(self->labels_mutex_);
      self->labels_.erase(label);
    }
    if (self->window_listener_) self->window_listener_(*self, label, WindowEvent::Destroyed);
    if (self->windows_.empty()) gtk_main_quit();
  }

  // The guard runs before each navigation of a window's web view, that is of its top
  // frame. The policy decision does not say which frame navigates, so an outside web
  // address goes on to the top-frame rules (compile_guard_rules): a sub-frame loads it
  // in place, while in the top frame it is stopped before any request is sent and
  // on_load_failed hands it to the browser. Other refused addresses (mailto, file, ...)
  // are refused here, and so is every outside one when the rules are missing.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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
    webkit_policy_decision_ignore(decision);
    self->hand_over(view, url, OutboundGate::Kind::Navigation);
    return TRUE;
  }

  // A main-frame page from an address the guard refuses is never shown, should the
  // top-frame rules ever let one through.
  gboolean refuse_outside_main_response(WebKitWebView* view, WebKitResponsePolicyDecision* decision) {
    if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
    if (!uri || navigation_allowed(uri, origin())) return FALSE;
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    hand_over(view, uri, OutboundGate::Kind::Navigation);
    return TRUE;
  }

  // The top frame's load of an outside web address, stopped by the top-frame rules: the
  // guard's refusal. The window stays on its page, without an error page.
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                 gpointer data) {
    if (!g_error_matches(error, WEBKIT_POLICY_ERROR, BLOCKED_BY_CONTENT_RULES)) return FALSE;
    auto* self = static_cast<GtkApp*>(data);
    std::string target = failing_uri ? failing_uri : "";
    if (navigation_allowed(target, self->origin())) {
      const char* redirect = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "loomwise-redirect"));
      target = redirect ? redirect : "";
    }
    g_object_set_data(G_OBJECT(view), "loomwise-redirect", nullptr);
    if (!target.empty())
      allow_navigation(target, self->origin(), [self, view](const std::string& refused) {
        self->hand_over(view, refused, OutboundGate::Kind::Navigation);
      });
    return TRUE;
  }

  // The window's web process ended (a crash, or killed for its memory): without a
  // process the window shows its last picture and answers nothing, so it loads its own
  // start address again, unless it has crashed too often within the last minute.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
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

  // window.open and other new-window requests of a page; no web view is returned.
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    static_cast<GtkApp*>(data)->open_new_window_request(
        view, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
  }

  static void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string> bytes = self->context_.assets.lookup(path ? path : "");
    if (!bytes) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* copy = new std::string(std::move(*bytes));
    GBytes* data_bytes = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                                    [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
    gint64 size = static_cast<gint64>(g_bytes_get_size(data_bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data_bytes);
    g_bytes_unref(data_bytes);
    webkit_uri_scheme_request_finish(request, stream, size, mime_for_asset(path ? path : "").c_str());
    g_object_unref(stream);
  }

  // A command from a page's injected API, through the relay: checked against the
  // command authority with the origin of the document that sent it and the window's
  // label, then run or refused. What the window is loading has no say.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* ctx = static_cast<MessageContext*>(data);
    GtkApp* self = ctx->app;
    char* text = jsc_value_to_string(value);
    std::optional<Json> message = parse_json(text ? text : "");
    g_free(text);
    if (!message || !message->is_object()) return TRUE;
    std::optional<Json> call = parse_json(message->value("call", std::string()));
    if (!call || !call->is_object()) return TRUE;
    if (!self->find(ctx->label)) return TRUE;
    CommandAnswer answer(reply, jsc_value_get_context(value), call->value("id", int64_t{0}));
    std::string cmd = call->value("cmd", std::string());
    Json args = call->contains("args") ? (*call)["args"] : Json::object();
    std::string sender = message->value("sender", std::string());
    bool app_origin = parse_url_parts(sender).scheme == APP_SCHEME;
    if (!command_admitted(self->context_.authority, cmd, app_origin, ctx->label)) {
      answer.settle(false, Json("command " + cmd + " not allowed"));
      return TRUE;
    }
    self->dispatch(ctx->label, answer, cmd, args);
    return TRUE;
  }

  // The admitted commands that this shell implements; the others answer an error.
  void dispatch(const std::string& label, const CommandAnswer& answer, const std::string& cmd, const Json& args) {
    WindowRecord* w = find(label);
    const EmbeddedConfig& config = context_.config;
    auto arg = [&](const char* key) { return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string(); };
    auto reply = [&](Json v) { answer.settle(true, v); };
    if (WindowlessCommand windowless = find_windowless_command(cmd))
      return reply(windowless(args, config));
    if (cmd == "plugin:window|title") return reply(std::string(gtk_window_get_title(GTK_WINDOW(w->window))));
    if (cmd == "plugin:window|get_all_windows") {
      Json labels = Json::array();
      for (auto& [l, r] : windows_) labels.push_back(l);
      return reply(labels);
    }
    if (cmd == "plugin:window|inner_size" || cmd == "plugin:window|outer_size") {
      int width = 0, height = 0;
      if (cmd == "plugin:window|inner_size") {
        width = gtk_widget_get_allocated_width(GTK_WIDGET(w->view));
        height = gtk_widget_get_allocated_height(GTK_WIDGET(w->view));
      } else {
        gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
      }
      return reply(Json{{"width", width}, {"height", height}});
    }
    if (cmd == "plugin:window|is_visible") return reply(static_cast<bool>(gtk_widget_get_visible(w->window)));
    if (cmd == "plugin:window|is_focused") return reply(static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w->window))));
    if (cmd == "plugin:window|is_maximized") return reply(static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w->window))));
    if (cmd == "plugin:window|is_resizable") return reply(static_cast<bool>(gtk_window_get_resizable(GTK_WINDOW(w->window))));
    if (cmd == "plugin:window|is_decorated") return reply(static_cast<bool>(gtk_window_get_decorated(GTK_WINDOW(w->window))));
    if (cmd == "plugin:window|scale_factor") return reply(gtk_widget_get_scale_factor(w->window));
    if (cmd == "plugin:window|internal_toggle_maximize") {
      if (gtk_window_is_maximized(GTK_WINDOW(w->window))) gtk_window_unmaximize(GTK_WINDOW(w->window));
      else gtk_window_maximize(GTK_WINDOW(w->window));
      return reply(nullptr);
    }
    if (cmd == "plugin:opener|open_url") {
      std::string url = arg("url");
      if (!opener_url_admitted(context_.authority, url)) {
        answer.settle(false, Json("the URL opener may not open " + url));
        return;
      }
      open_in_browser(url);
      return reply(nullptr);
    }
    if (cmd == "plugin:opener|reveal_item_in_dir") {
      fs::path path = arg("path");
      std::string uri_source = path.has_parent_path() ? path.parent_path().string() : path.string();
      char* uri = g_filename_to_uri(uri_source.c_str(), nullptr, nullptr);
      if (uri) {
        g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
        g_free(uri);
      }
      return reply(nullptr);
    }
    if (cmd == "plugin:dialog|open") {
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new("Open", GTK_WINDOW(w->window),
                                                                  GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
      auto* pending = new CommandAnswer(answer);
      g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         auto* p = static_cast<CommandAnswer*>(data);
                         Json value = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                           char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                           if (file) value = std::string(file);
                           g_free(file);
                         }
                         p->settle(true, value);
                         delete p;
                         g_object_unref(dialog);
                       }),
                       pending);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
      return;
    }
    answer.settle(false, Json("command " + cmd + " is not supported by this shell"));
  }

  AppContext context_;
  std::vector<Plugin> plugins_;
  std::function<void(ShellApp&, const std::string&, WindowEvent)> window_listener_;
  std::function<void(const std::string&)> menu_listener_;
  std::map<std::string, WindowRecord> windows_;  // main thread only
  std::mutex labels_mutex_;
  std::set<std::string> labels_;  // guarded by labels_mutex_: read from any thread
  std::vector<SubmenuSpec> menus_;
  std::vector<uint8_t> icon_pixels_;
  std::atomic<bool> ended_{false};
  WebKitUserContentFilter* guard_filter_ = nullptr;  // none when the rules did not compile
  std::string temporary_rules_dir_;  // where the rules were compiled when the cache failed
  Engine engine_;
  Kernel kernel_;
};

}  // namespace

Builder::Builder() = default;

Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}

Builder& Builder::manage_child_states() {
  states_ = true;
  return *this;
}

Builder& Builder::setup(std::function<Status(const std::shared_ptr<ShellApp>&)> hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(std::function<void(ShellApp&, const std::string&, WindowEvent)> listener) {
  window_listener_ = std::move(listener);
  return *this;
}

Result<std::shared_ptr<ShellApp>> Builder::build(AppContext context) {
  if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open a display");
  auto app = std::make_shared<GtkApp>(std::move(context), plugins_, window_listener_);
  app->register_scheme();
  app->compile_guard_rules();
  return std::shared_ptr<ShellApp>(app);
}

int Builder::run(const std::shared_ptr<ShellApp>& app, std::function<void(ShellApp&, RunEvent)> on_run_event) {
  auto* task = new std::function<void()>([this, app, on_run_event] {
    if (on_run_event) on_run_event(*app, RunEvent::Ready);
    if (setup_) {
      Status s = setup_(app);
      if (!s) {
        std::fprintf(stderr, "Failed to setup app: %s\n", s.error().c_str());
        std::fflush(stderr);
        static_cast<GtkApp*>(app.get())->remove_temporary_rules();
        std::_Exit(1);
      }
    }
  });
  g_idle_add(run_task, task);
  // The desktop ends a program with these (log-out, Ctrl+C, a closed terminal); they
  // take the same way out as closing the windows, so the engine and the kernel stop.
  // Handled on the main loop, the sources stay until the process ends.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, +[](gpointer data) -> gboolean {
      static_cast<GtkApp*>(data)->close_all_windows();
      return G_SOURCE_CONTINUE;
    }, static_cast<GtkApp*>(app.get()));
  gtk_main();
  static_cast<GtkApp*>(app.get())->mark_ended();
  static_cast<GtkApp*>(app.get())->remove_temporary_rules();
  if (on_run_event) on_run_event(*app, RunEvent::Exit);
  return 0;
}

IconMetrics large_icon_metrics() {
  int width = 0, height = 0;
  if (!gtk_icon_size_lookup(GTK_ICON_SIZE_DIALOG, &width, &height)) return {};
  return {width, height};
}

}  // namespace loomwise::shell

#include "shell/run.h"

bool loomwise::shell::gtk_available() { return gtk_init_check(nullptr, nullptr); }
