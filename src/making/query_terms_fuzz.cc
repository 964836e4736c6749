// Fuzzes the query terms of a request text and the scoring of a window against them:
// every term is a piece of the text at least 3 bytes long, the terms come in text
// order without overlapping, and scoring the text against its own terms counts at
// least one occurrence of each.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "making/library.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> terms = loomwise::query_terms(text);
  size_t from = 0;
  for (const std::string& term : terms) {
    if (term.size() < 3) __builtin_trap();
    size_t at = text.find(term, from);
    if (at == std::string_view::npos) __builtin_trap();
    from = at + term.size();
  }
  uint64_t score = loomwise::score_window(text, terms);
  if (!terms.empty() && score == 0) __builtin_trap();
  return 0;
}
