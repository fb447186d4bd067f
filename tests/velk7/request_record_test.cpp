/*
 * Tests the request record and a simulator trickle case. RequestRecord::Line escapes a document so
 * that it fits on one tab-separated line, and Unescape brings it back. Add, called from four
 * threads over two records opened on one file, appends whole lines. Only SaveOrder is written,
 * with ok or error taken from the answer's Status. The last test checks that ending a trickle
 * sends the rest of a reply at once.
 */
#include "possim/request_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "possim/pos_simulator.h"
#include "temp_folder.h"
#include "velk7/crypt.h"
#include "velk7/stream.h"
#include "velk7/transport.h"

namespace dinerva {
namespace {

// Reads the file back as lines; getline drops each '\n', so a line escaped wrongly would show up
// as extra entries.
std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Documents with every character the line escapes come back whole from the third field.
TEST(RequestRecord, LineKeepsTheDocumentWhole) {
  for (const std::string& doc :
       std::vector<std::string>{"<a/>", "a\tb\nc\r\nd", "back\\slash\\", "\\n is not a line feed",
                                std::string("\0x", 2)}) {
    const std::string line = RequestRecord::Line("SaveOrder", true, doc);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // "SaveOrder\tok\t" is 13 characters, so substr(13) below is the third field.
    ASSERT_EQ(line.rfind("SaveOrder\tok\t", 0), 0u);
    EXPECT_EQ(RequestRecord::Unescape(line.substr(13)), doc);
  }
}

// Lines of many threads and of two runs of the simulator (two records on one file) stay
// whole; only the listed commands are recorded, with the outcome of their answer.
TEST(RequestRecord, AppendsWholeLinesAcrossThreadsAndRestarts) {
  testing_util::TempFolder folder("request_record");
  const std::filesystem::path file = folder.path() / "record.txt";
  // The second run opens a new RequestRecord on the file the first one wrote, so the count at the
  // end holds only if Open appends rather than truncates.
  for (int run = 0; run < 2; ++run) {
    RequestRecord record;
    std::string error;
    ASSERT_TRUE(record.Open(file.string(), &error)) << error;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&record, t, run] {
        for (int i = 0; i < 200; ++i) {
          // Each mark is unique by run, thread and index. The 300 'x' make lines long enough that
          // interleaved writes would tear them, and the trailing "\n" must come out escaped as
          // backslash-n.
          const std::string mark = std::to_string(run) + "-" + std::to_string(t) + "-" +
                                   std::to_string(i) + std::string(300, 'x') + "\n";
          record.Add(
              "SaveOrder", "<Session sessionID=\"" + mark + "\"/>",
              i % 2 ? "<Velk7QueryResult Status=\"Ok\"/>" : "<Velk7QueryResult Status=\"Error\"/>");
          // GetOrderList is added as often as SaveOrder but must not appear in the file, since
          // only 1600 lines are expected.
          record.Add("GetOrderList", mark, "<Velk7QueryResult Status=\"Ok\"/>");
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  const std::vector<std::string> lines = Lines(file);
  // 2 runs × 4 threads × 200 SaveOrder calls = 1600 lines.
  ASSERT_EQ(lines.size(), 2u * 4 * 200);
  std::set<std::string> seen;
  int ok = 0;
  for (const std::string& line : lines) {
    const bool is_ok = line.rfind("SaveOrder\tok\t<Session sessionID=\"", 0) == 0;
    ASSERT_TRUE(is_ok || line.rfind("SaveOrder\terror\t<Session sessionID=\"", 0) == 0) << line;
    ok += is_ok;
    ASSERT_TRUE(line.ends_with(std::string(300, 'x') + "\\n\"/>")) << line;
    seen.insert(line);
  }
  // Equal sizes mean no two lines were merged or duplicated.
  EXPECT_EQ(seen.size(), lines.size());
  // Odd i gives Status Ok: 100 of 200 per thread, so 2 × 4 × 100 = 800 ok lines.
  EXPECT_EQ(ok, 2 * 4 * 100);
}

// A reply trickling when the trickle ends goes out whole at once: the exchange ends well
// within its deadline, which the trickle alone would take ages to reach.
TEST(PosSimulatorTrickle, EndingTheTrickleSendsTheRestOfAReplyWhole) {
  SimOptions o;
  o.password = "k";
  PosSimulator sim(o, [](const std::string&) {
    return "<Velk7QueryResult Status=\"Ok\" Text=\"" + std::string(400, 'y') + "\"/>";
  });
  std::string error;
  ASSERT_TRUE(sim.Start(&error)) << error;
  // At this trickle rate the reply of over 400 bytes could not finish within the 120 s deadlines
  // set below.
  sim.SetTrickle(std::chrono::milliseconds(60000));
  Velk7Transport transport(TransportOptions{.reply_timeout_ms = 120000,
                                            .exchange_timeout_ms = 120000,
                                            .handshake_timeout_ms = 5000,
                                            .close_timeout_ms = 500});
  transport.SetTransportKey("k");
  bool ok = false;
  std::string reply;
  std::thread exchange([&] {
    tHeapMemStream out;
    uint32_t n = 0;
    std::string e;
    ok = transport.ExchangeRequest(0xC2, 1, sim.address(), "", "<Velk7Query/>", n, out, &e, 65536,
                                   XorCipher, XorCipher);
    reply = std::string(out.view());
  });
  // Polls for up to 250 × 20 ms = 5 s until the simulator has taken the request, so the trickle is
  // already under way when it is ended.
  for (int i = 0; i < 250 && sim.Requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(sim.Requests().size(), 1u);
  // A trickle of zero ends it; the exchange can then finish only if the remaining bytes are sent
  // together.
  sim.SetTrickle(std::chrono::milliseconds(0));
  exchange.join();
  EXPECT_TRUE(ok);
  EXPECT_NE(reply.find(std::string(400, 'y')), std::string::npos);
}

}  // namespace
}  // namespace dinerva
