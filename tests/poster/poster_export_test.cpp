/*
 * Tests the poster export. PosterWindow picks the months to export, PosterEscape escapes texts,
 * and TLoadingThread reads events through TPDM from the Poster data source, writing one events
 * file per language under XMLS and the pictures under Images. The data source is an SQLite file
 * that OdbcFolder registers as a DSN; it is built from the demo schema and holds texts in
 * windows-1251. After an export, even a failed one, the scan callback has been called and
 * ServerState reports the server started.
 */
#include "poster/poster_export.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/codepage.h"
#include "services/odbc_test_env.h"

namespace dinerva {
namespace {

using odbc_test::OdbcFolder;
using odbc_test::Slurp;
using odbc_test::SqliteExec;
using odbc_test::SqliteRows;
namespace fs = std::filesystem;

// The window starts at the first of today's month and ends at the first of the month seven later.
// For example, month 12 gives 12 + 7 = 19, which is month 7 of the next year.
TEST(PosterWindow, RunsFromThisMonthToTheFirstOfTheSeventhMonthAfter) {
  const struct {
    DateTime today;
    const char* from;
    const char* to;
  } cases[] = {
      {{2012, 3, 15}, "01.03.2012 00:00:00", "01.10.2012 00:00:00"},
      {{2012, 7, 1}, "01.07.2012 00:00:00", "01.02.2013 00:00:00"},
      {{2012, 6, 30}, "01.06.2012 00:00:00", "01.01.2013 00:00:00"},
      {{2012, 12, 31}, "01.12.2012 00:00:00", "01.07.2013 00:00:00"},
  };
  for (const auto& c : cases) {
    const PosterWindow w = PosterWindow::For(c.today);
    EXPECT_EQ(w.from.Format(), c.from);
    EXPECT_EQ(w.to.Format(), c.to);
  }
}

// The input is converted to windows-1251 first because the guillemets are escaped from that code
// page. An existing '&amp;' is escaped again, since its & is replaced like any other.
TEST(PosterEscape, EscapesInTheFixedOrder) {
  EXPECT_EQ(PosterEscape(Utf8ToCp1251("Tom & Jerry's «Show» <b>\"x\"")),
            "Tom &amp; Jerry&#039;s &laquo;Show&raquo; &lt;b&gt;&quot;x&quot;");
  EXPECT_EQ(PosterEscape("&amp;"), "&amp;amp;");
}

// A program folder whose poster data source "Poster" is an SQLite file with the calendar
// of March 2012 (see Fill), and a clock in that month.
class PosterTest : public testing::Test {
 protected:
  // Only the POSTER section is written. Its DSN name matches the one added below, and the outage
  // test checks that its password never reaches the log.
  PosterTest() : clock_(DateTime{2012, 3, 15, 12, 0, 0, 0}) {
    prog_ = folder_.root() / "prog";
    fs::create_directories(prog_ / "XMLS");
    fs::create_directories(prog_ / "Images");
    std::ofstream(prog_ / "dinerva.ini") << "[POSTER]\nDSN=Poster\nUserID=u\nPSWD=secret\n";
    log_ = std::make_unique<Log>(prog_ / "Serv.log", 100000000, clock_);
    folders_ = std::make_unique<WorkingFolders>(prog_, *log_, clock_);
    settings_ = std::make_unique<Settings>(prog_, "dinerva");
    db_file_ = folder_.root() / "db" / "poster.db";
    folder_.AddDsn("Poster", db_file_);
  }

