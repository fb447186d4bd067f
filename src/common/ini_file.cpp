#include "common/ini_file.h"

#include "common/file_util.h"
#include "common/strings.h"

namespace dinerva {

IniFile IniFile::Load(const std::filesystem::path& file) {
  std::optional<std::string> text = ReadWholeFile(file);
  return text ? Parse(*text) : IniFile();
}

IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  std::string section;
  for (const std::string& raw : SplitAt(text, '\n')) {
    std::string_view line = TrimBlanks(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close != std::string_view::npos)
        section = AsciiLower(TrimBlanks(line.substr(1, close - 1)));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = AsciiLower(TrimBlanks(line.substr(0, eq)));
    std::string_view value = TrimBlanks(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    ini.values_.emplace(section + '\n' + key, std::string(value));
  }
  return ini;
}

std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
  auto it = values_.find(AsciiLower(section) + '\n' + AsciiLower(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

}  // namespace dinerva
