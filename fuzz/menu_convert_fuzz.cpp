// The conversions on arbitrary stored reference files: whatever the input, no crash, and
// every output file is either complete or absent (no temporary file stays behind).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/clock.h"
#include "core/log.h"
#include "core/working_folders.h"
#include "menu/menu_items.h"
#include "menu/reference_files.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dinerva;
  static const fs::path root = [] {
    fs::path p = fs::temp_directory_path() / ("menu_convert_fuzz_" + std::to_string(::getpid()));
    fs::create_directories(p / "XMLS");
    return p;
  }();
  static FakeClock clock(DateTime{2024, 12, 8, 12, 0, 0, 0});
  static WorkingFolders folders(root, Log::Null(), clock);
  // The first byte picks the languages and the client version; the rest is every stored file
  // (the selector groups and the menu items are the same text, so ids can meet).
  const std::string text(reinterpret_cast<const char*>(data), size);
  const uint8_t pick = size > 0 ? data[0] : 0;
  for (const char* name : {"menuselectorgroups.xml", "menuitems.xml", "modifiers.xml",
                           "modischemes.xml", "hallplans.xml", "kurses.xml"}) {
    std::ofstream(root / "XMLS" / name, std::ios::binary) << text;
  }
  const LanguageList languages = pick & 1 ? LanguageList{} : LanguageList{"0419", "0409"};
  const ConversionContext ctx{folders, Log::Null(), languages};
  ConvertMenuItemsXML2(ctx, (pick & 2) != 0);
  ConvertModifiersXML(ctx, pick & 4 ? "1" : "2");
  ConvertModischemesXML(ctx);
  ConvertHallPlansXML(ctx, pick & 8 ? "1,2, 3" : "");
  ConvertKursesXML(ctx, pick & 16 ? "1" : "x");
  for (const auto& e : fs::directory_iterator(root / "XMLS")) {
    if (e.path().filename().string().starts_with(".")) std::abort();
  }
  return 0;
}
