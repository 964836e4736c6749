/*
 * Checks how uploaded documents, given as a JSON array of objects with a name and base64 data,
 * become the block of text added to a page request. Small helpers build one upload, rebuild the
 * expected block from name and text pairs, and run the reader while capturing standard error, so
 * each test can check both the block and the lines reported for failed extractions. The real PDF
 * extractor reads generated PDFs, while the limits test passes its own extractor that returns the
 * decoded bytes unchanged.
 */
#include "making/documents.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/text.h"
#include "support/pdf_maker.h"

namespace loomwise {
namespace {

using testing::make_image_only_pdf;
using testing::make_text_pdf;

// The name goes in exactly as given, so an empty name stays empty, and the bytes are
// base64-encoded without padding removed or line breaks added.
Json upload(std::string_view name, std::string_view bytes) {
  return Json{{"name", name}, {"data", base64_encode(bytes)}};
}

// Parts are separated by one blank line, each starts with a "=== name ===" heading line, and the
// result is wrapped in the fixed instructions the reader is expected to add.
std::string block_of(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string joined;
  for (const auto& [name, text] : parts) {
    if (!joined.empty()) joined += "\n\n";
    joined += "=== " + name + " ===\n" + text;
  }
  return "\n\nYOUR DOCUMENTS (the user's own files \xE2\x80\x94 ground the page's content in these "
         "and cite them by name; do NOT invent facts or quotes that aren't in them):\n" +
         joined +
         "\n\nUse these documents as the primary source of truth for the page's content. Add a "
         "small \"Sources\" section near the end listing the document names you drew on. If "
         "something isn't supported by these documents, leave it out rather than making it up.";
}

// Reads with the real extractor and returns the result and what went to standard error.
std::pair<std::optional<std::string>, std::string> read_capturing(const Json& docs) {
  ::testing::internal::CaptureStderr();
  // Only one argument is passed, so the reader uses its default extractor.
  std::optional<std::string> block = read_uploaded_documents(docs);
  return {block, ::testing::internal::GetCapturedStderr()};
}

// An empty array is treated like a value that is not an array: there is no block and nothing is
// written to standard error.
TEST(UploadedDocuments, AnythingButAnArrayGivesNothing) {
  for (const Json& docs : {Json(nullptr), Json("menu.pdf"), Json{{"name", "a.pdf"}}, Json(3),
                           Json::array()}) {
    auto [block, err] = read_capturing(docs);
    EXPECT_FALSE(block) << docs;
    EXPECT_EQ(err, "") << docs;
  }
}

TEST(UploadedDocuments, BlockListsThePartsInRequestOrder) {
  // The text spans several lines with runs of spaces, so the expected text shows white space
  // collapsed to single spaces across the whole document.
  const std::string menu = make_text_pdf({{"Menu of the day:", "  soup,   bread"}, {"Caf\xC3\xA9 au lait"}});
  const std::string hours = make_text_pdf({{"Open 9 to 5"}});
  Json docs = Json::array({
      upload("menu.pdf", menu),
      Json{{"data", " \n" + base64_encode(hours) + "\r\n\xC2\xA0"}},  // no name; white space around
      Json{{"name", 7}, {"data", base64_encode(hours)}},             // a name that is no text
      Json("not an object"),
      Json{{"name", "no-data.pdf"}},
      Json{{"name", "number.pdf"}, {"data", 12}},
      upload("", hours),                                             // empty names stay empty
  });
  auto [block, err] = read_capturing(docs);
  ASSERT_TRUE(block);
  // Entries whose name is missing or not a string are given "document.pdf". Entries that are not
  // objects, or whose data is missing or not a string, are dropped without any error line.
  EXPECT_EQ(*block, block_of({{"menu.pdf", "Menu of the day: soup, bread Caf\xC3\xA9 au lait"},
                              {"document.pdf", "Open 9 to 5"},
                              {"document.pdf", "Open 9 to 5"},
                              {"", "Open 9 to 5"}}));
  EXPECT_EQ(err, "");
}

TEST(UploadedDocuments, SkipsBadUploadsAndReportsOnlyExtractionFailures) {
  const std::string pdf = make_text_pdf({{"Real content"}});
  const std::string coded = base64_encode(pdf);
  // If the size is a multiple of 3, appending a newline leaves one byte over, so the encoding
  // always ends in padding before the padding is stripped.
  std::string unpadded = base64_encode(pdf.size() % 3 ? pdf : pdf + "\n");
  while (unpadded.ends_with('=')) unpadded.pop_back();
  Json docs = Json::array({
      Json{{"name", "wrapped.pdf"}, {"data", coded.substr(0, 40) + "\n" + coded.substr(40)}},
      Json{{"name", "unpadded.pdf"}, {"data", unpadded}},
      Json{{"name", "prefixed.pdf"}, {"data", "data:application/pdf;base64," + coded}},
      upload("scan.pdf", make_image_only_pdf()),
      upload("notes.md", "# Notes\nnot a PDF\n"),
      Json{{"name", "empty.pdf"}, {"data", ""}},
      upload("good.pdf", pdf),
  });
  auto [block, err] = read_capturing(docs);
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, block_of({{"good.pdf", "Real content"}}));
  // Only notes.md and empty.pdf are reported. The wrapped, unpadded and prefixed encodings and the
  // image-only scan add no part and write no line.
  EXPECT_EQ(err,
            "[loomwise] pdf extract failed for notes.md: not a readable PDF document\n"
            "[loomwise] pdf extract failed for empty.pdf: not a readable PDF document\n");

