/*
 * Checks the BMP decoder and the folder-wide conversion of bitmaps to JPEG files. MakeBmp writes a
 * four-quadrant picture in every supported pixel layout. BmpImage must decode it pixel for pixel
 * and refuse truncated or patched headers. The fixture gives each test a fresh Images folder and
 * log; ConvertBmpToJPGs output is decoded with djpeg, sampled near each corner, and checked for
 * skipped files and logged errors.
 */
#include "core/bitmap_conversion.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "core/bmp_image.h"
#include "core/clock.h"
#include "core/log.h"

namespace dinerva {
namespace {
namespace fs = std::filesystem;

using Rgb = std::array<uint8_t, 3>;
// The test picture: four quadrants, red, green / blue, white (top row first).
const Rgb kColours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

// Quadrant index 0 to 3 in kColours order: right half adds 1, bottom half adds 2. With w = 9,
// columns 4 to 8 count as right.
int Quadrant(int x, int y, int w, int h) { return (x >= w / 2 ? 1 : 0) + (y >= h / 2 ? 2 : 0); }

// One BMP layout to generate: bits per pixel, info-header size, compression (0 plain, 3 bit
// masks), row order, and the masks used with compression 3.
struct Kind {
  const char* name;
  int bits;
  int header;  // 12, 40 or 124
  uint32_t compression;
  bool top_down;
  std::array<uint32_t, 3> masks;  // for compression 3
};

const Kind kKinds[] = {
    {"rgb24", 24, 40, 0, false, {}},
    {"rgb24_top_down", 24, 40, 0, true, {}},
    {"rgb24_os2", 24, 12, 0, false, {}},
    {"rgb32", 32, 40, 0, false, {}},
    {"rgb32_bitfields_v5", 32, 124, 3, true, {0x00FF0000, 0x0000FF00, 0x000000FF}},
    {"rgb16_555", 16, 40, 0, false, {}},
    {"rgb16_565", 16, 40, 3, false, {0xF800, 0x07E0, 0x001F}},
    {"pal8", 8, 40, 0, false, {}},
    {"pal8_top_down", 8, 40, 0, true, {}},
    {"pal4", 4, 40, 0, false, {}},
    {"pal1", 1, 40, 0, false, {}},
};

void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8 & 0xFF);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

// The quadrant picture as a BMP of `kind`; palettes hold the four colours (two for 1 bit,
// so that its quadrants alternate red and green).
std::string MakeBmp(const Kind& k, int w, int h) {
  // Palettes hold at most the four quadrant colours: pal1 gets 2 entries, pal4 and pal8 get 4.
  const int palette = k.bits <= 8 ? std::min(4, 1 << k.bits) : 0;
  // The 12-byte header uses 3-byte palette entries; the larger headers use 4 bytes with a zero
  // pad.
  const int entry = k.header == 12 ? 3 : 4;
  // With a 40-byte header, compression 3 puts the three masks right after the header. The 124-byte
  // header holds them itself.
  const size_t masks = (k.compression == 3 && k.header == 40) ? 12 : 0;
  const size_t offset = 14 + k.header + masks + palette * entry;
  // Rows are padded to a multiple of 4 bytes. For 24 bits and w = 9: (216 + 31) / 32 * 4 = 28
  // bytes for 27 bytes of pixels.
  const size_t stride = (size_t(w) * k.bits + 31) / 32 * 4;
  std::string s = "BM";
  Put32(s, static_cast<uint32_t>(offset + stride * h));
  Put32(s, 0);
  Put32(s, static_cast<uint32_t>(offset));
  Put32(s, k.header);
  if (k.header == 12) {
    Put16(s, w);
    Put16(s, h);
    Put16(s, 1);
    Put16(s, k.bits);
  } else {
    Put32(s, w);
    // A negative height marks rows stored top row first.
    Put32(s, static_cast<uint32_t>(k.top_down ? -h : h));
    Put16(s, 1);
    Put16(s, k.bits);
    Put32(s, k.compression);
    Put32(s, static_cast<uint32_t>(stride * h));
    Put32(s, 2835);
    Put32(s, 2835);
    Put32(s, palette);
    Put32(s, 0);
    if (k.header > 40) {
      for (uint32_t m : k.masks) Put32(s, m);
      // Zero-fills the rest of the 124-byte header after the masks.
      s.resize(14 + k.header, '\0');
    } else if (masks) {
      for (uint32_t m : k.masks) Put32(s, m);
    }
  }
  for (int i = 0; i < palette; ++i) {
    s += static_cast<char>(kColours[i][2]);
    s += static_cast<char>(kColours[i][1]);
    s += static_cast<char>(kColours[i][0]);
    if (entry == 4) s += '\0';
  }
  for (int r = 0; r < h; ++r) {
    // Bottom-up files store the last picture row first.
    const int y = k.top_down ? r : h - 1 - r;
    std::string row(stride, '\0');
    for (int x = 0; x < w; ++x) {
      const int q = Quadrant(x, y, w, h);
      // For pal1, q % palette makes the bottom quadrants repeat the top ones, red and green.
      const Rgb& c = kColours[palette ? q % palette : q];
      if (k.bits <= 8) {
        const int per_byte = 8 / k.bits;
        // Indices are packed from the high bits down. For 4 bits, an even x fills the high nibble
        // and an odd x the low one.
        row[x / per_byte] = static_cast<char>(row[x / per_byte] |
                                              (q % palette) << (8 - k.bits * (x % per_byte + 1)));
      } else if (k.bits == 16) {
        uint32_t v = 0;
        const std::array<uint32_t, 3> m =
            k.compression == 3 ? k.masks : std::array<uint32_t, 3>{0x7C00, 0x03E0, 0x001F};
        // Every colour channel is 0 or 255, so each mask is either fully set or left out.
        for (int i = 0; i < 3; ++i) v |= c[i] ? m[i] : 0;
        row[2 * x] = static_cast<char>(v & 0xFF);
        row[2 * x + 1] = static_cast<char>(v >> 8);
      } else {
        const size_t at = size_t(x) * (k.bits / 8);
        row[at] = static_cast<char>(c[2]);
        row[at + 1] = static_cast<char>(c[1]);
        row[at + 2] = static_cast<char>(c[0]);
      }
    }
    s += row;
  }
  return s;
}

Rgb Expected(const Kind& k, int x, int y, int w, int h) {
  const int q = Quadrant(x, y, w, h);
  // Mirrors the pal1 alternation in MakeBmp; every other kind decodes to the true quadrant colour.
  return kColours[k.bits == 1 ? q % 2 : q];
}

TEST(BmpImage, DecodesEveryKindPixelByPixel) {
  // Width 9 leaves padding at the end of every row in every kind, so a wrong stride shifts the
  // pixels.
  const int w = 9, h = 6;  // odd width: rows carry padding
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const std::string file = MakeBmp(k, w, h);
    BmpImage image(file);
    ASSERT_EQ(image.width(), w);
    ASSERT_EQ(image.height(), h);
    std::vector<uint8_t> row(w * 3);
    for (int y = 0; y < h; ++y) {
      image.ReadRow(y, row.data());
      for (int x = 0; x < w; ++x) {
        const Rgb want = Expected(k, x, y, w, h);
        ASSERT_EQ((Rgb{row[3 * x], row[3 * x + 1], row[3 * x + 2]}), want)
            << "x=" << x << " y=" << y;
      }
    }
  }
}

