#include "app/folder_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/file_util.h"

namespace dinerva {
namespace {
namespace fs = std::filesystem;

// Two program folders in the test temp dir, removed at the end.
class FolderLockTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) /
            ("folder_lock_" +
             std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(FolderLockTest, OneHolderPerFolderNamedByItsProcessId) {
  const fs::path file = root_ / "a" / ".dinerva.lock";
  {
    FolderLock first;
    ASSERT_EQ(first.Acquire(root_ / "a"), FolderLock::Result::kHeld);
    EXPECT_EQ(ReadWholeFile(file).value_or(""), std::to_string(::getpid()) + "\n");
    FolderLock second;
    EXPECT_EQ(second.Acquire(root_ / "a"), FolderLock::Result::kInUse);
    EXPECT_EQ(second.holder(), ::getpid());
    EXPECT_FALSE(second.held());
    FolderLock other;
    EXPECT_EQ(other.Acquire(root_ / "b"), FolderLock::Result::kHeld);
  }
  EXPECT_FALSE(fs::exists(file)) << "the file goes with the lock";
  FolderLock again;
  EXPECT_EQ(again.Acquire(root_ / "a"), FolderLock::Result::kHeld);
}

// A process killed while holding the lock leaves its file, naming a process that is gone;
// the lock itself went with the process, so the next server takes the folder over.
TEST_F(FolderLockTest, TheFileOfAKilledHolderIsTakenOver) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FolderLock lock;
    ::_exit(lock.Acquire(root_ / "a") == FolderLock::Result::kHeld ? 0 : 1);  // no unlink
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(ReadWholeFile(root_ / "a" / ".dinerva.lock").value_or(""),
            std::to_string(child) + "\n");
  FolderLock lock;
  EXPECT_EQ(lock.Acquire(root_ / "a"), FolderLock::Result::kHeld);
  EXPECT_EQ(ReadWholeFile(root_ / "a" / ".dinerva.lock").value_or(""),
            std::to_string(::getpid()) + "\n");
}

// What stands at the lock's name and is not a file of its own is not followed or used.
TEST_F(FolderLockTest, ALinkOrAFolderAtTheLockNameFails) {
  WriteWholeFile(root_ / "target", "keep");
  fs::create_symlink(root_ / "target", root_ / "a" / ".dinerva.lock");
  fs::create_directory(root_ / "b" / ".dinerva.lock");
  for (const char* folder : {"a", "b"}) {
    FolderLock lock;
    EXPECT_EQ(lock.Acquire(root_ / folder), FolderLock::Result::kFailed) << folder;
    EXPECT_NE(lock.error().find(".dinerva.lock: "), std::string::npos) << lock.error();
  }
  EXPECT_EQ(ReadWholeFile(root_ / "target").value_or(""), "keep");
  FolderLock missing;
  EXPECT_EQ(missing.Acquire(root_ / "missing"), FolderLock::Result::kFailed);
}

}  // namespace
}  // namespace dinerva
