/*
 * Writes and reads the subset of the ZIP format laid out in the header, with zlib for CRC-32 and
 * raw deflate. ZStream ties each zlib stream to a scope, and RawDeflate, RawInflate and Crc32
 * break their work into pieces under 2^30 bytes. CompressForZip turns a file into the method, CRC
 * and bytes that ZipWriter::Add takes. Add sends a local header and the data to the sink and keeps
 * a Written record with the offset that Emit counted, so Finish must be called once, after the
 * last Add, to write the central directory and end record from those records. ReadZipArchive works
 * back from the end record, checks each central header against its local header, then inflates the
 * data and checks its CRC.
 */
#include "common/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <limits>

namespace dinerva {
namespace {

// The largest piece handed to zlib in one call (its lengths are `uInt`).
constexpr size_t kZlibChunk = size_t{1} << 30;

// A z_stream set up for raw deflate (level 9) or raw inflate, ended when it goes.
class ZStream {
 public:
  enum Mode { kDeflate, kInflate };
  // A negative window-bits value selects raw deflate, with no zlib header and no Adler-32 trailer.
  // If the constructor throws, the destructor does not run, so no End call is made for a stream
  // that never started.
  explicit ZStream(Mode mode) : mode_(mode) {
    int rc = mode == kDeflate ? deflateInit2(&s_, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY)
                              : inflateInit2(&s_, -MAX_WBITS);
    if (rc != Z_OK) throw ZipError(std::string("zlib init: ") + (s_.msg ? s_.msg : "failed"));
  }
  // deflateEnd or inflateEnd is chosen by mode_, because each End call must match the Init that
  // set up the stream.
  ~ZStream() {
    if (mode_ == kDeflate) {
      deflateEnd(&s_);
    } else {
      inflateEnd(&s_);
    }
  }
  // Copying is deleted so that two destructors can never end the same zlib state.
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;
  z_stream* get() { return &s_; }

 private:
  Mode mode_;
  z_stream s_{};
};

// Writes the value little-endian and keeps only its low 16 bits; for example, 0x0800 becomes the
// bytes 00 08.
void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
// Writes the low half first, so 0x04034B50 becomes 50 4B 03 04.
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
// The caller must keep at + 1 inside `in`; ReadZipArchive checks each record's bounds before it
// reads it.
uint16_t Get16(std::string_view in, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(in[at]) |
                               static_cast<unsigned char>(in[at + 1]) << 8);
}
uint32_t Get32(std::string_view in, size_t at) {
  return Get16(in, at) | static_cast<uint32_t>(Get16(in, at + 2)) << 16;
}

// The result decides whether PutCommonFields sets flag bit 11.
bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The lead byte gives the sequence length and its payload bits, and each following byte must be
// 10xxxxxx. The decoded value must not be overlong, above 0x10FFFF or a surrogate. For example, C0
// 80 decodes to 0, which is below kMin[2] = 0x80 and so is refused.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut short at the end of the string is refused.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // The table is indexed by sequence length, so entries 0 and 1 are never used as real bounds.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The fields the local header and the central header share, from "version needed" on.
void PutCommonFields(std::string& out, const ZipEntryInfo& e, uint32_t compressed_size) {
  // These fields have the same order in both headers: they start at offset 4 in a local header and
  // at offset 6 in a central header.
  Put16(out, zip::kVersion);
  Put16(out, IsAscii(e.name) ? 0 : zip::kFlagUtf8Name);
  Put16(out, e.method);
  Put16(out, e.modified.time);
  Put16(out, e.modified.date);
  Put32(out, e.crc32);
  Put32(out, compressed_size);
  Put32(out, e.uncompressed_size);
  // The length fits in 16 bits because Add has already refused names longer than 0xFFFF bytes.
  Put16(out, static_cast<uint32_t>(e.name.size()));
  Put16(out, 0);  // extra field length
}

}  // namespace

uint32_t Crc32(std::string_view bytes) {
  // crc32(0, Z_NULL, 0) gives zlib's starting value, so empty input returns 0. That matches the
  // CRC of 0 that an empty stored entry carries.
  uLong crc = crc32(0L, Z_NULL, 0);
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), kZlibChunk);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

