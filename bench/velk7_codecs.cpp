// Figures of the central-server exchange, each beside its anchor, in one run:
//   - LZ compress / decompress MB/s on a 10 MB generated reference reply, next to the
//     classic `compress -b12` (ncompress) on the same file;
//   - cipher throughput (XorCipher, tDecodeStream, ChainEncode, ChainDecode) next to a
//     plain byte-by-byte generator loop and memcpy over the same buffer;
//   - exchanges per second against the POS simulator on loopback, on a cached connection
//     and with a new connection each time.
// Usage: bench_velk7_codecs [seconds per figure, default 1]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "possim/pos_simulator.h"
#include "velk7/crypt.h"
#include "velk7/lz.h"
#include "velk7/stream.h"
#include "velk7/transport.h"

namespace {

using namespace dinerva;
using Clock = std::chrono::steady_clock;

double g_min_seconds = 1.0;

// Runs `fn` repeatedly for at least g_min_seconds; the best seconds per run.
double BestSeconds(const std::function<void()>& fn) {
  double best = 1e30;
  const auto until = Clock::now() + std::chrono::duration<double>(g_min_seconds);
  int runs = 0;
  do {
    const auto t0 = Clock::now();
    fn();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s < best) best = s;
    ++runs;
  } while (Clock::now() < until || runs < 3);
  return best;
}

double MBps(size_t bytes, double seconds) { return bytes / seconds / 1e6; }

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

std::string Compress(const std::string& in) {
  tHeapMemStream src, dst;
  src.WriteAll(in);
  src.Seek(0, SeekOrigin::kBegin);
  LZCompress(src, dst);
  return std::string(dst.view());
}

