// Document library retrieval, cold and warm, against simply reading the same cache
// files in the same run.
//
// The library holds 195 text and Markdown files of about 50 KB each (half of them with
// accented words, so that both the ASCII and the full Unicode lower-casing are used) and
// five PDFs of 30 pages: 200 files, all of which one request reads. "cold" is the first
// request (every text read or extracted, collapsed and cached); "warm" is a request that
// finds every text in the cache; "plain read" reads every cache file whole. Warm runs
// and plain reads alternate; the medians and the fastest runs are shown (on a busy
// machine the fastest are the steadier figures).
//
//   bench_library [runs]      (default 15)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/pdf_maker.h"
#include "arguments.h"
#include "base/files.h"
#include "making/library.h"
#include "making/packs.h"
#include "server/control_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* const WORDS[] = {
    "the", "of", "and", "a", "to", "in", "is", "you", "that", "it", "he", "was", "for", "on",
    "are", "as", "with", "his", "they", "at", "be", "this", "have", "from", "or", "one", "had",
    "by", "word", "but", "not", "what", "all", "were", "we", "when", "your", "can", "said",
    "there", "use", "an", "each", "which", "she", "do", "how", "their", "if", "will", "up",
    "other", "about", "out", "many", "then", "them", "these", "so", "some", "her", "would",
    "make", "like", "him", "into", "time", "has", "look", "two", "more", "write", "go", "see",
    "number", "no", "way", "could", "people", "my", "than", "first", "water", "been", "call",
    "who", "oil", "its", "now", "find", "long", "down", "day", "did", "get", "come", "made",
    "may", "part", "bakery", "bread", "sourdough", "pastries", "seasonal", "opening", "hours",
    "Utrecht", "landing", "page", "Design", "Report", "quarter", "results", "customers"};
const char* const ACCENTED[] = {"café", "crème", "brûlée", "Größe", "déjà", "naïve", "façade", "Éclair", "Über"};

std::string make_text(std::mt19937& rng, size_t bytes, bool accents) {
  std::string text;
  std::uniform_int_distribution<size_t> word(0, std::size(WORDS) - 1);
  std::uniform_int_distribution<size_t> accented(0, std::size(ACCENTED) - 1);
  std::uniform_int_distribution<int> roll(0, 99);
  while (text.size() < bytes) {
    text += accents && roll(rng) == 0 ? ACCENTED[accented(rng)] : WORDS[word(rng)];
    int r = roll(rng);
    text += r < 8 ? ".\n" : r < 10 ? "\n\n" : " ";
  }
  return text;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = static_cast<int>(loomwise::bench::whole_argument(argc, argv, 1, 15, 1, "bench_library [runs, default 15]"));
  char tmpl[] = "/tmp/lw-bench-library-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path data = root / "data";
  const fs::path folder = root / "Library";
  fs::create_directories(data);
  fs::create_directories(folder / "notes");
  loomwise::DATA_DIR.set(data);

  std::mt19937 rng(42);
  size_t text_bytes = 0;
  for (int i = 0; i < 195; ++i) {
    std::string text = make_text(rng, 50 * 1024, i % 2 == 1);
    text_bytes += text.size();
    fs::path path = i % 3 == 0 ? folder / "notes" / ("note" + std::to_string(i) + ".md")
                               : folder / ("doc" + std::to_string(i) + ".txt");
    (void)loomwise::write_file_atomic(path, text);
  }
  size_t pdf_bytes = 0;
  for (int i = 0; i < 5; ++i) {
    std::string pdf = loomwise::testing::make_text_pdf(
        loomwise::testing::pages_of(make_text(rng, 30 * 50 * 75, i % 2 == 1), 80, 50));
    pdf_bytes += pdf.size();
    (void)loomwise::write_file_atomic(folder / ("report" + std::to_string(i) + ".pdf"), pdf);
  }
  if (!loomwise::write_library_folder(folder.string())) return 1;
  const std::string request =
      "Build a landing page for a small bakery in Utrecht with our opening hours, the sourdough "
      "bread and the seasonal pastries";

  Clock::time_point start = Clock::now();
  std::optional<std::string> cold = loomwise::find_library_passages(request);
  const double cold_ms = ms_since(start);
  if (!cold) {
    std::fprintf(stderr, "no passages found\n");
    return 1;
  }

  std::vector<fs::path> cache_files;
  size_t cache_bytes = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(data / "libcache")) {
    cache_files.push_back(entry.path());
    cache_bytes += entry.file_size();
  }

  std::vector<double> warm, plain;
  size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    start = Clock::now();
    std::optional<std::string> block = loomwise::find_library_passages(request);
    warm.push_back(ms_since(start));
    sink += block ? block->size() : 0;

    start = Clock::now();
    for (const fs::path& path : cache_files) sink += loomwise::read_file(path).value_or("").size();
    plain.push_back(ms_since(start));
  }

  std::printf("library: %zu files listed, %zu text bytes, %zu PDF bytes (5 PDFs of 30 pages)\n",
              loomwise::list_library_files(folder).size(), text_bytes, pdf_bytes);
  std::printf("cache: %zu files, %zu bytes; block %zu bytes\n", cache_files.size(), cache_bytes,
              cold->size());
  std::printf("cold (extract and cache):  %8.2f ms\n", cold_ms);
  std::printf("warm (from the cache):     %8.2f ms median, %8.2f ms fastest of %d\n", median(warm),
              fastest(warm), runs);
  std::printf("plain read of cache files: %8.2f ms median, %8.2f ms fastest of %d\n", median(plain),
              fastest(plain), runs);
  const double median_ratio = median(warm) / median(plain);
  const double fastest_ratio = fastest(warm) / fastest(plain);
  auto verdict = [](double ratio) { return ratio <= 5 ? "met" : "missed"; };
  std::printf("warm / plain read:         %8.2f median, %8.2f fastest (goal: at most 5: %s by the "
              "median, %s by the fastest)\n",
              median_ratio, fastest_ratio, verdict(median_ratio), verdict(fastest_ratio));
  if (sink == 0) std::printf("\n");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
