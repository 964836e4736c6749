/*
 * Checks the PNG codec from both ends. A generated image must survive an encode and decode
 * unchanged, while damaged, truncated or non-PNG bytes must decode to none. Scaling a single
 * opaque colour must give back that exact colour at every pixel.
 */
#include "base/png.h"

#include <gtest/gtest.h>

namespace loomwise {
namespace {

RgbaImage gradient(int w, int h) {
  RgbaImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  // Each byte is i * 7 + i / 13 cut to 8 bits, so neighbouring bytes and rows differ; 37 x 11
  // pixels make 1628 bytes.
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<uint8_t>(i * 7 + i / 13);
  return img;
}

TEST(Png, RoundTripsAndRefusesDamage) {
  RgbaImage img = gradient(37, 11);
  std::string png = encode_png(img);
  std::optional<RgbaImage> back = decode_png(png);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, img);

  std::string flipped = png;
  flipped[40] ^= 0x10;  // inside the image data: the chunk checksum no longer matches
  EXPECT_FALSE(decode_png(flipped));
  EXPECT_FALSE(decode_png(png.substr(0, png.size() - 12)));  // no IEND
  EXPECT_FALSE(decode_png("not a png"));
}

TEST(Png, ScalingKeepsOpaqueColours) {
  RgbaImage red{4, 4, {}};
  for (int i = 0; i < 16; ++i) red.pixels.insert(red.pixels.end(), {200, 48, 42, 255});
  // 4 rows down to 3 is uneven, so each output row covers 4/3 source rows; averaging identical
  // pixels must still give 200, 48, 42, 255 exactly.
  RgbaImage small = scale_image(red, 2, 3);
  EXPECT_EQ(small.width, 2);
  EXPECT_EQ(small.height, 3);
  for (size_t i = 0; i < small.pixels.size(); i += 4)
    EXPECT_EQ((std::vector<uint8_t>(small.pixels.begin() + i, small.pixels.begin() + i + 4)),
              (std::vector<uint8_t>{200, 48, 42, 255}));
}

}  // namespace
}  // namespace loomwise
