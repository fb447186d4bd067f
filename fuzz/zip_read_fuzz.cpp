// ReadZipArchive on arbitrary bytes: a ZipError or a checked list of entries, never a crash,
// and whatever it accepts writes back to an archive it accepts again with the same contents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/zip_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<dinerva::ZipReadEntry> entries;
  try {
    entries = dinerva::ReadZipArchive(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const dinerva::ZipError&) {
    return 0;
  }
  std::vector<std::pair<std::string, std::string>> files;
  for (const dinerva::ZipReadEntry& e : entries) {
    if (!dinerva::IsStorableZipName(e.name)) return 0;
    files.emplace_back(e.name, e.content);
  }
  const std::vector<dinerva::ZipReadEntry> again =
      dinerva::ReadZipArchive(dinerva::MakeZipArchive(files, {}));
  if (again.size() != entries.size()) __builtin_trap();
  for (size_t i = 0; i < again.size(); ++i) {
    if (again[i].content != entries[i].content) __builtin_trap();
  }
  return 0;
}
