// The Dorn message of the older POS generation, both directions. Integers little-endian,
// texts single-byte and zero-ended:
//
//   offset size  content
//        0    4  L: the bytes sent (request) or the length of the whole message (answer)
//        4    4  zero
//        8    2  104 (0x68) in every request
//       10    8  command name, zero-padded ("BINLD", "REGIOS", "CRORD", "SVORD", "SNDMSG")
//       18    8  parameter text, zero-ended: at most 7 characters
//       26  ...  payload text
//
// A request is sent as its first L bytes; every byte not named is zero. The answer's
// payload is lines, each ended by a line feed; the text ends at a carriage return, so a
// line not followed by a line feed before it does not count.
//
// Pure functions; safe from any thread.
#ifndef DINERVA_VELK6_DORN_MESSAGE_H_
#define DINERVA_VELK6_DORN_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dinerva {

inline constexpr size_t kDornHeaderSize = 26;
inline constexpr size_t kDornCommandOffset = 10;
inline constexpr size_t kDornParamOffset = 18;
inline constexpr size_t kDornFieldSize = 8;
inline constexpr size_t kDornMaxParam = kDornFieldSize - 1;
inline constexpr uint16_t kDornRequestMark = 104;
// The request buffer: no request is longer.
inline constexpr size_t kDornRequestBufferSize = 349026;
// The receive buffer: no answer is read beyond it.
inline constexpr size_t kDornReceiveBufferSize = 32769;
// The longest line AnswerLine gives.
inline constexpr size_t kDornMaxLine = 255;

// A request of `command` with `param` and `payload`, L = 26 + payload length + `trailing`
// (the zero bytes after the payload that the command's length rule adds). nullopt when
// `param` is longer than 7 characters or the message would not fit the request buffer.
std::optional<std::string> BuildDornRequest(std::string_view command, std::string_view param,
                                            std::string_view payload, size_t trailing);

// The five requests, each with its length rule.
std::optional<std::string> DornLoadBinsRequest(std::string_view xmls_folder);
std::optional<std::string> DornLoginRequest(std::string_view login_code);
std::optional<std::string> DornCreateOrderRequest(std::string_view table, std::string_view waiter,
                                                  std::string_view rest);
// `param` and `payload` as the save-order command gives them (see Velk6Client::SaveOrder).
std::optional<std::string> DornSaveOrderRequest(std::string_view param, std::string_view payload);
std::optional<std::string> DornSendMessageRequest(std::string_view addressee,
                                                  std::string_view text);

uint32_t DornLength(std::string_view message);  // the length field (0 when too short)
std::string DornCommand(std::string_view message);
std::string DornParam(std::string_view message);
// The payload text: from offset 26 up to the first zero byte or the end.
std::string DornPayload(std::string_view message);

// Line `number` (from 1) of an answer payload, at most 255 bytes; nullopt when absent.
std::optional<std::string> AnswerLine(std::string_view payload, int number);

// An answer message (for the simulator and the tests): L = the whole length.
std::string BuildDornAnswer(std::string_view command, std::string_view payload);

}  // namespace dinerva

#endif  // DINERVA_VELK6_DORN_MESSAGE_H_
