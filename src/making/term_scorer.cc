#include "making/term_scorer.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_map>

namespace loomwise {

namespace {

// Beyond this many cells (8 bytes each) the terms are searched for one by one.
constexpr size_t MAX_CELLS = size_t{1} << 21;

// In a gain: a term that can overlap ends in the target state.
constexpr uint32_t OVERLAP_FLAG = uint32_t{1} << 31;

unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Whether a proper prefix of `term` is also its suffix, which is what lets two of its
// occurrences overlap.
bool has_border(std::string_view term) {
  // The longest border of each prefix, as in Knuth-Morris-Pratt.
  std::vector<size_t> border(term.size(), 0);
  for (size_t i = 1; i < term.size(); ++i) {
    size_t k = border[i - 1];
    while (k > 0 && term[i] != term[k]) k = border[k - 1];
    border[i] = term[i] == term[k] ? k + 1 : 0;
  }
  return !term.empty() && border.back() > 0;
}

}  // namespace

TermScorer::TermScorer(const std::vector<std::string>& terms) {
  std::unordered_map<std::string, size_t> index;  // term -> its place in terms_
  for (const std::string& given : terms) {
    if (given.empty()) continue;
    std::string term = given;
    for (char& c : term) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
    auto [it, added] = index.emplace(term, terms_.size());
    if (added) terms_.push_back(Term{std::move(term), 1, false});
    else ++terms_[it->second].weight;
  }
  for (Term& term : terms_) term.can_overlap = has_border(term.text);
  if (!terms_.empty()) build();
}

void TermScorer::build() {
  // Byte classes: one per byte that occurs in a term, class 0 for every other byte.
  uint32_t classes = 1;
  size_t total_length = 0;
  uint64_t total_weight = 0;
  for (const Term& term : terms_) {
    total_length += term.text.size();
    total_weight += term.weight;
    for (char c : term.text) {
      unsigned char b = static_cast<unsigned char>(c);
      if (class_of_[b] == 0) class_of_[b] = static_cast<uint8_t>(classes++);
    }
  }
  for (int c = 'A'; c <= 'Z'; ++c) class_of_[c] = class_of_[c - 'A' + 'a'];
  // A power of two of cells per state, so that a shift finds a state's first cell.
  while ((1u << class_bits_) < classes) ++class_bits_;
  const size_t width = size_t{1} << class_bits_;
  if ((total_length + 1) * width > MAX_CELLS || total_weight >= OVERLAP_FLAG) return;

  // The trie; next[state * width + class] is the target state or -1.
  std::vector<int32_t> next(width, -1);
  term_at_.assign(1, -1);
  for (size_t k = 0; k < terms_.size(); ++k) {
    int32_t state = 0;
    for (char c : terms_[k].text) {
      const size_t cell = static_cast<size_t>(state) * width + class_of_[static_cast<unsigned char>(c)];
      if (next[cell] < 0) {
        next[cell] = static_cast<int32_t>(term_at_.size());
        term_at_.push_back(-1);
        next.resize(next.size() + width, -1);
      }
      state = next[cell];
    }
    term_at_[static_cast<size_t>(state)] = static_cast<int32_t>(k);
  }

  // Failure links, breadth first, completing the transitions.
  const size_t states = term_at_.size();
  std::vector<int32_t> fail(states, 0);
  output_link_.assign(states, -1);
  std::vector<int32_t> order;  // states in breadth-first order
  std::deque<int32_t> queue;
  for (size_t c = 0; c < width; ++c) {
    if (next[c] < 0) next[c] = 0;
    else queue.push_back(next[c]);
  }
  while (!queue.empty()) {
    const int32_t state = queue.front();
    queue.pop_front();
    order.push_back(state);
    const size_t base = static_cast<size_t>(state) * width;
    const size_t fail_base = static_cast<size_t>(fail[static_cast<size_t>(state)]) * width;
    for (size_t c = 0; c < width; ++c) {
      const int32_t via_fail = next[fail_base + c];
      int32_t& to = next[base + c];
      if (to < 0) {
        to = via_fail;
      } else {
        const auto t = static_cast<size_t>(to);
        fail[t] = via_fail;
        output_link_[t] = term_at_[static_cast<size_t>(via_fail)] >= 0
                              ? via_fail
                              : output_link_[static_cast<size_t>(via_fail)];
        queue.push_back(to);
      }
    }
  }

  // What reaching each state yields: the weights of the terms that cannot overlap
  // ending there, and whether one that can does.
  std::vector<uint32_t> gain(states, 0);
  std::vector<bool> flagged(states, false);
  for (size_t state = 0; state < states; ++state) {
    for (int32_t s = term_at_[state] >= 0 ? static_cast<int32_t>(state) : output_link_[state]; s >= 0;
         s = output_link_[static_cast<size_t>(s)]) {
      const Term& term = terms_[static_cast<size_t>(term_at_[static_cast<size_t>(s)])];
      if (term.can_overlap) flagged[state] = true;
      else gain[state] += static_cast<uint32_t>(term.weight);
    }
  }
  step_.resize(next.size());
  gain_.resize(next.size());
  for (size_t cell = 0; cell < next.size(); ++cell) {
    const auto to = static_cast<size_t>(next[cell]);
    step_[cell] = static_cast<uint32_t>(to << class_bits_);
    gain_[cell] = gain[to] | (flagged[to] ? OVERLAP_FLAG : 0);
  }
  automaton_ = true;
}

void TermScorer::reset(Scan& scan) const {
  scan.step = 0;
  scan.gain = 0;
  scan.count.assign(terms_.size(), 0);
  scan.free_from.assign(terms_.size(), 0);
}

void TermScorer::record(Scan& scan, size_t i) const {
  const size_t state = scan.step >> class_bits_;
  for (int32_t s = term_at_[state] >= 0 ? static_cast<int32_t>(state) : output_link_[state]; s >= 0;
       s = output_link_[static_cast<size_t>(s)]) {
    const auto k = static_cast<size_t>(term_at_[static_cast<size_t>(s)]);
    if (!terms_[k].can_overlap) continue;  // counted through the gains
    const size_t start = i + 1 - terms_[k].text.size();
    if (start >= scan.free_from[k]) {
      ++scan.count[k];
      scan.free_from[k] = i + 1;
    }
  }
}

void TermScorer::feed(Scan& scan, const unsigned char* bytes, size_t from, size_t to) const {
  for (size_t i = from; i < to; ++i) {
    const size_t cell = scan.step + class_of_[bytes[i]];
    const uint32_t gain = gain_[cell];
    scan.gain += gain & ~OVERLAP_FLAG;
    scan.step = step_[cell];
    if (gain & OVERLAP_FLAG) record(scan, i);
  }
}

uint64_t TermScorer::total(const Scan& scan) const {
  uint64_t score = scan.gain;
  for (size_t k = 0; k < terms_.size(); ++k) score += terms_[k].weight * scan.count[k];
  return score;
}

uint64_t TermScorer::score(std::string_view lowered) const {
  if (terms_.empty()) return 0;
  if (!automaton_) return score_by_search(lowered);
  Scan scan;
  reset(scan);
  feed(scan, reinterpret_cast<const unsigned char*>(lowered.data()), 0, lowered.size());
  return total(scan);
}

void TermScorer::score4(const std::string_view* texts, uint64_t* scores, Scan* scans) const {
  // Four independent scans in one loop: each step depends on the one before it, so
  // interleaving keeps the processor busy while a lookup is under way.
  const unsigned char* b[4];
  size_t common = SIZE_MAX;
  for (int l = 0; l < 4; ++l) {
    reset(scans[l]);
    b[l] = reinterpret_cast<const unsigned char*>(texts[l].data());
    common = std::min(common, texts[l].size());
  }
  const uint32_t* step = step_.data();
  const uint32_t* gain = gain_.data();
  uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  uint64_t g0 = 0, g1 = 0, g2 = 0, g3 = 0;
  for (size_t i = 0; i < common; ++i) {
    const size_t c0 = s0 + class_of_[b[0][i]];
    const size_t c1 = s1 + class_of_[b[1][i]];
    const size_t c2 = s2 + class_of_[b[2][i]];
    const size_t c3 = s3 + class_of_[b[3][i]];
    s0 = step[c0];
    s1 = step[c1];
    s2 = step[c2];
    s3 = step[c3];
    const uint32_t a0 = gain[c0], a1 = gain[c1], a2 = gain[c2], a3 = gain[c3];
    g0 += a0 & ~OVERLAP_FLAG;
    g1 += a1 & ~OVERLAP_FLAG;
    g2 += a2 & ~OVERLAP_FLAG;
    g3 += a3 & ~OVERLAP_FLAG;
    if ((a0 | a1 | a2 | a3) & OVERLAP_FLAG) {
      const uint32_t a[4] = {a0, a1, a2, a3};
      scans[0].step = s0;
      scans[1].step = s1;
      scans[2].step = s2;
      scans[3].step = s3;
      for (int l = 0; l < 4; ++l)
        if (a[l] & OVERLAP_FLAG) record(scans[l], i);
    }
  }
  const uint32_t s[4] = {s0, s1, s2, s3};
  const uint64_t g[4] = {g0, g1, g2, g3};
  for (int l = 0; l < 4; ++l) {
    scans[l].step = s[l];
    scans[l].gain = g[l];
    feed(scans[l], b[l], common, texts[l].size());
    scores[l] = total(scans[l]);
  }
}

void TermScorer::score_all(const std::vector<std::string_view>& texts,
                           std::vector<uint64_t>& scores) const {
  scores.assign(texts.size(), 0);
  if (terms_.empty()) return;
  if (!automaton_) {
    for (size_t i = 0; i < texts.size(); ++i) scores[i] = score_by_search(texts[i]);
    return;
  }
  Scan scans[4];
  size_t i = 0;
  for (; i + 4 <= texts.size(); i += 4) score4(&texts[i], &scores[i], scans);
  if (i + 1 < texts.size()) {
    // Two or three left: scanned together with copies of the last, whose scores are
    // dropped.
    std::string_view group[4];
    uint64_t results[4];
    for (size_t l = 0; l < 4; ++l) group[l] = texts[std::min(i + l, texts.size() - 1)];
    score4(group, results, scans);
    for (size_t l = 0; i + l < texts.size(); ++l) scores[i + l] = results[l];
    return;
  }
  for (; i < texts.size(); ++i) scores[i] = score(texts[i]);
}

uint64_t TermScorer::score_by_search(std::string_view lowered) const {
  std::string folded(lowered);
  for (char& c : folded) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
  uint64_t score = 0;
  for (const Term& term : terms_) {
    uint64_t count = 0;
    for (size_t at = folded.find(term.text); at != std::string::npos;
         at = folded.find(term.text, at + term.text.size()))
      ++count;
    score += term.weight * count;
  }
  return score;
}

}  // namespace loomwise
