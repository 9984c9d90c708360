// TVarroDiskOrder: the client of the net-disk web service's API. Each program has one instance; every
// request makes its own HTTP client, so requests may run on several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/Common.h"
#include "common/ProxyUnit.h"

namespace sorrel {

class THTTPClient;

// Lets a caller on another thread break a request: Track gets each request's client when it is made
// and null before it goes; Stopped ends the tries early.
struct TOrderBreak {
    std::function<void(THTTPClient*)> Track;
    std::function<bool()> Stopped;
};

class TVarroDiskOrder {
public:
    static constexpr int32_t kClientVersion = 1171;

    // Assigned once at start-up, before any request (the service asks its proxy manager).
    TGetProxyEvent OnGetProxy;

    // Turns a pick code into the file's name, SHA-1 and mirror addresses. False with Message and Code
    // filled on a refusal, false with the record unchanged when no usable answer came.
    bool GetPickCodeInfo(const std::string& pickCode, TNewDown& answer, const TOrderBreak& breaker = {});
    // GET of an API address with the version key, up to 3 tries; the text of the last try. The session
    // cookie goes only to the net-disk hosts.
    std::string HttpGetText(const std::string& address, const TOrderBreak& breaker = {});
    TProxyType DoGetProxy(int32_t kind, TProxyConnectionInfo& info) const;
};

// The process-wide instance.
TVarroDiskOrder& VarroDiskOrder();

// Reads the web service's answer to a pick-code request. False with Message and Code filled on a
// refusal, false with the record unchanged when the text is not a usable answer.
bool ReadPickCodeAnswer(const std::string& text, TNewDown& answer);

// Percent-encodes every byte but letters, digits and - . _ ~ (for values placed in a query string).
std::string EncodeQueryValue(const std::string& value);

}  // namespace sorrel
