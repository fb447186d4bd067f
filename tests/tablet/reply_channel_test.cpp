#include "tablet/reply_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "tablet/reply_frames.h"
#include "tablet_test_util.h"

namespace dinerva {
namespace {

using std::chrono::milliseconds;
using testing_util::ReadN;
using testing_util::ReadsNothingMore;

// A reply channel to a raw peer on 127.0.0.1 that the test drives byte by byte.
struct ReplyChannelTest : ::testing::Test {
  // First, so that it is removed after every member that uses it.
  testing_util::TabletFolder temp;
  const std::filesystem::path root = temp.path();

  void SetUp() override {
    folders = std::make_unique<WorkingFolders>(root, Log::Null(), clock);
    state.set_server_started();
    int err = 0;
    const char* step = "";
    listener = TcpListen(LoopbackAddress(1), 0, 8, &err, &step);
    ASSERT_TRUE(listener.valid());
    ReplyOptions o;
    o.port = LocalPort(listener);
    o.ack_timeout = milliseconds(2000);
    o.pacing = ReplyPacing::None();
    channel = std::make_unique<ReplyChannel>(o, Log::Null(), state, *folders, stop);
  }

  // Connects back and accepts: `server` is the channel's end, `peer` the tablet's.
  void Open() {
    server = channel->ConnectBack(LoopbackAddress(1), "test");
    ASSERT_TRUE(server.valid());
    uint32_t addr = 0;
    int err = 0;
    ASSERT_EQ(TcpAccept(listener, milliseconds(5000), &peer, &addr, &err), IoStatus::kOk);
  }

  void Ack() { ASSERT_EQ(SendAll(peer, kAck, milliseconds(2000)), IoStatus::kOk); }
  std::string Short() {
    std::string first = ReadN(peer, 1);
    if (first.empty()) return "<closed>";
    std::string rest = ReadN(peer, static_cast<unsigned char>(first[0]) - 1);
    return (first + rest).substr(1, rest.size() - 1);
  }
  void WriteFile(const std::string& rel, const std::string& bytes) {
    std::filesystem::create_directories((root / rel).parent_path());
    WriteWholeFile(root / rel, bytes);
  }

