/*
 * Reads an INI file with POSIX calls and parses it into two views. One is a case-insensitive
 * lookup map keyed by the lower-cased section and key joined by a newline; the other is a list of
 * meaningful lines as written. Load reports the errno of a failed open or read and then returns an
 * empty IniFile without parsing.
 */
#include "common/ini_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_util.h"
#include "common/strings.h"

namespace dinerva {

IniFile IniFile::Load(const std::filesystem::path& file, int* error) {
  int ignored = 0;
  // A null error pointer is redirected to a local, so the code below can always write through it.
  if (error == nullptr) error = &ignored;
  *error = 0;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return IniFile();
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    // read returns 0 at end of file, which ends the loop. EINTR retries; any other error records
    // errno, and the partial text is discarded.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *error = errno;
    break;
  }
  ::close(fd);
  return *error == 0 ? Parse(text) : IniFile();
}

IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) {
    text.remove_prefix(kBom.size());
    ini.had_bom_ = true;
  }
  std::string section;       // lower-cased, the key of values_
  std::string section_text;  // as written
  int number = 0;
  // number counts every line, blank and comment lines too, so it matches an editor's line numbers.
  for (const std::string& raw : SplitAt(text, '\n')) {
    ++number;
    std::string_view line = TrimBlanks(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      // A header without a closing bracket is kept as kOther and does not change the current
      // section; text after a closing bracket is ignored.
      size_t close = line.find(']');
      if (close != std::string_view::npos) {
        section_text = std::string(TrimBlanks(line.substr(1, close - 1)));
        section = AsciiLower(section_text);
        ini.lines_.push_back({Line::Kind::kSection, number, section_text, "", ""});
      } else {
        ini.lines_.push_back({Line::Kind::kOther, number, section_text, "", std::string(line)});
      }
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      ini.lines_.push_back({Line::Kind::kOther, number, section_text, "", std::string(line)});
      continue;
    }
    std::string_view key_text = TrimBlanks(line.substr(0, eq));
    std::string key = AsciiLower(key_text);
    std::string_view value = TrimBlanks(line.substr(eq + 1));
    // Quotes are removed only when the value both starts and ends with one. Example: "abc" gives
    // abc, while a lone " stays as it is.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    ini.lines_.push_back(
        {Line::Kind::kKey, number, section_text, std::string(key_text), std::string(value)});
    // emplace does not overwrite, so the first value of a repeated key wins, though both lines
    // appear in lines_. Keys before any header go under the empty section. Example: Port=5 in
    // [Main] is stored as "main\nport".
    ini.values_.emplace(section + '\n' + key, std::string(value));
  }
  return ini;
}

std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
  // Both parts are lowered as in Parse, so Get("MAIN", "port") finds Port in [Main].
  auto it = values_.find(AsciiLower(section) + '\n' + AsciiLower(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

}  // namespace dinerva
