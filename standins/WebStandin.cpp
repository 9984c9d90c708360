/*
 * Answers the web service's HTTP requests. Handle splits the target into a path and a decoded
 * query, routes by path, the ct and ac values and the method to one of the answer builders, and
 * answers 404 otherwise. Each builder first asks scripted whether its ini section dictates the
 * exchange, and otherwise builds a JSON body with json-c from config values. Login stores a random
 * cookie value for the account in sessions_ under lock_. sessionAccount looks a cookie up there
 * first and then among the Session values of the account sections.
 */
#include "standins/WebStandin.h"

#include <json.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "platform/CodePage.h"

namespace sorrel::standin {

namespace {

// Pick codes go through this, so the code "AbC" reads the section "pick:abc".
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

using JsonPtr = std::unique_ptr<json_object, decltype(&json_object_put)>;

// The wrapper calls json_object_put when it leaves scope; members added through add belong to
// their parent and are released with it.
JsonPtr newObject() {
    return JsonPtr(json_object_new_object(), json_object_put);
}

void add(json_object* object, const char* name, json_object* value) {
    json_object_object_add(object, name, value);
}

std::string text(json_object* object) {
    // NOSLASHESCAPE keeps "/" in URLs as it is. The tool answer is written without this flag, so
    // its slashes come out as "\/".
    return json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// Two 64-bit draws, each printed as 16 zero-padded hex digits, give a 32-character value. The
// generator is static and shared by every request thread, hence the mutex.
std::string newSessionValue() {
    static std::mutex lock;
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard guard(lock);
    char buffer[33];
    std::snprintf(buffer, sizeof buffer, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    return buffer;
}

// Values of a "name=value; name2=value2" cookie text.
std::map<std::string, std::string> parseCookies(const std::string& header) {
    std::map<std::string, std::string> cookies;
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string item = header.substr(pos, end - pos);
        // Blanks after each ';' are stripped: "a=1; SID=x" gives "a" and "SID". An item without
        // '=' is ignored, and a value may itself contain '=' because the split is at the first
        // one.
        const size_t first = item.find_first_not_of(' ');
        if (first != std::string::npos) item.erase(0, first);
        if (const size_t eq = item.find('='); eq != std::string::npos)
            cookies[item.substr(0, eq)] = item.substr(eq + 1);
        pos = end + 1;
    }
    return cookies;
}

// Only the body is set, so the answer keeps status 200 and the UTF-8 content type.
THttpResponse jsonAnswer(json_object* object) {
    THttpResponse response;
    response.Body = text(object);
    return response;
}

}  // namespace

// Headers holds lower-cased names, so the name looked up must already be lower case.
std::string THttpRequest::Header(const std::string& lowerName) const {
    auto it = Headers.find(lowerName);
    return it == Headers.end() ? std::string() : it->second;
}

std::string PercentDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // Only '%' followed by two hex digits is decoded: "a%2Fb" becomes "a/b", while "%zz"
            // stays as written.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::map<std::string, std::string> ParseQuery(const std::string& query) {
    std::map<std::string, std::string> values;
    size_t pos = 0;
    // The "<=" visits a trailing empty item, and empty items are skipped: "a=1&&b" gives a="1" and
    // b="".
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(pos, end - pos);
        if (!item.empty()) {
            const size_t eq = item.find('=');
            if (eq == std::string::npos)
                values[PercentDecode(item)] = "";
            else
                values[PercentDecode(item.substr(0, eq))] = PercentDecode(item.substr(eq + 1));
        }
        pos = end + 1;
    }
    return values;
}

