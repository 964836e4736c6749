#include "projects/zip_writer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "support/hex.h"

namespace loomwise {
namespace {

using testing::hex;

std::string unhex(std::string_view text) {
  std::string out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string le32(uint32_t v) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  return out;
}

// Runs `build` on a writer over an in-memory file and returns the file's bytes.
std::string archive_of(const std::function<void(ZipWriter&)>& build) {
  UniqueFd fd(::memfd_create("zip", MFD_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  ZipWriter zip(fd.get());
  build(zip);
  off_t end = ::lseek(fd.get(), 0, SEEK_END);
  std::string bytes(static_cast<size_t>(end), '\0');
  EXPECT_EQ(::pread(fd.get(), bytes.data(), bytes.size(), 0), end);
  EXPECT_EQ(zip.size(), bytes.size());
  return bytes;
}

TEST(ZipWriter, TwoEntryArchiveHasEveryFieldInPlace) {
  std::string bytes = archive_of([](ZipWriter& zip) {
    // "hi" in two pieces: the checksum runs over the pieces.
    ASSERT_TRUE(zip.begin_entry("a.txt"));
    ASSERT_TRUE(zip.write_data("h"));
    ASSERT_TRUE(zip.write_data("i"));
    ASSERT_TRUE(zip.end_entry());
    ASSERT_TRUE(zip.add("d/e", ""));
    ASSERT_TRUE(zip.finish());
  });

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
  EXPECT_EQ(hex(bytes), hex(expected));
}

TEST(ZipWriter, EmptyArchiveIsTheEndRecordAlone) {
  std::string bytes = archive_of([](ZipWriter& zip) { ASSERT_TRUE(zip.finish()); });
  EXPECT_EQ(hex(bytes), "504b0506000000000000000000000000000000000000");
}

// An entry larger than the writer's buffer: its header has gone to the file before the
// entry ends and is rewritten in place; the entries after it land where the central
// directory says.
TEST(ZipWriter, HeaderOfAnEntryLargerThanTheBufferIsRewrittenInPlace) {
  std::string big;
  for (size_t i = 0; i < (3u << 20) + 12345; ++i) big.push_back(static_cast<char>(i * 7 % 251));
  std::string bytes = archive_of([&](ZipWriter& zip) {
    ASSERT_TRUE(zip.begin_entry("big"));
    std::string_view rest = big;
    for (size_t piece : {600u << 10, 600u << 10, 2u << 20}) {
      ASSERT_TRUE(zip.write_data(rest.substr(0, piece)));
      rest.remove_prefix(std::min(piece, rest.size()));
    }
    ASSERT_TRUE(zip.write_data(rest));
    ASSERT_TRUE(zip.end_entry());
    ASSERT_TRUE(zip.add("small", "x"));
    ASSERT_TRUE(zip.finish());
  });
  const uint32_t n = static_cast<uint32_t>(big.size());
  EXPECT_EQ(hex(bytes.substr(14, 12)), hex(le32(zip_crc32(big)) + le32(n) + le32(n)));
  EXPECT_EQ(bytes.substr(30, 3), "big");
  EXPECT_TRUE(bytes.substr(33, big.size()) == big);
  const size_t small_at = 33 + big.size();
  EXPECT_EQ(hex(bytes.substr(small_at, 4)), "504b0304");
  EXPECT_EQ(bytes.substr(small_at + 30, 6), "smallx");
  const size_t cd_at = small_at + 36;
  const std::string end = bytes.substr(bytes.size() - 22);
  EXPECT_EQ(hex(end.substr(8, 4)), "02000200");
  EXPECT_EQ(hex(end.substr(16, 4)), hex(le32(static_cast<uint32_t>(cd_at))));
  // The second central header (after the first, 46 + 3 bytes) points at "small".
  EXPECT_EQ(hex(bytes.substr(cd_at + 49 + 42, 4)), hex(le32(static_cast<uint32_t>(small_at))));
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
    std::string bytes = archive_of([&](ZipWriter& zip) {
      ASSERT_TRUE(zip.add(c.name, "x"));
      ASSERT_TRUE(zip.finish());
    });
    size_t central = 30 + c.name.size() + 1;
    EXPECT_EQ(hex(bytes.substr(6, 2)), c.flags) << c.name;
    EXPECT_EQ(hex(bytes.substr(central + 8, 2)), c.flags) << c.name;
  }
}

TEST(ZipWriter, Crc32KnownAnswers) {
  EXPECT_EQ(zip_crc32(""), 0u);
  EXPECT_EQ(zip_crc32("123456789"), 0xCBF43926u);
}

TEST(ZipWriter, RefusesWhatItsFieldsCannotHold) {
  std::string bytes = archive_of([](ZipWriter& zip) {
    for (size_t i = 0; i < ZIP_MAX_ENTRIES; ++i) ASSERT_TRUE(zip.add("f", ""));
    Status over = zip.begin_entry("g");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "too many files for one archive (more than 65535 entries)");
    ASSERT_TRUE(zip.finish());
  });
  EXPECT_EQ(hex(bytes.substr(bytes.size() - 14, 4)), "ffffffff");  // both counts 65,535

  archive_of([](ZipWriter& zip) {
    EXPECT_FALSE(zip.begin_entry(std::string(0x10000, 'n')));
    EXPECT_TRUE(zip.add(std::string(0xFFFF, 'n'), ""));
    EXPECT_TRUE(zip.finish());
  });
}

}  // namespace
}  // namespace loomwise
