// The python notebook kernel and its window.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/app_handle.h"
#include "base/child_state.h"

namespace loomwise {

inline constexpr int NOTEBOOK_PORT = 8799;

// The notebook kernel's managed state: its child, kept with the window handle.
struct Kernel : ChildState {};
inline Kernel& kernel_of(AppHandle& app) { return app.held<Kernel>(); }

// Terminates and forgets the stored kernel with what it started, as stop_engine does
// the engine; a no-op when none is stored.
void stop_kernel(Kernel& kernel);

inline constexpr const char* KERNEL_MISSING_TITLE = "Loomwise Notebook";
inline constexpr const char* KERNEL_MISSING_TEXT =
    "The notebook kernel isn't running. It needs python3 with pandas, numpy and matplotlib \u2014 "
    "install those, then restart Loomwise.";

// LW_PYTHON, the three fixed paths that exist, else "python3".
std::string find_python();

// Body of the kernel-start thread: probes the interpreter, starts the script with
// LW_NB_PORT=8799 in `work_dir` and stores the child in kernel_of(app).
void start_notebook_kernel(std::shared_ptr<AppHandle> app, std::filesystem::path script,
                           std::filesystem::path work_dir);

// Starts a detached thread running open_notebook.
void spawn_open_notebook(std::shared_ptr<AppHandle> app);

// Brings window "notebook" to the front; otherwise waits for the kernel on `port`
// (`attempts` looks, 300 ms apart) and opens the window once the held kernel child (or
// what it started) is what listens there, or shows the kernel-missing dialog, which
// then says so when another program holds the port.
void open_notebook(std::shared_ptr<AppHandle> app, int port = NOTEBOOK_PORT, int attempts = 10);

// Main thread: creates window "notebook" on http://127.0.0.1:<port>/.
void open_notebook_window(AppHandle& app, int port = NOTEBOOK_PORT);

}  // namespace loomwise
