// A program folder in the test temp dir with its log and working folders, removed at the
// end of each test.
#ifndef DINERVA_TESTS_SERVICES_SERVICES_FIXTURE_H_
#define DINERVA_TESTS_SERVICES_SERVICES_FIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/file_util.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/working_folders.h"

namespace dinerva::testing_util {

// Each test gets a folder under the gtest temp dir, named after its suite and test, holding a TMP
// subfolder. It also has a Serv.log Log and WorkingFolders rooted there, all driven by a FakeClock
// fixed at one date.
class ProgramFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("services_" + std::string(info->test_suite_name()) + "_" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "TMP");
    log_ = std::make_unique<Log>(dir_ / "Serv.log", 1 << 30, clock_);
    folders_ = std::make_unique<WorkingFolders>(dir_, *log_, clock_);
  }
  void TearDown() override {
    // WorkingFolders, which was given the log, is reset before the log, and both are reset before
    // the folder is removed.
    folders_.reset();
    log_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A log file that cannot be read counts as empty text.
  std::string LogText() const { return ReadWholeFile(dir_ / "Serv.log").value_or(""); }

  FakeClock clock_{DateTime{2026, 12, 13, 10, 20, 30, 0}};
  std::filesystem::path dir_;
  std::unique_ptr<Log> log_;
  std::unique_ptr<WorkingFolders> folders_;
};

}  // namespace dinerva::testing_util

#endif  // DINERVA_TESTS_SERVICES_SERVICES_FIXTURE_H_
