#include "making/pdf_text.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/pdf_maker.h"

namespace loomwise {
namespace {

using testing::make_image_only_pdf;
using testing::make_text_pdf;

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
    Result<std::string> text = extract_pdf_text(bytes);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << what;
    ASSERT_FALSE(text.ok()) << what;
    EXPECT_FALSE(text.error().empty()) << what;
  }
}

}  // namespace
}  // namespace loomwise
