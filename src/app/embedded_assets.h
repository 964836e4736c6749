// Files compiled into the program: the loader page's three files (Brotli streams) and
// the application icon.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace loomwise {

struct EmbeddedAsset {
  const char* key;
  const unsigned char* data;
  size_t size;

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// The loader page's files by absolute path ("/index.html", "/assets/index-Ckt8EUGP.css",
// "/logo.png"), each stored as one Brotli stream and decoded only on request.
class EmbeddedAssetTable {
 public:
  explicit EmbeddedAssetTable(std::span<const EmbeddedAsset> entries) : entries_(entries) {}

  // The decoded bytes of the entry whose key is exactly `path`; none for any other path.
  std::optional<std::string> lookup(std::string_view path) const;
  std::span<const EmbeddedAsset> entries() const { return entries_; }

 private:
  std::span<const EmbeddedAsset> entries_;
};

// The table compiled into this program.
EmbeddedAssetTable loader_assets();

// The application icon (icon resource 32512: the 256 x 256 PNG), empty when the program
// was built without it.
std::string_view application_icon_png();

namespace generated {
extern const EmbeddedAsset LOADER_ASSETS[];
extern const size_t LOADER_ASSETS_COUNT;
extern const EmbeddedAsset APP_ICON[];
extern const size_t APP_ICON_COUNT;
}  // namespace generated

}  // namespace loomwise
