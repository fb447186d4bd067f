/*
 * Tests TMSDM, which records the pictures in Images in menusync.db and writes per-tablet bundle
 * files under TMP/<udid>. The cycle is DataModuleCreate once, GetChanges to scan the folder, and
 * CreateUploadFile to bundle what a tablet has not confirmed. SetNewCheckIDByClient confirms a
 * bundle, and ReloadSyncImages makes everything due again. The tests use a real folder, log and
 * database, read bundles back with DecodeBundle, query rows through separate connections, and
 * watch the file-preparation flag in ServerState. Plain tests cover the DOS date, the GUID text
 * and bundle entry encoding.
 */
#include "services/image_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "common/file_util.h"
#include "common/strings.h"
#include "services/image_bundle.h"

namespace dinerva {
namespace {
namespace fs = std::filesystem;

// A program folder with "Images" and "TMP", a real log and the module over it.
class ImageSyncTest : public testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the test and cleared first, so tests and earlier runs leave
    // nothing behind for each other.
    root_ =
        fs::path(testing::TempDir()) /
        ("imgsync_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "Images");
    fs::create_directories(root_ / "TMP");
    log_ = std::make_unique<Log>(root_ / "Serv.log", 1 << 30, clock_);
    folders_ = std::make_unique<WorkingFolders>(root_, *log_, clock_);
    // The module holds the log, state and folders it is given, so TearDown destroys sync_ before
    // log_.
    sync_ = std::make_unique<TMSDM>(*log_, state_, *folders_);
  }
  void TearDown() override {
    sync_.reset();
    log_.reset();
    fs::remove_all(root_);
  }

  // Writes Images/<name> with `bytes`, last written `minutes` after a fixed moment.
  void Put(const std::string& name, const std::string& bytes, int minutes = 0) {
    std::ofstream(root_ / "Images" / name, std::ios::binary) << bytes;
    // Each picture gets a fixed modification time plus `minutes`, so rewriting one with a later
    // time is seen as a change, while rewriting with the same time and bytes is not.
    const timespec t{1717236000 + minutes * 60, 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "Images" / name).c_str(), times, 0), 0);
  }

  // The bundle files of `udid` by file name, each decoded into name -> data.
  std::map<std::string, std::map<std::string, std::string>> Files(const std::string& udid) {
    std::map<std::string, std::map<std::string, std::string>> out;
    for (const auto& e : fs::directory_iterator(root_ / "TMP" / udid)) {
      // value() throws if a bundle cannot be read. An undecodable one is recorded as a failure and
      // counts as empty.
      const auto entries = DecodeBundle(ReadWholeFile(e.path()).value());
      EXPECT_TRUE(entries) << e.path();
      auto& file = out[e.path().filename().string()];
      for (const BundleEntry& entry : entries.value_or(std::vector<BundleEntry>{})) {
        file[entry.name] = entry.data;
      }
    }
    return out;
  }
  // Every picture of a bundle, name -> data.
  std::map<std::string, std::string> Request(const std::string& udid) {
    // All bundle files of the tablet are merged into one map; map insert keeps the first of any
    // duplicate names.
    EXPECT_TRUE(sync_->CreateUploadFile(udid));
    std::map<std::string, std::string> all;
    for (auto& [file, entries] : Files(udid)) all.insert(entries.begin(), entries.end());
    return all;
  }
  std::string LogText() { return ReadWholeFile(root_ / "Serv.log").value_or(""); }
  // One value read by its own connection.
  int64_t Scalar(const std::string& sql) {
    // A fresh connection for every query means only committed data is seen.
    TSQLiteDatabase db;
    db.Open(root_ / "menusync.db");
    return db.Query(sql)->ColumnAsInt64(0);
  }
  void Sql(const std::string& sql) {
    TSQLiteDatabase db;
    db.Open(root_ / "menusync.db");
    db.Execute(sql);
  }

  fs::path root_;
  FakeClock clock_{DateTime{2024, 6, 1, 12, 0, 0, 0}};
  ServerState state_;
  std::unique_ptr<Log> log_;
  std::unique_ptr<WorkingFolders> folders_;
  std::unique_ptr<TMSDM> sync_;
};

