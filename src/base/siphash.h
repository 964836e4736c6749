// SipHash-1-3 (one compression round, three finalisation rounds), 64-bit output.
#pragma once

#include <cstdint>
#include <string_view>

namespace loomwise {

// The hash of `bytes` under the 128-bit key (k0, k1), both little-endian halves.
uint64_t siphash13(std::string_view bytes, uint64_t k0 = 0, uint64_t k1 = 0);

}  // namespace loomwise
