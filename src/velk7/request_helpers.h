// The calls that every operation uses to talk to the central server, and what the
// operations do around them: the three call variants with their fixed flags, ciphers and
// fallback rule, reading a reply into text, loading it as a Velk7QueryResult, the common
// result check and the standard reply texts for tablets.
//
// The variants run on the calling thread; connections persist in the transport's cache.
// They never raise for network failures (false and an error text); they raise only what
// ExchangeRequest raises.
#ifndef DINERVA_VELK7_REQUEST_HELPERS_H_
#define DINERVA_VELK7_REQUEST_HELPERS_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/dom_document.h"
#include "core/log.h"
#include "velk7/stream.h"
#include "velk7/transport.h"

namespace dinerva {

// Replies handed back to tablets.
inline constexpr std::string_view kReplyServerConnectionError = "ERR:Server connection error";
inline constexpr std::string_view kReplyUnknownError = "ERR:Unknown error";
inline constexpr std::string_view kReplyWrongParameterList = "ERR:Wrong parameter list";
inline constexpr std::string_view kReplyErrorPrefix = "ERR:";

// Reference and price downloads: the reply replaces `file` when, and only when, the
// exchange succeeded; on failure `file` keeps what it held (or stays absent). Flags
// 0xC2, XorCipher both ways, with the fallback: when no legacy connection is cached, try
// 0xC2; if that failed without a request number and no extended connection is cached
// now, try once more with the legacy handshake. A reply that cannot be stored gives false
// with the reason (no exchange at all when its temporary file cannot be created).
bool CallVelk7XMLRPC(Velk7Transport& transport, std::string_view address, std::string_view request,
                     const std::filesystem::path& file, std::string* error, size_t error_size);

// The order-list loader: as CallVelk7XMLRPC, the reply written to `stream` from its
// position.
bool CallVelk7XMLRPCToStream(Velk7Transport& transport, std::string_view address,
                             std::string_view request, Stream& stream, std::string* error,
                             size_t error_size);

// Order operations and the bill preview: exactly one exchange with flags 0x42 (two
// procedures: ChainEncode for the request, ChainDecode for the reply), header type 1.
bool CallVelk7XMLRPC2(Velk7Transport& transport, std::string_view address,
                      std::string_view header_name, std::string_view request,
                      uint32_t& request_number, Stream& output, std::string* error,
                      size_t error_size);

// Steps of the common course of an order operation around CallVelk7XMLRPC2: set the
// transport key, call with an error buffer of `error_size`, and read the reply into text
// of at most `reply_size` bytes. When the call fails, `connected` is false, `error` holds
// the transport's text and the operation answers kReplyServerConnectionError.
struct CommandCall {
  bool connected = false;
  std::string error;
  std::string reply_text;
  uint32_t request_number = 0;
};
CommandCall CallCommand(Velk7Transport& transport, std::string_view address, std::string_view key,
                        std::string_view request, size_t error_size = 65536,
                        size_t reply_size = 65536);

// The reply as text: at most `reply_size` bytes from the start of `stream`, up to the
// first zero byte. A longer reply is cut (and then fails to parse).
std::string ReadReplyText(Stream& stream, size_t reply_size);

// Loads `text` into `doc`; the root element when the document loaded completely and its
// root is named Velk7QueryResult, else none.
DomNode LoadQueryResult(DomDocument& doc, std::string_view text);

// The error table's text for a central-server error number, in windows-1251; empty when
// the table has none (the localisation module's GetErrorText).
using ErrorTextLookup = std::function<std::string(int number)>;

struct QueryCheckOptions {
  // Order saving: a non-empty ErrorText rejects the reply even when Status is "Ok".
  bool error_text_rejects = false;
  // The operation's UTF-8 buffer, with room for a terminating zero.
  size_t utf8_buffer_size = 65536;
};

// The result check of every order operation. `root` is the Velk7QueryResult element. Returns
// nullopt when the server accepted the request; otherwise logs "Error on <operation>: " with
// the server's text (or "Unknown error") and returns the reply for the tablet: "ERR:" +
// the error table's text for Velk7ErrorN when it has one, else ErrorText, in UTF-8 and cut
// at a whole character to fit the buffer and 2049 bytes; "ERR:Unknown error" without an
// ErrorText.
std::optional<std::string> CheckQueryResult(const DomNode& root, std::string_view operation,
                                            Log& log, const ErrorTextLookup& error_texts,
                                            const QueryCheckOptions& options = {});

}  // namespace dinerva

#endif  // DINERVA_VELK7_REQUEST_HELPERS_H_
