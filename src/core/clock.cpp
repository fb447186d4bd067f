/*
 * Converts the C library's time into the broken-down DateTime and gives DateTime its OLE day
 * number and its text form. SystemClock reads the real clocks, while FakeClock returns the values
 * a test sets, with each access taken under its mutex.
 */
#include "core/clock.h"

#include <cstdio>
#include <ctime>

namespace dinerva {
namespace {

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
long DaysFromCivil(int y, int m, int d) {
  // January and February count as months 11 and 12 of the year before, so a leap day falls at the
  // end of the shifted year.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The day of the shifted year: 1 March gives 0 and 1 January gives (1530 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: era 4, yoe 369, doe 135080, and 584388 + 135080 − 719468 = 0.
  return era * 146097 + static_cast<long>(doe) - 719468;
}

constexpr long kOleEpochOffset = 25569;  // days from 1899-12-30 to 1970-01-01

}  // namespace

long DateTime::DayNumber() const { return DaysFromCivil(year, month, day) + kOleEpochOffset; }

double DateTime::ToOleDate() const {
  // The time of day as a fraction of 86,400,000 ms, so 12:00:00.000 adds 0.5.
  double fraction =
      (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + millisecond) / 86400000.0;
  return static_cast<double>(DayNumber()) + fraction;
}

std::string DateTime::Format() const {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", day, month, year, hour, minute,
                second);
  return buf;
}

DateTime DateTime::FromTimeT(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  DateTime dt;
  dt.year = tm.tm_year + 1900;
  dt.month = tm.tm_mon + 1;
  dt.day = tm.tm_mday;
  dt.hour = tm.tm_hour;
  dt.minute = tm.tm_min;
  dt.second = tm.tm_sec;
  return dt;
}

DateTime DateTime::FromTimePoint(std::chrono::system_clock::time_point tp) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
  // The milliseconds are split into whole seconds for localtime and a remainder; 1500 ms gives 1 s
  // and 500 ms.
  DateTime dt = FromTimeT(static_cast<std::time_t>(ms / 1000));
  dt.millisecond = static_cast<int>(ms % 1000);
  return dt;
}

DateTime SystemClock::Now() const {
  return DateTime::FromTimePoint(std::chrono::system_clock::now());
}

std::chrono::steady_clock::time_point SystemClock::Steady() const {
  return std::chrono::steady_clock::now();
}

DateTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::Steady() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::Set(DateTime now) {
  std::lock_guard lock(mu_);
  now_ = now;
}

void FakeClock::Advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  steady_ += d;
}

}  // namespace dinerva
