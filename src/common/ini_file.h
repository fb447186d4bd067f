// A parsed INI file: "[Section]" lines open a section, "key=value" lines set a key.
// Sections and keys match without regard to (ASCII) case; the first occurrence of a key
// in a section wins, as with the platform's profile reader. Blanks around keys and values
// are dropped, one pair of surrounding double quotes is removed from a value, and lines
// starting with ";" or "#" are comments. A missing or unreadable file is an empty one.
//
// An IniFile is immutable after Load and may be read from any thread.
#ifndef DINERVA_COMMON_INI_FILE_H_
#define DINERVA_COMMON_INI_FILE_H_

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dinerva {

class IniFile {
 public:
  IniFile() = default;
  // The parsed file. *error (optional) is 0, or the errno when the file could not be opened
  // or read (ENOENT when it is missing); the result is then empty.
  static IniFile Load(const std::filesystem::path& file, int* error = nullptr);
  static IniFile Parse(std::string_view text);

  // The value as written (after trimming), or nullopt when the section or key is absent.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;

 private:
  // Lower-cased "section\nkey" → value.
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace dinerva

#endif  // DINERVA_COMMON_INI_FILE_H_
