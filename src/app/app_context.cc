/*
 * Builds the shell's application context: the update settings, the default window icon scaled to
 * the desktop's icon size, the command authority resolved from the permission catalogue, and the
 * four injected scripts. assemble_app_context runs that build on a thread of its own with a larger
 * stack, joins it, and hands the result back through a job record on its own stack. The scripts
 * form a promise-based call channel over window events. The core script sets up ids, a pending map
 * and a queue held until the relay signals ready, and the other three scripts add named commands
 * on top of it.
 */
#include "app/app_context.h"

#include <pthread.h>

#include <cstring>
#include <string>

#include "base/settings.h"

#ifndef LOOMWISE_UPDATE_PUBKEY
// When the build defines no key, the updater settings carry an empty public key.
#define LOOMWISE_UPDATE_PUBKEY ""
#endif

namespace loomwise {

Json UpdateSettings::to_json() const { return Json{{"endpoints", endpoints}, {"pubkey", pubkey}}; }

// One endpoint: the site base with the feed's path appended.
UpdateSettings update_settings() {
  return UpdateSettings{{std::string(SITE_BASE) + "/download/latest.json"}, LOOMWISE_UPDATE_PUBKEY};
}

AppContext build_app_context(EmbeddedAssetTable assets, IconMetrics metrics, std::string_view icon_png) {
  AppContext context{.config = {}, .assets = assets};
  context.config.updater = update_settings();
  // Each axis falls back on its own, so {-5, 64} gives a 32 x 64 icon.
  int width = metrics.width > 0 ? metrics.width : 32;
  int height = metrics.height > 0 ? metrics.height : 32;
  // An empty or undecodable icon leaves default_window_icon unset instead of failing the build.
  if (!icon_png.empty()) {
    if (std::optional<RgbaImage> icon = decode_png(icon_png))
      context.default_window_icon = scale_image(*icon, width, height);
  }
  context.catalogue = &permission_catalogue();
  // The authority is resolved against the catalogue, so the catalogue pointer must be set first.
  context.authority = resolve_capability(*context.catalogue, app_capability());
  // The order matters: the core script defines window.__LOOMWISE__, and the other three read
  // core.invoke as soon as they run.
  context.global_scripts = {core_script_api(), dialog_script_api(), opener_script_api(), updater_script_api()};
  return context;
}

namespace {

// Carries the inputs to the worker thread and its result back. It lives on the caller's stack,
// which stays valid because the caller joins before returning, and icon_png is only borrowed.
struct ContextJob {
  EmbeddedAssetTable assets;
  IconMetrics metrics;
  std::string_view icon_png;
  std::optional<AppContext> result;
};

void* context_thread_body(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  job->result = build_app_context(job->assets, job->metrics, job->icon_png);
  return nullptr;
}

}  // namespace

Result<AppContext> assemble_app_context(EmbeddedAssetTable assets, IconMetrics metrics,
                                        std::string_view icon_png) {
  ContextJob job{assets, metrics, icon_png, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  // pthread_create reports failure through its return value, not errno, so err is what strerror is
  // given.
  int err = pthread_create(&thread, &attr, context_thread_body, &job);
  // The attribute object is no longer needed once create has returned, so it is released before
  // either path continues.
  pthread_attr_destroy(&attr);
  if (err != 0) return make_error("unable to create thread with 8MiB stack: " + std::string(std::strerror(err)));
  // The job may only be read after the join, when the worker has finished writing result.
  pthread_join(thread, nullptr);
  if (!job.result) return make_error("the generated application context failed during creation");
  return std::move(*job.result);
}

// The injected API. A call is an event on the page's window that the shell's relay
// takes; the shell checks it against the command authority with the origin of the
// document that sent it and the window's label, and the answer comes back to that
// document as another event.
std::string_view core_script_api() {
  // Injection is skipped when the API already exists. Each call gets a fresh id and waits in
  // `pending` until a "loomwise:settle" event brings back JSON with that id. Unparsable answers
  // and unknown ids are ignored, and ok picks resolve or reject. Calls are held in `waiting` until
  // "loomwise:ready". That event sets `waiting` to null, so later calls are sent at once and a
  // second ready event sends nothing.
  return R"JS((function () {
  if (window.__LOOMWISE__) return;
  var pending = new Map(), next = 1;
  window.addEventListener('loomwise:settle', function (event) {
    var answer;
    try { answer = JSON.parse(event.detail); } catch (e) { return; }
    var p = answer && pending.get(answer.id);
    if (!p) return;
    pending.delete(answer.id);
    answer.ok ? p.resolve(answer.value) : p.reject(answer.value);
  });
  // Calls wait until the relay has said that it listens, whichever script came first.
  var waiting = [];
  function send(call) { window.dispatchEvent(new CustomEvent('loomwise:invoke', { detail: call })); }
  window.addEventListener('loomwise:ready', function () {
    var calls = waiting;
    waiting = null;
    if (calls) calls.forEach(send);
  });
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      var call = JSON.stringify({ id: id, cmd: cmd, args: args || {} });
      waiting ? waiting.push(call) : send(call);
    });
  }
  window.__LOOMWISE__ = { core: { invoke: invoke } };
  window.dispatchEvent(new CustomEvent('loomwise:hello'));
})();)JS";
}

// Each method maps to a "plugin:dialog|" command, with missing options sent as {}.
std::string_view dialog_script_api() {
  return R"JS((function () {
  var invoke = window.__LOOMWISE__.core.invoke;
  window.__LOOMWISE__.dialog = {
    open: function (options) { return invoke("plugin:dialog|open", { options: options || {} }); },
    message: function (message, options) { return invoke("plugin:dialog|message", { message: message, options: options || {} }); },
    save: function (options) { return invoke("plugin:dialog|save", { options: options || {} }); }
  };
})();)JS";
}

// Both methods pass their single argument under the name the command expects.
std::string_view opener_script_api() {
  return R"JS((function () {
  var invoke = window.__LOOMWISE__.core.invoke;
  window.__LOOMWISE__.opener = {
    openUrl: function (url) { return invoke("plugin:opener|open_url", { url: url }); },
    revealItemInDir: function (path) { return invoke("plugin:opener|reveal_item_in_dir", { path: path }); }
  };
})();)JS";
}

// check sends an empty argument object.
std::string_view updater_script_api() {
  return R"JS((function () {
  var invoke = window.__LOOMWISE__.core.invoke;
  window.__LOOMWISE__.updater = {
    check: function () { return invoke("plugin:updater|check", {}); }
  };
})();)JS";
}

}  // namespace loomwise
