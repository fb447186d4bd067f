// The menu conversions on generated reference files of 2,000, 20,000 and 100,000 menu
// items (with a selector tree, modifier groups and schemes of matching size): time and
// peak memory of the whole conversion per size, median and spread of several rounds. Every
// round must log no error and write the same menuitems.bin as the first, whose records are
// read back and checked against the generated items (every group, category and item once,
// of the right kind).
//
// Each round runs in a fresh child process (this program executed again with
// "--convert <folder>"), so its peak resident size (ru_maxrss) is the conversion's own plus
// the process baseline, which an idle child measures first.
//
//   bench_menu_convert [--rounds N] [sizes...]   default: 3 rounds of 2000 20000 100000
//   bench_menu_convert --generate N DIR  only writes the files of N items to DIR/XMLS
//   bench_menu_convert --convert DIR     only converts them (for a profiler)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/working_folders.h"
#include "menu/menu_items.h"
#include "menu/menu_records.h"
#include "menu/reference_files.h"

namespace fs = std::filesystem;
using namespace dinerva;

namespace {

// Writes a file in pieces so that the generator never holds a whole file.
class Out {
 public:
  // Opens in binary mode so the "\r\n" line ends written by Generate reach the file unchanged.
  explicit Out(const fs::path& p) : f_(p, std::ios::binary) {}
  // Appends each piece to a buffer and writes the buffer out once it passes 1 MiB (1 << 20 bytes),
  // so memory stays near one MiB however large the file grows; returning itself lets the pieces
  // chain.
  Out& operator<<(const std::string& s) {
    buf_ += s;
    if (buf_.size() > (1 << 20)) Flush();
    return *this;
  }
  // Writes what is left in the buffer; Generate gives each Out its own block, so every file is
  // complete before the next one starts.
  ~Out() { Flush(); }

