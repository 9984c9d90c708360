#include "common/FailReason.h"

#include "common/HTTPClient.h"
#include "platform/Text.h"

namespace sorrel {

std::string HttpFailReason(const THTTPClient& http) {
    const int status = http.ResponseCode();
    if (status >= 300) return http.StatusLine();
    return http.LastError();
}

std::string WithoutUserInfo(std::string text) {
    size_t from = 0;
    for (;;) {
        const size_t scheme = text.find("://", from);
        if (scheme == std::string::npos) return text;
        const size_t start = scheme + 3;
        // The authority ends at the path, query or fragment, or where the address ends in the text.
        const size_t end = text.find_first_of("/?# \t\r\n\"'<>", start);
        const size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
        if (at != std::string::npos && at >= start && (end == std::string::npos || at < end))
            text.erase(start, at + 1 - start);
        from = start;
    }
}

std::string CleanFailReason(std::string text) {
    text = WithoutUserInfo(std::move(text));
    for (char& c : text)
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    text = TrimBlanks(text);
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    if (text.size() > kMaxFailReasonBytes) {
        size_t cut = kMaxFailReasonBytes;
        // Not inside a UTF-8 sequence: continuation bytes are 10xxxxxx.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
    }
    return text;
}

}  // namespace sorrel
