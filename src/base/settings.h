// Product-wide settings shared by several modules.
#pragma once

#include <string_view>

namespace loomwise {

// The https base address of the product's web site (update feed, site pages, export
// read-me, the remote core prompt's default address).
inline constexpr std::string_view SITE_BASE = "https://loomwise.nl";

}  // namespace loomwise
