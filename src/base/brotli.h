// Brotli decoding of data compiled into the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace loomwise {

// The decoded bytes of one complete Brotli stream; none when the data is damaged or
// truncated.
std::optional<std::string> brotli_decode(std::string_view compressed);

}  // namespace loomwise