  // A single upload that is no PDF gives nothing, so that the library is asked instead.
  auto [none, line] = read_capturing(Json::array({upload("letter.docx", "PK\x03\x04 word file")}));
  // With no part produced, the reader returns nothing, not an empty block.
  EXPECT_FALSE(none);
  EXPECT_EQ(line, "[loomwise] pdf extract failed for letter.docx: not a readable PDF document\n");
}

// The limits, with an extractor that takes the decoded bytes for the document's text and
// counts its calls.
TEST(UploadedDocuments, LimitsPerDocumentAndInTotal) {
  const std::string e = "\xC3\xA9";  // two bytes in UTF-8
  auto repeat = [](std::string_view unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    const char* what;
    std::vector<std::string> texts;  // "!" stands for an upload whose extraction fails
    std::vector<std::string> taken;  // the text of each part, in order
    int extractions;
  };
  // The cases show a limit of 12,000 characters per document and 24,000 bytes in total. For
  // example, 12,000 + 8,000 leaves 4,000 for the third document, and 11,999 two-byte characters
  // use 23,998 bytes, so only "ab" of the next text fits.
  const Case cases[] = {
      {"three 15,000-character uploads",
       {repeat("a", 15000), repeat("b", 15000), "!"},
       {repeat("a", 12000), repeat("b", 12000)},
       2},
      {"12,000 two-byte characters fill the total",
       {repeat(e, 12000), repeat("b", 10)},
       {repeat(e, 12000)},
       1},
      {"after 20,000 characters at most 4,000 more",
       {repeat("a", 12000), repeat("b", 8000), repeat("c", 10000), repeat("d", 10)},
       {repeat("a", 12000), repeat("b", 8000), repeat("c", 4000)},
       3},
      {"the cut counts characters while the total counts bytes",
       {repeat(e, 11999), "abcdef"},
       {repeat(e, 11999), "ab"},
       2},
      {"failed and empty uploads take nothing",
       {"!", " \n\t ", repeat("a", 12000), repeat("b", 12000)},
       {repeat("a", 12000), repeat("b", 12000)},
       4},
      {"the text is collapsed before it is cut",
       {"  x  \n\n" + repeat("y ", 12000)},
       {"x" + repeat(" y", 5999) + " "},
       1},
  };
  for (const Case& c : cases) {
    int calls = 0;
    // A text of "!" makes the extractor fail, and any other bytes are returned as the text. The
    // size argument is ignored.
    PdfTextExtractor extract = [&](std::string_view bytes, size_t) -> Result<std::string> {
      ++calls;
      if (bytes == "!") return make_error("refused");
      return std::string(bytes);
    };
    Json docs = Json::array();
    for (size_t i = 0; i < c.texts.size(); ++i)
      docs.push_back(upload("d" + std::to_string(i), c.texts[i]));
    ::testing::internal::CaptureStderr();
    std::optional<std::string> block = read_uploaded_documents(docs, extract);
    ::testing::internal::GetCapturedStderr();
    std::vector<std::pair<std::string, std::string>> parts;
    // Failed or blank uploads produce no part but keep their index in the names, so the expected
    // names skip over those indices.
    size_t name = 0;
    for (const std::string& text : c.taken) {
      while (c.texts[name] == "!" || collapse_white_space(c.texts[name]).empty()) ++name;
      parts.emplace_back("d" + std::to_string(name++), text);
    }
    ASSERT_TRUE(block) << c.what;
    EXPECT_TRUE(*block == block_of(parts)) << c.what;
    // The call count shows that once the total is used up, later uploads are not extracted at all.
    EXPECT_EQ(calls, c.extractions) << c.what;
  }
}

}  // namespace
}  // namespace loomwise
