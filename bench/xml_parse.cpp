// Parses one generated reference file (20,000 menu items with multi-language attributes,
// shaped like the central server's menu items reply, about 20 MB) with the byte-preserving
// reader, with libxml2 and with pugixml, and prints throughput and peak memory for each.
//
// Every parse runs in a fresh forked child of a small parent, so all three parsers start
// from the same state and each peak resident set (ru_maxrss from wait4) is its own; the
// peak of a child that only starts is subtracted as the baseline. Each parse must find
// every menu item. Rounds alternate between the parsers; the table gives the median and
// spread of file read + parse + count.
//
// Usage: bench_xml_parse [items] [rounds]    (defaults 20000 and 5)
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
#include <optional>
#include <pugixml.hpp>
#include <string>

#include "bench_util.h"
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
  bench::Timing timing;
  long peak_kb = 0;  // the largest child peak
};

// Runs `parse` once in a fresh child process, so every parser starts from the same state
// (fresh heap, file in the page cache); adds the time to `result` and keeps the child's
// peak resident set. `parse` returns the number of menu items it found.
void RunInChild(const std::function<long()>& parse, long items, Result& result) {
  int fds[2];
  bench::Check(pipe(fds) == 0, "pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const auto t0 = std::chrono::steady_clock::now();
    const long found = parse();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (found != items) s = -1;
    if (write(fds[1], &s, sizeof s) != sizeof s) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  double s = -1;
  if (read(fds[0], &s, sizeof s) != sizeof s) s = -1;
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  bench::Check(s >= 0, "a parser did not find every menu item");
  result.timing.seconds.push_back(s);
  result.peak_kb = std::max(result.peak_kb, usage.ru_maxrss);
}

long CountItems(xmlNode* node) {
  long n = 0;
  for (xmlNode* c = node ? node->children : nullptr; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST "Item")) ++n;
  }
  return n;
}

xmlNode* Child(xmlNode* node, const char* name) {
  for (xmlNode* c = node ? node->children : nullptr; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST name)) return c;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  return bench::Main([&] {
    bench::TempDir dir("dinerva_bench_xml");
    const fs::path file = dir.path() / "menuitems.xml";
    Generate(file, items);
    const double bytes = static_cast<double>(fs::file_size(file));
    const std::string path = file.string();
    xmlInitParser();

    auto ours = [&]() -> long {
      dinerva::TXmlDocument doc;
      doc.LoadFile(file);
      return doc.RootElement().FindChild("Velk7Reference").FindChild("Items").Children().Count();
    };
    auto libxml = [&]() -> long {
      xmlDoc* doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
      const long n = CountItems(Child(Child(xmlDocGetRootElement(doc), "Velk7Reference"), "Items"));
      xmlFreeDoc(doc);
      return n;
    };
    auto pugi = [&]() -> long {
      pugi::xml_document doc;
      if (!doc.load_file(path.c_str())) return -1;
      long n = 0;
      for (auto c :
           doc.child("Velk7QueryResult").child("Velk7Reference").child("Items").children("Item")) {
        (void)c;
        ++n;
      }
      return n;
    };
    Result base, o, l, p;
    RunInChild([&]() -> long { return items; }, items, base);
    // One untimed round warms the page cache; then the parsers alternate.
    Result warm;
    RunInChild(ours, items, warm);
    RunInChild(libxml, items, warm);
    RunInChild(pugi, items, warm);
    for (int r = 0; r < runs; ++r) {
      RunInChild(ours, items, o);
      RunInChild(libxml, items, l);
      RunInChild(pugi, items, p);
    }
    auto net = [&](const Result& r) { return (r.peak_kb - base.peak_kb) * 1024.0 / bytes; };
    std::printf("menu items file: %d items, %.1f MB; a fresh process per parse\n", items,
                bytes / 1e6);
    const std::string work = "XML parse " + std::to_string(items) + " menu items, load + parse";
    auto row = [&](const char* anchor, const Result& a, double goal) {
      const double ratio = a.timing.median() / o.timing.median();
      bench::Row(work,
                 std::string(anchor) + " " + bench::Rate(bytes, a.timing) + ", peak " +
                     bench::Fixed(net(a), 1) + "x file",
                 bench::Rate(bytes, o.timing) + ", peak " + bench::Fixed(net(o), 1) + "x file",
                 bench::Fixed(ratio, 2) + " (" + anchor + " / ours, times)",
                 goal > 0 ? ">= " + bench::Fixed(goal, 1) + "x, peak <= 3x file" : "(figure)",
                 goal > 0 ? std::optional<bool>(ratio >= goal && net(o) <= 3) : bench::kNotJudged);
    };
    row("libxml2", l, 2.0);
    row("pugixml", p, 0);
  });
}
