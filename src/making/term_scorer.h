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
  // The automaton's cells point at each other: no copies (a move keeps them).
  TermScorer(const TermScorer&) = delete;
  TermScorer& operator=(const TermScorer&) = delete;
  TermScorer(TermScorer&&) = default;
  TermScorer& operator=(TermScorer&&) = default;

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
  // One transition: the target state's row of cells, the summed weights of the terms
  // that cannot overlap and end in the target or on its failure chain (simply added up
  // as a scan passes), with the top bit set when a term that can overlap ends there too,
  // and the target's number.
  struct Cell {
    const Cell* next;
    uint32_t gain;
    uint32_t state;
  };
  // One scan in progress: its state's row, the gains summed so far and, for the terms
  // that can overlap, their counts and where the next occurrence may begin.
  struct Scan {
    const Cell* row = nullptr;
    uint64_t gain = 0;
    std::vector<uint64_t> count;
    std::vector<size_t> free_from;
  };

  void build();
  void reset(Scan& scan) const;
  void feed(Scan& scan, const unsigned char* bytes, size_t from, size_t to) const;
  // Counts the terms that can overlap and end at position `i` in `state`.
  void record(Scan& scan, uint32_t state, size_t i) const;
  uint64_t total(const Scan& scan) const;
  void score4(const std::string_view* texts, uint64_t* scores, Scan* scans) const;
  uint64_t score_by_search(std::string_view lowered) const;

  std::vector<Term> terms_;
  // The automaton; not built when it would be too large, which only a very long
  // request makes: then each term is searched for on its own.
  bool automaton_ = false;
  // Per byte: the offset in bytes of its class's cell in a row. Capitals share their
  // small letter's class; bytes that occur in no term share class 0.
  uint16_t cell_offset_[256] = {};
  std::vector<Cell> cells_;  // one row of a power of two of cells per state
  std::vector<int32_t> term_at_;      // per state: the term that ends in it, or -1
  std::vector<int32_t> output_link_;  // per state: nearest state on its failure chain with a term
};

}  // namespace loomwise
