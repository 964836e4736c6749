#include "making/library.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/app_values.h"
#include "base/no_destructor.h"
#include "base/files.h"
#include "base/siphash.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "making/packs.h"
#include "making/pdf_text.h"
#include "making/term_scorer.h"

namespace loomwise {

namespace fs = std::filesystem;

namespace {

// Where a passage stands in the order of discovery: its file's place in the listing,
// then its window's place in the file.
struct PassageOrder {
  size_t file = 0;
  size_t window = 0;
  auto operator<=>(const PassageOrder&) const = default;
};

// One scored window of a library file's text.
struct LibraryPassage {
  std::string label;  // the file's name, "document" when it is not valid UTF-8
  std::string text;   // the window as it stands in the file's collapsed text
  uint64_t score = 0; // query-term occurrences in the lower-cased window
  size_t chars = 0;   // the length of the text in characters
  PassageOrder order;
};

// The passages that the budget can still take, best first; passages of equal score in
// their order of discovery, whatever the order in which they are offered (files read
// late, after their turn in the listing, still stand in it). This is what sorting all
// passages (stably, by score) and taking them until the budget is spent would take,
// without holding every passage: one that ranks behind passages that already fill the
// budget can never be taken, since later passages only rank before it or behind it.
class PassageSelection {
 public:
  void offer(std::string_view label, std::string_view window, uint64_t score, size_t chars,
             PassageOrder order) {
    auto at = std::find_if(kept_.begin(), kept_.end(), [&](const LibraryPassage& p) {
      return p.score < score || (p.score == score && order < p.order);
    });
    size_t before = 0;
    for (auto it = kept_.begin(); it != at; ++it) before += it->chars;
    if (before >= LIBRARY_BUDGET_CHARS) return;
    kept_.insert(at, LibraryPassage{std::string(label), std::string(window), score, chars, order});
    total_ += chars;
    while (kept_.size() > 1 && total_ - kept_.back().chars >= LIBRARY_BUDGET_CHARS) {
      total_ -= kept_.back().chars;
      kept_.pop_back();
    }
  }
  const std::vector<LibraryPassage>& kept() const { return kept_; }

 private:
  std::vector<LibraryPassage> kept_;
  size_t total_ = 0;  // characters of the kept passages
};

Mutex BUDGET_MUTEX;
std::optional<std::chrono::milliseconds> BUDGET_OVERRIDE GUARDED_BY(BUDGET_MUTEX);

std::chrono::milliseconds library_read_budget() {
  MutexLock lock(BUDGET_MUTEX);
  return BUDGET_OVERRIDE.value_or(LIBRARY_READ_BUDGET);
}

// The library PDFs (by cache key) whose last reading ran out of time, each with the
// turn of that reading: they are read after the others, the least recently tried
// first, so that neither the rest of the library nor one another is kept from being
// read by a document that is always slow. Forgotten once read, and at most
// SLOW_PDFS_KEPT of them, the oldest dropped first.
constexpr size_t SLOW_PDFS_KEPT = 1024;
Mutex SLOW_MUTEX;
NoDestructor<std::map<std::string, uint64_t>> SLOW_PDFS GUARDED_BY(SLOW_MUTEX);
uint64_t SLOW_TURNS GUARDED_BY(SLOW_MUTEX) = 0;

std::optional<uint64_t> slow_turn(const std::string& key) {
  MutexLock lock(SLOW_MUTEX);
  auto found = SLOW_PDFS->find(key);
  if (found == SLOW_PDFS->end()) return std::nullopt;
  return found->second;
}

void note_reading(const std::string& key, bool out_of_time) {
  MutexLock lock(SLOW_MUTEX);
  if (!out_of_time) {
    SLOW_PDFS->erase(key);
    return;
  }
  if (!SLOW_PDFS->count(key) && SLOW_PDFS->size() >= SLOW_PDFS_KEPT)
    SLOW_PDFS->erase(std::min_element(SLOW_PDFS->begin(), SLOW_PDFS->end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; }));
  (*SLOW_PDFS)[key] = ++SLOW_TURNS;
}

// A library PDF without a cached text, waiting for its reading.
struct PendingPdf {
  size_t index = 0;  // its place in the listing
  fs::path path;
  fs::path cache_file;
  std::string key;
  std::optional<uint64_t> slow_turn;  // set when its last reading ran out of time
  uint64_t size = 0;                  // as the listing found it
};

// The extension after the last "." of a file name, lower-cased.
std::string lower_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  return to_lower(std::string_view(name).substr(dot + 1));
}

