#include "common/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace dinerva {
namespace {

// Owns one iconv descriptor.
class IconvHandle {
 public:
  IconvHandle(const char* from, const char* to) : cd_(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (ok()) iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
size_t Utf8SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string ConvertCodePage(std::string_view text, const char* from, const char* to) {
  if (IsAscii(text)) return std::string(text);
  IconvHandle cd(from, to);
  if (!cd.ok()) return std::string(text);
  const bool from_utf8 = strcasecmp(from, "UTF-8") == 0;

  std::string out;
  out.resize(text.size() * 4 + 16);
  char* in_ptr = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  while (in_left > 0) {
    size_t rc = iconv(cd.get(), &in_ptr, &in_left, &out_ptr, &out_left);
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      size_t used = out.size() - out_left;
      out.resize(out.size() * 2);
      out_ptr = out.data() + used;
      out_left = out.size() - used;
      continue;
    }
    // EILSEQ or EINVAL: replace one input character by "?" and go on.
    size_t skip = from_utf8 ? Utf8SequenceLength(static_cast<unsigned char>(*in_ptr)) : 1;
    if (skip > in_left) skip = in_left;
    in_ptr += skip;
    in_left -= skip;
    if (out_left == 0) {
      size_t used = out.size();
      out.resize(out.size() * 2);
      out_ptr = out.data() + used;
      out_left = out.size() - used;
    }
    *out_ptr++ = '?';
    --out_left;
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace dinerva
