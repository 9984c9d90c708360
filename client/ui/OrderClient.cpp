// The client's requests of the net-disk account: login, user information, logout and the outside
// address, and the form post the login uses.
#include <json.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "client/ui/ClientUtils.h"
#include "common/Common.h"
#include "common/HTTPClient.h"
#include "common/Order.h"
#include "platform/Text.h"

namespace sorrel {
namespace {

// Upper bound on the posts PostForm makes; it stops sooner on the first non-blank answer or when
// the breaker says stop.
constexpr int kTries = 3;

std::string accountAddress(const std::string& path) {
    const TNetDiskHosts hosts = NetDiskHosts();
    return hosts.AccountScheme + "://" + hosts.SiteHost + path;
}

// Throws both when the member is absent and when it is JSON null, so GetUserInfo's single catch
// covers every missing field.
json_object* memberOf(json_object* object, const char* name) {
    json_object* value = nullptr;
    if (!json_object_object_get_ex(object, name, &value) || value == nullptr)
        throw std::runtime_error(std::string("no ") + name);
    return value;
}

std::string textOf(json_object* object, const char* name) {
    // json-c also gives the text form of a value that is not a string, so a JSON number 5 reads as
    // "5".
    return json_object_get_string(memberOf(object, name));
}

int32_t integerOf(json_object* object, const char* name) {
    // Takes a number sent either as text or as a JSON number, with blanks around it. std::stoll
    // throws when there are no leading digits. "12x" throws because only 2 of 3 characters were
    // used, and so does anything outside the int32 range.
    const std::string text = TrimBlanks(textOf(object, name));
    size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used != text.size() || value < INT32_MIN || value > INT32_MAX)
        throw std::runtime_error(std::string("not a number: ") + name);
    return static_cast<int32_t>(value);
}

}  // namespace

std::string TVarroDiskOrder::PostForm(const std::string& address, const std::vector<std::string>& items,
                                      const TOrderBreak& breaker, std::string* reason) {
    // One client serves every try; the cookie left in its request after the tries is saved at the
    // end.
    THTTPClient http;
    const TOrderClient tracked(*this, breaker, http);
    http.Request.Cookie = R_UserInfo.SessionCookie();
    const std::string url = VersionedAddress(address);
    std::string answer;
    for (int i = 0; i < kTries; ++i) {
        // A breaker without a Stopped function never cuts the tries short.
        if (breaker.Stopped && breaker.Stopped()) break;
        if (http.PostStrings(url, items, "&", answer) && !TrimBlanks(answer).empty()) break;
        // Only a whole 200 answer counts: the last try's error page is no answer either.
        answer.clear();
    }
    if (reason != nullptr) {
        // A non-empty answer leaves reason empty. An empty one gets the client's last error, or
        // else a fixed text.
        reason->clear();
        if (answer.empty())
            *reason =
                !http.LastError().empty() ? http.LastError() : std::string("The server's answer was empty.");
    }
    // Saved even when every try failed.
    R_UserInfo.SetSessionCookie(http.Request.Cookie);
    return answer;
}

std::string TVarroDiskOrder::Login(const std::string& account, const std::string& password,
                                   const TOrderBreak& breaker, std::string* reason) {
    // Both values are URL-encoded before going into the form.
    return PostForm(accountAddress("/?ct=upload_api&ac=login"),
                    {"passwd=" + UrlEncode(password), "account=" + UrlEncode(account)}, breaker, reason);
}

bool TVarroDiskOrder::GetUserInfo(const TOrderBreak& breaker) {
    // A cheap text check: an answer lacking any of these names is refused before parsing, and the
    // stored user info is left as it was.
    const std::string text = HttpGet(accountAddress("/?ct=upload_api&ac=get_user_info"), breaker);
    if (text.find("user_id") == std::string::npos || text.find("user_name") == std::string::npos ||
        text.find("score") == std::string::npos)
        return false;
    // Starts from the stored info, so fields the answer does not carry, such as the session
    // cookie, are kept.
    TUserInfo info = R_UserInfo.Get();
    bool ok = false;
    std::unique_ptr<json_object, decltype(&json_object_put)> root(json_tokener_parse(text.c_str()),
                                                                  json_object_put);
    try {
        if (!root || !json_object_is_type(root.get(), json_type_object))
            throw std::runtime_error("not an object");
        json_object* object = root.get();
        info.UserId = integerOf(object, "user_id");
        info.GroupId = integerOf(object, "group_id");
        info.UserName = textOf(object, "user_name");
        info.Email = textOf(object, "email");
        info.IsVip = json_object_get_boolean(memberOf(object, "is_vip"));
        info.Score = textOf(object, "score");
        json_object* space = memberOf(object, "space");
        if (!json_object_is_type(space, json_type_object)) throw std::runtime_error("space");
        info.SpaceSizeLimit = json_object_get_int64(memberOf(space, "size_limit"));
        // An answer that parses but has user_id 0 still counts as failure.
        ok = info.UserId != 0;
    } catch (const std::exception&) {
        ok = false;
    }
    // Written even after a throw. With email missing, for example, the new UserId, GroupId and
    // UserName are kept while the result is false.
    R_UserInfo.Set(info);
    return ok;
}

void TVarroDiskOrder::Logout() {
    // Logout sends no request; it only clears the stored cookie and user id.
    TUserInfo info = R_UserInfo.Get();
    info.SessionCookie.clear();
    info.UserId = 0;
    R_UserInfo.Set(info);
}

std::string TVarroDiskOrder::GetExternalIP(const TOrderBreak& breaker) {
    const TNetDiskHosts hosts = NetDiskHosts();
    // Uses ApiHost rather than SiteHost, with the account scheme.
    return HttpGet(hosts.AccountScheme + "://" + hosts.ApiHost + "/ip/", breaker);
}

}  // namespace sorrel