// The cached text of one version of a library file, none when there is no usable one.
std::optional<std::string> cached_text(const fs::path& cache_file) {
  std::optional<std::string> cached = read_regular_file_up_to(cache_file, LIBRARY_DOCUMENT_BYTES);
  if (cached && is_valid_utf8(*cached)) return cached;
  return std::nullopt;
}

// The collapsed text of a library file that is not a PDF, cached: a text that cannot
// be read, is larger than LIBRARY_DOCUMENT_BYTES or is not UTF-8 (a legacy 8-bit
// encoding) counts as empty.
std::string read_text_file(const fs::path& path, const fs::path& cache_file) {
  std::string raw;
  std::optional<std::string> bytes = read_regular_file_up_to(path, LIBRARY_DOCUMENT_BYTES);
  if (bytes && is_valid_utf8(*bytes)) raw = std::move(*bytes);
  std::string text = collapse_white_space(raw);
  (void)write_file_atomic(cache_file, text);
  return text;
}

// The end of the window of LIBRARY_WINDOW_CHARS characters that begins at `pos` in
// valid UTF-8 text, and in `chars` its length in characters: every byte that is no
// continuation byte (10xxxxxx) begins a character. Counted eight bytes at a time while
// the window is far from full.
size_t window_end(std::string_view text, size_t pos, size_t& chars) {
  chars = 0;
  while (pos + 8 <= text.size() && chars + 8 <= LIBRARY_WINDOW_CHARS) {
    uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    // One bit per continuation byte, summed by a multiplication into the top byte.
    const uint64_t continuation = (word & ~(word << 1) & 0x8080808080808080ULL) >> 7;
    chars += 8 - static_cast<size_t>((continuation * 0x0101010101010101ULL) >> 56);
    pos += 8;
  }
  for (; pos < text.size(); ++pos) {
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) continue;
    if (chars == LIBRARY_WINDOW_CHARS) break;
    ++chars;
  }
  return pos;
}