THttpResponse TWebStandin::Handle(const THttpRequest& request) {
    const std::string& target = request.Target;
    const size_t question = target.find('?');
    // When there is no '?', substr(0, npos) takes the whole target as the path.
    const std::string path = target.substr(0, question);
    const auto query = question == std::string::npos ? std::map<std::string, std::string>{}
                                                     : ParseQuery(target.substr(question + 1));
    if (path == "/ip/" && request.Method == "GET") return delayed("ip", outsideAddress(request));
    if (path == "/" && query.count("ct") && query.at("ct") == "upload_api" && query.count("ac")) {
        const std::string& action = query.at("ac");
        if (action == "get_pick_code_info" && request.Method == "GET") {
            THttpResponse response = pickCodeInfo(query, request);
            const std::string code = query.count("pickcode") ? lower(query.at("pickcode")) : std::string();
            // The DelayMs of a pick answer comes from the section of the lower-cased code; with no
            // pickcode it is read from the section "pick:".
            response.DelayMs = static_cast<int>(config_.ReadInteger("pick:" + code, "DelayMs", 0));
            return response;
        }
        if (action == "login" && request.Method == "POST") return delayed("login", login(request));
        if (action == "get_user_info" && request.Method == "GET")
            return delayed("userinfo", userInfo(request));
    }
    THttpResponse response;
    response.Status = 404;
    response.Body = "not found";
    return response;
}

THttpResponse TWebStandin::delayed(const std::string& section, THttpResponse response) const {
    response.DelayMs = static_cast<int>(config_.ReadInteger(section, "DelayMs", 0));
    return response;
}

// The scripts take precedence in this order: Silent, then Empty, then a Status other than 200,
// then Body. TruncateAt is stored before the Status test, so it is already set even when false is
// returned.
bool TWebStandin::scripted(const std::string& section, THttpResponse& response) const {
    if (config_.ReadBool(section, "Silent", false)) {
        response.Silent = true;
        return true;
    }
    if (config_.ReadBool(section, "Empty", false)) {
        response.Body.clear();
        return true;
    }
    response.TruncateAt = static_cast<int>(config_.ReadInteger(section, "TruncateAt", -1));
    const int status = static_cast<int>(config_.ReadInteger(section, "Status", 200));
    if (status != 200) {
        response.Status = status;
        response.Body = "scripted status";
        // Location is sent only with a scripted non-200 status.
        response.Location = config_.ReadString(section, "Location", "");
        return true;
    }
    if (config_.ValueExists(section, "Body")) {
        response.Body = config_.ReadString(section, "Body", "");
        return true;
    }
    return false;
}

std::string TWebStandin::sessionAccount(const THttpRequest& request) {
    const auto cookies = parseCookies(request.Header("cookie"));
    auto sid = cookies.find("SID");
    if (sid == cookies.end() || sid->second.empty()) return {};
    {
        // The lock is held only for the sessions_ look-up and is released before the config is
        // read.
        std::lock_guard guard(lock_);
        if (auto it = sessions_.find(sid->second); it != sessions_.end()) return it->second;
    }
    for (const std::string& section : config_.ReadSections()) {
        // The "account:" prefix is matched regardless of case, and the 8 characters of the prefix
        // are cut off, so the account name is returned as the section spells it.
        if (lower(section).rfind("account:", 0) != 0) continue;
        if (config_.ReadString(section, "Session", "") == sid->second) return section.substr(8);
    }
    return {};
}

