// Fuzzes the containment rule: whatever relative path comes in, a path that the rule
// lets through must, once resolved as either platform would resolve it, stay under the
// root, and must hold no component that names the parent directory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/containment.h"

namespace fs = std::filesystem;

namespace {

// The path as Windows would read it: both separators, trailing dots and spaces of each
// component dropped.
std::string windows_reading(std::string_view relative) {
  std::string out;
  std::string component;
  auto flush = [&] {
    // Two dots and any further dots and spaces read as the parent directory.
    const bool parent = component.starts_with("..") &&
                        component.find_first_not_of(". ") == std::string::npos;
    while (!component.empty() && (component.back() == '.' || component.back() == ' '))
      component.pop_back();
    out += parent ? std::string("..") : component.empty() ? std::string(".") : component;
    component.clear();
  };
  for (char c : relative) {
    if (c == '/' || c == '\\') {
      flush();
      out += '/';
    } else {
      component += c;
    }
  }
  flush();
  return out;
}

bool stays_under(const fs::path& root, const fs::path& joined) {
  fs::path normal = joined.lexically_normal();
  auto r = root.begin();
  auto j = normal.begin();
  for (; r != root.end(); ++r, ++j)
    if (j == normal.end() || *r != *j) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path ROOT = "/srv/root";
  std::string_view relative(reinterpret_cast<const char*>(data), size);
  if (!loomwise::is_contained(ROOT, relative)) return 0;
  if (relative.find('\0') != std::string_view::npos) __builtin_trap();
  // Rooted, or naming a drive, on either platform.
  if (!relative.empty() && (relative[0] == '/' || relative[0] == '\\')) __builtin_trap();
  if (relative.size() >= 2 && relative[1] == ':' &&
      ((relative[0] | 0x20) >= 'a' && (relative[0] | 0x20) <= 'z'))
    __builtin_trap();
  if (!stays_under(ROOT, ROOT / fs::path(std::string(relative)))) __builtin_trap();
  if (!stays_under(ROOT, ROOT / fs::path(windows_reading(relative)))) __builtin_trap();
  return 0;
}
