/*
 * Implements the central-server call variants and the reply handling that operations run around
 * them. CallVelk7XMLRPC and CallVelk7XMLRPCToStream both go through CallWithFallback. It may make
 * an extended exchange first, then, under set conditions, discards what that attempt wrote and
 * repeats the exchange with flags 0. CallVelk7XMLRPC2 makes exactly one exchange with the chain
 * ciphers. CallCommand strings together the key, that call and ReadReplyText; operations then pass
 * the text to LoadQueryResult and CheckQueryResult. Error texts pass through SetError, which keeps
 * them within the caller's buffer size less one byte.
 */
#include "velk7/request_helpers.h"

#include <cstring>
#include <vector>

#include "common/codepage.h"
#include "common/file_util.h"
#include "common/strings.h"
#include "velk7/cache_stream.h"

namespace dinerva {

namespace {

// Clearing kSingleCodecFlag from kDefaultFlags selects separate procedures for request and reply,
// which CallVelk7XMLRPC2 supplies as ChainEncode and ChainDecode.
constexpr uint32_t kTwoProcedureFlags = kDefaultFlags & ~kSingleCodecFlag;  // 0x42
// Byte cap on the text after "ERR:" in CheckQueryResult, applied after the cut to the operation's
// buffer.
constexpr size_t kMaxErrorReply = 2049;

// Mirrors a fixed-size C buffer: size - 1 bytes leave room for a terminator, so sizes 0 and 1 both
// give an empty string. With size 10, "Cannot create file x" keeps "Cannot cr".
void SetError(std::string* error, size_t size, std::string_view text) {
  if (error == nullptr) return;
  *error = size == 0 ? std::string() : std::string(text.substr(0, size - 1));
}

// The exchange with fallback of the first two variants.
bool CallWithFallback(Velk7Transport& transport, std::string_view address, std::string_view request,
                      Stream& output, std::string* error, size_t error_size) {
  if (error) error->clear();
  // Remembered so that a failed first attempt can be cut back to exactly here; content the caller
  // wrote before this position survives the retry.
  const int64_t start = output.Position();
  uint32_t number = 0;
  bool done = false;
  bool tried = false;
  // Only a cached level of 0 skips the extended attempt. The level is read again below because the
  // attempt itself may change what the cache holds.
  if (transport.GetCachedProtocolLevel(address) != 0) {
    tried = true;
    done = transport.ExchangeRequest(kDefaultFlags, 1, address, "", request, number, output, error,
                                     error_size, XorCipher, XorCipher);
  }
  // The legacy retry needs all three conditions: no success so far (or no attempt), no request
  // number from the failed attempt, and a level read now that is not positive.
  if (!done && number == 0 && transport.GetCachedProtocolLevel(address) <= 0) {
    if (tried) {
      // Whatever the failed attempt wrote is not part of the reply.
      output.SetSize(start);
      output.Seek(start, SeekOrigin::kBegin);
    }
    // Flags 0 with the same cipher pair; its result is final whether it succeeds or not.
    done = transport.ExchangeRequest(0, 1, address, "", request, number, output, error, error_size,
                                     XorCipher, XorCipher);
  }
  return done;
}

}  // namespace

// True only after the exchange, flush, close and rename have all succeeded. Each failure sets the
// error text, and the guard below deletes the temporary file.
bool CallVelk7XMLRPC(Velk7Transport& transport, std::string_view address, std::string_view request,
                     const std::filesystem::path& file, std::string* error, size_t error_size) {
  if (error) error->clear();
  // The reply is received under a temporary name and renamed over `file` only when the
  // exchange succeeded, so a failed exchange leaves the last good reply whole.
  const std::filesystem::path tmp = TemporaryPathFor(file);
  // The scope guard runs on every return, including the early ones. Errors from remove go into ec
  // and are ignored, so the destructor never throws.
  struct RemoveUnlessRenamed {
    const std::filesystem::path& path;
    bool renamed = false;
    ~RemoveUnlessRenamed() {
      std::error_code ec;
      if (!renamed) std::filesystem::remove(path, ec);
    }
  } cleanup{tmp};
  std::unique_ptr<TOwnFileCacheStream> out;
  try {
    out = std::make_unique<TOwnFileCacheStream>(tmp, TOwnFileCacheStream::kCreate);
  } catch (const StreamError&) {
    // Named after the file the caller asked for; its temporary name means nothing to them.
    SetError(error, error_size, "Cannot create file " + file.string());
    return false;
  }
  // A failed exchange has already filled `error`, so nothing more is added here.
  const bool ok = CallWithFallback(transport, address, request, *out, error, error_size);
  if (!ok) return false;
  try {
    // Flushing and destroying the stream closes the file before the rename, so the renamed file
    // holds the whole reply.
    out->Flush();
    out.reset();
  } catch (const StreamError& e) {
    SetError(error, error_size, e.what());
    return false;
  }
  std::error_code ec;
  // The error_code overload of rename replaces an existing `file` and reports failure instead of
  // throwing.
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    SetError(error, error_size,
             "rename " + tmp.string() + " to " + file.string() + ": " + ec.message());
    return false;
  }
  cleanup.renamed = true;
  return ok;
}

