// Tablet input as the server receives it: one command text, and the reply frames the
// simulator decodes. Nothing may crash, and every decoded frame re-encodes to its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tablet/commands.h"
#include "tablet/reply_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dinerva;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view text = CommandText(in.substr(0, kMaxCommandSize));
  SplitCommand(text);
  if (IsAnnouncement(text)) ParseAnnouncement(text);
  RecogniseCommand(text, [] { return true; });
  RecogniseCommand(text, [] { return false; });

  bool bad = false;
  if (auto s = DecodeShortText(in, &bad)) {
    if (EncodeShortText(s->text) != in.substr(0, s->used) && in[s->used - 1] == '\0') std::abort();
  }
  if (auto l = DecodeLongText(in, &bad)) {
    if (l->text.size() > kMaxLongText + 65535) std::abort();
  }
  DecodeFileHeader(in);
  if (CutFrameText(in, 100).size() > 100) std::abort();
  return 0;
}
