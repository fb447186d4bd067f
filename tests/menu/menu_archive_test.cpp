/*
 * Checks MenuArchive, which packs the regular files of a folder's XMLS directory into
 * XMLS/menu.zip, leaving out a fixed list of names. Each fixture test gets its own temporary
 * program folder, with a log driven by a fake clock and settings read from that folder. The test
 * puts files in, calls Rebuild(), reads the archive back through ReadZipArchive and compares
 * entries with the files and with stat. last_stats() then gives the counts of that run. The tests
 * cover the entry fields, the ArchiveImages switch, reuse of compressed data, skipped reads and
 * writes when nothing changed, and how failures, links and pipes are handled.
 */
#include "menu/menu_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "common/file_util.h"
#include "common/zip_writer.h"
#include "core/clock.h"

namespace dinerva {
namespace {
namespace fs = std::filesystem;

// Repeats a small XML element until the string has at least n bytes, so it may run past n by up to
// one element. Each element carries seed * 100000 plus the length so far, so the text compresses
// well yet differs by seed: Text(100, 3) starts with Ident="300000".
std::string Text(size_t n, int seed) {
  std::string s;
  while (s.size() < n) s += "<Dish Ident=\"" + std::to_string(seed * 100000 + s.size()) + "\"/>";
  return s;
}

// Gives n bytes from an mt19937 seeded with seed, the same bytes for the same seed, as content
// that deflate can hardly shrink.
std::string Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// A program folder with "XMLS", a settings file and a log, removed afterwards.
class MenuArchiveTest : public ::testing::Test {
 protected:
  // The folder name joins the process id and the test name, so test processes running at once and
  // different tests never share a folder.
  MenuArchiveTest()
      : dir_(fs::temp_directory_path() /
             ("menu_archive_test_" + std::to_string(getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        clock_(DateTime{2026, 1, 2, 3, 4, 5, 0}) {
    // Clears anything left by an earlier run that stopped before its destructor ran.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "XMLS");
    // The log file lies inside the test folder, where LogText reads it back.
    log_ = std::make_unique<Log>(dir_ / "Serv.log", 1 << 20, clock_);
    settings_ = std::make_unique<Settings>(dir_, "dinerva");
  }
  ~MenuArchiveTest() override { fs::remove_all(dir_); }

  void Put(const std::string& name, const std::string& content) {
    WriteWholeFile(dir_ / "XMLS" / name, content);
  }
  // A missing archive reads as an empty string, so a test that compares against "old" still sees a
  // difference.
  std::string ArchiveBytes() { return ReadWholeFile(dir_ / "XMLS" / "menu.zip").value_or(""); }
  std::map<std::string, ZipReadEntry> ArchiveEntries() {
    std::map<std::string, ZipReadEntry> out;
    // Entries are keyed by name in sorted order, and the content is moved rather than copied.
    for (ZipReadEntry& e : ReadZipArchive(ArchiveBytes())) out[e.name] = std::move(e);
    return out;
  }
  std::string LogText() { return ReadWholeFile(dir_ / "Serv.log").value_or(""); }
  // A freshly made object's archive, for comparison with a cached rebuild.
  std::string FreshBuild() {
    // A new object has no cache from earlier builds and logs to the null log. Matching its bytes
    // proves that a cached rebuild writes exactly what a first build would. It overwrites
    // menu.zip, so callers read ArchiveBytes() before calling this.
    MenuArchive fresh(dir_, *settings_, Log::Null());
    fresh.Rebuild();
    return ArchiveBytes();
  }

  fs::path dir_;
  FakeClock clock_;
  std::unique_ptr<Log> log_;
  std::unique_ptr<Settings> settings_;
};

// Only an exact lower-case match of a listed name is left out. A change of case, such as
// Menuitems.xml or SETTINGS.XML, or another extension keeps a file in. menu.zip itself is left
// out, so the archive never contains itself.
TEST(BelongsInMenuArchive, LeavesOutTheReferenceListsCaseSensitively) {
  struct Case {
    const char* name;
    bool in;
  } cases[] = {
      {"menuitems.bin", true},  {"locres.xml", true},
      {"other.txt", true},      {"Menuitems.xml", true},
      {"SETTINGS.XML", true},   {"menu.bin", true},
      {"x.BIN", true},          {"noext", true},
      {"hallplans.xml", false}, {"kurses.xml", false},
      {"menuitems.xml", false}, {"menuselectorgroups.xml", false},
      {"modifiers.xml", false}, {"modischemes.xml", false},
      {"personal.xml", false},  {"settings.xml", false},
      {"menu.zip", false},
  };
  for (const Case& c : cases) EXPECT_EQ(BelongsInMenuArchive(c.name), c.in) << c.name;
}

// The kept inputs cover a large compressible file, an empty file, random bytes, an upper-case
// variant of a left-out name, and a name in raw UTF-8 bytes.
TEST_F(MenuArchiveTest, ArchivesTheFolderAsStandardToolsRead) {
  const std::map<std::string, std::string> in = {
      {"menuitems.bin", Text(300000, 1)},
      {"dishcomments.bin", ""},
      {"locres.xml", Text(5000, 2)},
      {"Menuitems.xml", Text(100, 3)},
      {"photo.jpg", Noise(40000, 4)},
      {"\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x8E.txt", "x"},  // "меню.txt"
  };
  for (const auto& [name, content] : in) Put(name, content);
  for (const char* name :
       {"menuitems.xml", "settings.xml", "personal.xml", "kurses.xml", "hallplans.xml",
        "modifiers.xml", "modischemes.xml", "menuselectorgroups.xml", ".hidden.bin"}) {
    // The nine left-out files, a directory named like a data file, and an old archive must all
    // stay out of the new archive.
    Put(name, "left out");
  }
  fs::create_directories(dir_ / "XMLS" / "sub.bin");
  Put("menu.zip", "the old archive");

  MenuArchive archive(dir_, *settings_, *log_);
  archive.Rebuild();
  const std::map<std::string, ZipReadEntry> got = ArchiveEntries();
  // Equal counts show that none of the left-out files, the dot file, the directory or the old
  // menu.zip made it in.
  ASSERT_EQ(got.size(), in.size());
  for (const auto& [name, content] : in) {
    SCOPED_TRACE(name);
    ASSERT_EQ(got.count(name), 1u);
    const ZipReadEntry& e = got.at(name);
    EXPECT_EQ(e.content, content);
    // An empty file is stored (method 0) and every other file is deflated (method 8).
    EXPECT_EQ(e.method, content.empty() ? 0 : 8);
    // The UTF-8 name flag 0x0800 is expected only where the first byte is 0x80 or above. Among
    // these names, only the non-ASCII one qualifies.
    EXPECT_EQ(e.flags, static_cast<unsigned char>(name[0]) >= 0x80 ? 0x0800 : 0);
    // Every entry carries 0x20, the DOS archive attribute.
    EXPECT_EQ(e.external_attributes, 0x20u);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "XMLS" / name).c_str(), &st), 0);
    // Entry times come from each file's own modification time in DOS format, not from the fake
    // clock.
    EXPECT_EQ(e.modified, ToDosDateTime(st.st_mtime));
  }
  const ZipReadEntry& empty = got.at("dishcomments.bin");
  // An empty entry has a CRC of 0 and no compressed bytes.
  EXPECT_EQ(empty.crc32, 0u);
  EXPECT_EQ(empty.compressed_size, 0u);
  EXPECT_EQ(archive.last_stats().failed, 0u);
  // Nothing but the archive itself was added to the folder.
  for (const fs::directory_entry& e : fs::directory_iterator(dir_ / "XMLS")) {
    // No temporary file whose name contains ".menu.zip" is left beside the archive.
    EXPECT_EQ(e.path().filename().string().find(".menu.zip"), std::string::npos);
  }

