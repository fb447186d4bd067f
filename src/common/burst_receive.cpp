#include "common/burst_receive.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace dinerva {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {
constexpr milliseconds kStopSlice{200};
}  // namespace

BurstAnswer ReceiveBurst(const Socket& s, size_t capacity, size_t piece, milliseconds timeout,
                         const std::atomic<bool>* stop) {
  BurstAnswer a;
  const auto deadline = steady_clock::now() + timeout;
  a.bytes.reserve(std::min<size_t>(capacity, 65536));
  std::string chunk(std::max<size_t>(piece, 1), '\0');
  while (a.bytes.size() < capacity) {
    const size_t want = std::min(chunk.size(), capacity - a.bytes.size());
    const ssize_t n = ::recv(s.fd(), chunk.data(), want, MSG_DONTWAIT);
    if (n > 0) {
      a.bytes.append(chunk.data(), static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const bool nothing_now = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (!a.bytes.empty()) break;  // a pause, the end or a failure after data: complete
    if (n == 0) {
      a.status = IoStatus::kClosed;
      return a;
    }
    if (!nothing_now) {
      a.status = IoStatus::kError;
      a.err = errno;
      return a;
    }
    if (stop && stop->load()) {
      a.status = IoStatus::kStopped;
      return a;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      a.status = IoStatus::kTimeout;
      return a;
    }
    // With a stop flag the wait goes in slices short enough for the flag to be seen
    // promptly; a slice that ends empty goes round again.
    const milliseconds slice = stop ? std::min(left, kStopSlice) : left;
    int err = 0;
    const IoStatus w = WaitReadable(s, slice, &err);
    if (w == IoStatus::kTimeout) {
      if (slice < left) continue;
      a.status = IoStatus::kTimeout;
      return a;
    }
    if (w == IoStatus::kError) {
      a.status = IoStatus::kError;
      a.err = err;
      return a;
    }
  }
  a.status = IoStatus::kOk;
  a.cut = a.bytes.size() >= capacity;
  return a;
}

}  // namespace dinerva
