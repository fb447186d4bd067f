/*
 * Checks RaiseOpenFileLimit by lowering the soft open-files limit to 64, calling it, and reading
 * back the limit the kernel now reports before restoring the saved one. The result must carry no
 * error, report 64 as the soft limit before, match the new soft limit, reach the hard limit when
 * that is finite, and describe both values in one line.
 */
#include "app/open_file_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace dinerva {
namespace {

// A process started with a low soft limit leaves with the hard one, and says both.
TEST(RaiseOpenFileLimit, SoftLimitBecomesTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With a finite hard limit of 64 or less, the soft limit cannot be set to 64 and then raised
  // above it.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 64) GTEST_SKIP() << "hard limit too low";
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const OpenFileLimit r = RaiseOpenFileLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.soft_before, 64u);
  EXPECT_EQ(r.soft, now.rlim_cur);
  EXPECT_GT(now.rlim_cur, 64u);
  if (saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  }
  EXPECT_EQ(r.Describe(), "Open files limit: soft 64 -> " + std::to_string(now.rlim_cur) +
                              ", hard " +
                              (saved.rlim_max == RLIM_INFINITY ? std::string("unlimited")
                                                               : std::to_string(saved.rlim_max)));
}

}  // namespace
}  // namespace dinerva
