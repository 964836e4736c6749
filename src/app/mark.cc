/*
 * Rasterises the mark by sampling each pixel on a 4 x 4 grid in 512-unit design space and testing
 * each sample against three shapes. The share of samples that hit becomes the pixel's alpha, and
 * the colour is that of the last shape hit.
 */
#include "app/mark.h"

#include <cmath>

namespace loomwise {

namespace {

struct Colour {
  uint8_t r, g, b;
};

constexpr Colour YELLOW{0xe8, 0xc0, 0x18};
constexpr Colour RED{0xc8, 0x30, 0x2a};
constexpr Colour BLUE{0x1e, 0x38, 0x78};

// Design units (512 x 512): shapes 118, 120 and 120 wide with 30 between them,
// centred, standing on the baseline 60 below the middle.
constexpr double BASELINE = 316;
// 47 + 118 + 30 gives the square's left edge, 195. The circle spans 345 to 465, leaving 47 units
// on either side.
constexpr double TRI_LEFT = 47, TRI_WIDTH = 118;
constexpr double SQ_LEFT = 195, SQ_SIZE = 120;
constexpr double CIRCLE_CX = 405, CIRCLE_R = 60;

// The shape at a design point, or none.
const Colour* shape_at(double x, double y) {
  // The triangle is equilateral, about 102.2 units tall.
  const double tri_height = TRI_WIDTH * std::sqrt(3.0) / 2;
  if (y <= BASELINE && y >= BASELINE - tri_height) {
    // The half-width grows linearly from 0 at the apex to 59 at the baseline.
    double half = (y - (BASELINE - tri_height)) / tri_height * TRI_WIDTH / 2;
    double cx = TRI_LEFT + TRI_WIDTH / 2;
    if (x >= cx - half && x <= cx + half) return &YELLOW;
  }
  if (x >= SQ_LEFT && x <= SQ_LEFT + SQ_SIZE && y >= BASELINE - SQ_SIZE && y <= BASELINE) return &RED;
  // The circle's centre is 60 units above the baseline, so it touches the baseline.
  double dx = x - CIRCLE_CX, dy = y - (BASELINE - CIRCLE_R);
  if (dx * dx + dy * dy <= CIRCLE_R * CIRCLE_R) return &BLUE;
  return nullptr;
}

}  // namespace

RgbaImage draw_mark(int size) {
  constexpr int SAMPLES = 4;
  // Zero-filled, so a pixel that no shape covers stays fully transparent; size 0 gives an empty
  // image.
  RgbaImage image{size, size, std::vector<uint8_t>(static_cast<size_t>(size) * size * 4, 0)};
  // At 256 pixels one pixel spans 2 design units.
  const double unit = 512.0 / size;
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      int hits = 0;
      const Colour* colour = nullptr;
      for (int sy = 0; sy < SAMPLES; ++sy)
        for (int sx = 0; sx < SAMPLES; ++sx) {
          const Colour* c = shape_at((px + (sx + 0.5) / SAMPLES) * unit, (py + (sy + 0.5) / SAMPLES) * unit);
          if (c) {
            ++hits;
            // When a pixel is wider than the 30-unit gap (sizes below about 17), it can cover two
            // shapes; it then takes the last shape's colour and counts the hits of both.
            colour = c;
          }
        }
      if (!colour) continue;
      uint8_t* out = image.pixels.data() + (static_cast<size_t>(py) * size + px) * 4;
      out[0] = colour->r;
      out[1] = colour->g;
      out[2] = colour->b;
      // Full coverage gives 255, and 8 of 16 hits give 127 by integer division.
      out[3] = static_cast<uint8_t>(hits * 255 / (SAMPLES * SAMPLES));
    }
  }
  return image;
}

}  // namespace loomwise
