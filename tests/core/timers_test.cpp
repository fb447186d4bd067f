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

// The timer thread, asleep until an hour-long timer is due, is woken by Stop: Stop returns
// long before the timer (a third of its delay is the bound), which never runs, and the thread
// is gone (a timer added afterwards never runs either).
TEST(Timers, StopReturnsPromptlyWithALongTimerPending) {
  Timers timers(Log::Null());
  const milliseconds delay = std::chrono::hours(1);
  std::atomic<int> soon{0}, later{0}, after_stop{0};
  timers.Add("soon", milliseconds(0), milliseconds(0), [&] { ++soon; });
  timers.Add("later", delay, milliseconds(0), [&] { ++later; });
  timers.Start();
  // The thread is running and now waits for the long timer.
  for (int i = 0; i < 1000 && soon.load() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(soon.load(), 1);
  const auto start = std::chrono::steady_clock::now();
  timers.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, delay / 3);
  EXPECT_EQ(later.load(), 0);
  timers.Add("after stop", milliseconds(0), milliseconds(0), [&] { ++after_stop; });
  timers.Stop();
  EXPECT_EQ(after_stop.load(), 0);
}

}  // namespace
}  // namespace dinerva
