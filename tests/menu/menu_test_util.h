// A throw-away program folder for the conversion tests: "XMLS" with stored reference
// files, a real log, and helpers to spell expected bytes independently of the codec.
#ifndef DINERVA_TESTS_MENU_MENU_TEST_UTIL_H_
#define DINERVA_TESTS_MENU_MENU_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/working_folders.h"
#include "menu/menu_conversion.h"

namespace dinerva::menu_test {

namespace fs = std::filesystem;

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Expected bytes, spelled out by hand: little-endian int32 and counted texts.
inline std::string I32(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  return {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
          static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
}
inline std::string Txt(const std::string& s) { return I32(static_cast<int32_t>(s.size())) + s; }
inline std::string Byte(int b) { return std::string(1, static_cast<char>(b)); }

class MenuFolder {
 public:
  MenuFolder() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(testing::TempDir()) /
            ("menu_" + std::string(info->test_suite_name()) + "_" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "XMLS");
    log_ = std::make_unique<Log>(root_ / "Serv.log", 100000000, clock_);
    folders_ = std::make_unique<WorkingFolders>(root_, *log_, clock_);
  }
  // The folder goes with the object, also after a failure.
  ~MenuFolder() {
    folders_.reset();
    log_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  MenuFolder(const MenuFolder&) = delete;
  MenuFolder& operator=(const MenuFolder&) = delete;

  const fs::path& root() const { return root_; }
  ConversionContext Context(const LanguageList& languages) const {
    return ConversionContext{*folders_, *log_, languages};
  }

  // Writes a stored reference file ("menuitems.xml") into XMLS.
  void Put(const std::string& name, const std::string& text) const {
    std::ofstream(root_ / "XMLS" / name, std::ios::binary) << text;
  }
  void PutFixture(const std::string& name) const {
    Put(name, Slurp(fs::path(DINERVA_SOURCE_DIR) / "tests/menu/data" / name));
  }
  bool Exists(const std::string& name) const { return fs::exists(root_ / "XMLS" / name); }
  std::string Bin(const std::string& name) const { return Slurp(root_ / "XMLS" / name); }

  // The messages logged so far, without numbers and times.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> out;
    static const std::regex line(R"(^\d+  \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3} (.*)\r?$)");
    std::istringstream in(Slurp(root_ / "Serv.log"));
    std::string s;
    std::smatch m;
    while (std::getline(in, s)) {
      if (std::regex_match(s, m, line)) out.push_back(m[1]);
    }
    return out;
  }

  // The log holds exactly one line starting with `log` (none when `log` is empty), and no
  // temporary file stayed behind; `what` names the case in failure messages.
  void ExpectLogAndNoLeftovers(const std::string& log, const std::string& what) const {
    std::vector<std::string> lines = LogLines();
    if (log.empty()) {
      EXPECT_TRUE(lines.empty()) << what;
    } else if (lines.size() != 1u) {
      ADD_FAILURE() << what << ": " << lines.size() << " log lines";
    } else {
      EXPECT_TRUE(lines[0].starts_with(log)) << what << ": " << lines[0];
    }
    EXPECT_TRUE(Leftovers().empty()) << what;
  }

  // Temporary files left in XMLS (none may ever stay).
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / "XMLS")) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".") || name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
  }

 private:
  fs::path root_;
  FakeClock clock_{DateTime{2024, 12, 8, 12, 0, 0, 0}};
  std::unique_ptr<Log> log_;
  std::unique_ptr<WorkingFolders> folders_;
};

}  // namespace dinerva::menu_test

#endif  // DINERVA_TESTS_MENU_MENU_TEST_UTIL_H_
