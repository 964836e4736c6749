// Turning a model reply into a page: SEARCH/REPLACE edit blocks, cutting the HTML
// document out of surrounding text, and the ASCII case-blind substring tests that the
// maker's progress detection shares. All functions are pure and never fail; positions
// are byte positions, and every cut falls on a character boundary because every marker
// and needle is ASCII.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loomwise {

// The three marker lines of an edit block, recognised anywhere in a reply.
inline constexpr std::string_view SEARCH_MARKER = "<<<<<<< SEARCH";
inline constexpr std::string_view DIVIDER_MARKER = "=======";
inline constexpr std::string_view REPLACE_MARKER = ">>>>>>> REPLACE";

// Applies every well-formed block of `reply` to `page` in order, each on the page as
// the blocks before it left it, replacing the first exact occurrence of its search
// text. None when no block applied.
std::optional<std::string> apply_edit_blocks(std::string_view page, std::string_view reply);

// One edit block as it applied: its search text and replacement, line breaks trimmed.
struct EditBlock {
  std::string search;
  std::string replacement;
};

// What apply_edit_blocks does, with the blocks that applied, in order: the change an
// edit makes, which can be made again to a page that changed since it was read.
struct AppliedEdits {
  std::string page;
  std::vector<EditBlock> blocks;
};
std::optional<AppliedEdits> apply_edits(std::string_view page, std::string_view reply);

// The blocks applied again, in order, to another page, each to the first occurrence of
// its search text on the page as the blocks before it left it. None unless every block
// finds its text: part of a change is not the change.
std::optional<std::string> reapply_edits(std::string_view page,
                                         const std::vector<EditBlock>& blocks);

// `text` without its leading and trailing carriage returns and line feeds; spaces and
// tabs stay.
std::string_view trim_line_breaks(std::string_view text);

// The HTML document of a reply: trimmed, a leading Markdown fence removed, cut from the
// first "<!doctype" (else "<html", ASCII case ignored). Empty for a reply without either
// start: words alone are no page.
std::string extract_html(std::string_view text);

// The whole document that an edit reply holds, with words and fences around it on lines
// of their own: from its start ("<!doctype html", an "<html" tag or both), which opens a
// line (white space, or a code fence and its language word, aside), through its head or
// body, which follows with nothing but white space and comments between, to its own end,
// the first "</html>" after that which follows markup and ends its line. None for a
// reply of prose: a tag that a sentence names or quotes ("I set lang on <html> and
// fixed the closing </html>."), a document inside a sentence, a snippet of markup, and a
// reply of more than one document ("Before: ... After: ...") are never a page.
std::optional<std::string_view> whole_document(std::string_view reply);

// Whether whole_document finds one.
bool holds_whole_document(std::string_view reply);

// True when `text` holds `needle` with the text's A-Z read as a-z. `needle` is a
// non-empty lower-case ASCII constant.
bool contains_ignore_ascii_case(std::string_view text, std::string_view needle);

// The byte position of the first such occurrence, none when there is none.
std::optional<size_t> find_ignore_ascii_case(std::string_view text, std::string_view needle);

}  // namespace loomwise
