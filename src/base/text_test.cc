/*
 * Tests the text helpers against fixed cases: full lower-casing, with a check that mapping pieces
 * apart matches ICU's whole-text mapping, character properties, trimming and collapsing white
 * space, counting and cutting characters, UTF-8 validity and lossy repair, digits and hex.
 */
#include "base/text.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace loomwise {
namespace {

TEST(Text, LowerCaseIsTheFullMapping) {
  EXPECT_EQ(to_lower("Hello WORLD 42"), "hello world 42");
  // In "ΣΑΣ" the last sigma ends a word and becomes ς while the first becomes σ; this needs the
  // context that to_lower keeps within a stretch without ASCII white space.
  EXPECT_EQ(to_lower("CAFÉ Ärger ΣΑΣ"), "café ärger σας");  // final sigma
  EXPECT_EQ(to_lower("İ"), "i\xcc\x87");                    // one character becomes two
  EXPECT_EQ(to_lower("ẞ"), "ß");
  EXPECT_EQ(to_lower("A\xff" "B"), "a\xef\xbf\xbd" "b");     // ill-formed stays valid

  // Pieces are mapped apart where that cannot change the result; compare with ICU
  // mapping each text whole.
  const std::string_view texts[] = {
      "ΟΔΟΣ ΟΔΟΣ.\nΣ ΑΣ\tAΣ ΣA", "Ünïcode MIXED with ASCII runs İstanbul",
      "plain ascii only", "ÉCOLE\u00a0ÉTÉ  ÇA", "x\u2028Σ\u2028y", "ΑΣ'Σ ΑΣ.",
  };
  // Each text is lowered whole by ICU in the root locale and compared with to_lower, which splits
  // only at ASCII white space; the texts put sigmas next to punctuation and next to U+00A0 and
  // U+2028, which it does not split at.
  for (std::string_view text : texts) {
    std::string whole;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(whole);
    EXPECT_EQ(to_lower(text), whole) << text;
  }
}

TEST(Text, WhatLowerCasingWouldChange) {
  EXPECT_FALSE(lowering_changes_beyond_ascii("ASCII Capitals are folded elsewhere"));
  // Accented small letters, ß and the ﬁ ligature do not change when lowercased, so only capitals
  // beyond ASCII or ill-formed bytes report true.
  EXPECT_FALSE(lowering_changes_beyond_ascii("déjà vu, Größe, ﬁ"));
  EXPECT_TRUE(lowering_changes_beyond_ascii("an École"));
  EXPECT_TRUE(lowering_changes_beyond_ascii("WOR\u212A"));  // Kelvin sign becomes "k"
  EXPECT_TRUE(lowering_changes_beyond_ascii("bad \xff"));
  EXPECT_TRUE(is_ascii("plain"));
  EXPECT_FALSE(is_ascii("plain text, then é"));
  EXPECT_TRUE(is_blank(" \t\u3000\n"));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank("  .  "));
}

TEST(Text, CharacterProperties) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2003', U'\u2028', U'\u202f', U'\u3000'})
    EXPECT_TRUE(is_white_space(c)) << static_cast<uint32_t>(c);
  // The zero width space and the byte order mark lack White_Space, and U+001C falls outside the
  // 0x09 to 0x0D range that counts among the ASCII controls.
  for (char32_t c : {U'a', U'\u200b', U'\ufeff', U'\x1c', U'_'})
    EXPECT_FALSE(is_white_space(c)) << static_cast<uint32_t>(c);
  EXPECT_TRUE(is_alphabetic(U'é'));
  EXPECT_TRUE(is_alphabetic(U'中'));
  EXPECT_FALSE(is_alphabetic(U'1'));
  EXPECT_FALSE(is_alphabetic(U'-'));
  for (char32_t c : {U'7', U'\u0663' /* Arabic-Indic three */, U'Ⅻ' /* Nl */, U'½' /* No */, U'²'})
    EXPECT_TRUE(is_numeric(c)) << static_cast<uint32_t>(c);
  EXPECT_FALSE(is_numeric(U'x'));
  EXPECT_FALSE(is_numeric(U'.'));
}

TEST(Text, TrimAndCollapse) {
  const std::pair<std::string_view, std::string_view> collapsed[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  a  b\n\nc ", "a b c"},
      {"\u00a0x\u2003\u3000y\u2028", "x y"},
      {"one", "one"},
      {"a\u200bb", "a\u200bb"},  // zero width space is not White_Space
      {"x \xff y", "x \xff y"},  // ill-formed bytes are kept as they are
  };
  for (auto [in, out] : collapsed) EXPECT_EQ(collapse_white_space(in), out) << in;
  EXPECT_EQ(trim_white_space("\u00a0 /home/ann/Docs \n"), "/home/ann/Docs");
  EXPECT_EQ(trim_white_space(" a b "), "a b");
  EXPECT_EQ(trim_white_space("\u3000"), "");
  // The last character starts at \xe3, but the ill-formed pair reads as U+FFFD, which is not white
  // space, so trimming stops there and keeps it.
  EXPECT_EQ(trim_white_space("x \xe3\x80"), "x \xe3\x80");  // an ill-formed end is no space
}

TEST(Text, CountsAndCutsCharacters) {
  // Characters of one to four bytes each count once: the emoji is four bytes but one character.
  EXPECT_EQ(count_chars("aé中😀"), 4u);
  EXPECT_EQ(take_chars("aé中😀z", 4), "aé中😀");
  EXPECT_EQ(take_chars("aé中", 2), "aé");
  EXPECT_EQ(take_chars("ab", 5), "ab");
  EXPECT_EQ(take_chars("ab", 0), "");
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("plain café 😀"));
  const std::string_view bad[] = {"caf\xe9", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xe2\x82"};
  for (std::string_view text : bad) EXPECT_FALSE(is_valid_utf8(text)) << text;
  EXPECT_EQ(utf8_lossy("caf\xe9"), "caf\xef\xbf\xbd");
  // The truncated three-byte sequence \xe2\x82 is one maximal subpart, so it becomes a single
  // U+FFFD rather than two.
  EXPECT_EQ(utf8_lossy("a\xe2\x82" "b"), "a\xef\xbf\xbd" "b");  // one maximal subpart
  EXPECT_EQ(utf8_lossy("ok \xef\xbf\xbd"), "ok \xef\xbf\xbd");
}

TEST(Text, AsciiDigitsAndHex) {
  for (std::string_view text : {"0", "0123456789", "007"}) EXPECT_TRUE(is_ascii_digits(text)) << text;
  // Empty, signs, spaces, other scripts' digits (Arabic-Indic, full-width) and a NUL.
  const std::string_view not_digits[] = {"", "-1", "+1", " 1", "1 ", "\xd9\xa1", "\xef\xbc\x91", std::string_view("1\0", 2)};
  for (std::string_view text : not_digits) EXPECT_FALSE(is_ascii_digits(text)) << text;
  EXPECT_EQ(lower_hex(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(lower_hex(""), "");
  EXPECT_EQ(std::string({ascii_lower('A'), ascii_lower('Z'), ascii_lower('a'), ascii_lower('@'), ascii_lower('['),
                         ascii_lower('\xc9')}),
            "aza@[\xc9");
}

}  // namespace
}  // namespace loomwise
