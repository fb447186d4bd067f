// A reply's course: the frames it sends, the pauses between them and the acknowledgements
// it waits for, in order, written as one coroutine that yields each step and is resumed
// with the step's outcome. The same course runs on a thread that waits at each step
// (ReplyChannel::RunCourse) or in the reply loop, where a pause or a wait holds no thread.
//
// A course is resumed by one thread at a time; it may move between threads between steps.
// The bytes of a send step stay valid until the course is resumed.
#ifndef DINERVA_TABLET_REPLY_COURSE_H_
#define DINERVA_TABLET_REPLY_COURSE_H_

#include <chrono>
#include <coroutine>
#include <exception>
#include <string_view>
#include <utility>

namespace dinerva {

struct ReplyStep {
  enum class Kind { kSend, kPause, kWaitReady };
  Kind kind = Kind::kSend;
  std::string_view bytes;              // kSend
  bool more_follows = false;           // kSend: the next send continues the same frame
  std::chrono::milliseconds pause{0};  // kPause

  static ReplyStep Send(std::string_view bytes, bool more_follows = false) {
    return ReplyStep{Kind::kSend, bytes, more_follows, {}};
  }
  static ReplyStep Pause(std::chrono::milliseconds d) {
    return ReplyStep{Kind::kPause, {}, false, d};
  }
  static ReplyStep WaitReady() { return ReplyStep{Kind::kWaitReady, {}, false, {}}; }
};

class ReplyCourse {
 public:
  struct promise_type {
    ReplyStep step;
    bool outcome = true;  // of the step last yielded
    std::exception_ptr error;

    ReplyCourse get_return_object() {
      return ReplyCourse(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { error = std::current_exception(); }

    // `co_yield step` evaluates to whether the step succeeded: the frame went out whole,
    // the pause ran its full time, the tablet acknowledged with "ready".
    auto yield_value(ReplyStep s) {
      step = s;
      struct Outcome {
        promise_type& p;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        bool await_resume() const noexcept { return p.outcome; }
      };
      return Outcome{*this};
    }
  };

  ReplyCourse() = default;
  ReplyCourse(ReplyCourse&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ReplyCourse& operator=(ReplyCourse&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ReplyCourse(const ReplyCourse&) = delete;
  ReplyCourse& operator=(const ReplyCourse&) = delete;
  ~ReplyCourse() {
    if (h_) h_.destroy();
  }

  bool valid() const { return static_cast<bool>(h_); }

  // Resumes the course with the outcome of its last step (ignored on the first call).
  // True with step() the next step; false when the course has ended. Rethrows what the
  // course threw.
  bool Next(bool last_outcome) {
    if (!h_ || h_.done()) return false;
    h_.promise().outcome = last_outcome;
    h_.resume();
    if (h_.promise().error) std::rethrow_exception(std::exchange(h_.promise().error, nullptr));
    return !h_.done();
  }
  const ReplyStep& step() const { return h_.promise().step; }

 private:
  explicit ReplyCourse(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

}  // namespace dinerva

#endif  // DINERVA_TABLET_REPLY_COURSE_H_
