/*
 * Encodes and decodes standard Base64 with padding and its URL-safe form without padding. Both
 * forms share one encoder and one decoder, chosen by alphabet and by a 256-entry reverse table
 * built at compile time.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace loomwise {

namespace {

constexpr std::string_view STANDARD =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each byte in an alphabet, 0xFF for bytes outside it.
constexpr std::array<uint8_t, 256> reverse_table(std::string_view alphabet) {
  // 0xFF marks bytes outside the alphabet; it cannot clash with a real value, which lies in 0..63.
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = 0xFF;
  for (size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}

constexpr auto STANDARD_VALUES = reverse_table(STANDARD);
constexpr auto URL_SAFE_VALUES = reverse_table(URL_SAFE);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // This is the padded length: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, which is enough for
  // the unpadded form too.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // A tail of 1 byte gives 12 bits, so two characters: "M" (0x4D) gives indices 19 and 16, which
  // is "TQ", plus "==" when padded.
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes `text`, which holds only data characters (no padding). A final group of 2 or
// 3 characters carries 1 or 2 bytes; its unused low bits must be zero.
std::optional<std::string> decode_data(std::string_view text, const std::array<uint8_t, 256>& values) {
  // One leftover character carries only 6 bits, less than a byte, so such a length can never be
  // valid.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int count = 0;
  for (char c : text) {
    uint8_t v = values[static_cast<unsigned char>(c)];
    if (v == 0xFF) return std::nullopt;
    acc = acc << 6 | v;
    if (++count == 4) {
      out += static_cast<char>(acc >> 16 & 0xFF);
      out += static_cast<char>(acc >> 8 & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      count = 0;
    }
  }
  // Two characters hold 12 bits, which is one byte plus 4 low bits that must be zero: "TQ" gives
  // acc 1232, low bits 0, byte 1232 >> 4 = 0x4D.
  if (count == 2) {
    if (acc & 0xF) return std::nullopt;
    out += static_cast<char>(acc >> 4 & 0xFF);
  } else if (count == 3) {
    // Three characters hold 18 bits, which is two bytes plus 2 low bits that must be zero.
    if (acc & 0x3) return std::nullopt;
    out += static_cast<char>(acc >> 10 & 0xFF);
    out += static_cast<char>(acc >> 2 & 0xFF);
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, STANDARD, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, URL_SAFE, false); }

std::optional<std::string> base64_decode(std::string_view text) {
  // The padded form's length is a multiple of 4, and at most two trailing "=" are stripped before
  // decoding.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (text.ends_with("==")) padding = 2;
  else if (text.ends_with("=")) padding = 1;
  // Every "=" before the padding is an invalid data character and fails below.
  return decode_data(text.substr(0, text.size() - padding), STANDARD_VALUES);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // No padding is accepted here: "=" is outside the URL-safe alphabet and fails.
  return decode_data(text, URL_SAFE_VALUES);
}

}  // namespace loomwise
