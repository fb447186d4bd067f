/*
 * Carries replies through their steps without holding a thread while they wait. Hand runs a course
 * on the caller's thread until a step has to wait. It then queues the task under mu_ and wakes the
 * loop thread through the eventfd, starting that thread if none is running. The loop adopts each
 * task into an edge-triggered epoll set and a timer map, and Visit advances it on a socket event
 * or when its wake time comes. After the course ends, `ended` runs, the linger passes and the task
 * is released. When no loop can take a task, Finish carries it on the calling thread with poll.
 */
#include "tablet/reply_loop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>

#include "common/file_util.h"
#include "tablet/reply_channel.h"
#include "tablet/reply_frames.h"

namespace dinerva {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// The longest the loop sleeps before it looks at the stop signal again.
constexpr milliseconds kStopSlice{100};
// How often a send or an acknowledgement wait looks at the tablet's progress, as the
// waiting thread does.
constexpr milliseconds kSendProgressSlice{200};
// How often a wait for "ready" checks whether the tablet has taken every byte sent; it is also the
// longest a task without an epoll watch waits between looks at its socket.
constexpr milliseconds kTakenSlice{50};
// Bytes one reply sends before the others get their turn.
constexpr size_t kTurnBytes = 1 << 20;

}  // namespace

// One reply's state from hand-over to release. in_step is true between Begin and the step's final
// outcome.
struct ReplyLoop::Task {
  Reply reply;
  ReplyStep step;
  bool in_step = false;
  bool outcome = true;  // of the last step
  // The course has ended and `ended` has run; wake is then the end of the linger.
  bool lingering = false;
  steady_clock::time_point wake;  // when to look again without an event
  // Valid only while timed is true.
  std::multimap<steady_clock::time_point, Task*>::iterator timer;
  bool timed = false;
  bool unwatched = false;  // its socket is not in the epoll set
  // A send.
  size_t sent = 0;
  bool blocked = false;  // the socket took no more; waiting since the last progress
  steady_clock::time_point wait_end;
  // Unacknowledged bytes at the last look; compared with the next look to detect progress.
  int64_t queued = -1;
  // A wait for "ready".
  std::string held;
  bool taken = false;
  steady_clock::time_point deadline;
};

// The eventfd is registered with a null pointer so that Loop can tell it from a task. If either
// descriptor is missing, Hand never starts the thread.
ReplyLoop::ReplyLoop(const ReplyChannel& channel)
    : channel_(channel),
      epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (epoll_fd_ >= 0 && wake_fd_ >= 0 &&
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    ::close(epoll_fd_);
    epoll_fd_ = -1;
  }
}

