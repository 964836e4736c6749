#include "making/library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "making/packs.h"
#include "making/pdf_text.h"
#include "server/control_server.h"
#include "support/pdf_maker.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(QueryTerms, RunsOfLettersAndDigitsOfThreeBytes) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"a café for cats & dogs, on 2 floors", {"café", "for", "cats", "dogs", "floors"}},
      {"hi, go on", {}},
      {"", {}},
      {"éa ü well-known cats cats", {"éa", "well", "known", "cats", "cats"}},
      {"snake_case 2024 x²y ½", {"snake", "case", "2024", "x²y"}},  // ² and ½ are numeric
      {"東京 tokyo", {"東京", "tokyo"}},
  };
  for (const auto& [text, terms] : cases) EXPECT_EQ(query_terms(text), terms) << text;
}

TEST(ScoreWindow, CountsEveryTermWithoutOverlap) {
  struct Case {
    std::string_view window;
    std::vector<std::string> terms;
    uint64_t score;
  };
  const Case cases[] = {
      {"start the party", {"art"}, 2},                 // inside longer words
      {"aaaaaa", {"aaa"}, 2},                          // not 4
      {"cats and cats", {"cats", "cats"}, 4},          // a repeated term counts again
      {"cats and dogs", {"cats", "dogs", "and"}, 3},
      {"nothing here", {"cats"}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(score_window(c.window, c.terms), c.score) << c.window;
}

TEST(LibraryCache, KeyAndFileName) {
  EXPECT_EQ(library_cache_name("abc"), "17224545590736200989.txt");
  EXPECT_EQ(library_cache_key("/home/ann/Library/notes.md", 1700000000, 5120),
            "/home/ann/Library/notes.md|1700000000|5120");
  EXPECT_EQ(library_cache_key("/lib/caf\xe9.txt", -86400, 0), "/lib/caf\xef\xbf\xbd.txt|0|0");
}

// A library folder of its own for each test, with the packs and folder files and the
// text cache of the shared data directory cleared.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::shared_data_dir();
    for (const char* name : {"packs.json", "library_path.txt", "libcache"})
      fs::remove_all(data_dir() / name);
    ASSERT_TRUE(write_library_folder(folder().string()));
  }
  const fs::path& folder() const { return dir_.path(); }
  fs::path cache_dir() const { return data_dir() / "libcache"; }
  size_t cache_files() const {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(cache_dir(), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
  // Every file's text, extracted by a counting reader for PDFs.
  std::optional<std::string> find(std::string_view request) {
    return find_library_passages(
        request,
        [this](std::string_view bytes, std::chrono::milliseconds time, PdfReadFailure& failure) {
          ++extractions;
          return extract_pdf_text(bytes, {SIZE_MAX, time}, &failure);
        },
        LIBRARY_READ_BUDGET);
  }
  static std::string block(const fs::path& folder, const std::vector<std::string>& parts) {
    std::string joined;
    for (const std::string& part : parts) joined += (joined.empty() ? "" : "\n\n") + part;
    return "\n\nYOUR DOCUMENT LIBRARY (the user's own files in " + folder.string() +
           " \xE2\x80\x94 ground the page's content in these passages and cite them by file name; do "
           "NOT invent facts or quotes not present here):\n" +
           joined +
           "\n\nUse these as the primary source of truth. Add a small \"Sources\" section near the "
           "end listing the file names you drew on. If something isn't supported by these passages, "
           "leave it out rather than inventing it.";
  }

  int extractions = 0;

 private:
  TempDir dir_{"lw-library"};
};

TEST_F(Library, RanksPassagesOfEveryKindOfFile) {
  write_text(folder() / "sub" / "deep.md", "Bakery   news:\n\nthe BAKERY and the bakery again.");
  write_text(folder() / "plain.txt", "open hours at one bakery");
  write_text(folder() / "none.txt", "nothing to see");
  write_text(folder() / ".hidden.md", "bakery bakery bakery bakery");
  write_text(folder() / "Menu.PDF", testing::make_text_pdf({{"Our bakery menu", "bakery bread"}}));
  std::optional<std::string> found = find("Our Bakery");
  ASSERT_TRUE(found);
  // deep.md and Menu.PDF both score 3 and keep the order of the listing (deep.md stands
  // where "sub" was met); plain.txt scores 2 ("our" inside "hours").
  std::vector<std::string> parts;
  for (const fs::path& path : list_library_files(folder())) {
    if (path.filename() == "deep.md")
      parts.push_back("[deep.md] Bakery news: the BAKERY and the bakery again.");
    if (path.filename() == "Menu.PDF") parts.push_back("[Menu.PDF] Our bakery menu bakery bread");
  }
  parts.push_back("[plain.txt] open hours at one bakery");
  EXPECT_EQ(*found, block(folder(), parts));
  EXPECT_EQ(extractions, 1);
}

TEST_F(Library, GivesNothingWithoutPackFolderOrTerms) {
  write_text(folder() / "a.txt", "cats and dogs");
  ASSERT_TRUE(find("cats"));
  fs::remove_all(cache_dir());

  set_pack_enabled("local-library", false);  // switched off: the folder is not read
  EXPECT_FALSE(find("cats"));
  EXPECT_FALSE(fs::exists(cache_dir()));
  set_pack_enabled("local-library", true);

  EXPECT_FALSE(find("Hi, go on"));  // no term of three bytes: nothing is read
  EXPECT_FALSE(fs::exists(cache_dir()));
  EXPECT_FALSE(find("zebras"));     // nothing scores

  ASSERT_TRUE(write_library_folder((folder() / "a.txt").string()));  // a file, not a folder
  EXPECT_FALSE(find("cats"));
  ASSERT_TRUE(write_library_folder((folder() / "gone").string()));
  EXPECT_FALSE(find("cats"));
  fs::remove(library_folder_file_path());
  EXPECT_FALSE(find("cats"));  // pack on, no folder
}

TEST_F(Library, NamesTheFolderAsStored) {
  write_text(folder() / "a.txt", "cats");
  write_text(library_folder_file_path(), "  " + folder().string() + "  \n");
  std::optional<std::string> found = find("cats");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, block(folder(), {"[a.txt] cats"}));
}

TEST_F(Library, ServesUnchangedFilesFromTheCache) {
  const fs::path pdf = folder() / "report.pdf";
  write_text(pdf, testing::make_text_pdf({{"quarterly cats report"}}));
  ASSERT_TRUE(find("cats"));
  EXPECT_EQ(extractions, 1);
  struct stat st {};
  ASSERT_EQ(::stat(pdf.c_str(), &st), 0);
  const fs::path entry = cache_dir() / library_cache_name(library_cache_key(
                                           pdf, st.st_mtim.tv_sec, static_cast<uint64_t>(st.st_size)));
  EXPECT_EQ(read_file(entry), "quarterly cats report");

  // The cached text is taken as stored, without asking the extractor.
  write_file_atomic(entry, "cats from the cache").value();
  std::optional<std::string> found = find("cats");
  EXPECT_EQ(extractions, 1);
  ASSERT_TRUE(found);
  EXPECT_NE(found->find("[report.pdf] cats from the cache"), std::string::npos);

  // A changed file is a new version with a cache file of its own; the old one stays.
  write_text(pdf, testing::make_text_pdf({{"revised cats report, longer"}}));
  found = find("cats");
  EXPECT_EQ(extractions, 2);
  ASSERT_TRUE(found);
  EXPECT_NE(found->find("[report.pdf] revised cats report, longer"), std::string::npos);
  EXPECT_EQ(cache_files(), 2u);
}

TEST_F(Library, EmptyTextsAreCached) {
  write_text(folder() / "legacy.txt", "caf\xe9 cats");  // Latin-1, not UTF-8
  write_text(folder() / "broken.pdf", "%PDF-1.4 cats but nothing more");
  write_text(folder() / "scan.pdf", testing::make_image_only_pdf());
  write_text(folder() / "blank.md", " \n\t ");
  EXPECT_FALSE(find("cats"));
  EXPECT_EQ(extractions, 2);
  EXPECT_EQ(cache_files(), 4u);
  for (fs::directory_iterator it(cache_dir()), end; it != end; ++it)
    EXPECT_EQ(read_file(it->path()), "") << it->path();
  EXPECT_FALSE(find("cats"));
  EXPECT_EQ(extractions, 2);  // refusals and empty texts stay cached
}

// The program's peak resident memory in KiB since the last reset_peak_memory().
long peak_memory_kib() {
  std::optional<std::string> status = read_regular_file("/proc/self/status");
  size_t at = status ? status->find("VmHWM:") : std::string::npos;
  return at == std::string::npos ? -1 : std::strtol(status->c_str() + at + 6, nullptr, 10);
}
void reset_peak_memory() { write_text("/proc/self/clear_refs", "5"); }

// A file of `size` bytes that takes no room on disk.
void make_sparse(const fs::path& path, off_t size) {
  write_text(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// A document, or a cache file, far past the bound costs neither memory nor time: a
// document counts as unreadable (an empty text, cached), a cache file as none (the
// document is read again and its cache written anew).
TEST_F(Library, LargeDocumentsAndCacheFilesAreReadOnlyUpToTheBound) {
  constexpr off_t HUGE_SIZE = off_t{1} << 30;
  write_text(folder() / "notes.txt", "cats and more cats");
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a text file", [&] { make_sparse(folder() / "huge.txt", HUGE_SIZE); }},
      {"a PDF", [&] { make_sparse(folder() / "huge.pdf", HUGE_SIZE); }},
      {"a cache file",
       [&] {
         struct stat st {};
         ASSERT_EQ(::stat((folder() / "notes.txt").c_str(), &st), 0);
         fs::create_directories(cache_dir());
         make_sparse(cache_dir() / library_cache_name(library_cache_key(folder() / "notes.txt", st.st_mtim.tv_sec,
                                                                         static_cast<uint64_t>(st.st_size))),
                     HUGE_SIZE);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"huge.txt", "huge.pdf"}) fs::remove(folder() / name);
    fs::remove_all(cache_dir());
    c.make();
    reset_peak_memory();
    const long before = peak_memory_kib();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(find("cats"), block(folder(), {"[notes.txt] cats and more cats"}));
    EXPECT_LT(peak_memory_kib() - before, 128 * 1024) << "KiB more at the peak";
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(extractions, 0);
    for (fs::directory_iterator it(cache_dir()), end; it != end; ++it)
      EXPECT_LT(fs::file_size(it->path()), 64u) << it->path();
  }
}

// A PDF that cannot be read leaves no cache file, so every request tries it again. The
// fault is a regular file that fails every read, whoever reads it (this process's own
// memory, whose first page is never mapped), not permissions, which root passes.
TEST_F(Library, UnreadablePdfIsTriedAgain) {
  const fs::path locked = folder() / "locked.pdf";
  fs::create_symlink("/proc/self/mem", locked);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(find("cats")) << attempt;
    EXPECT_EQ(extractions, 0) << attempt;
    EXPECT_EQ(cache_files(), 0u) << attempt;
  }
  fs::remove(locked);
  write_text(locked, testing::make_text_pdf({{"cats"}}));
  EXPECT_TRUE(find("cats"));
  EXPECT_EQ(extractions, 1);
}

// A reader that could not start, or was killed, says nothing of the document: nothing
// is cached, and the next make reads the document again with a reader that works.
TEST_F(Library, AFailedReaderCachesNothing) {
  write_text(folder() / "menu.pdf", testing::make_text_pdf({{"cats menu"}}));
  TempDir bin("lw-library-readers");
  write_text(bin / "killed", "#!/bin/sh\ncat > /dev/null\nkill -KILL $$\n");
  ::chmod((bin / "killed").c_str(), 0755);
  for (const fs::path& reader : {bin / "absent", bin / "killed"}) {
    override_pdf_reader_path(reader);
    EXPECT_FALSE(find_library_passages("cats")) << reader;
    override_pdf_reader_path(std::nullopt);
    EXPECT_EQ(cache_files(), 0u) << reader;
  }
  EXPECT_EQ(find_library_passages("cats"), block(folder(), {"[menu.pdf] cats menu"}));
  EXPECT_EQ(cache_files(), 1u);
}

// A stand-in for the PDF reader, over "PDFs" that are plain bytes: a document whose
// bytes begin with "slow" takes all the time it is given and runs out of it, one that
// begins with "once" does so at its first reading only, any other is its own text.
// Each reading is recorded with the document's first word, the time it was given, and
// when that time would end, counted from the start of the make.
class LibraryBudget : public Library {
 protected:
  using Clock = std::chrono::steady_clock;
  struct Reading {
    std::string document;
    std::chrono::milliseconds time;
    Clock::duration ends;
  };
  std::optional<std::string> find_within(std::string_view request, std::chrono::milliseconds budget) {
    readings.emplace_back();
    const Clock::time_point begin = Clock::now();
    return find_library_passages(
        request,
        [&](std::string_view bytes, std::chrono::milliseconds time, PdfReadFailure& failure) -> Result<std::string> {
          const std::string document(bytes.substr(0, bytes.find(' ')));
          const bool once = document == "once" && ++once_readings == 1;
          readings.back().push_back({document, time, Clock::now() - begin + time});
          if (document.starts_with("slow") || once) {
            std::this_thread::sleep_for(time);
            failure = PdfReadFailure::OutOfTime;
            return make_error("out of time");
          }
          return std::string(bytes);
        },
        budget);
  }
  // Every reading of the latest make was given only time that ends within the budget
  // (give or take the moments the make took before its first reading).
  void expect_within(std::chrono::milliseconds budget) const {
    for (const Reading& r : readings.back())
      EXPECT_LE(r.ends, budget + std::chrono::milliseconds(200)) << r.document;
  }
  std::vector<std::string> documents_read() const {
    std::vector<std::string> names;
    for (const Reading& r : readings.back()) names.push_back(r.document);
    return names;
  }

  std::vector<std::vector<Reading>> readings;  // one list per make
  int once_readings = 0;
};

TEST_F(LibraryBudget, SlowDocumentsShareOneBudgetAndAreReadAgainLater) {
  using std::chrono::milliseconds;
  const milliseconds budget(600);
  for (const char* name : {"slow1", "slow2", "slow3"})
    write_text(folder() / (std::string(name) + ".pdf"), std::string(name) + " cats, a large report");
  write_text(folder() / "valid.pdf", "valid cats report");
  write_text(folder() / "notes.txt", "cats notes");

  // The first make reads every document within the one budget, each new one with a
  // share of it: the valid one is read wherever it is listed, the slow ones are given
  // up and left out of the cache.
  std::optional<std::string> found = find_within("cats", budget);
  ASSERT_TRUE(found);
  EXPECT_NE(found->find("[valid.pdf] valid cats report"), std::string::npos) << *found;
  EXPECT_NE(found->find("[notes.txt] cats notes"), std::string::npos) << *found;
  EXPECT_EQ(found->find("slow"), std::string::npos) << *found;
  EXPECT_EQ(readings.back().size(), 4u);
  expect_within(budget);
  EXPECT_EQ(cache_files(), 2u) << "a reading that ran out of time was cached";

  // Later makes read the slow ones again, one at a time with the whole budget, in
  // turn (the least recently tried first); the texts in the cache are read as before.
  std::set<std::string> first_tried;
  for (int make = 0; make < 3; ++make) {
    found = find_within("cats", budget);
    ASSERT_TRUE(found);
    EXPECT_NE(found->find("[valid.pdf] valid cats report"), std::string::npos) << make;
    EXPECT_NE(found->find("[notes.txt] cats notes"), std::string::npos) << make;
    const std::vector<std::string> read = documents_read();
    ASSERT_FALSE(read.empty()) << make;
    EXPECT_TRUE(read[0].starts_with("slow")) << read[0];
    EXPECT_GT(readings.back()[0].time, budget / 2) << make;
    expect_within(budget);
    first_tried.insert(read[0]);
  }
  EXPECT_EQ(first_tried, (std::set<std::string>{"slow1", "slow2", "slow3"}));
  EXPECT_EQ(cache_files(), 2u);
}

TEST_F(LibraryBudget, ADocumentThatRanOutOfTimeOnceIsReadAtTheNextMake) {
  write_text(folder() / "big.pdf", "once cats, read at the second try");
  EXPECT_FALSE(find_within("cats", std::chrono::milliseconds(300)));
  EXPECT_EQ(cache_files(), 0u);
  std::optional<std::string> found = find_within("cats", std::chrono::milliseconds(300));
  ASSERT_TRUE(found);
  EXPECT_NE(found->find("[big.pdf] once cats, read at the second try"), std::string::npos) << *found;
  EXPECT_TRUE(find_within("cats", std::chrono::milliseconds(300)));
  EXPECT_TRUE(readings.back().empty()) << "the text read at the second try was not cached";
}

// With the budget spent, the PDFs not yet read are passed over, not cached as empty,
// and read at a later make.
TEST_F(LibraryBudget, PdfsLeftForWantOfTimeAreReadLater) {
  write_text(folder() / "slow.pdf", "slow cats");
  write_text(folder() / "late.pdf", "late cats");
  // A make whose budget is spent before its first PDF.
  ASSERT_FALSE(find_within("cats", std::chrono::milliseconds(0)));
  EXPECT_TRUE(readings.back().empty());
  EXPECT_EQ(cache_files(), 0u);
  std::optional<std::string> found = find_within("cats", std::chrono::milliseconds(300));
  ASSERT_TRUE(found);
  EXPECT_NE(found->find("[late.pdf] late cats"), std::string::npos);
}

TEST_F(Library, CutsTextsIntoWindowsOfCharacters) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> passages;
  };
  const std::string x1198 = repeat("x", 1198);
  const std::string e1199 = repeat("\xC3\xA9", 1199);  // two bytes each
  const Case cases[] = {
      {"an occurrence across two windows counts in neither", x1198 + "cats" + repeat("y", 100), {}},
      {"windows do not overlap", x1198 + "cats" + repeat("y", 1194) + "cats" + "zz",
       {"[a.txt] ts" + repeat("y", 1194) + "cats"}},
      {"windows count characters, not bytes", e1199 + "cats", {}},
      {"the last window is shorter", e1199 + "c" + "at cats",
       {"[a.txt] at cats"}},
  };
  for (const Case& c : cases) {
    // The cache key holds whole seconds and the size; a fresh cache for every case.
    fs::remove_all(cache_dir());
    write_text(folder() / "a.txt", c.text);
    std::optional<std::string> found = find("cats");
    if (c.passages.empty()) EXPECT_FALSE(found) << c.what;
    else EXPECT_EQ(found, block(folder(), c.passages)) << c.what;
  }
}

