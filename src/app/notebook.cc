#include "app/notebook.h"

#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "base/listening_sockets.h"
#include "base/process_tree.h"
#include "base/settings.h"
#include "base/threads.h"
#include "engine/lifecycle.h"

namespace loomwise {

namespace {

bool exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

}  // namespace

std::string find_python() {
  std::string configured = env_or_default("LW_PYTHON", "");
  if (!configured.empty()) return configured;
  for (const char* path : {"/opt/homebrew/bin/python3", "/usr/local/bin/python3", "/usr/bin/python3"})
    if (exists(path)) return path;
  return "python3";
}

void stop_kernel(Kernel& kernel) { stop_child(kernel); }

void start_notebook_kernel(std::shared_ptr<AppHandle> app, std::filesystem::path script,
                           std::filesystem::path work_dir) {
  std::string python = find_python();
  Command probe{.program = python, .args = {"--version"}};
  probe.out = probe.err = Stdio::Pipe;
  if (!run_command(probe).ok()) {
    std::fputs("[loomwise] python3 not found \u2014 notebook disabled\n", stderr);
    return;
  }
  Command kernel{.program = python, .args = {script.string()}, .cwd = work_dir,
                 .env = {{"LW_NB_PORT", std::to_string(NOTEBOOK_PORT)}}};
  kernel.in = Stdio::Inherit;
  std::string mark = mark_process_tree(kernel);
  Result<Child> child = spawn(kernel);
  if (!child) {
    std::fprintf(stderr, "[loomwise] failed to start notebook kernel: %s\n", child.error().c_str());
    return;
  }
  Kernel& state = kernel_of(*app);
  std::optional<Child> replaced;
  std::string replaced_mark;
  {
    MutexLock lock(state.mutex);
    replaced = std::exchange(state.child, std::move(child.value()));
    replaced_mark = std::exchange(state.tree_mark, mark);
  }
  // A kernel held before must not keep running untracked.
  if (replaced) end_child_and_descendants(*replaced, replaced_mark);
}

void spawn_open_notebook(std::shared_ptr<AppHandle> app) {
  spawn_detached([app = std::move(app)] { open_notebook(app); });
}

namespace {

// Who serves the kernel's port: the held kernel child (what it started included),
// nobody, or another program. A kernel that has ended serves nothing.
PortHolder kernel_port_holder(Kernel& kernel, int port) {
  pid_t pid = 0;
  std::string mark;
  {
    MutexLock lock(kernel.mutex);
    if (kernel.child && !kernel.child->try_wait()) {
      pid = kernel.child->pid();
      mark = kernel.tree_mark;
    }
  }
  if (pid > 0) return port_holder(pid, mark, port);
  return loopback_listeners(port).empty() ? PortHolder::Nobody : PortHolder::Other;
}

}  // namespace

void open_notebook(std::shared_ptr<AppHandle> app, int port, int attempts) {
  if (app->has_window("notebook")) {
    app->show_and_focus("notebook");
    return;
  }
  // The window loads the port's page only when the program's own kernel serves it:
  // another program's page must not show as the on-device notebook.
  PortHolder seen = PortHolder::Nobody;
  for (int i = 0; i < attempts; ++i) {
    seen = kernel_port_holder(kernel_of(*app), port);
    if (seen == PortHolder::Child) {
      app->run_on_main_thread([app, port] { open_notebook_window(*app, port); });
      return;
    }
    std::this_thread::sleep_for(READINESS_PAUSE);
  }
  std::string text = KERNEL_MISSING_TEXT;
  if (seen == PortHolder::Other) {
    std::fprintf(stderr, "[loomwise] the notebook is not opened: port %d is held by another program\n", port);
    text += " Port " + std::to_string(port) + " is in use by another program.";
  }
  app->show_message(KERNEL_MISSING_TITLE, text);
}

void open_notebook_window(AppHandle& app, int port) {
  WindowSpec spec{.label = "notebook",
                  .url = "http://127.0.0.1:" + std::to_string(port) + "/",
                  .title = "Loomwise Notebook \u2014 on-device",
                  .width = 1120,
                  .height = 840};
  (void)app.create_window(spec);  // a second window with the label is refused; ignored
}

}  // namespace loomwise
