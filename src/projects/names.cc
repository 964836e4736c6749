#include "projects/names.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace loomwise {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The full lower-case mapping of the root locale: context-sensitive (final sigma) and
// length-changing (U+0130 becomes "i" + U+0307). Invalid UTF-8 reads as U+FFFD, which
// is a separator like every other non-ASCII character.
std::string full_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Path components without the empty name that a trailing separator leaves.
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : p)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

}  // namespace

std::string project_slug(std::string_view name) {
  std::string lower = full_lower(name);
  std::string slug;
  slug.reserve(lower.size());
  bool after_separator = false;
  for (char c : lower) {
    if (is_ascii_alnum(c)) {
      slug += c;
      after_separator = false;
    } else if (!after_separator) {
      // Every byte of a multi-byte character is >= 0x80, so a whole run of them (and
      // of ASCII punctuation) collapses into this one "-".
      slug += '-';
      after_separator = true;
    }
  }
  size_t begin = slug.find_first_not_of('-');
  if (begin == std::string::npos) return "site";
  slug.erase(0, begin);
  // A longer name would make a directory that the routes' name rule refuses (or that
  // the file system refuses outright past 255 bytes).
  if (slug.size() > PROJECT_SLUG_MAX) slug.resize(PROJECT_SLUG_MAX);
  slug.erase(slug.find_last_not_of('-') + 1);
  return slug;
}

bool lies_inside_projects(const std::filesystem::path& dir, const std::filesystem::path& projects) {
  if (!dir.is_absolute()) return false;
  std::vector<std::filesystem::path> inner = components(dir);
  for (const auto& part : inner)
    if (part == "." || part == "..") return false;
  std::vector<std::filesystem::path> outer = components(projects);
  if (inner.size() <= outer.size()) return false;
  for (size_t i = 0; i < outer.size(); ++i)
    if (inner[i].native() != outer[i].native()) return false;
  return true;
}

bool is_valid_project_name(std::string_view name) {
  if (name.empty() || name.size() > PROJECT_SLUG_MAX) return false;
  for (char c : name)
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
  return true;
}

std::string project_name_from_text(std::string_view text) {
  constexpr int WORDS = 4;
  std::string name;
  int words = 0;
  size_t pos = 0;
  bool in_word = false;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = next_char(text, pos);
    if (is_white_space(c)) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      if (++words > WORDS) break;
      if (!name.empty()) name += ' ';
      in_word = true;
    }
    name.append(text.substr(start, pos - start));
  }
  return name;
}

}  // namespace loomwise
