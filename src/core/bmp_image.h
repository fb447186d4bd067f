// Reading Windows bitmap (BMP) files: the uncompressed kinds that picture folders hold.
//
// Layout, all integers little-endian:
//
//   File header, 14 bytes
//     0   2  "BM"
//     2   4  file size (not trusted; the real length is used)
//     6   4  reserved
//    10   4  offset of the pixel data from the start of the file
//   Info header at 14; its first 4 bytes give its size:
//     12 (OS/2 core): 18 u16 width, 20 u16 height, 22 u16 planes, 24 u16 bits per pixel;
//                     palette entries are 3 bytes (B, G, R).
//     40, 52, 56, 64, 108, 124 (Windows and later): 18 i32 width, 22 i32 height (negative:
//                     rows stored top-down), 26 u16 planes, 28 u16 bits per pixel,
//                     30 u32 compression, 34 u32 image size, 38/42 i32 resolution,
//                     46 u32 colours used (0: 2^bits), 50 u32 colours important;
//                     from 52 bytes on the red, green, blue masks at 54, 58, 62.
//                     Palette entries are 4 bytes (B, G, R, 0).
//   Bit masks: with compression 3 (bit fields) and a 40-byte header, three u32 masks (R, G, B)
//     follow the header; larger headers hold them. Otherwise 16-bit pixels are 5-5-5.
//   Palette (1, 4 and 8 bits per pixel): right after the header and any masks.
//   Pixel data at the offset: rows of ((width * bits + 31) / 32) * 4 bytes, bottom row first
//     unless the height is negative. 1/4/8 bits: palette indices, high bits first; 16: one
//     u16 through the masks; 24: B, G, R; 32: B, G, R, X (or through the masks).
//
// Read: compression 0 at 1, 4, 8, 16, 24 and 32 bits; compression 3 at 16 and 32 bits.
// Not read: run-length (1, 2) and embedded JPEG/PNG (4, 5) compression.
#ifndef DINERVA_CORE_BMP_IMAGE_H_
#define DINERVA_CORE_BMP_IMAGE_H_

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace dinerva {

// A BMP file that cannot be read; what() says what is wrong with it.
class BmpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A parsed BMP whose rows are decoded on demand. Holds a view of the file's bytes, which
// must outlive it. Immutable after construction; safe to read from any thread.
class BmpImage {
 public:
  // The largest width or height taken (the largest a JPEG can have) and the largest area.
  static constexpr int kMaxSide = 65500;
  static constexpr int64_t kMaxPixels = int64_t{1} << 27;

  // Checks the headers, the palette and the pixel data against the length of `file`.
  // Throws BmpError for anything it cannot read in full.
  explicit BmpImage(std::string_view file);

  int width() const { return width_; }
  int height() const { return height_; }

  // Row `y` (0 is the top row, y < height()) as width() * 3 bytes R, G, B into `rgb`.
  // A palette index past the palette gives black.
  void ReadRow(int y, uint8_t* rgb) const noexcept;

 private:
  struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    uint32_t max = 0;  // mask >> shift
  };
  uint8_t Scale(uint32_t pixel, const Channel& c) const noexcept;

  std::string_view file_;
  int width_ = 0;
  int height_ = 0;
  bool top_down_ = false;
  int bits_ = 0;
  bool use_masks_ = false;
  std::array<Channel, 3> channels_{};  // R, G, B
  size_t pixels_offset_ = 0;
  size_t stride_ = 0;
  size_t palette_offset_ = 0;
  int palette_size_ = 0;
  int palette_entry_ = 4;
};

}  // namespace dinerva

#endif  // DINERVA_CORE_BMP_IMAGE_H_
