#include "core/server_state.h"

#include <gtest/gtest.h>

#include <future>

namespace dinerva {
namespace {

using std::chrono::milliseconds;

TEST(ServerState, PreparationWaitEndsWhenTheFlagIsClearedOrItsTimeIsUp) {
  ServerState state;
  EXPECT_TRUE(state.WaitPreparationEnd(milliseconds(0))) << "no preparation running";

  ASSERT_TRUE(state.TryBeginPreparation());
  EXPECT_FALSE(state.TryBeginPreparation());
  EXPECT_FALSE(state.WaitPreparationEnd(milliseconds(20))) << "still preparing";

  // A waiter with a long wait is woken by the end of the preparation, not by its timeout.
  auto waiter = std::async(std::launch::async,
                           [&] { return state.WaitPreparationEnd(std::chrono::seconds(30)); });
  EXPECT_EQ(waiter.wait_for(milliseconds(100)), std::future_status::timeout);
  state.EndPreparation();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(state.TryBeginPreparation()) << "the flag can be taken again";
}

}  // namespace
}  // namespace dinerva
