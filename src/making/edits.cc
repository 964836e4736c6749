#include "making/edits.h"

#include <algorithm>

#include "base/text.h"

namespace loomwise {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::string_view FENCE = "```";

bool starts_with_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(text[i]) != prefix[i]) return false;
  return true;
}

bool ends_with_ascii_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         starts_with_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

// Whether `text` begins with the tag name `open` ("<html"): the name ends there, at a
// ">", a "/" or white space, so "<htmlx" and "<header" are no "<html" and "<head".
bool starts_with_tag(std::string_view text, std::string_view open) {
  if (!starts_with_ascii_case(text, open)) return false;
  if (text.size() == open.size()) return false;
  const char after = text[open.size()];
  return after == '>' || after == '/' || after == ' ' || after == '\t' || after == '\n' ||
         after == '\r' || after == '\f';
}

// Whether `text` holds the tag `open` anywhere (see starts_with_tag).
bool contains_tag(std::string_view text, std::string_view open) {
  for (size_t from = 0; from < text.size();) {
    std::optional<size_t> at = find_ignore_ascii_case(text.substr(from), open);
    if (!at) return false;
    if (starts_with_tag(text.substr(from + *at), open)) return true;
    from += *at + 1;
  }
  return false;
}

// Whether `text` holds an element's start tag: "<" and an ASCII letter.
bool holds_element(std::string_view text) {
  for (size_t at = 0; (at = text.find('<', at)) != std::string_view::npos; ++at) {
    const char next = at + 1 < text.size() ? ascii_lower(text[at + 1]) : '\0';
    if (next >= 'a' && next <= 'z') return true;
  }
  return false;
}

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

std::optional<AppliedEdits> apply_edits(std::string_view page, std::string_view reply) {
  AppliedEdits result{std::string(page), {}};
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
    const size_t found = result.page.find(search);
    if (found == std::string::npos) continue;
    result.page.replace(found, search.size(), replacement);
    result.blocks.push_back({std::string(search), std::string(replacement)});
  }
  if (result.blocks.empty()) return std::nullopt;
  return result;
}

std::optional<std::string> apply_edit_blocks(std::string_view page, std::string_view reply) {
  std::optional<AppliedEdits> applied = apply_edits(page, reply);
  if (!applied) return std::nullopt;
  return std::move(applied->page);
}

std::optional<std::string> reapply_edits(std::string_view page,
                                         const std::vector<EditBlock>& blocks) {
  std::string edited(page);
  for (const EditBlock& block : blocks) {
    const size_t found = edited.find(block.search);
    if (found == std::string::npos) return std::nullopt;
    edited.replace(found, block.search.size(), block.replacement);
  }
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

bool holds_whole_document(std::string_view reply) {
  // A reply that ends as a page ends ("</html>", perhaps before a closing fence) holds
  // one wherever its start stands, even right after a sentence on the same line.
  std::string_view tail = trim_white_space(reply);
  if (tail.ends_with(FENCE)) tail = trim_white_space(tail.substr(0, tail.size() - FENCE.size()));
  const bool ends_as_page = ends_with_ascii_case(tail, "</html>");
  for (size_t at = 0; (at = reply.find('<', at)) != std::string_view::npos; ++at) {
    std::string_view rest = reply.substr(at);
    const bool doctype = starts_with_tag(rest, "<!doctype html");
    if (!doctype && !starts_with_tag(rest, "<html")) continue;
    if (ends_as_page) return true;
    // Otherwise the document begins a line of its own, as the output contract asks;
    // a tag that a sentence names stands inside its line.
    const size_t line = reply.find_last_of('\n', at) + 1;  // 0 when there is none
    if (reply.find_first_not_of(" \t\r", line) != at) continue;
    rest.remove_prefix(1);
    // After a doctype any element is a page's markup (a page may leave out its html,
    // head and body tags); after an "<html" tag, its head or body, or its end.
    if (doctype ? holds_element(rest)
                : contains_tag(rest, "<head") || contains_tag(rest, "<body") ||
                      contains_ignore_ascii_case(rest, "</html>"))
      return true;
  }
  return false;
}

}  // namespace loomwise
