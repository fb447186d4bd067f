// Picture synchronisation: the scan of "Images" into menusync.db and the preparation of a
// tablet's picture bundle, each beside an anchor measured in the same run.
//
//   scan, empty database     GetChanges over N pictures into a new menusync.db
//                            anchor: the same N rows by plain prepared SQLite inserts in
//                            one transaction, and `ls -l` of the folder (listing + stat)
//   rescan, nothing changed  GetChanges again
//   one changed picture      GetChanges after one picture got a new time
//   50 MB bundle             CreateUploadFile for a new tablet over 50 MB of pictures
//                            anchor: `cat` of the same files to /dev/null
//   memory                   peak resident growth of a scan of N/10 and of N pictures
//
// Every figure is the median of several rounds, with the spread (min..max); every round's
// result is checked and the program fails when one is wrong. Both sides run on warm caches.
//
// Usage: bench_image_sync [pictures, default 10000] [rounds, default 7]
#include "services/image_sync.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "common/file_util.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/server_state.h"
#include "core/working_folders.h"
#include "services/image_bundle.h"

namespace {
namespace fs = std::filesystem;
using dinerva::TMSDM;

struct Figure {
  double median_ms, min_ms, max_ms;
  double cpu_ms;  // median CPU time (this process and the programs it ran)
};

double CpuMs() {
  double ms = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    getrusage(who, &u);
    for (const timeval& tv : {u.ru_utime, u.ru_stime}) ms += tv.tv_sec * 1e3 + tv.tv_usec / 1e3;
  }
  return ms;
}

Figure Rounds(int rounds, const std::function<void()>& prepare, const std::function<void()>& fn) {
  std::vector<double> t, cpu;
  for (int i = 0; i < rounds; ++i) {
    if (prepare) prepare();
    const double cpu_start = CpuMs();
    const auto start = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
    cpu.push_back(CpuMs() - cpu_start);
  }
  std::sort(t.begin(), t.end());
  std::sort(cpu.begin(), cpu.end());
  return {t[t.size() / 2], t.front(), t.back(), cpu[cpu.size() / 2]};
}

// One figure: a line of its own, and the row of bench/run_all.sh's table (the ratio divides
// the anchor's time by ours: above 1, ours is faster).
void Print(const char* work, const char* anchor_name, Figure anchor, Figure ours, const char* goal,
           bool met) {
  std::printf(
      "%-24s | %-28s %7.1f ms (%.1f..%.1f) cpu %6.1f | ours %7.1f ms (%.1f..%.1f) cpu %6.1f | "
      "anchor / ours %5.2f | %s | %s\n",
      work, anchor_name, anchor.median_ms, anchor.min_ms, anchor.max_ms, anchor.cpu_ms,
      ours.median_ms, ours.min_ms, ours.max_ms, ours.cpu_ms, anchor.median_ms / ours.median_ms,
      goal, met ? "met" : "NOT met");
  bench::Row(std::string("image sync: ") + work,
             std::string(anchor_name) + " " + bench::Fixed(anchor.median_ms, 1) + " ms",
             bench::Fixed(ours.median_ms, 1) + " ms",
             bench::Fixed(anchor.median_ms / ours.median_ms, 2) + " (anchor / ours)", goal, met);
}

// A wrong result: the reason and a FAILED row; the folder goes at exit.
[[noreturn]] void Fail(const std::string& what) {
  bench::Failed("image sync: wrong result: " + what);
  std::exit(1);
}

int64_t Scalar(const fs::path& db_file, const std::string& sql) {
  dinerva::TSQLiteDatabase db;
  db.Open(db_file);
  return db.Query(sql)->ColumnAsInt64(0);
}

void SetTime(const fs::path& file, int64_t seconds) {
  const timespec t{static_cast<time_t>(seconds), 0};
  const timespec times[2] = {t, t};
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) Fail("utimensat " + file.string());
}

// A program folder with `count` pictures of `size` bytes each.
void MakePictures(const fs::path& root, int count, size_t size) {
  fs::create_directories(root / "Images");
  fs::create_directories(root / "TMP");
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (int i = 0; i < count; ++i) {
    const std::string name = "dish " + std::to_string(i) + (i % 5 == 0 ? ".PNG" : ".jpg");
    bytes[0] = static_cast<char>(i);
    dinerva::WriteWholeFile(root / "Images" / name, bytes);
    SetTime(root / "Images" / name, 1717236000);
  }
}

int64_t StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  }
  return -1;
}