using Pictures = std::map<std::string, std::string>;

TEST_F(ImageSyncTest, NewTabletGetsEveryPictureThenAnEmptyBundleAfterConfirming) {
  ASSERT_TRUE(sync_->DataModuleCreate());
  EXPECT_NE(LogText().find("DataModuleCreate: created the tables of menusync.db"),
            std::string::npos);
  const std::string cyrillic = "\xD0\xB1\xD0\xBE\xD1\x80\xD1\x89";
  // Only .jpg and .png count, whatever their case; text files, hidden files and a directory named
  // like a picture are left out. Quotes, percent signs and multi-byte names pass through. The
  // entry for an upper-case extension is lower-cased.
  Put("it's.jpg", "quote");
  Put("100%.png", "percent");
  Put("a b.JPG", "upper");
  Put(cyrillic + ".jpg", "utf8");
  Put("notes.txt", "not a picture");
  Put(".hidden.jpg", "hidden");
  fs::create_directories(root_ / "Images" / "folder.jpg");
  sync_->GetChanges();
  EXPECT_EQ(Request("DEV1"), (Pictures{{"it's.jpg", "quote"},
                                       {"100%.png", "percent"},
                                       {"a b.jpg", "upper"},
                                       {cyrillic + ".jpg", "utf8"}}));
  // A tablet that has been offered pictures but has not confirmed them still reads CheckID 0.
  EXPECT_EQ(Scalar("select CheckID from clients where UDID='DEV1'"), 0)
      << "offered but not confirmed reads 0";
  ASSERT_TRUE(sync_->SetNewCheckIDByClient("DEV1"));
  sync_->GetChanges();
  // With nothing new, a zero-byte images.img is still written, so the tablet always has a file to
  // fetch.
  EXPECT_TRUE(sync_->CreateUploadFile("DEV1"));
  const auto files = Files("DEV1");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files.at("images.img").empty());
  EXPECT_EQ(fs::file_size(root_ / "TMP" / "DEV1" / "images.img"), 0u);
  EXPECT_EQ(Scalar("select count(*) from checks"), 1);
}

TEST_F(ImageSyncTest, BundlesSplitAfterTheEntryThatPassesFiveMillionBytes) {
  struct Case {
    int pictures;
    std::vector<size_t> entries_per_file;  // images.img, images_1.img, ...
  };
  // Each picture is 3,000,000 bytes, and a file closes after the entry that passes 5,000,000.
  // Three pictures give 6,000,000 bytes in the first file and 1 entry in the next. Four give 2 and
  // 2, then a third file left empty because the split came after the last entry.
  for (const Case& c : {Case{3, {2, 1}}, Case{4, {2, 2, 0}}, Case{1, {1}}}) {
    SCOPED_TRACE(c.pictures);
    // Running TearDown and SetUp gives each case an empty folder and database.
    TearDown();
    SetUp();
    ASSERT_TRUE(sync_->DataModuleCreate());
    for (int i = 0; i < c.pictures; ++i) {
      Put("p" + std::to_string(i) + ".jpg", std::string(3'000'000, static_cast<char>('a' + i)));
    }
    sync_->GetChanges();
    ASSERT_TRUE(sync_->CreateUploadFile("TAB"));
    const auto files = Files("TAB");
    ASSERT_EQ(files.size(), c.entries_per_file.size());
    size_t total = 0;
    for (size_t i = 0; i < c.entries_per_file.size(); ++i) {
      const std::string name = i == 0 ? "images.img" : "images_" + std::to_string(i) + ".img";
      ASSERT_TRUE(files.count(name)) << name;
      EXPECT_EQ(files.at(name).size(), c.entries_per_file[i]) << name;
      total += files.at(name).size();
    }
    EXPECT_EQ(total, static_cast<size_t>(c.pictures));
  }
}

