/*
 * Checks the small string, INI, code page and path helpers against fixed inputs. Each test feeds
 * literal text or a scratch folder to one helper and compares the result or the thrown FileError.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

#include "common/codepage.h"
#include "common/file_util.h"
#include "common/ini_file.h"
#include "temp_folder.h"

namespace dinerva {
namespace {

// Surrounding spaces and a leading sign are accepted. Empty text, trailing letters, hex notation
// and a value past the int range all give nullopt rather than a partial number.
TEST(ParseInt, AcceptsOnlyWholeNumbers) {
  struct Case {
    const char* text;
    std::optional<int> want;
  } cases[] = {{"42", 42},
               {" -5 ", -5},
               {"+7", 7},
               {"", std::nullopt},
               {"12a", std::nullopt},
               {"0x10", std::nullopt},
               {"99999999999", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(ParseInt(c.text), c.want) << c.text;
}

TEST(SplitAt, KeepsEmptyPieces) {
  EXPECT_EQ(SplitAt("a;;b", ';'), (std::vector<std::string>{"a", "", "b"}));
  // An empty input still yields one empty piece, not an empty vector.
  EXPECT_EQ(SplitAt("", ';'), (std::vector<std::string>{""}));
}

// The text mixes CRLF and LF endings and spells the same section in two cases. Both headers feed
// one section, the quotes around "eng" are dropped, and the second ServAddr does not replace the
// first.
TEST(IniFile, MatchesSectionsAndKeysWithoutCase) {
  IniFile ini = IniFile::Parse(
      "; comment\r\n[Service]\r\nTCPPort = 3000\r\n[SERVICE]\r\nlang=\"eng\"\r\n"
      "[VelkServ]\nServAddr=1.2.3.4:2233\nServAddr=ignored\n");
  EXPECT_EQ(ini.Get("service", "tcpport"), "3000");
  EXPECT_EQ(ini.Get("Service", "LANG"), "eng");
  EXPECT_EQ(ini.Get("VELKSERV", "ServAddr"), "1.2.3.4:2233");
  EXPECT_EQ(ini.Get("VELKSERV", "Missing"), std::nullopt);
}

TEST(CodePage, RoundTripsCyrillic) {
  const std::string utf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // "Привет"
  const std::string cp1251 = Utf8ToCp1251(utf8);
  EXPECT_EQ(cp1251, "\xCF\xF0\xE8\xE2\xE5\xF2");
  EXPECT_EQ(Cp1251ToUtf8(cp1251), utf8);
  EXPECT_EQ(Cp866ToCp1251(Cp1251ToCp866(cp1251)), cp1251);
  // The string literal is split so that "b" is not read as part of the \xFF escape; the bad byte
  // becomes "?" and the bytes after it still convert.
  EXPECT_EQ(Utf8ToCp1251("a\xFF"
                         "b"),
            "a?b");  // invalid UTF-8 never stops the conversion
}

TEST(ResolveBelow, FindsExistingEntriesWithoutCaseAndStaysInside) {
  namespace fs = std::filesystem;
  const testing_util::TempFolder folder("resolve_below");
  const fs::path& base = folder.path();
  fs::create_directories(base / "XMLS");
  WriteWholeFile(base / "XMLS" / "menuitems.bin", "x");
  // Lookup ignores case but returns the spelling found on disk, and backslashes act as separators.
  EXPECT_EQ(ResolveBelow(base, "XMLs\\menuitems.bin"), base / "XMLS" / "menuitems.bin");
  // A name that does not exist yet takes the folder's spelling from disk and keeps its own
  // spelling for the missing part.
  EXPECT_EQ(ResolveBelow(base, "XMLs\\New.bin"), base / "XMLS" / "New.bin");
  EXPECT_EQ(ResolveBelow(base, "TMP\\"), base / "TMP");
  // Both a ".." step and an absolute path would leave base, so both throw.
  EXPECT_THROW(ResolveBelow(base, "..\\etc\\passwd"), FileError);
  EXPECT_THROW(ResolveBelow(base, "/etc/passwd"), FileError);
}

TEST(IsPlainFileName, RefusesAnythingThatIsNotOneName) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "x..y", "c:", "a\nb"}) {
    EXPECT_FALSE(IsPlainFileName(bad)) << bad;
  }
  // 128 characters is the longest accepted name; one more is refused.
  EXPECT_FALSE(IsPlainFileName(std::string(129, 'a')));
  EXPECT_TRUE(IsPlainFileName(std::string(128, 'a')));
  EXPECT_TRUE(IsPlainFileName("DEV1"));
}

}  // namespace
}  // namespace dinerva
