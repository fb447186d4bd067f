/*
 * Tests TConnectionList, the list of tablets kept by address and device identifier, and
 * ReloadDeviceList, the reaper that sweeps it. A FakeClock sets start and operation times, so each
 * entry's age is exact. The tests cover lookups by address and by index with their defaults, and
 * removal that first marks an entry and deletes it on the next call. They also cover state names
 * and labels, the reaper's two-pass expiry and its log line, and AddMinutes across calendar
 * boundaries.
 */
#include "tablet/connection_registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/socket.h"
#include "tablet/reaper.h"

namespace dinerva {
namespace {

const DateTime kT0{2026, 3, 1, 12, 0, 0, 0};
const uint32_t kIpA = LoopbackAddress(2);
const uint32_t kIpB = LoopbackAddress(3);

// Each test gets an empty list on a clock set to kT0, with a null log.
struct RegistryTest : ::testing::Test {
  FakeClock clock{kT0};
  TConnectionList list{Log::Null(), clock};
};

TEST_F(RegistryTest, AddressLookupsTakeTheFirstEntryAndKnownIdentifiersKeepTheirAddress) {
  // Entries are told apart by address and identifier together: a second tablet on the same address
  // adds an entry, while a repeat of both adds nothing and keeps version "2".
  list.AddConnection(kIpA, "DEV1", 1, "2");
  list.AddConnection(kIpA, "DEV2", 1, "1");  // same address, other tablet: second entry
  list.AddConnection(kIpA, "DEV1", 1, "9");  // same address and identifier: nothing
  ASSERT_EQ(list.GetConnectionCount(), 2);
  // Lookups by address use the first entry with that address, here DEV1.
  EXPECT_EQ(list.GetConnectionAppVersion(kIpA), "2");
  list.SetConnectionFlags(kIpA, kFlagSettingsPushStarted);
  EXPECT_EQ(list.GetConnectionFlags(kIpA), 1u);
  // Only that first entry receives the flags; the second entry for the address keeps 0.
  EXPECT_EQ(list.Entries()[1].Flags, 0u);
  // Unknown address: version "1", flags 0, start time now.
  EXPECT_EQ(list.GetConnectionAppVersion(kIpB), "1");
  EXPECT_EQ(list.GetConnectionFlags(kIpB), 0u);
  // For an unknown address the start time is read from the clock at the moment of the call, so it
  // follows the clock, while DEV1 keeps the time it was added.
  clock.Set({2026, 3, 1, 12, 5, 0, 0});
  EXPECT_EQ(list.GetConnectionStartTime(kIpB).minute, 5);
  EXPECT_EQ(list.GetConnectionStartTime(kIpA).minute, 0);
  EXPECT_TRUE(list.TestConnectionExistsByDeviceID("DEV1"));
  // Identifier matching is case-sensitive.
  EXPECT_FALSE(list.TestConnectionExistsByDeviceID("dev1"));
}

TEST_F(RegistryTest, IndexReadsGiveDefaultsOutsideTheList) {
  list.AddConnection(kIpA, "DEV1", 1, "2");
  // The setters find the entry by identifier; the index reads then see the values at index 0.
  list.SetConnectionOperation("DEV1", kOperationSetStatus, "Busy");
  list.SetConnectionWaiter("DEV1", "7", "Anna");
  EXPECT_EQ(list.GetConnectionTextState(0), "Busy");
  EXPECT_EQ(list.GetConnectionWaiter(0), "Anna");
  EXPECT_EQ(list.GetConnectionOperation(0).state, kOperationSetStatus);
  // -1, 1 (one past the only entry) and 100 all read default values.
  for (int bad : {-1, 1, 100}) {
    EXPECT_EQ(list.GetConnectionDevType(bad), 0);
    EXPECT_EQ(list.GetConnectionID(bad), "");
    EXPECT_EQ(list.GetConnectionIP(bad), 0u);
    EXPECT_EQ(list.GetConnectionOperation(bad).state, 0);
    EXPECT_FALSE(list.GetConnectionOperation(bad).time);
  }
}

TEST_F(RegistryTest, RemovalMarksFirstThenDeletes) {
  list.AddConnection(kIpA, "DEV1", 1, "2");
  list.AddConnection(kIpB, "DEV2", 1, "2");
  list.SetConnectionOperation("DEV1", kOperationCloseApplication, "");
  // The first call only marks the entry; the second deletes it, which moves DEV2 to index 0.
  list.RemoveDeviceFromList(kIpA);
  EXPECT_EQ(list.GetConnectionOperation(0).state, kOperationDeleteFromList);
  list.RemoveDeviceFromList(kIpA);
  ASSERT_EQ(list.GetConnectionCount(), 1);
  EXPECT_EQ(list.GetConnectionID(0), "DEV2");
  list.RemoveDeviceFromListListByIndex(0);  // state 0: deleted at once
  EXPECT_EQ(list.GetConnectionCount(), 0);
}

TEST(StateNames, NamesAndLabels) {
  EXPECT_EQ(ConnectionStateName(kOperationDeleteFromList), "OperationDeleteFromList");
  // Unnamed states read "Empty". State 14 has a fixed label, state 10 returns the text passed in,
  // and state 9 has none.
  EXPECT_EQ(ConnectionStateName(14), "Empty");
  EXPECT_EQ(ConnectionStateName(13), "Empty");
  EXPECT_EQ(ConnectionStateLabel(14, ""), "Bill preview loaded");
  EXPECT_EQ(ConnectionStateLabel(10, "Busy"), "Busy");
  EXPECT_FALSE(ConnectionStateLabel(9, ""));
}

// The reaper over two ticks: one entry per starting state, with a fresh or a stale OpTime.
TEST_F(RegistryTest, ReaperMarksThenDropsOverTwoTicks) {
  // after_first is the state name expected after the first pass; after_second tells whether the
  // entry is still there after the second.
  struct Row {
    const char* id;
    uint8_t state;
    bool stale;
    const char* after_first;  // "" for gone
    bool after_second;
  } rows[] = {
      {"active", kOperationMenuLoaded, false, "OperationMenuLoaded", true},
      {"quiet", kOperationStarted, true, "OperationDeleteFromList", false},
      {"closed", kOperationCloseApplication, false, "OperationDeleteFromList", false},
      {"bill", kOperationBillPreviewLoaded, false, "OperationDeleteFromList", false},
      {"fresh", kOperationUndef, false, "", false},
      {"marked", kOperationDeleteFromList, false, "", false},
  };
  uint8_t n = 10;
  for (const Row& r : rows) {
    // The clock is set before both the add and the operation, so each entry's times come from it:
    // 11:20 for stale rows and kT0 for the rest.
    clock.Set(r.stale ? DateTime{2026, 3, 1, 11, 20, 0, 0} : kT0);
    list.AddConnection(LoopbackAddress(n++), r.id, 1, "2");
    if (r.state != kOperationUndef) list.SetConnectionOperation(r.id, r.state, "");
  }
  // 12:01 is 41 minutes after 11:20 and only 1 minute after kT0, so with the 30 passed below only
  // the stale entry is past its time.
  clock.Set({2026, 3, 1, 12, 1, 0, 0});  // 41 minutes after the stale ones
  ReloadDeviceList(list, 30, clock, Log::Null());
  // After the first pass the fresh MenuLoaded entry is unchanged. The stale Started,
  // CloseApplication and BillPreviewLoaded entries are marked, and the state-0 and already marked
  // entries are gone.
  for (const Row& r : rows) {
    const auto entries = list.Entries();
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const TConnection& c) { return c.DeviceID == r.id; });
    if (std::string(r.after_first).empty()) {
      EXPECT_EQ(it, entries.end()) << r.id;
    } else {
      ASSERT_NE(it, entries.end()) << r.id;
      EXPECT_EQ(ConnectionStateName(it->FOperation), r.after_first) << r.id;
    }
  }
  // The second pass deletes everything marked in the first, leaving only the active entry.
  ReloadDeviceList(list, 30, clock, Log::Null());
  for (const Row& r : rows) {
    EXPECT_EQ(list.TestConnectionExistsByDeviceID(r.id), r.after_second) << r.id;
  }
}

