// Uploaded documents: the designer's own files sent with a make request for a new
// page, turned into a documents block for the build prompt.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "making/pdf_text.h"

namespace loomwise {

// Characters (scalar values) taken from one document at most.
inline constexpr size_t DOCUMENT_CHAR_LIMIT = 12000;
// Once this many bytes of text have been taken, no further upload is read.
inline constexpr size_t DOCUMENTS_TOTAL_LIMIT = 24000;

// The documents block; "{}" stands for the document parts joined with "\n\n". It begins
// with two line breaks because it is appended directly behind the build request text.
inline constexpr std::string_view DOCUMENTS_PROMPT_BLOCK =
    "\n\nYOUR DOCUMENTS (the user's own files \xE2\x80\x94 ground the page's content in these and "
    "cite them by name; do NOT invent facts or quotes that aren't in them):\n{}\n\nUse these "
    "documents as the primary source of truth for the page's content. Add a small \"Sources\" "
    "section near the end listing the document names you drew on. If something isn't supported "
    "by these documents, leave it out rather than making it up.";

// One element of a make request's "docs": {"name": text, "data": Base64 of the file's
// bytes}, as received (any other value is skipped).
using UploadedDocument = Json;

// `docs` is the make request's member "docs" as received (null when it was missing).
// Each element {"name": text, "data": Base64 of the file's bytes} is decoded and handed
// to the PDF text extractor (asked for no more characters than the limits leave, and
// given UPLOAD_READ_LIMIT of time); its collapsed text, cut to the limits above, becomes
// the part "=== name ===\ntext". Elements that are malformed, undecodable or empty are
// skipped; an extraction failure (a document that takes too long to read included) is
// also skipped, with one diagnostic line on standard error. The block of the parts in request order, or none when `docs` is not an array
// or no element gave text. Keeps no state; safe on any thread.
std::optional<std::string> read_uploaded_documents(const Json& docs);
// The same with another extractor in place of the PDF one.
std::optional<std::string> read_uploaded_documents(const Json& docs, const PdfTextExtractor& extract);

// DOCUMENTS_PROMPT_BLOCK with its placeholder filled.
std::string documents_prompt_block(std::string_view parts);

}  // namespace loomwise