// The output starts at deflateBound's size, so in most cases a single deflate call is enough.
// Input is fed in pieces that fit zlib's uInt lengths, and Z_FINISH is passed only with the last
// piece.
std::string RawDeflate(std::string_view bytes) {
  ZStream z(ZStream::kDeflate);
  z_stream* s = z.get();
  std::string out;
  out.resize(deflateBound(s, static_cast<uLong>(bytes.size())));
  s->next_out = reinterpret_cast<Bytef*>(out.data());
  size_t consumed = 0;
  for (;;) {
    size_t in = std::min(bytes.size() - consumed, kZlibChunk);
    s->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + consumed));
    s->avail_in = static_cast<uInt>(in);
    bool last = consumed + in == bytes.size();
    size_t produced = static_cast<size_t>(s->next_out - reinterpret_cast<Bytef*>(out.data()));
    // When fewer than 64 bytes of room are left, the buffer doubles. next_out is then set again
    // because the resize may have moved the string's storage.
    if (out.size() - produced < 64) {
      out.resize(out.size() * 2 + 64);
      s->next_out = reinterpret_cast<Bytef*>(out.data()) + produced;
    }
    s->avail_out = static_cast<uInt>(std::min(out.size() - produced, kZlibChunk));
    int rc = deflate(s, last ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only means that no progress was possible in this call, so the loop goes on,
    // growing the buffer on the next round.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      throw ZipError(std::string("deflate: ") + (s->msg ? s->msg : "failed"));
    }
    // Only the input that deflate took is counted; whatever is left is offered again on the next
    // round.
    consumed += in - s->avail_in;
  }
  // The buffer is cut down to the bytes actually produced.
  out.resize(static_cast<size_t>(s->next_out - reinterpret_cast<Bytef*>(out.data())));
  return out;
}

std::string RawInflate(std::string_view compressed, size_t size) {
  // Keeping both lengths under 2^30 lets a single inflate call with uInt lengths handle the whole
  // stream.
  if (compressed.size() >= kZlibChunk || size >= kZlibChunk) {
    throw ZipError("inflate: entry too large");
  }
  // Deflate cannot expand more than about 1032 to 1; a larger claim is not worth a buffer.
  if (size > compressed.size() * 1032 + 1024) throw ZipError("inflate: size implausibly large");
  ZStream z(ZStream::kInflate);
  z_stream* s = z.get();
  std::string out(size + 1, '\0');  // one spare byte shows an overlong stream
  s->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  s->avail_in = static_cast<uInt>(compressed.size());
  s->next_out = reinterpret_cast<Bytef*>(out.data());
  s->avail_out = static_cast<uInt>(out.size());
  // If the stream needs more than size + 1 bytes, inflate stops short of Z_STREAM_END and the
  // check below throws. If it needs exactly size + 1 bytes, the total_out check catches it.
  int rc = inflate(s, Z_FINISH);
  if (rc != Z_STREAM_END) {
    throw ZipError(std::string("inflate: ") +
                   (s->msg ? s->msg : "stream incomplete or longer than its size"));
  }
  if (s->total_out != size) throw ZipError("inflate: data size differs from the recorded size");
  // The stream has to use up all of `compressed`; extra bytes after its end are refused.
  if (s->avail_in != 0) throw ZipError("inflate: bytes after the end of the deflate stream");
  out.resize(size);
  return out;
}

DosDateTime ToDosDateTime(std::time_t t) {
  std::tm tm{};
  // A failed conversion, or a year before 1980, gives time 0 and date 1 << 5 | 1, which is month
  // 1, day 1 of year offset 0.
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) return {0, (0 << 9) | (1 << 5) | 1};
  // tm_year counts from 1900, so a value above 207 means a year after 2107. Such times are clamped
  // to the latest value the format holds.
  if (tm.tm_year > 207) {
    return {static_cast<uint16_t>(23 << 11 | 59 << 5 | 29),
            static_cast<uint16_t>(127 << 9 | 12 << 5 | 31)};
  }
  // The seconds are halved: for example, 14:30:45 gives 14 << 11 | 30 << 5 | 22 = 29654.
  int sec = std::min(tm.tm_sec, 59);  // a leap second has no place in 2-second steps
  return {static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | sec / 2),
          static_cast<uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday)};
}

bool IsStorableZipName(std::string_view name) {
  // NUL is checked on its own because IsValidUtf8 accepts 0x00 as a one-byte character.
  return !name.empty() && name.size() <= 0xFFFF && name.find('\0') == std::string_view::npos &&
         IsValidUtf8(name);
}

ZipData CompressForZip(std::string_view content, uint32_t crc32) {
  // The size is checked before the cast below, so it cannot wrap.
  if (content.size() > std::numeric_limits<uint32_t>::max()) {
    throw ZipError("zip entry is 4 GiB or larger");
  }
  ZipData d;
  d.uncompressed_size = static_cast<uint32_t>(content.size());
  // Empty content keeps method 0 with CRC 0 and no data, whatever `crc32` was passed in.
  if (!content.empty()) {
    d.method = zip::kMethodDeflate;
    d.crc32 = crc32;
    d.data = RawDeflate(content);
  }
  return d;
}

