#include "server/containment.h"

namespace loomwise {

namespace fs = std::filesystem;

bool is_parent_component(std::string_view component) {
  if (!component.starts_with("..")) return false;
  for (char c : component.substr(2))
    if (c != '.' && c != ' ') return false;
  return true;
}

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Rooted or naming a drive under the rules of either platform. On Linux "\x" and "C:x"
// are plain names, but refusing them everywhere gives one target one answer on every
// platform.
bool is_rooted_anywhere(std::string_view relative) {
  if (relative.empty()) return false;
  if (relative[0] == '/' || relative[0] == '\\') return true;
  return relative.size() >= 2 && is_ascii_letter(relative[0]) && relative[1] == ':';
}

}  // namespace

bool is_contained(const fs::path& root, std::string_view relative) {
  // No platform has a name with a NUL in it, and the system call would see only the
  // part before it.
  if (relative.find('\0') != std::string_view::npos) return false;
  std::string_view rest = relative;
  for (;;) {
    size_t cut = rest.find_first_of("/\\");
    if (is_parent_component(rest.substr(0, cut))) return false;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (is_rooted_anywhere(relative)) return false;

  const fs::path joined = root / fs::path(relative);
  auto r = root.begin();
  auto j = joined.begin();
  for (; r != root.end(); ++r, ++j) {
    // A trailing separator of the root is an empty last component.
    if (r->empty() && std::next(r) == root.end()) break;
    if (j == joined.end() || *r != *j) return false;
  }
  return true;
}

}  // namespace loomwise
