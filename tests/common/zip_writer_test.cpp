/*
 * Checks the ZIP writer and reader byte for byte and by round trips. The fixed stamp kSomeTime and
 * seeded random content make every archive reproducible. The raw deflate is compared with zlib,
 * the record layout with a literal archive, and the reader with truncated or corrupted input. When
 * unzip or python3 is installed, an archive is also tested with them.
 */
#include "common/zip_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "common/file_util.h"
#include "temp_folder.h"

namespace dinerva {
namespace {

// Seeded mt19937 keeps the bytes the same on every run; only the low byte of each draw is used.
// Such data barely compresses.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Repetitive text that compresses well; it stops at the first record that reaches n, so it may run
// a little past n.
std::string TextBytes(size_t n) {
  std::string s;
  while (s.size() < n) s += "<Item Ident=\"" + std::to_string(s.size()) + "\" Name=\"Soup\"/>\n";
  return s;
}

const DosDateTime kSomeTime{0x7000, 0x5865};

TEST(Crc32, MatchesTheCheckValue) {
  // 0xCBF43926 is the standard CRC-32 check value for these nine digits. Empty input gives 0.
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
}

TEST(RawDeflate, IsZlibLevel9WithoutHeaderAndTrailer) {
  for (const std::string& input : {std::string("a"), TextBytes(100000), RandomBytes(70000, 1)}) {
    uLongf len = compressBound(static_cast<uLong>(input.size()));
    std::string z(len, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &len,
                        reinterpret_cast<const Bytef*>(input.data()),
                        static_cast<uLong>(input.size()), 9),
              Z_OK);
    z.resize(len);
    // compress2 wraps the deflate stream in a 2-byte zlib header and a 4-byte Adler-32 trailer;
    // substr(2, size - 6) strips both.
    EXPECT_EQ(RawDeflate(input), z.substr(2, z.size() - 6));
    EXPECT_EQ(RawInflate(RawDeflate(input), input.size()), input);
  }
}

TEST(ToDosDateTime, PacksLocalTimeInTwoSecondSteps) {
  // UTC0 makes local time equal the epoch value, so the expected fields do not depend on the
  // machine's zone.
  setenv("TZ", "UTC0", 1);
  tzset();
  struct Case {
    std::time_t t;
    uint16_t time, date;
  } cases[] = {
      {1709647629, 14 << 11 | 7 << 5 | 4, 44 << 9 | 3 << 5 | 5},  // 2024-03-05 14:07:09
      {315532800, 0, 0 << 9 | 1 << 5 | 1},                        // 1980-01-01 00:00:00
      {0, 0, 0 << 9 | 1 << 5 | 1},                                // before 1980: clamped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToDosDateTime(c.t), (DosDateTime{c.time, c.date})) << c.t;
  }
}

TEST(ZipWriter, WritesTheExactRecordsOfAStoredEntry) {
  // One empty file "a.bin": stored, CRC and sizes 0, then its central header and end record.
  const std::string zip = MakeZipArchive({{"a.bin", ""}}, kSomeTime);
  const std::string want = std::string(
      "PK\x03\x04\x14\x00\x00\x00\x00\x00\x00\x70\x65\x58"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00"
      "a.bin"
      "PK\x01\x02\x14\x00\x14\x00\x00\x00\x00\x00\x00\x70\x65\x58"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x20\x00\x00\x00\x00\x00\x00\x00"
      "a.bin"
      "PK\x05\x06\x00\x00\x00\x00\x01\x00\x01\x00\x33\x00\x00\x00"
      "\x23\x00\x00\x00\x00\x00",
      35 + 51 + 22);
  EXPECT_EQ(zip, want);
  // An archive with no entries is just the end record, with every count and offset zero.
  EXPECT_EQ(MakeZipArchive({}, kSomeTime), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(ZipWriter, RoundTripsThroughTheReader) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"menuitems.bin", TextBytes(200000)},
      {"dishcomments.bin", ""},
      {"photo.jpg", RandomBytes(50000, 2)},
      {"\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x8E.xml", "x"},  // "меню.xml"
  };
  const std::vector<ZipReadEntry> got = ReadZipArchive(MakeZipArchive(files, kSomeTime));
  ASSERT_EQ(got.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    EXPECT_EQ(got[i].name, files[i].first);
    EXPECT_EQ(got[i].content, files[i].second);
    EXPECT_EQ(got[i].modified, kSomeTime);
    EXPECT_EQ(got[i].external_attributes, 0x20u);
    // Empty contents are stored (method 0); everything else is deflated (method 8).
    EXPECT_EQ(got[i].method, files[i].second.empty() ? 0 : 8);
    // Only the fourth name has bytes above ASCII, and only it carries the UTF-8 name flag 0x0800.
    EXPECT_EQ(got[i].flags, i == 3 ? 0x0800 : 0);
    if (files[i].second.empty()) {
      EXPECT_EQ(got[i].crc32, 0u);
      EXPECT_EQ(got[i].compressed_size, 0u);
    }
  }
}

TEST(ZipWriter, RefusesNamesItCannotStore) {
  ZipWriter writer([](std::string_view) {});
  // The cases are an empty name, invalid UTF-8, an embedded NUL, and a name longer than the 16-bit
  // length field can hold.
  for (const std::string& name : {std::string(""), std::string("bad\xFF.bin"),
                                  std::string("a\0b", 3), std::string(70000, 'a')}) {
    ZipEntryInfo info;
    info.name = name;
    EXPECT_THROW(writer.Add(info, ""), ZipError);
  }
}

TEST(ReadZipArchive, RejectsEveryTruncationAndACorruptedByte) {
  std::string zip = MakeZipArchive({{"a.xml", TextBytes(3000)}, {"b.bin", "bb"}}, kSomeTime);
  // Every proper prefix, including the empty one, must throw; none may be read as a shorter valid
  // archive.
  for (size_t n = 0; n < zip.size(); ++n) {
    EXPECT_THROW(ReadZipArchive(std::string_view(zip).substr(0, n)), ZipError) << n;
  }
  // The first local header is 30 bytes plus the 5-byte "a.xml", so byte 40 is the sixth byte of
  // its compressed data.
  zip[40] = static_cast<char>(zip[40] ^ 0x55);  // inside the first entry's deflate data
  EXPECT_THROW(ReadZipArchive(zip), ZipError);
}

// Standard tools agree that the archive is sound and every CRC checks (when installed).
TEST(ZipWriter, StandardToolsTestEveryEntry) {
  const testing_util::TempFolder folder("zip_writer");
  const std::filesystem::path file = folder.path() / "tools.zip";
  WriteWholeFile(file, MakeZipArchive({{"menuitems.bin", TextBytes(100000)},
                                       {"empty.bin", ""},
                                       {"photo.jpg", RandomBytes(30000, 3)},
                                       {"\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x8E.xml", "x"}},
                                      ToDosDateTime(std::time(nullptr))));
  bool any = false;
  if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
    any = true;
    EXPECT_EQ(std::system(("unzip -tq '" + file.string() + "' >/dev/null").c_str()), 0);
  }
  if (std::system("command -v python3 >/dev/null 2>&1") == 0) {
    any = true;
    const std::string py =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "sys.exit(1 if z.testzip() is not None or len(z.namelist()) != 4 else 0)\n";
    EXPECT_EQ(std::system(("python3 -c '" + py + "' '" + file.string() + "'").c_str()), 0);
  }
  // The test counts as skipped only when neither tool could be run.
  if (!any) GTEST_SKIP() << "neither unzip nor python3 installed";
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace dinerva
