// One HTTP exchange with the gateway over its own TCP connection, and the answer parsers around it. The
// parsers need no socket: they read the bytes they are given, by length, and nothing past them.
//
// Failure contract: HttpExchange returns 0, UPNP_E_CONNECT_FAILED (no socket, no connection, a host that
// is not a dotted IPv4 address, or a destination the test safety net refuses), UPNP_E_BIND_FAILED,
// UPNP_E_NO_RESPONSE, UPNP_E_ACTION_FAILED (non-2xx; the errorCode goes to the device record) or
// UPNP_E_FAIL (abandoned: running flag cleared or the job asked to stop). Every wait looks at the wait
// control every 10 ms; the connection is made and the answer read, each within the action timeout;
// requests ask the gateway to close the connection after its answer; the socket is closed on every path.
// An answer is at most kExchangeBufferSize bytes: what the device sends beyond that is not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "upnp/UpnpNat.h"

namespace sorrel::upnp {

inline constexpr size_t kExchangeBufferSize = 10240;

// Sends the request whole (whatever its length) and collects the answer into `answer`, which is left
// empty unless the result is 0 or UPNP_E_ACTION_FAILED.
int32_t HttpExchange(CUpnpNat& nat, const std::string& host, uint16_t port, const std::string& request,
                     std::string& answer, const TWaitControl& wait);

// True when the status code (second word of the first line) begins with "2"; `rest` gets the text after
// the first run of CR and LF.
bool CheckStatusLine(std::string_view answer, std::string* rest = nullptr);

// The text between the first <name> and the first </name> after it; empty when either is missing.
std::string GetElementText(std::string_view name, std::string_view text);

// "scheme://authority/path": returns the host (empty without "://"); the path defaults to "/", the port
// to 80; a port that is not a number in 1-65535 gives 0.
std::string SplitUrl(std::string_view url, std::string& path, std::string& authority, uint16_t& port);

// The answer holds its head and Content-Length bytes after it, or, for a chunked answer, its body up to
// the last chunk (or up to bytes that cannot be decoded). A length that is missing, not a number or out
// of range never completes.
bool IsAnswerComplete(std::string_view received);
// More than 27 bytes, holding "Transfer-Encoding: chunked".
bool IsChunkedAnswer(std::string_view received);

// Decodes the chunked body behind the head in place; returns the new length, or 0 (and empties the
// answer) when the body cannot be decoded.
size_t DecodeChunkedBody(std::string& answer);

// Waits up to `milliseconds` for the events on the socket in slices of 10 ms, looking at the wait control
// before each: 1 ready, 0 time out, -1 abandoned.
int WaitSocket(int fd, short events, uint32_t milliseconds, const TWaitControl& wait);

// The chunk decoder, fed any number of pieces.
class TChunkDecoder {
public:
    enum class TState { Size, Extension, LineEnd, Data, DataCR, DataLF, FinalCR, FinalLF, Done, Error };
    // Appends the decoded bytes of the piece to `out`; returns the state after it.
    TState Feed(std::string_view piece, std::string& out);
    TState State() const { return state_; }
    uint64_t Delivered() const { return delivered_; }

private:
    TState state_ = TState::Size;
    int digits_ = 0;
    uint64_t size_ = 0;
    uint64_t remaining_ = 0;
    uint64_t delivered_ = 0;
};

}  // namespace sorrel::upnp
