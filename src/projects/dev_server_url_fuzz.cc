// Fuzzes the reading of a dev server's address from one line of its output: any line
// gives either nothing or "http://", a host ending in ":" and a port of digits, and
// "/"; the host never holds a "/" and the wildcard address never survives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "projects/dev_servers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> url = loomwise::find_dev_server_url(line);
  if (!url) return 0;
  std::string_view u = *url;
  if (!u.starts_with("http://") || !u.ends_with("/")) __builtin_trap();
  std::string_view host = u.substr(7, u.size() - 8);
  if (host.find('/') != std::string_view::npos) __builtin_trap();
  if (host.find("0.0.0.0") != std::string_view::npos) __builtin_trap();
  size_t colon = host.rfind(':');
  std::string_view port = colon == std::string_view::npos ? host : host.substr(colon + 1);
  if (port.empty()) __builtin_trap();
  for (char c : port)
    if (c < '0' || c > '9') __builtin_trap();
  if (line.find("http://") == std::string_view::npos) __builtin_trap();
  return 0;
}
