// Figures of the central-server exchange, each beside its anchor measured in the same run:
//   - LZ compress / decompress of a 10 MB generated reference reply, file to file, next to
//     `compress -b12 -c` / `uncompress -c` (Debian ncompress) on the same file: both read
//     the file from the page cache with read() and write their output to a file in the
//     same folder with write(); the tools' figures include their process start (~1 ms);
//   - the ciphers (XorCipher, ChainEncode, ChainDecode) on a 16 MB buffer next to memcpy
//     and the plain serial generator loop (state = state * a + 1; byte ^= top byte);
//   - exchanges per second against the POS simulator on loopback.
// Every figure checks its output: LZ round trips byte for byte (ours and the anchor's),
// the ciphers equal a plain serial rendering of their definitions and decode what they
// encode. Rounds alternate between anchor and ours; the table gives median and spread.
// Usage: bench_velk7_codecs [rounds, default 5]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "common/file_util.h"
#include "possim/pos_simulator.h"
#include "velk7/crypt.h"
#include "velk7/lz.h"
#include "velk7/stream.h"
#include "velk7/transport.h"

namespace {

using namespace dinerva;

int g_rounds = 5;

// A reference reply like the menu items list, about `size` bytes.
std::string ReferenceReply(size_t size) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7QueryResult Status=\"Ok\">"
      "<Velk7Reference><Items>";
  unsigned seed = 12345;
  auto rnd = [&] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7FFF; };
  const char* names[] = {"\xD0\xA1\xD0\xB0\xD0\xBB\xD0\xB0\xD1\x82", "Steak",      "Soup",  "Wine",
                         "\xD0\x9C\xD0\xBE\xD1\x80\xD1\x81",         "Cheesecake", "Salmon"};
  for (int i = 0; s.size() < size; ++i) {
    s += "<Item Ident=\"" + std::to_string(1000 + i) + "\" Code=\"" + std::to_string(rnd()) +
         "\" SaleObjectType=\"" + std::to_string(rnd() % 3) + "\" genname0419=\"" +
         names[rnd() % 7] + " " + std::to_string(rnd() % 100) + "\" genname0409=\"" +
         names[rnd() % 7] + "\" ModiScheme=\"" + std::to_string(700 + rnd() % 5) +
         "\" LargeImagePath=\"img" + std::to_string(rnd()) + ".jpg\"/>";
  }
  return s + "</Items></Velk7Reference></Velk7QueryResult>";
}

std::string Read(const std::string& file) {
  std::optional<std::string> bytes = ReadWholeFile(file);
  bench::Check(bytes.has_value(), "cannot read " + file);
  return *bytes;
}

// A file read or written with plain read() and write() calls, as the anchor tools do.
class FileStream : public Stream {
 public:
  FileStream(const std::string& file, bool write)
      : fd_(::open(file.c_str(), write ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY, 0600)) {
    bench::Check(fd_ >= 0, "cannot open " + file);
  }
  ~FileStream() override { ::close(fd_); }
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  int64_t Read(void* buffer, int64_t count) override {
    const ssize_t n = ::read(fd_, buffer, static_cast<size_t>(count));
    bench::Check(n >= 0, "read failed");
    return n;
  }
  int64_t Write(const void* buffer, int64_t count) override {
    const char* p = static_cast<const char*>(buffer);
    int64_t done = 0;
    while (done < count) {
      const ssize_t n = ::write(fd_, p + done, static_cast<size_t>(count - done));
      if (n <= 0) break;
      done += n;
    }
    return done;
  }
  int64_t Seek(int64_t offset, SeekOrigin origin) override {
    const int whence = origin == SeekOrigin::kBegin     ? SEEK_SET
                       : origin == SeekOrigin::kCurrent ? SEEK_CUR
                                                        : SEEK_END;
    return ::lseek(fd_, offset, whence);
  }
  void SetSize(int64_t size) override { bench::Check(::ftruncate(fd_, size) == 0, "truncate"); }
  const char* ClassName() const override { return "FileStream"; }

 private:
  int fd_;
};

void Shell(const std::string& command) {
  bench::Check(std::system(command.c_str()) == 0, "command failed: " + command);
}

