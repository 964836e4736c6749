// The navigation guard's top-frame rules, compiled into a WebKit content filter once at
// start-up (see GtkApp::compile_guard_rules) and added to every window's web view.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "app/navigation.h"
#include "shell/gtk_app.h"

namespace loomwise::shell {

namespace fs = std::filesystem;

// The rules are compiled first into a store under the user cache folder; only when that fails is a
// fresh temporary folder made and tried, and when both fail guard_filter_ stays null, which the
// policy decision reads as missing rules.
void GtkApp::compile_guard_rules() {
  const char* cache = g_get_user_cache_dir();
  // Without a user cache folder the store falls back to "/tmp", giving
  // "/tmp/<identifier>/content-rules".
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
  // The path is kept before compiling so that remove_temporary_rules can delete the folder whether
  // or not the second attempt works.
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
    // A temporary folder holding no usable rules is deleted now instead of at exit, and its path
    // cleared.
    remove_temporary_rules();
  }
}

void GtkApp::remove_temporary_rules() {
  // An empty path means no folder was made or it is already gone, so a second call (after a failed
  // set-up and again after the event loop) does nothing.
  if (temporary_rules_dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(temporary_rules_dir_, ec);
  temporary_rules_dir_.clear();
}

// Turns the store's asynchronous save into a blocking call by running the default main context
// until the callback marks the result done, so any other ready sources of that context are
// dispatched meanwhile.
WebKitUserContentFilter* GtkApp::compile_rules_in(const std::string& dir, std::string& error) {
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
        // The callback owns a heap copy of the shared pointer, so the Compiled record stays alive
        // even when this function has already returned after the time limit.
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
  // The exchange hands the filter's reference to the caller and leaves the record empty.
  return std::exchange(compiled->filter, nullptr);
}

}  // namespace loomwise::shell
