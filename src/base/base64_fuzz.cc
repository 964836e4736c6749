// Fuzzes the strict Base64 decoders: whatever text comes in, a decoder either refuses
// it or gives bytes that encode back to exactly that text (only the canonical form is
// accepted), and any bytes survive an encode and decode unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (std::optional<std::string> bytes = loomwise::base64_decode(input))
    if (loomwise::base64_encode(*bytes) != input) __builtin_trap();
  if (std::optional<std::string> bytes = loomwise::base64url_decode(input))
    if (loomwise::base64url_encode(*bytes) != input) __builtin_trap();

  std::optional<std::string> back = loomwise::base64_decode(loomwise::base64_encode(input));
  if (!back || *back != input) __builtin_trap();
  back = loomwise::base64url_decode(loomwise::base64url_encode(input));
  if (!back || *back != input) __builtin_trap();
  return 0;
}
