/*
 * Tests the stream classes. tHeapMemStream grows by a capacity rule and behaves like a file for
 * read, write, seek and resize. TOwnFileCacheStream reads and writes a file through 64 KiB windows
 * and throws StreamError when it cannot create or open one. tTempFileCacheStream keeps no visible
 * file name in TMPDIR.
 */
#include "velk7/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "temp_folder.h"
#include "velk7/cache_stream.h"

namespace dinerva {
namespace {

namespace fs = std::filesystem;

// Expected capacities are steps of 16384 bytes less 4. For needed 163837 at current 163836, the
// need alone gives eleven steps (180220), but the larger quarter-growth value, twelve steps less 4
// (196604), is expected.
TEST(tHeapMemStream, GrowsIn16KiBStepsLess4AndByAtLeastAQuarter) {
  struct Case {
    int64_t needed, current, want;
  } cases[] = {
      {1, 0, 16380},
      {16380, 0, 16380},
      {16381, 0, 32764},
      {16381, 16380, 32764},
      {100, 16380, 16380},
      {0, 16380, 0},
      {163837, 163836, 196604},  // a quarter more wins over the need
      {200000, 163836, 212988},
      {300000, 163836, 311292},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tHeapMemStream::NewCapacity(c.needed, c.current), c.want)
        << c.needed << " " << c.current;
  }
  tHeapMemStream s;
  s.WriteAll("hello");
  EXPECT_EQ(s.capacity(), 16380);
  s.SetSize(0);
  EXPECT_EQ(s.capacity(), 0);
}

TEST(tHeapMemStream, ReadsWritesAndSeeksLikeAFile) {
  tHeapMemStream s;
  s.WriteAll("abcdef");
  EXPECT_EQ(s.Seek(2, SeekOrigin::kBegin), 2);
  char buf[8] = {};
  EXPECT_EQ(s.Read(buf, 8), 4);
  EXPECT_EQ(std::string(buf, 4), "cdef");
  // Seeking two bytes past the end and writing fills the gap with zero bytes, as view() shows
  // next.
  s.Seek(8, SeekOrigin::kBegin);
  s.WriteAll("x");
  EXPECT_EQ(s.view(), std::string("abcdef\0\0x", 9));
  // Shrinking below the position pulls the position back to the new size.
  s.SetSize(3);
  EXPECT_EQ(s.Position(), 3);
  EXPECT_EQ(s.Size(), 3);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The i / 65536 term shifts the byte pattern in each 64 KiB block, so reading the right offset
  // from the wrong window gives different bytes.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 65536);
  return s;
}

TEST(TCacheStream, ReadsAndWritesAcrossWindowBoundaries) {
  const testing_util::TempFolder folder("cache_stream");
  const fs::path file = folder.path() / "cache_stream_test.bin";
  const std::string data = Pattern(3 * 65536 + 100);
  {
    TOwnFileCacheStream s(file, TOwnFileCacheStream::kCreate);
    // Written in odd pieces so that writes straddle windows.
    for (size_t pos = 0; pos < data.size(); pos += 10007) {
      const size_t n = std::min<size_t>(10007, data.size() - pos);
      ASSERT_EQ(s.Write(data.data() + pos, static_cast<int64_t>(n)), static_cast<int64_t>(n));
    }
  }
  // The scope closed the stream first, so the file size shows that every window was written out.
  EXPECT_EQ(fs::file_size(file), data.size());
  TOwnFileCacheStream s(file, 0);
  EXPECT_EQ(s.Size(), static_cast<int64_t>(data.size()));
  std::string got(100, '\0');
  s.Seek(65536 - 50, SeekOrigin::kBegin);
  ASSERT_EQ(s.Read(got.data(), 100), 100);
  EXPECT_EQ(got, data.substr(65536 - 50, 100));
  // Overwrite across the boundary, then read all back.
  s.Seek(2 * 65536 - 3, SeekOrigin::kBegin);
  s.WriteAll("XYZXYZ");
  s.Seek(0, SeekOrigin::kBegin);
  std::string want = data;
  want.replace(2 * 65536 - 3, 6, "XYZXYZ");
  EXPECT_EQ(s.ReadRest(), want);
  // At the size a read returns nothing; a seek past it reports the size.
  EXPECT_EQ(s.Read(got.data(), 10), 0);
  // Seeking past the end clamps to the size rather than growing the stream.
  EXPECT_EQ(s.Seek(10, SeekOrigin::kEnd), static_cast<int64_t>(data.size()));
  s.SetSize(10);
  s.Seek(0, SeekOrigin::kBegin);
  EXPECT_EQ(s.ReadRest(), want.substr(0, 10));
}

TEST(TOwnFileCacheStream, ReportsAFileItCannotCreateOrOpen) {
  const testing_util::TempFolder folder("cache_stream");
  const fs::path missing = folder.path() / "no-such-dir" / "x.bin";
  try {
    TOwnFileCacheStream s(missing, TOwnFileCacheStream::kCreate);
    FAIL();
  } catch (const StreamError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create file " + missing.string());
  }
  // Without kCreate, opening a file that does not exist also throws.
  EXPECT_THROW(TOwnFileCacheStream(missing, 0), StreamError);
}

TEST(tTempFileCacheStream, LeavesNoNameBehind) {
  const testing_util::TempFolder folder("tmpstream");
  const fs::path& dir = folder.path();
  // Points the temporary stream at the test folder so that its emptiness can be checked.
  ASSERT_EQ(setenv("TMPDIR", dir.c_str(), 1), 0);
  {
    tTempFileCacheStream s("tmp");
    const std::string data = Pattern(200000);
    s.WriteAll(data);
    s.Seek(0, SeekOrigin::kBegin);
    EXPECT_EQ(s.ReadRest(), data);
    // Empty while the stream still holds 200000 bytes, so the data lives in a file without a name
    // in the folder.
    EXPECT_TRUE(fs::is_empty(dir));
  }
  EXPECT_TRUE(fs::is_empty(dir));
  unsetenv("TMPDIR");
}

}  // namespace
}  // namespace dinerva
