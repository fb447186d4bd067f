// Helpers for the tablet tests: a program folder in the test temp dir and a raw peer that
// stands where a tablet's reply port would be.
#ifndef DINERVA_TESTS_TABLET_TABLET_TEST_UTIL_H_
#define DINERVA_TESTS_TABLET_TABLET_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/file_util.h"
#include "common/socket.h"

namespace dinerva::testing_util {

// A fresh, empty folder in the test temp dir named after the running test, removed with
// everything in it when the object goes, also when the test fails.
class TempFolder {
 public:
  TempFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::path(::testing::TempDir()) /
            ("tablet_" + std::string(info->test_suite_name()) + "_" + info->name());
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

// Reads exactly `n` bytes (or less when the peer closes or 10 s pass).
inline std::string ReadN(const Socket& s, size_t n) {
  std::string out;
  char buf[4096];
  for (int i = 0; i < 200 && out.size() < n; ++i) {
    size_t got = 0;
    IoStatus st =
        RecvSome(s, buf, std::min(sizeof buf, n - out.size()), std::chrono::milliseconds(50), &got);
    if (st == IoStatus::kOk) out.append(buf, got);
    if (st == IoStatus::kClosed || st == IoStatus::kError) break;
  }
  return out;
}

// True when nothing more arrives and the peer closes within 10 s.
inline bool ReadsNothingMore(const Socket& s) {
  char c;
  size_t got = 0;
  for (int i = 0; i < 200; ++i) {
    IoStatus st = RecvSome(s, &c, 1, std::chrono::milliseconds(50), &got);
    if (st == IoStatus::kOk) return false;
    if (st == IoStatus::kClosed || st == IoStatus::kError) return true;
  }
  return false;
}

}  // namespace dinerva::testing_util

#endif  // DINERVA_TESTS_TABLET_TABLET_TEST_UTIL_H_
