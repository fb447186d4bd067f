// Reading an answer that has no length of its own in front: the peer sends its answer in
// one burst and the answer counts as complete once something has arrived and nothing more
// is immediately available, or when the peer closes. The card server and the older POS
// generation's message server answer this way.
//
// Bounded in every direction: at most `capacity` bytes are kept (a longer answer is cut
// there and the rest is left unread), and the wait for the first byte ends after
// `timeout`. Safe from any thread on its own socket; never throws.
#ifndef DINERVA_COMMON_BURST_RECEIVE_H_
#define DINERVA_COMMON_BURST_RECEIVE_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "common/socket.h"

namespace dinerva {

struct BurstAnswer {
  // kOk: `bytes` holds what arrived (at least one byte). kTimeout: nothing arrived in
  // time. kClosed: the peer closed without sending anything. kError: the connection
  // failed before anything arrived (`err` holds the errno).
  IoStatus status = IoStatus::kTimeout;
  std::string bytes;
  int err = 0;
  bool cut = false;  // the buffer filled up; more may have followed
};

// Receives into at most `capacity` bytes, in reads of at most `piece` bytes. `s` may be in
// blocking or non-blocking mode (reads never block).
BurstAnswer ReceiveBurst(const Socket& s, size_t capacity, size_t piece,
                         std::chrono::milliseconds timeout);

}  // namespace dinerva

#endif  // DINERVA_COMMON_BURST_RECEIVE_H_
