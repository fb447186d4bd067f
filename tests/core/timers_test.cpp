#include "core/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace dinerva {
namespace {
using std::chrono::milliseconds;

TEST(Timers, RunsOneShotAndPeriodicAndSurvivesAThrowingCallback) {
  Timers timers(Log::Null());
  std::atomic<int> once{0}, periodic{0}, throwing{0};
  timers.Add("once", milliseconds(1), milliseconds(0), [&] { ++once; });
  timers.Add("periodic", milliseconds(1), milliseconds(1), [&] { ++periodic; });
  timers.Add("throwing", milliseconds(1), milliseconds(1), [&] {
    ++throwing;
    throw std::runtime_error("boom");
  });
  timers.Start();
  for (int i = 0; i < 500 && (periodic < 3 || throwing < 3); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  timers.Stop();
  EXPECT_EQ(once, 1);
  EXPECT_GE(periodic, 3);
  EXPECT_GE(throwing, 3);
}

TEST(Timers, StopReturnsPromptlyWithALongTimerPending) {
  Timers timers(Log::Null());
  timers.Add("later", std::chrono::hours(1), milliseconds(0), [] {});
  timers.Start();
  timers.Stop();  // a hang here is caught by the test timeout
}

}  // namespace
}  // namespace dinerva
