// Opening a link outside the application, in the user's default browser or mail
// program.
#pragma once

#include <string_view>

namespace loomwise {

// True when the text before the first ":" of `target` is "http", "https" or "mailto",
// compared without regard to case: the only links that open_in_browser hands over.
bool is_openable_link(std::string_view target);

// Hands an openable link (above) to the desktop's default URL handler and returns at
// once, without waiting for the handler or the program it starts; every other target
// is dropped. The link is passed as one argument, never through a shell, so no
// character of it is read as a command. Failures (no handler configured, the opener
// missing) are silent. Any thread may call it.
void open_in_browser(std::string_view target);

}  // namespace loomwise
