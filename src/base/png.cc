/*
 * Writes and reads PNG images for RgbaImage, and rescales them. encode_png filters each row,
 * deflates all rows with zlib into one IDAT chunk and frames it with IHDR and IEND, each with its
 * CRC. decode_png walks the chunks checking every CRC, reads the header, joins all IDAT data,
 * inflates it and undoes each row's filter, widening RGB to RGBA with full alpha; chunks of other
 * types are skipped. scale_image averages the source box behind each output pixel, weighting
 * colour by alpha.
 */
#include "base/png.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace loomwise {

namespace {

constexpr char SIGNATURE[] = "\x89PNG\r\n\x1a\n";

void put_u32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

uint32_t get_u32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The CRC covers the four type bytes and the data, not the length.
void put_chunk(std::string& out, const char* type, std::string_view data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  std::string body(type, 4);
  body.append(data);
  out.append(body);
  put_u32(out, static_cast<uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// Returns whichever of left a, above b and upper-left c lies nearest to a + b - c, ties going to
// a, then b; for a=10, b=20, c=15, p is 15 and c wins.
int paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

std::string encode_png(const RgbaImage& image) {
  const size_t stride = static_cast<size_t>(image.width) * 4;
  // Each row with the "Sub" filter, which suits flat shapes on a clear ground.
  std::string raw;
  raw.reserve((stride + 1) * static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* row = image.pixels.data() + stride * static_cast<size_t>(y);
    // Filter byte 1 leads each row; every byte then stores its difference from the same channel
    // one pixel to the left, wrapping mod 256, so 200 followed by 10 stores 66.
    raw.push_back(1);
    for (size_t i = 0; i < stride; ++i)
      raw.push_back(static_cast<char>(row[i] - (i >= 4 ? row[i - 4] : 0)));
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9);
  // compress2 sets packed_size to the real compressed length, so the compressBound worst case is
  // cut down.
  packed.resize(packed_size);

  std::string out(SIGNATURE, 8);
  std::string header;
  put_u32(header, static_cast<uint32_t>(image.width));
  put_u32(header, static_cast<uint32_t>(image.height));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, deflate, no interlace
  put_chunk(out, "IHDR", header);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", "");
  return out;
}

std::optional<RgbaImage> decode_png(std::string_view data) {
  if (data.size() < 8 || data.substr(0, 8) != std::string_view(SIGNATURE, 8)) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t pos = 8;
  int width = 0, height = 0, channels = 0;
  std::string packed;
  bool ended = false;
  while (pos + 12 <= data.size()) {
    uint32_t length = get_u32(p + pos);
    // Compared as a subtraction so a huge length cannot overflow pos + 12 + length; the loop test
    // keeps the right side from going below zero.
    if (length > data.size() - pos - 12) return std::nullopt;
    std::string_view type = data.substr(pos + 4, 4);
    const unsigned char* body = p + pos + 8;
    // The CRC is stored right after the data and covers the type bytes plus the data.
    if (crc32(0, p + pos + 4, length + 4) != get_u32(body + length)) return std::nullopt;
    if (type == "IHDR") {
      if (length != 13) return std::nullopt;
      width = static_cast<int>(get_u32(body));
      height = static_cast<int>(get_u32(body + 4));
      if (body[8] != 8 || body[10] != 0 || body[11] != 0 || body[12] != 0) return std::nullopt;
      if (body[9] == 6) channels = 4;
      else if (body[9] == 2) channels = 3;
      else return std::nullopt;
      // The 16384 cap keeps the RGBA buffer to at most 1 GiB.
      if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return std::nullopt;
    } else if (type == "IDAT") {
      packed.append(reinterpret_cast<const char*>(body), length);
    } else if (type == "IEND") {
      ended = true;
      break;
    }
    pos += 12 + length;
  }
  if (!ended || channels == 0) return std::nullopt;

  const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(channels);
  // Each row inflates to one filter byte plus stride bytes; a stream shorter than height rows
  // fails the size check, and a longer one fails uncompress.
  std::string raw((stride + 1) * static_cast<size_t>(height), '\0');
  uLongf raw_size = static_cast<uLongf>(raw.size());
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                 reinterpret_cast<const Bytef*>(packed.data()), static_cast<uLong>(packed.size())) != Z_OK ||
      raw_size != raw.size())
    return std::nullopt;

  RgbaImage image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  // prev starts as zeros, so the first row's filters see an empty row above; the buffers swap
  // after each row.
  std::vector<uint8_t> prev(stride, 0), cur(stride);
  const size_t bpp = static_cast<size_t>(channels);
  for (int y = 0; y < height; ++y) {
    const auto* line = reinterpret_cast<const uint8_t*>(raw.data()) + (stride + 1) * static_cast<size_t>(y);
    uint8_t filter = line[0];
    for (size_t i = 0; i < stride; ++i) {
      int a = i >= bpp ? cur[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
      int x = line[1 + i];
      switch (filter) {
        case 0: break;
        case 1: x += a; break;
        case 2: x += b; break;
        case 3: x += (a + b) / 2; break;
        case 4: x += paeth(a, b, c); break;
        default: return std::nullopt;
      }
      cur[i] = static_cast<uint8_t>(x);
    }
    for (int x = 0; x < width; ++x) {
      uint8_t* out = image.pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
      const uint8_t* in = cur.data() + static_cast<size_t>(x) * bpp;
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      out[3] = channels == 4 ? in[3] : 255;
    }
    std::swap(prev, cur);
  }
  return image;
}

RgbaImage scale_image(const RgbaImage& image, int width, int height) {
  RgbaImage out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    // Each output pixel averages the source rows y0 to y1 and columns x0 to x1, forced to at least
    // one pixel when enlarging; shrinking 10 columns to 4 gives boxes 0-2, 2-5, 5-7 and 7-10.
    int y0 = y * image.height / height, y1 = std::max(y0 + 1, (y + 1) * image.height / height);
    for (int x = 0; x < width; ++x) {
      int x0 = x * image.width / width, x1 = std::max(x0 + 1, (x + 1) * image.width / width);
      double sum[4] = {0, 0, 0, 0};
      int count = 0;
      for (int sy = y0; sy < y1; ++sy)
        for (int sx = x0; sx < x1; ++sx) {
          const uint8_t* px = image.pixels.data() + (static_cast<size_t>(sy) * image.width + sx) * 4;
          double alpha = px[3] / 255.0;
          // Weighting by alpha keeps clear pixels from tinting the result: an opaque red pixel and
          // a clear blue one give red 255 with alpha 128.
          for (int c = 0; c < 3; ++c) sum[c] += px[c] * alpha;
          sum[3] += px[3];
          ++count;
        }
      uint8_t* dst = out.pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
      double alpha = sum[3] / count;
      for (int c = 0; c < 3; ++c)
        dst[c] = alpha > 0 ? static_cast<uint8_t>(std::clamp(sum[c] / count / (alpha / 255.0) + 0.5, 0.0, 255.0)) : 0;
      dst[3] = static_cast<uint8_t>(alpha + 0.5);
    }
  }
  return out;
}

}  // namespace loomwise
