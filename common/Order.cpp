/*
 * Asks the disk service for the details of a pick code. GetPickCodeInfo builds the query and calls
 * HttpGetText, which wraps a THTTPClient in a TOrderClient for the length of the request and
 * retries it. ReadPickCodeAnswer turns the JSON reply into TNewDown. TOrderClient copies the CA
 * file, time-outs, stop callback and proxy from TVarroDiskOrder into the client, and registers the
 * client with the breaker's Track until it goes away.
 */
#include "common/Order.h"

#include <json.h>

#include <memory>

#include "common/HTTPClient.h"
#include "platform/Text.h"

namespace sorrel {

namespace {

constexpr int kTries = 3;

std::string member(json_object* object, const char* name) {
    json_object* value = nullptr;
    // A missing member or a JSON null gives an empty string.
    if (!json_object_object_get_ex(object, name, &value) || !value) return {};
    return json_object_get_string(value);
}

}  // namespace

bool ReadPickCodeAnswer(const std::string& text, TNewDown& answer) {
    // A cheap text check that skips JSON parsing for replies that cannot hold a State member.
    if (text.find("State") == std::string::npos) return false;

    std::unique_ptr<json_object, decltype(&json_object_put)> root(json_tokener_parse(text.c_str()),
                                                                  json_object_put);
    if (!root || !json_object_is_type(root.get(), json_type_object)) return false;
    json_object* state = nullptr;
    json_object* urls = nullptr;
    // The answer is accepted only when State is the boolean true and DownloadUrl exists; State
    // given as a number or a string is a refusal.
    const bool accepted = json_object_object_get_ex(root.get(), "State", &state) &&
                          json_object_is_type(state, json_type_boolean) && json_object_get_boolean(state) &&
                          json_object_object_get_ex(root.get(), "DownloadUrl", &urls);
    if (!accepted) {
        answer.Message = member(root.get(), "Message");
        json_object* code = nullptr;
        answer.Code = json_object_object_get_ex(root.get(), "Code", &code) ? json_object_get_int(code) : 0;
        // On refusal only Message and Code are written, with Code 0 when it is absent; the other
        // fields of answer keep their earlier values.
        return false;
    }
    answer.FileName = DecodeHtmlCharEntities(member(root.get(), "FileName"));
    answer.Sha1 = member(root.get(), "Sha1");
    answer.DownloadUrls.clear();
    answer.UrlKeys.clear();
    // When DownloadUrl is not an array, the answer is still accepted, with both lists empty.
    if (json_object_is_type(urls, json_type_array)) {
        const size_t count = json_object_array_length(urls);
        for (size_t i = 0; i < count; ++i) {
            json_object* item = json_object_array_get_idx(urls, i);
            if (!json_object_is_type(item, json_type_object)) continue;
            // Items that are not objects are skipped in both lists together, so DownloadUrls[i]
            // and UrlKeys[i] always come from the same item.
            answer.DownloadUrls.push_back(member(item, "Url"));
            answer.UrlKeys.push_back(member(item, "UrlKey"));
        }
    }
    return true;
}

TVarroDiskOrder& VarroDiskOrder() {
    static TVarroDiskOrder order;
    return order;
}

std::string EncodeQueryValue(const std::string& value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        // Only unreserved characters pass unchanged. Every other byte becomes %XY in upper-case
        // hex: a space becomes "%20", and the UTF-8 bytes of "é" become "%C3%A9".
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

TOrderClient::TOrderClient(const TVarroDiskOrder& order, const TOrderBreak& breaker, THTTPClient& http)
    : breaker_(breaker) {
    // Registers the client so the breaker can reach it while the request runs; the destructor
    // clears this by passing nullptr.
    if (breaker_.Track) breaker_.Track(&http);
    http.Stopped = breaker_.Stopped;
    http.CaFile = order.CaFile;
    // A zero TimeOutMs keeps the client's own time-outs.
    if (order.TimeOutMs != 0) http.ConnectTimeout = http.SendTimeOut = http.RecvTimeOut = order.TimeOutMs;
    TProxyConnectionInfo proxy;
    if (order.DoGetProxy(pkHttp, proxy) != ptNone) {
        // Basic authentication is switched on whenever a user name or a password is set.
        proxy.BasicAuthentication = !proxy.ProxyUsername.empty() || !proxy.ProxyPassword.empty();
        http.ProxyParams = proxy;
    }
}

TOrderClient::~TOrderClient() {
    if (breaker_.Track) breaker_.Track(nullptr);
}

std::string VersionedAddress(const std::string& address) {
    // An address ending in '/' is returned unchanged. Any other address gets "&version=N"
    // appended, so ".../?ct=x" becomes ".../?ct=x&version=N".
    if (!address.empty() && address.back() == '/') return address;
    return address + "&version=" + std::to_string(TVarroDiskOrder::kClientVersion);
}

TProxyType TVarroDiskOrder::DoGetProxy(int32_t kind, TProxyConnectionInfo& info) const {
    return AskProxy(OnGetProxy, kind, info);
}

std::string TVarroDiskOrder::HttpGetText(const std::string& address, const TOrderBreak& breaker) {
    THTTPClient http;
    const TOrderClient tracked(*this, breaker, http);
    if (IsNetDiskAddress(address)) http.Request.Cookie = R_UserInfo.SessionCookie();
    const std::string url = VersionedAddress(address);
    std::string text;
    // Tries up to kTries times and stops early on a 200 with non-blank text or when a stop is
    // requested; the text of the last try is returned even when it failed.
    for (int i = 0; i < kTries; ++i) {
        if (breaker.Stopped && breaker.Stopped()) break;
        text = http.GetText(url);
        if (http.ResponseCode() == 200 && !TrimBlanks(text).empty()) break;
    }
    return text;
}

bool TVarroDiskOrder::GetPickCodeInfo(const std::string& pickCode, TNewDown& answer,
                                      const TOrderBreak& breaker) {
    const TNetDiskHosts hosts = NetDiskHosts();
    const std::string path = "/?ct=upload_api&ac=get_pick_code_info&pickcode=" + EncodeQueryValue(pickCode);
    std::string text = HttpGetText("https://" + hosts.ApiHost + path, breaker);
    // The plain-HTTP site host is tried only when the API host gave empty text and no stop was
    // requested.
    if (text.empty() && !(breaker.Stopped && breaker.Stopped()))
        text = HttpGetText("http://" + hosts.SiteHost + path, breaker);
    return ReadPickCodeAnswer(text, answer);
}

}  // namespace sorrel
