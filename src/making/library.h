// Document library retrieval: the passages of the user's library folder that best
// match a make request, with the extracted texts cached in the data directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "making/pdf_text.h"

namespace loomwise {

// Characters in one passage window; windows do not overlap.
inline constexpr size_t LIBRARY_WINDOW_CHARS = 1200;
// Characters of passage text in one library block at most.
inline constexpr size_t LIBRARY_BUDGET_CHARS = 24000;
// Files of the listing that one request reads at most.
inline constexpr size_t LIBRARY_FILES_READ = 200;
// The most bytes of one library document that are read. A text file or a PDF larger
// than this counts as unreadable: its text is empty, cached so until the file changes,
// so that no document costs the make more memory or time than this one.
inline constexpr uint64_t LIBRARY_DOCUMENT_BYTES = uint64_t{16} << 20;
// The most characters of a PDF's text that are kept (at most LIBRARY_DOCUMENT_BYTES in
// UTF-8). No text the library caches is larger than LIBRARY_DOCUMENT_BYTES: a cache file
// that is counts as no cache, and the document is read again.
inline constexpr size_t LIBRARY_PDF_TEXT_CHARS = LIBRARY_DOCUMENT_BYTES / 4;
// The time that one make's library reading may spend on reading PDFs, all of them
// together. A PDF read for the first time is given its even share of what is left, and
// at least a sixth of the budget; PDFs whose reading ran out of time at an earlier
// make are read after the others, in turn, with all that is left. When the budget is
// spent the make goes on with the texts in hand. A reading that ran out of time (or
// never began for want of time), like one whose reader could not start or failed, is
// not cached, so the document is read again at a later make.
inline constexpr std::chrono::milliseconds LIBRARY_READ_BUDGET = std::chrono::seconds(30);

// Reads one library PDF in at most `time`, setting `failure` to why it gave no text:
// only the empty text of a document that was read, or refused by the reader, is cached;
// after a reading that ran out of time or a reader that failed, the document is read
// again at a later make.
using LibraryPdfReader = std::function<Result<std::string>(
    std::string_view bytes, std::chrono::milliseconds time, PdfReadFailure& failure)>;

// The library block; the first "{}" stands for the library folder as stored, the
// second for the passage parts joined with "\n\n".
inline constexpr std::string_view LIBRARY_PROMPT_BLOCK =
    "\n\nYOUR DOCUMENT LIBRARY (the user's own files in {} \xE2\x80\x94 ground the page's content in "
    "these passages and cite them by file name; do NOT invent facts or quotes not present "
    "here):\n{}\n\nUse these as the primary source of truth. Add a small \"Sources\" section near "
    "the end listing the file names you drew on. If something isn't supported by these passages, "
    "leave it out rather than inventing it.";

// The library block for a make request's text (untrimmed), or none: when the library
// pack is off, no folder is stored or it is no directory, the text has no query term,
// or no passage scores. Reads the first LIBRARY_FILES_READ files of the listing, each
// from its cache file in DATA_DIR/"libcache" or read (a PDF within the reading budget)
// and cached, each within the bounds above. Never fails the request; writes nothing to standard error; safe on
// several threads at once.
std::optional<std::string> find_library_passages(std::string_view request_text);
// The same with another PDF reader and reading budget.
std::optional<std::string> find_library_passages(std::string_view request_text,
                                                 const LibraryPdfReader& read_pdf,
                                                 std::chrono::milliseconds budget);

// Puts another reading budget in place of LIBRARY_READ_BUDGET for the whole process
// (none gives it back): the seam through which tests make the budget short. Safe while
// makes run.
void override_library_read_budget(std::optional<std::chrono::milliseconds> budget);

// The query terms of a lower-cased text: the runs of alphabetic or numeric characters
// that are 3 UTF-8 bytes long or longer, in text order, repeats kept.
std::vector<std::string> query_terms(std::string_view lowered);

// Occurrences of each term in `lowered_window`, counted left to right without overlap,
// summed over the terms (a term listed twice counts twice).
uint64_t score_window(std::string_view lowered_window, const std::vector<std::string>& terms);

// The cache key of one version of a library file: "path|mtime|size".
std::string library_cache_key(const std::filesystem::path& path, int64_t mtime_seconds,
                              uint64_t size);
// The cache file name of a key: SipHash-1-3 (zero key) of the key's bytes and 0xFF,
// in decimal, with ".txt".
std::string library_cache_name(std::string_view key);

// LIBRARY_PROMPT_BLOCK with its placeholders filled.
std::string library_prompt_block(std::string_view folder, std::string_view parts);

}  // namespace loomwise