  FakeClock clock{DateTime{2026, 1, 1, 0, 0, 0, 0}};
  std::unique_ptr<WorkingFolders> folders;
  ServerState state;
  StopSignal stop;
  Socket listener, server, peer;
  std::unique_ptr<ReplyChannel> channel;
};

TEST_F(ReplyChannelTest, TextReplyIsHeaderTextEndEachAcknowledged) {
  Open();
  auto done = std::async(std::launch::async, [&] {
    return channel->SendTextReply(server, "Message", "Unknow command.");
  });
  EXPECT_EQ(ReadN(peer, 9), std::string("\x09Message\0", 9));
  Ack();
  EXPECT_EQ(Short(), "Unknow command.");
  // The acknowledgement in two pieces is accepted.
  ASSERT_EQ(SendAll(peer, "rea", milliseconds(1000)), IoStatus::kOk);
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_EQ(SendAll(peer, std::string_view("dy\0", 3), milliseconds(1000)), IoStatus::kOk);
  EXPECT_EQ(ReadN(peer, 6), EndFrame());
  EXPECT_TRUE(done.get());
}

TEST_F(ReplyChannelTest, LongTextReplyUsesTheTwoByteFrame) {
  Open();
  auto done = std::async(std::launch::async,
                         [&] { return channel->SendLongTextReply(server, "Login", "OK:"); });
  EXPECT_EQ(Short(), "Login");
  Ack();
  EXPECT_EQ(ReadN(peer, 6), std::string("\x06\x00OK:\0", 6));
  Ack();
  EXPECT_EQ(ReadN(peer, 6), EndFrame());
  EXPECT_TRUE(done.get());
}

TEST_F(ReplyChannelTest, FileHeadersFollowTheApplicationVersion) {
  WriteFile("XMLS/a.bin", "");
  WriteFile("XMLS/B.BIN", "xyz");
  WriteFile("XMLS/.hidden.bin", "no");
  WriteFile("XMLS/menu.zip", "no");
  std::filesystem::create_directories(root / "XMLS" / "dir.bin");
  struct Case {
    const char* version;
    const char* first;
    const char* second;
  } cases[] = {{"2", "bin:B.BIN", "bin:a.bin"},
               {"1", "bin:2;1;B.BIN", "bin:2;2;a.bin"},
               {"", "bin:2;1;B.BIN", "bin:2;2;a.bin"}};
  for (const Case& c : cases) {
    Open();
    auto done = std::async(std::launch::async, [&] {
      return channel->SendFiles(server, "bins", "XMLs\\*.bin", c.version, "bin:");
    });
    EXPECT_EQ(Short(), "bins");
    Ack();
    EXPECT_EQ(Short(), c.first);
    Ack();
    EXPECT_EQ(ReadN(peer, 7), std::string("\x03\0\0\0xyz", 7));
    Ack();
    EXPECT_EQ(Short(), c.second);
    Ack();
    EXPECT_EQ(ReadN(peer, 4), std::string(4, '\0'));  // the empty file
    Ack();
    EXPECT_EQ(ReadN(peer, 6), EndFrame());
    ReplyChannel::FilesResult r = done.get();
    EXPECT_EQ(r.files, 2);
    EXPECT_EQ(r.bytes, 11);
    server.Close();
    peer.Close();
  }
}

TEST_F(ReplyChannelTest, FilesOfEverySizeArriveWholeInOneReply) {
  // Smaller than a piece, several pieces and a short last one, exactly one piece, and a
  // small one again after the large ones: the piece buffer serves each as it is.
  const size_t sizes[] = {5, 2 * kFileChunk + kFileChunk / 2 + 7, kFileChunk, 1};
  std::vector<std::string> contents;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string bytes(sizes[i], '\0');
    for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>((j * 31 + i) & 0xFF);
    WriteFile("XMLS/f" + std::to_string(i) + ".bin", bytes);
    contents.push_back(std::move(bytes));
  }
  Open();
  auto done = std::async(std::launch::async, [&] {
    return channel->SendFiles(server, "bins", "XMLs\\*.bin", "2", "bin:");
  });
  EXPECT_EQ(Short(), "bins");
  Ack();
  int64_t total = 0;
  for (size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(Short(), "bin:f" + std::to_string(i) + ".bin");
    Ack();
    EXPECT_EQ(ReadN(peer, 4 + contents[i].size()),
              EncodeFileHeader(static_cast<uint32_t>(contents[i].size())) + contents[i]);
    Ack();
    total += 4 + static_cast<int64_t>(contents[i].size());
  }
  EXPECT_EQ(ReadN(peer, 6), EndFrame());
  ReplyChannel::FilesResult r = done.get();
  EXPECT_EQ(r.files, 4);
  EXPECT_EQ(r.bytes, total);
}

TEST_F(ReplyChannelTest, NoMatchingFileGivesHeaderAndEnd) {
  for (const char* mask : {"XMLs\\*.bin", "..\\*.bin", "Missing\\x.xml"}) {
    Open();
    auto done = std::async(std::launch::async,
                           [&] { return channel->SendFiles(server, "bins", mask, "2", "bin:"); });
    EXPECT_EQ(Short(), "bins") << mask;
    Ack();
    EXPECT_EQ(ReadN(peer, 6), EndFrame()) << mask;
    EXPECT_EQ(done.get().files, 0);
    server.Close();
    peer.Close();
  }
}

// A folder that is there but cannot be listed (here a symbolic link loop; in a server out
// of descriptors, any folder) is no empty folder: the reply is given up, not ended.
TEST_F(ReplyChannelTest, FolderThatCannotBeListedGivesTheReplyUp) {
  std::filesystem::create_directory_symlink("Loop", root / "Loop");
  const auto file = root / "list.log";
  {
    Log log(file, 1 << 20, clock);
    ReplyChannel ch(channel->options(), log, state, *folders, stop);
    Open();
    auto done = std::async(std::launch::async, [&] {
      auto r = ch.SendFiles(server, "bins", "Loop\\*.bin", "2", "bin:");
      server.Close();  // what the reply thread does next
      return r;
    });
    EXPECT_EQ(Short(), "bins");
    Ack();
    EXPECT_TRUE(ReadsNothingMore(peer));  // no end frame
    EXPECT_EQ(done.get().files, 0);
  }
  const std::string text = ReadWholeFile(file).value_or("");
  EXPECT_NE(text.find("Sent file: cannot list "), std::string::npos) << text;
}

// A push sends regular files only: a link is not followed (it could hand the tablet the
// settings with the POS password) and is logged once however often it is met, and a named
// pipe is never opened.
TEST_F(ReplyChannelTest, PushesSendRegularFilesOnlyAndLogALinkOnce) {
  WriteFile("Dinerva.ini", "[Service]\nServPWD=secret\n");
  WriteFile("XMLS/a.bin", "A");
  std::filesystem::create_symlink("../Dinerva.ini", root / "XMLS" / "ini.bin");
  ASSERT_EQ(::mkfifo((root / "XMLS" / "pipe.bin").c_str(), 0600), 0);
  const auto file = root / "push.log";
  {
    Log log(file, 1 << 20, clock);
    ReplyChannel ch(channel->options(), log, state, *folders, stop);
    for (int round = 0; round < 2; ++round) {
      Open();
      auto done = std::async(std::launch::async,
                             [&] { return ch.SendFiles(server, "bins", "XMLs\\*.bin", "1", ""); });
      EXPECT_EQ(Short(), "bins");
      Ack();
      EXPECT_EQ(Short(), "1;1;a.bin") << "the link and the pipe are not counted";
      Ack();
      EXPECT_EQ(ReadN(peer, 5), EncodeFileHeader(1) + "A");
      Ack();
      EXPECT_EQ(ReadN(peer, 6), EndFrame());
      EXPECT_EQ(done.get().files, 1);
      server.Close();
      peer.Close();
    }
  }
  const std::string text = ReadWholeFile(file).value_or("");
  const std::string line =
      "Sent file: " + (root / "XMLS" / "ini.bin").string() + " is a symbolic link; not sent";
  const size_t at = text.find(line);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "logged once";
}

TEST_F(ReplyChannelTest, WrongAcknowledgementStopsTheSending) {
  WriteFile("XMLS/settings.xml", "<settings/>");
  Open();
  auto done = std::async(std::launch::async, [&] {
    auto r = channel->SendFiles(server, "xmls", "XMLs\\settings.xml", "2", "xml:");
    server.Close();  // what the reply thread does next
    return r;
  });
  EXPECT_EQ(Short(), "xmls");
  Ack();
  EXPECT_EQ(Short(), "xml:settings.xml");
  ASSERT_EQ(SendAll(peer, std::string_view("reaxy\0", 6), milliseconds(1000)), IoStatus::kOk);
  EXPECT_TRUE(ReadsNothingMore(peer));  // no file data, no end frame
  EXPECT_EQ(done.get().files, 0);
}

TEST_F(ReplyChannelTest, MissingAcknowledgementGivesUpAfterTheTimeout) {
  Open();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(channel->SendTextReply(server, "Message", "x"));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(60));  // bounded, loosely
}

