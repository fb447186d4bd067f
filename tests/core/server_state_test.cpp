#include "core/server_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace dinerva {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ServerState, PreparationIsTakenOnceAndItsEndWakesTheWaiters) {
  ServerState state;
  EXPECT_TRUE(state.WaitPreparationClear(milliseconds(0))) << "nothing is being prepared";
  ASSERT_TRUE(state.TryBeginPreparation());
  EXPECT_FALSE(state.TryBeginPreparation()) << "a second preparation must wait its turn";
  EXPECT_FALSE(state.WaitPreparationClear(milliseconds(50))) << "nobody ended it";

  // Waiters with a long limit return true once the preparation ends, not at their limit.
  std::future<bool> a =
      std::async(std::launch::async, [&] { return state.WaitPreparationClear(seconds(60)); });
  std::future<bool> b =
      std::async(std::launch::async, [&] { return state.WaitPreparationClear(seconds(60)); });
  // Both are waiting before the end, so what wakes them is the end and nothing else.
  for (int i = 0; i < 1000 && state.preparation_waiters() < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(state.preparation_waiters(), 2u);
  EXPECT_EQ(a.wait_for(milliseconds(0)), std::future_status::timeout);
  state.EndPreparation();
  // Well before their 60 s limit (a sixth of it).
  ASSERT_EQ(a.wait_for(seconds(10)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(state.TryBeginPreparation());
}

}  // namespace
}  // namespace dinerva
