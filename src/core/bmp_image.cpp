/*
 * Parses a BMP file once in the constructor and then decodes rows from the same bytes on demand.
 * The constructor reads the headers, checks every offset that ReadRow will later use against the
 * file's length, and stores the geometry, bit depth, channel masks and palette position in
 * members. The order of its steps matters: the header size decides where the masks and the palette
 * lie, each mask needs its shift and max before Scale runs, and the stride needs the final width
 * and bit depth. U16 and U32 assemble little-endian integers byte by byte, so the host's byte
 * order plays no part.
 */
#include "core/bmp_image.h"

#include <algorithm>
#include <bit>
#include <string>

namespace dinerva {
namespace {

constexpr size_t kFileHeaderSize = 14;
constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionBitFields = 3;

// Reads two bytes at `at` as a little-endian value, so bytes 0x34 0x12 give 0x1234; callers must
// already know that at + 1 lies inside `b`.
uint32_t U16(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t U32(std::string_view b, size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

}  // namespace

BmpImage::BmpImage(std::string_view file) : file_(file) {
  // The 14-byte file header and the 4-byte size field of the info header must both be present
  // before that size is read.
  if (file.size() < kFileHeaderSize + 4 || file.substr(0, 2) != "BM") {
    throw BmpError("not a BMP file");
  }
  const uint32_t header_size = U32(file, kFileHeaderSize);
  // Accepts the 12-byte core header or any size of 40 or more, so sizes 13 to 39 are rejected.
  if (header_size != 12 && header_size < 40) {
    throw BmpError("unsupported BMP header size " + std::to_string(header_size));
  }
  // Widening to 64 bits keeps a huge header size from wrapping the sum past the length check.
  if (kFileHeaderSize + uint64_t{header_size} > file.size()) {
    throw BmpError("truncated BMP header");
  }
  const size_t h = kFileHeaderSize;
  int64_t width, height;
  uint32_t compression = kCompressionNone;
  uint32_t colours_used = 0;
  size_t after_header = h + header_size;
  if (header_size == 12) {
    // The core header's fields are unsigned 16-bit values, so its height is never negative and its
    // rows are bottom-up.
    width = U16(file, h + 4);
    height = U16(file, h + 6);
    bits_ = static_cast<int>(U16(file, h + 10));
    palette_entry_ = 3;
  } else {
    width = static_cast<int32_t>(U32(file, h + 4));
    height = static_cast<int32_t>(U32(file, h + 8));
    bits_ = static_cast<int>(U16(file, h + 14));
    compression = U32(file, h + 16);
    colours_used = U32(file, h + 32);
  }

  if (compression == kCompressionBitFields && (bits_ == 16 || bits_ == 32)) {
    // The masks follow the first 40 bytes of the header, inside it or right after it.
    const size_t masks = h + 40;
    // A header of 52 bytes or more already covers bytes 40 to 51. A shorter one has the 12 mask
    // bytes after it, so the palette and pixel data must start past them.
    if (header_size < 52) {
      after_header = masks + 12;
      if (after_header > file.size()) throw BmpError("truncated BMP bit masks");
    }
    for (int i = 0; i < 3; ++i) channels_[i].mask = U32(file, masks + 4 * i);
    use_masks_ = true;
  } else if (compression != kCompressionNone) {
    throw BmpError("unsupported BMP compression " + std::to_string(compression));
  } else if (bits_ == 16) {
    // Uncompressed 16-bit pixels are 5-5-5: red in bits 10 to 14, green in bits 5 to 9, blue in
    // bits 0 to 4.
    channels_ = {Channel{0x7C00}, Channel{0x03E0}, Channel{0x001F}};
    use_masks_ = true;
  }
  if (bits_ != 1 && bits_ != 4 && bits_ != 8 && bits_ != 16 && bits_ != 24 && bits_ != 32) {
    throw BmpError("unsupported BMP bit depth " + std::to_string(bits_));
  }
  for (Channel& c : channels_) {
    // Shift is the mask's lowest set bit and max is the mask moved down by it, so 0x03E0 gives
    // shift 5 and max 31. A zero mask gives max 0, and Scale then returns 0.
    c.shift = c.mask == 0 ? 0 : std::countr_zero(c.mask);
    c.max = c.mask >> c.shift;
  }

  if (height < 0) {
    top_down_ = true;
    height = -height;
  }
  // The product is taken in int64_t, so 65500 × 65500 cannot overflow before it is compared with
  // kMaxPixels.
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
      width * height > kMaxPixels) {
    throw BmpError("unsupported BMP size " + std::to_string(width) + "x" +
                   std::to_string(top_down_ ? -height : height));
  }
  width_ = static_cast<int>(width);
  height_ = static_cast<int>(height);

  pixels_offset_ = U32(file, 10);
  if (pixels_offset_ < after_header) throw BmpError("BMP pixel data overlaps its header");
  if (bits_ <= 8) {
    // The declared colours (2^bits when 0 or more than that), as far as they fit between
    // the header and the pixel data.
    const uint32_t full = 1u << bits_;
    // An 8-bit file with colours_used 0 or 300 gets 256 entries, and one with 16 gets 16. With 64
    // bytes between the header and the pixels and 4-byte entries, the next line cuts this to 16.
    uint64_t count = colours_used == 0 || colours_used > full ? full : colours_used;
    count = std::min<uint64_t>(count, (pixels_offset_ - after_header) / palette_entry_);
    palette_size_ = static_cast<int>(count);
    palette_offset_ = after_header;
    if (palette_offset_ + count * palette_entry_ > file.size()) {
      throw BmpError("truncated BMP palette");
    }
  }

  // Rows are padded to a multiple of 4 bytes: a width of 3 at 24 bits gives (72 + 31) / 32 × 4 =
  // 12 bytes.
  stride_ = static_cast<size_t>((uint64_t(width_) * bits_ + 31) / 32 * 4);
  const uint64_t need = uint64_t{pixels_offset_} + uint64_t{stride_} * height_;
  if (need > file.size()) {
    throw BmpError("truncated BMP pixel data: " + std::to_string(need) + " bytes needed, " +
                   std::to_string(file.size()) + " present");
  }
}

// A 5-bit value of 16 with max 31 gives 16 × 255 / 31 = 131. The 64-bit product keeps a full
// 32-bit mask from overflowing.
uint8_t BmpImage::Scale(uint32_t pixel, const Channel& c) const noexcept {
  if (c.max == 0) return 0;
  const uint64_t v = (pixel & c.mask) >> c.shift;
  return static_cast<uint8_t>(v * 255 / c.max);
}

void BmpImage::ReadRow(int y, uint8_t* rgb) const noexcept {
  // Bottom-up files store the last row first, so with height 4 the top row y = 0 is stored row 3.
  const int row = top_down_ ? y : height_ - 1 - y;
  const auto* p =
      reinterpret_cast<const uint8_t*>(file_.data()) + pixels_offset_ + stride_ * size_t(row);
  const auto* palette = reinterpret_cast<const uint8_t*>(file_.data()) + palette_offset_;
  for (int x = 0; x < width_; ++x, rgb += 3) {
    if (bits_ <= 8) {
      const int per_byte = 8 / bits_;
      // Indices are packed high bits first. At 4 bits, x = 2 reads the high nibble of byte 1
      // (shift 4) and x = 3 reads its low nibble (shift 0).
      const int shift = 8 - bits_ * (x % per_byte + 1);
      const int index = (p[x / per_byte] >> shift) & ((1 << bits_) - 1);
      // Only palette_size_ entries were checked against the file length, and that count may be
      // below 2^bits.
      if (index >= palette_size_) {
        rgb[0] = rgb[1] = rgb[2] = 0;
      } else {
        const uint8_t* e = palette + size_t(index) * palette_entry_;
        // Palette entries and 24/32-bit pixels are stored B, G, R, so they are reversed here.
        rgb[0] = e[2];
        rgb[1] = e[1];
        rgb[2] = e[0];
      }
    } else if (bits_ == 24 || (bits_ == 32 && !use_masks_)) {
      const uint8_t* px = p + size_t(x) * (bits_ / 8);
      rgb[0] = px[2];
      rgb[1] = px[1];
      rgb[2] = px[0];
    } else {
      const uint8_t* px = p + size_t(x) * (bits_ / 8);
      // Builds the little-endian pixel from 2 bytes at 16 bits or 4 bytes at 32 bits, then each
      // channel is scaled through its mask.
      uint32_t v = px[0] | uint32_t{px[1]} << 8;
      if (bits_ == 32) v |= uint32_t{px[2]} << 16 | uint32_t{px[3]} << 24;
      for (int c = 0; c < 3; ++c) rgb[c] = Scale(v, channels_[c]);
    }
  }
}

}  // namespace dinerva