TEST(BmpImage, RefusesWhatItCannotReadInFull) {
  // The 40-byte header puts the pixel offset at 10, the header size at 14, width at 18, height at
  // 22, bits at 28, compression at 30 and the colour count at 46.
  const std::string good = MakeBmp(kKinds[7], 9, 6);  // 8-bit palette
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_THROW(BmpImage(std::string_view(good).substr(0, n)), BmpError) << n;
  }
  auto patched = [&](size_t at, uint32_t v, int bytes) {
    std::string s = good;
    for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  const std::string cases[] = {
      "",
      "BM",
      std::string(64, '\xFF'),
      patched(0, 'X', 1),          // signature
      patched(14, 0xFFFFFFF0, 4),  // header size past the file
      patched(14, 20, 4),          // unknown header size
      patched(18, 0, 4),           // width 0
      patched(22, 0x80000000, 4),  // height INT32_MIN
      patched(18, 70000, 4),       // wider than a JPEG can be
      patched(28, 2, 2),           // 2 bits per pixel
      patched(30, 1, 4),           // run-length compression
      patched(10, 0xFFFFFF00, 4),  // pixel data past the end
      patched(10, 20, 4),          // pixel data inside the header
      patched(46, 300, 4),         // more colours than 8 bits hold: clamped, fine
  };
  // Stops before the last case, the only one that must load.
  for (size_t i = 0; i + 1 < std::size(cases); ++i) {
    EXPECT_THROW(BmpImage{cases[i]}, BmpError) << i;
  }
  EXPECT_NO_THROW(BmpImage{cases[std::size(cases) - 1]});
}