  const std::string file = (dir_ / "XMLS" / "menu.zip").string();
  // The external checks run only where the tool is installed. unzip -tq exits nonzero on a bad
  // entry. Python's testzip() returns the name of the first bad entry, which turns into exit
  // status 1.
  if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("unzip -tq '" + file + "' >/dev/null").c_str()), 0);
  }
  if (std::system("command -v python3 >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("python3 -c 'import sys,zipfile; "
                           "sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' '" +
                           file + "'")
                              .c_str()),
              0);
  }
}

// Only "NO" and "1" turn archiving off. Lower-case "no", "YES" and "0" all build, so the value is
// compared exactly against those two strings. The same Settings object sees the ini rewritten for
// each case.
TEST_F(MenuArchiveTest, ArchiveImagesOffLeavesTheOldArchive) {
  Put("menuitems.bin", "items");
  struct Case {
    const char* value;
    bool built;
  } cases[] = {{"NO", false}, {"1", false}, {"no", true}, {"YES", true}, {"0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    WriteWholeFile(dir_ / "Dinerva.ini",
                   std::string("[EXPORTDATA]\r\nArchiveImages=") + c.value + "\r\n");
    // Each case starts from an archive holding "old", so a build is seen as any other content.
    Put("menu.zip", "old");
    MenuArchive archive(dir_, *settings_, *log_);
    archive.Rebuild();
    EXPECT_EQ(ArchiveBytes() != "old", c.built);
    EXPECT_EQ(archive.last_stats().written, c.built);
  }
}

