#include "base/text.h"

#include <strings.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace loomwise {

namespace {

// The length of the run of ASCII bytes at the start of `text`, eight at a time.
size_t ascii_prefix(std::string_view text) {
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

// White_Space among the ASCII characters: tab, line feed, vertical tab, form feed,
// carriage return and space.
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// The length in bytes of the white-space character at `pos`, 0 when there is none.
size_t white_space_at(std::string_view text, size_t pos) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return is_ascii_space(c) ? 1 : 0;
  size_t end = pos;
  return is_white_space(next_char(text, end)) ? end - pos : 0;
}

}  // namespace

char32_t next_char(std::string_view text, size_t& pos) {
  unsigned char first = static_cast<unsigned char>(text[pos]);
  if (first < 0x80) {
    ++pos;
    return first;
  }
  int32_t i = static_cast<int32_t>(pos);
  const int32_t length = static_cast<int32_t>(text.size());
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
  pos = static_cast<size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool is_ascii(std::string_view text) { return ascii_prefix(text) == text.size(); }

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is_ascii_digit(c)) return false;
  return true;
}

std::string lower_hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xF];
  }
  return out;
}

bool is_blank(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t n = white_space_at(text, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      pos += ascii_prefix(text.substr(pos));
      continue;
    }
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    if (c < 0) return false;
    pos = static_cast<size_t>(i);
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = next_char(text, pos);
    if (c == U'\uFFFD' && text.substr(start, pos - start) != "\xEF\xBF\xBD") out += "\xEF\xBF\xBD";
    else out.append(text, start, pos - start);
  }
  return out;
}

namespace {

// Appends `piece`, which is ASCII, with its capitals made small, eight bytes at a time.
void append_ascii_lower(std::string& out, std::string_view piece) {
  const size_t from = out.size();
  out.append(piece);
  char* p = out.data() + from;
  size_t i = 0;
  for (; i + 8 <= piece.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // The top bit of each byte: at or above 'A', above 'Z', and not ASCII.
    const uint64_t low7 = w & 0x7F7F7F7F7F7F7F7FULL;
    const uint64_t from_a = low7 + 0x3F3F3F3F3F3F3F3FULL;  // 0x80 - 'A'
    const uint64_t past_z = low7 + 0x2525252525252525ULL;  // 0x80 - 'Z' - 1
    const uint64_t upper = from_a & ~past_z & ~w & 0x8080808080808080ULL;
    w ^= upper >> 2;  // 0x80 >> 2 is the 0x20 between a capital and its small letter
    std::memcpy(p + i, &w, 8);
  }
  for (; i < piece.size(); ++i)
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] - 'A' + 'a');
}

// Appends the full lower-case mapping of `piece` by ICU.
void append_icu_lower(std::string& out, std::string_view piece) {
  // ICU passes ill-formed sequences through unchanged; they become U+FFFD first so
  // that the result is always valid UTF-8.
  std::string valid = utf8_lossy(piece);
  const size_t from = out.size();
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) {
    out.resize(from);
    out += valid;
  }
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  // Only the stretches between ASCII white space that hold other characters go to
  // ICU. That gives the same result as mapping the whole text: the one context that
  // the root mapping looks at (a final sigma) never reaches across white space.
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t other = pos + ascii_prefix(text.substr(pos));
    if (other == text.size()) {
      append_ascii_lower(out, text.substr(pos));
      break;
    }
    size_t start = other;
    while (start > pos && !is_ascii_space(static_cast<unsigned char>(text[start - 1]))) --start;
    size_t end = other;
    while (end < text.size() && !is_ascii_space(static_cast<unsigned char>(text[end]))) ++end;
    append_ascii_lower(out, text.substr(pos, start - pos));
    append_icu_lower(out, text.substr(start, end - start));
    pos = end;
  }
  return out;
}

bool lowering_changes_beyond_ascii(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    pos += ascii_prefix(text.substr(pos));
    if (pos == text.size()) break;
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    if (c < 0 || u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED)) return true;
    pos = static_cast<size_t>(i);
  }
  return false;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return is_ascii_space(static_cast<unsigned char>(c));
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

bool is_numeric(char32_t c) {
  int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t n = white_space_at(text, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = text.size();
  while (end > start) {
    // The last character begins at the last byte that is no continuation byte.
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
      --begin;
    size_t after = begin;
    char32_t c = next_char(text, after);
    if (after != end || !is_white_space(c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (is_ascii_space(c)) {
        pending_space = !out.empty();
      } else {
        if (pending_space) out += ' ';
        pending_space = false;
        out += static_cast<char>(c);
      }
      ++pos;
      continue;
    }
    size_t start = pos;
    if (is_white_space(next_char(text, pos))) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text, start, pos - start);
    }
  }
  return out;
}

size_t count_chars(std::string_view text) {
  size_t count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    next_char(text, pos);
    ++count;
  }
  return count;
}

std::string_view take_chars(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t taken = 0; taken < n && pos < text.size(); ++taken) next_char(text, pos);
  return text.substr(0, pos);
}

}  // namespace loomwise
