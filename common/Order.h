// TVarroDiskOrder: the client of the net-disk web service's API. Each program has one instance; every
// request makes its own HTTP client, so requests may run on several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
    // Trusted for https in addition to the system store, and the time-out of each connect, send and
    // receive (0 keeps the HTTP client's own); both assigned once at start-up.
    std::string CaFile;
    uint32_t TimeOutMs = 0;

    // Turns a pick code into the file's name, SHA-1 and mirror addresses. False with Message and Code
    // filled on a refusal, false with the record unchanged when no usable answer came.
    bool GetPickCodeInfo(const std::string& pickCode, TNewDown& answer, const TOrderBreak& breaker = {});
    // GET of an API address with the version key, up to 3 tries; the text of the last try. The session
    // cookie goes only to the net-disk hosts.
    std::string HttpGetText(const std::string& address, const TOrderBreak& breaker = {});
    TProxyType DoGetProxy(int32_t kind, TProxyConnectionInfo& info) const;

    // The client's requests of the account (defined in client/ui/OrderClient.cpp, so only the client has
    // them). Each blocks its thread; a breaker ends it early from another thread.
    //
    // The login form post: passwd and account, each UTF-8 and form-encoded. The answer text, empty when
    // no whole 200 answer came in 3 tries (why in *reason when given). The session cookie afterwards is
    // the answers' cookies in front of the one sent.
    std::string Login(const std::string& account, const std::string& password,
                      const TOrderBreak& breaker = {}, std::string* reason = nullptr);
    // Reads the logged-in user into R_UserInfo; true when it names a user id other than 0. Fields read
    // before a fault stay.
    bool GetUserInfo(const TOrderBreak& breaker = {});
    // Forgets the session cookie and the user id; no request is made.
    void Logout();
    // The outside-address page, as it came.
    std::string GetExternalIP(const TOrderBreak& breaker = {});
    std::string HttpGet(const std::string& address, const TOrderBreak& breaker = {}) {
        return HttpGetText(address, breaker);
    }
    // Up to 3 posts of the items joined by "&" (the version key added as in HttpGetText), stopping at
    // the first 200 answer with text; the session cookie goes with it and comes back updated.
    std::string PostForm(const std::string& address, const std::vector<std::string>& items,
                         const TOrderBreak& breaker = {}, std::string* reason = nullptr);
};

// One request's HTTP client set up by the order: tracked by the breaker while it lives, with the
// order's CA file, time-outs and proxy.
class TOrderClient {
public:
    TOrderClient(const TVarroDiskOrder& order, const TOrderBreak& breaker, THTTPClient& http);
    ~TOrderClient();
    TOrderClient(const TOrderClient&) = delete;
    TOrderClient& operator=(const TOrderClient&) = delete;

private:
    const TOrderBreak& breaker_;
};

// The address with "&version=1171" appended unless it ends in "/".
std::string VersionedAddress(const std::string& address);

// The process-wide instance.
TVarroDiskOrder& VarroDiskOrder();

// Reads the web service's answer to a pick-code request. False with Message and Code filled on a
// refusal, false with the record unchanged when the text is not a usable answer.
bool ReadPickCodeAnswer(const std::string& text, TNewDown& answer);

// Percent-encodes every byte but letters, digits and - . _ ~ (for values placed in a query string).
std::string EncodeQueryValue(const std::string& value);

}  // namespace sorrel