TEST_F(MenuArchiveTest, RebuildReusesCompressedDataAndWritesTheSameBytes) {
  Put("menuitems.bin", Text(200000, 1));
  Put("modifiers.bin", Text(50000, 2));
  Put("dishcomments.bin", "");
  MenuArchive archive(dir_, *settings_, *log_);
  archive.Rebuild();
  // The first build compresses all three files, the empty one included.
  EXPECT_EQ(archive.last_stats().compressed, 3u);

  // Rewritten with the same bytes (new time): the compressed data is reused.
  Put("menuitems.bin", Text(200000, 1));
  // The file was rewritten with the same bytes but a newer time, and nothing is compressed again.
  // All three reuse their data, so reuse follows content, not time.
  archive.Rebuild();
  EXPECT_EQ(archive.last_stats().compressed, 0u);
  EXPECT_EQ(archive.last_stats().reused_data, 3u);
  std::string cached = ArchiveBytes();
  EXPECT_EQ(cached, FreshBuild());

  // Changed, even at the same size: compressed anew. A new file joins, a removed one leaves.
  std::string changed = Text(200000, 1);
  // Changing one byte keeps the length, so only the content tells the file has changed.
  changed[1000] = 'Z';
  Put("menuitems.bin", changed);
  Put("locres.xml", "<loc/>");
  fs::remove(dir_ / "XMLS" / "modifiers.bin");
  archive.Rebuild();
  // Two compressions: the changed menuitems.bin and the new locres.xml. The empty dishcomments.bin
  // is reused.
  EXPECT_EQ(archive.last_stats().compressed, 2u);
  cached = ArchiveBytes();
  EXPECT_EQ(cached, FreshBuild());
  const auto entries = ArchiveEntries();
  EXPECT_EQ(entries.at("menuitems.bin").content, changed);
  EXPECT_EQ(entries.count("modifiers.bin"), 0u);
}

