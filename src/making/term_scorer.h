// Counting query-term occurrences in passage windows: every term at once, in one pass
// over the text (an Aho-Corasick automaton over byte classes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace loomwise {

class TermScorer {
 public:
  // `terms` are lower-cased; a term listed twice weighs twice. Empty terms are ignored.
  explicit TermScorer(const std::vector<std::string>& terms);

  bool empty() const { return terms_.empty(); }

  // The sum over the terms of weight times the occurrences of the term in `lowered`,
  // each term counted left to right without overlap. ASCII capitals in `lowered`
  // count as their small letters, so a window of ASCII text needs no lower-casing.
  uint64_t score(std::string_view lowered) const;

  // score() of several texts: scores[i] for texts[i]. Faster than one by one, since
  // the scans of four texts run interleaved.
  void score_all(const std::vector<std::string_view>& texts, std::vector<uint64_t>& scores) const;

 private:
  struct Term {
    std::string text;
    uint64_t weight = 1;
    // Whether two occurrences can overlap ("aaa" in "aaaa", "that" in "thathat"): only
    // then does counting without overlap differ from counting every occurrence.
    bool can_overlap = false;
  };
  // One scan in progress: its state, the gains summed so far and, for the terms that
  // can overlap, their counts and where the next occurrence may begin.
  struct Scan {
    uint32_t step = 0;
    uint64_t gain = 0;
    std::vector<uint64_t> count;
    std::vector<size_t> free_from;
  };

  void build();
  void reset(Scan& scan) const;
  void feed(Scan& scan, const unsigned char* bytes, size_t from, size_t to) const;
  // Counts the overlapping-capable terms that end at position `i` in `scan`'s state.
  void record(Scan& scan, size_t i) const;
  uint64_t total(const Scan& scan) const;
  void score4(const std::string_view* texts, uint64_t* scores, Scan* scans) const;
  uint64_t score_by_search(std::string_view lowered) const;

  std::vector<Term> terms_;
  // The automaton; not built when it would be too large, which only a very long
  // request makes: then each term is searched for on its own.
  bool automaton_ = false;
  uint8_t class_of_[256] = {};  // byte -> class; capitals share their small letter's
  uint32_t class_bits_ = 0;     // a state has 1 << class_bits_ cells
  // Per cell (a state's first cell plus a byte's class): the target's first cell; and
  // the summed weights of the terms that cannot overlap and end in the target or on its
  // failure chain (simply added up as the scan passes), with the top bit set when a
  // term that can overlap ends there too.
  std::vector<uint32_t> step_;
  std::vector<uint32_t> gain_;
  std::vector<int32_t> term_at_;      // per state: the term that ends in it, or -1
  std::vector<int32_t> output_link_;  // per state: nearest state on its failure chain with a term
};

}  // namespace loomwise
