// A parsed INI file: "[Section]" lines open a section, "key=value" lines set a key.
// Sections and keys match without regard to (ASCII) case; the first occurrence of a key
// in a section wins, as with the platform's profile reader. Blanks around keys and values
// are dropped, one pair of surrounding double quotes is removed from a value, and lines
// starting with ";" or "#" are comments. A UTF-8 byte order mark at the very start of the
// text is skipped (an editor may save one; it must not hide the first section). A missing
// or unreadable file is an empty one.
//
// An IniFile is immutable after Load and may be read from any thread.
#ifndef DINERVA_COMMON_INI_FILE_H_
#define DINERVA_COMMON_INI_FILE_H_

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dinerva {

class IniFile {
 public:
  // One meaningful line of the text, as written (names keep their case), for those who
  // check a file rather than read values from it.
  struct Line {
    enum class Kind { kSection, kKey, kOther };
    Kind kind = Kind::kOther;
    int number = 0;       // 1-based line number
    std::string section;  // the section the line opens or belongs to ("" before the first)
    std::string key;      // kKey: the key
    std::string value;    // kKey: the value (trimmed, quotes removed); kOther: the line
  };

  IniFile() = default;
  // The parsed file. *error (optional) is 0, or the errno when the file could not be opened
  // or read (ENOENT when it is missing); the result is then empty.
  static IniFile Load(const std::filesystem::path& file, int* error = nullptr);
  static IniFile Parse(std::string_view text);

  // The value as written (after trimming), or nullopt when the section or key is absent.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;

  // Section headers, keys and lines that are neither (comments and blank lines left out),
  // in file order.
  const std::vector<Line>& lines() const { return lines_; }
  // Whether the text began with a UTF-8 byte order mark (skipped).
  bool had_bom() const { return had_bom_; }

 private:
  // Lower-cased "section\nkey" → value.
  std::map<std::string, std::string, std::less<>> values_;
  std::vector<Line> lines_;
  bool had_bom_ = false;
};

}  // namespace dinerva

#endif  // DINERVA_COMMON_INI_FILE_H_