// Cuts `text` into windows of LIBRARY_WINDOW_CHARS characters and offers those that
// score to `selection`.
void score_windows(std::string_view label, std::string_view text, const TermScorer& scorer,
                   size_t file_index, PassageSelection& selection) {
  const bool ascii = is_ascii(text);
  std::vector<std::string_view> windows;
  std::vector<size_t> chars;
  std::vector<std::string> lowered;  // the lower-cased forms of windows beyond ASCII
  std::vector<size_t> lowered_of;    // per window: its index in `lowered`, or SIZE_MAX
  for (size_t pos = 0; pos < text.size();) {
    size_t n = 0;
    const size_t end = ascii ? std::min(text.size(), pos + LIBRARY_WINDOW_CHARS) : window_end(text, pos, n);
    std::string_view window = text.substr(pos, end - pos);
    windows.push_back(window);
    chars.push_back(ascii ? window.size() : n);
    // The scorer folds ASCII capitals itself; a window is lower-cased first only when
    // that changes more than those.
    if (ascii || !lowering_changes_beyond_ascii(window)) {
      lowered_of.push_back(SIZE_MAX);
    } else {
      lowered_of.push_back(lowered.size());
      lowered.push_back(to_lower(window));
    }
    pos = end;
  }
  std::vector<std::string_view> scanned(windows.size());
  for (size_t i = 0; i < windows.size(); ++i)
    scanned[i] = lowered_of[i] == SIZE_MAX ? windows[i] : std::string_view(lowered[lowered_of[i]]);
  std::vector<uint64_t> scores;
  scorer.score_all(scanned, scores);
  for (size_t i = 0; i < windows.size(); ++i)
    if (scores[i] > 0) selection.offer(label, windows[i], scores[i], chars[i], {file_index, i});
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
  return TermScorer(terms).score(lowered_window);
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

void override_library_read_budget(std::optional<std::chrono::milliseconds> budget) {
  MutexLock lock(BUDGET_MUTEX);
  BUDGET_OVERRIDE = budget;
}

std::optional<std::string> find_library_passages(std::string_view request_text) {
  return find_library_passages(
      request_text,
      [](std::string_view bytes, std::chrono::milliseconds time, PdfReadFailure& failure) {
        return extract_pdf_text(bytes, {LIBRARY_PDF_TEXT_CHARS, time}, &failure);
      },
      library_read_budget());
}

std::optional<std::string> find_library_passages(std::string_view request_text,
                                                 const LibraryPdfReader& read_pdf,
                                                 std::chrono::milliseconds budget) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  if (!library_enabled()) return std::nullopt;
  std::optional<std::string> folder = read_library_folder();
  if (!folder) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return std::nullopt;
  const TermScorer scorer(query_terms(to_lower(request_text)));
  if (scorer.empty()) return std::nullopt;

  const Clock::time_point deadline = Clock::now() + budget;
  const std::vector<fs::path> files = list_library_files(*folder);
  const fs::path cache_dir = data_dir() / "libcache";
  PassageSelection selection;
  auto take = [&](size_t index, const std::string& text) {
    if (is_blank(text)) return;
    const std::string name = files[index].filename().string();
    score_windows(is_valid_utf8(name) ? name : "document", text, scorer, index, selection);
  };

  // Cached texts and text files first, in listing order; PDFs to be read wait.
  std::vector<PendingPdf> pending;
  const size_t considered = std::min(files.size(), LIBRARY_FILES_READ);
  for (size_t i = 0; i < considered; ++i) {
    const fs::path& path = files[i];
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    // Only regular files are read: a pipe or a device under a library name would
    // block the job or never end.
    if (!S_ISREG(st.st_mode)) continue;
    std::string key = library_cache_key(path, st.st_mtim.tv_sec, static_cast<uint64_t>(st.st_size));
    fs::create_directories(cache_dir, ec);
    fs::path cache_file = cache_dir / library_cache_name(key);
    if (std::optional<std::string> cached = cached_text(cache_file)) {
      take(i, *cached);
    } else if (lower_extension(path.filename().string()) == "pdf") {
      std::optional<uint64_t> turn = slow_turn(key);
      pending.push_back({i, path, std::move(cache_file), std::move(key), turn, static_cast<uint64_t>(st.st_size)});
    } else {
      take(i, read_text_file(path, cache_file));
    }
  }

  // PDFs read for the first time come first, in listing order; then those that ran
  // out of time before, the least recently tried first.
  std::stable_sort(pending.begin(), pending.end(), [](const PendingPdf& a, const PendingPdf& b) {
    return a.slow_turn.value_or(0) < b.slow_turn.value_or(0);
  });
  size_t first_readings = static_cast<size_t>(std::count_if(
      pending.begin(), pending.end(), [](const PendingPdf& p) { return !p.slow_turn; }));
  for (const PendingPdf& pdf : pending) {
    const milliseconds left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds(0)) break;  // the rest waits for a later make
    milliseconds time = left;
    if (!pdf.slow_turn) {
      time = std::min(left, std::max(left / static_cast<milliseconds::rep>(first_readings), budget / 6));
      --first_readings;
    }
    // A PDF that cannot be read now is not cached, and is tried again next time; one
    // larger than the bound is a document the reader would refuse, cached as empty.
    PdfReadFailure failure = PdfReadFailure::None;
    Result<std::string> extracted = make_error("larger than the library reads");
    if (pdf.size > LIBRARY_DOCUMENT_BYTES) {
      failure = PdfReadFailure::Refused;
    } else {
      std::optional<std::string> bytes = read_regular_file_up_to(pdf.path, LIBRARY_DOCUMENT_BYTES);
      if (!bytes) continue;
      extracted = read_pdf(*bytes, time, failure);
    }
    // A reader that could not start or failed says nothing of the document: it is not
    // cached, and keeps its turn among the slow ones when it has one.
    if (failure == PdfReadFailure::ReaderFailed) continue;
    const bool out_of_time = failure == PdfReadFailure::OutOfTime;
    note_reading(pdf.key, out_of_time);
    if (out_of_time) continue;
    // A document the reader refuses is cached as empty: it stays so until it changes.
    std::string text = collapse_white_space(extracted ? std::string_view(*extracted) : std::string_view());
    (void)write_file_atomic(pdf.cache_file, text);
    take(pdf.index, text);
  }
  if (selection.kept().empty()) return std::nullopt;

  std::string parts;
  size_t total = 0;
  for (const LibraryPassage& passage : selection.kept()) {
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
