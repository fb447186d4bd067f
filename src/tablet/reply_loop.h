// The reply loop: one thread and one epoll set that carry replies through their pauses and
// their waits for the tablet, so that a reply waiting holds no thread. A burst of
// announcements, each of whose settings push spends about a second in fixed pauses, then
// needs no thread per reply.
//
// A reply is a course (reply_course.h) over a connected, non-blocking socket. Its steps go
// as ReplyChannel's go on a thread that waits: the same frames, the same pauses, the same
// bounds on every wait (see reply_channel.h), the same log lines, and a stop request ends
// every wait and pause at once. The course's first steps run on the thread that hands it
// over, up to its first wait, so the first frame leaves without a hand-over.
//
// Thread-safe. The loop's thread starts with the first reply that has to wait; Join ends
// it. A reply handed over after Join runs on the caller's thread.
#ifndef DINERVA_TABLET_REPLY_LOOP_H_
#define DINERVA_TABLET_REPLY_LOOP_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/socket.h"
#include "tablet/reply_course.h"

namespace dinerva {

class ReplyChannel;

class ReplyLoop {
 public:
  struct Reply {
    Socket socket;
    ReplyCourse course;
    // Runs when the course has ended, with the socket still open; it may close it.
    std::function<void(Socket&)> ended;
    // Then, `linger` later (at once on stop), `released` runs. Both always run.
    std::chrono::milliseconds linger{0};
    std::function<void()> released;
  };

  // `channel` gives the bounds, the log lines and the byte count of every step.
  explicit ReplyLoop(const ReplyChannel& channel);
  ~ReplyLoop();
  ReplyLoop(const ReplyLoop&) = delete;
  ReplyLoop& operator=(const ReplyLoop&) = delete;

  void Hand(Reply reply);
  // Waits until every reply in the loop has been released and ends the thread; after a
  // stop request that is at once.
  void Join();

  // Replies in the loop now (tests).
  size_t size() const;

 private:
  struct Task;
  enum class Outcome { kPending, kOk, kFailed };

  // Runs steps until one has to wait (true) or the course has ended (false).
  bool Drive(Task& t);
  void Begin(Task& t);
  Outcome Continue(Task& t);
  Outcome ContinueSend(Task& t);
  Outcome ContinueWaitReady(Task& t);
  // Drive, then `ended` and the start of the linger; true while the task still waits.
  bool Advance(Task& t);
  void Release(Task& t);
  // Runs a task to its release on the calling thread (no loop to hand it to).
  void Finish(std::unique_ptr<Task> t);
  void Loop();
  void Adopt(std::unique_ptr<Task> t);
  void Schedule(Task& t);
  void Visit(Task* t);

  const ReplyChannel& channel_;
  int epoll_fd_;  // -1 when it could not be made: every reply then runs on its caller
  int wake_fd_;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Task>> incoming_;  // guarded by mu_
  bool closing_ = false;                         // guarded by mu_
  bool exited_ = false;                          // guarded by mu_
  size_t count_ = 0;                             // guarded by mu_: handed, not released
  std::thread thread_;                           // started under mu_

  // The loop thread's own.
  std::unordered_map<Task*, std::unique_ptr<Task>> tasks_;
  std::multimap<std::chrono::steady_clock::time_point, Task*> timers_;
};

}  // namespace dinerva

#endif  // DINERVA_TABLET_REPLY_LOOP_H_