TEST_F(RegistryTest, ReaperDeletesAdjacentEntriesInOnePass) {
  list.AddConnection(kIpA, "A", 1, "2");
  list.AddConnection(kIpB, "B", 1, "2");
  list.AddConnection(LoopbackAddress(4), "C", 1, "2");
  list.AddConnection(LoopbackAddress(5), "D", 1, "2");
  list.SetConnectionOperation("A", kOperationStarted, "");
  list.SetConnectionOperation("D", kOperationStarted, "");
  // B and C sit next to each other and both go in one pass, so deleting B must not skip C when it
  // moves into B's slot.
  ReloadDeviceList(list, 30, clock, Log::Null());  // B and C are in state 0
  ASSERT_EQ(list.GetConnectionCount(), 2);
  EXPECT_EQ(list.GetConnectionID(0), "A");
  EXPECT_EQ(list.GetConnectionID(1), "D");
}

TEST_F(RegistryTest, ReaperReadsKeepAliveEachPass) {
  list.AddConnection(kIpA, "A", 1, "2");
  list.SetConnectionOperation("A", kOperationStarted, "");
  // Ten minutes after the entry's operation time.
  clock.Set({2026, 3, 1, 12, 10, 0, 0});
  ReloadDeviceList(list, 30, clock, Log::Null());
  EXPECT_EQ(list.GetConnectionOperation(0).state, kOperationStarted);
  // The same entry is marked once the limit passed in drops to 5, so each pass uses the limit it
  // is given.
  ReloadDeviceList(list, 5, clock, Log::Null());
  EXPECT_EQ(list.GetConnectionOperation(0).state, kOperationDeleteFromList);
}