void LzFigures() {
  bench::Check(std::system("command -v compress >/dev/null 2>&1") == 0,
               "compress is not installed (Debian package ncompress)");
  bench::TempDir dir("dinerva_bench_lz");
  const std::string reply = ReferenceReply(10 * 1000 * 1000);
  const std::string file = (dir.path() / "reply.xml").string();
  const std::string ours_packed = (dir.path() / "reply.lz").string();
  const std::string ours_back = (dir.path() / "reply.lz.xml").string();
  const std::string z = file + ".Z";
  const std::string z_back = (dir.path() / "reply.Z.xml").string();
  WriteWholeFile(file, reply);

  // File to file on both sides: read from the page cache, coded, written to a new file.
  auto ours_pack = [&] {
    FileStream in(file, false), out(ours_packed, true);
    bench::Check(LZCompress(in, out) == kLZOk, "LZCompress failed");
  };
  auto ours_unpack = [&] {
    FileStream in(ours_packed, false), out(ours_back, true);
    bench::Check(LZDecompress(in, out) == kLZOk, "LZDecompress failed");
  };
  auto tool_pack = [&] { Shell("compress -b12 -c '" + file + "' > '" + z + "'"); };
  auto tool_unpack = [&] { Shell("uncompress -c '" + z + "' > '" + z_back + "'"); };
  const auto [tc, oc] = bench::Interleaved(g_rounds, tool_pack, ours_pack);
  const auto [td, od] = bench::Interleaved(g_rounds, tool_unpack, ours_unpack);
  bench::Check(Read(ours_back) == reply, "LZ round trip differs from the input");
  bench::Check(Read(z_back) == reply, "compress/uncompress round trip differs");

  const double n = static_cast<double>(reply.size());
  const double packed = static_cast<double>(std::filesystem::file_size(ours_packed));
  const double zsize = static_cast<double>(std::filesystem::file_size(z));
  std::printf("LZ on a %.1f MB reference reply: ours %.1f%%, compress -b12 %.1f%% of the input\n",
              n / 1e6, 100 * packed / n, 100 * zsize / n);
  const double rc = tc.median() / oc.median(), rd = td.median() / od.median();
  bench::Row("LZCompress 10 MB reply, file to file", "compress -b12 " + bench::Rate(n, tc),
             bench::Rate(n, oc), bench::Fixed(rc, 2) + " (compress / ours, times)", ">= 1.0x",
             rc >= 1.0);
  bench::Row("LZDecompress 10 MB reply, file to file", "uncompress " + bench::Rate(n, td),
             bench::Rate(n, od), bench::Fixed(rd, 2) + " (uncompress / ours, times)", ">= 1.0x",
             rd >= 1.0);
}

// The ciphers as defined, one byte at a time: what the fast versions must equal.
void SerialXor(uint8_t* b, uint32_t count, std::string_view key, uint32_t seed) {
  const PreparedKey pk = PrepareKey(key);
  uint32_t s = count + pk.K + seed;
  for (uint32_t i = 0; i < count; ++i) {
    s = s * kRandomMultiplier + 1;
    b[i] ^= static_cast<uint8_t>(s >> 24) ^ pk.k[i % pk.period()];
  }
}

void SerialChainEncode(uint8_t* b, uint32_t count, std::string_view key, uint32_t seed) {
  const PreparedKey pk = PrepareKey(key, true);
  uint32_t s = pk.K ^ count ^ seed;
  for (uint32_t i = 0; i < count; ++i) {
    s = s * kRandomMultiplier + 1;
    const uint8_t c = b[i] ^ static_cast<uint8_t>(s >> 24) ^ pk.k[i % pk.period()];
    b[i] = c;
    s ^= c;
  }
  s = pk.K ^ seed;
  for (uint32_t i = count; i-- > 0;) {
    s = s * kRandomMultiplier + 1;
    const uint8_t c = b[i] ^ static_cast<uint8_t>(s >> 24) ^ pk.k[i % pk.period()];
    b[i] = c;
    s ^= c;
  }
}

void CheckCiphers(const std::vector<uint8_t>& plain) {
  const std::string keys[] = {"restaurant transport key", "k", std::string(300, 'x')};
  for (const std::string& key : keys) {
    for (uint32_t count : {0u, 1u, 7u, 33u, 1000u, static_cast<uint32_t>(plain.size())}) {
      std::vector<uint8_t> want(plain.begin(), plain.begin() + count), got = want;
      SerialXor(want.data(), count, key, 7);
      XorCipher(got.data(), count, key, 7);
      bench::Check(got == want, "XorCipher differs from its definition");
      want.assign(plain.begin(), plain.begin() + count);
      got = want;
      SerialChainEncode(want.data(), count, key, 7);
      ChainEncode(got.data(), count, key, 7);
      bench::Check(got == want, "ChainEncode differs from its definition");
      ChainDecode(got.data(), count, key, 7);
      bench::Check(std::equal(got.begin(), got.end(), plain.begin()),
                   "ChainDecode does not restore what ChainEncode enciphered");
    }
  }
}

