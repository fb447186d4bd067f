// Parses one generated reference file (20,000 menu items with multi-language attributes,
// shaped like the central server's menu items reply, about 20 MB) with the byte-preserving
// reader, with libxml2 and with pugixml, and prints throughput and peak memory for each.
//
// Each parser runs in a forked child of a small parent, so its peak resident set
// (ru_maxrss from wait4) is its own; the peak of a child that only starts is subtracted
// as the baseline. Throughput is the best of several runs of file read + parse + free.
//
// Usage: bench_xml_parse [items] [runs]    (defaults 20000 and 5)
#include <libxml/parser.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <pugixml.hpp>
#include <string>

#include "common/xml_document.h"

namespace {

namespace fs = std::filesystem;

// One menu item as the central server sends it: identity, flags, and every text in three
// languages (0419 Russian in UTF-8, 0409 English and, for the shorter ones, 0422 Ukrainian).
void AppendItem(std::string& out, int i) {
  const std::string n = std::to_string(i);
  const std::string ru =
      "\xD0\x91\xD0\xBE\xD1\x80\xD1\x89 \xD1\x83\xD0\xBA\xD1\x80\xD0\xB0"
      "\xD0\xB8\xD0\xBD\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9 ";  // "Борщ украинский "
  const std::string ru_long =
      "\xD0\xA1 \xD0\xB3\xD0\xBE\xD0\xB2\xD1\x8F\xD0\xB4\xD0\xB8\xD0\xBD\xD0\xBE\xD0\xB9, "
      "\xD1\x81\xD0\xBC\xD0\xB5\xD1\x82\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB9 &amp; "
      "\xD0\xBF\xD0\xB0\xD0\xBC\xD0\xBF\xD1\x83\xD1\x88\xD0\xBA\xD0\xB0\xD0\xBC\xD0\xB8, "
      "\xD0\xBF\xD0\xBE \xD0\xB4\xD0\xBE\xD0\xBC\xD0\xB0\xD1\x88\xD0\xBD\xD0\xB5\xD0\xBC\xD1\x83 "
      "\xD1\x80\xD0\xB5\xD1\x86\xD0\xB5\xD0\xBF\xD1\x82\xD1\x83";
  out += "    <Item Ident=\"" + n + "\" ItemIdent=\"" + n + "\" GUIDString=\"{6F3A" + n +
         "-12AB-4C5D-9E8F-00A1B2C3D4E5}\" Code=\"" + n + "\" Name=\"Borscht " + n +
         "\" MainParentIdent=\"" + std::to_string(1000 + i % 50) +
         "\" Status=\"rsActive\" SaleObjectType=\"" + std::to_string(i % 3) + "\" ModiScheme=\"" +
         std::to_string(i % 7) + "\" CategPath=\"Kitchen/Soups\" LargeImagePath=\"Images\\dish" +
         n +
         ".jpg\" PRICETYPES-3=\"15000\" PortionWeight=\"0.35\" PortionName=\"portion\" "
         "genname0419=\"" +
         ru + n + "\" genname0409=\"Ukrainian borscht " + n + "\" genname0422=\"" + ru + n +
         "\" genshortComment0419=\"" + ru +
         "\" genshortComment0409=\"Beetroot soup\" genshortComment0422=\"" + ru +
         "\" genlongComment0419=\"" + ru_long +
         "\" genlongComment0409=\"With beef, sour cream "
         "&amp; garlic buns, home style\" genTotalWeight0419=\"350 \xD0\xB3\" "
         "genTotalWeight0409=\"350 g\" "
         "genWeight0419=\"300/50\" genWeight0409=\"300/50\">\r\n"
         "      <RecommendedMenuItems>\r\n        <Items>\r\n"
         "          <Item Ident=\"" +
         std::to_string(i + 1) +
         "\"/>\r\n"
         "          <Item Ident=\"" +
         std::to_string(i + 2) +
         "\"/>\r\n"
         "        </Items>\r\n      </RecommendedMenuItems>\r\n    </Item>\r\n";
}

void Generate(const fs::path& file, int items) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Velk7QueryResult ServerVersion=\"7.5\" "
      "Status=\"Ok\" CMD=\"GetRefData\">\r\n  <Velk7Reference DataVersion=\"1\" "
      "ClassName=\"TMenuItems\">\r\n  <Items>\r\n";
  for (int i = 1; i <= items; ++i) AppendItem(out, i);
  out += "  </Items>\r\n  </Velk7Reference>\r\n</Velk7QueryResult>\r\n";
  std::ofstream(file, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
}

struct Result {
  double best_seconds = 0;  // negative: the parser failed
  long peak_kb = 0;
};

// Runs `parse` `runs` times in a forked child; returns the best time and the child's peak.
Result RunInChild(const std::function<bool()>& parse, int runs) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    double best = 1e9;
    for (int r = 0; r < runs; ++r) {
      auto t0 = std::chrono::steady_clock::now();
      bool ok = parse();
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!ok) best = -1;
      if (best >= 0) best = std::min(best, s);
    }
    if (write(fds[1], &best, sizeof best) != sizeof best) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  Result result;
  if (read(fds[0], &result.best_seconds, sizeof result.best_seconds) !=
      sizeof result.best_seconds) {
    result.best_seconds = -1;
  }
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  result.peak_kb = usage.ru_maxrss;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path file =
      fs::temp_directory_path() / ("dinerva_bench_menuitems_" + std::to_string(getpid()) + ".xml");
  Generate(file, items);
  const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
  const std::string path = file.string();
  xmlInitParser();

  Result base = RunInChild([] { return true; }, 1);
  Result ours = RunInChild(
      [&] {
        dinerva::TXmlDocument doc;
        try {
          doc.LoadFile(file);
        } catch (const std::exception&) {
          return false;
        }
        return doc.RootElement()
                   .FindChild("Velk7Reference")
                   .FindChild("Items")
                   .Children()
                   .Count() == items;
      },
      runs);
  Result libxml = RunInChild(
      [&] {
        xmlDoc* doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
        bool ok = doc != nullptr && xmlDocGetRootElement(doc) != nullptr;
        xmlFreeDoc(doc);
        return ok;
      },
      runs);
  Result pugi = RunInChild(
      [&] {
        pugi::xml_document doc;
        pugi::xml_parse_result r = doc.load_file(path.c_str());
        return r && doc.child("Velk7QueryResult");
      },
      runs);
  fs::remove(file);

  std::printf("reference file: %d menu items, %.1f MB; best of %d runs; baseline peak %ld KB\n",
              items, mb, runs, base.peak_kb);
  std::printf("%-22s %10s %14s %12s\n", "parser", "MB/s", "peak MB (net)", "peak/file");
  auto row = [&](const char* name, const Result& r) {
    double net_mb = static_cast<double>(r.peak_kb - base.peak_kb) / 1024.0 * 1.048576;
    std::printf("%-22s %10.0f %14.1f %12.2f\n", name, r.best_seconds > 0 ? mb / r.best_seconds : 0,
                net_mb, net_mb / mb);
    return std::pair<double, double>(r.best_seconds > 0 ? mb / r.best_seconds : 0, net_mb / mb);
  };
  auto o = row("byte-preserving (ours)", ours);
  auto l = row("libxml2 xmlReadFile", libxml);
  auto p = row("pugixml load_file", pugi);
  std::printf("ours vs libxml2: %.2fx throughput, %.2fx peak memory\n", o.first / l.first,
              o.second / l.second);
  std::printf("ours vs pugixml: %.2fx throughput, %.2fx peak memory\n", o.first / p.first,
              o.second / p.second);
  std::printf(
      "anchor: libxml2 65-120 MB/s at ~5x the file, pugixml 600-900 MB/s at ~1.8x; "
      "goal for ours: >= 2x libxml2's throughput, peak <= 3x the file\n");
  return ours.best_seconds > 0 && libxml.best_seconds > 0 && pugi.best_seconds > 0 ? 0 : 1;
}