 private:
  // Writes the buffer and then empties it; clear keeps the capacity, so later appends reuse the
  // same allocation.
  void Flush() {
    f_ << buf_;
    buf_.clear();
  }
  std::ofstream f_;
  std::string buf_;
};

std::string S(long v) { return std::to_string(v); }

// Reads menuitems.bin back record by record (layout in menu/menu_records.h) and checks it
// against what Generate wrote for `n` items: the groups and categories of the selector tree,
// and every item once as a dish or combo (SaleObjectType 2), except those with
// SaleObjectType 1, which stay out. Throws bench::Failure naming the first difference.
void CheckMenuItems(const std::string& bytes, int n) {
  using dinerva::RecordReader;
  // Uses the same rounding up as Generate: 2,000 items give 20 categories and 2 groups, and 2,050
  // items give 21 categories and 3 groups.
  const int categories = (n + 99) / 100, groups = (categories + 9) / 10;
  // Holds one flag per item index, so a second record for the same item is caught.
  std::vector<char> seen(static_cast<size_t>(n), 0);
  int group_count = 0, category_count = 0;
  RecordReader r(bytes);
  try {
    while (!r.AtEnd()) {
      // Every record starts with the head marker, a kind byte and an ident. The reads after this
      // skip fields that are not compared, and their order must follow the record layout or every
      // later read drifts.
      bench::Check(r.GetByte() == dinerva::kMarkerHead,
                   "menuitems.bin: a record without its marker");
      const uint8_t kind = r.GetByte();
      const int32_t ident = r.GetInt32();
      r.GetInt32();  // ParentIdent
      r.GetInt32();  // Code
      r.GetText();   // Title
      r.GetText();   // ShortComment
      // Groups must come in ident order 10, 11, ... and categories in 50000, 50001, ...; each is
      // counted as it is met.
      if (kind == dinerva::kKindGroup) {
        bench::Check(ident == 10 + group_count,
                     "menuitems.bin: group " + S(ident) + " out of order");
        ++group_count;
      } else if (kind == dinerva::kKindCategory) {
        bench::Check(ident == 50000 + category_count,
                     "menuitems.bin: category " + S(ident) + " out of order");
        ++category_count;
      } else {
        // Any other kind is taken as an item, and ident 100123 maps back to index 123.
        const long i = static_cast<long>(ident) - 100000;
        bench::Check(i >= 0 && i < n && !seen[static_cast<size_t>(i)],
                     "menuitems.bin: item " + S(ident) + " unknown or twice");
        seen[static_cast<size_t>(i)] = 1;
        // Mirrors the SaleObjectType formula in Generate. Index 23 (23 % 20 == 3) must be a combo
        // and index 24 a dish. Index 7 has type 1 and must never reach this point.
        const bool combo = i % 50 != 7 && i % 20 == 3;
        bench::Check(kind == (combo ? dinerva::kKindCombo : dinerva::kKindDish),
                     "menuitems.bin: item " + S(ident) + " of the wrong kind");
        // Only item records carry these six further fields, so they are read here to reach the
        // recommendation count.
        r.GetInt32();                             // ModiScheme
        r.GetInt32();                             // 0
        for (int t = 0; t < 4; ++t) r.GetText();  // comments, weights, picture
      }
      // Every record kind ends with a count of recommended idents followed by that many int32
      // values; the 0..100 bound rejects a count read from misaligned bytes before the loop reads
      // that many.
      const int32_t recommended = r.GetInt32();
      bench::Check(recommended >= 0 && recommended <= 100,
                   "menuitems.bin: " + S(recommended) + " recommendations");
      for (int k = 0; k < recommended; ++k) r.GetInt32();
    }
  } catch (const dinerva::RecordError& e) {
    throw bench::Failure(std::string("menuitems.bin does not decode: ") + e.what());
  }
  // Checked after the whole file has been read, so a missing trailing group or category is caught
  // too.
  bench::Check(group_count == groups && category_count == categories,
               "menuitems.bin: " + S(group_count) + " groups and " + S(category_count) +
                   " categories for " + S(groups) + " and " + S(categories));
  // Indexes with i % 50 == 7 were written with SaleObjectType 1 and must be absent. Every other
  // index must have been seen; a second sighting already failed above.
  for (int i = 0; i < n; ++i) {
    bench::Check(seen[static_cast<size_t>(i)] == (i % 50 == 7 ? 0 : 1),
                 "menuitems.bin: item " + S(100000 + i) + (i % 50 == 7 ? " present" : " missing"));
  }
}

// Every generated file shares this wrapper: an XML header, a query result, one reference and its
// Items list, all with "\r\n" line ends.
const char* kHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Velk7QueryResult ServerVersion=\"7.5\" "
    "Status=\"Ok\">\r\n <Velk7Reference RefName=\"X\" DataVersion=\"1\">\r\n  <Items>\r\n";
const char* kTail = "  </Items>\r\n </Velk7Reference>\r\n</Velk7QueryResult>\r\n";

// Menu items 100000 + i, in groups of 10 categories of up to 100 dishes each.
void Generate(const fs::path& xmls, int n) {
  // These sizes shape the selector tree; CheckMenuItems recomputes categories and groups with the
  // same rounding.
  const int per_category = 100;
  // Rounds up: 20,050 items give 201 categories, the last holding 50 items, and then 21 groups.
  const int categories = (n + per_category - 1) / per_category;
  const int per_group = 10;
  const int groups = (categories + per_group - 1) / per_group;
  {
    Out o(xmls / "menuitems.xml");
    o << kHead;
    for (int i = 0; i < n; ++i) {
      // Ident and ItemIdent are both 100000 + i, the value CheckMenuItems maps back to i.
      const long id = 100000 + i;
      // SaleObjectType is 1 when i % 50 == 7, 2 when i % 20 == 3 and 0 otherwise; ModiScheme is 0
      // for every seventh item and otherwise cycles through 1..300.
      o << "   <Item Ident=\"" + S(id) + "\" ItemIdent=\"" + S(id) +
               "\" GUIDString=\"{6F9619FF-8B86-D011-B42D-00CF4FC964FF}\" Code=\"" + S(i + 1) +
               "\" Name=\"Блюдо " + S(i) + "\" Status=\"3\" SaleObjectType=\"" +
               S(i % 50 == 7 ? 1 : (i % 20 == 3 ? 2 : 0)) +
               "\" MainParentIdent=\"5000\" ModiScheme=\"" + S(i % 7 == 0 ? 0 : 1 + i % 300) +
               "\" genname0419=\"Блюдо номер " + S(i) + "\" genname0409=\"Dish number " + S(i) +
               "\" genshortComment0419=\"Короткое описание\" genlongComment0409=\"A longer "
               "description of the dish, with its ingredients and how it is served\" "
               "genWeight0419=\"250 г\" genTotalWeight0419=\"300\" LargeImagePath=\""
               "&quot;Images\\dish" +
               S(i) + ".jpg;&quot;\">\r\n";
      // Every tenth item recommends the items 17, 34 and 51 places on, wrapping modulo n so each
      // target is a generated item; for n = 2000 and i = 1990 they are 100007, 100024 and 100041.
      if (i % 10 == 0) {
        o << "    <RecommendedMenuItems>\r\n     <Items>\r\n";
        for (int r = 1; r <= 3; ++r) {
          o << "      <Item Ident=\"" + S(100000 + (i + r * 17) % n) + "\"/>\r\n";
        }
        o << "     </Items>\r\n    </RecommendedMenuItems>\r\n";
      }
      o << "   </Item>\r\n";
    }
    o << kTail;
  }
  {
    Out o(xmls / "menuselectorgroups.xml");
    o << kHead
      << "   <Item Ident=\"40\" Code=\"40\" DefaultSelector=\"1\">\r\n    <RIChildItems>\r\n";
    // Writes one selector node with the given ItemIdent and a Ref for each child ident; the lambda
    // captures this block's Out.
    auto entry = [&](long ident, long parent, const std::string& name,
                     const std::vector<long>& children) {
      o << "     <TSelectorItem Ident=\"" + S(ident) + "\" ItemIdent=\"" + S(parent) +
               "\" Code=\"" + S(ident % 1000) + "\" genname0419=\"" + name + "\" genname0409=\"" +
               name + "\">\r\n      <Items>\r\n";
      for (long c : children) o << "       <Ref ObjectSifr=\"" + S(c) + "\"/>\r\n";
      o << "      </Items>\r\n     </TSelectorItem>\r\n";
    };
    std::vector<long> ids;
    // The root node 1 lists every group ident from 10 upward as its children.
    for (int g = 0; g < groups; ++g) ids.push_back(10 + g);
    entry(1, 7, "Меню", ids);
    for (int g = 0; g < groups; ++g) {
      ids.clear();
      // Group g owns categories 10g..10g+9, cut off at the last category; with 21 categories,
      // group 2 holds only 50020.
      for (int c = g * per_group; c < std::min(categories, (g + 1) * per_group); ++c) {
        ids.push_back(50000 + c);
      }
      entry(10 + g, 8, "Группа " + S(g), ids);
    }
    for (int c = 0; c < categories; ++c) {
      ids.clear();
      // Category c owns items 100c..100c+99, cut off at n; these are the same slices
      // CheckMenuItems assumes.
      for (int i = c * per_category; i < std::min(n, (c + 1) * per_category); ++i) {
        ids.push_back(100000 + i);
      }
      entry(50000 + c, 9, "Категория " + S(c), ids);
    }
    o << "    </RIChildItems>\r\n   </Item>\r\n" << kTail;
  }
  // One modifier group per 20 items and at least one, so a tiny n still gets a group and the
  // modulo in modischemes.xml never divides by zero.
  const int modi_groups = std::max(1, n / 20);
  {
    Out o(xmls / "modifiers.xml");
    o << kHead;
    for (int g = 0; g < modi_groups; ++g) {
      o << "   <Item Ident=\"" + S(1 + g) + "\" Code=\"" + S(1 + g) +
               "\" CommonModifier=\"0\" Status=\"3\" genname0419=\"Группа модификаторов " + S(g) +
               "\" genname0409=\"Modifier group " + S(g) + "\">\r\n    <RIChildItems>\r\n";
      for (int m = 0; m < 10; ++m) {
        // Modifier idents run 1..10 x modi_groups without gaps. The Dish ref wraps modulo n, so it
        // names a generated item even when the ids pass n; with n = 10, id 10 points to dish
        // 100000.
        const int id = g * 10 + m + 1;
        o << "     <Item ItemIdent=\"" + S(id) + "\" Dish=\"" + S(100000 + id % n) + "\" Code=\"" +
                 S(id) + "\" Status=\"3\" Name=\"Mod " + S(id) + "\" genname0419=\"Модификатор " +
                 S(id) +
                 "\" genname0409=\"\" "
                 "LargeImagePath=\"Images\\m" +
                 S(id) + ".png\"/>\r\n";
      }
      o << "    </RIChildItems>\r\n   </Item>\r\n";
    }
    o << kTail;
  }
  {
    Out o(xmls / "modischemes.xml");
    o << kHead;
    // One scheme per modifier group. Scheme s links five groups starting with its own and
    // wrapping, so with 100 groups, scheme 98 uses groups 99, 100, 1, 2 and 3.
    for (int s = 0; s < modi_groups; ++s) {
      o << "   <Item Ident=\"" + S(1 + s) + "\" Code=\"" + S(1 + s) +
               "\" Status=\"3\" ModiSchemeType=\"0\">\r\n    <RIChildItems>\r\n";
      for (int l = 0; l < 5; ++l) {
        o << "     <Item ModiGroup=\"" + S(1 + (s + l) % modi_groups) + "\" SortNum=\"" + S(l) +
                 "\" DownLimit=\"0\" UpLimit=\"3\"/>\r\n";
      }
      o << "    </RIChildItems>\r\n   </Item>\r\n";
    }
    o << kTail;
  }
  {
    Out o(xmls / "hallplans.xml");
    o << kHead;
    // Hall plans and courses do not grow with n: every size gets 10 halls of 50 tables and 5
    // courses.
    for (int h = 1; h <= 10; ++h) {
      o << "   <Item Ident=\"" + S(h) + "\" Code=\"" + S(h) + "\" genname0419=\"Зал " + S(h) +
               "\">\r\n    <Items ClassName=\"THallPlanItems\">\r\n     <Items>\r\n";
      for (int t = 1; t <= 50; ++t) {
        // Table idents h*100+t stay distinct because t stays below 100; the second loop refers to
        // the same idents.
        o << "      <Item Ident=\"" + S(h * 100 + t) + "\" Left=\"" + S(t * 10) +
                 "\" Top=\"20\" Text=\"" + S(t) + "\" TouchRange=\"5\"/>\r\n";
      }
      o << "     </Items>\r\n    </Items>\r\n    <RIChildItems>\r\n";
      for (int t = 1; t <= 50; ++t) {
        o << "     <Item ItemIdent=\"" + S(h * 100 + t) +
                 "\" MaxGuests=\"4\" genhallComment0419=\"Стол\" "
                 "genLargeImagePath=\"C:\\img\\table.png\"/>\r\n";
      }
      o << "    </RIChildItems>\r\n   </Item>\r\n";
    }
    o << kTail;
  }
  {
    Out o(xmls / "kurses.xml");
    o << kHead;
    for (int k = 1; k <= 5; ++k) {
      o << "   <Item Ident=\"" + S(k) + "\" Code=\"" + S(k) + "\" genname0419=\"Курс " + S(k) +
               "\" genforClient=\"1\" Manually=\"" + S(k % 2) + "\"/>\r\n";
    }
    o << kTail;
  }
}

// Returns seconds elapsed on the monotonic clock, so a change of the system time does not skew the
// figures.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The child: converts the files in `folder` and prints the step times on stdout.
int Convert(const fs::path& folder) {
  SystemClock clock;
  // The log goes to Serv.log in the folder; the parent reads it afterwards and fails the round if
  // it contains "Error".
  Log log(folder / "Serv.log", 100000000, clock);
  WorkingFolders folders(folder, log, clock);
  const LanguageList languages = {"0419", "0409"};
  const ConversionContext ctx{folders, log, languages};
  // The menu items conversion is timed on its own; the four other conversions are timed together
  // as "rest".
  auto t0 = std::chrono::steady_clock::now();
  ConvertMenuItemsXML2(ctx, false);
  const double menu = Seconds(t0);
  auto t1 = std::chrono::steady_clock::now();
  ConvertModifiersXML(ctx, "2");
  ConvertModischemesXML(ctx);
  ConvertHallPlansXML(ctx, "1,2,3,4,5,6,7,8,9,10");
  ConvertKursesXML(ctx, "1");
  const double rest = Seconds(t1);
  // Prints the one line the parent parses with sscanf; stdout here is the pipe set up by RunChild.
  std::printf("%.3f %.3f\n", menu, rest);
  return 0;
}

// Holds what the parent learns from one child: the two step times, and its peak resident size in
// kilobytes as ru_maxrss reports it on Linux.
struct ChildResult {
  double menu = 0, rest = 0;
  long max_rss_kb = 0;
};

// Runs this same executable again through /proc/self/exe with `mode` and `folder`, its stdout
// redirected into a pipe. It then waits with wait4 to collect that child's resource usage.
ChildResult RunChild(const std::string& mode, const fs::path& folder) {
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) std::exit(2);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fd[1], 1);
    ::close(pipe_fd[0]);
    ::execl("/proc/self/exe", "bench_menu_convert", mode.c_str(), folder.c_str(),
            static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit skips the atexit handlers and stream buffers copied
    // from the parent.
    _exit(127);
  }
  ::close(pipe_fd[1]);
  // Zeroed and read one byte short of full, so the text stays terminated for sscanf.
  char buf[256] = {};
  // Read returns 0 at end of file if the child printed nothing; the times then stay 0, which the
  // caller reports as an unfinished conversion.
  ssize_t got = ::read(pipe_fd[0], buf, sizeof buf - 1);
  ::close(pipe_fd[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ChildResult r;
  // The usage from wait4 describes only this child, not the parent or earlier children.
  r.max_rss_kb = usage.ru_maxrss;
  // The --idle child prints nothing, so for it only max_rss_kb is filled.
  if (got > 0) std::sscanf(buf, "%lf %lf", &r.menu, &r.rest);
  return r;
}

// Reads the whole file in binary mode; a file that does not open yields an empty string.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  // The child modes are checked first: RunChild invokes --convert and --idle, and --generate
  // writes the files for a run outside this program.
  if (argc == 3 && std::string(argv[1]) == "--convert") return Convert(argv[2]);
  // The idle child does nothing, so its peak resident size is the baseline subtracted from each
  // conversion's peak.
  if (argc == 3 && std::string(argv[1]) == "--idle") return 0;
  if (argc == 4 && std::string(argv[1]) == "--generate") {
    fs::create_directories(fs::path(argv[3]) / "XMLS");
    Generate(fs::path(argv[3]) / "XMLS", std::atoi(argv[2]));
    return 0;
  }

  int rounds = 3;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc) {
      // At least one round; a non-number makes atoi return 0, which becomes 1.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      // A size is a whole number of items, at least one; anything else is refused before a
      // folder is made (zero items would divide by zero in the figures).
      char* end = nullptr;
      const long n = std::strtol(argv[i], &end, 10);
      // Refuses empty input, trailing text such as "20k", zero, negatives and more than ten
      // million items.
      if (end == argv[i] || *end != '\0' || n < 1 || n > 10000000) {
        std::fprintf(stderr, "usage: bench_menu_convert [--rounds N] [ITEMS ...] (ITEMS >= 1)\n");
        return 2;
      }
      sizes.push_back(static_cast<int>(n));
    }
  }
  if (sizes.empty()) sizes = {2000, 20000, 100000};

  return bench::Main([&] {
    bench::TempDir base("menu_convert_bench");
    // Measured once per run, before any size is generated.
    const long idle_kb = RunChild("--idle", base.path()).max_rss_kb;
    std::printf(
        "process baseline (idle child): %.1f MB; %d rounds per size, a fresh process each\n",
        idle_kb / 1024.0, rounds);
    std::printf("%8s %10s %16s %16s %12s %8s %12s\n", "items", "input MB", "menu s", "total s",
                "peak-base MB", "x input", "output B/item");
    for (int n : sizes) {
      const fs::path folder = base.path() / S(n);
      // Each size gets its own folder under the temporary base, removed when that size is done.
      fs::create_directories(folder / "XMLS");
      Generate(folder / "XMLS", n);
      double input = 0;
      // The input size is the sum of the generated .xml files; it divides the peak in the "x
      // input" column.
      for (const auto& e : fs::directory_iterator(folder / "XMLS")) {
        if (e.path().extension() == ".xml") input += static_cast<double>(e.file_size());
      }
      bench::Timing menu, total;
      long peak_kb = 0;
      std::string first_output;
      // One untimed round warms the page cache and gives the output every round must repeat.
      for (int r = -1; r < rounds; ++r) {
        // Removes the previous round's log, so the error search sees only this round.
        fs::remove(folder / "Serv.log");
        const ChildResult c = RunChild("--convert", folder);
        // A child that printed nothing, because it crashed or its exec failed, leaves menu at 0.
        bench::Check(c.menu > 0, "the conversion of " + S(n) + " items did not finish");
        const std::string out = ReadFile(folder / "XMLS" / "menuitems.bin");
        const std::string log = ReadFile(folder / "Serv.log");
        // The record check runs only on the warm-up output; later rounds are compared byte for
        // byte with it instead.
        if (r < 0) CheckMenuItems(out, n);
        bench::Check(log.find("Error") == std::string::npos,
                     "the conversion of " + S(n) + " items logged an error");
        if (r < 0) {
          first_output = out;
          continue;
        }
        bench::Check(out == first_output, "menuitems.bin differs between rounds");
        menu.seconds.push_back(c.menu);
        total.seconds.push_back(c.menu + c.rest);
        // Keeps the highest peak of the timed rounds; the warm-up child's peak is not counted.
        peak_kb = std::max(peak_kb, c.max_rss_kb);
      }
      // Gives the peak above the idle baseline in bytes; ru_maxrss is in kilobytes on Linux, hence
      // the 1024.
      const double over = (peak_kb - idle_kb) * 1024.0;
      const double per_item = static_cast<double>(first_output.size()) / n;
      std::printf("%8d %10.1f %16s %16s %12.1f %8.2f %12.1f\n", n, input / 1e6,
                  bench::Secs(menu).c_str(), bench::Secs(total).c_str(), over / 1e6, over / input,
                  per_item);
      std::fflush(stdout);
      // The budget grows linearly with n: 0.2 s per 20,000 items up to 20,000 items and 1 s per
      // 100,000 above that, so 2,000 items get 0.02 s and 50,000 get 0.5 s.
      const double goal = n <= 20000 ? 0.2 * n / 20000 : 1.0 * n / 100000;
      // Only the two reference sizes add a row to the collected results; other sizes only print
      // their table line.
      if (n == 20000 || n == 100000) {
        // A ratio above 1 means under budget: a budget of 1.0 s and a median of 0.5 s print 2.00.
        bench::Row("menu conversion " + S(n) + " items (" + bench::Fixed(input / 1e6, 1) + " MB)",
                   "time budget",
                   bench::Secs(total) + ", peak " + bench::Fixed(over / input, 1) + "x input",
                   bench::Fixed(goal / total.median(), 2) + " (budget / ours)",
                   "< " + bench::Fixed(goal, 1) + " s", total.median() < goal);
      }
      // Frees the disk space of this size before the next size is generated.
      fs::remove_all(folder);
    }
  });
}
