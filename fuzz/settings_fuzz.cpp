// The settings files on arbitrary bytes, read as the server reads them: the INI reader, the
// start-time settings of both files and every key read on use from the program folder.
// Nothing may crash (no overflow either), and every normalised value keeps its bounds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/ini_file.h"
#include "core/settings.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dinerva;
  // The folder lives in the fuzz run's own temporary folder, removed when the run ends.
  static const fs::path root = [] {
    fs::path p = fs::temp_directory_path() / ("settings_fuzz_" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const IniFile ini = IniFile::Parse(text);
  const SettingsReader main(ini, false), own(ini, true);
  const ServiceSettings service = ServiceSettings::Read(main);
  if (service.UpdateTime < 0 || service.UpdateTime > 86398) __builtin_trap();
  if (service.TimeToLive < 60) __builtin_trap();
  if (service.Lang.size() > 255) __builtin_trap();
  const StartSettings start = StartSettings::Read(main, own);
  for (int at_least_one : {start.AckTimeout, start.MaxTabletConnections, start.PosReplyTimeout,
                           start.PosExchangeTimeout, start.MaxConnectionsPerAddress,
                           start.CommandIdleTimeout, start.MaxRepliesPerAddress}) {
    if (at_least_one < 1) __builtin_trap();
  }
  (void)start.PosGeneration();

  // The same bytes as both files of a program folder, read on use.
  std::ofstream(root / "Dinerva.ini", std::ios::binary) << text;
  std::ofstream(root / "dinerva.ini", std::ios::binary) << text;
  const Settings settings(root, "dinerva");
  (void)settings.VelkConnect();
  (void)settings.VirtualTable();
  (void)settings.KeepAliveTimeout();
  (void)settings.BillPreviewCode();
  (void)settings.ArchiveMenu();
  (void)settings.ArchiveImages();
  (void)settings.HallCodes();
  (void)settings.DishCommentCount();
  (void)settings.PosterUserID();
  (void)settings.PosterPSWD();
  (void)settings.PosterDSN();
  return 0;
}
