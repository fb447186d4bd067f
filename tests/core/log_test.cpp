/*
 * Tests Log, which writes numbered, time-stamped CRLF lines to a file such as Serv.log, opens each
 * session with a banner, escapes control bytes and moves the file into a backup named by
 * BackupName once it grows past the size limit. Backups beyond keep_files are deleted by their
 * number, and with json set each message and each WriteOperation also goes as a JSON line to
 * Serv.jsonl, which is rotated alongside. A FakeClock fixes every time stamp, and scoped Log
 * objects are closed before Slurp reads the file back.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/version.h"
#include "temp_folder.h"

namespace dinerva {
namespace {
namespace fs = std::filesystem;

// One fixed time for every test; its 5 ms shows in the stamps as ".005".
const DateTime kDec8{2024, 12, 8, 21, 43, 0, 5};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Log, NewFileStartsWithBannerAndLineTwo) {
  const testing_util::TempFolder folder("log_new");
  fs::path dir = folder.path();
  FakeClock clock(kDec8);
  {
    // The scope closes the log before the file is read back.
    Log log(dir / "Serv.log", 1000000, clock);
    log.WriteLog("TCPServerThread: START. Port: 2525");
    log.WriteLog("two\r\nlines");
  }
  // A new file starts with a blank line, the banner with date and version, and another blank line;
  // the first message is numbered 2.
  EXPECT_EQ(Slurp(dir / "Serv.log"),
            "\r\n//-- 08.12.2024 21:43:00  --- Dinerva ver." + VersionText() +
                " --------------------------\r\n\r\n"
                "2  08.12.2024 21:43:00.005 TCPServerThread: START. Port: 2525\r\n"
                "3  08.12.2024 21:43:00.005 two\\r\\nlines\r\n");
}

TEST(Log, AppendsAfterOldContentWithANewBanner) {
  const testing_util::TempFolder folder("log_append");
  fs::path dir = folder.path();
  std::ofstream(dir / "Serv.log", std::ios::binary) << "old\r\n";
  FakeClock clock(kDec8);
  {
    Log log(dir / "Serv.log", 1000000, clock);
    log.WriteLog("x");
  }
  std::string text = Slurp(dir / "Serv.log");
  // The old content stays in front, and the new banner follows it after a blank line.
  EXPECT_EQ(text.rfind("old\r\n\r\n//-- ", 0), 0u) << text;
  EXPECT_NE(text.find("\r\n2  08.12.2024"), std::string::npos);
}

TEST(Log, RotatesIntoDatedBackupAndKeepsNumbering) {
  const testing_util::TempFolder folder("log_rotate");
  fs::path dir = folder.path();
  FakeClock clock(kDec8);
  EXPECT_EQ(Log::BackupName(kDec8), "Serv45634904.log");
  Log log(dir / "Serv.log", 100, clock);
  log.WriteLog("first");
  const std::string before = Slurp(dir / "Serv.log");
  // The banner and the first line already pass the 100-byte limit, which the next write needs in
  // order to rotate.
  ASSERT_GT(before.size(), 100u);
  log.WriteLog("second");
  EXPECT_EQ(Slurp(dir / "Serv45634904.log"), before);
  // The next write moves the whole file into the backup and starts a new file with no banner; the
  // numbering goes on at 3.
  EXPECT_EQ(Slurp(dir / "Serv.log"), "3  08.12.2024 21:43:00.005 second\r\n");
  // Further rotations in the same 86.4-second window keep every earlier backup.
  log.WriteLog(std::string(120, 'x'));
  log.WriteLog("fifth");
  EXPECT_EQ(Slurp(dir / "Serv45634904.log"), before);
  // The first backup name is taken, so the next rotation adds "_1" and the one after "_2", keeping
  // the first backup as it was.
  EXPECT_NE(Slurp(dir / "Serv45634904_1.log").find(std::string(120, 'x')), std::string::npos);
  EXPECT_EQ(Slurp(dir / "Serv.log"), "5  08.12.2024 21:43:00.005 fifth\r\n");
  log.WriteLog(std::string(120, 'y'));
  log.WriteLog("seventh");
  EXPECT_NE(Slurp(dir / "Serv45634904_2.log").find(std::string(120, 'y')), std::string::npos);
  EXPECT_EQ(Slurp(dir / "Serv45634904.log"), before);
}

TEST(Log, IsOffWhenTheFileCannotBeOpenedOrIsHeld) {
  const testing_util::TempFolder folder("log_off");
  fs::path dir = folder.path();
  FakeClock clock(kDec8);
  Log missing_dir(dir / "nope" / "Serv.log", 100, clock);
  // The folder does not exist, so the file cannot be opened and the log stays off.
  EXPECT_FALSE(missing_dir.enabled());
  missing_dir.WriteLog("lost");  // does nothing, does not crash
  Log first(dir / "Serv.log", 1000, clock);
  // first still holds the file, so this one, made with the extra false argument, reports itself
  // off.
  Log second(dir / "Serv.log", 1000, clock, false);
  EXPECT_TRUE(first.enabled());
  EXPECT_FALSE(second.enabled());
}

// Every caller's text, tablet input included, stays on its own numbered line: control
// bytes are written out as text; everything else (windows-1251 letters, backslashes of
// folder names) passes unchanged.
TEST(Log, ControlBytesAreEscapedSoNoCallerCanForgeALine) {
  const testing_util::TempFolder folder("log_escape");
  fs::path dir = folder.path();
  FakeClock clock(kDec8);
  const struct Case {
    std::string message;
    std::string written;
  } cases[] = {
      {"Call CmdLogin. DeviceID: X\r\n99  08.12.2024 21:43:00.005 forged",
       "Call CmdLogin. DeviceID: X\\r\\n99  08.12.2024 21:43:00.005 forged"},
      {"lone\rcr and lone\nlf", "lone\\rcr and lone\\nlf"},
      {std::string("nul\0tab\tbell\adel\x7f", 17), "nul\\x00tab\\tbell\\x07del\\x7F"},
      {"XMLs\\menuitems.bin \xC0\xFF\x98", "XMLs\\menuitems.bin \xC0\xFF\x98"},
  };
  std::string expected;
  {
    Log log(dir / "Serv.log", 1000000, clock);
    log.WriteLog("first");
    int line = 3;
    for (const Case& c : cases) {
      log.WriteLog(c.message);
      expected += std::to_string(line++) + "  08.12.2024 21:43:00.005 " + c.written + "\r\n";
    }
  }
  const std::string text = Slurp(dir / "Serv.log");
  // 7 is the length of "first\r\n"; everything after it must be exactly the escaped case lines.
  const size_t after_first = text.find("first\r\n");
  ASSERT_NE(after_first, std::string::npos);
  EXPECT_EQ(text.substr(after_first + 7), expected);
}

// Backups beyond LogKeepFiles go, oldest first by their number (not by their name's text
// order, where "Serv9.log" would come after "Serv10.log"); other files stay.
TEST(Log, KeepsOnlyTheNewestBackups) {
  const testing_util::TempFolder folder("log_keep");
  fs::path dir = folder.path();
  // Five backups with keep_files 3: ordered by number, Serv9 and Serv10 are the oldest, and
  // Serv10_2 comes before Serv10_10 because 2 is less than 10.
  const char* const old_backups[] = {"Serv9.log", "Serv10.log", "Serv10_2.log", "Serv10_10.log",
                                     "Serv45634904.log"};
  // Names that do not fit the backup pattern; none of them may be touched.
  const char* const others[] = {"Serv.log.bak", "Serv_1.log", "Servx.log", "notes.log",
                                "Serv10.jsonl"};
  for (const char* name : old_backups) std::ofstream(dir / name) << name;
  for (const char* name : others) std::ofstream(dir / name) << name;
  FakeClock clock(kDec8);
  LogOptions options;
  options.max_size = 100;
  options.keep_files = 3;
  {
    // At open: the two oldest go.
    Log log(dir / "Serv.log", options, clock);
    EXPECT_FALSE(fs::exists(dir / "Serv9.log"));
    EXPECT_FALSE(fs::exists(dir / "Serv10.log"));
    EXPECT_TRUE(fs::exists(dir / "Serv10_2.log"));
    EXPECT_TRUE(fs::exists(dir / "Serv10_10.log"));
    EXPECT_TRUE(fs::exists(dir / "Serv45634904.log"));
    // Each rotation makes a new backup and deletes the oldest.
    log.WriteLog(std::string(120, 'a'));
    // 'a' pushes the file past 100 bytes, so 'b' rotates it into Serv45634904_1 and deletes
    // Serv10_2; 'c' rotates into _2 and deletes Serv10_10, leaving three.
    log.WriteLog(std::string(120, 'b'));
    log.WriteLog("c");
  }
  EXPECT_FALSE(fs::exists(dir / "Serv10_2.log"));
  EXPECT_FALSE(fs::exists(dir / "Serv10_10.log"));
  EXPECT_TRUE(fs::exists(dir / "Serv45634904.log"));
  EXPECT_TRUE(fs::exists(dir / "Serv45634904_1.log"));
  EXPECT_TRUE(fs::exists(dir / "Serv45634904_2.log"));
  for (const char* name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

TEST(Log, JsonLinesCarryUtf8LevelTimeAndOperations) {
  const testing_util::TempFolder folder("log_json");
  fs::path dir = folder.path();
  FakeClock clock(kDec8);
  LogOptions options;
  options.json = true;
  {
    Log log(dir / "Serv.log", options, clock);
    log.WriteLog("TCPServerThread: START. Port: 2525");
    // The windows-1251 text comes out as UTF-8 in the JSON line, with the quotes and the CR LF as
    // JSON escapes.
    log.WriteLog("\xD1\xF2\xEE\xEB 5: \"quoted\"\r\nnext");  // windows-1251 "Стол"
    log.WriteLog("CmdLogin: Error: Host not found");
    log.WriteLog("Poster: \xCE\xF8\xE8\xE1\xEA\xE0 db");  // windows-1251 "Ошибка"
    log.WriteLog("Reply to 127.0.0.2: the tablet took nothing for 30 s; reply given up");
    // 12345 microseconds is written as 12.3 ms with one decimal; the outcomes ok, error and
    // refused come out as info, error and warning.
    log.WriteOperation("DEV1", "CmdLogin", "ok", std::chrono::microseconds(12345));
    log.WriteOperation("DE\"V2", "CmdMakeOrder", "error", std::chrono::milliseconds(2));
    log.WriteOperation("DEV3", "CmdLogin", "refused", std::chrono::milliseconds(0));
  }
  EXPECT_EQ(
      Slurp(dir / "Serv.jsonl"),
      R"({"time":"2024-12-08T21:43:00.005","level":"info","message":"TCPServerThread: START. Port: 2525"}
{"time":"2024-12-08T21:43:00.005","level":"info","message":"Стол 5: \"quoted\"\r\nnext"}
{"time":"2024-12-08T21:43:00.005","level":"error","message":"CmdLogin: Error: Host not found"}
{"time":"2024-12-08T21:43:00.005","level":"error","message":"Poster: Ошибка db"}
{"time":"2024-12-08T21:43:00.005","level":"warning","message":"Reply to 127.0.0.2: the tablet took nothing for 30 s; reply given up"}
{"time":"2024-12-08T21:43:00.005","level":"info","tablet":"DEV1","operation":"CmdLogin","outcome":"ok","duration_ms":12.3}
{"time":"2024-12-08T21:43:00.005","level":"error","tablet":"DE\"V2","operation":"CmdMakeOrder","outcome":"error","duration_ms":2.0}
{"time":"2024-12-08T21:43:00.005","level":"warning","tablet":"DEV3","operation":"CmdLogin","outcome":"refused","duration_ms":0.0}
)");
  // Serv.log itself is unchanged by the JSON-lines file: the operations are not in it.
  EXPECT_EQ(Slurp(dir / "Serv.log").find("DEV1"), std::string::npos);
}

TEST(Log, JsonLinesAreRotatedAndPrunedLikeTheLogAndOffByDefault) {
  const testing_util::TempFolder folder("log_json_rotate");
  fs::path dir = folder.path();
  FakeClock clock(kDec8);
  {
    // LogOptions{} leaves json off, so no Serv.jsonl appears even after WriteOperation.
    Log plain(dir / "Serv.log", LogOptions{}, clock);
    plain.WriteLog("x");
    plain.WriteOperation("DEV1", "CmdLogin", "ok", std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(fs::exists(dir / "Serv.jsonl"));
  LogOptions options;
  options.json = true;
  options.max_size = 100;
  // With keep_files 2 only two backups of each file remain: the oldest jsonl backup is gone and
  // the current file holds only the last line.
  options.keep_files = 2;
  {
    Log log(dir / "Serv.log", options, clock);
    // Each 120-byte line passes the 100-byte limit, so each later write rotates both files.
    for (int i = 0; i < 4; ++i) log.WriteLog(std::string(120, static_cast<char>('a' + i)));
  }
  const std::string current = Slurp(dir / "Serv.jsonl");
  EXPECT_NE(current.find(std::string(120, 'd')), std::string::npos);
  EXPECT_EQ(current.find(std::string(120, 'c')), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "Serv45634904.jsonl"));  // the oldest, pruned
  EXPECT_NE(Slurp(dir / "Serv45634904_1.jsonl").find(std::string(120, 'b')), std::string::npos);
  EXPECT_NE(Slurp(dir / "Serv45634904_2.jsonl").find(std::string(120, 'c')), std::string::npos);
}

}  // namespace
}  // namespace dinerva
