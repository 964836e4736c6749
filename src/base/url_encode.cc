/*
 * Percent-encodes text one byte at a time. Bytes that is_unreserved accepts are copied unchanged,
 * and every other byte becomes '%' followed by two upper-case hex digits.
 */
#include "base/url_encode.h"

namespace loomwise {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string url_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble is written first, so a space (0x20) becomes "%20".
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

}  // namespace loomwise