ReplyLoop::~ReplyLoop() {
  // The loop thread must be gone before the descriptors it waits on are closed.
  Join();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

size_t ReplyLoop::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

// Resets the state of one step. A send sets no clock here: its time limit starts at the first send
// the socket refuses.
void ReplyLoop::Begin(Task& t) {
  const auto now = steady_clock::now();
  t.sent = 0;
  t.blocked = false;
  t.held.clear();
  switch (t.step.kind) {
    case ReplyStep::Kind::kPause:
      t.wake = now + t.step.pause;
      break;
    case ReplyStep::Kind::kSend:
      break;
    case ReplyStep::Kind::kWaitReady:
      // Until the tablet has taken every byte sent, the time limit runs from its last
      // progress; the wait for "ready" itself starts once it has.
      t.deadline = now + channel_.options().ack_timeout;
      t.queued = UnacknowledgedBytes(t.reply.socket);
      // With nothing queued, the tablet has already taken every byte, and the deadline now bounds
      // only the wait for "ready".
      t.taken = t.queued <= 0;
      break;
  }
}

// Example: with ack_timeout 10 s, a send refused at 0 s gets wait_end 10 s. If the queue has
// shrunk by the look at 4 s, wait_end moves to 14 s. Between looks the task wakes at most every
// 200 ms.
ReplyLoop::Outcome ReplyLoop::ContinueSend(Task& t) {
  const Socket& s = t.reply.socket;
  const std::string_view data = t.step.bytes;
  while (t.sent < data.size()) {
    // MSG_MORE lets the kernel hold this part back to join it with the next send of the same
    // frame.
    const int more = t.step.more_follows ? MSG_MORE : 0;
    const ssize_t n = ::send(s.fd(), data.data() + t.sent, data.size() - t.sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT | more);
    if (n > 0) {
      t.sent += static_cast<size_t>(n);
      t.blocked = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Outcome::kFailed;
    const auto now = steady_clock::now();
    const milliseconds timeout = channel_.options().ack_timeout;
    if (!t.blocked) {
      t.blocked = true;
      t.wait_end = now + timeout;
      t.queued = UnacknowledgedBytes(s);
    } else {
      // The peer's progress: bytes it acknowledged since the last look.
      const int64_t now_queued = UnacknowledgedBytes(s);
      // Only a smaller queue counts as progress; a negative reading on either side keeps the old
      // limit.
      if (now_queued >= 0 && t.queued >= 0 && now_queued < t.queued) t.wait_end = now + timeout;
      t.queued = now_queued;
    }
    if (now >= t.wait_end) {
      channel_.LogSendTimeout(s);
      return Outcome::kFailed;
    }
    t.wake = std::min(t.wait_end, now + kSendProgressSlice);
    return Outcome::kPending;
  }
  // Counted only once the whole frame has gone.
  channel_.CountPushed(data.size());
  return Outcome::kOk;
}

ReplyLoop::Outcome ReplyLoop::ContinueWaitReady(Task& t) {
  const Socket& s = t.reply.socket;
  const auto now = steady_clock::now();
  if (!t.taken) {
    const int64_t now_queued = UnacknowledgedBytes(s);
    if (now_queued <= 0) t.taken = true;
    // Each drop in the queue restarts the limit, and so does the moment the tablet has taken
    // everything, which begins a full wait for "ready".
    if (t.taken || now_queued < t.queued) t.deadline = now + channel_.options().ack_timeout;
    t.queued = now_queued;
  }
  char buf[kAckSize];
  while (t.held.size() < kAckSize) {
    // Never read past the 6 bytes of this acknowledgement.
    const ssize_t n = ::recv(s.fd(), buf, kAckSize - t.held.size(), MSG_DONTWAIT);
    if (n > 0) {
      t.held.append(buf, static_cast<size_t>(n));
      t.taken = true;  // the tablet answers only after reading the frame
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The peer closed or an error occurred; bytes already held may still form an acknowledgement.
    return IsAck(t.held) ? Outcome::kOk : Outcome::kFailed;  // closed, or an error
  }
  if (t.held.size() >= kAckSize) return IsAck(t.held) ? Outcome::kOk : Outcome::kFailed;
  if (now >= t.deadline) {
    channel_.LogReadyTimeout(s, t.taken);
    return Outcome::kFailed;
  }
  // Once the bytes are taken, only incoming data matters, and edge events wake the task before the
  // deadline. Before that, the queue is checked every 50 ms.
  t.wake = t.taken ? t.deadline : std::min(t.deadline, now + kTakenSlice);
  return Outcome::kPending;
}

ReplyLoop::Outcome ReplyLoop::Continue(Task& t) {
  // On a stop request, whatever step is running fails, so the course sees false and can end.
  if (channel_.stop().stopped()) return Outcome::kFailed;
  switch (t.step.kind) {
    case ReplyStep::Kind::kPause:
      return steady_clock::now() >= t.wake ? Outcome::kOk : Outcome::kPending;
    case ReplyStep::Kind::kSend:
      return ContinueSend(t);
    case ReplyStep::Kind::kWaitReady:
      return ContinueWaitReady(t);
  }
  return Outcome::kFailed;
}

// Example: four 300 KiB sends that each go out at once add up to 1.2 MiB, which passes the 1 MiB
// turn. Drive then returns with wake set to now, so the task goes back into the timers behind the
// others' events.
bool ReplyLoop::Drive(Task& t) {
  size_t sent = 0;
  for (;;) {
    if (t.in_step) {
      const Outcome o = Continue(t);
      if (o == Outcome::kPending) return true;
      t.outcome = o == Outcome::kOk;
      t.in_step = false;
      if (t.step.kind == ReplyStep::Kind::kSend) sent += t.step.bytes.size();
      // A tablet that takes everything as fast as it comes gets its turn like the others.
      if (sent >= kTurnBytes) {
        // in_step is already false, so the next visit calls Next at once instead of continuing a
        // step.
        t.wake = steady_clock::now();
        return true;
      }
    }
    bool more = false;
    try {
      // After an exception, more stays false, and the reply ends as though its course had
      // returned.
      more = t.reply.course.Next(t.outcome);
    } catch (const std::exception& e) {
      channel_.log().WriteLog("Reply to " + DottedAddress(PeerAddress(t.reply.socket)) +
                              ": Error: " + e.what() + "; reply given up");
    }
    if (!more) return false;
    // The step is copied; its bytes stay valid until the next call to Next.
    t.step = t.reply.course.step();
    t.in_step = true;
    Begin(t);
  }
}

// The socket leaves the epoll set before `ended`, which may close it. A linger of zero makes this
// return false at once, so the task is released without waiting.
bool ReplyLoop::Advance(Task& t) {
  if (!t.lingering) {
    if (Drive(t)) return true;
    if (t.reply.socket.valid()) {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, t.reply.socket.fd(), nullptr);
    }
    try {
      if (t.reply.ended) t.reply.ended(t.reply.socket);
    } catch (const std::exception& e) {
      channel_.log().WriteLog(std::string("Reply: Error: ") + e.what());
    }
    t.lingering = true;
    t.wake = steady_clock::now() + t.reply.linger;
  }
  return !channel_.stop().stopped() && steady_clock::now() < t.wake;
}

// The count drops before `released` runs, so size() no longer includes a task whose release
// callback is running.
void ReplyLoop::Release(Task& t) {
  {
    std::lock_guard lock(mu_);
    --count_;
  }
  try {
    if (t.reply.released) t.reply.released();
  } catch (const std::exception& e) {
    channel_.log().WriteLog(std::string("Reply: Error: ") + e.what());
  }
}

// Polls the socket for the event the current step needs. With no events, a descriptor of -1 makes
// poll just sleep. Each sleep lasts at most 100 ms, so a stop is seen; for example, a wake 350 ms
// away takes four polls.
void ReplyLoop::Finish(std::unique_ptr<Task> t) {
  while (Advance(*t)) {
    const auto left = std::chrono::duration_cast<milliseconds>(t->wake - steady_clock::now());
    short events = 0;
    if (!t->lingering && t->step.kind == ReplyStep::Kind::kSend) events = POLLOUT;
    if (!t->lingering && t->step.kind == ReplyStep::Kind::kWaitReady) events = POLLIN;
    pollfd p{events != 0 ? t->reply.socket.fd() : -1, events, 0};
    ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, kStopSlice.count())));
  }
  Release(*t);
}

