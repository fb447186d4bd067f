#include "tablet/thread_set.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <latch>

namespace dinerva {
namespace {

using std::chrono::milliseconds;

// Threads of this process.
size_t ThreadCount() {
  namespace fs = std::filesystem;
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Waits up to 5 s for the process to have `n` threads.
bool ThreadCountBecomes(size_t n) {
  for (int i = 0; i < 500; ++i) {
    if (ThreadCount() == n) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

TEST(ThreadSet, EveryTaskRunsAtOnceAndIdleThreadsAreReused) {
  ThreadSet set(std::chrono::seconds(30));
  for (int round = 0; round < 3; ++round) {
    // 40 tasks that each wait for all the others: only one thread per task gets through.
    std::latch all_started(40);
    std::atomic<int> done{0};
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(set.Spawn([&] {
        all_started.arrive_and_wait();
        ++done;
      }));
    }
    for (int i = 0; i < 200 && done.load() < 40; ++i) std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(done.load(), 40) << "round " << round;
    for (int i = 0; i < 200 && set.running() > 0; ++i)
      std::this_thread::sleep_for(milliseconds(10));
  }
  set.JoinAll();
  EXPECT_EQ(set.running(), 0u);
}

TEST(ThreadSet, JoinAllWaitsForTasksSpawnedByTasksAndTheSetIsUsableAfter) {
  ThreadSet set(milliseconds(50));
  std::atomic<int> ran{0};
  set.Spawn([&] {
    std::this_thread::sleep_for(milliseconds(100));
    set.Spawn([&] {
      std::this_thread::sleep_for(milliseconds(100));
      ++ran;
    });
    ++ran;
  });
  set.JoinAll();
  EXPECT_EQ(ran.load(), 2);
  const size_t before = ThreadCount();
  set.Spawn([&] { ++ran; });
  for (int i = 0; i < 500 && ran.load() < 3; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(ran.load(), 3);
  // Past the idle time the thread that ran the task ends by itself, and a new task gets a
  // new thread.
  EXPECT_TRUE(ThreadCountBecomes(before));
  set.Spawn([&] { ++ran; });
  set.JoinAll();
  EXPECT_EQ(ran.load(), 4);
}

TEST(ThreadSet, PrestartedThreadsStayPastTheIdleTimeAndTakeTasks) {
  const size_t before = ThreadCount();
  {
    ThreadSet set(milliseconds(30), 4);
    ASSERT_TRUE(set.Prestart());
    EXPECT_TRUE(ThreadCountBecomes(before + 4));
    std::this_thread::sleep_for(milliseconds(200));  // well past the idle time
    EXPECT_EQ(ThreadCount(), before + 4);

    // Five tasks at once: four run on the kept threads, one on a new thread, which ends
    // after the idle time while the four stay.
    std::latch all_started(5);
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(set.Spawn([&] {
        all_started.arrive_and_wait();
        ++done;
      }));
    }
    for (int i = 0; i < 200 && done.load() < 5; ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(done.load(), 5);
    EXPECT_TRUE(ThreadCountBecomes(before + 4));
    ASSERT_TRUE(set.Prestart());  // already four idle: nothing to add
    EXPECT_EQ(ThreadCount(), before + 4);

    set.JoinAll();
    EXPECT_EQ(ThreadCount(), before);
    EXPECT_EQ(set.running(), 0u);
  }
  EXPECT_EQ(ThreadCount(), before);
}

TEST(ThreadSet, TasksRunOnStacksOfTheSizeAsked) {
  ThreadSet set(milliseconds(50), 1, kTaskStackSize);
  ASSERT_TRUE(set.Prestart());
  std::atomic<size_t> sizes[2] = {0, 0};
  // The prestarted thread and one created on demand next to it.
  std::latch both(2);
  for (auto& size : sizes) {
    ASSERT_TRUE(set.Spawn([&] {
      pthread_attr_t attr;
      size_t bytes = 0;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &bytes);
        pthread_attr_destroy(&attr);
      }
      size = bytes;
      both.arrive_and_wait();
    }));
  }
  set.JoinAll();
  for (const auto& size : sizes) {
    EXPECT_LE(size.load(), kTaskStackSize);
    EXPECT_GE(size.load(), kTaskStackSize - 64 * 1024);
  }
}

}  // namespace
}  // namespace dinerva