void CipherFigures() {
  const size_t n = 16u << 20;
  std::vector<uint8_t> buf(n), copy(n), plain(n);
  for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  CheckCiphers(std::vector<uint8_t>(plain.begin(), plain.begin() + (1 << 20)));
  buf = plain;
  const std::string key = "restaurant transport key";
  const uint32_t count = static_cast<uint32_t>(n);
  // The anchors: memcpy, and the generator alone, serially, one byte at a time.
  const bench::Timing mc =
      bench::Rounds(g_rounds, [&] { std::memcpy(copy.data(), buf.data(), n); });
  const bench::Timing lcg = bench::Rounds(g_rounds, [&] {
    uint32_t s = count + 7;
    uint8_t* b = buf.data();
    for (uint32_t i = 0; i < count; ++i) {
      s = s * kRandomMultiplier + 1;
      b[i] ^= static_cast<uint8_t>(s >> 24);
    }
  });
  // The anchor loop changed the buffer (the warm-up and g_rounds times): start again from the
  // plain bytes.
  buf = plain;
  const bench::Timing xr = bench::Rounds(g_rounds, [&] { XorCipher(buf.data(), count, key, 7); });
  // XorCipher is its own inverse and ran g_rounds + 1 times: once more when that is odd.
  if ((g_rounds + 1) % 2 == 1) XorCipher(buf.data(), count, key, 7);
  bench::Check(buf == plain, "the XorCipher rounds did not restore the buffer");
  // Encode and decode alternate, so each round leaves the buffer as it found it.
  const auto [ce, cd] = bench::Interleaved(
      g_rounds, [&] { ChainEncode(buf.data(), count, key, 7); },
      [&] { ChainDecode(buf.data(), count, key, 7); });
  bench::Check(buf == plain, "the ChainEncode and ChainDecode rounds did not restore the buffer");

  const double bytes = static_cast<double>(n);
  const std::string lcg_anchor = "serial generator loop " + bench::Rate(bytes, lcg);
  std::printf("Ciphers on a %zu MB buffer; memcpy %s\n", n >> 20, bench::Rate(bytes, mc).c_str());
  auto row = [&](const char* work, const bench::Timing& t, const char* goal, double goal_mbps) {
    const double mbps = bytes / t.median() / 1e6;
    bench::Row(work, lcg_anchor, bench::Rate(bytes, t),
               bench::Fixed(lcg.median() / t.median(), 2) + " (generator loop / ours, times)", goal,
               mbps >= goal_mbps);
  };
  row("XorCipher 16 MB", xr, ">= 1000 MB/s", 1000);
  row("ChainEncode 16 MB", ce, ">= 500 MB/s", 500);
  row("ChainDecode 16 MB", cd, ">= 500 MB/s", 500);
}

void ExchangeFigures() {
  SimOptions o;
  o.password = "demo";
  const std::string reply =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7QueryResult "
      "Status=\"Ok\"><Waiters><Waiter ID=\"9001\"/></Waiters>"
      "</Velk7QueryResult>";
  PosSimulator sim(o, [&](const std::string&) { return reply; });
  std::string error;
  bench::Check(sim.Start(&error), "simulator: " + error);
  const std::string request =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetWaiterList\" "
      "TableCode=\"3\" RegisteredOnly=\"1\"/></Velk7Query>";
  Velk7Transport transport;
  transport.SetTransportKey("demo");
  auto one = [&]() {
    tHeapMemStream out;
    uint32_t number = 0;
    bench::Check(transport.ExchangeRequest(0x42, 1, sim.address(), "", request, number, out, &error,
                                           65536, ChainEncode, ChainDecode),
                 "exchange failed: " + error);
    bench::Check(out.view().find("Waiter ID=\"9001\"") != std::string_view::npos,
                 "exchange returned another reply");
  };
  constexpr int kPerRound = 200;
  const auto [fresh, cached] = bench::Interleaved(
      g_rounds,
      [&] {
        for (int i = 0; i < kPerRound; ++i) {
          one();
          transport.CloseAllConnections();
        }
      },
      [&] {
        for (int i = 0; i < kPerRound; ++i) one();
      });
  sim.Stop();
  auto rate = [&](const bench::Timing& t) {
    return bench::Fixed(kPerRound / t.median(), 0) + "/s ±" + bench::Fixed(100 * t.spread(), 0) +
           "%";
  };
  bench::Row("exchange with the POS simulator, cached connection",
             "new connection each " + rate(fresh), rate(cached),
             bench::Fixed(fresh.median() / cached.median(), 2) + " (new / cached, times)",
             "(figure)", bench::kNotJudged);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_rounds = std::atoi(argv[1]);
  if (g_rounds < 1) g_rounds = 5;
  return bench::Main([] {
    LzFigures();
    CipherFigures();
    ExchangeFigures();
  });
}
