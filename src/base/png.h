// A small PNG codec for 8-bit RGBA images: the program's own icons and logo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loomwise {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes, rows top to bottom

  bool operator==(const RgbaImage&) const = default;
};

// A non-interlaced 8-bit RGBA PNG of the image.
std::string encode_png(const RgbaImage& image);

// Decodes a non-interlaced 8-bit RGBA or RGB PNG (the forms the program writes); none
// for anything else or damaged data.
std::optional<RgbaImage> decode_png(std::string_view data);

// The image scaled to width x height by area averaging (premultiplied alpha).
RgbaImage scale_image(const RgbaImage& image, int width, int height);

}  // namespace loomwise