// The "connection:" line carries the whole device identifier, however long, on one line.
TEST_F(RegistryTest, ReaperLogsLongDeviceIdentifiersWhole) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / "registry_reaper_long_id";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  // 700 characters followed by CR, LF and more text.
  const std::string id = std::string(700, 'D') + "\r\nforged";
  list.AddConnection(kIpA, id, 1, "2");
  list.SetConnectionOperation(id, kOperationStarted, "");
  {
    Log log(dir / "Serv.log", 1 << 20, clock);
    ReloadDeviceList(list, 30, clock, log);
  }
  std::ifstream in(dir / "Serv.log", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The CR and LF appear as the escaped text "\r\n", so the identifier stays on one log line, and
  // the IP is printed as AddressAsLittleEndian of the address.
  const std::string expected = "connection: ID= " + std::string(700, 'D') +
                               "\\r\\nforged | IP= " + std::to_string(AddressAsLittleEndian(kIpA)) +
                               " | OpTime= 01.03.2026 12:00:00 | FOperation= ";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST(AddMinutes, CrossesDaysMonthsAndYears) {
  // 23:45:10 plus 30 minutes carries into the next day, month and year, and keeps the seconds and
  // milliseconds.
  DateTime t = AddMinutes({2026, 12, 31, 23, 45, 10, 500}, 30);
  EXPECT_EQ(t.Format(), "01.01.2027 00:15:10");
  EXPECT_EQ(t.millisecond, 500);
  // Negative minutes borrow back across the month start; 2028 is a leap year, so the day before 1
  // March is 29 February.
  EXPECT_EQ(AddMinutes({2028, 3, 1, 0, 10, 0, 0}, -20).Format(), "29.02.2028 23:50:00");
}

}  // namespace
}  // namespace dinerva