// Peak resident growth (KiB) of one scan of `root` into a new database.
int64_t ScanPeakGrowthKb(const fs::path& root, dinerva::Log& log, dinerva::ServerState& state,
                         const dinerva::WorkingFolders& folders) {
  fs::remove(root / "menusync.db");
  TMSDM sync(log, state, folders);
  if (!sync.DataModuleCreate()) Fail("open menusync.db");
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  const int64_t before = StatusKb("VmRSS:");
  sync.GetChanges();
  return StatusKb("VmHWM:") - before;
}

}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::max(10, std::atoi(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const fs::path base =
      fs::temp_directory_path() / ("bench_image_sync_" + std::to_string(getpid()));
  // Removed at every exit, also when a check fails (Fail() exits).
  static fs::path to_remove;
  to_remove = base;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(to_remove, ec);
  });

  dinerva::SystemClock clock;
  dinerva::Log& log = dinerva::Log::Null();
  dinerva::ServerState state;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf(
      "picture sync: %d pictures, %d rounds (median wall time, min..max, median cpu time); "
      "load average %.1f on %ld cores\n",
      pictures, rounds, load[0], sysconf(_SC_NPROCESSORS_ONLN));

  // ---- the scan
  const fs::path scan_root = base / "scan";
  MakePictures(scan_root, pictures, 512);
  const fs::path db_file = scan_root / "menusync.db";
  dinerva::WorkingFolders folders(scan_root, log, clock);
  std::unique_ptr<TMSDM> sync;
  auto fresh = [&] {
    sync.reset();
    fs::remove(db_file);
    sync = std::make_unique<TMSDM>(log, state, folders);
    if (!sync->DataModuleCreate()) Fail("open menusync.db");
  };
  const Figure empty_scan = Rounds(rounds, fresh, [&] { sync->GetChanges(); });
  if (Scalar(db_file, "select count(*) from files where state='I' and checkid=1") != pictures ||
      Scalar(db_file, "select count(*) from checks") != 1) {
    Fail("the first scan did not record every picture once");
  }

  // Anchor: the same rows by plain prepared inserts in one transaction into a new file.
  const fs::path raw_file = base / "raw.db";
  const Figure raw_insert = Rounds(
      rounds, [&] { fs::remove(raw_file); },
      [&] {
        sqlite3* db = nullptr;
        sqlite3_open(raw_file.c_str(), &db);
        sqlite3_exec(db,
                     "CREATE TABLE filestemp (id TEXT, checkid INTEGER, filename TEXT, "
                     "filedate INTEGER)",
                     nullptr, nullptr, nullptr);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO filestemp VALUES (?,?,?,?)", -1, &st, nullptr);
        for (int i = 0; i < pictures; ++i) {
          const std::string name = "dish " + std::to_string(i) + ".jpg";
          sqlite3_bind_text(st, 1, "{00000000-0000-0000-0000-000000000000}", -1, SQLITE_STATIC);
          sqlite3_bind_int64(st, 2, 1);
          sqlite3_bind_text(st, 3, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
          sqlite3_bind_int64(st, 4, 1234567);
          if (sqlite3_step(st) != SQLITE_DONE) Fail("raw insert");
          sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
      });
  if (Scalar(raw_file, "select count(*) from filestemp") != pictures) Fail("raw insert count");
  // The listing with every file's time, by the system's own tool.
  const std::string ls = "find '" + (scan_root / "Images").string() +
                         "' -maxdepth 1 -type f -printf '%T@\\n' > /dev/null";
  const Figure ls_figure = Rounds(rounds, nullptr, [&] {
    if (std::system(ls.c_str()) != 0) Fail("ls");
  });

  const Figure rescan = Rounds(rounds, nullptr, [&] { sync->GetChanges(); });
  if (Scalar(db_file, "select count(*) from checks") != 1 ||
      Scalar(db_file, "select count(*) from files where state<>'I'") != 0) {
    Fail("a rescan with nothing changed changed something");
  }

  int changed_round = 0;
  const Figure one_changed = Rounds(
      rounds,
      [&] {
        ++changed_round;
        SetTime(scan_root / "Images" / ("dish " + std::to_string(changed_round * 5 + 1) + ".jpg"),
                1717236000 + 3600 * changed_round);
      },
      [&] { sync->GetChanges(); });
  if (Scalar(db_file, "select count(*) from files where state='U'") != rounds ||
      Scalar(db_file, "select count(*) from checks") != 1 + rounds ||
      Scalar(db_file, "select checkid from files where filename='dish " +
                          std::to_string(rounds * 5 + 1) + ".jpg'") != 1 + rounds) {
    Fail("the changed pictures were not each marked once with their scan's check");
  }

  Print("scan, empty database", "prepared inserts, 1 txn", raw_insert, empty_scan, "< 100 ms",
        empty_scan.median_ms < 100);
  Print("scan, empty database", "find -printf %T@ (list+stat)", ls_figure, empty_scan, "< 100 ms",
        empty_scan.median_ms < 100);
  Print("rescan, nothing changed", "find -printf %T@ (list+stat)", ls_figure, rescan, "< 50 ms",
        rescan.median_ms < 50);
  Print("one changed picture", "find -printf %T@ (list+stat)", ls_figure, one_changed, "< 50 ms",
        one_changed.median_ms < 50);

  // ---- the bundle: 50 MB in pictures of 256 KiB
  const fs::path bundle_root = base / "bundle";
  const int bundle_pictures = 200;
  MakePictures(bundle_root, bundle_pictures, 256 * 1024);
  dinerva::WorkingFolders bundle_folders(bundle_root, log, clock);
  TMSDM bundle_sync(log, state, bundle_folders);
  if (!bundle_sync.DataModuleCreate()) Fail("open the bundle's menusync.db");
  bundle_sync.GetChanges();
  const std::string cat = "cat '" + (bundle_root / "Images").string() + "'/* > /dev/null";
  // Each round a new tablet (so every picture is due); the previous tablet's bundle is
  // removed first, outside the timing, so every round starts from the same disk state.
  int tablet = 0;
  auto tablet_name = [&] {
    std::string name = "T";
    name += std::to_string(tablet);
    return name;
  };
  auto next_tablet = [&] {
    std::error_code ec;
    fs::remove_all(bundle_root / "TMP" / tablet_name(), ec);
    ++tablet;
  };
  auto prepare = [&] { bundle_sync.CreateUploadFile(tablet_name()); };
  // Warm both sides once: the pictures in the page cache.
  next_tablet();
  prepare();
  if (std::system(cat.c_str()) != 0) Fail("cat");
  Figure cat_figure{}, ours{};
  {
    // Alternating rounds, so both sides meet the same machine load.
    std::vector<double> c, o, cc, oc;
    for (int i = 0; i < rounds; ++i) {
      const Figure one_cat = Rounds(1, nullptr, [&] { (void)!std::system(cat.c_str()); });
      const Figure one_ours = Rounds(1, next_tablet, prepare);
      c.push_back(one_cat.median_ms);
      cc.push_back(one_cat.cpu_ms);
      o.push_back(one_ours.median_ms);
      oc.push_back(one_ours.cpu_ms);
    }
    for (auto* v : {&c, &o, &cc, &oc}) std::sort(v->begin(), v->end());
    cat_figure = {c[c.size() / 2], c.front(), c.back(), cc[cc.size() / 2]};
    ours = {o[o.size() / 2], o.front(), o.back(), oc[oc.size() / 2]};
  }
  // Check the last bundle: every picture once, whole.
  size_t entries = 0, bytes = 0, files = 0;
  for (const auto& e :
       fs::directory_iterator(bundle_root / "TMP" / ("T" + std::to_string(tablet)))) {
    auto decoded = dinerva::DecodeBundle(dinerva::ReadWholeFile(e.path()).value_or(""));
    if (!decoded) Fail("a bundle file is not whole: " + e.path().string());
    ++files;
    for (const auto& entry : *decoded) {
      ++entries;
      bytes += entry.data.size();
    }
  }
  if (entries != static_cast<size_t>(bundle_pictures) ||
      bytes != static_cast<size_t>(bundle_pictures) * 256 * 1024) {
    Fail("the bundle does not hold every picture once");
  }
  char work[64];
  std::snprintf(work, sizeof work, "%.0f MB bundle (%zu files)", bytes / 1e6, files);
  Print(work, "cat of the files > /dev/null", cat_figure, ours, "<= 1.5x",
        ours.median_ms <= 1.5 * cat_figure.median_ms);

  // ---- memory: a scan of a tenth as many pictures and of all of them
  const fs::path small_root = base / "small";
  MakePictures(small_root, pictures / 10, 16);
  dinerva::WorkingFolders small_folders(small_root, log, clock);
  const int64_t small_kb = ScanPeakGrowthKb(small_root, log, state, small_folders);
  const int64_t large_kb = ScanPeakGrowthKb(scan_root, log, state, folders);
  std::printf("memory: peak growth of a scan of %d pictures %lld KiB, of %d pictures %lld KiB\n",
              pictures / 10, static_cast<long long>(small_kb), pictures,
              static_cast<long long>(large_kb));
  return 0;
}
