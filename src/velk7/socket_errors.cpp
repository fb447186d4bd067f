/*
 * Translates errno values and host look-up failures into the exchange's error numbers, and turns
 * those numbers into the suffix appended to error texts. SocketErrorNumber maps each errno it
 * knows to its number and passes any other value through unchanged. SocketErrorMessage looks the
 * number up in a fixed table and otherwise falls back to strerror. SocketErrorText joins the
 * number and its message, and LookupErrorNumber picks a number for a getaddrinfo failure code.
 */
#include "velk7/socket_errors.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace dinerva {

// Zero stays zero, so success stays success. An unmapped errno is returned unchanged and later
// gets the system's text from SocketErrorMessage; for example, ECONNREFUSED gives 10061 while
// ENOENT stays 2.
int SocketErrorNumber(int e) {
  switch (e) {
    case 0:
      return 0;
    case EINTR:
      return 10004;
    case EBADF:
      return 10009;
    case EACCES:
      return 10013;
    case EFAULT:
      return 10014;
    case EINVAL:
      return 10022;
    case EMFILE:
      return 10024;
    case EAGAIN:
      return 10035;
    case EINPROGRESS:
      return 10036;
    case EALREADY:
      return 10037;
    case ENOTSOCK:
      return 10038;
    case EDESTADDRREQ:
      return 10039;
    case EMSGSIZE:
      return 10040;
    case EPROTOTYPE:
      return 10041;
    case ENOPROTOOPT:
      return 10042;
    case EPROTONOSUPPORT:
      return 10043;
    case ESOCKTNOSUPPORT:
      return 10044;
    case EOPNOTSUPP:
      return 10045;
    case EPFNOSUPPORT:
      return 10046;
    case EAFNOSUPPORT:
      return 10047;
    case EADDRINUSE:
      return 10048;
    case EADDRNOTAVAIL:
      return 10049;
    case ENETDOWN:
      return 10050;
    case ENETUNREACH:
      return 10051;
    case ENETRESET:
      return 10052;
    case ECONNABORTED:
      return 10053;
    case ECONNRESET:
      return 10054;
    // A broken pipe reads as a reset by the peer, 10054, the same as ECONNRESET.
    case EPIPE:
      return 10054;
    case ENOBUFS:
      return 10055;
    case EISCONN:
      return 10056;
    case ENOTCONN:
      return 10057;
    case ESHUTDOWN:
      return 10058;
    case ETOOMANYREFS:
      return 10059;
    case ETIMEDOUT:
      return 10060;
    case ECONNREFUSED:
      return 10061;
    case ELOOP:
      return 10062;
    case ENAMETOOLONG:
      return 10063;
    case EHOSTDOWN:
      return 10064;
    case EHOSTUNREACH:
      return 10065;
    case ENOTEMPTY:
      return 10066;
    case EUSERS:
      return 10068;
    case EDQUOT:
      return 10069;
    case ESTALE:
      return 10070;
    case EREMOTE:
      return 10071;
    default:
      return e;
  }
}

std::string SocketErrorMessage(int n) {
  struct Entry {
    int number;
    const char* text;
  };
  // Searched linearly. Numbers 11001 to 11004 do not come from SocketErrorNumber; they come from
  // LookupErrorNumber and kHostNotFound.
  static const Entry kTable[] = {
      {10004, "Interrupted system call"},
      {10009, "Bad file number"},
      {10013, "Permission denied"},
      {10014, "Bad address"},
      {10022, "Invalid argument"},
      {10024, "Too many open files"},
      {10035, "Operation would block"},
      {10036, "Operation now in progress"},
      {10037, "Operation already in progress"},
      {10038, "Socket operation on nonsocket"},
      {10039, "Destination address required"},
      {10040, "Message too long"},
      {10041, "Protocol wrong type for socket"},
      {10042, "Protocol not available"},
      {10043, "Protocol not supported"},
      {10044, "Socket not supported"},
      {10045, "Operation not supported on socket"},
      {10046, "Protocol family not supported"},
      {10047, "Address family not supported"},
      {10048, "Address already in use"},
      {10049, "Can't assign requested address"},
      {10050, "Network is down"},
      {10051, "Network is unreachable"},
      {10052, "Network dropped connection on reset"},
      {10053, "Software caused connection abort"},
      {10054, "Connection reset by peer"},
      {10055, "No buffer space available"},
      {10056, "Socket is already connected"},
      {10057, "Socket is not connected"},
      {10058, "Can't send after socket shutdown"},
      {10059, "Too many references:can't splice"},
      {10060, "Connection timed out"},
      {10061, "Connection refused"},
      {10062, "Too many levels of symbolic links"},
      {10063, "File name is too long"},
      {10064, "Host is down"},
      {10065, "No route to host"},
      {10066, "Directory is not empty"},
      {10067, "Too many processes"},
      {10068, "Too many users"},
      {10069, "Disk quota exceeded"},
      {10070, "Stale NFS file handle"},
      {10071, "Too many levels of remote in path"},
      {10091, "Network subsystem is unusable"},
      {10092, "Winsock DLL cannot support this application"},
      {10093, "Winsock not initialized"},
      {11001, "Host not found"},
      {11002, "Non authoritative - host not found"},
      {11003, "Non recoverable error"},
      {11004, "Valid name, no data record of requested type"},
  };
  for (const Entry& e : kTable) {
    if (e.number == n) return e.text;
  }
  // Numbers not in the table, such as errno values passed through unchanged, get the system's
  // text. Line breaks become spaces so the text stays on one log line, and it is cut at 255
  // characters: ENOENT gives "No such file or directory".
  std::string text = std::strerror(n);
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (text.size() > 255) text.resize(255);
  return text;
}

std::string SocketErrorText(int n) {
  // Zero gets only the number, with no message.
  if (n == 0) return ". Error=0";
  // For example, 10061 gives ". Error=10061 Connection refused", meant to follow the text of a
  // message.
  return ". Error=" + std::to_string(n) + " " + SocketErrorMessage(n);
}

int LookupErrorNumber(int lookup_error, int sys_err) {
  // EAI_NODATA and EAI_ADDRFAMILY both become 11004. Any code not listed, such as EAI_NONAME,
  // becomes 11001.
  switch (lookup_error) {
    case EAI_AGAIN:
      return 11002;
    case EAI_FAIL:
      return 11003;
    case EAI_NODATA:
      return 11004;
    case EAI_ADDRFAMILY:
      return 11004;
    case EAI_SYSTEM:
      // A failed lookup never reads as success, even when the system left errno at 0.
      return sys_err != 0 ? SocketErrorNumber(sys_err) : kHostNotFound;
    default:
      return kHostNotFound;
  }
}

}  // namespace dinerva
