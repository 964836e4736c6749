#include "making/term_scorer.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_map>

namespace loomwise {

namespace {

// Beyond this many cells (16 bytes each) the terms are searched for one by one.
constexpr size_t MAX_CELLS = size_t{1} << 20;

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
  uint8_t class_of[256] = {};
  uint32_t classes = 1;
  size_t total_length = 0;
  uint64_t total_weight = 0;
  for (const Term& term : terms_) {
    total_length += term.text.size();
    total_weight += term.weight;
    for (char c : term.text) {
      unsigned char b = static_cast<unsigned char>(c);
      if (class_of[b] == 0) class_of[b] = static_cast<uint8_t>(classes++);
    }
  }
  for (int c = 'A'; c <= 'Z'; ++c) class_of[c] = class_of[c - 'A' + 'a'];
  size_t width = 1;
  while (width < classes) width *= 2;
  if ((total_length + 1) * width > MAX_CELLS || total_weight >= OVERLAP_FLAG) return;

  // The trie; next[state * width + class] is the target state or -1.
  std::vector<int32_t> next(width, -1);
  term_at_.assign(1, -1);
  for (size_t k = 0; k < terms_.size(); ++k) {
    int32_t state = 0;
    for (char c : terms_[k].text) {
      const size_t cell = static_cast<size_t>(state) * width + class_of[static_cast<unsigned char>(c)];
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
  cells_.resize(next.size());
  for (size_t cell = 0; cell < next.size(); ++cell) {
    const auto to = static_cast<size_t>(next[cell]);
    cells_[cell] = Cell{&cells_[to * width], gain[to] | (flagged[to] ? OVERLAP_FLAG : 0),
                        static_cast<uint32_t>(to)};
  }
  for (size_t b = 0; b < 256; ++b) cell_offset_[b] = static_cast<uint16_t>(class_of[b] * sizeof(Cell));
  automaton_ = true;
}

void TermScorer::reset(Scan& scan) const {
  scan.row = cells_.data();
  scan.gain = 0;
  scan.count.assign(terms_.size(), 0);
  scan.free_from.assign(terms_.size(), 0);
}

void TermScorer::record(Scan& scan, uint32_t state, size_t i) const {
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

namespace {

template <typename Cell>
const Cell& cell_at(const Cell* row, uint16_t offset) {
  return *reinterpret_cast<const Cell*>(reinterpret_cast<const char*>(row) + offset);
}

}  // namespace

void TermScorer::feed(Scan& scan, const unsigned char* bytes, size_t from, size_t to) const {
  for (size_t i = from; i < to; ++i) {
    const Cell& cell = cell_at(scan.row, cell_offset_[bytes[i]]);
    scan.row = cell.next;
    scan.gain += cell.gain & ~OVERLAP_FLAG;
    if (cell.gain & OVERLAP_FLAG) record(scan, cell.state, i);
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
  const Cell *r0 = cells_.data(), *r1 = r0, *r2 = r0, *r3 = r0;
  uint64_t g0 = 0, g1 = 0, g2 = 0, g3 = 0;
  for (size_t i = 0; i < common; ++i) {
    // The next row is one load from the current one: nothing else lies on the chain.
    const Cell& c0 = cell_at(r0, cell_offset_[b[0][i]]);
    const Cell& c1 = cell_at(r1, cell_offset_[b[1][i]]);
    const Cell& c2 = cell_at(r2, cell_offset_[b[2][i]]);
    const Cell& c3 = cell_at(r3, cell_offset_[b[3][i]]);
    r0 = c0.next;
    r1 = c1.next;
    r2 = c2.next;
    r3 = c3.next;
    g0 += c0.gain & ~OVERLAP_FLAG;
    g1 += c1.gain & ~OVERLAP_FLAG;
    g2 += c2.gain & ~OVERLAP_FLAG;
    g3 += c3.gain & ~OVERLAP_FLAG;
    if ((c0.gain | c1.gain | c2.gain | c3.gain) & OVERLAP_FLAG) {
      const Cell* c[4] = {&c0, &c1, &c2, &c3};
      for (int l = 0; l < 4; ++l)
        if (c[l]->gain & OVERLAP_FLAG) record(scans[l], c[l]->state, i);
    }
  }
  const Cell* r[4] = {r0, r1, r2, r3};
  const uint64_t g[4] = {g0, g1, g2, g3};
  for (int l = 0; l < 4; ++l) {
    scans[l].row = r[l];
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