  // Languages RU and en are live and de is deleted; event types 300 to 306 are live and 307 is
  // deleted. Event 1 has two dates and two pictures, event 2 is dated only before the window,
  // event 3 (en) has a picture name leading out of the folder, and event 4 is deleted.
  void Fill() {
    fs::create_directories(db_file_.parent_path());
    SqliteExec(db_file_, Slurp(fs::path(DINERVA_SOURCE_DIR) / "demo/poster/schema.sql"));
    const std::string show = Utf8ToCp1251("Tom & Jerry''s «Show»");  // quote doubled for SQL
    const std::string concert = Utf8ToCp1251("Концерт");
    SqliteExec(
        db_file_,
        "INSERT INTO BB_LANGS (SHORTNAME, ISDEL) VALUES ('RU', 0), ('en', 0), ('de', 1);"
        "INSERT INTO RB_EVENTSTYPES VALUES (306, 't6', 'RU', 0, 7), (300, 'A & B', 'RU', 0, "
        "1), (301, 't1', 'RU', 0, 2), (302, 't2', 'RU', 0, 3), (303, 't3', 'RU', 0, 4), "
        "(304, 't4', 'RU', 0, 5), (305, 't5', 'RU', 0, 6), (307, 'gone', 'RU', 1, 8);"
        "INSERT INTO BB_EVENTS VALUES (1, 'RU', 0, 300, '" +
            show +
            "', 'sub', 'd \"q\"'), (2, 'RU', 0, 300, 'old', '', ''), "
            "(3, 'en', 0, 301, '" +
            concert +
            "', '', ''), (4, 'RU', 1, 300, 'del', '', '');"
            "INSERT INTO BB_CALENDAR (EVENTID, EVENTDATE, BEGINTIME, ENDTIME) VALUES "
            "(1, '2012-03-20', '19:30:00', '21:00:00'), (1, '2012-02-10', '18:00:00', "
            "'20:00:00'), (2, '2012-01-05', '10:00:00', '11:00:00'), "
            "(3, '2012-05-01', '10:00:00', '11:00:00'), (4, '2012-03-20', '10:00:00', "
            "'11:00:00');"
            "INSERT INTO BB_EVENTSIMAGES (EVENTID, FILENAME, FILENAMECRC) VALUES "
            "(1, 'a.jpg', 11), (1, 'b.jpg', 12), (3, '../evil.jpg', 13);"
            "INSERT INTO BB_IMAGES (FILENAME, IMAGE, FILENAMECRC) VALUES "
            "('a.jpg', X'FFD8FF00E0', 11), ('b.jpg', X'0102', 12), ('../evil.jpg', X'00', 13);");
  }

  // Each call opens a new TPDM connection and keeps it in db_, so tests can query the change
  // markers on it. The callback counts the scans.
  std::unique_ptr<TLoadingThread> Exporter() {
    db_ = std::make_unique<TPDM>(*settings_, *log_, clock_);
    db_->OpenConnection();
    return std::make_unique<TLoadingThread>(*db_, *folders_, *log_, clock_, state_,
                                            [this] { ++scans_; });
  }

  std::string LogText() const { return Slurp(prog_ / "Serv.log"); }

