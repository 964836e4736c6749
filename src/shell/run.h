// The desktop program's entry.
#pragma once

namespace loomwise::shell {

// Builds the desktop application and runs its event loop; returns the exit status.
int run();

// Initialises the toolkit; false when no display can be opened.
bool gtk_available();

}  // namespace loomwise::shell
