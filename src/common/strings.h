// Small text helpers shared by every layer. ASCII-only case rules: the windows-1251
// case table lives with the code page.
#ifndef DINERVA_COMMON_STRINGS_H_
#define DINERVA_COMMON_STRINGS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dinerva {

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Removes blanks, tabs, CR and LF from both ends.
std::string_view TrimBlanks(std::string_view s);

// Parses a whole decimal integer (optional sign, optional blanks around it). Anything else,
// including overflow of int, gives nullopt.
std::optional<int> ParseInt(std::string_view s);

// Splits at every occurrence of `sep`; "a;;b" gives {"a", "", "b"}, "" gives {""}.
std::vector<std::string> SplitAt(std::string_view s, char sep);

// The longest prefix of the UTF-8 text `s` of at most `max` bytes that ends on a whole
// character (a character that does not fit is dropped whole).
std::string_view CutUtf8(std::string_view s, size_t max);

}  // namespace dinerva

#endif  // DINERVA_COMMON_STRINGS_H_
