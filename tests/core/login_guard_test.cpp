/*
 * Tests LoginGuard, which counts wrong login codes per address, locks an address after too many
 * close together and reports each lock through Locked with the seconds still left. Record feeds in
 * results, Allowed answers, and a FakeClock moved with Advance drives every time limit.
 */
#include "core/login_guard.h"

#include <gtest/gtest.h>

#include "common/socket.h"

namespace dinerva {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class LoginGuardTest : public ::testing::Test {
 protected:
  FakeClock clock_{DateTime{2026, 3, 1, 12, 0, 0, 0}};
  const uint32_t a_ = LoopbackAddress(2);
  const uint32_t b_ = LoopbackAddress(3);
};

TEST_F(LoginGuardTest, WrongCodesWithinAMinuteLockTheAddressUntilTheTimeIsOver) {
  // Three wrong codes within a minute lock the address for the 60 seconds given here.
  LoginGuard g(3, seconds(60), clock_, Log::Null());
  g.Record(a_, false);
  g.Record(a_, false);
  EXPECT_TRUE(g.Allowed(a_));
  g.Record(a_, false);
  EXPECT_FALSE(g.Allowed(a_));
  EXPECT_TRUE(g.Allowed(b_));  // per address
  ASSERT_EQ(g.Locked().size(), 1u);
  EXPECT_EQ(g.Locked()[0].address, a_);
  EXPECT_EQ(g.Locked()[0].seconds_left, 60);
  clock_.Advance(milliseconds(59500));
  EXPECT_FALSE(g.Allowed(a_));
  // Half a second is left, and seconds_left rounds it up to 1.
  EXPECT_EQ(g.Locked()[0].seconds_left, 1);
  clock_.Advance(milliseconds(500));
  EXPECT_TRUE(g.Allowed(a_));
  EXPECT_TRUE(g.Locked().empty());
  // The count starts again after the lock.
  g.Record(a_, false);
  g.Record(a_, false);
  EXPECT_TRUE(g.Allowed(a_));
}

TEST_F(LoginGuardTest, SlowFailuresARightCodeAndZeroAllowedNeverLock) {
  LoginGuard g(3, seconds(60), clock_, Log::Null());
  // Spread over more than a minute.
  for (int i = 0; i < 5; ++i) {
    // Failures come at 0, 31, 62, 93 and 124 s: any three span at least 62 s, more than the
    // minute.
    g.Record(a_, false);
    clock_.Advance(milliseconds(31000));
  }
  EXPECT_TRUE(g.Allowed(a_));
  // A right code clears the count.
  g.Record(b_, false);
  g.Record(b_, false);
  g.Record(b_, true);
  g.Record(b_, false);
  g.Record(b_, false);
  EXPECT_TRUE(g.Allowed(b_));
  // A limit of 0 turns locking off, however many codes fail.
  LoginGuard off(0, seconds(60), clock_, Log::Null());
  for (int i = 0; i < 10; ++i) off.Record(a_, false);
  EXPECT_TRUE(off.Allowed(a_));
  EXPECT_TRUE(off.Locked().empty());
}

}  // namespace
}  // namespace dinerva
