// Bytes as lowercase hexadecimal text, two digits a byte: what a test prints or
// compares when the bytes themselves are binary. Header-only, for the unit tests too.
#pragma once

#include <string>
#include <string_view>

namespace loomwise::testing {

inline std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace loomwise::testing
