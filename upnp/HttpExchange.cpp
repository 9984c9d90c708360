/*
 * Talks HTTP to the gateway over plain sockets and parses what comes back. HttpExchange checks the
 * host, binds, connects through connectSocket and writes with sendRequest. It then reads until
 * IsAnswerComplete, a full buffer or the action timeout ends the reading; these waits go through
 * WaitSocket, so abandonment is seen while waiting. The bytes then pass through IsChunkedAnswer
 * and DecodeChunkedBody, which drives TChunkDecoder, and CheckStatusLine chooses between 0 and
 * UPNP_E_ACTION_FAILED.
 */
#include "upnp/HttpExchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/NetGuard.h"
#include "platform/Text.h"
#include "platform/Tick.h"
#include "platform/UniqueFd.h"
#include "upnp/UpnpText.h"

namespace sorrel::upnp {

// Elapsed time is an unsigned difference of tick counts, which stays right when the counter wraps.
// Each poll lasts at most 10 ms, so 25 ms are waited as 10, 10 and 5; a time of 0 returns 0 at
// once, after the abandonment check.
int WaitSocket(int fd, short events, uint32_t milliseconds, const TWaitControl& wait) {
    const uint32_t start = GetTickCount();
    for (;;) {
        if (wait.Abandoned()) return -1;
        const uint32_t elapsed = GetTickCount() - start;
        if (elapsed >= milliseconds) return 0;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<uint32_t>(10, milliseconds - elapsed)));
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) return 1;  // the next call on the socket reports the error
    }
}

namespace {

// Non-blocking connect, then a wait for its outcome within the action time-out (a gateway that drops
// the connection attempts would otherwise hold the job for the system's own retries), stopping early
// when the job is abandoned.
int32_t connectSocket(int fd, const sockaddr_in& to, uint32_t timeoutMs, const TWaitControl& wait) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
    if (errno != EINPROGRESS) return UPNP_E_CONNECT_FAILED;
    // Without a time-out of its own the attempt lasts as long as the system keeps it up.
    const bool bounded = timeoutMs > 0;
    for (;;) {
        const int r = WaitSocket(fd, POLLOUT, bounded ? timeoutMs : 1000, wait);
        if (r < 0) return UPNP_E_FAIL;
        if (r > 0) break;
        if (bounded) return UPNP_E_CONNECT_FAILED;
    }
    int error = 0;
    socklen_t len = sizeof error;
    // Writable only means the attempt ended; SO_ERROR tells whether it connected.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return UPNP_E_CONNECT_FAILED;
    return 0;
}

// Sends everything; false when the connection fails first. Abandoning stops it too.
int32_t sendRequest(int fd, const std::string& request, const TWaitControl& wait) {
    // send may take part of the request, so the loop goes on from the first unsent byte. A full
    // send buffer or a signal waits for room; a 0 return or any other error ends with
    // UPNP_E_NO_RESPONSE.
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (WaitSocket(fd, POLLOUT, 1000, wait) < 0) return UPNP_E_FAIL;
            continue;
        }
        return UPNP_E_NO_RESPONSE;
    }
    return 0;
}

// The decimal number at the start of the text after optional blanks; false when there is none or it
// does not fit in 64 bits.
bool parseLength(std::string_view text, uint64_t& value) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    if (i == text.size() || text[i] < '0' || text[i] > '9') return false;
    value = 0;
    // Digits stop at the first non-digit, so "12ab" gives 12 and true; SplitUrl adds its own check
    // for that.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

}  // namespace

