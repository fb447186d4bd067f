// The guest message store: where waiter messages, dish comments and reservation requests
// are appended after their text files have been written. The order operations call it; the
// messages database implements it. Until a database is configured the server uses
// NullMessageStore, which stores nothing and logs nothing.
//
// Texts arrive as the tablet sent them (UTF-8) unless a field says otherwise; converting them
// for the database is the store's job. Implementations are called from any reply thread
// concurrently and must serialise their own access. None of the calls reports failure to
// its caller: a store that cannot write a row keeps or logs it itself.
#ifndef DINERVA_CORE_MESSAGE_STORE_H_
#define DINERVA_CORE_MESSAGE_STORE_H_

#include <cstdint>
#include <string>

#include "core/clock.h"

namespace dinerva {

struct WaiterMessageRow {
  int32_t waiter_id = 0;
  std::string table_id;      // as received
  DateTime message_date;     // when the server received the message
  std::string waiter_name;   // UTF-8
  std::string message_text;  // UTF-8, ";" already replaced by line feeds
  int32_t comment_flag = 0;  // 1 marks a waiter comment
};

struct DishCommentRow {
  int32_t waiter_id = 0;
  std::string table_id;  // as received
  DateTime message_date;
  int32_t dish_id = 0;
  int32_t mark = 0;
  std::string waiter_name;   // UTF-8
  std::string dish_name;     // UTF-8
  std::string message_from;  // UTF-8
  std::string message_text;  // UTF-8
};

struct ReservationRow {
  int32_t waiter_id = 0;
  std::string waiter_name;  // UTF-8
  DateTime added_at;
  std::string table_from;        // UTF-8
  std::string table_to_reserve;  // UTF-8
  std::string reserve_date;      // day first, "/" separated, as typed
  std::string reserve_time;      // "hh:mm:ss", as typed
  std::string description;       // UTF-8
};

class MessageStore {
 public:
  virtual ~MessageStore() = default;
  virtual void InsertWaiterMsg(const WaiterMessageRow& row) = 0;
  virtual void InsertDishComment(const DishCommentRow& row) = 0;
  virtual void InsertReservMsg(const ReservationRow& row) = 0;
};

// Stores nothing, logs nothing.
class NullMessageStore final : public MessageStore {
 public:
  void InsertWaiterMsg(const WaiterMessageRow&) override {}
  void InsertDishComment(const DishCommentRow&) override {}
  void InsertReservMsg(const ReservationRow&) override {}
};

}  // namespace dinerva

#endif  // DINERVA_CORE_MESSAGE_STORE_H_
