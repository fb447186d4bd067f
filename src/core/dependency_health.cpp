/*
 * Keeps one Entry per configured dependency name in entries_, guarded by mu_. Configure and Watch
 * add or update entries, and Report and Snapshot pass each result through Apply, which decides
 * whether a log line is due. Log lines are built under the lock but written after it is released.
 * Snapshot runs the watch checks with the lock released and takes it again for each result. It
 * returns copies sorted by each name's position in kDependencyNames.
 */
#include "core/dependency_health.h"

#include <algorithm>
#include <exception>

namespace dinerva {
namespace {

bool Known(std::string_view name) {
  return std::find(kDependencyNames.begin(), kDependencyNames.end(), name) !=
         kDependencyNames.end();
}

// The index of `name` in kDependencyNames; only known names are ever stored, because Configure
// rejects the rest.
size_t Rank(std::string_view name) {
  return static_cast<size_t>(std::find(kDependencyNames.begin(), kDependencyNames.end(), name) -
                             kDependencyNames.begin());
}

}  // namespace

DependencyHealth::Entry* DependencyHealth::Find(std::string_view name) {
  for (Entry& e : entries_) {
    if (e.status.name == name) return &e;
  }
  return nullptr;
}

void DependencyHealth::Configure(std::string_view name, std::string target) {
  if (!Known(name)) return;
  // The clock is read before the lock is taken, so a clock call is never made while mu_ is held.
  const DateTime now = clock_.Now();
  std::lock_guard lock(mu_);
  // Configuring again changes only the target; checked, up, since and error stay as they were.
  if (Entry* e = Find(name)) {
    e->status.target = std::move(target);
    return;
  }
  Entry e;
  e.status.name = std::string(name);
  e.status.target = std::move(target);
  e.status.since = now;
  entries_.push_back(std::move(e));
}

void DependencyHealth::Watch(std::string_view name, std::string target,
                             std::function<DependencyCheck()> check) {
  // Configure ignores an unknown name, so Find then returns nullptr and the check is dropped.
  Configure(name, std::move(target));
  std::lock_guard lock(mu_);
  if (Entry* e = Find(name)) e->check = std::move(check);
}

std::string DependencyHealth::Apply(Entry& e, bool up, std::string_view error) {
  DependencyStatus& s = e.status;
  // An unchecked entry already counts as up, so only a first result of down is a change. After
  // that, any flip of `up` is a change.
  const bool changed = !s.checked ? !up : s.up != up;
  s.checked = true;
  // The error is updated on every down result, even when nothing is logged. An empty error becomes
  // "failed", and the error is kept through a recovery.
  if (!up) s.error = error.empty() ? "failed" : std::string(error);
  if (!changed) return {};
  s.up = up;
  // since moves only on a change, so repeated results keep the time of the last flip.
  s.since = clock_.Now();
  if (up) return "Dependency " + s.name + ": up again (" + s.target + ")";
  return "Dependency " + s.name + ": down: " + s.error;
}

void DependencyHealth::Report(std::string_view name, bool up, std::string_view error) {
  std::string line;
  {
    std::lock_guard lock(mu_);
    Entry* e = Find(name);
    if (e == nullptr) return;
    line = Apply(*e, up, error);
  }
  if (!line.empty() && log_ != nullptr) log_->WriteLog(line);
}

void DependencyHealth::SetDetail(std::string_view name, std::string detail) {
  std::lock_guard lock(mu_);
  if (Entry* e = Find(name)) e->status.detail = std::move(detail);
}

std::vector<DependencyStatus> DependencyHealth::Snapshot() {
  // The checks are copied out and run without the lock: they may look at the disk.
  std::vector<std::pair<std::string, std::function<DependencyCheck()>>> checks;
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) {
      if (e.check) checks.emplace_back(e.status.name, e.check);
    }
  }
  for (const auto& [name, check] : checks) {
    DependencyCheck c;
    try {
      // A check that throws a std::exception counts as down, with the exception's message as the
      // error.
      c = check();
    } catch (const std::exception& ex) {
      c = DependencyCheck{false, ex.what(), {}};
    }
    std::string line;
    {
      std::lock_guard lock(mu_);
      // The entry is looked up again because the lock was dropped while the check ran, and an
      // Entry pointer can be invalidated when Configure appends to entries_.
      Entry* e = Find(name);
      if (e == nullptr) continue;
      line = Apply(*e, c.up, c.error);
      // The detail is replaced on every check, even by an empty one.
      e->status.detail = std::move(c.detail);
    }
    if (!line.empty() && log_ != nullptr) log_->WriteLog(line);
  }
  std::vector<DependencyStatus> out;
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) out.push_back(e.status);
  }
  std::sort(out.begin(), out.end(), [](const DependencyStatus& a, const DependencyStatus& b) {
    return Rank(a.name) < Rank(b.name);
  });
  return out;
}

std::string DependencyHealth::DownLines(const std::vector<DependencyStatus>& all) {
  std::string lines;
  for (const DependencyStatus& s : all) {
    if (s.up) continue;
    // Only entries whose up is false are listed; unchecked ones count as up and are left out.
    lines += s.name + ": " + s.error + " (since " + s.since.Format() + ")\n";
  }
  return lines;
}

}  // namespace dinerva
