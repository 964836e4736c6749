#include "making/pdf_text.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/text.h"
#include "support/pdf_maker.h"

namespace loomwise {
namespace {

using namespace std::chrono_literals;
using testing::make_image_only_pdf;
using testing::make_slow_pdf;
using testing::make_text_pdf;
using testing::pages_of;

TEST(PdfText, ReadsEveryPageInOrder) {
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
  for (size_t i = 20; i < garbled.size(); i += 7) garbled[i] = 'x';
  const std::pair<const char*, std::string> cases[] = {
      {"no bytes", ""},
      {"plain text", "# Notes\nnot a PDF at all\n"},
      {"cut in half", pdf.substr(0, pdf.size() / 2)},
      {"garbled", garbled},
  };
  for (const auto& [what, bytes] : cases) {
    ::testing::internal::CaptureStderr();
    bool out_of_time = true;
    Result<std::string> text = extract_pdf_text(bytes, {}, &out_of_time);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << what;
    ASSERT_FALSE(text.ok()) << what;
    EXPECT_FALSE(text.error().empty()) << what;
    EXPECT_FALSE(out_of_time) << what << ": a refused document is no slow one";
  }
}

// Pages are read only until the wanted characters are in hand: the slow page behind
// enough text is never reached. Without a bound the reading reaches it and is given up
// at the time limit.
TEST(PdfText, StopsAtTheWantedCharactersElseAtTheTimeLimit) {
  std::string words;
  for (int i = 0; words.size() < 13000; ++i) words += "word" + std::to_string(i) + " ";
  const std::string pdf = make_slow_pdf(pages_of(words));
  const std::string expected(take_chars(collapse_white_space(words), 12000));

  const auto begin = std::chrono::steady_clock::now();
  Result<std::string> text = extract_pdf_text(pdf, {12000, 10s});
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(take_chars(collapse_white_space(*text), 12000), expected);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);

  bool out_of_time = false;
  Result<std::string> whole = extract_pdf_text(pdf, {SIZE_MAX, 2s}, &out_of_time);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error(), "reading the document took longer than 2 s");
  EXPECT_TRUE(out_of_time);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
}

// Cuts that end on a space lose nothing: the text cut and collapsed again is the text
// collapsed and cut, for every bound around the spaces.
TEST(PdfText, WantedCharactersCutLikeTheWholeText) {
  const std::string pdf = make_text_pdf({{"ab cd", "ef"}, {"gh  ij"}});
  const std::string whole = "ab cd ef gh ij";
  for (size_t wanted = 0; wanted <= whole.size() + 1; ++wanted) {
    Result<std::string> text = extract_pdf_text(pdf, {wanted, 10s});
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(take_chars(collapse_white_space(*text), wanted), take_chars(whole, wanted)) << wanted;
  }
}

}  // namespace
}  // namespace loomwise
