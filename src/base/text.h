// Unicode text helpers on ICU, for UTF-8 text. "Character" means a Unicode scalar value
// throughout. Ill-formed UTF-8 is never an error here: each ill-formed sequence reads as
// one character U+FFFD (which is not white space, not alphabetic and not numeric).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace loomwise {

// The character at `pos`; `pos` moves behind it. U+FFFD for an ill-formed sequence
// (which is then passed over as a whole). `pos` must be below text.size().
char32_t next_char(std::string_view text, size_t& pos);

bool is_valid_utf8(std::string_view text);

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

// True when the texts are equal but for the case of ASCII letters (header names, hosts).
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// The small letter of an ASCII capital; every other byte as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True when the text is not empty and holds nothing but the ASCII digits 0-9.
bool is_ascii_digits(std::string_view text);

// Each byte as two small hex digits ("\x0f\xa0" becomes "0fa0").
std::string lower_hex(std::string_view bytes);

// True when the text holds no character but white space (also when it is empty).
bool is_blank(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Unicode's default full lower-case mapping (root locale), in which one character may
// become several ("İ" becomes "i" and a combining dot).
std::string to_lower(std::string_view text);

// True when the full lower-case mapping would change a character beyond ASCII (the
// Changes_When_Lowercased property), or when the text is not valid UTF-8. ASCII
// capitals are not looked at: callers that fold them themselves can then use the text
// as it is in place of to_lower(text).
bool lowering_changes_beyond_ascii(std::string_view text);

// The White_Space property: tab, line breaks, space, no-break space, the Unicode spaces.
bool is_white_space(char32_t c);
// The Alphabetic property.
bool is_alphabetic(char32_t c);
// The general categories Nd, Nl and No.
bool is_numeric(char32_t c);

// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);

// The pieces between runs of white space, joined with one " ": no white space at
// either end and no two spaces in a row.
std::string collapse_white_space(std::string_view text);

// The number of characters.
size_t count_chars(std::string_view text);

// The first `n` characters (all of the text when it is shorter); never cuts inside a
// character's bytes.
std::string_view take_chars(std::string_view text, size_t n);

}  // namespace loomwise
