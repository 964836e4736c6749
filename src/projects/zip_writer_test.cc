#include "projects/zip_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace loomwise {
namespace {

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(ZipWriter, TwoEntryArchiveHasEveryFieldInPlace) {
  const ZipEntry entries[] = {{"a.txt", "hi"}, {"d/e", ""}};
  Result<ZipArchive> archive = build_zip(entries);
  ASSERT_TRUE(archive) << archive.error();

  const std::string expected = unhex(
      // local header of "a.txt" at offset 0: signature, version 20, flags 0, stored,
      // time 0, date 1980-01-01, CRC-32 of "hi", sizes 2 and 2, name length 5, extra 0
      "504b0304 1400 0000 0000 0000 2100 ac2a93d8 02000000 02000000 0500 0000"
      "612e747874 6869"
      // local header of the empty "d/e" at offset 37: CRC-32 0, sizes 0
      "504b0304 1400 0000 0000 0000 2100 00000000 00000000 00000000 0300 0000"
      "642f65"
      // central directory header of "a.txt": made by 20, needs 20, ..., offset 0
      "504b0102 1400 1400 0000 0000 0000 2100 ac2a93d8 02000000 02000000 0500"
      "0000 0000 0000 0000 00000000 00000000 612e747874"
      // central directory header of "d/e", local header at offset 37 (0x25)
      "504b0102 1400 1400 0000 0000 0000 2100 00000000 00000000 00000000 0300"
      "0000 0000 0000 0000 00000000 25000000 642f65"
      // end record: disk 0, disk 0, 2 entries, 2 entries, directory of 100 bytes at 70
      "504b0506 0000 0000 0200 0200 64000000 46000000 0000");

  EXPECT_EQ(hex(archive->bytes()), hex(expected));
  EXPECT_EQ(archive->size(), expected.size());
  std::string joined;
  for (std::string_view piece : archive->pieces()) joined.append(piece);
  EXPECT_EQ(hex(joined), hex(expected));
}

TEST(ZipWriter, EmptyArchiveIsTheEndRecordAlone) {
  Result<ZipArchive> archive = build_zip({});
  ASSERT_TRUE(archive);
  EXPECT_EQ(hex(archive->bytes()), "504b0506000000000000000000000000000000000000");
}

TEST(ZipWriter, MarksNonAsciiNamesAsUtf8) {
  struct Case {
    std::string name;
    std::string flags;  // the two flag bytes of both headers
  };
  const Case cases[] = {
      {"index.html", "0000"},
      {"caf\xC3\xA9.html", "0008"},
      {"\xEF\xBF\xBD", "0008"},
  };
  for (const Case& c : cases) {
    const ZipEntry entries[] = {{c.name, "x"}};
    Result<ZipArchive> archive = build_zip(entries);
    ASSERT_TRUE(archive) << c.name;
    std::string bytes = archive->bytes();
    size_t central = 30 + c.name.size() + 1;
    EXPECT_EQ(hex(bytes.substr(6, 2)), c.flags) << c.name;
    EXPECT_EQ(hex(bytes.substr(central + 8, 2)), c.flags) << c.name;
  }
}

TEST(ZipWriter, Crc32KnownAnswers) {
  EXPECT_EQ(zip_crc32(""), 0u);
  EXPECT_EQ(zip_crc32("123456789"), 0xCBF43926u);
}

TEST(ZipWriter, RefusesMoreEntriesThanTheEndRecordCounts) {
  std::vector<ZipEntry> entries(ZIP_MAX_ENTRIES, ZipEntry{"f", ""});
  Result<ZipArchive> full = build_zip(entries);
  ASSERT_TRUE(full) << full.error();
  std::string bytes = full->bytes();
  std::string end = bytes.substr(bytes.size() - 22);
  EXPECT_EQ(hex(end.substr(8, 4)), "ffffffff");  // both entry counts 65,535

  entries.push_back({"g", ""});
  Result<ZipArchive> over = build_zip(entries);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "too many files for one archive (65536 entries, at most 65535)");
}

TEST(ZipWriter, RefusesANameBeyondItsLengthField) {
  std::string name(0x10000, 'n');
  const ZipEntry entries[] = {{name, ""}};
  EXPECT_FALSE(build_zip(entries));
  name.pop_back();
  const ZipEntry fits[] = {{name, ""}};
  EXPECT_TRUE(build_zip(fits));
}

}  // namespace
}  // namespace loomwise
