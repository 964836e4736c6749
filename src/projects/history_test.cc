#include "projects/history.h"

#include <gtest/gtest.h>

#include <string>

namespace loomwise {
namespace {

TEST(History, CommitHashRule) {
  for (const char* hash : {"0", "0123456789abcdef", "ABCDEF", "e83c5163316f89bfbde7d9ab23ca2e25604af290"})
    EXPECT_TRUE(is_valid_commit_hash(hash)) << hash;
  // Options, ref names and revision expressions never reach git.
  for (const char* hash : {"", "-h", "HEAD", "abc~1", "abc^", "abc:index.html", "abcg", " abc", "--output=x"})
    EXPECT_FALSE(is_valid_commit_hash(hash)) << hash;
}

TEST(History, CommitTime) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"1700000000", 1700000000},
      {"+42", 42},
      {"-42", -42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},  // overflow
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-1", 0},
      {"12x", 0},
      {" 12", 0},
      {"1.5", 0},
  };
  for (auto [text, want] : cases) EXPECT_EQ(parse_commit_time(text), want) << text;
}

TEST(History, ParsesLogLines) {
  std::vector<HistoryEntry> entries = parse_history(
      "aaa\t100\tfirst\r\n"
      "no tabs here\n"
      "one\ttab\n"
      "bbb\tnot-a-number\tsubject\twith\ttabs\n"
      "\n"
      "ccc\t300\t\n"
      "ddd\t400\tlast line without break\r");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].hash, "aaa");
  EXPECT_EQ(entries[0].ts, 100);
  EXPECT_EQ(entries[0].subject, "first");
  EXPECT_EQ(entries[1].ts, 0);
  EXPECT_EQ(entries[1].subject, "subject\twith\ttabs");
  EXPECT_EQ(entries[2].subject, "");
  // Only a "\r" before a "\n" belongs to the line break.
  EXPECT_EQ(entries[3].subject, "last line without break\r");
}

TEST(History, AnswerTemplate) {
  EXPECT_EQ(history_json({}), R"({"history":[]})");
  EXPECT_EQ(history_json({{"ab", -5, "say \"hi\""}, {"cd", 7, ""}}),
            R"({"history":[{"hash":"ab","ts":-5,"subject":"say \"hi\""},{"hash":"cd","ts":7,"subject":""}]})");
}

}  // namespace
}  // namespace loomwise