// offset_ counts every byte that has reached the sink, and that count gives each local header
// offset and the directory offset. If the sink throws, offset_ is not advanced.
void ZipWriter::Emit(std::string_view bytes) {
  sink_(bytes);
  offset_ += bytes.size();
}

void ZipWriter::Add(const ZipEntryInfo& info, std::string_view data) {
  // All checks run before any byte is emitted, so a refused entry leaves the archive as it was.
  if (!IsStorableZipName(info.name)) {
    throw ZipError("zip entry name is empty, too long or not UTF-8: " + info.name);
  }
  // The entry-count fields are 16 bits wide, so at most 65535 entries are allowed.
  if (written_.size() >= zip::kMaxEntries) throw ZipError("zip archive: too many entries");
  if (data.size() > std::numeric_limits<uint32_t>::max() ||
      offset_ > std::numeric_limits<uint32_t>::max()) {
    throw ZipError("zip archive: 4 GiB or larger at " + info.name);
  }
  // The data is written as it is given, so its length is the compressed size. The offset is the
  // current offset_, which was checked above to fit in 32 bits.
  Written w{info, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(offset_)};
  std::string header;
  header.reserve(zip::kLocalHeaderSize + info.name.size());
  Put32(header, zip::kLocalHeaderSignature);
  PutCommonFields(header, w.info, w.compressed_size);
  header += info.name;
  Emit(header);
  Emit(data);
  // The record is kept only after both Emits succeed, so an entry whose write threw never appears
  // in the directory.
  written_.push_back(std::move(w));
}

void ZipWriter::Finish() {
  // The directory starts right after the last entry's data.
  const uint64_t directory_offset = offset_;
  std::string dir;
  for (const Written& w : written_) {
    Put32(dir, zip::kCentralHeaderSignature);
    Put16(dir, zip::kVersion);  // made by: host system 0
    PutCommonFields(dir, w.info, w.compressed_size);
    Put16(dir, 0);  // comment length
    Put16(dir, 0);  // disk number start
    Put16(dir, 0);  // internal attributes
    Put32(dir, w.info.external_attributes);
    Put32(dir, w.offset);
    dir += w.info.name;
  }
  // The check runs before anything of the directory is emitted.
  if (directory_offset + dir.size() > std::numeric_limits<uint32_t>::max()) {
    throw ZipError("zip archive: 4 GiB or larger");
  }
  // The size is taken before the end record is appended, so it does not include the 22-byte
  // record.
  const size_t directory_size = dir.size();
  Put32(dir, zip::kEndRecordSignature);
  // Disk numbers are 0 because the archive is always a single disk, so the two entry counts below
  // are equal.
  Put16(dir, 0);
  Put16(dir, 0);
  Put16(dir, static_cast<uint32_t>(written_.size()));
  Put16(dir, static_cast<uint32_t>(written_.size()));
  Put32(dir, static_cast<uint32_t>(directory_size));
  Put32(dir, static_cast<uint32_t>(directory_offset));
  Put16(dir, 0);
  Emit(dir);
}

std::string MakeZipArchive(const std::vector<std::pair<std::string, std::string>>& files,
                           DosDateTime modified) {
  std::string out;
  // The sink appends to `out`, which it captures by reference; the writer does not outlive this
  // function.
  ZipWriter writer([&out](std::string_view bytes) { out += bytes; });
  for (const auto& [name, content] : files) {
    // The CRC is taken over the uncompressed content. An empty file becomes a stored entry with
    // CRC 0.
    ZipData d = CompressForZip(content, Crc32(content));
    writer.Add({name, d.method, modified, d.crc32, d.uncompressed_size, zip::kAttributeArchive},
               d.data);
  }
  writer.Finish();
  return out;
}