// Each step changes the folder, scans, and says what a tablet served up to the previous
// step receives and which state the pictures have.
TEST_F(ImageSyncTest, ReplacedRemovedAndRestoredPicturesReachTheTablet) {
  ASSERT_TRUE(sync_->DataModuleCreate());
  Put("a.jpg", "A");
  Put("b.jpg", "B");
  Put("c.png", "C");
  sync_->GetChanges();
  Request("T");
  ASSERT_TRUE(sync_->SetNewCheckIDByClient("T"));

  struct Step {
    const char* what;
    std::function<void()> change;
    Pictures received;
    const char* states;  // of a, b, c
  };
  // Untouched pictures keep their first state. A replaced or restored picture changes state and is
  // sent again, even when restored unchanged, while a removed one changes state and sends nothing.
  const Step steps[] = {
      {"replace b", [&] { Put("b.jpg", "B2", 5); }, {{"b.jpg", "B2"}}, "IUI"},
      {"remove c", [&] { fs::remove(root_ / "Images" / "c.png"); }, {}, "IUD"},
      {"restore c unchanged", [&] { Put("c.png", "C"); }, {{"c.png", "C"}}, "IUU"},
      {"nothing", [] {}, {}, "IUU"},
      {"remove all",
       [&] { fs::remove_all(root_ / "Images"), fs::create_directory(root_ / "Images"); },
       {},
       "DDD"},
      {"restore a", [&] { Put("a.jpg", "A"); }, {{"a.jpg", "A"}}, "UDD"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    sync_->GetChanges();
    EXPECT_EQ(Request("T"), s.received);
    ASSERT_TRUE(sync_->SetNewCheckIDByClient("T"));
    std::string states;
    for (const char* name : {"a.jpg", "b.jpg", "c.png"}) {
      TSQLiteDatabase db;
      db.Open(root_ / "menusync.db");
      states += db.Query(std::string("select state from files where filename='") + name + "'")
                    ->ColumnAsText("state");
    }
    EXPECT_EQ(states, s.states);
  }
  // After "restore a", b and c remain removed rows that no bundle ever carried, so neither has a
  // check.
  EXPECT_EQ(Scalar("select count(*) from files where checkid is null"), 2)
      << "removing every picture leaves the deleted rows without a check";
  EXPECT_NE(LogText().find("GetChanges: List of image files is empty."), std::string::npos);
}

TEST_F(ImageSyncTest, ReloadSendsEverythingAgainToEveryTablet) {
  ASSERT_TRUE(sync_->DataModuleCreate());
  Put("a.jpg", "A");
  Put("b.jpg", "B");
  sync_->GetChanges();
  for (const char* t : {"T1", "T2"}) {
    Request(t);
    sync_->SetNewCheckIDByClient(t);
    EXPECT_TRUE(Request(t).empty());
  }
  ASSERT_TRUE(sync_->ReloadSyncImages());
  for (const char* t : {"T1", "T2"}) EXPECT_EQ(Request(t).size(), 2u) << t;
}

// A picture that vanishes between the scan and the bundle gets no entry, and the
// confirmation does not serve the tablet past it.
TEST_F(ImageSyncTest, PictureMissingFromABundleStaysDue) {
  ASSERT_TRUE(sync_->DataModuleCreate());
  Put("a.jpg", "A");
  Put("b.jpg", "B");
  sync_->GetChanges();
  // The picture leaves the folder after the scan, so the bundle is made from a listing that no
  // longer matches the files.
  fs::rename(root_ / "Images" / "b.jpg", root_ / "b.jpg");
  EXPECT_EQ(Request("T"), (Pictures{{"a.jpg", "A"}}));
  EXPECT_NE(LogText().find("ImagesList.AddImageFile2: Cannot open file \"" +
                           (root_ / "Images" / "b.jpg").string() + "\""),
            std::string::npos);
  // Confirming must not count b as delivered; once it is back, the next bundle carries it again.
  sync_->SetNewCheckIDByClient("T");
  fs::rename(root_ / "b.jpg", root_ / "Images" / "b.jpg");
  EXPECT_EQ(Request("T").count("b.jpg"), 1u);
}

// Only regular files are pictures: a link would hand any tablet the file it points to (the
// settings with the POS password, any file of the machine), and a named pipe
// would hold the bundle, and every push waiting for it, until something wrote to it. Each
// is left out of the listing and logged once, however often the folder is scanned.
TEST_F(ImageSyncTest, LinksAndPipesAreNeitherListedNorBundled) {
  ASSERT_TRUE(sync_->DataModuleCreate());
  WriteWholeFile(root_ / "Dinerva.ini", "[Service]\nServPWD=secret\n");
  fs::create_directories(root_ / "other");
  const fs::path outside = root_ / "other" / "outside.txt";
  WriteWholeFile(outside, "outside");
  Put("a.jpg", "A");
  // The links reach the ini holding a password, a file outside the tree, a real picture inside
  // Images, and a directory. The pipe would block any reader.
  fs::create_symlink("../Dinerva.ini", root_ / "Images" / "ini.jpg");
  fs::create_symlink(outside, root_ / "Images" / "outside.png");
  fs::create_symlink(root_ / "Images" / "a.jpg", root_ / "Images" / "inside.jpg");
  fs::create_symlink(root_ / "TMP", root_ / "Images" / "folder.jpg");
  ASSERT_EQ(::mkfifo((root_ / "Images" / "pipe.jpg").c_str(), 0600), 0);
  sync_->GetChanges();
  // Scanning twice checks that each skipped entry is logged once and not on every scan.
  sync_->GetChanges();
  ASSERT_EQ(Scalar("select count(*) from files"), 1) << "only a.jpg is listed";
  EXPECT_EQ(Request("T"), (Pictures{{"a.jpg", "A"}}));
  const std::string log = LogText();
  for (const char* name : {"ini.jpg", "outside.png", "inside.jpg", "folder.jpg"}) {
    const std::string line = std::string("GetChanges: \"") + name +
                             "\" in Images is a symbolic link; not offered to tablets";
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << name;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << name << " is logged once";
  }
  EXPECT_NE(log.find("GetChanges: \"pipe.jpg\" in Images is not a regular file"),
            std::string::npos);
}

// A picture listed as a file and replaced by a link or a pipe before the bundle is made is
// skipped there too (logged), and stays due like a vanished one.
TEST_F(ImageSyncTest, PictureReplacedByALinkOrAPipeAfterTheScanIsSkipped) {
  ASSERT_TRUE(sync_->DataModuleCreate());
  WriteWholeFile(root_ / "Dinerva.ini", "secret");
  Put("a.jpg", "A");
  Put("b.jpg", "B");
  Put("c.jpg", "C");
  sync_->GetChanges();
  const fs::path images = root_ / "Images";
  fs::remove(images / "b.jpg");
  // The replacement happens after the scan, so only the bundle step can catch the link.
  fs::create_symlink("../Dinerva.ini", images / "b.jpg");
  // Checked before the pipe is made: a bundle that follows links also waits on pipes.
  ASSERT_EQ(Request("T"), (Pictures{{"a.jpg", "A"}, {"c.jpg", "C"}}));
  EXPECT_NE(LogText().find("ImagesList.AddImageFile2: Error: " + (images / "b.jpg").string() +
                           " is a symbolic link; skipped"),
            std::string::npos);
  fs::remove(images / "c.jpg");
  ASSERT_EQ(::mkfifo((images / "c.jpg").c_str(), 0600), 0);
  EXPECT_EQ(Request("T"), (Pictures{{"a.jpg", "A"}}));
  EXPECT_NE(LogText().find("ImagesList.AddImageFile2: Error: " + (images / "c.jpg").string() +
                           " is not a regular file; skipped"),
            std::string::npos);
  sync_->SetNewCheckIDByClient("T");
  fs::remove(images / "b.jpg");
  Put("b.jpg", "B");
  EXPECT_EQ(Request("T").count("b.jpg"), 1u) << "the skipped picture stays due";
}

TEST_F(ImageSyncTest, FailedBundleIsEmptyAndItsConfirmationLosesNothing) {
  ASSERT_TRUE(sync_->DataModuleCreate());
  Put("a.jpg", "A");
  sync_->GetChanges();
  Request("T");
  sync_->SetNewCheckIDByClient("T");
  Put("b.jpg", "B");
  sync_->GetChanges();
  // Renaming the table makes the bundle query fail; an empty bundle is still written and false
  // returned.
  Sql("ALTER TABLE files RENAME TO files_away");
  EXPECT_FALSE(sync_->CreateUploadFile("T"));
  const auto files = Files("T");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files.at("images.img").empty());
  EXPECT_NE(LogText().find("CreateUploadFile: Error: Error executing SQL"), std::string::npos);
  // Confirming a failed bundle must not skip b, which reappears once the table is back.
  sync_->SetNewCheckIDByClient("T");
  Sql("ALTER TABLE files_away RENAME TO files");
  EXPECT_EQ(Request("T"), (Pictures{{"b.jpg", "B"}}));
}

