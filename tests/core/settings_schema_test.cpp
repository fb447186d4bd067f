/*
 * Checks the settings checker against INI text. Each malformed or misplaced entry must give a
 * finding that names the file, the line, and the value used in its place. The demo settings must
 * give no findings, a leading UTF-8 byte order mark must be skipped, and the listing of settings
 * in force must mask secrets and mark defaults. The name-suggestion helpers must accept only near
 * misses. Findings parses the text, runs CheckSettingsText on it as the file Dinerva.ini, and
 * joins the findings into lines, so tests can match them by substring.
 */
#include "core/settings_schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/ini_file.h"

namespace dinerva {
namespace {

// The role defaults to kMainAndOwn. The one case that passes kMain expects [POSTER] to be flagged
// as "not read from this file", so the role decides which sections count as belonging to this
// file.
std::string Findings(const std::string& text,
                     SettingsFileRole role = SettingsFileRole::kMainAndOwn) {
  std::string out;
  for (const CheckLine& l : CheckSettingsText(IniFile::Parse(text), role, "Dinerva.ini")) {
    // Each finding becomes "LEVEL text" plus a newline, so an empty string means no finding at
    // all, which the all-correct case and the demo test rely on.
    out += std::string(CheckLevelText(l.level)) + " " + l.text + "\n";
  }
  return out;
}

// Each fragment only has to appear somewhere in the findings. Some fragments are partial on
// purpose: the lowercase [velkserv] case checks only the advice, and the 90000 case checks only
// the bound and the value used.
TEST(SettingsSchema, NamesEveryMistakeWithWhatIsUsedInstead) {
  struct Case {
    const char* ini;
    const char* finding;  // "" : no finding at all
  } cases[] = {
      {"[Bonus]\nBonraServIP=1.2.3.4\n",
       "FAIL Dinerva.ini line 1: [Bonus] is not a section Dinerva reads; did you mean [Bonra]? "
       "(its 1 key is ignored)"},
      {"[Kitchen]\n", "FAIL Dinerva.ini line 1: [Kitchen] is not a section Dinerva reads\n"},
      {"[VELKSERV]\nUpdatTime=5\n",
       "FAIL Dinerva.ini line 2: UpdatTime is not a key of [VELKSERV]; it is ignored; did you mean "
       "UpdateTime?"},
      {"[velkserv]\ntcpport=3000\n",
       "tcpport is not a key of [velkserv]; it is ignored; it belongs in section [Service]"},
      {"TCPPort=3000\n[Service]\n", "FAIL Dinerva.ini line 1: TCPPort stands before any [section]"},
      {"[VELKSERV]\nUpdateTime=60s\n",
       "FAIL Dinerva.ini line 2: [VELKSERV] UpdateTime=60s is not a whole number; 60 is used "
       "instead"},
      {"[VELKSERV]\nOrderDraft=yes\n", "OrderDraft=yes is not 0 or 1; 1 is used instead"},
      {"[VELKSERV]\nUpdateTime=-5\n",
       "WARN Dinerva.ini line 2: [VELKSERV] UpdateTime=-5 is below 0; 60 is used instead"},
      {"[VELKSERV]\nTimeToLive=10\n", "TimeToLive=10 is below 60; 60 is used instead"},
      {"[Service]\nPosExchangeTimeout=90000\n", "is above 86400; 600 is used instead"},
      {"[Service]\nTabletReplyPort=0\n", "TabletReplyPort=0 is below 1; 4242 is used instead"},
      {"[Service]\nTCPPort=70000\n",
       "FAIL Dinerva.ini line 2: [Service] TCPPort=70000 is above 65535; it cannot work, use 2 to "
       "65535"},
      {"[Service]\nTCPPort=3000\nTCPPORT=3001\n",
       "WARN Dinerva.ini line 3: TCPPORT is given again; the value of line 2 is used"},
      {"[ERRORS]\nErrNum=1\nErrCode1=5\nErrComm1=x\nErrCode2=6\n",
       "WARN Dinerva.ini line 5: ErrCode2 is not read: ErrNum is 1"},
      {"[Service]\nthis is no setting\n",
       "WARN Dinerva.ini line 2: \"this is no setting\" is neither a [section] nor key=value"},
      // Values that are right give nothing to say; keys match in any case.
      {"[service]\ntcpport=3000\nStatusPort=0\n[VELKSERV]\nUpdateTime=86398\nOrderDraft=7\n"
       "[ERRORS]\nErrNum=1\nErrCode1=5\nErrComm1=text\n[POSTER]\nPSWD=\n",
       ""},
      // Dinerva.ini beside an own settings file of another name: POSTER is not read here.
      {"[POSTER]\nDSN=x\n", "WARN Dinerva.ini line 1: [POSTER] is not read from this file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    // rfind with position 0 tests for a prefix, so only the case that starts with "[POSTER]\nDSN"
    // runs under kMain. The all-correct case also holds [POSTER], but later in the text, so it
    // stays under kMainAndOwn and its empty PSWD gives no finding.
    const bool own_apart = std::string(c.ini).rfind("[POSTER]\nDSN", 0) == 0;
    const std::string found =
        Findings(c.ini, own_apart ? SettingsFileRole::kMain : SettingsFileRole::kMainAndOwn);
    if (std::string(c.finding).empty()) {
      EXPECT_EQ(found, "");
    } else {
      // Other findings may appear as well. The full output is printed on failure so the actual
      // wording can be compared.
      EXPECT_NE(found.find(c.finding), std::string::npos) << found;
    }
  }
}

// The demo's settings are what a new user starts from: nothing in them may be flagged.
TEST(SettingsSchema, DemoSettingsHaveNoFindings) {
  for (const char* file : {"demo/Dinerva.ini", "demo/older-pos/Dinerva.ini"}) {
    // Binary mode passes line ends and any byte order mark to the parser unchanged.
    std::ifstream in(std::string(DINERVA_SOURCE_DIR) + "/" + file, std::ios::binary);
    // A demo file that is absent is skipped, not failed.
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(Findings(text.str()), "") << file;
  }
}

TEST(SettingsSchema, ByteOrderMarkDoesNotHideTheFirstSection) {
  // CRLF line ends come with the mark. The key must still be found under the first section, which
  // shows that the mark did not become part of the section name.
  const IniFile ini = IniFile::Parse("\xEF\xBB\xBF[Service]\r\nTCPPort=3000\r\n");
  EXPECT_TRUE(ini.had_bom());
  EXPECT_EQ(ini.Get("Service", "TCPPort"), "3000");
  EXPECT_EQ(Findings("\xEF\xBB\xBF[Service]\nTCPPort=3000\n"), "");
  // Only at the very start: elsewhere the bytes belong to the text.
  EXPECT_EQ(IniFile::Parse("[Service]\n\xEF\xBB\xBFLang=x\n").Get("Service", "Lang"), std::nullopt);
}

// Every secret key gets a value that must never show up in the listing. UpdateTime is out of range
// and DSN is empty, so both should show up changed.
TEST(SettingsSchema, SettingsInForceMaskSecretsAndMarkDefaults) {
  const IniFile ini = IniFile::Parse(
      "[VELKSERV]\nServPWD=pos-secret\nUpdateTime=99999\n[Service]\nStatusToken=tok-secret\n"
      "[MESSAGESDB]\nPWD=db-secret\n[POSTER]\nPSWD=poster-secret\nDSN=\n"
      "[ERRORS]\nErrNum=2\nErrCode1=7\nErrComm1=Table busy\n");
  std::string all;
  // EffectiveSettingsLines gets the same parsed file for both of its arguments.
  for (const std::string& l : EffectiveSettingsLines(ini, ini)) all += l + "\n";
  for (const char* secret : {"pos-secret", "tok-secret", "db-secret", "poster-secret"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  // An empty DSN and keys the file lacks, such as TCPPort, show their default with "(default)". An
  // empty default prints nothing before that marker, which is why the ServAddr line has two
  // spaces. UpdateTime shows the clamped 86398, not 99999.
  for (const char* line :
       {"[VELKSERV] ServPWD = ********\n", "[Service] StatusToken = ********\n",
        "[MESSAGESDB] PWD = ********\n", "[POSTER] PSWD = ********\n",
        "[VELKSERV] UpdateTime = 86398\n", "[Service] TCPPort = 2525 (default)\n",
        "[POSTER] DSN = DinervaPoster_FB (default)\n", "[ERRORS] ErrCode1 = 7\n",
        "[ERRORS] ErrComm1 = Table busy\n", "[VELKSERV] ServAddr =  (default)\n"}) {
    EXPECT_NE(all.find(line), std::string::npos) << line << all;
  }
  // ErrNum is 2, but only ErrCode1 is given: a numbered error key that is absent is left out, not
  // listed with a default.
  EXPECT_EQ(all.find("ErrCode2"), std::string::npos) << "not given, nothing to show";
}

TEST(SettingsSchema, ClosestNameAcceptsSlipsOnly) {
  const std::vector<std::string> names = {"Bonra", "Service", "VELKSERV", "VELK7SERV"};
  struct Case {
    const char* word;
    const char* closest;
  } cases[] = {{"Bonus", "Bonra"},        {"bonra", "Bonra"}, {"Servise", "Service"},
               {"VELK7SRV", "VELK7SERV"}, {"Kitchen", ""},    {"", ""}};
  // Matching ignores case ("bonra" finds "Bonra"). It allows one dropped letter ("VELK7SRV") or a
  // changed letter or two ("Bonus" to "Bonra"). "Kitchen" is too far from every name, and an empty
  // word gets nothing.
  for (const Case& c : cases) EXPECT_EQ(ClosestName(c.word, names), c.closest) << c.word;
  // The distance is 3 only because case is ignored: k to s, e to i, plus an added g. Counted with
  // case, every letter of SITTING would differ.
  EXPECT_EQ(EditDistance("kitten", "SITTING"), 3);
  // An empty word against "abc" needs three insertions.
  EXPECT_EQ(EditDistance("", "abc"), 3);
}

}  // namespace
}  // namespace dinerva
