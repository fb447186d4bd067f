/*
 * Builds a folder holding a regular file, a folder, links to each, a dangling link and a named
 * pipe. It then checks that OpenRegularFile and ReadRegularFile accept only the regular file and
 * give the reason each other entry is refused. It also checks ReportedOnce, which answers true
 * only on a key's first report and reports a key again once its set has filled.
 */
#include "common/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/file_util.h"
#include "common/reported_once.h"

namespace dinerva {
namespace {
namespace fs = std::filesystem;

// A folder of every kind of entry, removed at the end.
class RegularFileTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) /
            ("regular_file_" +
             std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "folder");
    WriteWholeFile(root_ / "file", "content");
    fs::create_symlink("file", root_ / "link");
    fs::create_symlink("folder", root_ / "folder_link");
    fs::create_symlink("nowhere", root_ / "dangling");
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

// Only the regular file opens; a link of any kind is named as one, and a named pipe with no
// writer is refused at once rather than waited on.
TEST_F(RegularFileTest, OpensRegularFilesOnly) {
  struct Case {
    const char* name;
    FileRefusal refusal;
  } cases[] = {
      {"file", FileRefusal::kNone},        {"link", FileRefusal::kLink},
      {"folder_link", FileRefusal::kLink}, {"dangling", FileRefusal::kLink},
      {"pipe", FileRefusal::kNotRegular},  {"folder", FileRefusal::kNotRegular},
      {"missing", FileRefusal::kMissing},  {"file/below", FileRefusal::kMissing},
  };
  for (const Case& c : cases) {
    struct stat st {};
    // The outputs start at kFailed and -1 so that a result the call never wrote cannot pass as
    // kNone.
    FileRefusal refusal = FileRefusal::kFailed;
    int err = -1;
    const UniqueFd fd = OpenRegularFile(root_ / c.name, &st, &refusal, &err);
    EXPECT_EQ(refusal, c.refusal) << c.name;
    // A descriptor is returned exactly when the refusal is kNone, and only then is the stat
    // filled: "content" is 7 bytes.
    EXPECT_EQ(fd.valid(), c.refusal == FileRefusal::kNone) << c.name;
    if (fd.valid()) {
      EXPECT_EQ(st.st_size, 7) << c.name;
    }

    FileRefusal read_refusal = FileRefusal::kFailed;
    const auto content = ReadRegularFile(root_ / c.name, &read_refusal);
    EXPECT_EQ(read_refusal, c.refusal) << c.name;
    EXPECT_EQ(content.value_or("<none>"), c.refusal == FileRefusal::kNone ? "content" : "<none>")
        << c.name;
  }
  // The reason texts are checked with an error number of 0, for the two refusals that carry no
  // system error.
  EXPECT_EQ(RefusalText(FileRefusal::kLink, 0), "is a symbolic link");
  EXPECT_EQ(RefusalText(FileRefusal::kNotRegular, 0), "is not a regular file");
}

TEST(ReportedOnce, EachKeyOnceAndBoundedInSize) {
  ReportedOnce once;
  EXPECT_TRUE(once.First("a"));
  EXPECT_FALSE(once.First("a"));
  EXPECT_TRUE(once.First("b"));
  // Adding kMaxKeys new keys after "a" and "b" overfills the set, so "a" is no longer remembered.
  for (size_t i = 0; i < ReportedOnce::kMaxKeys; ++i) once.First(std::to_string(i));
  EXPECT_TRUE(once.First("a")) << "forgotten once full: reported again rather than grown";
  EXPECT_FALSE(once.First("a"));
}

}  // namespace
}  // namespace dinerva
