// BmpImage on arbitrary bytes: a BmpError, or an image whose every row can be read (the
// sanitizers check that no read leaves the input), and small ones encode as JPEG.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/bitmap_conversion.h"
#include "core/bmp_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  try {
    const dinerva::BmpImage image(file);
    std::vector<uint8_t> row(size_t(image.width()) * 3);
    for (int y = 0; y < image.height(); ++y) image.ReadRow(y, row.data());
    if (int64_t{image.width()} * image.height() <= 4096) (void)dinerva::EncodeJpeg(image, 80);
  } catch (const dinerva::BmpError&) {
  }
  return 0;
}
