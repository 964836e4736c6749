// Fuzzes the edit blocks. The input is a page and a reply, split at the first NUL byte:
// any reply gives no crash and no page when it holds no search marker; and one block
// built from a piece of the page and a replacement (taken from the input after its
// second NUL byte) replaces exactly the first occurrence of that piece.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "making/edits.h"

namespace {

bool holds_marker(std::string_view text) {
  return text.find(loomwise::SEARCH_MARKER) != std::string_view::npos ||
         text.find(loomwise::DIVIDER_MARKER) != std::string_view::npos ||
         text.find(loomwise::REPLACE_MARKER) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  std::string_view page = input.substr(0, cut);
  std::string_view rest = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  const size_t second = rest.find('\0');
  std::string_view reply = rest.substr(0, second);
  std::string_view replacement =
      second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);

  std::optional<std::string> edited = loomwise::apply_edit_blocks(page, reply);
  if (edited && reply.find(loomwise::SEARCH_MARKER) == std::string_view::npos) __builtin_trap();

  // One well-formed block: a piece of the page (its bounds read from the reply's first
  // two bytes) in place of the replacement.
  if (page.empty() || reply.size() < 2) return 0;
  const size_t from = static_cast<uint8_t>(reply[0]) % page.size();
  const size_t length = 1 + static_cast<uint8_t>(reply[1]) % (page.size() - from);
  std::string_view search = loomwise::trim_line_breaks(page.substr(from, length));
  replacement = loomwise::trim_line_breaks(replacement);
  if (search.empty() || holds_marker(search) || holds_marker(replacement)) return 0;
  std::string block = std::string(loomwise::SEARCH_MARKER) + "\n" + std::string(search) + "\n" +
                      std::string(loomwise::DIVIDER_MARKER) + "\r\n" + std::string(replacement) +
                      "\n" + std::string(loomwise::REPLACE_MARKER) + "\n";
  std::string expected(page);
  expected.replace(expected.find(search), search.size(), replacement);
  edited = loomwise::apply_edit_blocks(page, block);
  if (!edited || *edited != expected) __builtin_trap();
  // The same block twice applies twice, the second time to the page the first left.
  std::string twice_expected = expected;
  if (size_t again = twice_expected.find(search); again != std::string::npos)
    twice_expected.replace(again, search.size(), replacement);
  edited = loomwise::apply_edit_blocks(page, block + block);
  if (!edited || *edited != twice_expected) __builtin_trap();
  return 0;
}
