// Picture synchronisation against the real binary: a simulated tablet requests, unpacks and
// confirms its bundle, a picture changes, and the next request brings only that picture.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

#include "e2e/tablet_e2e_test.h"

namespace dinerva::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using tabletsim::Reply;
using tabletsim::TabletSim;
using Pictures = std::map<std::string, std::string>;

class ImageSyncE2E : public TabletE2ETest {
 protected:
  void SetUp() override {
    TabletE2ETest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(dir_ / "XMLS");
    std::ofstream(dir_ / "XMLS" / "settings.xml") << "<settings/>";
    Picture("dish.jpg", "jpeg bytes", 0);
    Picture("it's 100%.JPG", "quoted", 0);
    Picture("\xD0\xB1\xD0\xBE\xD1\x80\xD1\x89.png", "utf-8 name", 0);
    // A scan every second, so a changed picture is seen quickly.
    StartServer("[VELKSERV]\nUpdateTime=1\n");
    if (HasFatalFailure()) return;
    tablet_->Send("2Start:DEV1");
    ASSERT_EQ(Next().header, "xmls");
  }

  // Writes Images/<name>, last written `hours` after a fixed moment.
  void Picture(const std::string& name, const std::string& bytes, int hours) {
    fs::create_directories(dir_ / "Images");
    std::ofstream(dir_ / "Images" / name, std::ios::binary) << bytes;
    const timespec t{1717236000 + hours * 3600, 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "Images" / name).c_str(), times, 0), 0);
  }

  // One picture request: the pictures that arrived, by name.
  Pictures Request(const std::string& command = "SyncImgs:DEV1") {
    tablet_->Send(command);
    Reply r = Next();
    EXPECT_EQ(r.header, "binimages");
    EXPECT_TRUE(r.complete) << r.error;
    auto pictures = TabletSim::UnpackPictures(r);
    EXPECT_TRUE(pictures);
    Pictures out;
    for (const auto& p : pictures.value_or(std::vector<BundleEntry>{})) out[p.name] = p.data;
    return out;
  }

  // Requests until the bundle is `want` (the server scans on its own schedule), at most
  // ten times.
  Pictures RequestUntil(const Pictures& want) {
    Pictures got;
    for (int i = 0; i < 10 && (got = Request()) != want; ++i) {
      std::this_thread::sleep_for(milliseconds(500));
    }
    return got;
  }
};

TEST_F(ImageSyncE2E, TabletReceivesEveryPictureThenOnlyTheChangedOne) {
  const Pictures all = {{"dish.jpg", "jpeg bytes"},
                        {"it's 100%.jpg", "quoted"},
                        {"\xD0\xB1\xD0\xBE\xD1\x80\xD1\x89.png", "utf-8 name"}};
  EXPECT_EQ(RequestUntil(all), all) << server_.ReadLog();
  tablet_->Send("DoneSync:DEV1");
  Reply confirmed = Next();  // the connection closes without a frame
  EXPECT_TRUE(confirmed.header.empty());
  EXPECT_EQ(Request(), Pictures{}) << "nothing changed since the confirmation";

  Picture("dish.jpg", "new jpeg bytes", 1);
  EXPECT_EQ(RequestUntil({{"dish.jpg", "new jpeg bytes"}}),
            (Pictures{{"dish.jpg", "new jpeg bytes"}}))
      << server_.ReadLog();
  const std::string log = server_.ReadLog();
  EXPECT_NE(log.find("Start send file with images to 127.0.0.2"), std::string::npos);
  EXPECT_NE(log.find("CreateUploadFile: sql: SELECT * FROM files WHERE checkID>="),
            std::string::npos);
  EXPECT_NE(log.find(" bin file to 127.0.0.2"), std::string::npos);
}

// Only regular files among the pictures reach a tablet: a link to the settings (with the
// POS password) or to any file of the machine stays out, and a named pipe neither holds the
// bundle, nor the pushes waiting for it, nor the shutdown (TearDown's SIGTERM must end the
// server).
TEST_F(ImageSyncE2E, LinksAndPipesAmongThePicturesStayOut) {
  ASSERT_EQ(::mkfifo((dir_ / "Images" / "pipe.jpg").c_str(), 0600), 0);
  fs::create_symlink("../Dinerva.ini", dir_ / "Images" / "ini.jpg");
  fs::create_symlink(dir_ / "Dinerva.ini", dir_ / "Images" / "settings.png");
  // The next scan has seen them once both lines are there.
  EXPECT_TRUE(server_.WaitForLog("GetChanges: \"pipe.jpg\" in Images is not a regular file"))
      << server_.ReadLog();
  EXPECT_TRUE(server_.WaitForLog("GetChanges: \"settings.png\" in Images is a symbolic link"))
      << server_.ReadLog();
  EXPECT_EQ(Request(), (Pictures{{"dish.jpg", "jpeg bytes"},
                                 {"it's 100%.jpg", "quoted"},
                                 {"\xD0\xB1\xD0\xBE\xD1\x80\xD1\x89.png", "utf-8 name"}}));
  EXPECT_EQ(Request(), (Pictures{{"dish.jpg", "jpeg bytes"},
                                 {"it's 100%.jpg", "quoted"},
                                 {"\xD0\xB1\xD0\xBE\xD1\x80\xD1\x89.png", "utf-8 name"}}))
      << "a second bundle is not held up either";
}

TEST_F(ImageSyncE2E, MissingOrUnsafeDeviceIdentifierGetsNoBundle) {
  struct Case {
    std::string command;
    std::string log;
  };
  const Case cases[] = {
      {"SyncImgs:", "Finish send. UDID is NULL."},
      {"SyncImgs:../../x", "CreateUploadFile: Error: device identifier \"../../x\""},
  };
  for (const Case& c : cases) {
    tablet_->Send(c.command);
    Reply r = Next();
    EXPECT_TRUE(r.header.empty()) << c.command;
    EXPECT_TRUE(server_.WaitForLog(c.log)) << server_.ReadLog();
  }
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

}  // namespace
}  // namespace dinerva::e2e
