// The error numbering of the central-server exchange: its error texts carry these numbers
// (10061 "Connection refused", 10054 "Connection reset by peer", 10060 "Connection timed
// out", 11001 "Host not found", ...); a system error without such a number keeps its errno
// value. The sockets themselves are those of common/socket.h, which reports errno values.
#ifndef DINERVA_VELK7_SOCKET_ERRORS_H_
#define DINERVA_VELK7_SOCKET_ERRORS_H_

#include <string>

namespace dinerva {

constexpr int kHostNotFound = 11001;

// The exchange's number for an errno value (see above).
int SocketErrorNumber(int errno_value);
// The message for a number: the table of the exchange's texts, else the system's text
// (at most 255 characters, line breaks removed).
std::string SocketErrorMessage(int number);
// ". Error=0" for 0, else ". Error=" + number + " " + message.
std::string SocketErrorText(int number);

// The exchange's number for a failed host look-up: common/socket.h's ResolveIPv4 result (nonzero)
// and, for EAI_SYSTEM, its errno (11001 and up, or the number of that errno).
int LookupErrorNumber(int lookup_error, int sys_err);

}  // namespace dinerva

#endif  // DINERVA_VELK7_SOCKET_ERRORS_H_
