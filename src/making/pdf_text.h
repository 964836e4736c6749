// Text extraction from PDF documents held in memory (poppler-cpp).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace loomwise {

// The text of every page in reading order as one UTF-8 text, pages separated by a line
// break. A document without a text layer (scanned pages) gives an empty text. Fails
// with a message for bytes that are not a readable PDF document (also no bytes at all)
// and for a document locked by a password. Poppler's own diagnostics are kept off
// standard error. Safe to call from several threads at once; documents are read one at
// a time.
Result<std::string> extract_pdf_text(std::string_view bytes);

// The extractor as a value, so that callers can be given another one in tests.
using PdfTextExtractor = std::function<Result<std::string>(std::string_view bytes)>;

}  // namespace loomwise