int32_t HttpExchange(CUpnpNat& nat, const std::string& host, uint16_t port, const std::string& request,
                     std::string& answer, const TWaitControl& wait) {
    answer.clear();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1 || !DestinationAllowed(to.sin_addr.s_addr))
        return UPNP_E_CONNECT_FAILED;
    TUniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.Valid()) return UPNP_E_CONNECT_FAILED;
    const std::string bindAddress = nat.BindAddress();
    if (!bindAddress.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr) != 1 ||
            ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            return UPNP_E_BIND_FAILED;
    }
    // A non-positive ActionTimeout gives connectSocket 0, an unbounded wait, and skips the read
    // below, so such an exchange ends with UPNP_E_NO_RESPONSE.
    const int32_t timeout = nat.ActionTimeout;
    if (int32_t r = connectSocket(socket.Get(), to, timeout > 0 ? static_cast<uint32_t>(timeout) : 0, wait);
        r != 0)
        return r;
    // Only abandonment ends the exchange here; after any other send failure the read still runs,
    // so an answer the gateway already sent is taken.
    if (int32_t r = sendRequest(socket.Get(), request, wait); r == UPNP_E_FAIL) return r;

    std::string buffer(kExchangeBufferSize, '\0');
    size_t n = 0;
    if (timeout > 0) {
        const uint32_t start = GetTickCount();
        for (;;) {
            // In 50 ms slices, the completeness and time-out checks run after each slice, even
            // when nothing arrived.
            const int ready = WaitSocket(socket.Get(), POLLIN, 50, wait);
            if (ready < 0) return UPNP_E_FAIL;
            if (ready > 0) {
                // A full buffer stops the reading, and the rest is left unread.
                if (n == buffer.size()) break;
                const ssize_t k = ::recv(socket.Get(), buffer.data() + n, buffer.size() - n, 0);
                if (k == 0) break;
                if (k > 0)
                    n += static_cast<size_t>(k);
                else if (errno != EAGAIN && errno != EINTR)
                    break;  // reset: what arrived is the answer
                if (n == buffer.size()) break;
            }
            // Re-examined from the start on each pass, so a gateway that keeps the connection open
            // is not waited on past a complete answer.
            if (IsAnswerComplete(std::string_view(buffer.data(), n))) break;
            if (GetTickCount() - start >= static_cast<uint32_t>(timeout)) break;
        }
    }
    socket.Reset();
    if (n == 0) return UPNP_E_NO_RESPONSE;
    buffer.resize(n);
    if (IsChunkedAnswer(buffer)) DecodeChunkedBody(buffer);
    answer = std::move(buffer);
    if (CheckStatusLine(answer)) return 0;
    // The first errorCode element gives the code, so "<errorCode>12</errorCode>" stores 12;
    // without one the device record gets -1.
    const std::string code = GetElementText("errorCode", answer);
    nat.LastErrorCode = code.empty() ? -1 : static_cast<int32_t>(std::strtol(code.c_str(), nullptr, 10));
    return UPNP_E_ACTION_FAILED;
}

bool CheckStatusLine(std::string_view answer, std::string* rest) {
    const size_t lineEnd = answer.find_first_of("\r\n");
    const std::string_view status = answer.substr(0, lineEnd);
    if (rest != nullptr) {
        rest->clear();
        if (lineEnd != std::string_view::npos) {
            // Skips the whole run of CR and LF, so blank lines right after the status line are
            // skipped too.
            const size_t after = answer.find_first_not_of("\r\n", lineEnd);
            if (after != std::string_view::npos) *rest = std::string(answer.substr(after));
        }
    }
    CToken<std::string> words(std::string(status), " ");
    std::string word;
    // The first word is the protocol and the second the code: "HTTP/1.1 200 OK" gives true,
    // "HTTP/1.1 404 Not Found" false.
    if (!words.Next(word) || !words.Next(word)) return false;
    return !word.empty() && word[0] == '2';
}

std::string GetElementText(std::string_view name, std::string_view text) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    const size_t begin = text.find(open);
    if (begin == std::string_view::npos) return {};
    const size_t end = text.find(close, begin);
    if (end == std::string_view::npos) return {};
    const size_t valueStart = begin + open.size();
    if (end < valueStart) return {};
    return std::string(text.substr(valueStart, end - valueStart));
}

std::string SplitUrl(std::string_view url, std::string& path, std::string& authority, uint16_t& port) {
    path.clear();
    authority.clear();
    port = 0;
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    const std::string_view rest = url.substr(scheme + 3);
    const size_t slash = rest.find('/');
    authority = std::string(rest.substr(0, slash));
    path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    const size_t colon = authority.find(':');
    const std::string host = authority.substr(0, colon);
    port = 80;
    // For example, "host:8080" gives 8080, "host:" keeps 80, and "host:0", "host:70000" and
    // "host:80x" give 0; the last one passes parseLength as 80 and is caught by the digit check.
    if (colon != std::string::npos && colon + 1 < authority.size()) {
        uint64_t value = 0;
        const std::string_view digits = std::string_view(authority).substr(colon + 1);
        port = parseLength(digits, value) && value >= 1 && value <= 65535 &&
                       digits.find_first_not_of("0123456789") == std::string_view::npos
                   ? static_cast<uint16_t>(value)
                   : 0;
    }
    return host;
}

