#include "making/library.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/siphash.h"
#include "base/text.h"
#include "making/packs.h"
#include "server/control_server.h"

namespace loomwise {

namespace fs = std::filesystem;

namespace {

// The terms without repeats, each with the number of times it was listed, so that a
// window is searched once per distinct term.
std::vector<std::pair<std::string, uint64_t>> weigh_terms(const std::vector<std::string>& terms) {
  std::vector<std::pair<std::string, uint64_t>> weighted;
  for (const std::string& term : terms) {
    auto it = std::find_if(weighted.begin(), weighted.end(),
                           [&](const auto& entry) { return entry.first == term; });
    if (it != weighted.end()) ++it->second;
    else weighted.emplace_back(term, 1);
  }
  return weighted;
}

uint64_t count_occurrences(std::string_view text, std::string_view term) {
  if (term.empty()) return 0;
  uint64_t count = 0;
  for (size_t at = text.find(term); at != std::string_view::npos; at = text.find(term, at + term.size()))
    ++count;
  return count;
}

uint64_t score_weighted(std::string_view lowered,
                        const std::vector<std::pair<std::string, uint64_t>>& terms) {
  uint64_t score = 0;
  for (const auto& [term, weight] : terms) score += weight * count_occurrences(lowered, term);
  return score;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The extension after the last "." of a file name, lower-cased.
std::string lower_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  return to_lower(std::string_view(name).substr(dot + 1));
}

// The collapsed text of one version of a library file: from its cache file when there
// is one, else read (and for a PDF extracted) and cached. None when a PDF cannot be
// read, so that it is tried again next time.
std::optional<std::string> library_file_text(const fs::path& path, const fs::path& cache_file,
                                             const PdfTextExtractor& extract) {
  std::optional<std::string> cached = read_file(cache_file);
  if (cached && is_valid_utf8(*cached)) return cached;

  std::string raw;
  if (lower_extension(path.filename().string()) == "pdf") {
    std::optional<std::string> bytes = read_file(path);
    if (!bytes) return std::nullopt;
    Result<std::string> extracted = extract(*bytes);
    if (extracted) raw = std::move(extracted.value());
  } else {
    // A text that is not UTF-8 (a legacy 8-bit encoding) counts as empty.
    std::optional<std::string> bytes = read_file(path);
    if (bytes && is_valid_utf8(*bytes)) raw = std::move(*bytes);
  }
  std::string text = collapse_white_space(raw);
  (void)write_file_atomic(cache_file, text);
  return text;
}

// Cuts `text` into windows of LIBRARY_WINDOW_CHARS characters and appends those that
// score to `passages`.
void score_windows(const std::string& label, std::string_view text,
                   const std::vector<std::pair<std::string, uint64_t>>& terms,
                   std::vector<LibraryPassage>& passages) {
  const bool ascii = is_ascii(text);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end;
    if (ascii) {
      end = std::min(text.size(), pos + LIBRARY_WINDOW_CHARS);
    } else {
      end = pos;
      for (size_t n = 0; n < LIBRARY_WINDOW_CHARS && end < text.size(); ++n) next_char(text, end);
    }
    std::string_view window = text.substr(pos, end - pos);
    uint64_t score = score_weighted(to_lower(window), terms);
    if (score > 0) passages.push_back(LibraryPassage{label, std::string(window), score});
    pos = end;
  }
}

}  // namespace

std::vector<std::string> query_terms(std::string_view lowered) {
  std::vector<std::string> terms;
  size_t start = 0;
  size_t pos = 0;
  auto piece_ends = [&](size_t end) {
    if (end - start >= 3) terms.emplace_back(lowered.substr(start, end - start));
  };
  while (pos < lowered.size()) {
    size_t at = pos;
    char32_t c = next_char(lowered, pos);
    if (!is_alphabetic(c) && !is_numeric(c)) {
      piece_ends(at);
      start = pos;
    }
  }
  piece_ends(lowered.size());
  return terms;
}

uint64_t score_window(std::string_view lowered_window, const std::vector<std::string>& terms) {
  return score_weighted(lowered_window, weigh_terms(terms));
}

std::string library_cache_key(const fs::path& path, int64_t mtime_seconds, uint64_t size) {
  return utf8_lossy(path.string()) + "|" + std::to_string(std::max<int64_t>(mtime_seconds, 0)) +
         "|" + std::to_string(size);
}

std::string library_cache_name(std::string_view key) {
  std::string bytes(key);
  bytes += '\xFF';
  return std::to_string(siphash13(bytes)) + ".txt";
}

std::string library_prompt_block(std::string_view folder, std::string_view parts) {
  const size_t first = LIBRARY_PROMPT_BLOCK.find("{}");
  const size_t second = LIBRARY_PROMPT_BLOCK.find("{}", first + 2);
  std::string block(LIBRARY_PROMPT_BLOCK.substr(0, first));
  block += folder;
  block += LIBRARY_PROMPT_BLOCK.substr(first + 2, second - first - 2);
  block += parts;
  block += LIBRARY_PROMPT_BLOCK.substr(second + 2);
  return block;
}

std::optional<std::string> find_library_passages(std::string_view request_text) {
  return find_library_passages(request_text, extract_pdf_text);
}

std::optional<std::string> find_library_passages(std::string_view request_text,
                                                 const PdfTextExtractor& extract) {
  if (!library_enabled()) return std::nullopt;
  std::optional<std::string> folder = read_library_folder();
  if (!folder) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return std::nullopt;
  const auto terms = weigh_terms(query_terms(to_lower(request_text)));
  if (terms.empty()) return std::nullopt;

  const std::vector<fs::path> files = list_library_files(*folder);
  const fs::path cache_dir = data_dir() / "libcache";
  std::vector<LibraryPassage> passages;
  const size_t considered = std::min(files.size(), LIBRARY_FILES_READ);
  for (size_t i = 0; i < considered; ++i) {
    const fs::path& path = files[i];
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    // Only regular files are read: a pipe or a device under a library name would
    // block the job or never end.
    if (!S_ISREG(st.st_mode)) continue;
    const std::string key = library_cache_key(path, st.st_mtim.tv_sec, static_cast<uint64_t>(st.st_size));
    fs::create_directories(cache_dir, ec);
    std::optional<std::string> text = library_file_text(path, cache_dir / library_cache_name(key), extract);
    if (!text || trim_white_space(*text).empty()) continue;
    const std::string name = path.filename().string();
    score_windows(is_valid_utf8(name) ? name : "document", *text, terms, passages);
  }
  if (passages.empty()) return std::nullopt;

  std::stable_sort(passages.begin(), passages.end(),
                   [](const LibraryPassage& a, const LibraryPassage& b) { return a.score > b.score; });
  std::string parts;
  size_t total = 0;
  for (const LibraryPassage& passage : passages) {
    if (total >= LIBRARY_BUDGET_CHARS) break;
    std::string_view taken = take_chars(passage.text, LIBRARY_BUDGET_CHARS - total);
    total += count_chars(taken);
    if (!parts.empty()) parts += "\n\n";
    parts += "[";
    parts += passage.label;
    parts += "] ";
    parts += taken;
  }
  return library_prompt_block(*folder, parts);
}

}  // namespace loomwise
