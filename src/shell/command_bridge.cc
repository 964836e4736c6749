// The script bridge: the injected API in each page's world, a relay in a world of the
// shell's own that carries its calls to the shell with the sending document's address,
// and the commands the shell runs for them once the command authority admits them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/permissions.h"
#include "app/shell_commands.h"
#include "base/browser.h"
#include "base/json.h"
#include "shell/gtk_app.h"

namespace loomwise::shell {

namespace fs = std::filesystem;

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

namespace {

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

// One admitted call of a command that works on the window it came from.
struct WindowCall {
  WindowRecord& window;
  const std::map<std::string, WindowRecord>& windows;  // every window of the shell
  const CommandAllowList& authority;
  const Json& args;
  const CommandAnswer& answer;

  GtkWindow* gtk_window() const { return GTK_WINDOW(window.window); }
  void reply(const Json& value) const { answer.settle(true, value); }
  // The string argument `key`; "" when it is missing or not a string.
  std::string arg(const char* key) const {
    return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>()
                                                                             : std::string();
  }
};

using WindowCommand = void (*)(const WindowCall& call);

void open_url(const WindowCall& call) {
  std::string url = call.arg("url");
  if (!opener_url_admitted(call.authority, url)) {
    call.answer.settle(false, Json("the URL opener may not open " + url));
    return;
  }
  open_in_browser(url);
  call.reply(nullptr);
}

void reveal_item_in_dir(const WindowCall& call) {
  fs::path path = call.arg("path");
  std::string uri_source = path.has_parent_path() ? path.parent_path().string() : path.string();
  char* uri = g_filename_to_uri(uri_source.c_str(), nullptr, nullptr);
  if (uri) {
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    g_free(uri);
  }
  call.reply(nullptr);
}

// A native file chooser over the window; the answer is the chosen file, or null.
void open_file_dialog(const WindowCall& call) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new("Open", call.gtk_window(), GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  auto* pending = new CommandAnswer(call.answer);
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
}

Json size_answer(int width, int height) { return Json{{"width", width}, {"height", height}}; }

const std::pair<std::string_view, WindowCommand> WINDOW_COMMANDS[] = {
    {"plugin:window|title",
     [](const WindowCall& c) { c.reply(std::string(gtk_window_get_title(c.gtk_window()))); }},
    {"plugin:window|get_all_windows",
     [](const WindowCall& c) {
       Json labels = Json::array();
       for (auto& [l, r] : c.windows) labels.push_back(l);
       c.reply(labels);
     }},
    {"plugin:window|inner_size",
     [](const WindowCall& c) {
       GtkWidget* view = GTK_WIDGET(c.window.view);
       c.reply(size_answer(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)));
     }},
    {"plugin:window|outer_size",
     [](const WindowCall& c) {
       int width = 0, height = 0;
       gtk_window_get_size(c.gtk_window(), &width, &height);
       c.reply(size_answer(width, height));
     }},
    {"plugin:window|is_visible",
     [](const WindowCall& c) { c.reply(static_cast<bool>(gtk_widget_get_visible(c.window.window))); }},
    {"plugin:window|is_focused",
     [](const WindowCall& c) { c.reply(static_cast<bool>(gtk_window_is_active(c.gtk_window()))); }},
    {"plugin:window|is_maximized",
     [](const WindowCall& c) { c.reply(static_cast<bool>(gtk_window_is_maximized(c.gtk_window()))); }},
    {"plugin:window|is_resizable",
     [](const WindowCall& c) { c.reply(static_cast<bool>(gtk_window_get_resizable(c.gtk_window()))); }},
    {"plugin:window|is_decorated",
     [](const WindowCall& c) { c.reply(static_cast<bool>(gtk_window_get_decorated(c.gtk_window()))); }},
    {"plugin:window|scale_factor",
     [](const WindowCall& c) { c.reply(gtk_widget_get_scale_factor(c.window.window)); }},
    {"plugin:window|internal_toggle_maximize",
     [](const WindowCall& c) {
       toggle_maximized(c.gtk_window());
       c.reply(nullptr);
     }},
    {"plugin:opener|open_url", open_url},
    {"plugin:opener|reveal_item_in_dir", reveal_item_in_dir},
    {"plugin:dialog|open", open_file_dialog},
};

WindowCommand find_window_command(std::string_view cmd) {
  for (const auto& [name, handler] : WINDOW_COMMANDS)
    if (name == cmd) return handler;
  return nullptr;
}

}  // namespace

// The injected API's scripts in the page's world, the relay in its own world, and the
// channel from the relay to this window's commands.
void GtkApp::add_script_bridge(WebKitUserContentManager* content, const std::string& label) {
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
  auto* message_context = new MessageContext{this, label};
  g_signal_connect_data(content, "script-message-with-reply-received::loomwise",
                        G_CALLBACK(&GtkApp::on_script_message), message_context,
                        [](gpointer data, GClosure*) { delete static_cast<MessageContext*>(data); },
                        GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "loomwise", RELAY_WORLD);
}

// A command from a page's injected API, through the relay: checked against the
// command authority with the origin of the document that sent it and the window's
// label, then run or refused. What the window is loading has no say.
gboolean GtkApp::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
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
void GtkApp::dispatch(const std::string& label, const CommandAnswer& answer, const std::string& cmd,
                      const Json& args) {
  if (WindowlessCommand windowless = find_windowless_command(cmd))
    return answer.settle(true, windowless(args, context_.config));
  if (WindowCommand command = find_window_command(cmd))
    return command(WindowCall{*find(label), windows_, context_.authority, args, answer});
  answer.settle(false, Json("command " + cmd + " is not supported by this shell"));
}

}  // namespace loomwise::shell
