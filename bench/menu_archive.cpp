// The menu archive build against `zip -9` on the same files.
//
// Generates a program folder whose "XMLS" looks like a restaurant's: menu binary files and
// XML of a few MB together, plus incompressible JPEG-like pictures. Prints, as the median of
// several runs: a full build (a new MenuArchive object), a rebuild with nothing changed, a
// rebuild after every file was rewritten with the same bytes (new times, so each is read and
// checked by CRC-32 but not compressed again), and `zip -9 -r -q` on the same files. The
// unchanged rebuild must leave the archive as it was, byte for byte, without writing it.
// Anchors: the unchanged rebuild should cost at most 5 % of the full build; the full build
// on one thread should take no longer than zip -9 (one thread), and on the archive's threads
// no longer than pigz -9 on as many threads over the same files as one stream; each with an
// archive no more than 1 % larger than the anchor's. After each kind of build the archive must pass
// `unzip -t` (every CRC-32) and hold every file with its bytes, or the program fails.
//
// Usage: bench_menu_archive [megabytes of menu data, default 8] [runs, default 5]
#include "menu/menu_archive.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "common/file_util.h"
#include "core/log.h"
#include "core/settings.h"

namespace {
namespace fs = std::filesystem;

struct File {
  std::string name, content;
};
using dinerva::MenuArchive;

// Menu-like records: 32-bit numbers and length-prefixed multi-language texts.
std::string MenuBytes(size_t n, unsigned seed) {
  static const char* kWords[] = {"Borscht",
                                 "Pelmeni",
                                 "Salad",
                                 "Caesar",
                                 "Grilled",
                                 "Salmon",
                                 "Tea",
                                 "Coffee",
                                 "Latte",
                                 "Steak",
                                 "Medium",
                                 "Sauce",
                                 "\xD0\x91\xD0\xBE\xD1\x80\xD1\x89",
                                 "Chicken",
                                 "Soup",
                                 "Pie"};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n + 256);
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  };
  while (s.size() < n) {
    put32(rng() % 100000);
    put32(rng() % 5000 * 100);
    std::string text = "<1049|";
    for (int w = 0; w < 2 + static_cast<int>(rng() % 4); ++w) {
      text += kWords[rng() % 16];
      text += ' ';
    }
    text += "><1033|" + std::to_string(rng() % 1000) + ">";
    put32(static_cast<uint32_t>(text.size()));
    s += text;
  }
  s.resize(n);
  return s;
}

std::string XmlBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Items>\n";
  while (s.size() < n) {
    s += "  <Item Ident=\"" + std::to_string(rng() % 1000000) + "\" Name=\"Dish " +
         std::to_string(rng() % 5000) + "\" Price=\"" + std::to_string(rng() % 100000) + "\"/>\n";
  }
  s.resize(n);
  return s;
}

