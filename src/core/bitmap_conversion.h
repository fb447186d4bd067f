// The start-up conversion of bitmap pictures in "Images" into JPEG pictures for the tablets.
#ifndef DINERVA_CORE_BITMAP_CONVERSION_H_
#define DINERVA_CORE_BITMAP_CONVERSION_H_

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/bmp_image.h"
#include "core/log.h"

namespace dinerva {

// A JPEG encoder failure; what() is the encoder's message.
class JpegError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `image` as a baseline JPEG file (RGB, YCbCr 4:2:0) at `quality` (1 to 100).
// Throws JpegError when the encoder fails. Thread-safe.
std::string EncodeJpeg(const BmpImage& image, int quality);

// For every file of `images_folder` whose name ends in ".bmp" (in any case) and does not
// begin with ".": writes a JPEG of quality 80 beside it, named like it with the last three
// characters replaced by "jpg" (replacing a file of that name, matched without regard to
// case, through a temporary name and a rename), and leaves the bitmap in place. A file that cannot
// be read, decoded or written is logged as "ConvertBmpToJPGs: Convert file: " + path + " | Error:"
// + reason and the next is taken; a failure to list the folder is logged as "ConvertBmpToJPGs:
// Error: "
// + reason and ends the conversion. A missing folder has nothing to convert. Never throws.
void ConvertBmpToJPGs(const std::filesystem::path& images_folder, Log& log);

}  // namespace dinerva

#endif  // DINERVA_CORE_BITMAP_CONVERSION_H_
