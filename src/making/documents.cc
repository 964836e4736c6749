/*
 * Turns uploaded documents, given as JSON objects with a name and base64 data, into one prompt
 * block. read_uploaded_documents decodes each one, extracts its text through a replaceable
 * extractor, and joins the texts under "=== name ===" headings. documents_prompt_block then puts
 * them into the DOCUMENTS_PROMPT_BLOCK template.
 */
#include "making/documents.h"

#include <algorithm>
#include <cstdio>

#include "base/base64.h"
#include "base/text.h"

namespace loomwise {

// The result is the text before the template's first "{}", then the parts, then the text after it.
std::string documents_prompt_block(std::string_view parts) {
  const size_t at = DOCUMENTS_PROMPT_BLOCK.find("{}");
  std::string block(DOCUMENTS_PROMPT_BLOCK.substr(0, at));
  block += parts;
  block += DOCUMENTS_PROMPT_BLOCK.substr(at + 2);
  return block;
}

std::optional<std::string> read_uploaded_documents(const Json& docs) {
  return read_uploaded_documents(docs, [](std::string_view bytes, size_t max_chars) {
    return extract_pdf_text(bytes, {max_chars, UPLOAD_READ_LIMIT});
  });
}

std::optional<std::string> read_uploaded_documents(const Json& docs, const PdfTextExtractor& extract) {
  if (!docs.is_array()) return std::nullopt;
  std::string parts;
  bool any = false;
  // Counted in UTF-8 bytes of the taken texts, while each text is cut in characters.
  size_t total = 0;
  for (const UploadedDocument& doc : docs) {
    // This check comes before the subtraction below, so the remaining budget never wraps when
    // multibyte characters push the byte total past the limit.
    if (total >= DOCUMENTS_TOTAL_LIMIT) break;
    if (!doc.is_object()) continue;
    auto name_it = doc.find("name");
    const std::string name =
        name_it != doc.end() && name_it->is_string() ? name_it->get<std::string>() : "document.pdf";
    auto data_it = doc.find("data");
    if (data_it == doc.end() || !data_it->is_string()) continue;
    std::optional<std::string> bytes =
        base64_decode(trim_white_space(data_it->get_ref<const std::string&>()));
    if (!bytes) continue;
    // Each document gets its own cap or the remaining total, whichever is smaller.
    const size_t wanted = std::min(DOCUMENT_CHAR_LIMIT, DOCUMENTS_TOTAL_LIMIT - total);
    Result<std::string> extracted = extract(*bytes, wanted);
    if (!extracted) {
      // One write, so that lines of jobs running at the same time do not interleave.
      std::string line = "[loomwise] pdf extract failed for " + name + ": " + extracted.error() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      continue;
    }
    std::string text = collapse_white_space(*extracted);
    // An entry whose text collapses to nothing gets no heading and costs no budget.
    if (text.empty()) continue;
    std::string_view taken = take_chars(text, wanted);
    total += taken.size();
    if (any) parts += "\n\n";
    parts += "=== ";
    parts += name;
    parts += " ===\n";
    parts += taken;
    any = true;
  }
  // None for a non-array, an empty array, or when no entry yielded text.
  if (!any) return std::nullopt;
  return documents_prompt_block(parts);
}

}  // namespace loomwise