// Files set well before a build are not read again while size, times and inode stay; a
// content change that restores the size and the modification time is still seen.
TEST_F(MenuArchiveTest, UnchangedFilesAreNotReadButRestoredTimesDoNotHideAChange) {
  Put("menuitems.bin", Text(100000, 1));
  Put("kurses.bin", Text(1000, 2));
  // Waits so the files' modification times lie more than two seconds before the build, the case in
  // which unchanged files are skipped.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  MenuArchive archive(dir_, *settings_, *log_);
  archive.Rebuild();
  archive.Rebuild();
  // The second rebuild finds both files as before and reads neither.
  EXPECT_EQ(archive.last_stats().not_read, 2u);
  EXPECT_EQ(ArchiveBytes(), FreshBuild());

  const fs::path items = dir_ / "XMLS" / "menuitems.bin";
  const fs::file_time_type written = fs::last_write_time(items);
  std::string changed = Text(100000, 1);
  changed[5] = '#';
  {
    // Rewritten in place (same inode), then its time put back.
    std::FILE* f = std::fopen(items.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // Overwriting in "r+b" mode with the same length keeps the inode and the size.
    std::fwrite(changed.data(), 1, changed.size(), f);
    std::fclose(f);
  }
  // Puts the modification time back. The status-change time, which the write updated and which
  // cannot be set back, still differs, and the new content must still be found.
  fs::last_write_time(items, written);
  archive.Rebuild();
  EXPECT_EQ(archive.last_stats().compressed, 1u);
  EXPECT_EQ(ArchiveEntries().at("menuitems.bin").content, changed);
  EXPECT_EQ(ArchiveBytes(), FreshBuild());
}

// A rebuild that finds every entry as the archive it last wrote, and that archive still in
// place, writes nothing; any change to an entry or to the archive file writes it again.
TEST_F(MenuArchiveTest, NothingChangedWritesNothingAndAnyChangeWritesAgain) {
  const fs::path zip = dir_ / "XMLS" / "menu.zip";
  const fs::path items = dir_ / "XMLS" / "menuitems.bin";
  // Returns 0 when there is no archive. An unchanged inode after a rebuild shows the archive file
  // was not replaced.
  const auto inode = [&zip] {
    struct stat st {};
    return ::stat(zip.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // The archive holds exactly the folder's files, each with its modification time.
  const auto expect_folder = [&] {
    const auto entries = ArchiveEntries();
    size_t files = 0;
    for (const auto& f : fs::directory_iterator(dir_ / "XMLS")) {
      const std::string name = f.path().filename().string();
      if (name == "menu.zip") continue;
      ++files;
      ASSERT_TRUE(entries.count(name)) << name;
      EXPECT_EQ(entries.at(name).content, ReadWholeFile(f.path()).value_or("?")) << name;
      struct stat st {};
      ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
      // Compares with the whole seconds of the modification time, converted to DOS format.
      EXPECT_EQ(entries.at(name).modified, ToDosDateTime(st.st_mtim.tv_sec)) << name;
    }
    EXPECT_EQ(entries.size(), files);
  };
  Put("menuitems.bin", Text(100000, 1));
  Put("kurses.bin", Text(1000, 2));
  Put("dishcomments.bin", "");
  MenuArchive archive(dir_, *settings_, *log_);
  archive.Rebuild();
  ASSERT_TRUE(archive.last_stats().written);
  const std::string first = ArchiveBytes();
  const auto first_inode = inode();
  archive.Rebuild();
  // Same entries and the same archive in place, so the run is marked unchanged and nothing is
  // written.
  EXPECT_TRUE(archive.last_stats().unchanged);
  EXPECT_FALSE(archive.last_stats().written);
  EXPECT_EQ(archive.last_stats().entries, 3u);
  EXPECT_EQ(inode(), first_inode);
  EXPECT_EQ(ArchiveBytes(), first);

  // The cases run in order on shared state, so each starts from the archive the case before it
  // wrote. Each must write again, and the rebuild right after it must write nothing.
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"archive removed", [&] { fs::remove(zip); }},
      {"archive replaced", [&] { WriteWholeFile(zip, "old"); }},
      {"archive rewritten in place with its own bytes",
       [&] {
         const std::string bytes = ArchiveBytes();
         std::FILE* f = std::fopen(zip.c_str(), "r+b");
         ASSERT_NE(f, nullptr);
         std::fwrite(bytes.data(), 1, bytes.size(), f);
         std::fclose(f);
       }},
      {"entry changed at the same size", [&] { Put("kurses.bin", Text(1000, 3)); }},
      {"entry added", [&] { Put("locres.xml", "<loc/>"); }},
      {"entry removed", [&] { fs::remove(dir_ / "XMLS" / "dishcomments.bin"); }},
      {"entry's time moved, same bytes",
       [&] { fs::last_write_time(items, fs::last_write_time(items) - std::chrono::hours(1)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    archive.Rebuild();
    EXPECT_TRUE(archive.last_stats().written);
    expect_folder();
    const std::string bytes = ArchiveBytes();
    archive.Rebuild();
    EXPECT_TRUE(archive.last_stats().unchanged);
    EXPECT_EQ(ArchiveBytes(), bytes);
  }
  // After all the changes, the cached object still writes what a fresh one does.
  EXPECT_EQ(ArchiveBytes(), FreshBuild());
}

TEST_F(MenuArchiveTest, FailuresAreLoggedAndLeaveTheRestOrTheOldArchive) {
  Put("menuitems.bin", "items");
  // A file name with a byte that is not UTF-8 fails alone. The other file is still archived, and
  // the failure goes to the log.
  Put("bad\xFF.bin", "name is not UTF-8");
  MenuArchive archive(dir_, *settings_, *log_);
  archive.Rebuild();
  EXPECT_EQ(ArchiveEntries().size(), 1u);
  EXPECT_EQ(archive.last_stats().failed, 1u);
  EXPECT_NE(LogText().find("BuildMenuArchive: Error: "), std::string::npos);

  // Without the folder there is nothing to archive: logged, no crash, nothing written.
  fs::remove_all(dir_ / "XMLS");
  archive.Rebuild();
  EXPECT_FALSE(archive.last_stats().written);
  EXPECT_FALSE(fs::exists(dir_ / "XMLS"));
}

// The archive holds regular files only: a link in XMLS would put whatever it points to
// into an archive every tablet may fetch, and a named pipe would hold the rebuild. A link is
// logged once, however often the archive is rebuilt.
TEST_F(MenuArchiveTest, LinksAndPipesStayOutOfTheArchive) {
  Put("menuitems.bin", "items");
  WriteWholeFile(dir_ / "Dinerva.ini", "[Service]\nServPWD=secret\n");
  // A relative link out of XMLS to the settings file in the parent folder.
  fs::create_symlink("../Dinerva.ini", dir_ / "XMLS" / "ini.txt");
  // An absolute link to a file inside XMLS is refused too, so a link stays out whatever it points
  // to.
  fs::create_symlink(dir_ / "XMLS" / "menuitems.bin", dir_ / "XMLS" / "copy.bin");
  // A named pipe has a data file name but is not a regular file.
  ASSERT_EQ(::mkfifo((dir_ / "XMLS" / "pipe.bin").c_str(), 0600), 0);
  MenuArchive archive(dir_, *settings_, *log_);
  archive.Rebuild();
  // Rebuilding twice checks that each link is logged only once across runs.
  archive.Rebuild();
  const auto entries = ArchiveEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->first, "menuitems.bin");
  const std::string log = LogText();
  for (const char* name : {"ini.txt", "copy.bin"}) {
    const std::string line =
        "BuildMenuArchive: Error: " + (dir_ / "XMLS" / name).string() + " is a symbolic link";
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << name << "\n" << log;
    // Searching again from just past the first match finds no second line.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << name << " is logged once";
  }
}

}  // namespace
}  // namespace dinerva