  // Holds the temporary root containing both the program folder and the database file.
  OdbcFolder folder_;
  FakeClock clock_;
  fs::path prog_, db_file_;
  std::unique_ptr<Log> log_;
  std::unique_ptr<WorkingFolders> folders_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<TPDM> db_;
  ServerState state_;
  int scans_ = 0;
};

// Only RU carries event types, so only its file has filters, in the order of the types' last
// column. An event with a date in the window lists all its dates, including event 1's February
// date; event 2, dated only before the window, is left out.
TEST_F(PosterTest, ExportWritesOneFilePerLanguageAndThePictures) {
  Fill();
  auto exporter = Exporter();
  ASSERT_TRUE(exporter->Export());
  EXPECT_EQ(
      Slurp(prog_ / "XMLS" / "events_ru.xml"),
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><ipp><response action=\"events\" lang=\"RU\" "
      "count=\"1\"><filters><filter id=\"300\" name=\"A &amp; B\" tag=\"0\"/><filter id=\"301\" "
      "name=\"t1\" tag=\"0\"/><filter id=\"302\" name=\"t2\" tag=\"0\"/><filter id=\"303\" "
      "name=\"t3\" tag=\"0\"/><filter id=\"304\" name=\"t4\" tag=\"0\"/><filter id=\"305\" "
      "name=\"t5\" tag=\"1\"/><filter id=\"306\" name=\"t6\" tag=\"1\"/></filters><events><event "
      "id=\"1\" type=\"300\" title=\"Tom &amp; Jerry&#039;s &laquo;Show&raquo;\" subtitle=\"sub\" "
      "desc=\"d &quot;q&quot;\" imgs=\"a.jpg;b.jpg\"><schedule><item date=\"10.02.2012\" "
      "btime=\"18:00\" etime=\"20:00\"/><item date=\"20.03.2012\" btime=\"19:30\" "
      "etime=\"21:00\"/></schedule></event></events></response></ipp>\r\n");
  EXPECT_EQ(Slurp(prog_ / "XMLS" / "events_en.xml"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><ipp><response action=\"events\" "
            "lang=\"en\" count=\"1\"><events><event id=\"3\" type=\"301\" "
            "title=\"Концерт\" subtitle=\"\" desc=\"\" imgs=\"../evil.jpg\"><schedule><item "
            "date=\"01.05.2012\" btime=\"10:00\" etime=\"11:00\"/></schedule></event></events>"
            "</response></ipp>\r\n");
  // de is marked deleted, so it gets no file.
  EXPECT_FALSE(fs::exists(prog_ / "XMLS" / "events_de.xml"));
  // Pictures are written byte for byte from the blobs, zero bytes included.
  EXPECT_EQ(Slurp(prog_ / "Images" / "a.jpg"), std::string("\xFF\xD8\xFF\x00\xE0", 5));
  EXPECT_EQ(Slurp(prog_ / "Images" / "b.jpg"), "\x01\x02");
  // A picture name that would leave "Images" is refused.
  EXPECT_FALSE(fs::exists(prog_ / "evil.jpg"));
  EXPECT_NE(LogText().find("Poster: Export images: '../evil.jpg' is not a file name"),
            std::string::npos);
  EXPECT_NE(LogText().find("Poster: Export images to executed."), std::string::npos);
  // One export makes one scan, starts the server and clears pending.
  EXPECT_EQ(scans_, 1);
  EXPECT_TRUE(state_.server_started());
  EXPECT_FALSE(exporter->pending());
}

// A file that cannot be written is logged with the whole path it was meant for; the other
// language is still exported.
TEST_F(PosterTest, FailedEventsFileIsLoggedWithItsFullPath) {
  Fill();
  // A folder where the file should be makes its write fail.
  fs::create_directories(prog_ / "XMLS" / "events_ru.xml");  // a folder in the file's place
  auto exporter = Exporter();
  exporter->Export();
  const std::string path = (prog_ / "XMLS" / "events_ru.xml").string();
  // The test matches a literal backslash and 'r' after the path, not a carriage return.
  EXPECT_NE(LogText().find("SaveXMLToFile: fileName:" + path + "\\rXML: "), std::string::npos)
      << LogText();
  EXPECT_TRUE(fs::is_regular_file(prog_ / "XMLS" / "events_en.xml"));
}

TEST_F(PosterTest, ChangeMarkersAreConsumedAndTriggerTheNextExport) {
  Fill();
  SqliteExec(db_file_, "INSERT INTO BB_CHANGEDDATA (ID) VALUES (1), (2), (3)");
  auto exporter = Exporter();
  // IsExistsChanged reports the markers and deletes them, so the second call finds none.
  EXPECT_TRUE(db_->IsExistsChanged());
  EXPECT_EQ(SqliteRows(db_file_, "SELECT COUNT(*) FROM BB_CHANGEDDATA"),
            (std::vector<std::string>{"0"}));
  EXPECT_FALSE(db_->IsExistsChanged());

  exporter->Tick();  // pending: exports without looking at markers
  EXPECT_EQ(scans_, 1);
  exporter->Tick();  // nothing changed
  EXPECT_EQ(scans_, 1);
  // A new marker makes the next Tick export again, and that Tick consumes the marker.
  SqliteExec(db_file_, "INSERT INTO BB_CHANGEDDATA (ID) VALUES (4)");
  exporter->Tick();
  EXPECT_EQ(scans_, 2);
  EXPECT_EQ(SqliteRows(db_file_, "SELECT COUNT(*) FROM BB_CHANGEDDATA"),
            (std::vector<std::string>{"0"}));
}

TEST_F(PosterTest, WithoutADatabaseTheFirstCycleStillStartsTheServer) {
  // The export fails, yet the first cycle still counts a scan and starts the server, and XMLS
  // stays empty.
  auto exporter = Exporter();  // the database file's folder does not exist
  EXPECT_FALSE(exporter->Export());
  EXPECT_TRUE(state_.server_started());
  EXPECT_EQ(scans_, 1);
  EXPECT_TRUE(fs::is_empty(prog_ / "XMLS"));
  EXPECT_FALSE(db_->IsExistsChanged());
  // One connection line for the outage, the password masked.
  const std::string log = LogText();
  // The connection error is logged in windows-1251, and the second search, starting after the
  // first hit, proves it appears only once.
  const std::string line = "Poster: " + Utf8ToCp1251("Ошибка подключения к базе даных.");
  ASSERT_NE(log.find(line), std::string::npos);
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_NE(log.find("Poster: Export: the first cycle has ended"), std::string::npos);
}

// A file where Images should be makes the picture step fail. The exporter stays pending, so the
// next Tick exports again.
TEST_F(PosterTest, FailedPictureExportStillStartsTheServerAndStaysPending) {
  Fill();
  fs::remove_all(prog_ / "Images");
  std::ofstream(prog_ / "Images") << "a file where the folder should be";
  auto exporter = Exporter();
  EXPECT_FALSE(exporter->Export());
  EXPECT_TRUE(state_.server_started());
  EXPECT_TRUE(exporter->pending());
  EXPECT_EQ(scans_, 1);
  EXPECT_NE(LogText().find("Poster: Export: Error: "), std::string::npos);
  EXPECT_NE(LogText().find("Poster: Export: the first cycle has failed; the server is started"),
            std::string::npos);
  // The events files were written before the pictures failed.
  EXPECT_TRUE(fs::exists(prog_ / "XMLS" / "events_ru.xml"));
}

}  // namespace
}  // namespace dinerva
