// Base64 codecs (RFC 4648). The decoders are strict: they accept only the canonical
// form of their alphabet and refuse everything else, white space included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace loomwise {

// Standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/") with "=" padding.
std::string base64_encode(std::string_view bytes);

// Decodes the standard alphabet with canonical padding: the length is a multiple of 4,
// "=" appears only as one or two final characters, and the spare low bits of the last
// data character are zero. Any other character (line breaks, spaces, "-", "_", a
// "data:" prefix) fails. The empty text decodes to no bytes. None on failure.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_" in place of "+" and "/") without padding, as used in
// JWTs and the PKCE S256 code challenge.
std::string base64url_encode(std::string_view bytes);

// Decodes the URL-safe alphabet without padding: "=" is refused, a length that leaves
// one character over is refused, and the spare low bits must be zero. None on failure.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace loomwise