TEST_F(ReplyChannelTest, StopEndsAWaitForAnAcknowledgement) {
  Open();
  auto done = std::async(std::launch::async,
                         [&] { return channel->SendTextReply(server, "Message", "x"); });
  EXPECT_EQ(Short(), "Message");
  stop.Stop();
  EXPECT_FALSE(done.get());
}

TEST_F(ReplyChannelTest, RefusedConnectIsNotRetried) {
  const uint16_t port = LocalPort(listener);
  listener.Close();  // nothing listens any more: the connect is refused
  ReplyOptions o = channel->options();
  o.port = port;
  o.pacing.connect_retry = milliseconds(60000);
  ReplyChannel refused(o, Log::Null(), state, *folders, stop);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(refused.ConnectBack(LoopbackAddress(1), "test").valid());
  // A retry would have paused 60 s first.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, o.pacing.connect_retry / 3);
}

// A tablet that cannot be reached now (asleep, roaming) is tried again as a timed-out one
// is; a refusal gives up at once. Errors are logged with the numbers of the central-server
// side.
TEST_F(ReplyChannelTest, ConnectBackRetriesWhileTheTabletCannotBeReached) {
  const int o_port = channel->options().port;
  struct Case {
    int err;
    int attempts;
    const char* number;
  } cases[] = {{ETIMEDOUT, 10, "10060"},
               {EHOSTUNREACH, 10, "10065"},
               {ENETUNREACH, 10, "10051"},
               {EHOSTDOWN, 10, "10064"},
               {ECONNREFUSED, 1, "10061"}};
  for (const Case& c : cases) {
    const auto file = root / ("connect" + std::to_string(c.err) + ".log");
    int calls = 0;
    {
      Log log(file, 1 << 20, clock);
      ReplyOptions o = channel->options();
      o.connect = [&](uint32_t, uint16_t, milliseconds, int* err) {
        ++calls;
        *err = c.err;
        return Socket();
      };
      ReplyChannel ch(o, log, state, *folders, stop);
      EXPECT_FALSE(ch.ConnectBack(LoopbackAddress(2), "CmdStart").valid());
    }
    EXPECT_EQ(calls, c.attempts) << c.number;
    const std::string text = ReadWholeFile(file).value_or("");
    for (int i = 1; i <= c.attempts; ++i) {
      EXPECT_NE(text.find("Error: " + std::to_string(i) +
                          " connect IP 127.0.0.2 ErrNo = " + c.number + " fenWhat = CmdStart"),
                std::string::npos)
          << text;
    }
    // The numbered lines are followed, once given up, by one in words.
    EXPECT_NE(text.find("ConnectBack: 127.0.0.2:" + std::to_string(o_port) +
                        " (TabletReplyPort) for CmdStart: " + std::strerror(c.err) +
                        "; reply given up after " + std::to_string(c.attempts) + " attempts"),
              std::string::npos)
        << text;
  }
  // Reachable again at the third attempt: the reply goes out.
  int calls = 0;
  ReplyOptions o = channel->options();
  o.connect = [&](uint32_t ip, uint16_t port, milliseconds timeout, int* err) {
    if (++calls < 3) {
      *err = EHOSTUNREACH;
      return Socket();
    }
    return TcpConnect(ip, port, timeout, err);
  };
  ReplyChannel ch(o, Log::Null(), state, *folders, stop);
  EXPECT_TRUE(ch.ConnectBack(LoopbackAddress(1), "CmdStart").valid());
  EXPECT_EQ(calls, 3);
}