bool IsAnswerComplete(std::string_view received) {
    if (IsChunkedAnswer(received)) {
        // A chunked answer ends with its last chunk; a gateway that keeps the connection open sends no
        // more. A body that cannot be decoded will not become whole either.
        const size_t headEnd = received.find("\r\n\r\n");
        if (headEnd == std::string_view::npos) return false;
        TChunkDecoder decoder;
        std::string body;
        const TChunkDecoder::TState state = decoder.Feed(received.substr(headEnd + 4), body);
        return state == TChunkDecoder::TState::Done || state == TChunkDecoder::TState::Error;
    }
    const size_t field = received.find("Content-Length:");
    if (field == std::string_view::npos) return false;
    // 15 is the length of "Content-Length:", which is matched with this exact case. If the head
    // ends at offset 100, the body starts at 104; with a length of 20, the answer is complete at
    // 124 bytes.
    const size_t valueStart = field + 15;
    const size_t lineEnd = received.find("\r\n", valueStart);
    const size_t headEnd = received.find("\r\n\r\n");
    if (lineEnd == std::string_view::npos || headEnd == std::string_view::npos) return false;
    uint64_t length = 0;
    if (!parseLength(received.substr(valueStart, lineEnd - valueStart), length)) return false;
    const uint64_t bodyStart = headEnd + 4;
    return length <= UINT64_MAX - bodyStart && received.size() >= bodyStart + length;
}

bool IsChunkedAnswer(std::string_view received) {
    return received.size() > 27 && received.find("Transfer-Encoding: chunked") != std::string_view::npos;
}

TChunkDecoder::TState TChunkDecoder::Feed(std::string_view piece, std::string& out) {
    size_t i = 0;
    // Done and Error are final: later bytes of the piece and later calls change nothing.
    while (i < piece.size() && state_ != TState::Done && state_ != TState::Error) {
        const char c = piece[i];
        switch (state_) {
            case TState::Size: {
                const int v = HexDigitValue(c);
                if (v >= 0) {
                    // More than 16 hex digits could overflow 64 bits, so they are an error;
                    // leading zeros count as digits.
                    if (++digits_ > 16) {
                        state_ = TState::Error;
                        break;
                    }
                    size_ = size_ * 16 + static_cast<uint64_t>(v);
                    ++i;
                } else if (digits_ == 0) {
                    state_ = TState::Error;
                } else {
                    remaining_ = size_;
                    state_ = TState::Extension;  // the same character is looked at there
                }
                break;
            }
            case TState::Extension:
                ++i;
                if (c == '\r') state_ = TState::LineEnd;
                break;
            // Any byte before LF is consumed. A size of 0 then expects the final CR LF, so trailer
            // fields after the last chunk are an error.
            case TState::LineEnd:
                ++i;
                if (c == '\n') state_ = size_ > 0 ? TState::Data : TState::FinalCR;
                break;
            case TState::Data: {
                // Takes what the piece holds, so a chunk may be split across calls, and remaining_
                // carries the rest; "5\r\nhello\r\n0\r\n\r\n" yields "hello" and Done.
                const uint64_t take = std::min<uint64_t>(remaining_, piece.size() - i);
                out.append(piece.data() + i, static_cast<size_t>(take));
                i += static_cast<size_t>(take);
                remaining_ -= take;
                delivered_ += take;
                if (remaining_ == 0) state_ = TState::DataCR;
                break;
            }
            case TState::DataCR:
                ++i;
                state_ = c == '\r' ? TState::DataLF : TState::Error;
                break;
            case TState::DataLF:
                ++i;
                if (c != '\n') {
                    state_ = TState::Error;
                } else {
                    state_ = TState::Size;
                    digits_ = 0;
                    size_ = 0;
                }
                break;
            case TState::FinalCR:
                ++i;
                state_ = c == '\r' ? TState::FinalLF : TState::Error;
                break;
            case TState::FinalLF:
                ++i;
                state_ = c == '\n' ? TState::Done : TState::Error;
                break;
            case TState::Done:
            case TState::Error:
                break;
        }
    }
    return state_;
}

size_t DecodeChunkedBody(std::string& answer) {
    const size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        answer.clear();
        return 0;
    }
    const std::string body = answer.substr(headEnd + 4);
    // Keeps the head with its blank line and appends the decoded body behind it, so the status
    // line and headers stay in place for CheckStatusLine.
    answer.resize(headEnd + 4);
    TChunkDecoder decoder;
    // A body that stops before its last chunk fails too: any state other than Done empties the
    // answer.
    if (decoder.Feed(body, answer) != TChunkDecoder::TState::Done) {
        answer.clear();
        return 0;
    }
    return answer.size();
}

}  // namespace sorrel::upnp
