/*
 * Tests the parsing of tablet command text. It covers splitting into command, device identifier
 * and data, cutting at the first zero byte, and choosing which operations a command starts. It
 * also covers reading announcements, naming operation codes, and hiding the card password in
 * CardInfo text. RecogniseCommand takes a callback for the archive-menu setting, and the ZipMenu
 * cases use it to choose between operation lists.
 */
#include "tablet/commands.h"

#include <gtest/gtest.h>

namespace dinerva {
namespace {

// The command is the text before the first ":", the device runs from there to the first ";", and
// the data is everything after that, so ":" and ";" inside the data survive. Without a ":" all
// three fields are empty, even when a ";" is present.
TEST(CommandFields, SplitsCommandDeviceAndData) {
  struct Case {
    const char* text;
    const char* command;
    const char* device;
    const char* data;
  } cases[] = {
      {"Login:A1B2C3D4E5F6;1234", "Login", "A1B2C3D4E5F6", "1234"},
      {"SaveOrder:DEV1;a;b:c;d", "SaveOrder", "DEV1", "a;b:c;d"},
      {"Login:DEV1", "Login", "DEV1", ""},  // no ";"
      {"Hello", "", "", ""},                // no ":"
      {"Hello;x", "", "", ""},              // ";" without ":"
      {"CloseApp:", "CloseApp", "", ""},
      {":;", "", "", ""},
      {"A:B;", "A", "B", ""},
  };
  for (const Case& c : cases) {
    CommandFields f = SplitCommand(c.text);
    EXPECT_EQ(f.command, c.command) << c.text;
    EXPECT_EQ(f.device_id, c.device) << c.text;
    EXPECT_EQ(f.data, c.data) << c.text;
  }
}

TEST(CommandText, EndsAtTheFirstZeroByte) {
  // The explicit length 14 keeps the zero byte and "junk" in the view, so the cut must come from
  // the text itself.
  EXPECT_EQ(CommandText(std::string_view("Login:D;1\0junk", 14)), "Login:D;1");
  EXPECT_EQ(CommandText("Login:D;1"), "Login:D;1");
}

// "SaveOrder:DEV1;x;Login:y" starts Login, not SaveOrder, with the device and data split as usual.
// ZipMenu with the setting off starts two operations and drops its data, as do SyncImgs and
// CloseApp. An unrecognised command keeps its device but not its data.
TEST(RecogniseCommand, FirstKeywordInFixedOrderWins) {
  // Reports the archive-menu setting as off.
  auto never = [] { return false; };
  struct Case {
    const char* text;
    std::vector<int> codes;
    const char* device;
    const char* data;
  } cases[] = {
      {"SaveOrder:DEV1;x;Login:y", {kOpLogin}, "DEV1", "x;Login:y"},
      {"Login:DEV1;1234", {kOpLogin}, "DEV1", "1234"},
      {"Hello", {kOpUnknow}, "", ""},
      {"ZipMenu:DEV1;ignored", {kOpGetMenu, kOpGetLocRes}, "DEV1", ""},
      {"SyncImgs:DEV1;x", {kOpGetBinImages}, "DEV1", ""},
      {"CloseApp:DEV1;x", {kOpCloseApplication}, "DEV1", ""},
      {"SaveOrderAWC:D;1", {kOpSaveOrderAWC}, "D", "1"},
      {"SaveOrderAWCS:D;1", {kOpSaveOrderAWCS}, "D", "1"},
      {"Status:DEV1;Busy", {kOpSetStatus}, "DEV1", "Busy"},
      {"BillPreview:D;5", {kOpGetBillPreview}, "D", "5"},
      {"Frobnicate:DEV1;5", {kOpUnknow}, "DEV1", ""},
  };
  for (const Case& c : cases) {
    Recognised r = RecogniseCommand(c.text, never);
    std::vector<int> codes;
    for (const auto& op : r.operations) {
      codes.push_back(op.code);
      EXPECT_EQ(op.device_id, c.device) << c.text;
      EXPECT_EQ(op.data, c.data) << c.text;
    }
    EXPECT_EQ(codes, c.codes) << c.text;
    // unknown is set exactly when the only operation started is kOpUnknow.
    EXPECT_EQ(r.unknown, c.codes == std::vector<int>{kOpUnknow}) << c.text;
  }
}

TEST(RecogniseCommand, ZipMenuFollowsArchiveMenuAndAnnouncementStartsNothing) {
  int asked = 0;
  // Counts calls so the test can show when the setting is read.
  auto yes = [&] {
    ++asked;
    return true;
  };
  Recognised r = RecogniseCommand("ZipMenu:DEV1", yes);
  ASSERT_EQ(r.operations.size(), 1u);
  // With the archive menu on, ZipMenu starts one combined operation instead of the separate menu
  // and resource operations.
  EXPECT_EQ(r.operations[0].code, kOpGetZipMenuAndLocRes);
  EXPECT_EQ(asked, 1);
  // A text containing "Start:" is always an announcement, whatever else it holds.
  EXPECT_TRUE(RecogniseCommand("Login:D;Start:x", yes).operations.empty());
  RecogniseCommand("Login:D;1", yes);
  EXPECT_EQ(asked, 1);  // the setting is read only for ZipMenu
}

TEST(Announcement, VersionBeforeAndDeviceAfterStart) {
  // The version is the text before "Start:" and the device the text after it; either may be empty.
  Announcement a = ParseAnnouncement("2Start:A1B2C3D4E5F6");
  EXPECT_EQ(a.app_version, "2");
  EXPECT_EQ(a.device_id, "A1B2C3D4E5F6");
  a = ParseAnnouncement("Start:DEV1");
  EXPECT_EQ(a.app_version, "");
  EXPECT_EQ(a.device_id, "DEV1");
  a = ParseAnnouncement("1.5Start:");
  EXPECT_EQ(a.device_id, "");
}

TEST(OperationName, NamedCodesAndUnknow) {
  EXPECT_EQ(OperationName(kOpStart), "CmdStart");
  EXPECT_EQ(OperationName(kOpGetZipDemoMenuAndLocRes), "CmdGetZipDemoMenuAndLocRes");
  // Codes without a name, such as 4 or 200, read as "Unknow".
  EXPECT_EQ(OperationName(4), "Unknow");
  EXPECT_EQ(OperationName(200), "Unknow");
}

TEST(MaskSecrets, HidesOnlyTheCardPassword) {
  // Only CardInfo data after its first "?" is hidden, with one star per hidden character: "secret"
  // gives six and "a?b" three. Other commands keep their "?" text.
  EXPECT_EQ(MaskSecrets("CardInfo:DEV1;1001?secret"), "CardInfo:DEV1;1001?******");
  EXPECT_EQ(MaskSecrets("CardInfo:DEV1;1001?a?b"), "CardInfo:DEV1;1001?***");
  EXPECT_EQ(MaskSecrets("CardInfo:DEV1;1001"), "CardInfo:DEV1;1001");
  EXPECT_EQ(MaskSecrets("Login:DEV1;12?34"), "Login:DEV1;12?34");
  EXPECT_EQ(MaskSecrets("2Start:DEV?1"), "2Start:DEV?1");
}

}  // namespace
}  // namespace dinerva