THttpResponse TWebStandin::pickCodeInfo(const std::map<std::string, std::string>& query,
                                        const THttpRequest& request) {
    const std::string code = query.count("pickcode") ? lower(query.at("pickcode")) : std::string();
    const std::string section = "pick:" + code;
    THttpResponse response;
    // A checksum chooses the tool's form before this section's scripts are tried; toolPickCodeInfo
    // applies them itself.
    if (query.count("checksum")) return toolPickCodeInfo(code, query.at("checksum"));
    if (scripted(section, response)) return response;

    auto answer = newObject();
    auto refuse = [&](const std::string& message, int64_t errorCode) {
        add(answer.get(), "State", json_object_new_boolean(false));
        add(answer.get(), "Message", json_object_new_string(message.c_str()));
        add(answer.get(), "Code", json_object_new_int64(errorCode));
        return jsonAnswer(answer.get());
    };
    // An empty code and a code without a section are refused the same way, with code 404.
    if (code.empty() || !config_.SectionExists(section)) return refuse("提取码不存在。", 404);
    if (!config_.ReadBool(section, "State", true))
        return refuse(config_.ReadString(section, "Message", "拒绝访问。"),
                      config_.ReadInteger(section, "Code", 1));
    // Only sessions known to sessionAccount pass here; a refusal carries code 990.
    if (config_.ReadBool(section, "RequireLogin", false) && sessionAccount(request).empty())
        return refuse("请先登录。", 990);

    add(answer.get(), "State", json_object_new_boolean(true));
    add(answer.get(), "FileName",
        json_object_new_string(config_.ReadString(section, "FileName", "").c_str()));
    add(answer.get(), "Sha1", json_object_new_string(config_.ReadString(section, "Sha1", "").c_str()));
    json_object* urls = json_object_new_array();
    // The URLs are numbered from 1 and stop at the first missing or empty one: Url1 and Url3 give
    // only Url1. A UrlKey is added only when it is not empty.
    for (int i = 1;; ++i) {
        const std::string url = config_.ReadString(section, "Url" + std::to_string(i), "");
        if (url.empty()) break;
        json_object* item = json_object_new_object();
        add(item, "Url", json_object_new_string(url.c_str()));
        const std::string key = config_.ReadString(section, "UrlKey" + std::to_string(i), "");
        if (!key.empty()) add(item, "UrlKey", json_object_new_string(key.c_str()));
        json_object_array_add(urls, item);
    }
    add(answer.get(), "DownloadUrl", urls);
    return jsonAnswer(answer.get());
}

THttpResponse TWebStandin::toolPickCodeInfo(const std::string& code, const std::string& checksum) {
    const std::string section = "pick:" + code;
    THttpResponse response;
    if (scripted(section, response)) return response;
    // The GBK content type is set before AnswerFile is checked, so the file's bytes go out under
    // that type as well.
    response.ContentType = "text/html; charset=gbk";
    const std::string file = config_.ReadString(section, "AnswerFile", "");
    if (!file.empty()) {
        std::stringstream bytes;
        bytes << std::ifstream(file, std::ios::binary).rdbuf();
        response.Body = bytes.str();
        return response;
    }
    // Texts go into the answer as GBK bytes through a writer that knows nothing of GBK, as the service
    // does: a trail byte with the backslash's code comes out escaped.
    auto gbk = [](const std::string& utf8) { return json_object_new_string(Utf8ToAnsi(utf8).c_str()); };
    auto answer = newObject();
    auto finish = [&] {
        response.Body = json_object_to_json_string_ext(answer.get(), JSON_C_TO_STRING_PLAIN);
        return response;
    };
    const std::string token = config_.ReadString("tollet", "Token", "");
    const bool known = !code.empty() && config_.SectionExists(section);
    // The checksum is checked first, so an unset or different token yields "checksum error"
    // whatever the code. After that comes the unknown code, then State=0 with its Message. Every
    // refusal takes Code from the section, defaulting to 1.
    if (token.empty() || checksum != token || !known || !config_.ReadBool(section, "State", true)) {
        add(answer.get(), "State", json_object_new_boolean(false));
        add(answer.get(), "Message",
            gbk(token.empty() || checksum != token ? "checksum error"
                : !known                           ? "提取码不存在。"
                         : config_.ReadString(section, "Message", "拒绝访问。")));
        add(answer.get(), "Code", json_object_new_int64(config_.ReadInteger(section, "Code", 1)));
        return finish();
    }
    add(answer.get(), "State", json_object_new_boolean(true));
    add(answer.get(), "FileName", gbk(config_.ReadString(section, "FileName", "")));
    add(answer.get(), "Sha1", gbk(config_.ReadString(section, "Sha1", "")));
    json_object* urls = json_object_new_array();
    for (int i = 1;; ++i) {
        const std::string url = config_.ReadString(section, "Url" + std::to_string(i), "");
        if (url.empty()) break;
        json_object* item = json_object_new_object();
        add(item, "Url", gbk(url));
        const std::string key = config_.ReadString(section, "UrlKey" + std::to_string(i), "");
        if (!key.empty()) add(item, "UrlKey", gbk(key));
        json_object_array_add(urls, item);
    }
    add(answer.get(), "DownloadUrl", urls);
    const int64_t padding = config_.ReadInteger(section, "Padding", 0);
    // A Padding of 4096 adds a member holding 4096 'x' characters, each then converted like the
    // other texts.
    if (padding > 0) add(answer.get(), "Padding", gbk(std::string(static_cast<size_t>(padding), 'x')));
    return finish();
}

