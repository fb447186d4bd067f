/*
 * Tests TabletFile, which collects appended bytes and replaces the target file only on Commit.
 * Before Commit the old file stays even after more bytes than the write buffer holds reach the
 * disk. Destroying an uncommitted TabletFile leaves the old file and no extra files, and
 * constructing one in a folder that does not exist throws FileError.
 */
#include "menu/tablet_file.h"

#include <gtest/gtest.h>

#include "common/file_util.h"
#include "menu_test_util.h"

namespace dinerva {
namespace {
using namespace menu_test;

TEST(TabletFile, OldFileStaysUntilCommit) {
  MenuFolder f;
  const fs::path file = f.root() / "XMLS" / "modifiers.bin";
  f.Put("modifiers.bin", "old");
  {
    TabletFile out(file);
    out.Append(std::string(100000, 'n'));  // past the write buffer: bytes reach the disk
    EXPECT_EQ(f.Bin("modifiers.bin"), "old");
    out.Append("!");
    out.Commit();
    // size counts every appended byte: 100000 plus the one "!".
    EXPECT_EQ(out.size(), 100001);
  }
  EXPECT_EQ(f.Bin("modifiers.bin"), std::string(100000, 'n') + "!");
  EXPECT_TRUE(f.Leftovers().empty());
}

TEST(TabletFile, WithoutCommitNothingChangesAndNothingStays) {
  MenuFolder f;
  f.Put("kurses.bin", "old");
  {
    TabletFile out(f.root() / "XMLS" / "kurses.bin");
    // 70000 bytes go past the write buffer, so something was written before the object is
    // destroyed uncommitted.
    out.Append(std::string(70000, 'x'));
  }
  EXPECT_EQ(f.Bin("kurses.bin"), "old");
  EXPECT_TRUE(f.Leftovers().empty());
}

TEST(TabletFile, MissingFolderIsAFileError) {
  MenuFolder f;
  // The constructor itself fails, before any Append.
  EXPECT_THROW(TabletFile(f.root() / "nowhere" / "x.bin"), FileError);
}

}  // namespace
}  // namespace dinerva
