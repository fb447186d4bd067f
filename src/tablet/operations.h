// The built-in rows of the operation table: the unknown-command answer, the settings,
// menu, archive, price and localisation pushes, "Status:" and "CloseApp:", and a stand-in
// for every row whose work belongs to a later layer (it logs "<name>: not available" and,
// where the row answers with a text, answers "ERR:Operation not available"; it never
// claims a success and records no state).
#ifndef DINERVA_TABLET_OPERATIONS_H_
#define DINERVA_TABLET_OPERATIONS_H_

#include <string_view>

namespace dinerva {

class OperationDispatcher;
class OperationRun;

// Installs the built-in handlers and stand-ins for every operation code.
void RegisterBuiltinOperations(OperationDispatcher& d);

// The answer of a stand-in: "ERR:" and a short reason.
inline constexpr std::string_view kNotAvailableAnswer = "ERR:Operation not available";

}  // namespace dinerva

#endif  // DINERVA_TABLET_OPERATIONS_H_
