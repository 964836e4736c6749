/*
 * Checks extract_pdf_text on PDFs built by the support maker: pages read in order, image-only
 * pages, bytes that are no readable PDF, a bound on wanted characters with a time limit, and
 * reader programs that fail. Results are compared after collapse_white_space, and after take_chars
 * where a bound is given, so the reader's line and page breaks do not matter. Failure kinds are
 * told apart through the optional PdfReadFailure out-parameter. The reader program is swapped
 * through override_pdf_reader_path, and each test that sets it clears it again.
 */
#include "making/pdf_text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "base/text.h"
#include "support/pdf_maker.h"
#include "support/test_env.h"

namespace loomwise {
namespace {

using namespace std::chrono_literals;
using testing::make_image_only_pdf;
using testing::make_slow_pdf;
using testing::make_text_pdf;
using testing::pages_of;

TEST(PdfText, ReadsEveryPageInOrder) {
  // The second page carries multi-byte UTF-8, and the pages carry parentheses and a backslash,
  // which PDF literal strings must escape; the split literal keeps \x9F from taking the following
  // e as another hex digit.
  std::string pdf = make_text_pdf({{"Opening hours", "Monday to Friday (9-17)"},
                                   {"Second page: caf\xC3\xA9 cr\xC3\xA8me, Gr\xC3\xB6\xC3\x9F" "e \\ end"}});
  Result<std::string> text = extract_pdf_text(pdf);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(collapse_white_space(*text),
            "Opening hours Monday to Friday (9-17) Second page: caf\xC3\xA9 cr\xC3\xA8me, "
            "Gr\xC3\xB6\xC3\x9F" "e \\ end");
}

TEST(PdfText, ScannedPagesGiveAnEmptyText) {
  Result<std::string> text = extract_pdf_text(make_image_only_pdf());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(collapse_white_space(*text), "");
}

TEST(PdfText, RefusesWhatIsNoReadableDocumentQuietly) {
  const std::string pdf = make_text_pdf({{"some text"}});
  std::string garbled = pdf;
  // Every seventh byte from offset 20 is overwritten, e.g. 20, 27, 34, so the start of the file
  // stays as made while its body is broken.
  for (size_t i = 20; i < garbled.size(); i += 7) garbled[i] = 'x';
  const std::pair<const char*, std::string> cases[] = {
      {"no bytes", ""},
      {"plain text", "# Notes\nnot a PDF at all\n"},
      {"cut in half", pdf.substr(0, pdf.size() / 2)},
      {"garbled", garbled},
  };
  for (const auto& [what, bytes] : cases) {
    ::testing::internal::CaptureStderr();
    PdfReadFailure failure = PdfReadFailure::None;
    Result<std::string> text = extract_pdf_text(bytes, {}, &failure);
    // Nothing may reach stderr: a refused document is reported only through the result and the
    // failure kind.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << what;
    ASSERT_FALSE(text.ok()) << what;
    EXPECT_FALSE(text.error().empty()) << what;
    EXPECT_EQ(failure, PdfReadFailure::Refused) << what;
  }
}

// Pages are read only until the wanted characters are in hand: the slow page behind
// enough text is never reached. Without a bound the reading reaches it and is given up
// at the time limit.
TEST(PdfText, StopsAtTheWantedCharactersElseAtTheTimeLimit) {
  std::string words;
  // At least 13000 bytes of words, so the 12000-character bound is reached before the slow page.
  for (int i = 0; words.size() < 13000; ++i) words += "word" + std::to_string(i) + " ";
  const std::string pdf = make_slow_pdf(pages_of(words));
  const std::string expected(take_chars(collapse_white_space(words), 12000));

  const auto begin = std::chrono::steady_clock::now();
  Result<std::string> text = extract_pdf_text(pdf, {12000, 10s});
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(take_chars(collapse_white_space(*text), 12000), expected);
  // Well under the 10 s limit, which shows the slow page was never waited on.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);

  PdfReadFailure failure = PdfReadFailure::None;
  // SIZE_MAX sets no bound, so the reading reaches the slow page and is given up at 2 s.
  Result<std::string> whole = extract_pdf_text(pdf, {SIZE_MAX, 2s}, &failure);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error(), "reading the document took longer than 2 s");
  EXPECT_EQ(failure, PdfReadFailure::OutOfTime);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
}

// A reader that cannot start or fails in its own way is told from one that refuses the
// document: only a refusal says something of the document itself.
TEST(PdfText, TellsAFailedReaderFromARefusedDocument) {
  testing::TempDir bin("lw-pdf-readers");
  const struct {
    const char* name;
    const char* script;  // none: no reader at all
    PdfReadFailure failure;
    const char* message;
  } cases[] = {
      {"absent", nullptr, PdfReadFailure::ReaderFailed,
       "could not start the PDF reader: No such file or directory"},
      {"killed", "kill -KILL $$\n", PdfReadFailure::ReaderFailed,
       "the PDF reader failed (exit status 137)"},
      {"own failure", "echo 'could not write the text' >&2\nexit 2\n", PdfReadFailure::ReaderFailed,
       "the PDF reader failed: could not write the text"},
      {"silent status 1", "exit 1\n", PdfReadFailure::ReaderFailed,
       "the PDF reader failed (exit status 1)"},
      {"unknown status", "echo odd >&2\nexit 3\n", PdfReadFailure::ReaderFailed,
       "the PDF reader failed (exit status 3)"},
      {"text not UTF-8", "printf 'caf\\351'\n", PdfReadFailure::ReaderFailed,
       "the PDF reader gave text that is not UTF-8"},
      {"refusal", "echo 'not a readable PDF document' >&2\nexit 1\n", PdfReadFailure::Refused,
       "not a readable PDF document"},
  };
  // Status 137 in the killed case is 128 plus 9, the number of SIGKILL; both exit-1 cases share a
  // status, and only the refusal's wording makes a Refused.
  for (const auto& c : cases) {
    const std::filesystem::path reader = bin / c.name;
    if (c.script) {
      // Each script first drains its standard input before it fails in its own way.
      testing::write_text(reader, std::string("#!/bin/sh\ncat > /dev/null\n") + c.script);
      ::chmod(reader.c_str(), 0755);
    }
    override_pdf_reader_path(reader);
    PdfReadFailure failure = PdfReadFailure::None;
    Result<std::string> text = extract_pdf_text(make_text_pdf({{"some text"}}), {}, &failure);
    // The override is cleared before the asserts, so a failing case cannot leave it set for later
    // tests.
    override_pdf_reader_path(std::nullopt);
    ASSERT_FALSE(text.ok()) << c.name;
    EXPECT_EQ(text.error(), c.message) << c.name;
    EXPECT_EQ(failure, c.failure) << c.name;
  }
}

// Cuts that end on a space lose nothing: the text cut and collapsed again is the text
// collapsed and cut, for every bound around the spaces.
TEST(PdfText, WantedCharactersCutLikeTheWholeText) {
  const std::string pdf = make_text_pdf({{"ab cd", "ef"}, {"gh  ij"}});
  const std::string whole = "ab cd ef gh ij";
  // The collapsed text has 14 characters, so wanted runs from 0 to 15, one past the end; e.g. 5
  // gives "ab cd" and 6 keeps the trailing space of "ab cd ".
  for (size_t wanted = 0; wanted <= whole.size() + 1; ++wanted) {
    Result<std::string> text = extract_pdf_text(pdf, {wanted, 10s});
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(take_chars(collapse_white_space(*text), wanted), take_chars(whole, wanted)) << wanted;
  }
}

}  // namespace
}  // namespace loomwise
