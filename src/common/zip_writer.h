// The ZIP container (PKWARE APPNOTE subset) that the menu archive is made of, written and
// read by this one codec.
//
// Layout, all integers little-endian, in file order:
//
//   For each entry, in the order of adding: a local file header, then the data.
//     off  size  field
//       0     4  signature 0x04034B50
//       4     2  version needed to extract: 20
//       6     2  general purpose flags: 0, or 0x0800 (bit 11) when the name is non-ASCII UTF-8
//       8     2  compression method: 8 (raw deflate) for a non-empty file, 0 (stored) if empty
//      10     2  last modification time, MS-DOS (local time, 2-second steps)
//      12     2  last modification date, MS-DOS
//      14     4  CRC-32 of the uncompressed data (0 for an empty file)
//      18     4  compressed size (0 for an empty file)
//      22     4  uncompressed size
//      26     2  file name length n
//      28     2  extra field length: 0
//      30     n  file name (bare name, no folder part)
//    30+n     .  data: a raw deflate stream (no zlib header, no Adler-32), level 9
//
//   Central directory: one header per entry, same order.
//       0     4  signature 0x02014B50
//       4     2  version made by: 20 (host system 0, MS-DOS)
//       6     2  version needed to extract: 20
//       8     2  general purpose flags: as in the local header
//      10    16  method, time, date, CRC-32, compressed and uncompressed size: as local
//      28     2  file name length n
//      30     2  extra field length: 0
//      32     2  file comment length: 0
//      34     2  disk number start: 0
//      36     2  internal file attributes: 0
//      38     4  external file attributes: MS-DOS attribute bits (0x20 archive, 0x01 read-only)
//      42     4  offset of the entry's local header
//      46     n  file name
//
//   End of central directory record, 22 bytes:
//       0     4  signature 0x06054B50
//       4     2  number of this disk: 0
//       6     2  disk where the central directory starts: 0
//       8     2  entries on this disk
//      10     2  entries in total
//      12     4  size of the central directory
//      16     4  offset of the central directory
//      20     2  comment length: 0 (no comment follows)
//
// No ZIP64: an entry or archive that does not fit these 16- and 32-bit fields is refused.
#ifndef DINERVA_COMMON_ZIP_WRITER_H_
#define DINERVA_COMMON_ZIP_WRITER_H_

#include <cstdint>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dinerva {

// A ZIP or deflate failure; what() names the operation and the entry or reason.
class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace zip {
inline constexpr uint32_t kLocalHeaderSignature = 0x04034B50;
inline constexpr uint32_t kCentralHeaderSignature = 0x02014B50;
inline constexpr uint32_t kEndRecordSignature = 0x06054B50;
inline constexpr size_t kLocalHeaderSize = 30;
inline constexpr size_t kCentralHeaderSize = 46;
inline constexpr size_t kEndRecordSize = 22;
inline constexpr uint16_t kVersion = 20;
inline constexpr uint16_t kFlagUtf8Name = 0x0800;
inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflate = 8;
inline constexpr uint32_t kAttributeReadOnly = 0x01;
inline constexpr uint32_t kAttributeArchive = 0x20;
inline constexpr size_t kMaxEntries = 0xFFFF;
}  // namespace zip

// CRC-32 (ISO 3309 / IEEE 802.3, reflected, initial value and final XOR 0xFFFFFFFF).
uint32_t Crc32(std::string_view bytes);

// `bytes` as a raw deflate stream at level 9 (what a zlib stream holds between its 2-byte
// header and its Adler-32 trailer). Throws ZipError when zlib fails.
std::string RawDeflate(std::string_view bytes);

// The data of a raw deflate stream, which must expand to exactly `size` bytes and end
// where `compressed` ends. Throws ZipError otherwise.
std::string RawInflate(std::string_view compressed, size_t size);

// An MS-DOS time and date: time = hour << 11 | minute << 5 | second / 2; date =
// (year - 1980) << 9 | month << 5 | day. Times before 1980 give 1980-01-01 00:00:00, times
// after 2107 give 2107-12-31 23:59:58.
struct DosDateTime {
  uint16_t time = 0;
  uint16_t date = 0;
  bool operator==(const DosDateTime&) const = default;
};
// `t` in the machine's local time zone.
DosDateTime ToDosDateTime(std::time_t t);

// What an entry's records hold, apart from its offset and compressed size.
struct ZipEntryInfo {
  std::string name;  // bare file name, ASCII or UTF-8 (flag bit 11 is set for non-ASCII)
  uint16_t method = zip::kMethodStored;
  DosDateTime modified;
  uint32_t crc32 = 0;
  uint32_t uncompressed_size = 0;
  uint32_t external_attributes = zip::kAttributeArchive;
  bool operator==(const ZipEntryInfo&) const = default;
};

// True when `name` can be stored: non-empty, at most 65535 bytes, valid UTF-8 without NUL.
bool IsStorableZipName(std::string_view name);

// A file's content as an entry stores it.
struct ZipData {
  uint16_t method = zip::kMethodStored;
  uint32_t crc32 = 0;
  uint32_t uncompressed_size = 0;
  std::string data;  // raw deflate at level 9, or empty
};

// `content` (whose CRC-32 is `crc32`) as stored: method 0 with CRC and sizes 0 when it is
// empty, otherwise method 8 with its raw deflate stream at level 9. Throws ZipError for
// content of 4 GiB or more, or when zlib fails.
ZipData CompressForZip(std::string_view content, uint32_t crc32);

// Writes an archive record by record to a sink, so that large archives need not be held in
// memory. Not thread-safe; one writer per archive.
class ZipWriter {
 public:
  // Receives the archive's bytes in order; may throw, which ends the archive.
  using Sink = std::function<void(std::string_view)>;
  explicit ZipWriter(Sink sink) : sink_(std::move(sink)) {}

  // Writes the entry's local header and `data`, which is stored as it is (raw deflate for
  // method 8). The caller keeps names unique. Throws ZipError for a name IsStorableZipName
  // refuses, data of 4 GiB or more, more than 65535 entries or an archive past 4 GiB.
  void Add(const ZipEntryInfo& info, std::string_view data);
  // Writes the central directory and the end record. Throws ZipError past 4 GiB.
  void Finish();

 private:
  struct Written {
    ZipEntryInfo info;
    uint32_t compressed_size;
    uint32_t offset;
  };
  void Emit(std::string_view bytes);

  Sink sink_;
  uint64_t offset_ = 0;
  std::vector<Written> written_;
};

// The whole archive of `files` (name, content) in memory, every entry compressed as
// CompressForZip does, with time `modified` and attribute 0x20. For tests and tools.
std::string MakeZipArchive(const std::vector<std::pair<std::string, std::string>>& files,
                           DosDateTime modified);

// One entry as ReadZipArchive found it, its data inflated and checked against its CRC-32.
struct ZipReadEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  DosDateTime modified;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t external_attributes = 0;
  uint32_t local_header_offset = 0;
  std::string content;
};

// Reads an archive of the layout above from its end record, checking every record against
// the others and the data against sizes and CRC-32. Throws ZipError naming the record or
// entry and what was wrong.
std::vector<ZipReadEntry> ReadZipArchive(std::string_view archive);

}  // namespace dinerva

#endif  // DINERVA_COMMON_ZIP_WRITER_H_