// The count rises before the first steps run, so size() includes a reply whose course is still on
// the caller's thread.
void ReplyLoop::Hand(Reply reply) {
  auto t = std::make_unique<Task>();
  t->reply = std::move(reply);
  {
    std::lock_guard lock(mu_);
    ++count_;
  }
  if (!Advance(*t)) {
    Release(*t);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (!closing_ && !thread_.joinable() && epoll_fd_ >= 0 && wake_fd_ >= 0) {
      try {
        thread_ = std::thread([this] { Loop(); });
      } catch (const std::exception& e) {
        channel_.log().WriteLog(std::string("Reply loop: cannot start: ") + e.what());
      }
    }
    // Once the loop has exited or failed to start, the task stays with this thread.
    if (thread_.joinable() && !exited_) {
      incoming_.push_back(std::move(t));
      const uint64_t one = 1;
      // Wakes epoll_wait, so the new task is adopted without waiting out the 100 ms slice.
      [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
      return;
    }
  }
  Finish(std::move(t));  // no loop to take it: this thread carries it
}

// closing_ lets Loop return only once no task is queued or in progress. Replies already handed
// over still run to their release.
void ReplyLoop::Join() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    if (wake_fd_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
  }
  if (thread_.joinable()) thread_.join();
}

void ReplyLoop::Schedule(Task& t) {
  // A task without an epoll watch receives no events, so its next look is at most 50 ms away.
  if (t.unwatched && !t.lingering) t.wake = std::min(t.wake, steady_clock::now() + kTakenSlice);
  if (t.timed) timers_.erase(t.timer);
  t.timer = timers_.emplace(t.wake, &t);
  t.timed = true;
}

