/*
 * Reads files compiled into the program: lookup scans the generated table for an exact key and
 * decodes that entry's Brotli stream on every call, and the icon is the first generated icon
 * entry, if there is one.
 */
#include "app/embedded_assets.h"

#include <cstring>

#include "base/brotli.h"

namespace loomwise {

std::optional<std::string> EmbeddedAssetTable::lookup(std::string_view path) const {
  // A linear scan; the first entry with the exact key wins, and nothing is cached.
  for (const EmbeddedAsset& entry : entries_)
    if (path == entry.key) return brotli_decode(entry.bytes());
  return std::nullopt;
}

EmbeddedAssetTable loader_assets() {
  return EmbeddedAssetTable({generated::LOADER_ASSETS, generated::LOADER_ASSETS_COUNT});
}

std::string_view application_icon_png() {
  // Only the first icon entry is used.
  return generated::APP_ICON_COUNT ? generated::APP_ICON[0].bytes() : std::string_view();
}

}  // namespace loomwise
