/*
 * Builds the Dorn requests and reads the fields of Dorn answers. Every request goes through
 * BuildDornRequest, which copies its parts into a zero-filled buffer, so unnamed bytes and the
 * trailing padding stay zero. The readers check the size first and cut each text at its first zero
 * byte.
 */
#include "velk6/dorn_message.h"

#include <algorithm>

namespace dinerva {
namespace {

// Writes `v` little-endian into b[at..at+3]; the caller must have sized `b` already. Example:
// 0x00000025 gives 25 00 00 00.
void PutU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// With no zero byte, find gives npos and substr keeps the whole text.
std::string ZeroEnded(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

}  // namespace

std::optional<std::string> BuildDornRequest(std::string_view command, std::string_view param,
                                            std::string_view payload, size_t trailing) {
  // The command may take all 8 bytes of its field, with no zero after it; DornCommand still reads
  // it, as it never looks past the field.
  if (param.size() > kDornMaxParam || command.size() > kDornFieldSize) return std::nullopt;
  // Example: login code "1234" gives a 7-byte payload; with 4 trailing bytes, L = 26 + 7 + 4 = 37.
  const size_t length = kDornHeaderSize + payload.size() + trailing;
  if (length > kDornRequestBufferSize) return std::nullopt;
  std::string b(length, '\0');
  PutU32(b, 0, static_cast<uint32_t>(length));
  b[8] = static_cast<char>(kDornRequestMark & 0xFF);
  b[9] = static_cast<char>(kDornRequestMark >> 8);
  std::copy(command.begin(), command.end(), b.begin() + kDornCommandOffset);
  std::copy(param.begin(), param.end(), b.begin() + kDornParamOffset);
  std::copy(payload.begin(), payload.end(), b.begin() + kDornHeaderSize);
  return b;
}

std::optional<std::string> DornLoadBinsRequest(std::string_view xmls_folder) {
  return BuildDornRequest("BINLD", "", xmls_folder, 4);
}

std::optional<std::string> DornLoginRequest(std::string_view login_code) {
  // The payload is "6", the code, a zero byte, then byte 2.
  std::string payload = "6";
  payload += login_code;
  payload += '\0';
  payload += '\x02';
  return BuildDornRequest("REGIOS", "", payload, 4);
}

std::optional<std::string> DornCreateOrderRequest(std::string_view table, std::string_view waiter,
                                                  std::string_view rest) {
  std::string payload(table);
  payload += ';';
  payload += rest;
  // The waiter goes into the parameter field, so a waiter longer than 7 characters yields nullopt.
  return BuildDornRequest("CRORD", waiter, payload, 7);
}

std::optional<std::string> DornSaveOrderRequest(std::string_view param, std::string_view payload) {
  return BuildDornRequest("SVORD", param, payload, 5);
}

std::optional<std::string> DornSendMessageRequest(std::string_view addressee,
                                                  std::string_view text) {
  return BuildDornRequest("SNDMSG", addressee, text, 7);
}

uint32_t DornLength(std::string_view m) {
  if (m.size() < 4) return 0;
  uint32_t v = 0;
  // Bytes 3 down to 0 are shifted in, which undoes PutU32's little-endian order.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(m[i]);
  return v;
}

std::string DornCommand(std::string_view m) {
  if (m.size() < kDornCommandOffset + kDornFieldSize) return {};
  return ZeroEnded(m.substr(kDornCommandOffset, kDornFieldSize));
}

std::string DornParam(std::string_view m) {
  if (m.size() < kDornParamOffset + kDornFieldSize) return {};
  return ZeroEnded(m.substr(kDornParamOffset, kDornFieldSize));
}

std::string DornPayload(std::string_view m) {
  if (m.size() <= kDornHeaderSize) return {};
  return ZeroEnded(m.substr(kDornHeaderSize));
}

std::optional<std::string> AnswerLine(std::string_view payload, int number) {
  if (number < 1) return std::nullopt;
  const std::string_view text = payload.substr(0, payload.find('\r'));
  size_t start = 0;
  for (int line = 1;; ++line) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) return std::nullopt;
    if (line == number) return std::string(text.substr(start, std::min(lf - start, kDornMaxLine)));
    start = lf + 1;
  }
}

std::string BuildDornAnswer(std::string_view command, std::string_view payload) {
  // The extra byte leaves a zero after the payload, where DornPayload stops. Answers carry no
  // request mark.
  const size_t length = kDornHeaderSize + payload.size() + 1;
  std::string b(length, '\0');
  PutU32(b, 0, static_cast<uint32_t>(length));
  std::copy(command.begin(), command.begin() + std::min(command.size(), kDornFieldSize),
            b.begin() + kDornCommandOffset);
  std::copy(payload.begin(), payload.end(), b.begin() + kDornHeaderSize);
  return b;
}

}  // namespace dinerva