// A database that is not one, or that another process keeps locked while the module
// starts: logged, no scan, every tablet gets an empty bundle, nothing uses the connection.
TEST_F(ImageSyncTest, UnusableDatabaseLeavesTheModuleWithoutOneAndTabletsGetEmptyBundles) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<TSQLiteDatabase>()> spoil;  // keeps what it holds open
    const char* log;
  };
  const Case cases[] = {
      {"corrupt",
       [&] {
         // 8192 bytes of one letter do not form a database, so opening or creating tables fails.
         std::ofstream(root_ / "menusync.db") << std::string(8192, 'x');
         return nullptr;
       },
       "DataModuleCreate: Error: Error executing SQL.\\r\\nError [26]"},
      {"locked",
       [&] {
         auto other = std::make_unique<TSQLiteDatabase>();
         other->Open(root_ / "menusync.db");
         other->Execute("CREATE TABLE x (y)");
         // The exclusive transaction stays open while `held` lives, so the module meets a locked
         // file for the whole case.
         other->Execute("BEGIN EXCLUSIVE");
         return other;
       },
       "DataModuleCreate: Error: Error executing SQL.\\r\\nError [5]: The database file is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    auto held = c.spoil();
    TMSDM sync(*log_, state_, *folders_, 200);
    Put("a.jpg", "A");
    EXPECT_FALSE(sync.DataModuleCreate());
    EXPECT_FALSE(sync.available());
    EXPECT_NE(LogText().find(c.log), std::string::npos) << LogText();
    sync.GetChanges();
    EXPECT_FALSE(sync.CreateUploadFile("T"));
    // Even with no database, the tablet gets exactly one empty images.img.
    EXPECT_EQ(Files("T"), (decltype(Files("T")){{"images.img", {}}}));
    EXPECT_NE(LogText().find("CreateUploadFile: Error: menusync.db is not open"),
              std::string::npos);
    EXPECT_FALSE(sync.SetNewCheckIDByClient("T"));
    EXPECT_FALSE(sync.ReloadSyncImages());
    // Every failing call leaves the preparation flag released.
    EXPECT_FALSE(state_.file_preparation());
  }
}

