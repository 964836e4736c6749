/*
 * Tests write_pieces_atomic in a scratch directory that mkdtemp creates and the ScratchDir
 * destructor removes. A list of pieces far longer than one gathered write takes must replace
 * earlier content whole. A write whose final rename fails must leave no temporary file beside the
 * target.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"

namespace loomwise {
namespace {

struct ScratchDir {
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "lw-pieces-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(WritePiecesAtomic, WritesMorePiecesThanOneGatheredWriteTakes) {
  ScratchDir dir;
  std::vector<std::string> storage;
  // There are 3 * IOV_MAX + 7 pieces, and every fifth one is empty, so the write must be split
  // several times and must also cope with empty pieces.
  for (int i = 0; i < 3 * IOV_MAX + 7; ++i) storage.push_back(i % 5 == 0 ? "" : std::to_string(i));
  std::vector<std::string_view> pieces(storage.begin(), storage.end());
  std::string joined;
  for (const std::string& s : storage) joined += s;

  fs::path target = dir.path / "out.bin";
  ASSERT_TRUE(write_file_atomic(target, "old content"));
  ASSERT_TRUE(write_pieces_atomic(target, pieces));
  EXPECT_EQ(read_file(target), joined);
  // Only out.bin remains, which shows the temporary file was renamed into place rather than left
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(WritePiecesAtomic, FailureLeavesNothingUnderTheName) {
  ScratchDir dir;
  fs::create_directory(dir.path / "taken");  // a directory in the way of the rename
  const std::string_view pieces[] = {"a", "b"};
  Status written = write_pieces_atomic(dir.path / "taken", pieces);
  ASSERT_FALSE(written);
  // The error text is the system's message for renaming a file over a directory.
  EXPECT_EQ(written.error(), "Is a directory");
  EXPECT_TRUE(fs::is_empty(dir.path / "taken"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace loomwise
