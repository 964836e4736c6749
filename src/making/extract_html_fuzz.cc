// Fuzzes the cutting of the HTML document out of a model reply: the page is one
// contiguous piece of the reply with no white space at either end, valid UTF-8 when the
// reply is, and a page that begins at a document start is left as it is when cut again;
// and the whole document of an edit reply, which needs a document start and is found
// again in itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "making/edits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  std::string page = loomwise::extract_html(reply);
  if (reply.find(page) == std::string_view::npos) __builtin_trap();
  if (loomwise::trim_white_space(page) != page) __builtin_trap();
  if (loomwise::is_valid_utf8(reply) && !loomwise::is_valid_utf8(page)) __builtin_trap();

  const bool starts_at_document =
      loomwise::find_ignore_ascii_case(page, "<!doctype") == size_t{0} ||
      loomwise::find_ignore_ascii_case(page, "<html") == size_t{0};
  if (starts_at_document && loomwise::extract_html(page) != page) __builtin_trap();
  // An unfenced reply that names a doctype anywhere gives a page that begins with it.
  // (A fenced one may lose it with the fence line, or all of a one-line reply.)
  if (!loomwise::trim_white_space(reply).starts_with("```") && loomwise::contains_ignore_ascii_case(reply, "<!doctype") &&
      loomwise::find_ignore_ascii_case(page, "<!doctype") != size_t{0})
    __builtin_trap();
  // The document an edit reply holds is a piece of it that is found again, whole, in
  // itself.
  if (std::optional<std::string_view> document = loomwise::whole_document(reply)) {
    if (reply.find(*document) == std::string_view::npos) __builtin_trap();
    if (loomwise::whole_document(*document) != document) __builtin_trap();
  }
  // An edit reply holds a whole document only where a document start stands.
  if (loomwise::holds_whole_document(reply) && !loomwise::contains_ignore_ascii_case(reply, "<html") &&
      !loomwise::contains_ignore_ascii_case(reply, "<!doctype html"))
    __builtin_trap();
  return 0;
}