// Reads exactly `n` bytes, or less when the peer closes or 10 s pass.
std::string ReadLarge(const Socket& s, size_t n) {
  std::string out;
  std::vector<char> buf(256 * 1024);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    size_t got = 0;
    const IoStatus st =
        RecvSome(s, buf.data(), std::min(buf.size(), n - out.size()), milliseconds(50), &got);
    if (st == IoStatus::kOk) out.append(buf.data(), got);
    if (st == IoStatus::kClosed || st == IoStatus::kError) break;
  }
  return out;
}

// The reply loop carries the same courses as a waiting thread: what a tablet receives, and
// the pauses between the frames, are the same either way.
TEST_F(ReplyChannelTest, TheLoopSendsWhatAWaitingThreadSends) {
  // More than the loop sends for one reply before the others get their turn.
  const std::string big(3 * 1024 * 1024 + 11, 'b');
  WriteFile("XMLS/a.bin", "abc");
  WriteFile("XMLS/b.bin", big);
  ReplyOptions o = channel->options();
  o.pacing.after_short_text = o.pacing.before_file_ack = o.pacing.after_file = o.pacing.after_end =
      milliseconds(20);
  ReplyChannel ch(o, Log::Null(), state, *folders, stop);
  // Reads a reply as a tablet does and returns every byte it received.
  auto read_files = [&] {
    std::string got = Short() + "|";
    Ack();
    for (const std::string& content : {std::string("abc"), big}) {
      got += Short() + "|";
      Ack();
      got += ReadLarge(peer, 4 + content.size()) + "|";
      Ack();
    }
    return got + ReadN(peer, 6);
  };
  auto read_text = [&](size_t text_frame) {
    std::string got = Short() + "|";
    Ack();
    got += ReadN(peer, text_frame) + "|";
    Ack();
    return got + ReadN(peer, 6);
  };
  struct Case {
    const char* name;
    std::function<ReplyCourse(bool*, ReplyChannel::FilesResult*)> course;
    std::function<std::string()> tablet;
    milliseconds paced;  // the course's own pauses
  } cases[] = {
      {"text",
       [&](bool* complete, ReplyChannel::FilesResult*) {
         return ch.TextCourse("Message", "Unknow command.", complete);
       },
       [&] { return read_text(17); }, milliseconds(60)},
      {"long text",
       [&](bool* complete, ReplyChannel::FilesResult*) {
         return ch.LongTextCourse("Login", "OK:", complete);
       },
       [&] { return read_text(6); }, milliseconds(20)},
      {"files",
       [&](bool*, ReplyChannel::FilesResult* r) {
         return ch.FilesCourse("bins", "XMLs\\*.bin", "2", "bin:", r);
       },
       read_files, milliseconds(100)},
  };
  for (const Case& c : cases) {
    bool thread_complete = false;
    ReplyChannel::FilesResult thread_result;
    Open();
    auto on_thread = std::async(std::launch::async, [&] {
      ch.RunCourse(server, c.course(&thread_complete, &thread_result));
      server.Close();
    });
    const std::string by_thread = c.tablet();
    on_thread.get();
    peer.Close();

    bool loop_complete = false;
    ReplyChannel::FilesResult loop_result;
    std::promise<std::chrono::steady_clock::time_point> released;
    Open();
    const auto handed = std::chrono::steady_clock::now();
    ch.Hand({std::move(server), c.course(&loop_complete, &loop_result),
             [](Socket& s) { s.Close(); }, milliseconds(0),
             [&] { released.set_value(std::chrono::steady_clock::now()); }});
    const std::string by_loop = c.tablet();
    auto end = released.get_future();
    ASSERT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    EXPECT_GE(end.get() - handed, c.paced) << c.name;
    peer.Close();

    EXPECT_EQ(by_loop, by_thread) << c.name;
    EXPECT_NE(by_loop.find(EndFrame()), std::string::npos) << c.name << ": " << by_loop;
    EXPECT_EQ(loop_complete, thread_complete) << c.name;
    EXPECT_EQ(loop_result.files, thread_result.files) << c.name;
    EXPECT_EQ(loop_result.bytes, thread_result.bytes) << c.name;
  }
  EXPECT_EQ(ch.loop_size(), 0u);
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Replies that pause or wait for their tablets hold no thread: many at once take the loop's
// one thread, each still goes out whole, and a stop request ends those still waiting at
// once, each released once.
TEST_F(ReplyChannelTest, RepliesInTheLoopHoldNoThreadAndEndAtStop) {
  constexpr int kReplies = 30;
  ReplyOptions o = channel->options();
  o.ack_timeout = milliseconds(30000);
  o.pacing.after_short_text = milliseconds(150);
  ReplyChannel ch(o, Log::Null(), state, *folders, stop);
  const size_t threads_before = ThreadsOfThisProcess();
  std::vector<Socket> peers;
  std::atomic<int> ended{0}, released{0};
  bool complete[kReplies] = {};
  for (int i = 0; i < kReplies; ++i) {
    Open();
    ch.Hand({std::move(server), ch.TextCourse("Message", "text", &complete[i]),
             [&](Socket&) { ++ended; }, milliseconds(100), [&] { ++released; }});
    peers.push_back(std::move(peer));
  }
  EXPECT_LE(ThreadsOfThisProcess(), threads_before + 1);
  EXPECT_EQ(ch.loop_size(), static_cast<size_t>(kReplies));
  // The first half is answered whole; the second half never acknowledges the text.
  for (int i = 0; i < kReplies; ++i) {
    peer = std::move(peers[i]);
    EXPECT_EQ(Short(), "Message") << i;
    Ack();
    peers[i] = std::move(peer);
  }
  for (int i = 0; i < kReplies; ++i) {
    peer = std::move(peers[i]);
    EXPECT_EQ(Short(), "text") << i;
    if (i < kReplies / 2) {
      Ack();
      EXPECT_EQ(ReadN(peer, 6), EndFrame()) << i;
    }
    peers[i] = std::move(peer);
  }
  for (int i = 0; i < 200 && released.load() < kReplies / 2; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(released.load(), kReplies / 2);
  EXPECT_LE(ThreadsOfThisProcess(), threads_before + 1);

  const auto t0 = std::chrono::steady_clock::now();
  stop.Stop();
  ch.JoinLoop();
  // The replies still waiting would otherwise have waited out their acknowledgement time.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, o.ack_timeout / 3);
  EXPECT_EQ(ended.load(), kReplies);
  EXPECT_EQ(released.load(), kReplies);
  EXPECT_EQ(ch.loop_size(), 0u);
  for (int i = 0; i < kReplies; ++i) EXPECT_EQ(complete[i], i < kReplies / 2) << i;

  // After the loop has ended a reply still ends, on the caller's thread. (ConnectBack
  // connects no more after the stop.)
  bool late = false;
  int err = 0;
  server = TcpConnect(LoopbackAddress(1), o.port, milliseconds(2000), &err);
  ASSERT_TRUE(server.valid());
  ch.Hand({std::move(server), ch.TextCourse("Message", "x", &complete[0]),
           [&](Socket&) { late = true; }, milliseconds(100), [] {}});
  EXPECT_TRUE(late);
  EXPECT_EQ(ch.loop_size(), 0u);
}

// A tablet that stops reading in the middle of a file is dropped once it has taken nothing
// for the acknowledgement time, as on a waiting thread.
TEST_F(ReplyChannelTest, TheLoopDropsATabletThatStopsReading) {
  WriteFile("XMLS/menu.zip", std::string(4 << 20, 'z'));
  const auto file = root / "loop.log";
  Log log(file, 1 << 20, clock);
  ReplyChannel ch(channel->options(), log, state, *folders, stop);  // 2 s
  // Small buffers on both sides, so that the file cannot all wait in them.
  const int small = 16 * 1024;
  ASSERT_EQ(::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  Open();
  ASSERT_EQ(::setsockopt(server.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::promise<void> released;
  ReplyChannel::FilesResult r;
  const auto t0 = std::chrono::steady_clock::now();
  ch.Hand({std::move(server), ch.FilesCourse("zipmenu", "XMLS\\*.zip", "2", "zip:", &r),
           [](Socket& s) { s.Close(); }, milliseconds(0), [&] { released.set_value(); }});
  EXPECT_EQ(Short(), "zipmenu");
  Ack();
  EXPECT_EQ(Short(), "zip:menu.zip");
  Ack();
  EXPECT_EQ(ReadN(peer, 1000).size(), 1000u);  // then it reads no more
  auto end = released.get_future();
  ASSERT_EQ(end.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(1900));
  EXPECT_EQ(r.files, 0);
  const std::string text = ReadWholeFile(file).value_or("");
  EXPECT_NE(text.find("the tablet took nothing for 2 s; reply given up"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace dinerva