// Decodes a JPEG with djpeg: width, height and the RGB pixels; nullopt if it fails.
struct Decoded {
  int width = 0, height = 0;
  std::string pixels;
  // Pixels are row-major RGB triples, as in a P6 image.
  Rgb At(int x, int y) const {
    const size_t at = (size_t(y) * width + x) * 3;
    return {static_cast<uint8_t>(pixels[at]), static_cast<uint8_t>(pixels[at + 1]),
            static_cast<uint8_t>(pixels[at + 2])};
  }
};
std::optional<Decoded> Djpeg(const fs::path& file) {
  std::FILE* p = ::popen(("djpeg -pnm '" + file.string() + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  Decoded d;
  int maxval = 0;
  std::optional<Decoded> out;
  // fgetc consumes the single whitespace byte after maxval, so fread starts at the first pixel.
  if (std::fscanf(p, "P6 %d %d %d", &d.width, &d.height, &maxval) == 3 && maxval == 255 &&
      std::fgetc(p) != EOF && d.width > 0 && d.height > 0) {
    d.pixels.resize(size_t(d.width) * d.height * 3);
    if (std::fread(d.pixels.data(), 1, d.pixels.size(), p) == d.pixels.size()) out = d;
  }
  ::pclose(p);
  return out;
}

bool Near(const Rgb& a, const Rgb& b) {
  for (int i = 0; i < 3; ++i) {
    // A per-channel tolerance of 40 absorbs JPEG loss while still telling the quadrant colours
    // apart.
    if (std::abs(int(a[i]) - int(b[i])) > 40) return false;
  }
  return true;
}

class ConvertBmpToJPGsTest : public ::testing::Test {
 protected:
  // The folder name carries the process id, so test runs in separate processes do not share files.
  // The fixed clock keeps log timestamps constant.
  ConvertBmpToJPGsTest()
      : dir_(fs::temp_directory_path() / ("bmp_test_" + std::to_string(getpid()))),
        clock_(DateTime{2026, 1, 2, 3, 4, 5, 0}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "Images");
    log_ = std::make_unique<Log>(dir_ / "Serv.log", 1 << 20, clock_);
  }
  // Removes the folder after each test, so no run sees files from an earlier test.
  ~ConvertBmpToJPGsTest() override { fs::remove_all(dir_); }
  std::string LogText() { return ReadWholeFile(dir_ / "Serv.log").value_or(""); }

  fs::path dir_;
  FakeClock clock_;
  std::unique_ptr<Log> log_;
};

TEST_F(ConvertBmpToJPGsTest, WritesAJpegBesideEveryBitmap) {
  if (std::system("command -v djpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "djpeg missing";
  const int w = 33, h = 24;
  const fs::path images = dir_ / "Images";
  for (const Kind& k : kKinds)
    WriteWholeFile(images / (std::string(k.name) + ".bmp"), MakeBmp(k, w, h));
  // "LOGO.BMP" and "logo.jpg" differ in case from each other.
  WriteWholeFile(images / "LOGO.BMP", MakeBmp(kKinds[0], w, h));
  WriteWholeFile(images / "logo.jpg", "an old picture");  // replaced, whatever its case
  ConvertBmpToJPGs(images, *log_);
  // The log must contain no conversion error for any of these files.
  EXPECT_EQ(LogText().find("ConvertBmpToJPGs"), std::string::npos) << LogText();

  // The JPEG for "LOGO.BMP" is written as lower-case "logo.jpg", replacing the old file rather
  // than adding "LOGO.jpg".
  EXPECT_FALSE(fs::exists(images / "LOGO.jpg"));
  std::vector<std::pair<std::string, const Kind*>> outputs = {{"logo.jpg", &kKinds[0]}};
  for (const Kind& k : kKinds) outputs.push_back({std::string(k.name) + ".jpg", &k});
  for (const auto& [name, kind] : outputs) {
    SCOPED_TRACE(name);
    std::optional<Decoded> d = Djpeg(images / name);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->width, w);
    EXPECT_EQ(d->height, h);
    // With w = 33 and h = 24 the points are (2,2), (30,2), (2,21) and (30,21), three pixels in
    // from each corner and clear of the blurred quadrant edges.
    for (auto [x, y] : {std::pair{2, 2}, {w - 3, 2}, {2, h - 3}, {w - 3, h - 3}}) {
      EXPECT_TRUE(Near(d->At(x, y), Expected(*kind, x, y, w, h))) << x << "," << y;
    }
  }
  EXPECT_TRUE(fs::exists(images / "LOGO.BMP"));  // the bitmap stays
  // Quality 80: the standard luminance table scaled to 40 %, its first value 16 -> 6.
  const std::string jpeg = ReadWholeFile(images / "logo.jpg").value_or("");
  const size_t dqt = jpeg.find("\xFF\xDB");
  ASSERT_NE(dqt, std::string::npos);
  // dqt + 2 and dqt + 3 hold the segment length, dqt + 4 the precision and table number, dqt + 5
  // the first table value.
  EXPECT_EQ(jpeg[dqt + 4], 0);  // 8-bit table 0
  EXPECT_EQ(jpeg[dqt + 5], 6);
}

TEST_F(ConvertBmpToJPGsTest, LogsAFileItCannotReadAndGoesOn) {
  const fs::path images = dir_ / "Images";
  std::string truncated = MakeBmp(kKinds[0], 10, 10);
  // One byte short of the pixel data, so the file fails BmpImage's size check.
  truncated.resize(truncated.size() - 1);
  WriteWholeFile(images / "a_bad.bmp", truncated);
  WriteWholeFile(images / "b_garbage.bmp", std::string(1000, '\x42'));
  WriteWholeFile(images / "c_good.bmp", MakeBmp(kKinds[7], 10, 10));
  // A directory ending in ".bmp" must be passed over without a log line.
  fs::create_directories(images / "folder.bmp");
  ConvertBmpToJPGs(images, *log_);

  EXPECT_TRUE(fs::exists(images / "c_good.jpg"));
  EXPECT_FALSE(fs::exists(images / "a_bad.jpg"));
  EXPECT_FALSE(fs::exists(images / "b_garbage.jpg"));
  const std::string log = LogText();
  for (const char* name : {"a_bad.bmp", "b_garbage.bmp"}) {
    EXPECT_NE(log.find("ConvertBmpToJPGs: Convert file: " + (images / name).string() + " | Error:"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(log.find("folder"), std::string::npos);

  ConvertBmpToJPGs(dir_ / "NoSuchFolder", *log_);  // nothing to do, nothing logged
  // A missing folder adds nothing to the log.
  EXPECT_EQ(LogText(), log);
}

// Only regular bitmaps are converted: a link would turn a picture from elsewhere into one
// the tablets fetch, and a named pipe would hold the start-up until something wrote to it.
TEST_F(ConvertBmpToJPGsTest, LinksAndPipesAreNotConverted) {
  const fs::path images = dir_ / "Images";
  WriteWholeFile(dir_ / "elsewhere.bmp", MakeBmp(kKinds[0], 4, 4));
  fs::create_symlink(dir_ / "elsewhere.bmp", images / "link.bmp");
  WriteWholeFile(images / "real.bmp", MakeBmp(kKinds[0], 4, 4));
  ConvertBmpToJPGs(images, *log_);
  EXPECT_TRUE(fs::exists(images / "real.jpg"));
  // Checked before the pipe is made: a conversion that follows links also waits on pipes.
  ASSERT_FALSE(fs::exists(images / "link.jpg"));
  ASSERT_EQ(::mkfifo((images / "pipe.bmp").c_str(), 0600), 0);
  ConvertBmpToJPGs(images, *log_);
  EXPECT_FALSE(fs::exists(images / "pipe.jpg"));
  const std::string log = LogText();
  EXPECT_NE(log.find("Convert file: " + (images / "link.bmp").string() +
                     " | Error:the file is a symbolic link"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Convert file: " + (images / "pipe.bmp").string() +
                     " | Error:the file is not a regular file"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace dinerva
