// The waiter login: a waiter's personal code looked up in the employee reference that the
// reference download stores as "XMLs\personal.xml". No request goes to the central server
// at login; the last downloaded list decides.
//
//   <root>                         exactly one child
//     <Velk7Reference>             optional; its first child is taken
//       <Items>
//         <Item Status="3" Ident="9001" Code="1111" Name=".." LargeImagePath=".."
//               genInfoWaite=".."/>
//
// Threads: any reply thread; several logins may read the file at once.
#ifndef DINERVA_ORDERS_WAITER_LOGIN_H_
#define DINERVA_ORDERS_WAITER_LOGIN_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "orders/order_context.h"

namespace dinerva {

struct WaiterInfo {
  bool found = false;
  int64_t id = 0;
  std::string name;        // UTF-8
  std::string image_path;  // UTF-8
  std::string info;        // genInfoWaite, UTF-8
  // Why no employee list could be read (missing, unreadable or of another shape), in
  // plain words; empty when the list was read.
  std::string list_error;
};

// The first employee whose Status is "3", whose Ident is present and not 0, and whose Code
// equals `code` exactly. Logs "OK Login for code <code>: ID <id>" when found. A file that
// is missing or of another shape gives "not found"; a file that does not load, or an
// Ident that is not an integer, logs "GetWaiterInfoFromXML: Error: <message>" and gives
// what was found before it (nothing). Never throws.
WaiterInfo GetWaiterInfoFromXML(const WorkingFolders& folders, Log& log, std::string_view code);

// The login of the configured POS generation: the older generation's employee lookup, or
// GetWaiterInfoFromXML. `available` is false when the older generation is configured but
// its client cannot serve.
struct LoginResult {
  WaiterInfo waiter;
  bool available = true;
};
LoginResult Login(const OrderContext& ctx, std::string_view code);

// The login answer: "OK:" + code + ";" + id + ";" + name + ";" + info + ";" + image path +
// ";" when found (an id of 9 or more digits gives an empty field), else "NO".
std::string LoginAnswer(std::string_view code, const WaiterInfo& w);

}  // namespace dinerva

#endif  // DINERVA_ORDERS_WAITER_LOGIN_H_