TEST_F(Library, MatchesTheLowerCasedWindow) {
  write_text(folder() / "école.md", "L'ÉCOLE DU CAFÉ, WOR\u212A"); // the Kelvin sign lowers to "k"
  std::optional<std::string> found = find("École café work");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, block(folder(), {"[école.md] L'ÉCOLE DU CAFÉ, WOR\u212A"}));
}

TEST_F(Library, KeepsWithinTheBudget) {
  // 25 windows that score 1 each fill the budget with the first 20.
  std::string text;
  for (int i = 0; i < 25; ++i) {
    std::string window = "cats" + std::to_string(100 + i);
    text += window + repeat("z", 1200 - window.size());
  }
  write_text(folder() / "long.txt", text);
  std::optional<std::string> found = find("cats");
  ASSERT_TRUE(found);
  std::vector<std::string> parts;
  for (int i = 0; i < 20; ++i) parts.push_back("[long.txt] " + text.substr(1200 * i, 1200));
  EXPECT_EQ(*found, block(folder(), parts));

  // A short passage that ranks first leaves room for part of the twenty-first.
  write_text(folder() / "short.md", "cats cats");
  found = find("cats");
  ASSERT_TRUE(found);
  parts.insert(parts.begin(), "[short.md] cats cats");
  parts.back() = "[long.txt] " + text.substr(1200 * 19, 1200 - 9);
  EXPECT_EQ(*found, block(folder(), parts));
}

TEST_F(Library, ReadsOnlyTheFirst200Of500ListedFiles) {
  for (int i = 0; i < 600; ++i)
    write_text(folder() / ("f" + std::to_string(i) + ".txt"), "cats number " + std::to_string(i));
  const std::vector<fs::path> listed = list_library_files(folder());
  ASSERT_EQ(listed.size(), 500u);
  std::optional<std::string> found = find("cats");
  ASSERT_TRUE(found);
  EXPECT_EQ(cache_files(), 200u);
  // Twenty passages fit (each scores 1 and is short), taken in listing order.
  EXPECT_NE(found->find("[" + listed[199].filename().string() + "]"), std::string::npos);
  for (size_t i = 200; i < listed.size(); ++i)
    EXPECT_EQ(found->find("[" + listed[i].filename().string() + "]"), std::string::npos);
}

}  // namespace
}  // namespace loomwise