bool CallVelk7XMLRPCToStream(Velk7Transport& transport, std::string_view address,
                             std::string_view request, Stream& stream, std::string* error,
                             size_t error_size) {
  TOleStream adapter(stream);
  return CallWithFallback(transport, address, request, adapter, error, error_size);
}

bool CallVelk7XMLRPC2(Velk7Transport& transport, std::string_view address,
                      std::string_view header_name, std::string_view request,
                      uint32_t& request_number, Stream& output, std::string* error,
                      size_t error_size) {
  // No fallback here: one exchange, and ExchangeRequest fills request_number for the caller.
  return transport.ExchangeRequest(kTwoProcedureFlags, 1, address, header_name, request,
                                   request_number, output, error, error_size, ChainEncode,
                                   ChainDecode);
}

CommandCall CallCommand(Velk7Transport& transport, std::string_view address, std::string_view key,
                        std::string_view request, size_t error_size, size_t reply_size) {
  CommandCall call;
  // The key is set on the shared transport and not restored, so later calls on the same transport
  // use it too.
  transport.SetTransportKey(key);
  tHeapMemStream reply;
  call.connected = CallVelk7XMLRPC2(transport, address, "", request, call.request_number, reply,
                                    &call.error, error_size);
  // reply_text is read only after a connected call and stays empty on failure.
  if (call.connected) call.reply_text = ReadReplyText(reply, reply_size);
  return call;
}

std::string ReadReplyText(Stream& stream, size_t reply_size) {
  // The buffer is zero-filled. Reading starts at offset 0 whatever the stream's position and stops
  // at reply_size, at end of stream or on a read result of 0 or less.
  std::string buffer(reply_size, '\0');
  stream.Seek(0, SeekOrigin::kBegin);
  size_t got = 0;
  while (got < reply_size) {
    const int64_t n = stream.Read(buffer.data() + got, static_cast<int64_t>(reply_size - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const size_t zero = buffer.find('\0');
  // The text is cut at the first zero, either one from the stream or the unfilled tail. With
  // reply_size 8, "ab\0cd" gives "ab" and a 3-byte "abc" gives "abc".
  buffer.resize(zero == std::string::npos ? reply_size : zero);
  return buffer;
}

DomNode LoadQueryResult(DomDocument& doc, std::string_view text) {
  // An empty DomNode tells the caller that the reply is not a usable query result.
  if (!doc.LoadText(text) || !doc.LoadComplete()) return DomNode();
  DomNode root = doc.RootElement();
  if (root.Name() != "Velk7QueryResult") return DomNode();
  return root;
}

std::optional<std::string> CheckQueryResult(const DomNode& root, std::string_view operation,
                                            Log& log, const ErrorTextLookup& error_texts,
                                            const QueryCheckOptions& options) {
  const std::optional<std::string> status = root.AttrValue("Status");
  const std::optional<std::string> error_text = root.AttrValue("ErrorText");
  // Acceptance needs Status to be exactly "Ok"; a missing Status is an error. With
  // error_text_rejects, a non-empty ErrorText overrides an "Ok" Status.
  if (status && *status == "Ok" &&
      !(options.error_text_rejects && error_text && !error_text->empty())) {
    return std::nullopt;
  }
  const std::string prefix = "Error on " + std::string(operation) + ": ";
  // Without an ErrorText, Velk7ErrorN is not consulted.
  if (!error_text) {
    log.WriteLog(prefix + "Unknown error");
    return std::string(kReplyUnknownError);
  }
  // Texts from the document are UTF-8; the log and the error table are windows-1251.
  log.WriteLog(prefix + Utf8ToCp1251(*error_text));
  std::string text = *error_text;
  // The table's text replaces ErrorText only when Velk7ErrorN parses as an int, a lookup is set
  // and it returns non-empty text.
  if (const std::optional<std::string> number = root.AttrValue("Velk7ErrorN"); number) {
    if (const std::optional<int> n = ParseInt(*number); n && error_texts) {
      const std::string mapped = error_texts(*n);
      if (!mapped.empty()) text = Cp1251ToUtf8(mapped);
    }
  }
  // room is the buffer size less its terminator; a size of 0 leaves just "ERR:". With the default
  // 65536, room is 65535, so the 2049-byte cap decides.
  const size_t room = options.utf8_buffer_size > 0 ? options.utf8_buffer_size - 1 : 0;
  text = std::string(CutUtf8(CutUtf8(text, room), kMaxErrorReply));
  return std::string(kReplyErrorPrefix) + text;
}

}  // namespace dinerva
