#include "app/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace dinerva {
namespace {
namespace fs = std::filesystem;

// A private runtime folder and a program folder in the test temp dir, with
// XDG_RUNTIME_DIR pointing at the first; all undone at the end.
class InstanceLockTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) /
            ("instance_lock_" +
             std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(runtime());
    fs::create_directories(program());
    fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    fs::remove_all(root_);
  }
  fs::path runtime() const { return root_ / "run"; }
  fs::path program() const { return root_ / "program"; }

  fs::path root_;
  std::optional<std::string> saved_;
};

TEST_F(InstanceLockTest, OneHolderPerNameUntilReleased) {
  const fs::path file = runtime() / "dinerva-576011-migxdl-460114.lock";
  {
    InstanceLock first;
    ASSERT_TRUE(first.Acquire(InstanceLock::kDefaultName, program()));
    EXPECT_EQ(first.path(), file);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    InstanceLock second;
    EXPECT_FALSE(second.Acquire(InstanceLock::kDefaultName, program()));
    EXPECT_EQ(second.error(), EWOULDBLOCK) << "held by another, not a failure to make it";
    InstanceLock other;
    EXPECT_TRUE(other.Acquire("other", program()));
  }
  EXPECT_FALSE(fs::exists(file)) << "the file goes with the lock";
  EXPECT_TRUE(fs::is_empty(program())) << "the program folder is not touched";
  InstanceLock again;
  EXPECT_TRUE(again.Acquire(InstanceLock::kDefaultName, program()));
}

// A lock file that cannot be made is told apart from one that another server holds, with
// the system's reason, so that no one is told a server runs when none does.
TEST_F(InstanceLockTest, AFileThatCannotBeMadeIsNotAServerThatRuns) {
  fs::create_directories(runtime() / "dinerva-blocked.lock");
  InstanceLock lock;
  EXPECT_FALSE(lock.Acquire("blocked", program()));
  EXPECT_EQ(lock.error(), EISDIR);
  EXPECT_EQ(lock.path(), runtime() / "dinerva-blocked.lock");
  EXPECT_FALSE(lock.held());
}

// Another local process that takes the old lock's abstract socket name cannot keep the
// server from starting: the lock is a file only this user can create.
TEST_F(InstanceLockTest, AnAbstractSocketOfTheSameNameDoesNotBlock) {
  const int squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(squatter, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string full = std::string("dinerva-instance-") + InstanceLock::kDefaultName;
  std::memcpy(addr.sun_path + 1, full.data(), full.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), len), 0);
  InstanceLock lock;
  EXPECT_TRUE(lock.Acquire(InstanceLock::kDefaultName, program()));
  ::close(squatter);
}

// Names that cannot stand in a file name, or are too long, are hashed: two long names that
// differ only at their end are two locks, and no name leaves the folder.
TEST_F(InstanceLockTest, NamesThatDoNotFitAreHashed) {
  const std::string long_a(150, 'a');
  const std::string long_b = long_a + "b";
  InstanceLock a, b;
  ASSERT_TRUE(a.Acquire(long_a, program()));
  ASSERT_TRUE(b.Acquire(long_b, program()));
  EXPECT_NE(a.path(), b.path());
  for (const char* odd : {"../../etc/x", "a/b", ".hidden", "sp ace", ""}) {
    InstanceLock l;
    ASSERT_TRUE(l.Acquire(odd, program())) << odd;
    EXPECT_EQ(l.path().parent_path(), runtime()) << odd;
    EXPECT_EQ(l.path().filename().string().size(), std::string("dinerva-h.lock").size() + 32)
        << odd;
  }
  EXPECT_EQ(InstanceLock::FileStem("x_1.2-3"), "dinerva-x_1.2-3");
  EXPECT_EQ(InstanceLock::FileStem(std::string(InstanceLock::kMaxPlainName, 'n')),
            "dinerva-" + std::string(InstanceLock::kMaxPlainName, 'n'));
}

// Without a private runtime folder the lock is a hidden file in the program folder.
TEST_F(InstanceLockTest, FallsBackToTheProgramFolder) {
  fs::permissions(runtime(), fs::perms::owner_all | fs::perms::others_write,
                  fs::perm_options::replace);
  if (!InstanceLock::RuntimeFolder().empty()) GTEST_SKIP() << "root: /run is the runtime folder";
  {
    InstanceLock lock;
    ASSERT_TRUE(lock.Acquire("name", program()));
    EXPECT_EQ(lock.path(), program() / ".dinerva-name.lock");
    InstanceLock second;
    EXPECT_FALSE(second.Acquire("name", program()));
  }
  EXPECT_TRUE(fs::is_empty(program()));
}

}  // namespace
}  // namespace dinerva
