// Reading an answer that has no length of its own in front: the peer sends its answer in
// one burst and the answer counts as complete once something has arrived and nothing more
// is immediately available, or when the peer closes. The card server and the older POS
// generation's message server answer this way.
//
// Bounded in every direction: at most `capacity` bytes are kept (a longer answer is cut
// there and the rest is left unread), and the wait for the first byte ends after
// `timeout`, or once an optional stop flag is set (watched in slices of at most 200 ms).
// Safe from any thread on its own socket; never throws.
#ifndef DINERVA_COMMON_BURST_RECEIVE_H_
#define DINERVA_COMMON_BURST_RECEIVE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "common/socket.h"

namespace dinerva {

struct BurstAnswer {
  // kOk: `bytes` holds what arrived (at least one byte). kTimeout: nothing arrived in
  // time. kClosed: the peer closed without sending anything. kStopped: the stop flag was
  // set before anything arrived. kError: the connection failed before anything arrived
  // (`err` holds the errno).
  IoStatus status = IoStatus::kTimeout;
  std::string bytes;
  int err = 0;
  bool cut = false;  // the buffer filled up; more may have followed
};

// Receives into at most `capacity` bytes, in reads of at most `piece` bytes. `s` may be in
// blocking or non-blocking mode (reads never block). `stop` (optional) ends the wait with
// kStopped once set.
BurstAnswer ReceiveBurst(const Socket& s, size_t capacity, size_t piece,
                         std::chrono::milliseconds timeout,
                         const std::atomic<bool>* stop = nullptr);

}  // namespace dinerva

#endif  // DINERVA_COMMON_BURST_RECEIVE_H_