std::string JpegLike(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s = "\xFF\xD8\xFF\xE0";
  s.resize(n);
  for (size_t i = 4; i < n; ++i) s[i] = static_cast<char>(rng() & 0xFF);
  return s;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

template <typename F>
double Median(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    t.push_back(Seconds(std::chrono::steady_clock::now() - start));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The archive must pass `unzip -t` (every CRC-32) and hold every file with its bytes.
template <typename Files>
void Verify(const fs::path& zip, const Files& files, const fs::path& check) {
  bench::Check(std::system(("unzip -tqq '" + zip.string() + "'").c_str()) == 0,
               "unzip -t rejects the archive");
  fs::remove_all(check);
  bench::Check(
      std::system(("unzip -qq -o '" + zip.string() + "' -d '" + check.string() + "'").c_str()) == 0,
      "unzip cannot extract the archive");
  for (const auto& f : files) {
    bool found = false;
    for (const auto& e : fs::recursive_directory_iterator(check)) {
      if (e.is_regular_file() && e.path().filename() == f.name) {
        const std::optional<std::string> bytes = dinerva::ReadWholeFile(e.path());
        bench::Check(bytes && *bytes == f.content, f.name + " differs in the archive");
        found = true;
      }
    }
    bench::Check(found, f.name + " is missing from the archive");
  }
  fs::remove_all(check);
}

void Run(size_t megabytes, int runs) {
  bench::TempDir temp("bench_menu_archive");
  const fs::path& dir = temp.path();
  const fs::path xmls = dir / "XMLS";
  fs::create_directories(xmls);

  std::vector<File> files;
  const size_t menu = megabytes << 20;
  files.push_back({"menuitems.bin", MenuBytes(menu * 4 / 10, 1)});
  files.push_back({"modifiers.bin", MenuBytes(menu * 2 / 10, 2)});
  files.push_back({"modischemes.bin", MenuBytes(menu / 10, 3)});
  files.push_back({"hallplans.bin", MenuBytes(menu / 40, 4)});
  files.push_back({"kurses.bin", MenuBytes(4096, 5)});
  files.push_back({"prices.bin", MenuBytes(menu / 20, 6)});
  files.push_back({"dishcomments.bin", ""});
  files.push_back({"locres.xml", XmlBytes(menu * 2 / 10, 7)});
  for (int i = 0; i < 24; ++i) {
    files.push_back({"dish" + std::to_string(i) + ".jpg", JpegLike(60000 + 9000 * i, 100 + i)});
  }
  size_t total = 0;
  for (const File& f : files) {
    dinerva::WriteWholeFile(xmls / f.name, f.content);
    total += f.content.size();
  }
  // Let the files' times settle, as they have when a tablet asks minutes after a download.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  dinerva::Settings settings(dir, "dinerva");
  dinerva::Log& log = dinerva::Log::Null();
  std::printf("menu archive: %zu files, %.1f MB, %u cores, %d runs (median)\n", files.size(),
              total / 1048576.0, std::thread::hardware_concurrency(), runs);

  // Full builds on all the threads the archive uses (the cores, at most 4) and on one, each
  // checked.
  const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  const double full = Median(runs, [&] {
    MenuArchive archive(dir, settings, log);
    archive.Rebuild();
  });
  const size_t zip_size = fs::file_size(xmls / "menu.zip");
  Verify(xmls / "menu.zip", files, dir / "check");
  const double full_one = Median(runs, [&] {
    MenuArchive archive(dir, settings, log, 1);
    archive.Rebuild();
  });
  bench::Check(fs::file_size(xmls / "menu.zip") == zip_size,
               "one thread built an archive of another size");
  Verify(xmls / "menu.zip", files, dir / "check");

  MenuArchive archive(dir, settings, log);
  archive.Rebuild();
  const std::optional<std::string> built = dinerva::ReadWholeFile(xmls / "menu.zip");
  const double unchanged = Median(runs, [&] { archive.Rebuild(); });
  const MenuArchive::Stats unchanged_stats = archive.last_stats();
  // Nothing changed: the archive is left as it was, byte for byte.
  bench::Check(unchanged_stats.unchanged && !unchanged_stats.written,
               "the unchanged rebuild wrote the archive again");
  bench::Check(built && dinerva::ReadWholeFile(xmls / "menu.zip") == built,
               "the unchanged rebuild changed the archive's bytes");
  Verify(xmls / "menu.zip", files, dir / "check");
  std::vector<double> rewritten_runs;
  for (int i = 0; i < runs; ++i) {
    for (const File& f : files) dinerva::WriteWholeFile(xmls / f.name, f.content);
    rewritten_runs.push_back(Median(1, [&] { archive.Rebuild(); }));
  }
  std::sort(rewritten_runs.begin(), rewritten_runs.end());
  const double rewritten = rewritten_runs[rewritten_runs.size() / 2];
  const MenuArchive::Stats rewritten_stats = archive.last_stats();
  Verify(xmls / "menu.zip", files, dir / "check");

  // The anchors on the same files: zip -9 (one thread) and pigz -9 over the files as one
  // stream on as many threads as ours (deflate at the same level, in parallel blocks).
  const char* kNames =
      "menuitems.bin modifiers.bin modischemes.bin hallplans.bin kurses.bin prices.bin "
      "dishcomments.bin locres.xml dish*.jpg";
  const std::string files_arg = "'" + xmls.string() + "'";
  const fs::path zip_out = dir / "zip9.zip";
  bench::Check(std::system("command -v zip >/dev/null 2>&1") == 0, "zip is not installed");
  const double zip9 = Median(runs, [&] {
    fs::remove(zip_out);
    const std::string cmd =
        "cd " + files_arg + " && zip -9 -r -q '" + zip_out.string() + "' " + kNames;
    bench::Check(std::system(cmd.c_str()) == 0, "zip -9 failed");
  });
  const fs::path pigz_out = dir / "pigz9.tar.gz";
  bench::Check(std::system("command -v pigz >/dev/null 2>&1") == 0, "pigz is not installed");
  const double pigz9 = Median(runs, [&] {
    const std::string cmd = "cd " + files_arg + " && tar -cf - " + kNames + " | pigz -9 -p " +
                            std::to_string(threads) + " > '" + pigz_out.string() + "'";
    bench::Check(std::system(cmd.c_str()) == 0, "pigz -9 failed");
  });
  bench::Check(std::system(("pigz -t '" + pigz_out.string() + "'").c_str()) == 0,
               "pigz wrote a broken stream");
  const size_t zip9_size = fs::file_size(zip_out), pigz_size = fs::file_size(pigz_out);

  std::printf("full build:                %8.1f ms  (archive %.2f MB)\n", full * 1e3,
              zip_size / 1048576.0);
  std::printf(
      "unchanged rebuild:         %8.1f ms  = %5.2f %% of full  (anchor <= 5 %%; "
      "%zu of %zu entries not read, archive not rewritten)\n",
      unchanged * 1e3, 100 * unchanged / full, unchanged_stats.not_read, unchanged_stats.entries);
  std::printf(
      "same-bytes rewrite rebuild:%8.1f ms  = %5.2f %% of full  (read + CRC-32, "
      "%zu of %zu entries reused)\n",
      rewritten * 1e3, 100 * rewritten / full, rewritten_stats.reused_data,
      rewritten_stats.entries);
  std::printf(
      "zip -9 -r -q same files:   %8.1f ms  (archive %.2f MB), ours on one thread %.1f ms\n",
      zip9 * 1e3, zip9_size / 1048576.0, full_one * 1e3);
  std::printf(
      "tar | pigz -9 -p %u:        %8.1f ms  (stream %.2f MB), ours on %u threads %.1f ms\n",
      threads, pigz9 * 1e3, pigz_size / 1048576.0, threads, full * 1e3);
  // Rows: times divide the anchor by ours (above 1: ours faster); sizes are shown beside.
  const std::string mb = bench::Fixed(total / 1048576.0, 1) + " MB";
  bench::Row(
      "menu archive full build, " + mb + ", one thread",
      "zip -9 " + bench::Fixed(zip9 * 1e3, 1) + " ms, " + bench::Fixed(zip9_size / 1048576.0, 2) +
          " MB",
      bench::Fixed(full_one * 1e3, 1) + " ms, " + bench::Fixed(zip_size / 1048576.0, 2) + " MB",
      bench::Fixed(zip9 / full_one, 2) + " (zip / ours, times)", ">= 1.0x, size <= zip's + 1 %",
      zip9 / full_one >= 1.0 && zip_size <= zip9_size + zip9_size / 100);
  bench::Row("menu archive full build, " + mb + ", " + std::to_string(threads) + " threads",
             "pigz -9 -p " + std::to_string(threads) + " " + bench::Fixed(pigz9 * 1e3, 1) +
                 " ms, " + bench::Fixed(pigz_size / 1048576.0, 2) + " MB",
             bench::Fixed(full * 1e3, 1) + " ms, " + bench::Fixed(zip_size / 1048576.0, 2) + " MB",
             bench::Fixed(pigz9 / full, 2) + " (pigz / ours, times)",
             ">= 1.0x, size <= pigz's + 1 %",
             pigz9 / full >= 1.0 && zip_size <= pigz_size + pigz_size / 100);
  bench::Row("menu archive rebuild, nothing changed",
             "its full build " + bench::Fixed(full * 1e3, 1) + " ms",
             bench::Fixed(unchanged * 1e3, 2) + " ms",
             bench::Fixed(full / unchanged, 1) + " (full / rebuild, times)",
             ">= 20 (rebuild <= 5 % of full)", unchanged <= 0.05 * full);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  return bench::Main([&] { Run(megabytes, runs); });
}
