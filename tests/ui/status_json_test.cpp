/*
 * Checks the JSON that the status page is built from. GridJson turns registry entries into a
 * seven-column grid plus details for each row. StatusJson wraps the grid with a caption, a started
 * line, the command list and figures, and DisplayText turns stored text into valid UTF-8. Entry
 * builds a connection with fixed values that each test then adjusts, and Cells picks out one row's
 * cells.
 */
#include "ui/status_json.h"

#include <gtest/gtest.h>

#include "common/socket.h"

namespace dinerva {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// A fixed moment, so formatted timestamps are predictable.
const DateTime kT0{2026, 3, 1, 12, 0, 0, 0};

// OpTime is fixed, so the Time cell reads 09:05:07 wherever the state shows a time.
TConnection Entry(std::string id, uint8_t state, std::string text = "") {
  TConnection c;
  c.IP = LoopbackAddress(2);
  c.DevType = 1;
  c.DeviceID = std::move(id);
  c.FOperation = state;
  c.StateText = std::move(text);
  c.OpTime = {2026, 3, 1, 9, 5, 7, 0};
  c.AppVersion = std::string("2");  // a move: g++ 12 -O3 warns falsely on assigning "2"
  return c;
}

json Cells(const json& grid, size_t row) { return grid["rows"][row]["cells"]; }

TEST(StatusJson, NoTabletGivesTheHeaderAndOneEmptyRow) {
  const json grid = GridJson({}, {});
  EXPECT_EQ(grid["header"], json({"\u2116", "Type", "ID", "IP", "State", "Time", "Waiter"}));
  ASSERT_EQ(grid["rows"].size(), 1u);
  // With no entries the grid still has one row of seven empty strings.
  EXPECT_EQ(Cells(grid, 0), json({"", "", "", "", "", "", ""}));
}

TEST(StatusJson, RowsShowEachEntryAsTheWindowDoes) {
  std::vector<TConnection> entries = {Entry("DEV1", kOperationUndef), Entry("DEV2", 10, "Busy"),
                                      Entry("DEV3", kOperationLocResLoaded),
                                      Entry("DEV4", kOperationDeleteFromList)};
  // DevType picks the Type cell: 1 gives iPad, 2 gives iPod-iPhone and 0 gives an empty string.
  entries[1].DevType = 2;
  entries[1].WaiterName = "Ivan";
  entries[2].DevType = 0;
  // A steady_clock point 100 s past its epoch; LastSeen 42 s before it gives last_seen_s 42.
  const auto now = std::chrono::steady_clock::time_point{} + seconds(100);
  entries[1].LastSeen = now - seconds(42);
  const json grid = GridJson(entries, now);
  // The first cell numbers rows from 1, as a string.
  ASSERT_EQ(grid["rows"].size(), 4u);
  // State 0: blank state and blank time.
  EXPECT_EQ(Cells(grid, 0), json({"1", "iPad", "DEV1", "127.0.0.2", "", "", ""}));
  // State 10 shows the entry's own text.
  EXPECT_EQ(Cells(grid, 1),
            json({"2", "iPod-iPhone", "DEV2", "127.0.0.2", "Busy", "09:05:07", "Ivan"}));
  EXPECT_EQ(grid["rows"][1]["last_seen_s"], 42);
  EXPECT_EQ(grid["rows"][1]["app_version"], "2");
  // State 9 leaves the cell as it was: null.
  EXPECT_TRUE(Cells(grid, 2)[4].is_null());
  EXPECT_EQ(Cells(grid, 2)[1], "");
  // The delete-from-list state shows a fixed text instead of the entry's own.
  EXPECT_EQ(Cells(grid, 3)[4], "Not connected");
}

// The State cell tells the truth: a last operation that did not end ok shows as failed,
// whatever state its reply recorded; an ok one shows the state.
TEST(StatusJson, AFailedLastOperationShowsAsFailedNotAsItsState) {
  struct Case {
    const char* outcome;
    const char* error;
    std::string want_cell;
  } cases[] = {
      {"pos_error", "Table 99 not found", "FAILED order_save (pos_error): Table 99 not found"},
      {"delivery_failed", "", "FAILED order_save (delivery_failed): "},
      {"ok", "", "Order Saved"},
      {"", "", "Order Saved"},  // no operation has ended yet
  };
  // Each case uses the same saved state and sets failures to 3, so only the outcome decides the
  // State cell.
  for (const Case& c : cases) {
    TConnection e = Entry("DEV1", kOperationOrderSaved);
    e.LastOperation = "order_save";
    e.LastOutcome = c.outcome;
    e.LastError = c.error;
    e.ConsecutiveFailures = 3;
    const json grid = GridJson({e}, {});
    // A failure reads "FAILED <operation> (<outcome>): <error>" and keeps the colon and space even
    // when the error is empty.
    EXPECT_EQ(Cells(grid, 0)[4], c.want_cell) << c.outcome;
    EXPECT_EQ(grid["rows"][0]["outcome"], c.outcome);
    EXPECT_EQ(grid["rows"][0]["error"], c.error);
    // outcome, error and failures pass through unchanged, whatever the State cell shows.
    EXPECT_EQ(grid["rows"][0]["failures"], 3);
  }
}

TEST(StatusJson, TextsStayTextsAndWindows1251BecomesUtf8) {
  std::vector<TConnection> entries = {Entry("<script>alert(1)</script>\"", 10, "a\x01")};
  entries[0].WaiterName = "\xC8\xE2\xE0\xED";  // "Иван" in windows-1251
  // Dumping and then parsing shows that markup and quotes come back as plain text.
  const std::string text = DumpJson(StatusJson("c", true, false, entries, {}, {}));
  const json back = json::parse(text);
  EXPECT_EQ(back["grid"]["rows"][0]["cells"][2], "<script>alert(1)</script>\"");
  EXPECT_EQ(back["grid"]["rows"][0]["cells"][6], "\u0418\u0432\u0430\u043d");
  EXPECT_NE(text.find("\\u0001"), std::string::npos);
}

TEST(StatusJson, ReloadMenuIsOfferedOnlyWhenVelkConnectContains124) {
  struct Case {
    const char* velk_connect;
    bool shown;
  } cases[] = {{"124", true}, {"x1245", true}, {"125", false}, {"", false}, {"12 4", false}};
  for (const Case& c : cases) {
    // A plain substring search for 124: it matches inside "x1245" but not across the space in "12
    // 4".
    EXPECT_EQ(ShowsReloadMenu(c.velk_connect), c.shown) << c.velk_connect;
    const json doc = StatusJson("c", false, ShowsReloadMenu(c.velk_connect), {}, {}, {});
    std::vector<std::string> labels;
    for (const json& cmd : doc["commands"]) labels.push_back(cmd["label"]);
    std::vector<std::string> want = {"Clear", "Reload images list", "Reload Poster Data", "Exit"};
    // When shown, ReloadMenu comes third, right after Reload images list.
    if (c.shown) want.insert(want.begin() + 2, "ReloadMenu");
    EXPECT_EQ(labels, want) << c.velk_connect;
  }
}

TEST(StatusJson, StatusLineCaptionAndFigures) {
  StatusFigures f;
  // The fields are the time, success, latency and error text of the last POS exchange.
  f.pos_last = PosExchangeInfo{kT0, false, std::chrono::milliseconds(12), "connect refused"};
  f.pos_errors = 3;
  f.download = StatusFigures::Download{kT0, 6, 1};
  f.archive_bytes = 1234;
  f.bytes_pushed = 99;
  const json doc = StatusJson(StatusCaption("2.0.16.8", "/srv/dinerva"), false, false, {}, {}, f);
  // StatusCaption adds a slash after the folder path inside the brackets.
  EXPECT_EQ(doc["caption"], "Dinerva - ver. 2.0.16.8 [ /srv/dinerva/ ]");
  EXPECT_EQ(doc["status"], "Server is not started");
  EXPECT_EQ(StatusJson("c", true, false, {}, {}, {})["status"], "Server is started");
  EXPECT_EQ(doc["figures"]["pos"]["ok"], false);
  EXPECT_EQ(doc["figures"]["pos"]["error"], "connect refused");
  EXPECT_DOUBLE_EQ(doc["figures"]["pos"]["latency_ms"].get<double>(), 12.0);
  // Figure times use day.month.year with a 24-hour clock.
  EXPECT_EQ(doc["figures"]["pos"]["time"], "01.03.2026 12:00:00");
  EXPECT_EQ(doc["figures"]["download"]["fetched"], 6);
  EXPECT_EQ(doc["figures"]["archive_bytes"], 1234);
  // Without a last POS exchange, the pos figure is null rather than an empty object.
  EXPECT_TRUE(StatusJson("c", true, false, {}, {}, {})["figures"]["pos"].is_null());
}

TEST(StatusJson, DisplayTextKeepsUtf8AndConvertsEverythingElse) {
  EXPECT_EQ(DisplayText("plain"), "plain");
  // Valid UTF-8 passes unchanged.
  EXPECT_EQ(DisplayText("\xD0\x98"), "\xD0\x98");              // "И" in UTF-8
  // Text that is not valid UTF-8 is read byte by byte as windows-1251, and each byte is converted.
  EXPECT_EQ(DisplayText("\xC8"), "\xD0\x98");                  // "И" in windows-1251
  // An overlong form is rejected as UTF-8, so its two bytes convert separately into two two-byte
  // characters.
  EXPECT_EQ(DisplayText("\xC0\xAF"), "\xD0\x90\xD0\x87");      // overlong "/": not UTF-8
  EXPECT_EQ(DisplayText("\xED\xA0\x80").size() > 3, true);     // a surrogate: not UTF-8
  // A cut-short sequence falls back the same way, and its two bytes become two characters.
  EXPECT_EQ(DisplayText("\xE2\x82"), "\xD0\xB2\xE2\x80\x9A");  // cut short: not UTF-8
}

}  // namespace
}  // namespace dinerva
