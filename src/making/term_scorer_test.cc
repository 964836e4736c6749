#include "making/term_scorer.h"

#include <gtest/gtest.h>

#include <random>

namespace loomwise {
namespace {

// The rule itself: per listed term, occurrences found left to right, each search going
// on behind the previous match.
uint64_t reference_score(std::string_view text, const std::vector<std::string>& terms) {
  uint64_t score = 0;
  for (const std::string& term : terms)
    for (size_t at = text.find(term); at != std::string_view::npos; at = text.find(term, at + term.size()))
      ++score;
  return score;
}

TEST(TermScorer, MatchesTheRuleOnEveryPath) {
  // Terms that can overlap themselves or each other, inside longer words, repeated.
  const std::vector<std::string> terms = {"aaa", "that", "abab", "art", "start", "tart", "ba",
                                          "art", "café", "aba"};
  std::vector<std::string> many = terms;  // enough terms to make the automaton too large
  for (int i = 0; i < 20000; ++i) many.push_back("zq" + std::to_string(i) + "xq");

  std::mt19937 rng(7);
  const std::string_view pieces[] = {"a", "b", "t", "art", "start", "that", "hat", " ", "café", "s"};
  std::vector<std::string> texts;
  for (int n = 0; n < 23; ++n) {  // 23: groups of four and a remainder of three
    std::string text;
    const size_t length = rng() % 300;
    while (text.size() < length) text += pieces[rng() % std::size(pieces)];
    texts.push_back(text);
  }
  texts.push_back("");
  texts.push_back("aaaaaa thathathat ababab startart");

  const std::vector<std::string>* lists[] = {&terms, &many};
  for (const std::vector<std::string>* list : lists) {
    TermScorer scorer(*list);
    std::vector<std::string_view> views(texts.begin(), texts.end());
    std::vector<uint64_t> scores;
    scorer.score_all(views, scores);
    ASSERT_EQ(scores.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      const uint64_t expected = reference_score(texts[i], *list);
      EXPECT_EQ(scorer.score(texts[i]), expected) << texts[i];
      EXPECT_EQ(scores[i], expected) << texts[i];
    }
    // Two left over after the groups of four.
    views.resize(6);
    scorer.score_all(views, scores);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(scores[i], reference_score(texts[i], *list)) << i;
  }
}

TEST(TermScorer, FoldsAsciiCapitalsOnly) {
  TermScorer scorer({"café", "bakery"});
  EXPECT_EQ(scorer.score("BAKERY Café CAFé"), 3u);
  EXPECT_EQ(scorer.score("CAFÉ"), 0u);  // "É" is the caller's to lower-case
  EXPECT_TRUE(TermScorer({}).empty());
  EXPECT_EQ(TermScorer({""}).score("anything"), 0u);
}

}  // namespace
}  // namespace loomwise
