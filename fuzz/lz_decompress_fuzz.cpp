// Feeds arbitrary bytes to LZDecompress; compressed input that decodes is compressed again
// and must round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "velk7/lz.h"
#include "velk7/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dinerva;
  tHeapMemStream in, out;
  in.Write(data, static_cast<int64_t>(size));
  in.Seek(0, SeekOrigin::kBegin);
  const int r = LZDecompress(in, out);
  if (r != kLZOk && r != kLZCorrupt) std::abort();
  if (r == kLZOk && out.Size() < (1 << 22)) {
    tHeapMemStream packed, back;
    out.Seek(0, SeekOrigin::kBegin);
    if (LZCompress(out, packed) != kLZOk) std::abort();
    packed.Seek(0, SeekOrigin::kBegin);
    if (LZDecompress(packed, back) != kLZOk || back.view() != out.view()) std::abort();
  }
  return 0;
}
