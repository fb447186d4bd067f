/*
 * Checks WorkingFolders on a fresh temporary root for each test. Prepare empties the temporary
 * folder and image zips but keeps device subfolders, and it makes the fixed folders. ClearFolder
 * without its all flag spares recent matches, repeated dumps to the same name replace each other,
 * and device names that would leave the temporary folder are refused. The fixture's FakeClock
 * supplies a fixed "now", against which file ages are judged.
 */
#include "core/working_folders.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <fstream>

#include "common/file_util.h"

namespace dinerva {
namespace {
namespace fs = std::filesystem;

class WorkingFoldersTest : public testing::Test {
 protected:
  void SetUp() override {
    // The root is named after the running test, so tests never share files. Removing it first
    // clears anything a failed earlier run left behind.
    root_ =
        fs::path(testing::TempDir()) /
        ("folders_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  void Touch(const fs::path& p, time_t mtime = 0) {
    std::ofstream(p) << "x";
    // An mtime of 0 means keep the time of the write. Otherwise utime sets both the access and the
    // modification time.
    if (mtime != 0) {
      utimbuf times{mtime, mtime};
      ::utime(p.c_str(), &times);
    }
  }
  fs::path root_;
  FakeClock clock_{DateTime{2024, 12, 8, 12, 0, 0, 0}};
};

TEST_F(WorkingFoldersTest, PrepareEmptiesTmpAndImageZipsButKeepsDeviceFolders) {
  fs::create_directories(root_ / "tmp" / "DEV1");
  fs::create_directories(root_ / "Images");
  Touch(root_ / "tmp" / "CallSaveOrder0.xml");
  Touch(root_ / "tmp" / "DEV1" / "a.img");
  Touch(root_ / "Images" / "old.ZIP");
  Touch(root_ / "Images" / "dish.jpg");
  WorkingFolders folders(root_, Log::Null(), clock_);
  folders.Prepare();
  EXPECT_FALSE(fs::exists(root_ / "tmp" / "CallSaveOrder0.xml"));
  EXPECT_TRUE(fs::exists(root_ / "tmp" / "DEV1" / "a.img"));
  EXPECT_FALSE(fs::exists(root_ / "Images" / "old.ZIP"));
  EXPECT_TRUE(fs::exists(root_ / "Images" / "dish.jpg"));
  // The existing lowercase tmp is used in place; Prepare makes no second folder beside it.
  EXPECT_FALSE(fs::exists(root_ / "TMP")) << "the existing spelling is kept";
  for (const char* name : {"XMLS", "Messages", "Reserv", "Localization"}) {
    EXPECT_TRUE(fs::is_directory(root_ / name)) << name;
  }
}

TEST_F(WorkingFoldersTest, ClearFolderWithoutAllKeepsFilesUpToTwoDaysOld) {
  WorkingFolders folders(root_, Log::Null(), clock_);
  auto at = [](int day) {
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so this is the clock's month at 10:00 local
    // time. tm_isdst = -1 lets mktime choose summer or winter time.
    tm.tm_year = 124, tm.tm_mon = 11, tm.tm_mday = day, tm.tm_hour = 10, tm.tm_isdst = -1;
    return std::mktime(&tm);
  };
  Touch(root_ / "two.db", at(6));
  Touch(root_ / "three.db", at(5));
  Touch(root_ / "other.txt", at(1));
  // From the clock's day 8, day 6 is two days back and kept, and day 5 is three days back and
  // removed. other.txt is oldest but does not match *.db.
  folders.ClearFolder(root_, "*.db", false);
  EXPECT_TRUE(fs::exists(root_ / "two.db"));
  EXPECT_FALSE(fs::exists(root_ / "three.db"));
  EXPECT_TRUE(fs::exists(root_ / "other.txt"));
}

TEST_F(WorkingFoldersTest, DumpToTmpReplacesAndDeviceFolderRefusesEscapes) {
  WorkingFolders folders(root_, Log::Null(), clock_);
  folders.Prepare();
  folders.DumpToTmp("CallSaveOrder", "first", 0);
  folders.DumpToTmp("CallSaveOrder", "second", 0);
  // On an empty root Prepare makes TMP. The file name is the prefix, then the number, then .xml.
  EXPECT_EQ(ReadWholeFile(root_ / "TMP" / "CallSaveOrder0.xml"), "second");
  EXPECT_EQ(folders.DeviceFolder("DEV1"), root_ / "TMP" / "DEV1");
  // An empty name, "..", and any slash or backslash must throw FileError, so a device name cannot
  // point outside TMP.
  for (const char* bad : {"", "..", "../x", "a\\b", "a/b"}) {
    EXPECT_THROW(folders.DeviceFolder(bad), FileError) << bad;
  }
}

TEST_F(WorkingFoldersTest, CreateTMPDirLogsAFailure) {
  fs::path log_dir = root_ / "log";
  fs::create_directories(log_dir);
  {
    Log log(log_dir / "Serv.log", 1000000, clock_);
    WorkingFolders folders(root_, log, clock_);
    // The parent "missing" does not exist, so making the child fails and the failure is logged.
    folders.CreateTMPDir(root_ / "missing" / "child");
  }
  std::string text = ReadWholeFile(log_dir / "Serv.log").value_or("");
  EXPECT_NE(
      text.find("CreateTMPDir: path: " + (root_ / "missing" / "child").string() + " | Error: "),
      std::string::npos)
      << text;
}

}  // namespace
}  // namespace dinerva
