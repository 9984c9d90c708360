#include "common/FailReason.h"

#include "common/HTTPClient.h"
#include "common/UrlCrack.h"
#include "platform/Text.h"

namespace sorrel {

std::string HttpFailReason(const THTTPClient& http) {
    const int status = http.ResponseCode();
    if (status >= 300) return http.StatusLine();
    return http.LastError();
}

std::string WithoutUserInfo(std::string text) {
    // Read as the address reader reads: a password may hold blanks and quotes, so only "/", "?", "#" or
    // the end of the text ends an address's authority.
    for (size_t from = 0;;) {
        const size_t scheme = text.find("://", from);
        if (scheme == std::string::npos) return text;
        const size_t start = scheme + 3;
        text.erase(start, UrlUserInfoLength(std::string_view(text).substr(start)));
        from = start;
    }
}

namespace {

bool endsInBlankOrStop(const std::string& text) {
    return !text.empty() && (text.back() == '.' || text.back() == ' ');
}

}  // namespace

std::string CleanFailReason(std::string text) {
    text = WithoutUserInfo(std::move(text));
    for (char& c : text)
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    text = TrimBlanks(text);
    if (text.size() > kMaxFailReasonBytes) {
        size_t cut = kMaxFailReasonBytes;
        // Not inside a UTF-8 sequence: continuation bytes are 10xxxxxx.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
    }
    // After the cut, which may leave a blank or a stop at the end.
    while (endsInBlankOrStop(text))
        text.pop_back();
    return text;
}

}  // namespace sorrel