THttpResponse TWebStandin::login(const THttpRequest& request) {
    THttpResponse response;
    if (scripted("login", response)) return response;
    // The body is read as a query-style form. A login succeeds only when the account is not empty,
    // its section exists, passwd is present and it equals Password, which defaults to empty.
    const auto form = ParseQuery(request.Body);
    const std::string account = form.count("account") ? form.at("account") : std::string();
    const std::string section = "account:" + account;
    auto answer = newObject();
    const bool known = !account.empty() && config_.SectionExists(section) && form.count("passwd") &&
                       config_.ReadString(section, "Password", "") == form.at("passwd");
    add(answer.get(), "state", json_object_new_boolean(known));
    if (!known) {
        add(answer.get(), "message", json_object_new_string("wrong account or password"));
        return jsonAnswer(answer.get());
    }
    // Each successful login adds a new value, and earlier values stay valid in sessions_.
    const std::string session = newSessionValue();
    {
        std::lock_guard guard(lock_);
        sessions_[session] = account;
    }
    response = jsonAnswer(answer.get());
    // The SID name and path=/ match what sessionAccount reads back from the cookie header.
    response.SetCookie = "SID=" + session + "; path=/";
    return response;
}

THttpResponse TWebStandin::userInfo(const THttpRequest& request) {
    THttpResponse response;
    if (scripted("userinfo", response)) return response;
    const std::string account = sessionAccount(request);
    auto answer = newObject();
    if (account.empty()) {
        add(answer.get(), "state", json_object_new_boolean(false));
        add(answer.get(), "message", json_object_new_string("not logged in"));
        return jsonAnswer(answer.get());
    }
    const std::string section = "account:" + account;
    // Most fields are sent as JSON strings, even numeric ones such as user_id and score; is_vip is
    // a boolean and size_limit an integer inside the nested "space" object.
    auto str = [&](const char* key, const std::string& def) {
        return json_object_new_string(config_.ReadString(section, key, def).c_str());
    };
    add(answer.get(), "state", json_object_new_boolean(true));
    add(answer.get(), "user_id", str("UserId", "1"));
    add(answer.get(), "user_name", str("UserName", account));
    add(answer.get(), "group_id", str("GroupId", "0"));
    add(answer.get(), "email", str("Email", ""));
    add(answer.get(), "is_vip", json_object_new_boolean(config_.ReadBool(section, "IsVip", false)));
    add(answer.get(), "score", str("Score", "0"));
    json_object* space = json_object_new_object();
    add(space, "size_limit", json_object_new_int64(config_.ReadInteger(section, "SizeLimit", 0)));
    add(answer.get(), "space", space);
    return jsonAnswer(answer.get());
}

THttpResponse TWebStandin::outsideAddress(const THttpRequest& request) {
    THttpResponse response;
    if (scripted("ip", response)) return response;
    // The callers read the double-quoted strings in order: address, provider, and a fifth one when present.
    json_object* items = json_object_new_array();
    json_object_array_add(
        items, json_object_new_string(config_.ReadString("ip", "Address", request.PeerAddress).c_str()));
    json_object_array_add(items,
                          json_object_new_string(config_.ReadString("ip", "Provider", "Loopback").c_str()));
    const std::string extra = config_.ReadString("ip", "Extra", "");
    // Two empty strings are placed before Extra so that it becomes the fifth string:
    // ["addr","provider","","",extra].
    if (!extra.empty()) {
        json_object_array_add(items, json_object_new_string(""));
        json_object_array_add(items, json_object_new_string(""));
        json_object_array_add(items, json_object_new_string(extra.c_str()));
    }
    response.Body = text(items);
    json_object_put(items);
    return response;
}

}  // namespace sorrel::standin