// Each step already tries its socket in Begin, so only later readiness needs an event. A failed
// watch is left to the timers.
void ReplyLoop::Adopt(std::unique_ptr<Task> t) {
  Task* p = t.get();
  tasks_.emplace(p, std::move(t));
  if (!p->lingering) {
    epoll_event ev{};
    // Edge-triggered: each step tries its socket when it begins, so only what happens
    // after that needs an event.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = p;
    // Not watched (the system's limit on watches): the timers alone carry it, looking at
    // its socket every slice.
    p->unwatched = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, p->reply.socket.fd(), &ev) != 0;
  }
  Schedule(*p);
}

// Erasing the task destroys it, so the timer entry must go first.
void ReplyLoop::Visit(Task* t) {
  if (Advance(*t)) {
    Schedule(*t);
    return;
  }
  if (t->timed) timers_.erase(t->timer);
  Release(*t);
  tasks_.erase(t);
}

void ReplyLoop::Loop() {
  try {
    std::vector<epoll_event> events(256);
    for (;;) {
      std::vector<std::unique_ptr<Task>> adopted;
      bool closing = false;
      {
        std::lock_guard lock(mu_);
        adopted.swap(incoming_);
        closing = closing_;
        // A stop request with no tasks ends the thread even without Join.
        if (adopted.empty() && tasks_.empty() && (closing || channel_.stop().stopped())) {
          exited_ = true;
          return;
        }
      }
      for (auto& t : adopted) Adopt(std::move(t));

      milliseconds wait = kStopSlice;
      if (!timers_.empty()) {
        const auto until = timers_.begin()->first - steady_clock::now();
        // Rounding up keeps the wait from ending just before the timer and spinning with a zero
        // timeout; 0.3 ms left becomes 1 ms.
        wait = std::clamp(std::chrono::ceil<milliseconds>(until), milliseconds(0), kStopSlice);
      }
      const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(wait.count()));
      for (int i = 0; i < n; ++i) {
        auto* t = static_cast<Task*>(events[i].data.ptr);
        if (t == nullptr) {
          uint64_t count = 0;
          [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &count, sizeof count);
          continue;
        }
        // Only a task the loop still owns is visited.
        if (tasks_.count(t) != 0) Visit(t);
      }
      const auto now = steady_clock::now();
      // On a stop every task is visited each round, so its step fails, its linger is cut short and
      // it is released.
      if (channel_.stop().stopped()) {
        std::vector<Task*> all;
        for (auto& [p, owned] : tasks_) all.push_back(p);
        for (Task* t : all) Visit(t);
        continue;
      }
      while (!timers_.empty() && timers_.begin()->first <= now) {
        Task* t = timers_.begin()->second;
        timers_.erase(timers_.begin());
        // Cleared before Visit so that Schedule does not erase the entry that was just removed.
        t->timed = false;
        Visit(t);
      }
    }
  } catch (const std::exception& e) {
    channel_.log().WriteLog(std::string("Reply loop. Error: ") + e.what());
  }
  // Whatever is left is carried to its end here, on stop at once.
  std::vector<std::unique_ptr<Task>> left;
  {
    std::lock_guard lock(mu_);
    exited_ = true;
    for (auto& t : incoming_) left.push_back(std::move(t));
    incoming_.clear();
  }
  for (auto& [p, owned] : tasks_) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, p->reply.socket.fd(), nullptr);
    left.push_back(std::move(owned));
  }
  tasks_.clear();
  timers_.clear();
  // Finish runs the left tasks one after another on this thread; on stop each one ends at once.
  for (auto& t : left) Finish(std::move(t));
}

}  // namespace dinerva
