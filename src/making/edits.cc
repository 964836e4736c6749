#include "making/edits.h"

#include "base/text.h"

namespace loomwise {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::string_view FENCE = "```";

}  // namespace

std::optional<size_t> find_ignore_ascii_case(std::string_view text, std::string_view needle) {
  if (needle.empty() || text.size() < needle.size()) return std::nullopt;
  const size_t last = text.size() - needle.size();
  for (size_t i = 0; i <= last; ++i) {
    size_t k = 0;
    while (k < needle.size() && ascii_lower(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::nullopt;
}

bool contains_ignore_ascii_case(std::string_view text, std::string_view needle) {
  return find_ignore_ascii_case(text, needle).has_value();
}

std::string_view trim_line_breaks(std::string_view text) {
  size_t begin = text.find_first_not_of("\r\n");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of("\r\n");
  return text.substr(begin, end - begin + 1);
}

std::optional<std::string> apply_edit_blocks(std::string_view page, std::string_view reply) {
  std::string edited(page);
  int applied = 0;
  size_t at = reply.find(SEARCH_MARKER);
  while (at != std::string_view::npos) {
    const size_t piece_begin = at + SEARCH_MARKER.size();
    const size_t next = reply.find(SEARCH_MARKER, piece_begin);
    std::string_view piece = reply.substr(
        piece_begin, next == std::string_view::npos ? std::string_view::npos : next - piece_begin);
    at = next;

    const size_t divider = piece.find(DIVIDER_MARKER);
    const size_t replace = piece.find(REPLACE_MARKER);
    if (divider == std::string_view::npos || replace == std::string_view::npos ||
        replace <= divider)
      continue;
    std::string_view search = trim_line_breaks(piece.substr(0, divider));
    const size_t replacement_begin = divider + DIVIDER_MARKER.size();
    std::string_view replacement =
        trim_line_breaks(piece.substr(replacement_begin, replace - replacement_begin));
    if (search.empty()) continue;
    const size_t found = edited.find(search);
    if (found == std::string::npos) continue;
    edited.replace(found, search.size(), replacement);
    ++applied;
  }
  if (applied == 0) return std::nullopt;
  return edited;
}

std::string extract_html(std::string_view text) {
  std::string_view s = trim_white_space(text);
  if (s.starts_with(FENCE)) {
    const size_t line_feed = s.find('\n');
    if (line_feed != std::string_view::npos) s.remove_prefix(line_feed + 1);
    const size_t closing = s.rfind(FENCE);
    if (closing != std::string_view::npos) s = s.substr(0, closing);
  }
  std::optional<size_t> start = find_ignore_ascii_case(s, "<!doctype");
  if (!start) start = find_ignore_ascii_case(s, "<html");
  if (start) s.remove_prefix(*start);
  return std::string(trim_white_space(s));
}

}  // namespace loomwise
