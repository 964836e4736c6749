// Percent-encoding for the query and path parts of an address.
#pragma once

#include <string>
#include <string_view>

namespace loomwise {

// Percent-encoding of every byte but A-Z a-z 0-9 - . _ ~ (upper-case hex digits).
std::string url_encode(std::string_view text);

}  // namespace loomwise
