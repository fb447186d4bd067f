// The message files for the staff: waiter messages and dish comments in "Messages",
// reservations in "Reserv". Each file is named after its waiter, its table and the second
// of its creation, and starts with a time-stamp line:
//
//   name         <Prefix>_<waiter>_<table>_<year>_<month>_<day>_<hour>_<minute>_<second>.txt
//   first line   <year>/<month>/<day> <hour>:<minute>.<second>\r\n
//
// (numbers without leading zeros). The waiter and table pieces are reduced to safe file
// name pieces; a second file of the same name (two messages within one second) gets "_2",
// "_3", ... before ".txt", so no message overwrites another.
//
// Threads: any; two threads never create the same file (the creation is exclusive).
#ifndef DINERVA_ORDERS_MESSAGE_FILES_H_
#define DINERVA_ORDERS_MESSAGE_FILES_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/log.h"
#include "core/working_folders.h"

namespace dinerva {

// "2024_3_5_9_7_4"
std::string FileStamp(const DateTime& t);
// "2024/3/5 9:7.4\r\n"
std::string FirstLine(const DateTime& t);

// `piece` made safe inside a file name: "/", "\", ":", "*", "?", """, "<", ">", "|" and
// control bytes become "_", a piece holding ".." has every "." replaced by "_", and the
// result is cut to 64 bytes at a whole UTF-8 character. A piece without any of these is
// returned unchanged.
std::string SafeNamePiece(std::string_view piece);

// The UTF-8 text `utf8` after a round trip through windows-1251: characters that code
// page cannot hold become "?".
std::string Utf8ViaAnsi(std::string_view utf8);

// Creates `folder`\`prefix`_<waiter>_<table>_<stamp>.txt (the folder is created when
// missing), never replacing an existing file, and writes `bytes`. Returns the file, or
// nullopt after logging "<operation>: Error: ..." when it cannot be created or written.
std::optional<std::filesystem::path> WriteMessageFile(
    const WorkingFolders& folders, Log& log, std::string_view operation, std::string_view folder,
    std::string_view prefix, std::string_view waiter, std::string_view table, const DateTime& t,
    std::string_view bytes);

}  // namespace dinerva

#endif  // DINERVA_ORDERS_MESSAGE_FILES_H_