void LzFigures() {
  const std::string reply = ReferenceReply(10 * 1000 * 1000);
  const std::string packed = Compress(reply);
  std::string back;
  {
    tHeapMemStream src, dst;
    src.WriteAll(packed);
    src.Seek(0, SeekOrigin::kBegin);
    LZDecompress(src, dst);
    back = std::string(dst.view());
  }
  if (back != reply) {
    std::printf("LZ round trip FAILED\n");
    std::exit(1);
  }
  const double c = BestSeconds([&] { Compress(reply); });
  const double d = BestSeconds([&] {
    tHeapMemStream src, dst;
    src.WriteAll(packed);
    src.Seek(0, SeekOrigin::kBegin);
    LZDecompress(src, dst);
  });
  std::printf("LZ on a %.1f MB reference reply (compressed to %.1f%%):\n", reply.size() / 1e6,
              100.0 * packed.size() / reply.size());
  std::printf("  LZCompress            %8.1f MB/s\n", MBps(reply.size(), c));
  std::printf("  LZDecompress          %8.1f MB/s\n", MBps(reply.size(), d));

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("velk7_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "reply.xml").string();
  WriteWholeFile(file, reply);
  if (std::system("command -v compress >/dev/null 2>&1") != 0) {
    std::printf("  compress -b12         not installed (Debian package ncompress)\n");
  } else {
    const std::string z = file + ".Z";
    const std::string pack = "compress -b12 -c '" + file + "' > '" + z + "'";
    const std::string unpack = "compress -d -c '" + z + "' > /dev/null";
    const double cc = BestSeconds([&] {
      if (std::system(pack.c_str()) != 0) std::printf("compress failed\n");
    });
    const double cd = BestSeconds([&] {
      if (std::system(unpack.c_str()) != 0) std::printf("compress -d failed\n");
    });
    std::printf("  compress -b12         %8.1f MB/s   (anchor; %.1f%%, process start included)\n",
                MBps(reply.size(), cc), 100.0 * std::filesystem::file_size(z) / reply.size());
    std::printf("  compress -b12 -d      %8.1f MB/s   (anchor)\n", MBps(reply.size(), cd));
  }
  std::filesystem::remove_all(dir);
}

void CipherFigures() {
  const size_t n = 16u << 20;
  std::vector<uint8_t> buf(n), copy(n);
  for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  const std::string key = "restaurant transport key";
  const uint32_t count = static_cast<uint32_t>(n);
  const double mc = BestSeconds([&] { std::memcpy(copy.data(), buf.data(), n); });
  const double serial = BestSeconds([&] {
    const PreparedKey pk = PrepareKey(key);
    uint32_t state = count + pk.K + 7;
    const uint32_t p = pk.period();
    uint8_t* b = buf.data();
    for (uint32_t i = 0; i < count; ++i) b[i] ^= NextRandom(256, state) ^ pk.k[i % p];
  });
  const double xr = BestSeconds([&] { XorCipher(buf.data(), count, key, 7); });
  const double ds = BestSeconds([&] {
    auto src = std::make_unique<tHeapMemStream>();
    src->Write(buf.data(), static_cast<int64_t>(n));
    tDecodeStream d(std::move(src), count, key, 7);
    while (d.Read(copy.data(), 65536) > 0) {
    }
  });
  const double ds_copy = BestSeconds([&] {
    auto src = std::make_unique<tHeapMemStream>();
    src->Write(buf.data(), static_cast<int64_t>(n));
    src->Seek(0, SeekOrigin::kBegin);
    while (src->Read(copy.data(), 65536) > 0) {
    }
  });
  const double ce = BestSeconds([&] { ChainEncode(buf.data(), count, key, 7); });
  const double cd = BestSeconds([&] { ChainDecode(buf.data(), count, key, 7); });
  std::printf("Ciphers on a %zu MB buffer:\n", n >> 20);
  std::printf("  memcpy                %8.1f MB/s   (anchor)\n", MBps(n, mc));
  std::printf("  byte-by-byte loop     %8.1f MB/s   (anchor: the generator one byte at a time)\n",
              MBps(n, serial));
  std::printf("  XorCipher             %8.1f MB/s   (%.1fx the byte loop)\n", MBps(n, xr),
              serial / xr);
  std::printf(
      "  tDecodeStream         %8.1f MB/s   (%.1fx the byte loop; the same read without "
      "deciphering: %.1f MB/s)\n",
      MBps(n, ds), serial / ds, MBps(n, ds_copy));
  std::printf("  ChainEncode           %8.1f MB/s\n", MBps(n, ce));
  std::printf("  ChainDecode           %8.1f MB/s\n", MBps(n, cd));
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
  if (!sim.Start(&error)) {
    std::printf("simulator: %s\n", error.c_str());
    return;
  }
  const std::string request =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Velk7Query><Velk7CMD CMD=\"GetWaiterList\" "
      "TableCode=\"3\" RegisteredOnly=\"1\"/></Velk7Query>";
  Velk7Transport transport;
  transport.SetTransportKey("demo");
  auto one = [&]() {
    tHeapMemStream out;
    uint32_t number = 0;
    if (!transport.ExchangeRequest(0x42, 1, sim.address(), "", request, number, out, &error, 65536,
                                   ChainEncode, ChainDecode)) {
      std::printf("exchange failed: %s\n", error.c_str());
      std::exit(1);
    }
  };
  auto rate = [&](bool reconnect) {
    int done = 0;
    const auto t0 = Clock::now();
    const auto until = t0 + std::chrono::duration<double>(g_min_seconds);
    while (Clock::now() < until || done < 20) {
      one();
      if (reconnect) transport.CloseAllConnections();
      ++done;
    }
    return done / std::chrono::duration<double>(Clock::now() - t0).count();
  };
  one();
  const double cached = rate(false);
  transport.CloseAllConnections();
  const double fresh = rate(true);
  std::printf("Exchanges of a small request with the POS simulator on loopback:\n");
  std::printf("  cached connection     %8.0f /s\n", cached);
  std::printf("  new connection each   %8.0f /s   (cached is %.1fx faster)\n", fresh,
              cached / fresh);
  sim.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_min_seconds = std::atof(argv[1]);
  if (g_min_seconds <= 0) g_min_seconds = 1;
  LzFigures();
  CipherFigures();
  ExchangeFigures();
  return 0;
}
