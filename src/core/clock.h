// Time as the server sees it: local wall-clock time for logs, file dates and backup names,
// and a monotonic clock for timeouts. Components take a Clock& so that tests can fix time.
#ifndef DINERVA_CORE_CLOCK_H_
#define DINERVA_CORE_CLOCK_H_

#include <chrono>
#include <mutex>
#include <string>

namespace dinerva {

// A local date and time, broken down, to the millisecond.
struct DateTime {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;

  // Days since 30 December 1899 with the time of day as the fraction (the OLE date).
  double ToOleDate() const;
  // Whole days since 30 December 1899 (the date part alone).
  long DayNumber() const;
  // "dd.mm.yyyy hh:mm:ss"
  std::string Format() const;

  static DateTime FromTimePoint(std::chrono::system_clock::time_point tp);
  static DateTime FromTimeT(std::time_t t);
};

// Thread-safe: implementations may be called from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual DateTime Now() const = 0;
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
};

class SystemClock final : public Clock {
 public:
  DateTime Now() const override;
  std::chrono::steady_clock::time_point Steady() const override;
};

// A clock that stands still until a test moves it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(DateTime now) : now_(now) {}
  DateTime Now() const override;
  std::chrono::steady_clock::time_point Steady() const override;
  void Set(DateTime now);
  void Advance(std::chrono::milliseconds d);  // moves the steady clock only

 private:
  mutable std::mutex mu_;
  DateTime now_;                                    // guarded by mu_
  std::chrono::steady_clock::time_point steady_{};  // guarded by mu_
};

}  // namespace dinerva

#endif  // DINERVA_CORE_CLOCK_H_
