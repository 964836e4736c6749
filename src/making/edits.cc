#include "making/edits.h"

#include <algorithm>

#include "base/text.h"

namespace loomwise {

namespace {

constexpr std::string_view FENCE = "```";

bool starts_with_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(text[i]) != prefix[i]) return false;
  return true;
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

// Finds the whole document of a reply. A document's start opens a line, and its end is
// the first end that follows its opening; a reply with two documents (one before and
// one after a change, a snippet and then a page) holds none that is the page. Each
// search for a ">" or a "-->" remembers what it found, every search goes forward, and
// the ends are found in one pass, so that a reply of many tags, lines or starts is read
// in time linear in its length.
class DocumentScan {
 public:
  explicit DocumentScan(std::string_view text) : text_(text) { find_ends(); }

  std::optional<std::string_view> document() {
    std::optional<std::string_view> found;
    size_t end = 0;  // the first end that may follow the last opening
    for (size_t line = 0; line < text_.size();) {
      const size_t line_end = std::min(text_.find('\n', line), text_.size());
      const size_t at = start_on_line(line, line_end);
      line = line_end + 1;
      // A start within what the last start's opening took in (its doctype, its white
      // space and comments) is part of that start.
      if (at == std::string_view::npos || at < looked_until_) continue;
      std::optional<size_t> opening = opening_at(at);
      if (!opening) continue;
      while (end < ends_.size() && ends_[end].markup < *opening) ++end;
      if (end == ends_.size()) break;  // no later opening has an end either
      if (found) return std::nullopt;
      found = text_.substr(at, ends_[end].behind - at);
    }
    return found;
  }

 private:
  // One end of a document: "</html>" after markup, ending its line.
  struct End {
    size_t markup;  // the ">" of the markup before it
    size_t behind;  // behind its ">"
  };

  // Where a document may start on the line [begin, end): its first "<" after white
  // space, or after a code fence that opens the line and the fence's language word.
  size_t start_on_line(size_t begin, size_t end) const {
    const std::string_view line = text_.substr(begin, end - begin);
    size_t p = line.find_first_not_of(" \t\r\f");
    if (p != std::string_view::npos && line.substr(p).starts_with(FENCE)) {
      p = line.find_first_of(" \t\r\f<", p + FENCE.size());
      if (p != std::string_view::npos) p = line.find_first_not_of(" \t\r\f", p);
    }
    if (p == std::string_view::npos || line[p] != '<') return std::string_view::npos;
    return begin + p;
  }

  // The position behind the first `needle` found from `at` on, npos when there is none;
  // `memo` holds the last one found.
  size_t behind_next(size_t at, std::string_view needle, size_t& memo) {
    if (memo == std::string_view::npos || memo < at) memo = text_.find(needle, at);
    if (memo == std::string_view::npos) {
      memo = text_.size();  // none from here to the end: later searches need not look
      return std::string_view::npos;
    }
    if (memo >= text_.size()) return std::string_view::npos;
    return memo + needle.size();
  }

  // The first position from `at` on that is neither white space nor part of a comment
  // ("<!-- ... -->"): what may stand between the tags that begin a document.
  size_t skip_space_and_comments(size_t at) {
    for (;;) {
      at = std::min(text_.find_first_not_of(" \t\r\n\f", at), text_.size());
      if (!text_.substr(at).starts_with("<!--")) return at;
      at = behind_next(at + 4, "-->", comment_end_);
      if (at == std::string_view::npos) return text_.size();
    }
  }

  // Where the document whose start tag stands at `at` opens its head or body: a doctype
  // ("<!doctype html"), an "<html" tag or both, in that order, and then a "<head" or
  // "<body" tag, with only white space and comments between them. None when the start
  // is no document's ("<html> and the <body>" in a sentence has words between its tags).
  // Either way looked_until_ is then how far it looked.
  std::optional<size_t> opening_at(size_t at) {
    size_t p;
    looked_until_ = text_.size();
    if (starts_with_tag(text_.substr(at), "<!doctype html")) {
      p = behind_next(at, ">", tag_end_);
      if (p == std::string_view::npos) return std::nullopt;
      p = skip_space_and_comments(p);
      if (starts_with_tag(text_.substr(p), "<html")) p = behind_next(p, ">", tag_end_);
    } else if (starts_with_tag(text_.substr(at), "<html")) {
      p = behind_next(at, ">", tag_end_);
    } else {
      looked_until_ = at;
      return std::nullopt;
    }
    if (p == std::string_view::npos) return std::nullopt;
    p = skip_space_and_comments(p);
    looked_until_ = p;
    const std::string_view rest = text_.substr(p);
    if (!starts_with_tag(rest, "<head") && !starts_with_tag(rest, "<body")) return std::nullopt;
    return p;
  }

  // Every end a document may have: a "</html>" that follows markup (a ">", white space
  // aside) and ends its line (white space or a closing fence aside), where "the closing
  // </html>." in a sentence does neither.
  void find_ends() {
    constexpr std::string_view END = "</html>";
    size_t line_end = std::string_view::npos;
    for (size_t at = 0;;) {
      std::optional<size_t> found = find_ignore_ascii_case(text_.substr(at), END);
      if (!found) break;
      const size_t begin = at + *found;
      const size_t behind = begin + END.size();
      at = behind;
      const size_t before = begin == 0 ? std::string_view::npos
                                       : text_.find_last_not_of(" \t\r\n\f", begin - 1);
      if (before == std::string_view::npos || text_[before] != '>') continue;
      const size_t behind_line = behind_next(behind, "\n", line_end);
      const size_t end_of_line = behind_line == std::string_view::npos ? text_.size() : behind_line - 1;
      const std::string_view after = trim_white_space(text_.substr(behind, end_of_line - behind));
      if (!after.empty() && after != FENCE) continue;
      ends_.push_back({before, behind});
    }
  }

  std::string_view text_;
  std::vector<End> ends_;
  size_t looked_until_ = 0;  // how far the last start's opening was looked for
  size_t tag_end_ = std::string_view::npos;
  size_t comment_end_ = std::string_view::npos;
};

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
  // A reply without a document start is words, never a page.
  if (!start) return {};
  return std::string(trim_white_space(s.substr(*start)));
}

std::optional<std::string_view> whole_document(std::string_view reply) {
  return DocumentScan(reply).document();
}

bool holds_whole_document(std::string_view reply) { return whole_document(reply).has_value(); }

}  // namespace loomwise
