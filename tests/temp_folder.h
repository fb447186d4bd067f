// A folder of one test in the test temp dir: fresh and empty when made, removed with
// everything in it when the object goes, so a test leaves nothing behind, also when an
// assertion ends it early.
#ifndef DINERVA_TESTS_TEMP_FOLDER_H_
#define DINERVA_TESTS_TEMP_FOLDER_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace dinerva::testing_util {

class TempFolder {
 public:
  // "<prefix>_<suite>_<test>" (with the process id, so parallel runs do not meet).
  explicit TempFolder(const std::string& prefix) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test =
        info ? std::string(info->test_suite_name()) + "_" + info->name() : "test";
    path_ = std::filesystem::path(::testing::TempDir()) /
            (prefix + "_" + test + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace dinerva::testing_util

#endif  // DINERVA_TESTS_TEMP_FOLDER_H_
