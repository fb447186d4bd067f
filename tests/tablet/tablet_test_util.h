// Helpers for the tablet tests: a program folder in the test temp dir and a raw peer that
// stands where a tablet's reply port would be.
#ifndef DINERVA_TESTS_TABLET_TABLET_TEST_UTIL_H_
#define DINERVA_TESTS_TABLET_TABLET_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/file_util.h"
#include "common/socket.h"
#include "temp_folder.h"

namespace dinerva::testing_util {

// The tablet tests' folder (see temp_folder.h).
struct TabletFolder : TempFolder {
  TabletFolder() : TempFolder("tablet") {}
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
