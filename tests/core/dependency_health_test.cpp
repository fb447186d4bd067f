#include "core/dependency_health.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "temp_folder.h"

namespace dinerva {
namespace {

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A run of reports: the state after each, the time it changed and the lines logged.
TEST(DependencyHealth, ReportsChangeStateAndLogOnlyTheChanges) {
  const testing_util::TempFolder folder("health");
  FakeClock clock(DateTime{2026, 5, 1, 10, 0, 0, 0});
  Log log(folder.path() / "Serv.log", 1 << 20, clock);
  DependencyHealth h(clock, &log);
  h.Configure("pos", "p:1 (VELKSERV/ServAddr)");
  struct Step {
    int minute;  // the clock when reporting
    bool up;
    const char* error;
    bool want_up;
    int want_since_minute;
    const char* want_error;
  };
  const Step steps[] = {
      {1, true, "", true, 0, ""},                      // first report, up: no change of state
      {2, false, "refused", false, 2, "refused"},      // down
      {3, false, "timed out", false, 2, "timed out"},  // still down: the error is the latest
      {4, true, "", true, 4, "timed out"},             // up again: the last error is kept
      {5, true, "", true, 4, "timed out"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.minute);
    clock.Set(DateTime{2026, 5, 1, 10, s.minute, 0, 0});
    h.Report("pos", s.up, s.error);
    const std::vector<DependencyStatus> all = h.Snapshot();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].checked);
    EXPECT_EQ(all[0].up, s.want_up);
    EXPECT_EQ(all[0].since.minute, s.want_since_minute);
    EXPECT_EQ(all[0].error, s.want_error);
  }
  const std::string text = Slurp(folder.path() / "Serv.log");
  EXPECT_EQ(Count(text, "Dependency pos: down: refused"), 1u) << text;
  EXPECT_EQ(Count(text, "Dependency pos: down: "), 1u) << text;
  EXPECT_EQ(Count(text, "Dependency pos: up again (p:1 (VELKSERV/ServAddr))"), 1u) << text;
}

TEST(DependencyHealth, OnlyConfiguredKnownNamesAreListedInTheirFixedOrder) {
  FakeClock clock(DateTime{2026, 5, 1, 10, 0, 0, 0});
  DependencyHealth h(clock, nullptr);
  h.Report("pos", false, "ignored: not configured");
  h.Configure("no_such_dependency", "x");
  h.Configure("language_file", "l");
  h.Configure("pos", "p");
  int checks = 0;
  h.Watch("disk", "d", [&checks] {
    ++checks;
    return DependencyCheck{false, "nearly full", "3 MiB free"};
  });
  const std::vector<DependencyStatus> all = h.Snapshot();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "pos");
  EXPECT_EQ(all[1].name, "disk");
  EXPECT_EQ(all[2].name, "language_file");
  EXPECT_FALSE(all[0].checked);  // the early report was dropped
  EXPECT_TRUE(all[0].up);
  EXPECT_EQ(all[1].detail, "3 MiB free");
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(DependencyHealth::DownLines(all), "disk: nearly full (since 01.05.2026 10:00:00)\n");
  // A check that throws is a failure with the exception's text, not a crash.
  h.Watch("program_folder", "f", []() -> DependencyCheck { throw std::runtime_error("boom"); });
  EXPECT_NE(DependencyHealth::DownLines(h.Snapshot()).find("program_folder: boom"),
            std::string::npos);
}

}  // namespace
}  // namespace dinerva