TEST_F(ImageSyncTest, DeviceIdentifierThatIsNotAPlainNameIsRefused) {
  ASSERT_TRUE(sync_->DataModuleCreate());
  for (const char* udid : {"../x", "a/b", "..", ""}) {
    // Each refused name throws FileError before any folder, client row or held flag is left
    // behind.
    EXPECT_THROW(sync_->CreateUploadFile(udid), FileError) << udid;
  }
  EXPECT_TRUE(fs::is_empty(root_ / "TMP"));
  EXPECT_EQ(Scalar("select count(*) from clients"), 0);
  EXPECT_FALSE(state_.file_preparation());
}

TEST_F(ImageSyncTest, BundleWaitsForTheFilePreparationFlagAndLeavesOthersFlagAlone) {
  ASSERT_TRUE(sync_->DataModuleCreate());
  // The test takes the flag itself, so the bundle request on the other thread must wait for it.
  ASSERT_TRUE(state_.TryBeginPreparation());  // a menu rebuild holds it
  std::thread request([&] { sync_->CreateUploadFile("T"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // After 300 ms the request is still blocked, and no file exists yet.
  EXPECT_FALSE(fs::exists(root_ / "TMP" / "T" / "images.img"));
  state_.EndPreparation();
  request.join();
  EXPECT_TRUE(fs::exists(root_ / "TMP" / "T" / "images.img"));
  // The bundle finishes only after EndPreparation, and then leaves the flag clear without taking
  // it for good.
  EXPECT_FALSE(state_.file_preparation());
}

TEST(ImageSyncFormats, DosDateTimeAndGuidText) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900, tm.tm_mon = 5, tm.tm_mday = 1, tm.tm_hour = 13, tm.tm_min = 45,
  tm.tm_sec = 31, tm.tm_isdst = -1;
  const int32_t d = SyncFileDate(std::mktime(&tm));
  // DOS format: the high word holds years since 1980 (44) shifted by 9, the month (tm_mon 5 plus
  // 1) shifted by 5, and the day. The low word holds the hour shifted by 11, the minute shifted by
  // 5, and seconds halved (31 gives 15).
  EXPECT_EQ(static_cast<uint32_t>(d) >> 16, (44u << 9) | (6u << 5) | 1u);
  EXPECT_EQ(static_cast<uint32_t>(d) & 0xFFFF, (13u << 11) | (45u << 5) | 15u);
  tm.tm_year = 1975 - 1900;
  // A year before 1980 cannot be expressed and gives -1.
  EXPECT_EQ(SyncFileDate(std::mktime(&tm)), -1);
  const std::string g = NewGuidText();
  // 36 GUID characters plus the two braces; index 9 is the dash after the brace and 8 hex digits.
  ASSERT_EQ(g.size(), 38u);
  EXPECT_EQ(g.front(), '{');
  EXPECT_EQ(g[9], '-');
  EXPECT_NE(g, NewGuidText());
}

TEST(ImageBundle, EntriesRoundTripAndNamesAreCutOnWholeCharacters) {
  const std::string bytes = EncodeBundleEntry("a.jpg", "xyz") + EncodeBundleEntry("b.png", "");
  const auto entries = DecodeBundle(bytes);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "a.jpg");
  EXPECT_EQ((*entries)[0].data, "xyz");
  EXPECT_EQ((*entries)[1].data, "");
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    // A cut exactly after the first entry is itself a valid one-entry bundle, so it is skipped;
    // every other cut must fail.
    if (cut == EncodeBundleEntry("a.jpg", "xyz").size()) continue;
    EXPECT_FALSE(DecodeBundle(bytes.substr(0, cut))) << cut;
  }
  // Only the extension is lower-cased; the rest of the name keeps its case.
  EXPECT_EQ(BundleEntryName("Dish.Big.JPG"), "Dish.Big.jpg");
  const std::string long_name = std::string(258, 'x') + "\xD0\xB1.jpg";  // 264 bytes
  // The cut falls before the end of the two-byte sequence after the 258 x's, so that sequence is
  // dropped whole rather than split, and the extension goes with it.
  EXPECT_EQ(BundleEntryName(long_name), std::string(258, 'x'));
  // Keeping 2 bytes would split the sequence after "x", so only "x" remains.
  EXPECT_EQ(CutUtf8("x\xD0\xB1", 2), "x");
}

}  // namespace
}  // namespace dinerva
