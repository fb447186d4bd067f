// The byte streams of the central-server exchange: the abstract Stream (read, write, seek,
// set size, 64-bit position), the growable memory stream tHeapMemStream used for request
// payloads and in-memory reply buffers, and TOleStream, a forwarding adapter over a stream
// the caller owns.
//
// Stream objects are not thread-safe; each belongs to one exchange on one thread.
#ifndef DINERVA_VELK7_STREAM_H_
#define DINERVA_VELK7_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dinerva {

// A stream operation that failed; what() is the stream's own error text.
class StreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class SeekOrigin { kBegin, kCurrent, kEnd };

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads up to `count` bytes at the position and advances it; returns the number read
  // (0 at the end). Throws StreamError when the stream cannot be read.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes `count` bytes at the position and advances it; returns the number written. A
  // result below `count` means the stream refused the rest. May throw StreamError.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Moves the position; returns the new position.
  virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
  // Sets the size; the position is cut to it.
  virtual void SetSize(int64_t size) = 0;
  // The name used in error texts ("Writing to <name>. ...").
  virtual const char* ClassName() const = 0;

  int64_t Position() { return Seek(0, SeekOrigin::kCurrent); }
  virtual int64_t Size();

  // Writes all of `bytes`; true when the stream took every byte.
  bool WriteAll(std::string_view bytes) {
    return Write(bytes.data(), static_cast<int64_t>(bytes.size())) ==
           static_cast<int64_t>(bytes.size());
  }
  // The rest of the stream from the position, as bytes.
  std::string ReadRest();
};

// A growable memory stream. Capacity policy: a request for N bytes above the capacity C
// gives ((N + 4 + 16383) rounded down to 16 KiB) - 4, but at least
// ((C + C/4 + 4) rounded down to 16 KiB) - 4 when C > 0, so capacities are 16 KiB
// multiples less 4 bytes and grow by at least a quarter; N = 0 releases the memory and a
// smaller N keeps it. A failed allocation throws StreamError with the figures of the
// machine's memory.
class tHeapMemStream : public Stream {
 public:
  tHeapMemStream() = default;
  ~tHeapMemStream() override;
  tHeapMemStream(const tHeapMemStream&) = delete;
  tHeapMemStream& operator=(const tHeapMemStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t Size() override { return size_; }
  const char* ClassName() const override { return "tHeapMemStream"; }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  int64_t capacity() const { return capacity_; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_), static_cast<size_t>(size_)};
  }

  // The capacity policy alone: the capacity chosen for a need of `needed` bytes when the
  // current capacity is `current`.
  static int64_t NewCapacity(int64_t needed, int64_t current);

 private:
  void Reserve(int64_t needed);

  uint8_t* data_ = nullptr;
  int64_t size_ = 0;
  int64_t position_ = 0;
  int64_t capacity_ = 0;
};

// Forwards read, write and seek to a stream that the caller owns and keeps alive; the
// equivalent of the adapter over a COM stream. Errors of the target propagate unchanged.
class TOleStream : public Stream {
 public:
  explicit TOleStream(Stream& target) : target_(target) {}
  int64_t Read(void* buffer, int64_t count) override { return target_.Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override { return target_.Write(buffer, count); }
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return target_.Seek(offset, origin); }
  void SetSize(int64_t size) override { target_.SetSize(size); }
  const char* ClassName() const override { return "TOleStream"; }

 private:
  Stream& target_;
};

}  // namespace dinerva

#endif  // DINERVA_VELK7_STREAM_H_
