// Text extraction from PDF documents held in memory. Each document is read by the PDF
// reader, a helper program ("loomwise-pdf-text", built with the program and found
// beside its executable), in a child process of its own: documents of different jobs
// are read side by side and never wait for each other, a document that takes too long
// is given up at a time limit, the reader's memory is bounded, and a fault of the PDF
// parser ends only that child.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace loomwise {

// How long one uploaded document may take to read.
inline constexpr std::chrono::milliseconds UPLOAD_READ_LIMIT = std::chrono::seconds(10);

struct PdfReadLimits {
  // Characters (scalar values) wanted at most; pages are read only until they are in hand.
  size_t max_chars = SIZE_MAX;
  // The wall-clock time the reading may take; past it the reader is killed.
  std::chrono::milliseconds time = UPLOAD_READ_LIMIT;
};

// Why a reading gave no text, as far as the program can tell.
enum class PdfReadFailure {
  None,          // the document was read (its text may be empty)
  Refused,       // the reader read the document and refused it: not a readable PDF,
                 // locked by a password, or beyond the reader's memory or text bounds
  OutOfTime,     // given up at the time limit: a document that may be whole and only slow
  ReaderFailed,  // the reader could not be started, was killed or failed in its own
                 // work: nothing is known of the document
};

// The text of the pages in reading order with white space collapsed (runs of Unicode
// white space become one space, none at either end), cut to at most `limits.max_chars`
// characters only where that does not change what collapsing and cutting the whole
// text to that length would give. A document without a text layer (scanned pages)
// gives an empty text. Fails with a message for bytes that are not a readable PDF
// document (also no bytes at all), for a document locked by a password, for a reading
// that passes the time limit or the reader's memory bound, for a reader that fails in
// any other way, and when the reader cannot be started. Nothing is written to standard
// error. Safe to call from several threads at once; calls do not wait for each other.
// With `failure`, it is set to why the reading failed (None when it did not).
Result<std::string> extract_pdf_text(std::string_view bytes, const PdfReadLimits& limits = {},
                                     PdfReadFailure* failure = nullptr);

// Where the PDF reader is looked for: beside the running program's executable.
std::filesystem::path pdf_reader_path();

// Puts another program in place of the PDF reader for the whole process (none gives it
// back): the seam through which tests give the program a reader that cannot start or
// fails. Safe while documents are read.
void override_pdf_reader_path(std::optional<std::filesystem::path> path);

// The extractor as a value, so that callers can be given another one in tests: the
// document's bytes and the most characters the caller will take.
using PdfTextExtractor = std::function<Result<std::string>(std::string_view bytes, size_t max_chars)>;

}  // namespace loomwise