std::vector<ZipReadEntry> ReadZipArchive(std::string_view archive) {
  // The end record must take up exactly the last 22 bytes. No comment is allowed, so there is no
  // backward search for the signature.
  if (archive.size() < zip::kEndRecordSize) throw ZipError("zip: shorter than an end record");
  const size_t end = archive.size() - zip::kEndRecordSize;
  if (Get32(archive, end) != zip::kEndRecordSignature) {
    throw ZipError("zip: no end record at the end of the archive");
  }
  if (Get16(archive, end + 4) != 0 || Get16(archive, end + 6) != 0) {
    throw ZipError("zip: end record names another disk");
  }
  const uint16_t count = Get16(archive, end + 8);
  if (Get16(archive, end + 10) != count) throw ZipError("zip: end record entry counts differ");
  const uint64_t dir_size = Get32(archive, end + 12);
  const uint64_t dir_offset = Get32(archive, end + 16);
  if (Get16(archive, end + 20) != 0) throw ZipError("zip: end record has a comment");
  // The offset and size are 32-bit values held in uint64_t, so their sum cannot wrap.
  if (dir_offset + dir_size != end) {
    throw ZipError("zip: central directory does not end at the end record");
  }
  std::vector<ZipReadEntry> entries;
  size_t at = static_cast<size_t>(dir_offset);
  for (uint16_t i = 0; i < count; ++i) {
    const std::string where = "zip: central header " + std::to_string(i);
    if (at + zip::kCentralHeaderSize > end) throw ZipError(where + ": beyond the directory");
    if (Get32(archive, at) != zip::kCentralHeaderSignature) throw ZipError(where + ": signature");
    ZipReadEntry e;
    e.flags = Get16(archive, at + 8);
    e.method = Get16(archive, at + 10);
    e.modified = {Get16(archive, at + 12), Get16(archive, at + 14)};
    e.crc32 = Get32(archive, at + 16);
    e.compressed_size = Get32(archive, at + 20);
    const uint32_t size = Get32(archive, at + 24);
    const size_t name_len = Get16(archive, at + 28);
    const size_t extra_len = Get16(archive, at + 30);
    const size_t comment_len = Get16(archive, at + 32);
    e.external_attributes = Get32(archive, at + 38);
    e.local_header_offset = Get32(archive, at + 42);
    // The next header starts after this header's name, extra field and comment, and it must still
    // lie inside the directory.
    const size_t next = at + zip::kCentralHeaderSize + name_len + extra_len + comment_len;
    if (next > end) throw ZipError(where + ": beyond the directory");
    e.name = std::string(archive.substr(at + zip::kCentralHeaderSize, name_len));
    at = next;

    const size_t local = e.local_header_offset;
    const std::string entry = "zip: entry " + e.name;
    // The whole local header must lie before the central directory; the || keeps the signature
    // read inside those bounds.
    if (local + zip::kLocalHeaderSize > dir_offset ||
        Get32(archive, local) != zip::kLocalHeaderSignature) {
      throw ZipError(entry + ": no local header at its offset");
    }
    // Each local field is compared with its central copy at the local offsets 6 to 26.
    if (Get16(archive, local + 6) != e.flags || Get16(archive, local + 8) != e.method ||
        Get16(archive, local + 10) != e.modified.time ||
        Get16(archive, local + 12) != e.modified.date || Get32(archive, local + 14) != e.crc32 ||
        Get32(archive, local + 18) != e.compressed_size || Get32(archive, local + 22) != size ||
        Get16(archive, local + 26) != name_len) {
      throw ZipError(entry + ": local header differs from the central header");
    }
    // The local extra length is read on its own, since it may differ from the central one.
    const size_t data_at = local + zip::kLocalHeaderSize + name_len + Get16(archive, local + 28);
    // Written as a subtraction, after checking data_at <= dir_offset, so the test cannot overflow.
    if (data_at > dir_offset || e.compressed_size > dir_offset - data_at ||
        archive.substr(local + zip::kLocalHeaderSize, name_len) != e.name) {
      throw ZipError(entry + ": data or name beyond its place");
    }
    std::string_view data = archive.substr(data_at, e.compressed_size);
    if (e.method == zip::kMethodStored) {
      if (data.size() != size) throw ZipError(entry + ": stored sizes differ");
      e.content = std::string(data);
    } else if (e.method == zip::kMethodDeflate) {
      // The error is thrown again with the entry's name put in front.
      try {
        e.content = RawInflate(data, size);
      } catch (const ZipError& err) {
        throw ZipError(entry + ": " + err.what());
      }
    } else {
      throw ZipError(entry + ": unknown method " + std::to_string(e.method));
    }
    // The CRC is checked on the content as stored or as inflated.
    if (Crc32(e.content) != e.crc32) throw ZipError(entry + ": CRC-32 mismatch");
    entries.push_back(std::move(e));
  }
  // The headers' own lengths must add up to exactly the directory size given in the end record.
  if (at != end) throw ZipError("zip: central directory size differs from its headers");
  return entries;
}

}  // namespace dinerva
