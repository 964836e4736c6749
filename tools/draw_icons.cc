// Build-time tool: draws the logo of the loader page and the application icons.
//   draw_icons <loader-out-dir> <icons-out-dir>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/mark.h"
#include "base/png.h"

namespace fs = std::filesystem;
using loomwise::RgbaImage;

namespace {

// Returns false when the file cannot be opened or the write fails.
bool write(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// Little-endian: put16(s, 0x1234) appends 0x34, then 0x12. put32 writes the low half first.
void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& s, unsigned v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
// Big-endian, which the icns format uses; ICO uses the little-endian writers above.
void put32be(std::string& s, unsigned v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
}

// A 32-bit BGRA device-independent bitmap as an icon image (XOR bitmap, bottom-up, then
// an all-zero AND mask).
std::string icon_bitmap(const RgbaImage& image) {
  std::string s;
  const int w = image.width, h = image.height;
  // 40 is the size of the bitmap info header that these eleven fields make up.
  put32(s, 40);
  put32(s, static_cast<unsigned>(w));
  // The height is doubled because an icon bitmap's height covers both the color rows and the mask
  // rows.
  put32(s, static_cast<unsigned>(h * 2));
  put16(s, 1);
  put16(s, 32);
  put32(s, 0);
  // Mask rows are 1 bit per pixel, padded to 4 bytes: width 32 gives 4 bytes per row, and width
  // 128 gives 16.
  const unsigned mask_stride = ((static_cast<unsigned>(w) + 31) / 32) * 4;
  // Image size: for 32 x 32 this is 4096 color bytes plus 4 x 32 = 128 mask bytes, 4224 in all.
  put32(s, static_cast<unsigned>(w * h * 4) + mask_stride * static_cast<unsigned>(h));
  put32(s, 0);
  put32(s, 0);
  put32(s, 0);
  put32(s, 0);
  // Rows go from the bottom up.
  for (int y = h - 1; y >= 0; --y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = image.pixels.data() + (static_cast<size_t>(y) * w + x) * 4;
      // Source pixels are RGBA; the bitmap stores them as B, G, R, A.
      s.push_back(static_cast<char>(p[2]));
      s.push_back(static_cast<char>(p[1]));
      s.push_back(static_cast<char>(p[0]));
      s.push_back(static_cast<char>(p[3]));
    }
  // An all-zero mask leaves every pixel to the alpha channel.
  s.append(mask_stride * static_cast<size_t>(h), '\0');
  return s;
}

// Icon file: 32 x 32 and 128 x 128 as bitmaps, 256 x 256 as PNG.
std::string ico_file() {
  // The 256 image is stored as PNG, while the two smaller sizes are stored as bitmaps.
  const std::string images[] = {icon_bitmap(loomwise::draw_mark(32)), icon_bitmap(loomwise::draw_mark(128)),
                                loomwise::encode_png(loomwise::draw_mark(256))};
  const int sizes[] = {32, 128, 256};
  std::string s;
  put16(s, 0);
  put16(s, 1);
  // Reserved 0, type 1 (icon), then a count of three images.
  put16(s, 3);
  // Image data starts after the 6-byte header and three 16-byte directory entries, at 54.
  unsigned offset = 6 + 16 * 3;
  for (int i = 0; i < 3; ++i) {
    // One byte cannot hold 256, so 0 stands for it in both the width and height fields.
    s.push_back(static_cast<char>(sizes[i] == 256 ? 0 : sizes[i]));
    s.push_back(static_cast<char>(sizes[i] == 256 ? 0 : sizes[i]));
    s.push_back(0);
    s.push_back(0);
    put16(s, 1);
    put16(s, 32);
    put32(s, static_cast<unsigned>(images[i].size()));
    put32(s, offset);
    offset += static_cast<unsigned>(images[i].size());
  }
  for (const auto& image : images) s += image;
  return s;
}

std::string icns_file() {
  std::string body;
  // Each entry is its type, then a big-endian length that counts its own 8 header bytes, then the
  // PNG.
  for (auto [type, size] : {std::pair{"ic07", 128}, std::pair{"ic08", 256}, std::pair{"ic09", 512}}) {
    std::string png = loomwise::encode_png(loomwise::draw_mark(size));
    body += type;
    put32be(body, static_cast<unsigned>(png.size() + 8));
    body += png;
  }
  std::string s = "icns";
  // The total length counts the file's 8-byte header as well.
  put32be(s, static_cast<unsigned>(body.size() + 8));
  return s + body;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 means a usage error, and 1 means a write failed.
  if (argc != 3) {
    std::fprintf(stderr, "usage: draw_icons <loader-out-dir> <icons-out-dir>\n");
    return 2;
  }
  fs::path loader = argv[1], icons = argv[2];
  fs::create_directories(loader);
  fs::create_directories(icons);
  // && stops at the first failed write, so the later files are not written.
  bool ok = write(loader / "logo.png", loomwise::encode_png(loomwise::draw_mark(512))) &&
            write(icons / "32x32.png", loomwise::encode_png(loomwise::draw_mark(32))) &&
            write(icons / "128x128.png", loomwise::encode_png(loomwise::draw_mark(128))) &&
            write(icons / "128x128@2x.png", loomwise::encode_png(loomwise::draw_mark(256))) &&
            write(icons / "icon.ico", ico_file()) && write(icons / "icon.icns", icns_file());
  return ok ? 0 : 1;
}
